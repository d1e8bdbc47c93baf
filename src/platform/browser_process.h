// The browser driver's operating-system boundary: the spawned browser process and its
// ends of the DevTools pipe (browser_spawn_posix.cpp, browser_spawn_windows.cpp), and the
// pure helpers behind them that tests check on any system.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvitor::browser::detail {

namespace fs = std::filesystem;

class Process {
 public:
  virtual ~Process() = default;
  // Blocks until the browser writes something; 0 at the end of its output or after interrupt().
  virtual std::size_t read(char* buffer, std::size_t size) = 0;
  // Writes all of `data`, or says why not: the browser has gone (its end of the pipe is
  // closed), or it did not read it all within `timeout`.
  enum class Written { all, gone, stuck };
  virtual Written write(std::string_view data, std::chrono::milliseconds timeout) = 0;
  // Closes our command end: the browser takes that as a request to quit.
  virtual void close_input() = 0;
  // True once the main process has exited (waiting up to `timeout`).
  virtual bool wait_exit(std::chrono::milliseconds timeout) = 0;
  // Ends every process of the browser that is left and reaps the main one. Bounded in time.
  virtual void terminate() = 0;
  // Makes a blocked or later read() return 0.
  virtual void interrupt() = 0;
  // "exit status 21", "killed by signal 9"; "" while running or unknown.
  virtual std::string exit_description() = 0;
  // The last lines the browser wrote to its standard output and error ("" where not captured).
  virtual std::string output_tail() = 0;
  virtual long pid() const = 0;
};

// Starts `exe` with `args` and the pipe on descriptors 3 (commands) and 4 (replies).
// Throws BrowserError when it cannot be started.
std::unique_ptr<Process> spawn(const fs::path& exe, const std::vector<std::string>& args);

bool running_as_root();
bool is_executable(const fs::path& path);

// "\"a b\"" and friends: one Windows command line whose parsing (CommandLineToArgvW rules)
// gives back exactly `args`. UTF-8 in, UTF-8 out.
std::string windows_command_line(const std::vector<std::string>& args);

// The C runtime's inherited-descriptor block for STARTUPINFO.lpReserved2: a 32-bit count n,
// n flag bytes, then n handles of `handle_size` bytes, packed, little-endian. Entry i is a
// pipe (flags FOPEN|FPIPE) when pipes[i] holds a handle, else closed (0, INVALID_HANDLE_VALUE).
std::vector<unsigned char> crt_handle_buffer(const std::vector<std::optional<std::uint64_t>>& pipes,
                                             std::size_t handle_size);

// Standard base64 (padding optional, no line breaks); nothing on any other character.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kvitor::browser::detail
