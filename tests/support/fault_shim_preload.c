/* A seller's computer for the real kvitor-agent, loaded into it with LD_PRELOAD by a test (Linux
 * only, never shipped): a wall clock set by hand and a disk that is full. The test drives it
 * through the control file named by KVITOR_FAULT_SHIM (fault_shim_control.h), mapped shared, so
 * a change reaches the running agent at its next call; without the file nothing changes.
 *
 * - The wall clock: clock_gettime for CLOCK_REALTIME and CLOCK_REALTIME_COARSE, gettimeofday and
 *   time() are shifted by the offset. libstdc++'s system_clock::now() calls libc's clock_gettime,
 *   so it moves too. The monotonic clocks stay true, and so do waits until a wall-clock deadline
 *   (pthread_cond_timedwait and its kin), which are shifted back before the kernel sees them.
 * - A full disk: write, pwrite, writev and pwritev to a regular file under the folder (and, with
 *   a filter, whose name contains it) fail with ENOSPC. These are the calls the agent's files
 *   layer makes; stdio streams (the agent's log) write through libc's own internal call and are
 *   left alone, so the log stays readable. Opening, renaming and removing files still work, as
 *   they mostly do on a real full disk. */
#define _GNU_SOURCE
#include "fault_shim_control.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static const struct kvitor_fault_control* control;

__attribute__((constructor)) static void map_control(void) {
  const char* file = getenv(KVITOR_FAULT_SHIM_ENV);
  if (!file || !*file) return;
  int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  void* p = mmap(NULL, sizeof(struct kvitor_fault_control), PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return;
  const struct kvitor_fault_control* c = p;
  if (c->magic != KVITOR_FAULT_SHIM_MAGIC) {
    munmap(p, sizeof(struct kvitor_fault_control));
    return;
  }
  __atomic_store_n(&control, c, __ATOMIC_RELEASE);
}

static const struct kvitor_fault_control* ctl(void) { return __atomic_load_n(&control, __ATOMIC_ACQUIRE); }

/* The next definition of `name` (libc's, or a sanitizer's in front of it), looked up once. */
#define REAL(type, name)                                                   \
  static type real_##name;                                                 \
  type next_##name = __atomic_load_n(&real_##name, __ATOMIC_RELAXED);      \
  if (!next_##name) {                                                      \
    next_##name = (type)dlsym(RTLD_NEXT, #name);                           \
    __atomic_store_n(&real_##name, next_##name, __ATOMIC_RELAXED);         \
  }

/* ---- the wall clock ---- */

typedef int (*clock_gettime_fn)(clockid_t, struct timespec*);

static int64_t offset_ns(void) {
  const struct kvitor_fault_control* c = ctl();
  return c ? __atomic_load_n(&c->clock_offset_ns, __ATOMIC_RELAXED) : 0;
}

static void shift(struct timespec* ts, int64_t ns) {
  if (!ns) return;
  int64_t sec = ns / 1000000000, rest = ns % 1000000000;
  ts->tv_sec += sec;
  ts->tv_nsec += rest;
  if (ts->tv_nsec >= 1000000000) {
    ts->tv_nsec -= 1000000000;
    ts->tv_sec += 1;
  } else if (ts->tv_nsec < 0) {
    ts->tv_nsec += 1000000000;
    ts->tv_sec -= 1;
  }
}

int clock_gettime(clockid_t id, struct timespec* ts) {
  REAL(clock_gettime_fn, clock_gettime)
  int rc = next_clock_gettime(id, ts);
  if (rc == 0 && (id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE)) shift(ts, offset_ns());
  return rc;
}

int gettimeofday(struct timeval* restrict tv, void* restrict tz) {
  typedef int (*gettimeofday_fn)(struct timeval*, void*);
  REAL(gettimeofday_fn, gettimeofday)
  int rc = next_gettimeofday(tv, tz);
  if (rc == 0) { /* glibc declares tv non-null */
    struct timespec ts = {tv->tv_sec, (long)tv->tv_usec * 1000};
    shift(&ts, offset_ns());
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return rc;
}

time_t time(time_t* out) {
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return (time_t)-1;
  if (out) *out = ts.tv_sec;
  return ts.tv_sec;
}

/* Deadlines on the wall clock: the program computes them from the shifted clock, the kernel
 * compares them with the true one. Each is shifted back here, as a clock really set would leave
 * them: else a clock set back a day ends every such wait at once (Tcl's notifier spins) and one
 * set forward sleeps an hour longer. */

static struct timespec true_deadline(const struct timespec* at) {
  struct timespec t = *at;
  shift(&t, -offset_ns());
  return t;
}

int pthread_cond_timedwait(pthread_cond_t* restrict cond, pthread_mutex_t* restrict mutex,
                           const struct timespec* restrict at) {
  typedef int (*fn)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
  REAL(fn, pthread_cond_timedwait)
  /* glibc keeps a condition's clock in bit 0 of __wrefs (1: CLOCK_MONOTONIC, left true) */
  if (__atomic_load_n(&cond->__data.__wrefs, __ATOMIC_RELAXED) & 1) return next_pthread_cond_timedwait(cond, mutex, at);
  struct timespec t = true_deadline(at);
  return next_pthread_cond_timedwait(cond, mutex, &t);
}

int pthread_cond_clockwait(pthread_cond_t* restrict cond, pthread_mutex_t* restrict mutex, clockid_t clock,
                           const struct timespec* restrict at) {
  typedef int (*fn)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
  REAL(fn, pthread_cond_clockwait)
  if (clock != CLOCK_REALTIME) return next_pthread_cond_clockwait(cond, mutex, clock, at);
  struct timespec t = true_deadline(at);
  return next_pthread_cond_clockwait(cond, mutex, clock, &t);
}

int pthread_mutex_timedlock(pthread_mutex_t* restrict mutex, const struct timespec* restrict at) {
  typedef int (*fn)(pthread_mutex_t*, const struct timespec*);
  REAL(fn, pthread_mutex_timedlock)
  struct timespec t = true_deadline(at);
  return next_pthread_mutex_timedlock(mutex, &t);
}

int sem_timedwait(sem_t* restrict sem, const struct timespec* restrict at) {
  typedef int (*fn)(sem_t*, const struct timespec*);
  REAL(fn, sem_timedwait)
  struct timespec t = true_deadline(at);
  return next_sem_timedwait(sem, &t);
}

int clock_nanosleep(clockid_t clock, int flags, const struct timespec* at, struct timespec* rest) {
  typedef int (*fn)(clockid_t, int, const struct timespec*, struct timespec*);
  REAL(fn, clock_nanosleep)
  if (clock != CLOCK_REALTIME || !(flags & TIMER_ABSTIME)) return next_clock_nanosleep(clock, flags, at, rest);
  struct timespec t = true_deadline(at);
  return next_clock_nanosleep(clock, flags, &t, rest);
}

/* ---- the full disk ---- */

/* Whether a write to `fd` must fail: the disk is full, the file is a regular one under the
 * folder, and its name holds the filter. Only a full disk pays for the look at the file. */
static int refused(int fd) {
  const struct kvitor_fault_control* c = ctl();
  if (!c || !__atomic_load_n(&c->disk_full, __ATOMIC_ACQUIRE)) return 0;
  char folder[sizeof c->folder], filter[sizeof c->filter];
  for (;;) {
    uint32_t before = __atomic_load_n(&c->seq, __ATOMIC_ACQUIRE);
    if (before & 1) continue;
    memcpy(folder, c->folder, sizeof folder);
    memcpy(filter, c->filter, sizeof filter);
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    if (__atomic_load_n(&c->seq, __ATOMIC_RELAXED) == before) break;
  }
  folder[sizeof folder - 1] = filter[sizeof filter - 1] = '\0';
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  size_t len = strlen(folder);
  if (len == 0 || strncmp(path, folder, len) != 0 || path[len] != '/') return 0;
  const char* name = strrchr(path, '/') + 1;
  return filter[0] == '\0' || strstr(name, filter) != NULL;
}

#define REFUSE_FULL(fd)  \
  if (refused(fd)) {     \
    errno = ENOSPC;      \
    return -1;           \
  }

ssize_t write(int fd, const void* buf, size_t count) {
  typedef ssize_t (*fn)(int, const void*, size_t);
  REAL(fn, write)
  REFUSE_FULL(fd)
  return next_write(fd, buf, count);
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  typedef ssize_t (*fn)(int, const void*, size_t, off_t);
  REAL(fn, pwrite)
  REFUSE_FULL(fd)
  return next_pwrite(fd, buf, count, offset);
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  typedef ssize_t (*fn)(int, const void*, size_t, off64_t);
  REAL(fn, pwrite64)
  REFUSE_FULL(fd)
  return next_pwrite64(fd, buf, count, offset);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  typedef ssize_t (*fn)(int, const struct iovec*, int);
  REAL(fn, writev)
  REFUSE_FULL(fd)
  return next_writev(fd, iov, count);
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  typedef ssize_t (*fn)(int, const struct iovec*, int, off_t);
  REAL(fn, pwritev)
  REFUSE_FULL(fd)
  return next_pwritev(fd, iov, count, offset);
}

ssize_t pwritev64(int fd, const struct iovec* iov, int count, off64_t offset) {
  typedef ssize_t (*fn)(int, const struct iovec*, int, off64_t);
  REAL(fn, pwritev64)
  REFUSE_FULL(fd)
  return next_pwritev64(fd, iov, count, offset);
}
