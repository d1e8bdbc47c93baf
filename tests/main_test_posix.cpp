// The built kvitor-agent as a process: command line, exit statuses, one agent per data directory.
#include "platform/tk.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <thread>

using namespace kvitor;
using namespace std::chrono_literals;

namespace {

const std::string AGENT = KVITOR_BUILD_DIR "/kvitor-agent";

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the agent to its end with the given arguments; output captured.
Outcome run(const std::vector<std::string>& args) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char*> argv{const_cast<char*>(AGENT.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(AGENT.c_str(), argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Outcome r;
  auto drain = [](int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<size_t>(n));
    close(fd);
  };
  std::thread t([&] { drain(err[0], r.err); });
  drain(out[0], r.out);
  t.join();
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

pid_t start(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv{const_cast<char*>(AGENT.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(AGENT.c_str(), argv.data());
    _exit(127);
  }
  return pid;
}

// True once another process holds the lock file.
bool locked(const std::filesystem::path& lock) {
  int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
  if (!held) flock(fd, LOCK_UN);
  close(fd);
  return held;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

}  // namespace

TEST(AgentProcess, HelpAndUsageErrors) {
  Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Квитор — агент"), std::string::npos);
  Outcome bare = run({"--server"});
  EXPECT_EQ(bare.status, 2);
  EXPECT_NE(bare.err.find("--server"), std::string::npos);
  EXPECT_EQ(bare.out, "");
}

TEST(AgentProcess, WithoutADisplayItSaysSoAndEnds) {
  test::TempHome home;
  test::ScopedEnv display("DISPLAY", std::nullopt);
  Outcome r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("no display name"), std::string::npos) << r.err;
}

TEST(AgentProcess, ASecondAgentShowsTheMessageAndLeavesTheFirstAlone) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  test::TempHome home;
  test::ScopedEnv url("KVITOR_URL", std::string("http://127.0.0.1:9"));
  pid_t first = start({"--launcher-added-option", "--minimized"});  // unknown options do not stop it
  ASSERT_TRUE(eventually([&] { return locked(home.home() / "agent.lock"); })) << "the first agent did not start";

  int status = 0;
  pid_t second = start({});
  // The second agent's message box, answered through Tk's own `send` from this process.
  auto interp = tk::Interp::create(true, "kvitor-test-driver");
  std::string message;
  ASSERT_TRUE(eventually([&] {
    try {
      for (const auto& name : {"kvitor-agent #2", "kvitor-agent #3"}) {
        std::string apps = interp->eval({"winfo", "interps"});
        if (apps.find(name) == std::string::npos) continue;
        message = interp->eval({"send", name, ".__tk__messagebox.msg", "cget", "-text"});
        interp->eval({"send", name, "after", "0", ".__tk__messagebox.ok invoke"});
        return true;
      }
    } catch (const tk::TkError&) {
    }
    return false;
  })) << "no message box from the second agent";
  EXPECT_EQ(message, "Агент уже запущен. Его окно открывается по значку в Dock / на панели задач.");
  ASSERT_TRUE(eventually([&] { return waitpid(second, &status, WNOHANG) == second; }, 20s));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(waitpid(first, &status, WNOHANG), 0) << "the first agent ended";
  EXPECT_TRUE(locked(home.home() / "agent.lock"));
  kill(first, SIGKILL);
  waitpid(first, &status, 0);
}

int main(int argc, char** argv) {
  tk::find_executable(argv[0]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
