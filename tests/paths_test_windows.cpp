#include "agent/paths.h"
#include "platform/files.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using namespace kvitor;
using test::ScopedEnv;
using test::utf8;

namespace {

// A user whose name the ANSI code page cannot spell, with its profile in a fresh folder.
struct CyrillicUser : ::testing::Test {
  fs::path root = test::make_temp_dir();
  fs::path profile = root / u8"Тест Пользователь";
  fs::path local = profile / "AppData" / "Local";
  ScopedEnv home{"KVITOR_AGENT_HOME", std::nullopt};
  ScopedEnv local_env{"LOCALAPPDATA", utf8(local)};
  ScopedEnv profile_env{"USERPROFILE", utf8(profile)};
  void TearDown() override { files::remove_tree(root); }
};

}  // namespace

TEST_F(CyrillicUser, DataDirFollowsTheEnvironment) {
  fs::path forced = root / u8"Данные агента";
  struct Case {
    const char* name;
    std::optional<std::string> agent_home, local_app_data;
    fs::path expected;
  } cases[] = {
      {"LOCALAPPDATA", std::nullopt, utf8(local), local / "KvitorAgent"},
      {"empty KVITOR_AGENT_HOME", std::string(), utf8(local), local / "KvitorAgent"},
      {"KVITOR_AGENT_HOME", utf8(forced), utf8(local), forced},
      {"no LOCALAPPDATA", std::nullopt, std::nullopt, profile / "AppData" / "Local" / "KvitorAgent"},
      {"empty LOCALAPPDATA", std::nullopt, std::string(), profile / "AppData" / "Local" / "KvitorAgent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files::remove_tree(profile);
    ScopedEnv h("KVITOR_AGENT_HOME", c.agent_home);
    ScopedEnv l("LOCALAPPDATA", c.local_app_data);
    EXPECT_EQ(data_dir(), c.expected);
    EXPECT_TRUE(fs::is_directory(c.expected));  // created with its missing parents
    EXPECT_EQ(secret_file("agent-token"), c.expected / "agent-token.bin");
  }
}

TEST_F(CyrillicUser, FilesCanBeWrittenAndReadInTheDataDir) {
  json::Json settings{{"no_sleep", false}, {"заметка", "Привет"}};
  save_settings(settings);
  EXPECT_EQ(settings_file(), local / "KvitorAgent" / "settings.json");
  EXPECT_EQ(load_settings(), settings);
  // UTF-8 on disk, non-ASCII as it is.
  EXPECT_EQ(files::read(settings_file()), "{\"no_sleep\": false, \"заметка\": \"Привет\"}");

  fs::path temp = outbox_file();
  temp += ".tmp";
  files::atomic_replace(outbox_file(), temp, "[]");
  EXPECT_EQ(files::read(local / "KvitorAgent" / "outbox.json"), "[]");
  EXPECT_EQ(files::read(outbox_file()), "[]");
}

TEST_F(CyrillicUser, EnvironmentValuesArriveAsUtf8) {
  EXPECT_EQ(env("USERPROFILE"), utf8(profile));
  EXPECT_EQ(home_dir(), profile);
  {
    ScopedEnv e("KVITOR_TEST_VALUE", std::string());
    EXPECT_EQ(env("KVITOR_TEST_VALUE"), "");  // set but empty is not unset
  }
  EXPECT_EQ(env("KVITOR_TEST_VALUE"), std::nullopt);
}
