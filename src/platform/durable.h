// Forcing a written file (or a folder's entries) from the system's caches to the disk itself.
// Picked by the build: durable_mac.cpp on macOS, durable_other.cpp on the other POSIX systems.
#pragma once

namespace kvitor::files {

// 0 once the data of the open file `fd` is on stable storage; -1 with errno set otherwise.
int flush_to_disk(int fd);

}  // namespace kvitor::files
