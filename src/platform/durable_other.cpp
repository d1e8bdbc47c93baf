/*
 * Flushes with a single fsync, whose result and errno pass through.
 */
#include "platform/durable.h"

#include <unistd.h>

namespace kvitor::files {

int flush_to_disk(int fd) { return ::fsync(fd); }

}  // namespace kvitor::files
