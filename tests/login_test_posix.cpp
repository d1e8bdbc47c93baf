// The «Мой налог» login end to end: Debian's real Chromium (visible, under Xvfb) on the
// sandbox's login page, whose script does the cabinet's calls.
#include "agent/login.h"
#include "agent/paths.h"
#include "platform/browser.h"
#include "platform/http.h"
#include "support/sandbox.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/processes.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <thread>

using namespace kvitor;
using json::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

const std::string SESSION_FAILED = "Не удалось получить данные сессии. Попробуйте войти ещё раз.";
const std::string NO_BROWSER =
    "Не удалось открыть браузер для входа. Установите Google Chrome (www.google.com/chrome/) и повторите вход.";

using test::Proc;
using test::processes;

// Processes started with this profile folder on their command line.
std::vector<Proc> browsers_on(const std::filesystem::path& profile) {
  std::vector<Proc> out;
  for (auto& p : processes())
    if (p.cmdline.find(profile.string()) != std::string::npos) out.push_back(p);
  return out;
}

using test::eventually;

long long count(const Json& state, const std::string& endpoint) {
  const Json* n = json::member(state["requests"], endpoint);
  return n ? n->get<long long>() : 0;
}

class Login : public ::testing::Test {
 protected:
  test::TempHome home;
  test::ScopedEnv browsers{"KVITOR_BROWSERS_PATH", std::string("0")};
  test::ScopedEnv flags{"KVITOR_BROWSER_TEST_FLAGS", std::string("1")};
  test::Sandbox sandbox;
  test::ScopedEnv npd{"NPD_BASE_URL", sandbox.npd_url()};
  std::filesystem::path profile = browser_profile_dir();
  Event cancel;

  void TearDown() override {
    cancel.set();  // a test that failed early leaves no login running
    if (r.thread.joinable()) r.thread.join();
    // The browser is closed before login returns; only exiting children may linger briefly.
    EXPECT_TRUE(eventually([&] { return browsers_on(profile).empty(); }, 10s))
        << "a browser process survived the login";
    EXPECT_FALSE(std::filesystem::exists(profile)) << "the profile folder was left behind";
  }

  // Runs the login on its own thread; `started` is set once the page is open.
  struct Running {
    std::thread thread;
    std::atomic<bool> started{false};
    std::optional<Json> session;
    std::string error;  // LoginError's message
    Clock::time_point ended;
  };
  void start(std::chrono::seconds timeout = std::chrono::seconds(browser_login::TIMEOUT)) {
    r.thread = std::thread([this, timeout] {
      try {
        r.session = login(cancel, [this](const std::string&) { r.started = true; }, timeout);
      } catch (const LoginError& e) {
        r.error = e.what();
      } catch (const std::exception& e) {
        r.error = std::string("unexpected: ") + e.what();
      }
      r.ended = Clock::now();
    });
  }
  Running r;
};

TEST_F(Login, CapturesTheSessionTheCabinetIssued) {
  sandbox.config({{"auto_login", true}});
  std::vector<std::string> progress;
  auto before = std::time(nullptr);
  Json session = login(cancel, [&](const std::string& text) { progress.push_back(text); });

  Json state = sandbox.state();
  ASSERT_TRUE(state["last_login"].is_object());
  EXPECT_EQ(state["logins"], 1);
  EXPECT_EQ(session["token"], state["last_login"]["token"]);
  EXPECT_EQ(session["refresh_token"], state["last_login"]["refresh_token"]);
  EXPECT_EQ(session["device_id"], state["last_login"]["device_id"]);  // the id the page generated
  EXPECT_EQ(session["inn"], test::Sandbox::INN);
  EXPECT_GE(session["created_at"].get<long long>(), before);
  EXPECT_LE(session["created_at"].get<long long>(), std::time(nullptr));
  EXPECT_EQ(count(state, "taxpayer"), 0);  // the profile had the INN
  EXPECT_EQ(progress, (std::vector<std::string>{
                          "Войдите в «Мой налог» в открывшемся окне браузера: телефон, капча, код из SMS."}));

  // The answer just captured carried a charset parameter: the sandbox's JSON answers all do.
  http::Session http;
  auto answer = http.request("GET", sandbox.npd_url() + "/api/v1/taxpayer",
                             {{"Authorization", "Bearer " + session["token"].get<std::string>()}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8");
}

TEST_F(Login, LookAlikeAnswersOutsideTheApiAreIgnored) {
  sandbox.config({{"auto_login", true}, {"login_decoy", true}});
  Json session = login(cancel);
  Json state = sandbox.state();
  EXPECT_GE(count(state, "decoy"), 2) << "the page did not send its decoys";
  EXPECT_EQ(session["token"], state["last_login"]["token"]);
  EXPECT_EQ(session["refresh_token"], state["last_login"]["refresh_token"]);
  EXPECT_EQ(session["device_id"], state["last_login"]["device_id"]);
  EXPECT_EQ(session["inn"], test::Sandbox::INN);
}

TEST_F(Login, WithoutAnInnInTheProfileAsksTheTaxpayerOnce) {
  for (const char* profile_kind : {"no_inn", "absent"}) {
    sandbox.config({{"auto_login", true}, {"login_profile", profile_kind}});
    long long asked = count(sandbox.state(), "taxpayer");
    Json session = login(cancel);
    Json state = sandbox.state();
    EXPECT_EQ(count(state, "taxpayer") - asked, 1) << profile_kind;
    EXPECT_EQ(session["inn"], test::Sandbox::INN) << profile_kind;
    EXPECT_EQ(session["token"], state["last_login"]["token"]) << profile_kind;
  }
}

// A profile whose INN is a JSON number has lost the leading zero of regions 01–09: the session
// keeps the INN with it, as its 12 digits.
TEST_F(Login, AnInnGivenAsANumberKeepsItsLeadingZero) {
  sandbox.config({{"auto_login", true}, {"login_profile", "number_inn"}, {"npd_inn", "020304050607"}});
  Json session = login(cancel);
  EXPECT_EQ(session["inn"], "020304050607");
  EXPECT_EQ(count(sandbox.state(), "taxpayer"), 0);
}

// Without an INN from the taxpayer request, the user profile is asked; only when both fail does
// the login fail.
TEST_F(Login, AFailingTaxpayerRequestFallsBackToTheUserProfile) {
  sandbox.config({{"auto_login", true}, {"login_profile", "no_inn"}, {"taxpayer_fail", true}});
  Json session = login(cancel);
  EXPECT_EQ(session["inn"], test::Sandbox::INN);
  EXPECT_EQ(count(sandbox.state(), "user"), 1);

  sandbox.config({{"user_fail", true}});
  try {
    login(cancel);
    FAIL() << "login succeeded";
  } catch (const LoginError& e) {
    EXPECT_EQ(e.what(), SESSION_FAILED);
  }
  Json state = sandbox.state();
  EXPECT_EQ(state["logins"], 2);
  EXPECT_EQ(count(state, "taxpayer"), 2);
  EXPECT_EQ(count(state, "user"), 2);
}

TEST_F(Login, CancelClosesTheBrowserPromptlyAndRemovesTheProfile) {
  start();
  ASSERT_TRUE(eventually([&] { return r.started.load(); }, 90s)) << r.error;
  ASSERT_FALSE(browsers_on(profile).empty());
  ASSERT_TRUE(std::filesystem::exists(profile));
  auto set_at = Clock::now();
  cancel.set();
  r.thread.join();
  EXPECT_EQ(r.error, "Вход отменён");
  // Checked every half second, then the browser is closed: about a second, with room for a loaded machine.
  EXPECT_LT(r.ended - set_at, 5s);
  EXPECT_TRUE(browsers_on(profile).empty() ||
              eventually([&] { return browsers_on(profile).empty(); }, 10s));
  EXPECT_FALSE(std::filesystem::exists(profile));
  EXPECT_EQ(sandbox.state()["logins"], 0);
}

TEST_F(Login, TheSellerClosingTheBrowserEndsTheLogin) {
  start();
  ASSERT_TRUE(eventually([&] { return r.started.load(); }, 90s)) << r.error;
  // Closing the last window ends Chromium: ask its main process (our child) to quit as a window close does.
  int main_pid = 0;
  for (const auto& p : browsers_on(profile))
    if (p.ppid == ::getpid()) main_pid = p.pid;
  ASSERT_NE(main_pid, 0);
  ::kill(main_pid, SIGTERM);
  r.thread.join();
  EXPECT_EQ(r.error, "Окно браузера закрыто до завершения входа");
}

TEST_F(Login, AStaleProfileIsRemovedBeforeTheBrowserStarts) {
  std::filesystem::create_directories(profile / "Default");
  std::ofstream(profile / "Default" / "stale-marker") << "left by a crash";
  sandbox.config({{"auto_login", true}});
  bool marker_seen = true;
  login(cancel, [&](const std::string&) { marker_seen = std::filesystem::exists(profile / "Default" / "stale-marker"); });
  EXPECT_FALSE(marker_seen);
}

TEST_F(Login, NoLaunchableChannelNamesChromeAndTheLastLaunchError) {
  auto empty = test::make_temp_dir("kvitor-no-browsers");
  test::ScopedEnv nowhere{"KVITOR_BROWSERS_PATH", empty.string()};
  // The last channel tried is the driver's own Chromium, which that folder does not hold.
  std::string launch_error;
  try {
    browser::LaunchOptions options;
    options.channel = "chromium";
    browser::Browser::launch(options);
  } catch (const browser::BrowserError& e) {
    launch_error = e.what();
  }
  ASSERT_FALSE(launch_error.empty());
  try {
    login(cancel);
    FAIL() << "login succeeded";
  } catch (const LoginError& e) {
    EXPECT_EQ(e.what(), NO_BROWSER + " (" + json::cut_chars(launch_error, 120) + ")");
  }
  EXPECT_EQ(sandbox.state()["logins"], 0);
  std::filesystem::remove_all(empty);
}

// A page of another origin open beside the cabinet posts to «Мой налог»'s API while the seller
// logs in: by script (fetch, XHR, with a body carrying a device id and a refresh token it holds)
// and by a form. «Мой налог» even answers its refresh with a session. None of it is taken.
TEST_F(Login, AnotherOriginsPageCannotFeedTheLogin) {
  Json foreign_session = sandbox.session("foreign-device");
  const std::string refresh = foreign_session["refresh_token"].get<std::string>();
  const std::string npd = sandbox.npd_url();
  test::FakeServer foreign;  // another loopback port: another origin
  foreign.handle([&](const httplib::Request&, httplib::Response& res) {
    const std::string device_body = R"({"deviceInfo": {"sourceDeviceId": "foreign-device"}})";
    const std::string refresh_body =
        R"({"refreshToken": ")" + refresh + R"(", "deviceInfo": {"sourceDeviceId": "foreign-device"}})";
    res.set_content(R"(<!doctype html><title>foreign</title>
<form id="f" method="post" enctype="text/plain" target="sink" action=")" + npd + R"(/api/v1/auth/challenge/sms/verify">
<input name='{"deviceInfo": {"sourceDeviceId": "form-device"}, "x": "' value='"}'></form>
<iframe name="sink"></iframe>
<script>
window.addEventListener('message', () => {
  document.getElementById('f').submit();
  const refresh = new XMLHttpRequest();
  refresh.open('POST', ')" + npd + R"(/api/v1/auth/token');
  refresh.send(')" + refresh_body + R"(');
  let n = 0;
  const t = setInterval(() => {
    fetch(')" + npd + R"(/api/v1/auth/challenge/sms/verify', {method: 'POST', mode: 'no-cors', body: ')" +
                        device_body + R"('}).catch(() => {});
    const x = new XMLHttpRequest();
    x.open('POST', ')" + npd + R"(/api/v2/auth/challenge/sms/start');
    x.send(')" + device_body + R"(');
    if (++n === 10) clearInterval(t);
  }, 50);
});
</script>)",
                    "text/html; charset=utf-8");
  });
  sandbox.config({{"auto_login", true}, {"login_frame", foreign.url() + "/"}});
  // The cabinet's answer to the login comes late: the other page acts meanwhile.
  sandbox.fault("sms-verify", {{"kind", "delay"}, {"delay_ms", 3000}});
  Json session = login(cancel);

  Json state = sandbox.state();
  EXPECT_EQ(count(state, "refresh"), 1) << "the other page's refresh did not reach «Мой налог»";
  EXPECT_GE(count(state, "sms-verify"), 2) << "the other page's posts did not reach «Мой налог»";
  EXPECT_EQ(session["token"], state["last_login"]["token"]);
  EXPECT_EQ(session["refresh_token"], state["last_login"]["refresh_token"]);
  EXPECT_EQ(session["device_id"], state["last_login"]["device_id"]);
  EXPECT_NE(session["device_id"], "foreign-device");
  EXPECT_NE(session["device_id"], "form-device");
}

// What the login captured is checked before it is used or stored: an INN that is no INN (here
// with a line break and a header after it) counts as none, in the profile and in the taxpayer
// and user answers alike, and the login fails as without an INN.
TEST_F(Login, ACapturedValueThatFailsItsCheckFailsTheLogin) {
  sandbox.config({{"auto_login", true}, {"npd_inn", "7700000000\r\nX-Injected: 1"}});
  try {
    login(cancel);
    FAIL() << "login succeeded";
  } catch (const LoginError& e) {
    EXPECT_EQ(e.what(), SESSION_FAILED);
  }
  Json state = sandbox.state();
  EXPECT_EQ(count(state, "taxpayer"), 1);
  EXPECT_EQ(count(state, "user"), 1);
}

TEST_F(Login, GivesUpAfterTheTimeLimit) {
  start(3s);
  r.thread.join();
  EXPECT_EQ(r.error, "Вход не завершён за 15 минут");
  EXPECT_TRUE(r.started);
}

}  // namespace
