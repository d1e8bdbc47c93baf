// File operations with the guarantees the agent's data needs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace kvitor::files {

namespace fs = std::filesystem;

// What the functions below are made of: the real disk, or one that stands in for it (the
// simulator's, in memory, with power cuts). A durable write is one `replace`.
class Disk {
 public:
  virtual ~Disk() = default;
  // As atomic_replace.
  virtual void replace(const fs::path& target, const fs::path& temp, std::string_view data, bool owner_only) = 0;
  virtual void write_in_place(const fs::path& target, std::string_view data) = 0;
  virtual std::optional<std::string> read(const fs::path& path) = 0;
  virtual bool exists(const fs::path& path) = 0;
  // Throws std::system_error.
  virtual void rename(const fs::path& from, const fs::path& to) = 0;
  virtual void remove_file(const fs::path& path) noexcept = 0;
  virtual void remove_tree(const fs::path& path) noexcept = 0;
  // The wall clock that names files set aside.
  virtual double now() = 0;
};

// The computer's own disk.
Disk& real_disk();
// The disk every function below works on from now on; nullptr: the real one again. Set before
// any thread that touches files starts (a simulator runs on one thread).
void use_disk(Disk* disk);
Disk& disk();

// Writes `data` to `temp` (beside `target`), flushes it to disk, renames it over `target`
// and flushes the directory, so a reader or a crash sees the old or the new file, never
// a partial one. With owner_only the temp file is created with mode 0600 from its first byte.
// Throws std::system_error; the temp file is removed on failure. On Windows a target that another
// program holds open is tried again for about two seconds (Windows refuses to replace it meanwhile).
void atomic_replace(const fs::path& target, const fs::path& temp, std::string_view data,
                    bool owner_only = false);

// Replaces the file's contents in place (truncate + write). Throws std::system_error.
void write_in_place(const fs::path& target, std::string_view data);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read(const fs::path& path);

// Moves a file that cannot be used out of the way, beside itself, with a local time stamp in
// its name ("outbox.json" -> "outbox.broken-20261216-153012.json"; a number follows the stamp
// when that name is taken). Returns the new path; throws std::system_error when the file cannot
// be moved, so that nobody writes over it.
fs::path set_aside(const fs::path& file);

// Why a file operation failed, in the seller's words (Russian): a full disk, a folder that became
// read-only, missing rights; otherwise the system's own description.
std::string failure_text(const std::system_error& error);

// A durable write of `file` that failed: which file it was, for the seller's words.
struct WriteFailure : std::system_error {
  WriteFailure(const std::system_error& e, fs::path f) : std::system_error(e.code(), e.what()), file(std::move(f)) {}
  fs::path file;
};

// Whether a file (or folder) is there; false when that cannot be told.
bool exists(const fs::path& path);

// Removes a file or a folder with everything in it; failures are ignored.
void remove_tree(const fs::path& path) noexcept;
// Removes one file; failures (a missing file included) are ignored.
void remove_file(const fs::path& path) noexcept;

}  // namespace kvitor::files
