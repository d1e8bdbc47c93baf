// Prints how long the browser driver takes from launch to the first page loaded, and to
// close, over a few runs: headless always, visible too when a display is there.
//   browser_bench [runs] [channel]      (defaults: 5 chromium)
// On a machine without internet access set KVITOR_BROWSER_TEST_FLAGS=1 (done here unless
// the environment says otherwise), or the browser's own network calls slow it down.
#include "platform/browser.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace kvitor::browser;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void print(const char* what, std::vector<double> v) {
  if (v.empty()) return;
  std::sort(v.begin(), v.end());
  double median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  std::printf("  %-28s median %7.0f ms   min %7.0f   max %7.0f   (n=%zu)\n", what, median, v.front(), v.back(),
              v.size());
}

bool run(const char* mode, LaunchOptions options, int runs) {
  std::vector<double> started, loaded, closed;
  for (int i = 0; i < runs; ++i) {
    try {
      auto start = Clock::now();
      auto browser = Browser::launch(options);
      started.push_back(ms_since(start));
      auto pages = browser->pages();
      std::string page = pages.empty() ? browser->new_page() : pages.front();
      browser->navigate(page, "data:text/html,<title>ok</title>");
      if (browser->title(page) != "ok") throw BrowserError("unexpected title");
      loaded.push_back(ms_since(start));
      auto closing = Clock::now();
      browser->close();
      closed.push_back(ms_since(closing));
    } catch (const std::exception& e) {
      std::printf("  %s run %d failed: %s\n", mode, i + 1, e.what());
      return false;
    }
  }
  std::printf("%s (%s):\n", mode, options.channel.c_str());
  print("launch to browser answering", started);
  print("launch to first page loaded", loaded);
  print("close (quit, kill, reap)", closed);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::string channel = argc > 2 ? argv[2] : "chromium";
  if (!std::getenv(TEST_FLAGS_ENV)) {
#if defined(_WIN32)
    ::_putenv_s(TEST_FLAGS_ENV, "1");
#else
    ::setenv(TEST_FLAGS_ENV, "1", 0);
#endif
  }
  std::printf("browser driver, %d runs, %s=%s\n", runs, TEST_FLAGS_ENV, std::getenv(TEST_FLAGS_ENV));

  LaunchOptions options;
  options.channel = channel;
  options.headless = true;
  bool ok = run("headless, temporary profile", options, runs);

  if (std::getenv("DISPLAY")) {
    options.headless = false;
    options.locale = "ru-RU";
    options.timezone_id = "Europe/Moscow";
    ok = run("visible, temporary profile", options, runs) && ok;
  }
  return ok ? 0 : 1;
}
