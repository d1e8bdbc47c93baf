// The fault shim as a test drives it (Linux only): a program started with child_env() in its
// environment runs with libkvitor-fault-shim.so preloaded, and this object changes its wall
// clock and fills its disk at any moment, through a control file both map shared
// (fault_shim_control.h, fault_shim_preload.c).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct kvitor_fault_control;

namespace kvitor::test {

class FaultShim {
 public:
  // `control`: the control file to create (outside the folder it fills); `folder`: where a full
  // disk refuses writes (the agent's data directory), created when missing.
  FaultShim(const std::filesystem::path& control, const std::filesystem::path& folder);
  ~FaultShim();
  FaultShim(const FaultShim&) = delete;
  FaultShim& operator=(const FaultShim&) = delete;

  // The preloaded library (built beside the tests).
  static std::string library();

  // "NAME=value" entries for the child, computed before a fork (the child only puts them):
  // LD_PRELOAD with the library in front, KVITOR_FAULT_SHIM, and ASAN_OPTIONS with this
  // process's members and verify_asan_link_order=0 (an AddressSanitizer program refuses to start
  // when another library comes before its runtime).
  std::vector<std::string> child_env() const;

  // The child's wall clock runs `seconds` ahead (behind, when negative) from its next reading.
  void set_clock_offset(double seconds);
  // While `full`, writes to regular files in the folder fail with ENOSPC; with a `filter`, only
  // to files whose name contains it ("npd-session": the vault's session file and its temp file).
  void set_disk_full(bool full, const std::string& filter = "");

 private:
  std::filesystem::path file_, folder_;
  kvitor_fault_control* control_ = nullptr;
};

}  // namespace kvitor::test
