// The one logger of the process: information level, one line format, any number of sinks.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

namespace kvitor::log {

// Receives one formatted entry (no trailing line break; an error's description makes it
// span several lines).
using Sink = std::function<void(const std::string& entry)>;

// Local time as "%d.%m %H:%M:%S", two blanks, then the message: "15.12 15:04:05  Текст".
std::string format_line(std::time_t when, const std::string& message);

// The logger passes information, warning and error entries; the level itself is not shown.
void info(const std::string& message);
void warning(const std::string& message);
void error(const std::string& message);
// The description (an error's text or trace) follows the message on the next lines.
void error(const std::string& message, const std::string& description);
// Below the logger's level: dropped.
void debug(const std::string& message);

// Sinks may be added and removed from any thread; entries may be logged from any thread.
// Entries are handed to the sinks one at a time, in one order for all sinks, under the
// logger's own lock, which is taken before any lock a sink takes (the window queue's): a sink
// must not wait for another thread that logs, and no code may log while holding a lock that a
// sink needs. A sink that logs (directly or through something it calls) does not deadlock:
// that nested entry is dropped. Adding, removing or flushing from inside a sink throws
// std::logic_error. An exception thrown by a sink is swallowed (logging never fails its
// caller). When remove_sink returns, the sink is not running and will not be called again.
// `flush` (optional) is called by log::flush().
int add_sink(Sink sink, std::function<void()> flush = nullptr);
void remove_sink(int id);
void flush();

// Appends UTF-8 entries, one per line ("\n"), to `path`. Before an entry whose bytes (with its
// line break) would bring the file's size to max_bytes or beyond, the file is rotated:
// path.<backups> is removed, path.<n> becomes path.<n+1>, path becomes path.1, and a new file
// is started. An empty file is never rotated (an oversized entry then stands alone).
// Every entry is flushed to the OS at once. Thread-safe.
class RotatingFile {
 public:
  // Opens (creates) the file for appending; throws std::system_error when it cannot.
  explicit RotatingFile(std::filesystem::path path, std::uintmax_t max_bytes = 1'000'000,
                        int backups = 3);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Throws std::system_error when the entry cannot be written.
  void write(const std::string& entry);
  void flush();
  const std::filesystem::path& path() const { return path_; }

 private:
  void open();
  void rotate();

  std::mutex mutex_;
  std::filesystem::path path_;
  std::uintmax_t max_bytes_;
  int backups_;
  std::FILE* file_ = nullptr;
  std::uintmax_t size_ = 0;
};

// Adds a RotatingFile on `path` as a sink (with its flush); returns the sink's id.
// Throws std::system_error when the file cannot be opened.
int add_rotating_file(const std::filesystem::path& path, std::uintmax_t max_bytes = 1'000'000,
                      int backups = 3);

}  // namespace kvitor::log
