#include "platform/durable.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kvitor::files {

// Apple's fsync hands the data to the drive, which may keep it in its own cache through a power
// cut; F_FULLFSYNC also has the drive write that cache out. File systems that do not take the
// request (SMB and other network volumes, some external drives) refuse it with errors Apple does
// not list: then fsync, the most such a volume offers, is tried, and its answer stands.
int flush_to_disk(int fd) {
  int full;
  do full = ::fcntl(fd, F_FULLFSYNC);
  while (full != 0 && errno == EINTR);
  if (full == 0) return 0;
  int plain;
  do plain = ::fsync(fd);
  while (plain != 0 && errno == EINTR);
  return plain;
}

}  // namespace kvitor::files
