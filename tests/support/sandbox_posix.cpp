/*
 * Owns the sandbox as a child process: the constructor forks and executes it with its standard
 * output on a pipe, then waits for one JSON line naming the two origins. stop() ends and reaps the
 * child, and serves the destructor and a failed start alike.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/sandbox.h"
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <chrono>
#include <stdexcept>
#include <thread>

namespace kvitor::test {
namespace {

// Reads one line from `fd` within `timeout`; "" on end of file or time-out.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  // The deadline covers the whole line, not each byte, so a slow trickle cannot extend it. An
  // unfinished line is dropped.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return "";
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return "";
    if (c == '\n') return line;
    line += c;
  }
}

// Waits for the child up to `timeout`; its wait status, or nothing while it still runs.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return 0;  // already reaped
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Sandbox::Sandbox(const std::vector<std::string>& args) : http_(std::make_unique<http::Session>()) {
  if (::access(KVITOR_SANDBOX_PROGRAM, X_OK) != 0)
    throw std::runtime_error("sandbox: no " KVITOR_SANDBOX_PROGRAM
                             " (cmake --build --preset dev --target kvitor-sandbox)");
  std::vector<std::string> argv_s = {KVITOR_SANDBOX_PROGRAM};
  for (std::size_t i = 0; i < args.size(); ++i) {
    argv_s.push_back(args[i]);
    if (args[i] == "--token" && i + 1 < args.size()) token_ = args[i + 1];
  }
  // The pointers lead into argv_s, which must not grow any more. The array is built before the
  // fork, since allocating in the child could hang if another thread held the heap's lock.
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("sandbox: pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) {
    ::close(out[0]);
    ::close(out[1]);
    throw std::runtime_error("sandbox: fork failed");
  }
  if (pid_ == 0) {
#ifdef __linux__
    // Ends with the test even when the test crashes. (The signal follows the forking
    // thread: create the sandbox on a thread that outlives it.)
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent's write end is closed by now, so a child that dies early, for instance with 127
  // after a failed execv, ends the read at once instead of after 60 seconds.
  std::string line = read_line(out[0], std::chrono::seconds(60));
  ::close(out[0]);
  auto parsed = json::parse(line);
  if (!parsed || json::text(*parsed, "agent").empty() || json::text(*parsed, "npd").empty()) {
    // No destructor runs after a throwing constructor, so the child is reaped here.
    stop();
    throw std::runtime_error("sandbox did not start: \"" + line + "\"");
  }
  agent_ = json::text(*parsed, "agent");
  npd_ = json::text(*parsed, "npd");
}

Sandbox::~Sandbox() { stop(); }

int Sandbox::stop() {
  if (pid_ <= 0) return -1;
  pid_t pid = pid_;
  // Cleared before the signal, so a second stop(), such as the destructor's, returns -1 and cannot
  // hit a process that has since been given the same id.
  pid_ = -1;
  ::kill(pid, SIGTERM);
  auto status = wait_for(pid, std::chrono::seconds(20));
  if (!status) {
    ::kill(pid, SIGKILL);
    // Reaps the killed child so that no zombie remains.
    wait_for(pid, std::chrono::seconds(20));
    return -1;
  }
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace kvitor::test
