// The built kvitor-agent as a process: command line, exit statuses, one agent per data directory,
// ending at once when closed, and its memory when a service answers without end.
#include "agent/vault.h"
#include "platform/tk.h"
#include "support/eventually.h"
#include "support/logind.h"
#include "support/sandbox.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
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
  return test::eventually(f, limit);
}

// Other Tk programs on this display, driven through Tk's `send`. An agent is found by its
// process id, not by its name: agents of tests running side by side share the display.
class Display {
 public:
  // The Tk application name of the agent with this process id, or "" while it has none.
  std::string name_of(pid_t pid) {
    try {
      std::string apps = interp_->eval({"winfo", "interps"});
      std::string count = interp_->eval({"llength", apps});
      for (int i = 0; i < std::stoi(count); ++i) {
        std::string name = interp_->eval({"lindex", apps, std::to_string(i)});
        if (name.rfind("kvitor-agent", 0) != 0) continue;
        try {
          if (interp_->eval({"send", name, "pid"}) == std::to_string(pid)) return name;
        } catch (const tk::TkError&) {
          // an agent that has gone; its name is still registered
        }
      }
    } catch (const tk::TkError&) {
    }
    return "";
  }
  // Runs a command in that agent; throws tk::TkError when it cannot.
  std::string send(const std::string& name, const std::vector<std::string>& words) {
    std::vector<std::string> all{"send", name};
    all.insert(all.end(), words.begin(), words.end());
    return interp_->eval(all);
  }
  // Waits for the agent's message box, notes its message and presses `button`.
  bool answer_box(pid_t pid, const std::string& button, std::string& message) {
    return eventually([&] {
      std::string name = name_of(pid);
      if (name.empty()) return false;
      try {
        if (send(name, {"winfo", "exists", ".__tk__messagebox." + button}) != "1") return false;
        message = send(name, {".__tk__messagebox.msg", "cget", "-text"});
        send(name, {"after", "0", ".__tk__messagebox." + button + " invoke"});
        return true;
      } catch (const tk::TkError&) {
        return false;
      }
    });
  }

 private:
  std::unique_ptr<tk::Interp> interp_ = tk::Interp::create(true, "kvitor-test-driver");
};

std::optional<int> exit_within(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit)) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void end(pid_t pid) {
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
}

// Peak resident memory of a process, in kB, from /proc/<pid>/status.
long peak_rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// An agent set up against kvitor-sandbox: its token and a «Мой налог» session stored.
struct AgentOnSandbox : ::testing::Test {
  test::TempHome home;
  test::Sandbox sandbox;
  test::ScopedEnv url{"KVITOR_URL", sandbox.agent_url()};
  test::ScopedEnv npd{"NPD_BASE_URL", sandbox.npd_url()};
  Display display;

  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    vault::save(vault::AGENT_TOKEN, sandbox.token());
    vault::save(vault::SESSION, sandbox.session());
  }
  int pending_requests() {
    auto n = sandbox.state()["requests"].value("pending", 0);
    return n;
  }
};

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

  // The first agent is logging in: its browser profile is in use.
  std::filesystem::create_directories(home.home() / "login-profile");
  std::ofstream(home.home() / "login-profile" / "Cookies") << "session";

  int status = 0;
  pid_t second = start({});
  // The second agent's message box, answered through Tk's own `send` from this process.
  Display display;
  std::string message;
  ASSERT_TRUE(display.answer_box(second, "ok", message)) << "no message box from the second agent";
  EXPECT_EQ(message, "Агент уже запущен. Его окно открывается по значку в Dock / на панели задач.");
  EXPECT_EQ(exit_within(second, 20s), 0);
  EXPECT_EQ(waitpid(first, &status, WNOHANG), 0) << "the first agent ended";
  EXPECT_TRUE(locked(home.home() / "agent.lock"));
  EXPECT_TRUE(std::filesystem::exists(home.home() / "login-profile" / "Cookies")) << "the second agent took it away";
  end(first);
}

// Tokens go only over https, or over plain http to this computer: anything else is refused
// before the agent touches its data, like a usage error.
TEST(AgentProcess, PlainHttpToAnotherComputerIsRefused) {
  test::TempHome home;
  test::ScopedEnv display("DISPLAY", std::nullopt);  // the message on standard error only
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> kvitor_url, npd_url;
    std::string source;
  } cases[] = {
      {{"--server", "http://kvitor.example"}, std::nullopt, std::nullopt, "--server"},
      {{}, "http://192.168.1.5:8000", std::nullopt, "KVITOR_URL"},
      {{}, "http://127.0.0.1:9", "http://npd.example", "NPD_BASE_URL"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv url("KVITOR_URL", c.kvitor_url);
    test::ScopedEnv npd("NPD_BASE_URL", c.npd_url);
    Outcome r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.source;
    EXPECT_NE(r.err.find("Адрес в " + c.source + " не подходит"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(home.home() / "agent.lock")) << c.source;
  }
}

// «Закрыть программу» while a cycle waits on a service that does not answer: the process ends
// at once, and the next start finds the instance lock free.
TEST_F(AgentOnSandbox, ClosingDuringAHungCycleEndsAtOnceAndANewAgentStarts) {
  sandbox.fault("pending", {{"kind", "delay"}, {"delay_ms", 120000}, {"times", 100}});
  pid_t first = start({});
  ASSERT_TRUE(eventually([&] { return pending_requests() >= 1; })) << "the first cycle did not begin";
  ASSERT_TRUE(eventually([&] { return !display.name_of(first).empty(); })) << "no window";
  display.send(display.name_of(first), {"after", "0", "kvitor_quit"});
  std::string question;
  ASSERT_TRUE(display.answer_box(first, "yes", question));
  EXPECT_EQ(question, "Закрыть агента? Пока он закрыт, чеки не выпускаются (они подождут в очереди).");
  const auto closed = std::chrono::steady_clock::now();
  auto status = exit_within(first, 30s);
  const auto took = std::chrono::steady_clock::now() - closed;
  ASSERT_TRUE(status) << "still running 30 s after closing";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  std::cout << "closed during a hung cycle: ended after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
  EXPECT_FALSE(locked(home.home() / "agent.lock"));

  // A login was under way in a crashed agent: its browser profile is still there.
  std::filesystem::create_directories(home.home() / "login-profile");
  std::ofstream(home.home() / "login-profile" / "Cookies") << "session";
  pid_t next = start({});
  EXPECT_TRUE(eventually([&] { return !display.name_of(next).empty(); })) << "the next agent has no window";
  EXPECT_TRUE(locked(home.home() / "agent.lock"));
  EXPECT_FALSE(std::filesystem::exists(home.home() / "login-profile")) << "the leftover profile was kept";
  EXPECT_FALSE(exit_within(next, 0ms)) << "the next agent ended";
  end(next);
}

// A pending list of 300 MB: the agent reads up to its answer cap, counts the service as
// unreachable, and its peak resident memory stays far below the answer's size.
TEST_F(AgentOnSandbox, PeakMemoryStaysLowForAHugeAnswer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's own memory would be measured";
#endif
  sandbox.fault("pending", {{"kind", "huge"}, {"bytes", 300LL * 1024 * 1024}, {"times", 100}});
  pid_t agent = start({});
  std::string name;
  ASSERT_TRUE(eventually([&] { return !(name = display.name_of(agent)).empty(); })) << "no window";
  EXPECT_TRUE(eventually([&] {
    return display.send(name, {".f.conn.status", "cget", "-text"}).rfind("● Нет связи с ", 0) == 0;
  })) << "the window does not show the service as unreachable";
  EXPECT_GE(pending_requests(), 1);
  long peak = peak_rss_kb(agent);
  std::cout << "peak RSS with a 300 MB answer: " << peak / 1024 << " MB\n";
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 100 * 1024);
  end(agent);
}

int main(int argc, char** argv) {
  tk::find_executable(argv[0]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#ifdef __linux__
// The sleep guard's one call to logind leaves the inhibitor held and nothing of libsystemd
// mapped in the idle agent.
TEST(AgentProcess, HoldsTheSleepInhibitorWithoutKeepingLibsystemd) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  test::TempHome home;
  test::ScopedEnv url("KVITOR_URL", std::string("http://127.0.0.1:9"));
  test::Logind logind(home.path());
  test::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", logind.address());
  pid_t agent = start({});
  ASSERT_TRUE(logind.wait_for(1, 30s)) << "no inhibitor";
  EXPECT_EQ(logind.inhibitors().at(0).pid, static_cast<unsigned>(agent));
  // logind sees the call before the agent has its reply and closes the library.
  std::string mapped;
  auto read_maps = [&] {
    std::ifstream maps("/proc/" + std::to_string(agent) + "/maps");
    mapped.assign(std::istreambuf_iterator<char>(maps), {});
    return mapped.find("libsystemd") == std::string::npos;
  };
  EXPECT_TRUE(eventually(read_maps)) << "libsystemd stays loaded";
  EXPECT_NE(mapped.find("libtk8.6"), std::string::npos) << "not the agent's maps";
  end(agent);
  EXPECT_TRUE(logind.wait_for(0));
}
#endif
