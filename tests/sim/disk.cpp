/*
 * Holds file contents in a map and lets the world decide how a write ends. A system_error is a
 * failure the agent can handle and go on from; a Crash is the power cut that ends it. Only
 * replace() asks for the next planned ending, while the other changing calls at most check whether
 * the folder is read-only.
 */
#include "sim/disk.h"

#include <cerrno>
#include <system_error>

namespace kvitor::sim {

namespace {

[[noreturn]] void fail(int code, const std::string& what, const files::fs::path& p) {
  throw std::system_error(code, std::generic_category(), what + " " + p.string());
}

}  // namespace

void MemoryDisk::replace(const files::fs::path& target, const files::fs::path& temp, std::string_view data, bool) {
  const std::string name = target.filename().string();
  // Without counting, world_.write() is not called at all, so the runner's writes do not shift
  // which write the plan strikes.
  switch (counting ? world_.write() : World::End::none) {
    case World::End::none:
      files[target.string()] = data;
      return;
    case World::End::full:
      // fail() never returns, so the cases do not run into each other, and the target keeps its
      // old text.
      fail(ENOSPC, "write", temp);
    case World::End::read_only:
      fail(EROFS, "open", temp);
    case World::End::lost:
      // The rename never reached the disk: the old file stays, half a temp file beside it.
      files[temp.string()] = data.substr(0, data.size() / 2);
      world_.note("power cut: " + name + " not written");
      throw Crash();
    // The new text is in place, but the agent ends before replace() returns and learns of it only
    // after a restart.
    case World::End::kept:
      files[target.string()] = data;
      world_.note("power cut: " + name + " written");
      throw Crash();
    case World::End::torn:
      // Garbage beneath the atomic layer: the reader must set it aside.
      files[target.string()] = "{\"records\": [{\"job\": \x01\xff";
      world_.note("power cut: " + name + " torn");
      world_.torn = true;
      throw Crash();
    case World::End::empty:
      // The rename reached the disk, the data did not.
      files[target.string()] = "";
      world_.note("power cut: " + name + " left empty");
      world_.torn = true;
      throw Crash();
  }
}

void MemoryDisk::write_in_place(const files::fs::path& target, std::string_view data) {
  // A write in place is not counted and meets no full disk or power cut.
  if (counting && world_.folder_read_only()) fail(EROFS, "open", target);
  files[target.string()] = data;
}

std::optional<std::string> MemoryDisk::read(const files::fs::path& path) {
  auto it = files.find(path.string());
  if (it == files.end()) return std::nullopt;
  return it->second;
}

bool MemoryDisk::exists(const files::fs::path& path) { return files.count(path.string()) > 0; }

void MemoryDisk::rename(const files::fs::path& from, const files::fs::path& to) {
  auto it = files.find(from.string());
  // A missing source is reported before a read-only folder.
  if (it == files.end()) fail(ENOENT, "rename", from);
  if (counting && world_.folder_read_only()) fail(EROFS, "rename", from);
  // The text is moved out before erase() makes the iterator invalid; inserting last also keeps the
  // file when both names are equal.
  std::string data = std::move(it->second);
  files.erase(it);
  files[to.string()] = std::move(data);
}

void MemoryDisk::remove_file(const files::fs::path& path) noexcept {
  // Being noexcept, it cannot report the read-only folder: the file simply stays.
  if (counting && world_.folder_read_only()) return;
  files.erase(path.string());
}

void MemoryDisk::remove_tree(const files::fs::path& path) noexcept {
  // The slash keeps neighbours out: removing /a/b takes /a/b/c but leaves /a/bc.
  const std::string prefix = path.string() + "/";
  // The step is in the body, because erase() already returns the next entry.
  for (auto it = files.begin(); it != files.end();)
    it = it->first == path.string() || it->first.rfind(prefix, 0) == 0 ? files.erase(it) : std::next(it);
}

}  // namespace kvitor::sim
