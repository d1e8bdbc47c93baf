// The Windows spawn without a real browser: this program plays the browser when started with
// --remote-debugging-pipe, reading descriptor 3 and writing descriptor 4 through its C
// runtime, exactly where Chromium looks for them.
#include "platform/browser.h"
#include "platform/browser_pipes_windows.h"
#include "support/fake_browser.h"
#include "support/security_windows.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <io.h>
#include <shellapi.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

using namespace kvitor::browser;
using namespace std::chrono_literals;

namespace {

// Tests the launching, closing, time-outs and argument passing of Browser with this same
// executable as the child. The command line decides the role in main: a launched copy notes its
// process id and arguments in a file, then exits, hangs or answers commands, while the parent runs
// the tests. The fixture names that file in an environment variable set before each launch, and
// reads it back to check the arguments and whether the child has ended. The last test starts no
// process and inspects the access rights of the pipes themselves.
constexpr const wchar_t* ARGS_FILE_ENV = L"KVITOR_FAKE_BROWSER_ARGS";

// The first conversion only measures, the second fills the string. The length is passed
// explicitly, so n counts no terminating null: three Cyrillic letters give n = 6. Empty input
// returns early because the API treats a zero length as an error.
std::string utf8(const std::wstring& w) {
  if (w.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

// Parses the wide command line afresh, since main's narrow argv is in the ANSI code page and could
// lose the Cyrillic profile path. The array and its strings are one block, hence the single
// LocalFree.
std::vector<std::string> own_args() {
  int n = 0;
  wchar_t** w = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(utf8(w[i]));
  ::LocalFree(w);
  return out;
}

bool has(const std::vector<std::string>& args, const std::string& a) {
  for (const auto& x : args)
    if (x == a) return true;
  return false;
}

// The fake browser: records its arguments and process id, then answers every command.
int fake_browser(const std::vector<std::string>& args) {
  if (const wchar_t* file = ::_wgetenv(ARGS_FILE_ENV)) {
    // Binary mode keeps "\n" as it is, so the lines read back compare equal with no trailing "\r".
    // The pid goes first because ended() looks for it there.
    std::ofstream out(file, std::ios::binary);
    out << "pid=" << ::GetCurrentProcessId() << "\n";
    for (std::size_t i = 1; i < args.size(); ++i) out << args[i] << "\n";
  }
  // Checked after the recording, so even a child that exits or hangs leaves its pid behind. The 7
  // reappears in the error text that the early-exit test expects.
  if (has(args, "--fake=exit")) return 7;
  if (has(args, "--fake=silent")) {
    ::Sleep(INFINITE);
    return 0;
  }
  return kvitor::test::play_browser();
}

fs::path own_path() {
  std::wstring buf(32768, L'\0');
  // The call returns the length without the terminator, which trims the buffer to the path itself.
  buf.resize(::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size())));
  return fs::path(buf);
}

class FakeBrowser : public ::testing::Test {
 protected:
  // The process id keeps simultaneous runs in separate folders. args_file_ is built from dir_, so
  // it must stay declared after it.
  fs::path dir_ = fs::temp_directory_path() / ("kvitor-browser-win-" + std::to_string(::GetCurrentProcessId()));
  fs::path args_file_ = dir_ / "args.txt";

  void SetUp() override {
    fs::create_directories(dir_);
    ::_wputenv_s(ARGS_FILE_ENV, args_file_.wstring().c_str());
  }
  void TearDown() override {
    ::_wputenv_s(ARGS_FILE_ENV, L"");
    // With an error code, a file still held open cannot make the clean-up throw.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  LaunchOptions options(std::vector<std::string> args) {
    LaunchOptions o;
    o.executable = own_path();
    o.user_data_dir = dir_ / u8"профиль с пробелом";
    o.args = std::move(args);
    o.timeout = 30s;
    return o;
  }

  std::vector<std::string> recorded() {
    std::ifstream in(args_file_, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The fake's process has ended (the job or its own quitting).
  bool ended(std::chrono::milliseconds wait) {
    // "pid=1234" yields 1234 from its fifth character on. With no record the answer is false, so a
    // child that never started does not pass for one that ended.
    auto lines = recorded();
    if (lines.empty() || lines[0].rfind("pid=", 0) != 0) return false;
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(std::stoul(lines[0].substr(4))));
    if (!h) return true;
    bool done = ::WaitForSingleObject(h, static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0;
    ::CloseHandle(h);
    return done;
  }
};

TEST_F(FakeBrowser, PipeOnDescriptorsThreeAndFourAndExactArguments) {
  // Blanks, inner quotes and a final backslash together: once the argument is quoted, that
  // backslash would escape the closing quote unless doubled.
  const std::string quoted = "--quoted=say \"hi\" C:\\dir with space\\";
  auto b = Browser::launch(options({quoted}));
  EXPECT_EQ(b->product(), "Fake/1.0");
  EXPECT_TRUE(b->alive());
  EXPECT_TRUE(b->pages().empty());
  b->close();
  EXPECT_FALSE(b->alive());
  EXPECT_TRUE(ended(5000ms));

  auto lines = recorded();
  auto profile = (dir_ / u8"профиль с пробелом").u8string();
  const std::string profile_arg = "--user-data-dir=" + std::string(profile.begin(), profile.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), profile_arg), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), quoted), lines.end());
  EXPECT_EQ(lines.back(), "about:blank");
}

TEST_F(FakeBrowser, EarlyExitAndSilenceFailCleanly) {
  // The inner handler checks the message, then rethrows so that EXPECT_THROW still sees the type.
  EXPECT_THROW(
      {
        try {
          Browser::launch(options({"--fake=exit"}));
        } catch (const BrowserError& e) {
          EXPECT_STREQ(e.what(), "browser exited during start-up (exit status 7)");
          throw;
        }
      },
      BrowserError);

  auto o = options({"--fake=silent"});
  o.timeout = 1500ms;
  EXPECT_THROW(
      {
        try {
          Browser::launch(o);
        } catch (const BrowserError& e) {
          EXPECT_STREQ(e.what(), "browser did not answer within 1500 ms");
          throw;
        }
      },
      BrowserError);
  EXPECT_TRUE(ended(5000ms)) << "the job ends a browser that does not answer";
}

// A browser that stops reading its commands cannot hold a command, nor the close, for longer
// than the time-out: our end of the command pipe writes with a time limit.
TEST_F(FakeBrowser, ABrowserThatStopsReadingCannotHoldACommandOrTheClose) {
  auto b = Browser::launch(options({}));
  b->command("Test.deaf");
  const auto start = std::chrono::steady_clock::now();
  // Stays in place if the command returns normally, and so fails the comparison below.
  std::string error = "(nothing thrown)";
  try {
    // Far more than a pipe holds: written only if the browser reads, and the command's
    // time-out bounds the writing too.
    b->command("Test.big", {{"pad", std::string(4 << 20, 'x')}}, "", 2s);
  } catch (const BrowserError& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "Test.big: the browser does not read its commands");
  // The command may take 2 s; the rest is slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  const auto closing = std::chrono::steady_clock::now();
  b->close();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 15s);
  EXPECT_TRUE(ended(5000ms));
}

// Both pipes carry the login's traffic, tokens included, and the commands that drive the
// browser: only this user may open them, not the other users of the computer.
TEST(DevToolsPipes, OnlyThisUserMayOpenThem) {
  const std::wstring me = kvitor::test::this_user_sid();
  ASSERT_FALSE(me.empty());
  HANDLE cmd_read = nullptr, cmd_write = nullptr, out_read = nullptr, out_write = nullptr;
  ASSERT_TRUE(detail::command_pipe(cmd_read, cmd_write)) << ::GetLastError();
  ASSERT_TRUE(detail::reply_pipe(out_read, out_write)) << ::GetLastError();
  struct End {
    const char* name;
    HANDLE handle;
  } ends[] = {{"commands, our end", cmd_write},
              {"commands, the browser's end", cmd_read},
              {"replies, our end", out_read},
              {"replies, the browser's end", out_write}};
  for (const auto& end : ends) {
    SCOPED_TRACE(end.name);
    auto access = kvitor::test::access_of(end.handle);
    ASSERT_EQ(access.error, static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(access.owner, me);
    ASSERT_TRUE(access.has_dacl) << "no DACL lets everybody in";
    // A protected DACL takes no inherited entries, so the single entry checked below is the whole
    // list.
    EXPECT_TRUE(access.dacl_protected);
    ASSERT_EQ(access.entries.size(), 1u);
    EXPECT_EQ(access.entries[0].type, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(access.entries[0].sid, me);
    EXPECT_EQ(access.entries[0].mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
  }
  for (HANDLE h : {cmd_read, cmd_write, out_read, out_write}) ::CloseHandle(h);
}

}  // namespace

int main(int argc, char** argv) {
  auto args = own_args();
  // Must come before the test framework starts: a launched copy would otherwise run the tests
  // itself and launch further copies.
  if (has(args, "--remote-debugging-pipe")) return fake_browser(args);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
