/* The control file of the fault shim (fault_shim_preload.c), shared by the shim and the tests'
 * helper (fault_shim.h). Both map it MAP_SHARED: the test changes a member, the agent's next
 * call sees it. Plain C: the shim is a C library with no runtime of its own. */
#ifndef KVITOR_FAULT_SHIM_CONTROL_H
#define KVITOR_FAULT_SHIM_CONTROL_H

#include <stdint.h>

/* The child's environment names the control file here. */
#define KVITOR_FAULT_SHIM_ENV "KVITOR_FAULT_SHIM"
#define KVITOR_FAULT_SHIM_MAGIC 0x314d4853544c4146ull /* "FALTSHM1" */

/* Every member is read and written with __atomic builtins. `folder` and `filter` change only
 * while `seq` is odd (a sequence lock), and only while `disk_full` is 0. */
struct kvitor_fault_control {
  uint64_t magic;
  int64_t clock_offset_ns; /* added to CLOCK_REALTIME(_COARSE), gettimeofday and time */
  uint32_t disk_full;      /* 1: writes to regular files under `folder` fail with ENOSPC */
  uint32_t seq;
  char folder[2048];       /* an absolute, canonical path without a trailing slash */
  char filter[256];        /* "" every file; else only names that contain it */
};

#endif
