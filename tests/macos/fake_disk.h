// A Mac's disk as the durable writes see it, for durable_mac.cpp built on Linux: its fcntl and
// fsync calls reach kvitor_fake_fcntl and kvitor_fake_fsync (fake_disk_calls.h renames them in
// that source only), which act on the real files and keep, beside them, what a power cut would
// leave: a file's data only as far as a flush put it on the disk itself, a folder's names only as
// far as a flush of the folder did.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kvitor::fake_mac {

// How the disk answers from now on. A Mac's own disk takes F_FULLFSYNC, and its fsync leaves the
// data in the drive's cache; a volume that refuses F_FULLFSYNC (an SMB share) fails it with
// `full_refused` and makes fsync's data durable, the most it can; `fsync_fails` fails fsync too.
struct Disk {
  int full_refused = 0;  // errno of F_FULLFSYNC, 0: taken
  int fsync_fails = 0;   // errno of fsync, 0: done
};
void set_disk(Disk disk);

// The flushes asked for, in order: "F_FULLFSYNC <path>" or "fsync <path>" (a refused one too).
std::vector<std::string>& flushes();

// What `file` holds after a power cut now: nothing when its name was never flushed to the disk,
// "" when its name was and its data was not.
std::optional<std::string> after_power_cut(const std::string& file);

// Forgets the flushes and what is durable; the disk takes F_FULLFSYNC again.
void reset_disk();

}  // namespace kvitor::fake_mac
