// The test knobs as a seller's environment might carry them: the agent that ships ignores them
// (its cycle keeps its full interval), the one the tests run obeys them.
#include "agent/vault.h"
#include "platform/knobs.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvitor;
using namespace std::chrono_literals;

namespace {

// Heartbeats the agent at `program` sends in four seconds after its first, with
// KVITOR_WAIT_SCALE (which would make its 30 s cycle 30 ms) and KVITOR_TIMEOUT_SCALE set.
std::size_t heartbeats(const std::string& program) {
  test::TempHome home;
  test::FakeServer cabinet;
  cabinet.handle([](const httplib::Request&, httplib::Response& res) { test::reply(res, 200, "{}"); });
  test::ScopedEnv url("KVITOR_URL", cabinet.url());
  test::ScopedEnv npd("NPD_BASE_URL", std::string("http://127.0.0.1:9"));
  test::ScopedEnv wait(knobs::WAIT_SCALE, std::string("0.001"));
  test::ScopedEnv timeout(knobs::TIMEOUT_SCALE, std::string("0.01"));
  vault::save(vault::AGENT_TOKEN, "agent-token-0123456789");  // no session: each cycle only says so
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl(program.c_str(), program.c_str(), "--minimized", static_cast<char*>(nullptr));
    _exit(127);
  }
  auto count = [&] { return cabinet.requests("POST", "/api/agent/heartbeat").size(); };
  bool started = test::eventually([&] { return count() >= 1; }, 30s);
  std::this_thread::sleep_for(4s);
  std::size_t n = count();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  EXPECT_TRUE(started) << program << " sent no heartbeat";
  return n;
}

}  // namespace

TEST(Knobs, TheShippedAgentIgnoresThemAndTheTestedOneObeys) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
  EXPECT_EQ(heartbeats(KVITOR_SHIPPED_AGENT), 1u) << "a second cycle within 4 s of a 30 s interval";
  EXPECT_GE(heartbeats(KVITOR_BUILD_DIR "/kvitor-agent"), 5u) << "the tests' agent shortens its cycle";
}
