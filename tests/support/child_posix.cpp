/*
 * Spawns a program with two pipes as its standard input and output, and reads its answers one byte
 * at a time. The constructor leaves either a running child with the parent's two pipe ends open,
 * or throws once a failed spawn's ends are closed. The destructor kills and reaps before closing
 * the pipes.
 */
#include "support/child.h"

#include "agent/system.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace kvitor::test {

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
             const std::string& program) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) throw std::runtime_error("pipe");
  // Without this the child would inherit the parent's ends too and, holding its own input's write
  // end, never see end of file. The dup2 copies on 0 and 1 don't carry the flag.
  for (int fd : {in[0], in[1], out[0], out[1]}) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> env_text(extra_env);
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto same_name = [&](const std::string& x) { return entry.substr(0, entry.find('=')) == x.substr(0, x.find('=')); };
    // With "HOME=/tmp" in extra_env, an inherited "HOME=/root" is dropped.
    if (std::none_of(extra_env.begin(), extra_env.end(), same_name)) env_text.push_back(entry);
  }
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_text) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string path = program.empty() ? executable_path().string() : program;
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  to_child_ = in[1];
  from_child_ = out[0];
  if (rc != 0) {
    ::close(to_child_);
    ::close(from_child_);
    throw std::runtime_error("spawn failed");
  }
  pid_ = pid;
}

Child::~Child() {
  kill_now();
  ::close(to_child_);
  ::close(from_child_);
}

std::string Child::line() {
  std::string text;
  char c;
  while (true) {
    pollfd p{from_child_, POLLIN, 0};
    int r = ::poll(&p, 1, 60000);
    if (r < 0 && errno == EINTR) continue;
    // The minute applies to each byte, not the whole line. Text read before a timeout or end of
    // file is returned as it is.
    if (r <= 0 || ::read(from_child_, &c, 1) != 1 || c == '\n') return text;
    text += c;
  }
}

void Child::kill_now() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace kvitor::test
