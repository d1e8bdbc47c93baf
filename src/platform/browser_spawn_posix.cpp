// Starting the browser on Linux and macOS: its own process group, the pipe on descriptors
// 3 and 4, its output captured, and the group ended and reaped on close.
#include "platform/browser.h"
#include "platform/browser_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace kvitor::browser {

namespace {

// Supplies the real environment for the browser search, and starts and controls the browser as a
// child process. spawn() makes the pipes, forks, waits until exec has succeeded or failed, and
// hands the parent's ends to a PosixProcess, which owns them from then on. There read() waits on
// replies, captured output and a wake pipe at once, so interrupt() can end it from another thread.
// exited() looks at the child without reaping it; terminate() signals the whole group first and
// reaps last, because the process id must stay reserved while it is still used for signals.
fs::path program_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  std::error_code ec;
  auto p = fs::canonical(buf.c_str(), ec);
  return ec ? fs::path(buf.c_str()) : p;
#else
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
#endif
}

}  // namespace

SearchEnv current_search_env() {
  SearchEnv e;
#if defined(__APPLE__)
  e.os = Os::mac;
#else
  e.os = Os::other;
#endif
  e.env = [](const char* name) -> std::optional<fs::path> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return fs::path(v);
  };
  // An unknown program path gives an empty folder here, which channel_candidates skips.
  e.program_dir = program_path().parent_path();
  return e;
}

void apply_browsers_location() {
  SearchEnv e = current_search_env();
  auto is_directory = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
  };
  auto value = browsers_location(e.os, program_path(), std::getenv(BROWSERS_PATH_ENV) != nullptr, is_directory);
  // The last argument 0 keeps a value that is already set. setenv must not run while other threads
  // read the environment.
  if (value) ::setenv(BROWSERS_PATH_ENV, value->c_str(), 0);
}

namespace detail {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t TAIL_LIMIT = 8192;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends close-on-exec.
bool make_pipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

// A close-on-exec copy at 10 or above, so dup2 onto 0..4 in the child never overwrites it.
int move_high(int& fd) {
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  close_fd(fd);
  fd = high;
  return high;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// In the child: every descriptor from `from` upwards except `keep`.
void close_from(int from, int keep) {
#if defined(__linux__)
  // With from 5 and keep 12 this closes 5 to 11 and 13 upwards. keep is at least 10 thanks to
  // move_high, so the first range is valid. When the call fails, as on kernels without it, the
  // loop below does the work.
  if (::close_range(from, keep - 1, 0) == 0 && ::close_range(keep + 1, ~0U, 0) == 0) return;
#endif
  int limit = static_cast<int>(::sysconf(_SC_OPEN_MAX));
  if (limit < 0 || limit > 65536) limit = 65536;
  for (int fd = from; fd < limit; ++fd)
    if (fd != keep) ::close(fd);
}

std::string describe(int code, int value) {
  if (code == CLD_EXITED) return "exit status " + std::to_string(value);
  if (code == CLD_KILLED || code == CLD_DUMPED) return "killed by signal " + std::to_string(value);
  return "";
}

class PosixProcess : public Process {
 public:
  // Takes over the descriptors. in and err must already be non-blocking: write() relies on EAGAIN
  // to notice its time-out, and drain_output() on it to stop. Without a wake pipe both its ends
  // stay -1, which poll ignores, and interrupt() does nothing.
  PosixProcess(pid_t pid, int in, int out, int err) : pid_(pid), in_(in), out_(out), err_(err) {
    int wake[2];
    if (make_pipe(wake)) {
      wake_read_ = wake[0];
      wake_write_ = wake[1];
      set_nonblocking(wake_write_);
    }
  }

  ~PosixProcess() override {
    terminate();
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
    close_fd(wake_read_);
    close_fd(wake_write_);
  }

  std::size_t read(char* buffer, std::size_t size) override {
    for (;;) {
      pollfd fds[3] = {{out_, POLLIN, 0}, {wake_read_, POLLIN, 0}, {-1, POLLIN, 0}};
      {
        // The lock covers the copy but not the poll, which may wait for ever and would block
        // output_tail(). Once closed, err_ is -1 and poll skips it.
        std::lock_guard<std::mutex> g(tail_mutex_);
        fds[2].fd = err_;
      }
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      // The wake byte is not consumed, so later calls return 0 too, even with replies waiting.
      if (fds[1].revents) return 0;
      // Emptied here so that a browser writing a lot of output does not stall on a full pipe.
      if (fds[2].revents) drain_output();
      if (fds[0].revents) {
        ssize_t n = ::read(out_, buffer, size);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return 0;
      }
    }
  }

  Written write(std::string_view data, std::chrono::milliseconds timeout) override {
    // One deadline for the whole message, not for each piece. After stuck, part of the data may
    // already be in the pipe, so the stream can break off inside a message.
    const auto deadline = Clock::now() + timeout;
    while (!data.empty()) {
      if (in_ < 0) return Written::gone;
      ssize_t n = ::write(in_, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return Written::gone;  // EPIPE
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Written::stuck;
      pollfd p{in_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return Written::all;
  }

  void close_input() override { close_fd(in_); }

  bool wait_exit(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (exited()) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  void terminate() override {
    if (reaped_) return;
    // SIGTERM gets two seconds, SIGKILL five, so the call takes about seven at most. If the main
    // process still runs then, reaped_ stays false and a later call tries again.
    if (!exited()) {
      ::kill(-pid_, SIGTERM);
      if (!wait_exit(std::chrono::seconds(2))) {
        ::kill(-pid_, SIGKILL);
        wait_exit(std::chrono::seconds(5));
      }
    }
    // Helpers that outlived the main process. The group id is still ours to signal: the main
    // process is not reaped yet, so its id cannot have been reused.
    ::kill(-pid_, SIGKILL);
    if (exited()) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
  }

  void interrupt() override {
    if (wake_write_ >= 0) {
      char c = 1;
      [[maybe_unused]] auto n = ::write(wake_write_, &c, 1);
    }
  }

  std::string exit_description() override {
    exited();
    return exit_text_;
  }

  std::string output_tail() override {
    drain_output();
    std::lock_guard<std::mutex> g(tail_mutex_);
    return tail_;
  }

  long pid() const override { return pid_; }

 private:
  // Checks without reaping, so the process id stays reserved until terminate().
  bool exited() {
    if (exited_) return true;
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) return false;
      exited_ = reaped_ = true;  // ECHILD: reaped elsewhere (SIGCHLD ignored)
      return true;
    }
    if (info.si_pid == 0) return false;
    exited_ = true;
    exit_text_ = describe(info.si_code, info.si_status);
    return true;
  }

  void drain_output() {
    std::lock_guard<std::mutex> g(tail_mutex_);
    if (err_ < 0) return;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(err_, buf, sizeof buf);
      if (n > 0) {
        tail_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) close_fd(err_);  // the browser closed its output
      break;
    }
    // Keeps the newest bytes: 9000 collected lose the first 808, so the tail can start in the
    // middle of a line.
    if (tail_.size() > TAIL_LIMIT) tail_.erase(0, tail_.size() - TAIL_LIMIT);
  }

  pid_t pid_;
  int in_, out_, err_;
  int wake_read_ = -1, wake_write_ = -1;
  // reaped_ implies exited_; exited_ alone means the process is still a zombie holding its id.
  bool exited_ = false, reaped_ = false;
  std::string exit_text_;
  std::mutex tail_mutex_;
  std::string tail_;
};

}  // namespace

std::unique_ptr<Process> spawn(const fs::path& exe, const std::vector<std::string>& args) {
  // A browser that dies while we write must not kill the agent.
  ::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> argv_text;
  argv_text.push_back(exe.string());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers into argv_text, which must not change from here on. Built before fork, since the
  // child may not allocate.
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string exe_text = exe.string();

  int cmd[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  auto cleanup = [&] {
    for (int* p : {cmd, out, err, report}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    close_fd(devnull);
  };
  if (devnull < 0 || !make_pipe(cmd) || !make_pipe(out) || !make_pipe(err) || !make_pipe(report) ||
      move_high(cmd[0]) < 0 || move_high(out[1]) < 0 || move_high(err[1]) < 0 ||
      move_high(devnull) < 0 || move_high(report[1]) < 0) {
    int e = errno;
    cleanup();
    throw BrowserError("cannot start browser: " + std::string(std::strerror(e)));
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    cleanup();
    throw BrowserError("cannot start browser: " + std::string(std::strerror(e)));
  }
  if (pid == 0) {
    // Child: only async-signal-safe calls until exec.
    ::setpgid(0, 0);
    // The signal mask survives exec: a SIGTERM blocked in the agent would stay blocked in the
    // browser, and terminate() would have to fall back on SIGKILL.
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(devnull, 0);
    ::dup2(err[1], 1);
    ::dup2(err[1], 2);
    ::dup2(cmd[0], 3);
    ::dup2(out[1], 4);
    close_from(5, report[1]);  // report[1] closes itself at exec
    ::execv(exe_text.c_str(), argv.data());
    int e = errno;
    [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so the group exists before we ever signal it
  // With these copies left open, the read below would not see the end of the report pipe, nor
  // read() the end of the browser's replies.
  close_fd(cmd[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(devnull);
  close_fd(report[1]);

  int child_errno = 0;
  ssize_t n;
  // Blocks until exec: success closes report[1] and gives 0 bytes, failure delivers the child's
  // errno.
  while ((n = ::read(report[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  close_fd(report[0]);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_fd(cmd[1]);
    close_fd(out[0]);
    close_fd(err[0]);
    throw BrowserError("cannot start browser: " + std::string(std::strerror(child_errno)));
  }
  // Affects our ends only; the browser's stay blocking. out[0] needs no flag because read() polls
  // first.
  set_nonblocking(cmd[1]);
  set_nonblocking(err[0]);
  return std::make_unique<PosixProcess>(pid, cmd[1], out[0], err[0]);
}

bool running_as_root() { return ::geteuid() == 0; }

bool is_executable(const fs::path& path) {
  std::error_code ec;
  // The type is checked because directories can carry execute permission too.
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace detail
}  // namespace kvitor::browser
