#include "fake_disk.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace kvitor::fake_mac {
namespace {

constexpr int FULLFSYNC = 51;

std::mutex lock;
Disk disk;
std::vector<std::string> asked;
std::map<ino_t, std::string> durable_data;    // a file's data as far as it reached the disk
std::map<std::string, ino_t> durable_names;   // a path's file as far as its folder's flush went

std::string path_of(int fd) {
  char buffer[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = readlink(link.c_str(), buffer, sizeof buffer);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "?";
}

// Everything the open file or folder `fd` now holds counts as on the disk.
void make_durable(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    // Read through a descriptor of its own: the writer's is open for writing only.
    std::string data(static_cast<std::size_t>(st.st_size), '\0');
    int reader = open(path_of(fd).c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n = reader < 0 ? -1 : pread(reader, data.data(), data.size(), 0);
    if (reader >= 0) close(reader);
    data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    durable_data[st.st_ino] = data;
    return;
  }
  std::string dir = path_of(fd);
  DIR* listing = opendir(dir.c_str());
  if (!listing) return;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    struct stat entry_st {};
    if (name != "." && name != ".." && stat((dir + "/" + name).c_str(), &entry_st) == 0)
      durable_names[dir + "/" + name] = entry_st.st_ino;
  }
  closedir(listing);
}

}  // namespace

void set_disk(Disk d) {
  std::lock_guard<std::mutex> g(lock);
  disk = d;
}

std::vector<std::string>& flushes() { return asked; }

std::optional<std::string> after_power_cut(const std::string& file) {
  std::lock_guard<std::mutex> g(lock);
  auto name = durable_names.find(file);
  if (name == durable_names.end()) return std::nullopt;
  auto data = durable_data.find(name->second);
  return data == durable_data.end() ? std::string() : data->second;
}

void reset_disk() {
  std::lock_guard<std::mutex> g(lock);
  disk = Disk{};
  asked.clear();
  durable_data.clear();
  durable_names.clear();
}

}  // namespace kvitor::fake_mac

using namespace kvitor::fake_mac;

int kvitor_fake_fcntl(int fd, int cmd, ...) {
  if (cmd != FULLFSYNC) {  // the only request the durable writes make
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> g(lock);
  asked.push_back("F_FULLFSYNC " + path_of(fd));
  if (disk.full_refused) {
    errno = disk.full_refused;
    return -1;
  }
  if (::fsync(fd) != 0) return -1;
  make_durable(fd);
  return 0;
}

int kvitor_fake_fsync(int fd) {
  std::lock_guard<std::mutex> g(lock);
  asked.push_back("fsync " + path_of(fd));
  if (disk.fsync_fails) {
    errno = disk.fsync_fails;
    return -1;
  }
  if (::fsync(fd) != 0) return -1;
  if (disk.full_refused) make_durable(fd);  // such a volume's fsync is all it has
  return 0;
}
