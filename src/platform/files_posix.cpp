#include "platform/files_os.h"

#include "platform/durable.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace kvitor::files::os {
namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& p) {
  throw std::system_error(errno, std::generic_category(), what + " " + p.string());
}

void write_all(int fd, std::string_view data, const fs::path& p) {
  const char* at = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, at, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", p);
    }
    at += n;
    left -= static_cast<std::size_t>(n);
  }
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // the rename already happened; a directory we cannot open is not fatal
  flush_to_disk(fd);
  ::close(fd);
}

}  // namespace

void atomic_replace(const fs::path& target, const fs::path& temp, std::string_view data,
                    bool owner_only) {
  mode_t mode = owner_only ? 0600 : 0644;
  // An old temp file from a crash may carry other permissions: start from a new one.
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("open", temp);
  try {
    if (owner_only && ::fchmod(fd, 0600) != 0) fail("chmod", temp);  // umask cannot widen, but be sure
    write_all(fd, data, temp);
    if (flush_to_disk(fd) != 0) fail("fsync", temp);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    throw std::system_error(e, std::generic_category(), "close " + temp.string());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    throw std::system_error(e, std::generic_category(), "rename " + target.string());
  }
  sync_dir(target.parent_path());
}

void write_in_place(const fs::path& target, std::string_view data) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("open", target);
  try {
    write_all(fd, data, target);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) fail("close", target);
}

// Plain reads, not a file stream: a stream sets up the C++ locales, pages an idle agent
// would otherwise never touch.
std::optional<std::string> read(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace kvitor::files::os
