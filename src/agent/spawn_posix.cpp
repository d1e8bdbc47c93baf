/*
 * Runs helper programs as child processes. start launches one with posix_spawn, and the caller
 * then passes its process id to wait_for or stop, which reap it; without that it stays a zombie
 * after it ends. wait_for polls, since waitpid itself takes no time limit, and stop builds on it.
 * Once either has returned, the id must not be used again, because the system may give it to
 * another process.
 */
#include "agent/spawn.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace kvitor::spawn {
namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path out.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A copy would destroy the same attribute objects twice.
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// True once the process has ended and been reaped (or is not ours to reap).
bool reaped(int pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  // Zero means still running. An error such as ECHILD counts as ended, or wait_for would poll
  // until its deadline for nothing.
  return r == pid || r < 0;
}

}  // namespace

int start(const std::vector<std::string>& argv) {
  if (argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "spawn");
  std::vector<char*> args;
  // These pointers borrow argv's strings, which outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SpawnSetup s;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // Apple: only the descriptors named below reach the child
#endif
  sigset_t none, defaults;
  // With an empty mask the child starts with no signal blocked, whatever the calling thread
  // blocks.
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);  // an ignored SIGPIPE would otherwise be inherited
  posix_spawnattr_setflags(&s.attr, flags);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &defaults);
  posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&s.actions, 2, "/dev/null", O_WRONLY, 0);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &s.actions, &s.attr, args.data(), environ);
  // posix_spawn returns the error number itself; errno is not used.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "spawn " + argv[0]);
  return pid;
}

bool wait_for(int pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(5);
  while (!reaped(pid)) {
    // Checked after reaped, so even a zero limit reports a process that has already ended as true.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return false;
    }
    std::this_thread::sleep_for(pause);
    // Doubles from 5 ms up to 160 ms: short helpers are noticed quickly, long ones cost few
    // wake-ups.
    if (pause < std::chrono::milliseconds(100)) pause *= 2;
  }
  return true;
}

void stop(int pid) {
  ::kill(pid, SIGTERM);
  wait_for(pid, std::chrono::seconds(5));
}

}  // namespace kvitor::spawn
