// The driver against Debian's real Chromium (headless, and visible under Xvfb), with a
// loopback HTTP server for the page traffic, shell scripts standing in for browsers that fail
// to start, and this program itself playing a browser that misbehaves on the pipe.
#include "platform/browser.h"
#include "support/eventually.h"
#include "support/fake_browser.h"
#include "support/fake_server.h"
#include "support/processes.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

using namespace kvitor;
using namespace kvitor::browser;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr auto GENEROUS = 60s;  // a loaded 2-core machine starts Chromium in 1-10 s

using test::Proc;
using test::processes;

using test::eventually;

// Every process of the group has ended (exited ones may wait a moment as zombies until the
// system's init reaps them), and then the group is gone entirely.
void expect_group_gone(long pgid) {
  // Group ids 0 and 1 would turn the kill() below into a question about the caller's own group or
  // about all processes. ASSERT leaves just this helper; the calling test goes on.
  ASSERT_GT(pgid, 1);
  EXPECT_TRUE(eventually(
      [&] {
        // Zombies and dead entries are skipped here because they no longer run; waiting for them
        // to be reaped is left to the second check, which has the longer limit.
        for (const auto& p : processes())
          if (p.pgrp == pgid && p.state != 'Z' && p.state != 'X') return false;
        return true;
      },
      5s))
      << "a browser process is still running";
  // Signal 0 delivers nothing and just tests whether the group exists. ESRCH is required because
  // kill() can also fail for lack of permission, which would mean that the group is still there.
  EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(-pgid), 0) != 0 && errno == ESRCH; }, 30s))
      << "the browser's process group is still there";
}

void write_script(const fs::path& path, const std::string& text) {
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before its mode changes and before a test launches it.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

// Turns the outcome into a string that a test can compare directly. Other exception types are not
// caught here and fail the test through the framework.
std::string thrown(const std::function<void()>& f) {
  try {
    f();
  } catch (const BrowserError& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

// GoogleTest builds a new fixture for each test, so the variables below are set and a new folder
// is made before each test body launches anything.
class BrowserReal : public ::testing::Test {
 protected:
  test::ScopedEnv flags_{TEST_FLAGS_ENV, std::string("1")};
  // "0" selects the installation beside the program and then Debian's Chromium, so a value in the
  // developer's environment cannot redirect these tests.
  test::ScopedEnv location_{BROWSERS_PATH_ENV, std::string("0")};
  fs::path dir_ = test::make_temp_dir("kvitor-browser-test");

  ~BrowserReal() override {
    // The error_code overload keeps a failed removal from throwing; an exception leaving a
    // destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // No user_data_dir is set, so the launch makes a temporary profile, which close() is expected to
  // delete.
  static LaunchOptions headless() {
    LaunchOptions o;
    o.channel = "chromium";
    o.headless = true;
    o.timeout = GENEROUS;
    return o;
  }

  LaunchOptions visible(const fs::path& profile) {
    // A missing display is reported without stopping, because ASSERT macros cannot be used in a
    // function that returns a value.
    EXPECT_NE(std::getenv("DISPLAY"), nullptr) << "visible browser tests run under xvfb-run";
    LaunchOptions o;
    o.channel = "chromium";
    // A profile given by the caller survives close(), unlike the temporary one that headless()
    // leads to.
    o.user_data_dir = profile;
    o.locale = "ru-RU";
    o.timezone_id = "Europe/Moscow";
    o.args = {"--no-first-run", "--no-default-browser-check"};
    o.timeout = GENEROUS;
    return o;
  }

  // Returns the expression's value as a string, or an empty string when the answer holds no value.
  // Expressions should yield strings, so a boolean is wrapped in String() by the test that needs
  // one.
  static std::string evaluate(Browser& b, const std::string& page, const std::string& expression) {
    auto r = b.command("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, page);
    return r["result"].value("value", std::string());
  }
};

TEST(BrowserLocation, AppliedOnceAndNeverOverridden) {
  {
    // nullopt stands for an unset variable. The block ends this override before the next one
    // begins, so the two situations do not mix.
    test::ScopedEnv unset(BROWSERS_PATH_ENV, std::nullopt);
    apply_browsers_location();
    EXPECT_STREQ(std::getenv(BROWSERS_PATH_ENV), "0");
    EXPECT_EQ(find_channel("chromium"), fs::path("/usr/lib/chromium/chromium"));  // Debian's, not the wrapper
  }
  {
    // The value names a folder that does not exist and must still be kept. The search below then
    // finds nothing, because a given folder also rules out Debian's Chromium.
    test::ScopedEnv set(BROWSERS_PATH_ENV, std::string("/nonexistent-kvitor-browsers"));
    apply_browsers_location();
    EXPECT_STREQ(std::getenv(BROWSERS_PATH_ENV), "/nonexistent-kvitor-browsers");
    EXPECT_EQ(find_channel("chromium"), std::nullopt);
  }
}

TEST_F(BrowserReal, HeadlessPagesTitlesAndClose) {
  auto b = Browser::launch(headless());
  // The browser's pid is also its process group id, which is why it can be handed to
  // expect_group_gone after the close.
  const long pgid = b->pid();
  const fs::path profile = b->profile();
  EXPECT_TRUE(b->alive());
  // rfind with position 0 can match just at the start, so this tests for a prefix and leaves the
  // version free to change.
  EXPECT_EQ(b->product().rfind("Chrome/", 0), 0u) << b->product();
  EXPECT_TRUE(fs::is_directory(profile));

  const std::string page = b->new_page();
  const auto open = b->pages();
  // Membership is checked, not the exact list, since the browser may have opened a page of its own
  // at the start.
  EXPECT_NE(std::find(open.begin(), open.end(), page), open.end());
  b->navigate(page, "data:text/html,<title>ok</title>");
  EXPECT_EQ(b->title(page), "ok");

  // A command without an answer fails on its own time-out; the late answer does not
  // disturb the next command.
  EXPECT_EQ(thrown([&] {
              b->command("Runtime.evaluate", {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}}, page,
                         1000ms);
            }),
            "no answer to Runtime.evaluate within 1 s");
  EXPECT_EQ(b->title(page), "ok");

  // A protocol error names the command.
  EXPECT_EQ(thrown([&] { b->command("No.suchMethod"); }).rfind("No.suchMethod: ", 0), 0u);
  // A failed navigation says why.
  EXPECT_EQ(thrown([&] { b->navigate(page, "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/"); }),
            "navigation failed: net::ERR_CONNECTION_REFUSED");
  // An id that never named a page is answered in the same way as a page that has been closed.
  EXPECT_EQ(thrown([&] { b->navigate("no-such-page", "data:text/html,x"); }), "the page is closed");

  b->close();
  EXPECT_FALSE(b->alive());
  EXPECT_TRUE(b->pages().empty());
  EXPECT_FALSE(fs::exists(profile)) << "the temporary profile is deleted";
  expect_group_gone(pgid);
  b->close();  // again: nothing happens
  // After the close the connection error comes before any check of the page, so the message
  // differs from the one for an unknown page above.
  EXPECT_EQ(thrown([&] { b->navigate(page, "data:text/html,x"); }), "browser closed the connection");
}

TEST_F(BrowserReal, ObserversSeeRequestBodiesAndResponses) {
  test::FakeServer server;
  // The length must match the repeat(300000) in the script below, because the captured request
  // body is compared with this string as a whole.
  const std::string big(300000, 'x');
  server.handle([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/") {
      // Each fetch is awaited, so the requests go out as echo, big, bin and blob. The blob request
      // falls through to the 404 branch; fetch does not reject on that status, so the title is
      // still set afterwards.
      res.set_content(R"(<!doctype html><title>start</title><script>
(async () => {
  const r = await fetch('/api/echo', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                      body: JSON.stringify({deviceInfo: {sourceDeviceId: 'dev-1'}, text: 'Привет'})});
  const j = await r.json();
  await fetch('/api/big', {method: 'POST', headers: {'Content-Type': 'text/plain'}, body: 'x'.repeat(300000)});
  await (await fetch('/bin')).arrayBuffer();
  await fetch('/api/blob', {method: 'POST', body: new Blob(['blob-body'])});
  document.title = 'done ' + j.answer;
})();
</script>)",
                      "text/html; charset=utf-8");
    } else if (req.path == "/api/echo") {
      // The name is sent in mixed case and looked up in lower case later, which checks that names
      // are normalised while the value keeps its capital.
      res.set_header("X-Kvitor-Test", "Value");
      test::reply(res, 200, R"({"answer": "yes", "refreshToken": "r-1"})", "application/json; charset=utf-8");
    } else if (req.path == "/api/big") {
      test::reply(res, 201, "stored", "text/plain");
    } else if (req.path == "/bin") {
      // The explicit length is needed because the data starts with a zero byte; without it the
      // string would be empty.
      test::reply(res, 200, std::string("\x00\x01\xff\xfe", 4), "application/octet-stream");
    } else {
      test::reply(res, 404, "{}");
    }
  });

  auto b = Browser::launch(headless());
  std::vector<RequestEvent> requests;
  std::vector<ResponseEvent> responses;
  std::set<std::thread::id> threads;
  // Both observers are registered before the page exists, so the document's own request and
  // response are among the recorded events.
  b->on_request([&](const RequestEvent& e) {
    requests.push_back(e);
    threads.insert(std::this_thread::get_id());
  });
  b->on_response([&](const ResponseEvent& e) {
    responses.push_back(e);
    threads.insert(std::this_thread::get_id());
  });
  // Returns a pointer to the first match, or null. It points into the vector, so it stays valid
  // just until another event is appended; the checks below finish with these pointers before the
  // next pump().
  auto find = [](auto& list, const std::string& url) -> decltype(&list[0]) {
    for (auto& e : list)
      if (e.url == url) return &e;
    return nullptr;
  };

  const std::string page = b->new_page();
  b->navigate(page, server.url() + "/");
  // A missing event ends the loop at the deadline, and the null checks below then say which one
  // was absent.
  const auto deadline = Clock::now() + GENEROUS;
  // The Blob request is the script's last.
  while (Clock::now() < deadline && !(find(requests, server.url() + "/api/blob") && find(responses, server.url() + "/api/blob")))
    b->pump(200ms);
  // The blob response can be seen before the script has run its last line, so the title is polled.
  // "done yes" also proves that the page itself could still read the echo answer.
  EXPECT_TRUE(eventually([&] { return b->title(page) == "done yes"; }, 30s)) << b->title(page);

  // Callbacks ran on this thread only.
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});

  const RequestEvent* echo = find(requests, server.url() + "/api/echo");
  ASSERT_NE(echo, nullptr);
  EXPECT_EQ(echo->page, page);
  EXPECT_EQ(echo->method, "POST");
  // JSON.stringify writes no spaces, and the Cyrillic text must arrive as the same UTF-8 bytes as
  // in this source.
  EXPECT_EQ(echo->post_data, R"({"deviceInfo":{"sourceDeviceId":"dev-1"},"text":"Привет"})");
  EXPECT_EQ(echo->headers.at("content-type"), "application/json");
  EXPECT_EQ(echo->document_url, server.url() + "/");  // who asked, and how
  EXPECT_EQ(echo->resource_type, "Fetch");

  const RequestEvent* large = find(requests, server.url() + "/api/big");
  ASSERT_NE(large, nullptr);
  // All 300000 characters are compared, so a truncated body would fail.
  EXPECT_EQ(large->post_data, big);

  // A Blob body is left out of the event and fetched on its own.
  const RequestEvent* blob = find(requests, server.url() + "/api/blob");
  ASSERT_NE(blob, nullptr);
  EXPECT_EQ(blob->post_data, "blob-body");

  const RequestEvent* document = find(requests, server.url() + "/");
  ASSERT_NE(document, nullptr);
  EXPECT_EQ(document->method, "GET");
  EXPECT_EQ(document->post_data, "");
  EXPECT_EQ(document->resource_type, "Document");
  // For the top-level load the document URL is the request's own address, while for the fetches
  // above it is the page that made them.
  EXPECT_EQ(document->document_url, server.url() + "/");

  const ResponseEvent* answer = find(responses, server.url() + "/api/echo");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->page, page);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(answer->header("x-kvitor-test"), "Value");  // names lower-cased, values as sent
  // The MIME type comes without the charset parameter, which remains visible in the content-type
  // header above.
  EXPECT_EQ(answer->mime_type, "application/json");
  EXPECT_EQ(answer->body, R"({"answer": "yes", "refreshToken": "r-1"})");
  EXPECT_EQ(answer->document_url, server.url() + "/");
  EXPECT_EQ(answer->resource_type, "Fetch");

  const ResponseEvent* stored = find(responses, server.url() + "/api/big");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->status, 201);
  EXPECT_EQ(stored->body, "stored");

  const ResponseEvent* binary = find(responses, server.url() + "/bin");
  ASSERT_NE(binary, nullptr);
  EXPECT_EQ(binary->body, std::string("\x00\x01\xff\xfe", 4));  // sent base64-encoded, decoded here

  const ResponseEvent* html = find(responses, server.url() + "/");
  ASSERT_NE(html, nullptr);
  // The page source is long, so one fragment is looked for instead of comparing the whole body.
  EXPECT_NE(html->body.find("<title>start</title>"), std::string::npos);

  // Nothing is delivered without pump(): the queue holds it until then.
  const std::size_t seen = responses.size();
  // Loading the page again produces new events while navigate() waits for its own answer. They
  // must not reach the callbacks from inside that call, so the count stays equal.
  b->navigate(page, server.url() + "/");
  EXPECT_EQ(responses.size(), seen);
  // The condition itself pumps with no waiting time, so it is repeated until an event has been
  // delivered or the list has grown.
  EXPECT_TRUE(eventually([&] { return b->pump(0ms) > 0 || responses.size() > seen; }, 30s));
  b->close();
}

TEST_F(BrowserReal, VisiblePersistentWindowAndUserClosingThePage) {
  test::FakeServer server;
  server.handle([](const httplib::Request&, httplib::Response& res) {
    res.set_content("<!doctype html><title>visible</title>", "text/html");
  });
  // The folder is not created beforehand; the launch has to cope with a profile path that does not
  // exist yet.
  const fs::path profile = dir_ / "login-profile";
  auto b = Browser::launch(visible(profile));
  const long pgid = b->pid();
  EXPECT_EQ(b->profile(), profile);

  // The window opens with exactly one page.
  ASSERT_TRUE(eventually([&] { return b->pages().size() == 1; }, 30s)) << b->pages().size();
  const std::string page = b->pages().front();
  b->navigate(page, server.url() + "/");
  EXPECT_EQ(b->title(page), "visible");
  // The locale and time zone from visible() must show in separate places: navigator.language, Intl
  // and the Accept-Language header. Setting just one would leave the others at the machine's
  // defaults.
  EXPECT_EQ(evaluate(*b, page, "navigator.language"), "ru-RU");
  EXPECT_EQ(evaluate(*b, page, "Intl.DateTimeFormat().resolvedOptions().locale"), "ru-RU");
  // Just the start of the header is compared, as the browser may list further languages with
  // weights after the first.
  EXPECT_EQ(server.requests().back().header("Accept-Language").rfind("ru-RU", 0), 0u);
  EXPECT_EQ(evaluate(*b, page, "Intl.DateTimeFormat().resolvedOptions().timeZone"), "Europe/Moscow");
  EXPECT_EQ(evaluate(*b, page, "String(window.innerWidth > 0)"), "true");
  EXPECT_FALSE(fs::is_empty(profile)) << "the browser keeps its profile there";

  // The seller closes the tab: no page is left, whether or not the browser quits with it.
  b->command("Target.closeTarget", {{"targetId", page}});
  EXPECT_TRUE(eventually([&] { return b->pages().empty(); }, 30s));

  b->close();
  expect_group_gone(pgid);
  EXPECT_TRUE(fs::is_directory(profile)) << "a given profile belongs to the caller";
}

TEST_F(BrowserReal, SecondBrowserOnTheSameProfileFailsCleanly) {
  const fs::path profile = dir_ / "shared-profile";
  // The first browser stays open and holds the profile while the second start is tried.
  auto first = Browser::launch(visible(profile));

  const auto start = Clock::now();
  // Chromium allows one running instance per profile: a second process hands over to the first and
  // exits. The launch must report that exit as a failure.
  const std::string error = thrown([&] { Browser::launch(visible(profile)); });
  // The limit is half of the 60 s launch time-out, so passing means that the exit was noticed and
  // not waited out.
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(error.rfind("browser exited during start-up", 0), 0u) << error;

  // Nothing of the second browser is left running; the first one still works.
  const std::string flag = "--user-data-dir=" + profile.string();
  // Both browsers carry the same profile flag on their command lines, so the first one's processes
  // are told apart by their group id.
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& p : processes())
          if (p.cmdline.find(flag) != std::string::npos && p.pgrp != first->pid() && p.state != 'Z') return false;
        return true;
      },
      10s));
  EXPECT_TRUE(first->alive());
  const std::string page = first->new_page();
  first->navigate(page, "data:text/html,<title>still here</title>");
  EXPECT_EQ(first->title(page), "still here");
  first->close();
}

TEST_F(BrowserReal, LaunchFailuresAreQuickAndClear) {
  // The text has no "#!" line, so the kernel refuses to run it. The expected message shows that
  // the exec error itself reaches the caller and that no shell is tried in its place.
  write_script(dir_ / "text-file", "this is not a program\n");
  ::chmod((dir_ / "text-file").c_str(), 0755);
  // A newly written file has no execute permission, so this one must be refused in the search,
  // with the same message as a missing file.
  std::ofstream(dir_ / "not-executable") << "#!/bin/sh\n";
  // Of the two lines written to stderr, the expected message carries the last one, together with
  // exit status 21.
  write_script(dir_ / "exits", "#!/bin/sh\necho 'some noise' >&2\necho 'fatal: profile in use' >&2\nexit 21\n");
  // The shell kills itself and writes nothing, so the message ends after the signal number with no
  // text following it.
  write_script(dir_ / "killed", "#!/bin/sh\nkill -9 $$\n");
  fs::create_directories(dir_ / "empty-browsers");

  struct Case {
    const char* name;
    std::string channel;
    fs::path executable;
    std::optional<std::string> location;
    std::string expected;
  };
  // Rows with an executable leave the channel empty, and the error then names the path. Rows
  // without one go through the channel search, and the error names the channel.
  const std::vector<Case> cases = {
      {"unknown channel", "firefox", {}, std::nullopt, "unknown browser channel: firefox"},
      {"no chromium in the given folder", "chromium", {}, (dir_ / "empty-browsers").string(),
       "browser not found: chromium"},
      {"missing executable", "", dir_ / "missing" / "chrome", std::nullopt,
       "browser not found: " + (dir_ / "missing" / "chrome").string()},
      {"not executable", "", dir_ / "not-executable", std::nullopt,
       "browser not found: " + (dir_ / "not-executable").string()},
      {"exec fails", "", dir_ / "text-file", std::nullopt, "cannot start browser: Exec format error"},
      {"exits at once", "", dir_ / "exits", std::nullopt,
       "browser exited during start-up (exit status 21): fatal: profile in use"},
      {"dies at once", "", dir_ / "killed", std::nullopt, "browser exited during start-up (killed by signal 9)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows without a location get "0", the fixture's own value; just the second row points the
    // search at the empty folder.
    test::ScopedEnv location(BROWSERS_PATH_ENV, c.location.value_or("0"));
    LaunchOptions o = headless();
    o.channel = c.channel;
    o.executable = c.executable;
    const auto start = Clock::now();
    EXPECT_EQ(thrown([&] { Browser::launch(o); }), c.expected);
    // headless() allows 60 s, so staying below 5 s shows that each failure was detected directly
    // and not by the time-out.
    EXPECT_LT(Clock::now() - start, 5s);
  }
}

TEST_F(BrowserReal, SilentBrowserTimesOutAndIsKilled) {
  // Keeps the pipe open and never answers.
  write_script(dir_ / "silent", "#!/bin/sh\necho $$ > '" + (dir_ / "pid").string() + "'\nexec sleep 600\n");
  LaunchOptions o = headless();
  // The channel is still "chromium" from headless(), so a given executable takes precedence over
  // the channel.
  o.executable = dir_ / "silent";
  o.timeout = 1500ms;
  const auto start = Clock::now();
  EXPECT_EQ(thrown([&] { Browser::launch(o); }), "browser did not answer within 1500 ms");
  // The margin over 1.5 s leaves time for ending the process as well as for the time-out itself.
  EXPECT_LT(Clock::now() - start, 15s);
  // The launch threw, so there is no Browser to ask for the pid. The script wrote it, and exec
  // keeps the same pid for sleep. If the file is missing, the value stays 0 and expect_group_gone
  // rejects it.
  long pid = 0;
  std::ifstream(dir_ / "pid") >> pid;
  expect_group_gone(pid);
}

TEST_F(BrowserReal, KilledBrowserFailsPendingCommands) {
  auto b = Browser::launch(headless());
  const long pgid = b->pid();
  const std::string page = b->new_page();

  // The kill comes from a second thread because this one is blocked in command(). The one-second
  // delay lets the command be sent first, and the negative pid reaches the whole process group.
  std::thread killer([&] {
    std::this_thread::sleep_for(1s);
    ::kill(static_cast<pid_t>(-pgid), SIGKILL);
  });
  const auto start = Clock::now();
  // Waits for a promise that never settles: only the end of the pipe can end it.
  const std::string error = thrown([&] {
    b->command("Runtime.evaluate", {{"expression", "new Promise(() => {})"}, {"awaitPromise", true}}, page);
  });
  // The thread must be joined before it goes out of scope, since destroying a joinable std::thread
  // terminates the program. thrown() has caught the BrowserError, so this line is reached.
  killer.join();
  EXPECT_EQ(error, "browser closed the connection");
  EXPECT_LT(Clock::now() - start, 30s) << "failed at the end of the pipe, not at the time-out";

  // The loss is visible without calling close(): the browser counts as dead and its page list is
  // already empty.
  EXPECT_FALSE(b->alive());
  EXPECT_TRUE(b->pages().empty());
  const auto pumping = Clock::now();
  EXPECT_EQ(b->pump(10s), 0);
  EXPECT_LT(Clock::now() - pumping, 5s) << "pump returns at once when the browser has gone";
  EXPECT_EQ(thrown([&] { b->new_page(); }), "browser closed the connection");
  // Closing after a crash has nobody left to answer it, so it is held to a time limit as well.
  const auto closing = Clock::now();
  b->close();
  EXPECT_LT(Clock::now() - closing, 10s);
  expect_group_gone(pgid);
}

}  // namespace

// A browser that misbehaves on the pipe (this program playing one): an answer too long for the message cap or nested too
// deep fails its command and the connection goes on; a browser that stops reading cannot hold
// a command or the close for longer than the time-out.
TEST_F(BrowserReal, PipeLimitsAgainstAMisbehavingBrowser) {
  LaunchOptions o = headless();
  // The launch adds --remote-debugging-pipe to the command line; main() sees it in the new process
  // and plays the browser instead of running the tests. The link is resolved first to get this
  // program's real path.
  o.executable = fs::read_symlink("/proc/self/exe");
  auto b = Browser::launch(o);
  EXPECT_EQ(b->product(), "Fake/1.0");
  EXPECT_EQ(thrown([&] { b->command("Test.huge"); }), "Test.huge: answer too large");
  EXPECT_EQ(thrown([&] { b->command("Test.deep"); }), "Test.deep: unreadable answer");
  // Succeeds just if the two failed answers before it left the connection usable and the reader at
  // the start of a new message.
  EXPECT_EQ(thrown([&] { b->command("Test.fine"); }), "(nothing thrown)");

  b->command("Test.deaf");
  // The padding of 4 << 20 is 4194304 bytes, while a Linux pipe holds 65536 by default, so the
  // write cannot finish without a reader and must stop at the 2 s limit.
  const auto start = Clock::now();
  // Far more than a pipe holds: written only if the browser reads, and the command's time-out
  // bounds the writing too.
  EXPECT_EQ(thrown([&] { b->command("Test.big", {{"pad", std::string(4 << 20, 'x')}}, "", 2s); }),
            "Test.big: the browser does not read its commands");
  EXPECT_LT(Clock::now() - start, 10s);
  // Given up on: the connection is closed.
  EXPECT_EQ(thrown([&] { b->command("Test.after"); }), "browser closed the connection");
  const long pgid = b->pid();
  const auto closing = Clock::now();
  // The connection is already given up, so the close cannot rely on the browser's cooperation, yet
  // it must finish in time and leave no process behind.
  b->close();
  EXPECT_LT(Clock::now() - closing, 15s);
  expect_group_gone(pgid);
}

// With filters the observers get only what the caller looks into; bodies over the limit are
// not handed over.
TEST_F(BrowserReal, FiltersAndBodyLimit) {
  test::FakeServer server;
  server.handle([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/") {
      // The image and the download lie outside /api/ and serve as traffic for the filters to drop.
      // Each fetch is read to its end before the next starts, so the small exchange comes before
      // the large one and the indexes below are fixed.
      res.set_content(R"(<!doctype html><title>start</title><img src="/logo.png"><script>
(async () => {
  await (await fetch('/api/small', {method: 'POST', body: JSON.stringify({n: 1})})).text();
  await (await fetch('/api/large', {method: 'POST', body: 'y'.repeat(5000)})).text();
  await (await fetch('/download.bin')).arrayBuffer();
  document.title = 'done';
})();
</script>)",
                      "text/html");
    } else if (req.path == "/api/small") {
      test::reply(res, 200, R"({"ok": true})");
    } else if (req.path == "/api/large") {
      // The answer is 5002 bytes long, the brackets included, well above the limit of 1000 set
      // below.
      test::reply(res, 200, "[" + std::string(5000, '1') + "]");
    } else {
      test::reply(res, 200, std::string(100000, 'z'), "application/octet-stream");
    }
  });
  LaunchOptions o = headless();
  // One limit covers both directions. The 7-byte request {"n":1} and the 12-byte answer {"ok":
  // true} pass, while the bodies of about 5000 bytes do not.
  o.max_body = 1000;
  auto b = Browser::launch(o);
  std::vector<RequestEvent> requests;
  std::vector<ResponseEvent> responses;
  auto api = [](const std::string& url) { return url.find("/api/") != std::string::npos; };
  b->on_request([&](const RequestEvent& e) { requests.push_back(e); },
                [&](const RequestEvent& e) { return api(e.url); });
  // The filter can already test the status, so it has to be asked once the response headers are
  // known.
  b->on_response([&](const ResponseEvent& e) { responses.push_back(e); },
                 [&](const ResponseEvent& e) { return api(e.url) && e.status == 200; });
  const std::string page = b->new_page();
  b->navigate(page, server.url() + "/");
  ASSERT_TRUE(eventually(
      [&] {
        // Callbacks run just inside pump(), so the wait has to call it or the list of responses
        // would never grow.
        b->pump(100ms);
        return b->title(page) == "done" && responses.size() >= 2;
      },
      30s));
  // The extra pump gives unwanted events time to arrive; without it the exact counts below could
  // pass before a wrongly delivered event was seen.
  b->pump(500ms);
  // Fatal checks, because the lines below index both vectors.
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(responses.size(), 2u);
  EXPECT_EQ(requests[0].url, server.url() + "/api/small");
  EXPECT_EQ(requests[0].post_data, R"({"n":1})");
  // The request over the limit is still reported with its URL and method; just its body is left
  // empty.
  EXPECT_EQ(requests[1].post_data, "") << "a request body over the limit";
  EXPECT_EQ(responses[0].body, R"({"ok": true})");
  EXPECT_EQ(responses[1].url, server.url() + "/api/large");
  EXPECT_EQ(responses[1].body, "") << "a response body over the limit";
  b->close();
}

int main(int argc, char** argv) {
  // The check runs before GoogleTest starts. Otherwise the copy launched as a browser would run
  // the whole test suite, including the test that launches it.
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--remote-debugging-pipe") return test::play_browser();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
