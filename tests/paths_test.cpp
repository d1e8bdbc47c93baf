#include "agent/paths.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace kvitor;
using test::ScopedEnv;

namespace {
fs::perms mode(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }
void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }
}  // namespace

TEST(Paths, AgentHomeIsCreatedWithParentsAndMode700) {
  if (IS_WINDOWS) GTEST_SKIP() << "no file modes: the profile folder's ACL keeps it private (paths_test_windows)";
  auto root = test::make_temp_dir();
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

TEST(Settings, LoadIsNeverAnErrorAndKeepsUnknownKeys) {
  test::TempHome h;
  EXPECT_EQ(load_settings(), json::Json::object());  // no file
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
  EXPECT_EQ(text, R"({"no_sleep": true, "окно": "большое"})");
}
