/*
 * Stamps a message with local time and hands it, on the logging thread itself, to the sinks in the
 * order they were added. One process-wide logger holds that list under a mutex, and the
 * thread-local in_sink marks a thread that already holds the mutex while it runs a callback. A
 * rotating file is one such sink: it has its own mutex, taken after the logger's, and its write
 * throws on failure, which emit swallows.
 */
#include "platform/log.h"

#include "platform/text.h"

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace kvitor::log {
namespace fs = std::filesystem;
namespace {

struct Registered {
  int id;
  Sink sink;
  std::function<void()> flush;
};

struct Logger {
  std::mutex mutex;
  std::vector<Registered> sinks;
  int next_id = 1;
};

// Never destroyed: a detached thread may still log while the process ends.
Logger& logger() {
  static Logger* instance = new Logger;
  return *instance;
}

// Set while this thread is inside a sink.
thread_local bool in_sink = false;

// A thread inside a sink already holds the logger's mutex, which is not recursive, so this throws
// before a second lock is tried.
void not_in_sink(const char* what) {
  if (in_sink) throw std::logic_error(std::string("log::") + what + " called from inside a sink");
}

void emit(const std::string& message) {
  if (in_sink) return;  // a sink that logs would otherwise wait for itself
  // Formatted before the lock is taken, so the stamp tells when the caller logged, not when its
  // turn came.
  std::string entry = format_line(std::time(nullptr), message);
  Logger& l = logger();
  std::lock_guard<std::mutex> g(l.mutex);
  in_sink = true;
  for (const Registered& r : l.sinks) {
    try {
      r.sink(entry);
    } catch (...) {
      // A full disk or a closed window must not break the code that logs.
    }
  }
  in_sink = false;
}

[[noreturn]] void fail(int code, const std::string& what, const fs::path& p) {
  throw std::system_error(code, std::generic_category(), what + " " + p.string());
}

}  // namespace

std::string format_line(std::time_t when, const std::string& message) {
  std::string line = text::local_time(static_cast<double>(when), "%d.%m %H:%M:%S");
  line += "  ";
  line += message;
  return line;
}

void info(const std::string& message) { emit(message); }
void warning(const std::string& message) { emit(message); }
void error(const std::string& message) { emit(message); }

void error(const std::string& message, const std::string& description) {
  // Trailing line breaks go, so "failed\r\n" adds one line and a description of nothing but breaks
  // adds none.
  std::string d = description;
  while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
  emit(d.empty() ? message : message + "\n" + d);
}

void debug(const std::string&) {}

int add_sink(Sink sink, std::function<void()> flush) {
  not_in_sink("add_sink");
  Logger& l = logger();
  std::lock_guard<std::mutex> g(l.mutex);
  int id = l.next_id++;
  l.sinks.push_back({id, std::move(sink), std::move(flush)});
  return id;
}

void remove_sink(int id) {
  not_in_sink("remove_sink");
  Logger& l = logger();
  std::vector<Registered> removed;  // destroyed after the lock is released
  {
    std::lock_guard<std::mutex> g(l.mutex);
    for (auto it = l.sinks.begin(); it != l.sinks.end();) {
      if (it->id == id) {
        // Moved out before the erase, which would otherwise destroy the callables under the lock:
        // a captured object whose destructor logs would then wait for this same mutex.
        removed.push_back(std::move(*it));
        it = l.sinks.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void flush() {
  not_in_sink("flush");
  Logger& l = logger();
  std::lock_guard<std::mutex> g(l.mutex);
  in_sink = true;
  for (const Registered& r : l.sinks) {
    if (!r.flush) continue;
    try {
      r.flush();
    } catch (...) {
    }
  }
  in_sink = false;
}

RotatingFile::RotatingFile(fs::path path, std::uintmax_t max_bytes, int backups)
    : path_(std::move(path)), max_bytes_(max_bytes), backups_(backups < 0 ? 0 : backups) {
  open();
}

RotatingFile::~RotatingFile() {
  if (file_) std::fclose(file_);
}

void RotatingFile::open() {
#ifdef _WIN32
  file_ = _wfopen(path_.c_str(), L"ab");
  if (!file_) fail(errno, "open", path_);
#else
  // Close-on-exec: browser processes started later must not inherit the log.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) fail(errno, "open", path_);
  file_ = ::fdopen(fd, "ab");
  if (!file_) {
    // close may overwrite errno, so the cause is saved first.
    int e = errno;
    ::close(fd);
    fail(e, "open", path_);
  }
#endif
  std::error_code ec;
  std::uintmax_t size = fs::file_size(path_, ec);
  // Bytes already in the file count toward the limit; when the size cannot be read, the count
  // starts at 0.
  size_ = ec ? 0 : size;
}

void RotatingFile::rotate() {
  std::fclose(file_);
  // If reopening throws, the null keeps write and the destructor off the closed stream.
  file_ = nullptr;
  std::error_code ec;  // a backup that cannot be moved is skipped; logging goes on
  auto numbered = [this](int n) {
    fs::path p = path_;
    p += ".";  // two steps: GCC 12 at -O3 warns falsely on "." + std::string (-Wrestrict)
    p += std::to_string(n);
    return p;
  };
  if (backups_ == 0) {
    fs::resize_file(path_, 0, ec);
  } else {
    fs::remove(numbered(backups_), ec);
    // Highest number first, so no rename lands on a backup still waiting to be moved: with 3
    // backups, .2 becomes .3, then .1 becomes .2.
    for (int n = backups_ - 1; n >= 1; --n) {
      if (fs::exists(numbered(n), ec)) fs::rename(numbered(n), numbered(n + 1), ec);
    }
    fs::rename(path_, numbered(1), ec);
  }
  open();
}

void RotatingFile::write(const std::string& entry) {
  std::lock_guard<std::mutex> g(mutex_);
  if (!file_) open();  // a failed reopen after rotation is retried with the next entry
  std::uintmax_t bytes = entry.size() + 1;
  // With a limit of 1000 and 990 bytes in the file, a 9-byte entry takes 10 with its line break
  // and rotates; an 8-byte one still fits. A limit of 0 turns rotation off.
  if (max_bytes_ > 0 && size_ > 0 && size_ + bytes >= max_bytes_) rotate();
  std::size_t written = std::fwrite(entry.data(), 1, entry.size(), file_);
  // The line break is tried only after a whole entry, so a short write leaves written below bytes
  // and ends in the throw.
  if (written == entry.size() && std::fputc('\n', file_) != EOF) ++written;
  size_ += written;
  if (std::fflush(file_) != 0 || written != bytes) fail(errno, "write", path_);
}

void RotatingFile::flush() {
  std::lock_guard<std::mutex> g(mutex_);
  if (file_) std::fflush(file_);
}

int add_rotating_file(const fs::path& path, std::uintmax_t max_bytes, int backups) {
  // Both callbacks share the file, which stays open until remove_sink destroys them.
  auto file = std::make_shared<RotatingFile>(path, max_bytes, backups);
  return add_sink([file](const std::string& entry) { file->write(entry); },
                  [file] { file->flush(); });
}

}  // namespace kvitor::log
