// The instance lock on macOS and other non-Windows systems: flock on "agent.lock".
#include "agent/system.h"

#include "agent/paths.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

namespace kvitor {
namespace {

// Held open for the life of the process; the system drops the lock when it ends, crash included.
// Close-on-exec, so a browser or helper started by the agent never keeps the lock alive.
int instance_lock = -1;

}  // namespace

bool single_instance() { return lock_data_dir(); }

bool lock_data_dir() {
  fs::path path = lock_file();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {  // held elsewhere, or any error: another agent runs
    ::close(fd);
    return false;
  }
  instance_lock = fd;
  return true;
}

}  // namespace kvitor
