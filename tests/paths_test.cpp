/*
 * Checks where the agent keeps its files and how its settings survive loading and saving. Each
 * test points the environment at a temporary folder, calls the path functions and then looks at
 * the disk. The functions must follow the environment as it is at the call, since one process runs
 * through many values. Asking for a path can also create the data folder and reset its mode, so
 * the order of calls and checks matters.
 */
#include "agent/paths.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

using namespace kvitor;
using test::ScopedEnv;

namespace {
// Keeps only the nine rwx bits, so a setgid bit inherited from the parent folder does not disturb
// a comparison.
fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }
// The temporary stream is closed at the end of the statement, so the text is on disk before the
// next load. Earlier contents are truncated.
void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }
}  // namespace

TEST(Paths, AgentHomeIsCreatedWithParentsAndMode700) {
  if (IS_WINDOWS) GTEST_SKIP() << "no file modes: the profile folder's ACL keeps it private (paths_test_windows)";
  auto root = test::make_temp_dir();
  // Neither "a" nor "b" exists yet, so data_dir() has to create both levels.
  ScopedEnv home("KVITOR_AGENT_HOME", (root / "a" / "b").string());
  EXPECT_EQ(data_dir(), root / "a" / "b");
  EXPECT_EQ(mode(root / "a" / "b"), fs::perms::owner_all);
  fs::permissions(root / "a" / "b", fs::perms::all);  // widened by someone else
  EXPECT_EQ(outbox_file(), root / "a" / "b" / "outbox.json");  // any path request re-applies 700
  EXPECT_EQ(mode(root / "a" / "b"), fs::perms::owner_all);
  fs::remove_all(root);
}

TEST(Paths, FileNames) {
  test::TempHome h;
  fs::path d = h.home();
  EXPECT_EQ(settings_file(), d / "settings.json");
  EXPECT_EQ(log_file(), d / "agent.log");
  EXPECT_EQ(browser_profile_dir(), d / "login-profile");
  EXPECT_EQ(secret_file("agent-token"), d / "agent-token.bin");
  EXPECT_EQ(lock_file(), d / "agent.lock");
  EXPECT_EQ(self_test_file(), d / "self-test.json");
  EXPECT_FALSE(fs::exists(browser_profile_dir()));  // only named, never created here
}

// An empty variable counts as unset at each step: an empty KVITOR_AGENT_HOME leads to
// XDG_DATA_HOME, and if that is empty too, to .local/share under HOME.
TEST(Paths, EmptyAgentHomeFallsBackToXdgThenHome) {
  if (IS_WINDOWS) GTEST_SKIP() << "Windows falls back to LOCALAPPDATA, then USERPROFILE (paths_test_windows)";
  auto root = test::make_temp_dir();
  ScopedEnv home("KVITOR_AGENT_HOME", std::string());
  {
    ScopedEnv xdg("XDG_DATA_HOME", (root / "xdg").string());
    EXPECT_EQ(data_dir(), root / "xdg" / "KvitorAgent");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::string());
    ScopedEnv h("HOME", (root / "u").string());
    EXPECT_EQ(data_dir(), root / "u" / ".local" / "share" / "KvitorAgent");
    EXPECT_EQ(mode(root / "u" / ".local" / "share" / "KvitorAgent"), fs::perms::owner_all);
  }
  fs::remove_all(root);
}

#ifndef _WIN32
// A relative XDG_DATA_HOME, or a HOME that is missing or relative, would put the data folder
// (secrets and all) wherever the program was started: such values are ignored.
TEST(Paths, RelativeOrMissingBaseFoldersAreIgnored) {
  if (IS_MAC) GTEST_SKIP() << "the XDG layout is for other systems";
  auto root = test::make_temp_dir();
  auto cwd = fs::current_path();
  // A folder wrongly made from a relative path would now land inside root, where the check below
  // can see it.
  fs::current_path(root);
  ScopedEnv agent_home("KVITOR_AGENT_HOME", std::string());
  {
    ScopedEnv xdg("XDG_DATA_HOME", std::string("relative/share"));
    ScopedEnv h("HOME", (root / "u").string());
    EXPECT_EQ(data_dir(), root / "u" / ".local" / "share" / "KvitorAgent");
    EXPECT_FALSE(fs::exists(root / "relative")) << "created where the program was started";
  }
  // getpwuid returns a pointer to static storage that a later call may overwrite, so the path is
  // copied out before the functions under test run.
  struct passwd* account = getpwuid(getuid());
  ASSERT_NE(account, nullptr);
  const fs::path account_dir = fs::path(account->pw_dir) / ".local" / "share" / "KvitorAgent";
  // HOME is unset, empty and relative in turn; all three must give the home folder from the
  // account database.
  for (const std::optional<std::string>& home : {std::optional<std::string>(), std::optional<std::string>(""),
                                                 std::optional<std::string>("u")}) {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    ScopedEnv h("HOME", home);
    EXPECT_EQ(data_dir_location(), account_dir) << (home ? "HOME=" + *home : "no HOME");
    EXPECT_TRUE(home_dir().is_absolute());
  }
  // Leaves root before it is deleted, or the process would be left in a folder that no longer
  // exists.
  fs::current_path(cwd);
  fs::remove_all(root);
}
#endif

TEST(Settings, LoadIsNeverAnErrorAndKeepsUnknownKeys) {
  test::TempHome h;
  EXPECT_EQ(load_settings(), json::Json::object());  // no file
  // Valid JSON that is not an object, such as 42 or an array, is treated like broken or empty
  // text: the result is an empty object.
  for (const char* text : {"[1, 2]", "\"строка\"", "{broken", "", "42"}) {
    write(settings_file(), text);
    EXPECT_EQ(load_settings(), json::Json::object()) << text;
  }
  write(settings_file(), R"({"no_sleep": false, "окно": "большое"})");
  auto s = load_settings();
  EXPECT_EQ(s["no_sleep"], false);
  s["no_sleep"] = true;
  save_settings(s);
  std::ifstream in(settings_file());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The exact text shows that only the changed value differs: the unknown key stays, the order is
  // kept and Cyrillic is written unescaped.
  EXPECT_EQ(text, R"({"no_sleep": true, "окно": "большое"})");
}
