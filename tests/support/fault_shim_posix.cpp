/*
 * The constructor creates the control file, maps it shared and fills it in; the setters then only
 * store into that memory, so a process that has mapped the same file sees a change at its next
 * look, without a signal or a restart. child_env() builds strings and touches nothing shared. The
 * object has to exist before the child starts, because the shim maps the file once, as it is
 * loaded.
 */
#include "support/fault_shim.h"

#include "support/fault_shim_control.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#ifndef KVITOR_FAULT_SHIM_LIBRARY
#define KVITOR_FAULT_SHIM_LIBRARY ""  // not built on this system
#endif

namespace kvitor::test {

FaultShim::FaultShim(const std::filesystem::path& control, const std::filesystem::path& folder) : file_(control) {
  std::filesystem::create_directories(folder);
  // The shim compares the paths the kernel gives for open files: no symbolic link in between.
  folder_ = std::filesystem::canonical(folder);
  // The terminating zero must fit too: 2047 bytes pass, 2048 are refused.
  if (folder_.string().size() >= sizeof(kvitor_fault_control::folder)) throw std::runtime_error("folder path too long");
  int fd = ::open(control.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + control.string());
  // O_TRUNC left the file empty, and touching a mapped page beyond the end of a file raises
  // SIGBUS. The bytes added are zeros: no offset, disk not full, an even seq, no filter.
  if (::ftruncate(fd, sizeof(kvitor_fault_control)) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot size " + control.string());
  }
  void* p = ::mmap(nullptr, sizeof(kvitor_fault_control), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) throw std::runtime_error("cannot map " + control.string());
  control_ = static_cast<kvitor_fault_control*>(p);
  std::memcpy(control_->folder, folder_.c_str(), folder_.string().size() + 1);
  // Stored last, after the folder: the shim drops a mapping that lacks this value.
  __atomic_store_n(&control_->magic, KVITOR_FAULT_SHIM_MAGIC, __ATOMIC_RELEASE);
}

FaultShim::~FaultShim() {
  if (control_) ::munmap(control_, sizeof(kvitor_fault_control));
}

std::string FaultShim::library() { return KVITOR_FAULT_SHIM_LIBRARY; }

std::vector<std::string> FaultShim::child_env() const {
  std::string preload = library();
  if (const char* old = std::getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
  std::string asan = "verify_asan_link_order=0";
  // Ours goes last, since a later entry overrides an earlier one of the same name.
  if (const char* old = std::getenv("ASAN_OPTIONS"); old && *old) asan = std::string(old) + ":" + asan;
  return {"LD_PRELOAD=" + preload, std::string(KVITOR_FAULT_SHIM_ENV) + "=" + file_.string(), "ASAN_OPTIONS=" + asan};
}

void FaultShim::set_clock_offset(double seconds) {
  // 1.5 becomes 1500000000 ns; the offset replaces the previous one and does not add to it.
  __atomic_store_n(&control_->clock_offset_ns, static_cast<int64_t>(std::llround(seconds * 1e9)), __ATOMIC_SEQ_CST);
}

void FaultShim::set_disk_full(bool full, const std::string& filter) {
  if (filter.size() >= sizeof(kvitor_fault_control::filter)) throw std::invalid_argument("filter too long");
  // The flag goes down before the texts change and up again after them. When the disk was already
  // full, writes pass for that short moment.
  __atomic_store_n(&control_->disk_full, 0u, __ATOMIC_SEQ_CST);
  __atomic_fetch_add(&control_->seq, 1u, __ATOMIC_SEQ_CST);  // odd: the texts are changing
  // Clearing the whole array also supplies the terminating zero, as the filter is at most 255
  // bytes.
  std::memset(control_->filter, 0, sizeof control_->filter);
  std::memcpy(control_->filter, filter.data(), filter.size());
  __atomic_fetch_add(&control_->seq, 1u, __ATOMIC_SEQ_CST);
  if (full) __atomic_store_n(&control_->disk_full, 1u, __ATOMIC_SEQ_CST);
}

}  // namespace kvitor::test
