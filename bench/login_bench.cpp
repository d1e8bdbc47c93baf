// Prints: the self-test's wall time (kvitor-agent --self-test, no display), the login's time
// from its start to the cabinet page loaded in a visible Chromium (run under xvfb-run), the
// time to close it again, and per absent channel the time its launch takes to fail.
// Medians of `rounds` (default 3). Usage: login_bench [rounds]
#include "agent/login.h"
#include "agent/paths.h"
#include "platform/browser.h"
#include "support/sandbox.h"
#include "support/temp_home.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

using namespace kvitor;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One self-test run in a child without a display, its output discarded; returns its exit status.
int run_self_test() {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) ::dup2(null, 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("KVITOR_BROWSERS_PATH");
    const char* program = KVITOR_BUILD_DIR "/kvitor-agent";
    ::execl(program, program, "--self-test", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  test::TempHome home;
  test::ScopedEnv flags{"KVITOR_BROWSER_TEST_FLAGS", std::string("1")};

  std::vector<double> self_test;
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    int status = run_self_test();
    self_test.push_back(ms_since(t));
    if (status != 0) std::fprintf(stderr, "self-test exited %d\n", status);
  }
  std::printf("self-test wall time: %.0f ms (median of %d)\n", median(self_test), rounds);

  test::ScopedEnv browsers{"KVITOR_BROWSERS_PATH", std::string("0")};
  for (const char* channel : {"chrome", "msedge"}) {
    std::vector<double> fail;
    for (int i = 0; i < rounds; ++i) {
      auto t = Clock::now();
      try {
        browser::LaunchOptions options;
        options.channel = channel;
        browser::Browser::launch(options)->close();
        std::printf("%s: present, not timed\n", channel);
        break;
      } catch (const browser::BrowserError&) {
        fail.push_back(ms_since(t));
      }
    }
    if (!fail.empty()) std::printf("absent channel %s fails in: %.2f ms (median of %d)\n", channel, median(fail), rounds);
  }

  test::Sandbox sandbox;
  test::ScopedEnv npd{"NPD_BASE_URL", sandbox.npd_url()};
  std::vector<double> loaded, closed;
  for (int i = 0; i < rounds; ++i) {
    Event cancel;
    auto t = Clock::now();
    Clock::time_point page_loaded;
    try {
      // The progress text comes right after the cabinet's DOM content loaded; cancelling there ends the login.
      login(cancel, [&](const std::string&) {
        page_loaded = Clock::now();
        cancel.set();
      });
    } catch (const LoginError&) {
    }
    loaded.push_back(std::chrono::duration<double, std::milli>(page_loaded - t).count());
    closed.push_back(std::chrono::duration<double, std::milli>(Clock::now() - page_loaded).count());
  }
  std::printf("login, start to page loaded: %.0f ms (median of %d)\n", median(loaded), rounds);
  std::printf("login, cancel to browser closed and profile removed: %.0f ms (median of %d)\n", median(closed), rounds);
  return 0;
}
