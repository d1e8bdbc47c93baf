#include "agent/paths.h"
#include "platform/files.h"
#include "platform/owner_only_windows.h"
#include "support/security_windows.h"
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

TEST(WithinFolder, ComparesWholeNamesIgnoringCase) {
  struct Case {
    const char* name;
    fs::path path, folder;
    bool within;
  } cases[] = {
      {"the folder itself", "C:\\Users\\Ivan", "C:\\Users\\Ivan", true},
      {"a folder inside", "C:\\Users\\Ivan\\AppData\\Local\\KvitorAgent", "C:\\Users\\Ivan", true},
      {"letters in another case", "c:\\USERS\\ivan\\AppData", "C:\\Users\\Ivan", true},
      {"Cyrillic in another case", fs::path(u8"C:\\Users\\ИВАН\\Данные"), fs::path(u8"C:\\Users\\Иван"), true},
      {"forward slashes and a trailing one", "C:/Users/Ivan/AppData", "C:\\Users\\Ivan\\", true},
      {"a sibling sharing the start of its name", "C:\\Users\\Ivan2\\AppData", "C:\\Users\\Ivan", false},
      {"out again through ..", "C:\\Users\\Ivan\\..\\Public\\KvitorAgent", "C:\\Users\\Ivan", false},
      {"another drive", "D:\\Users\\Ivan\\KvitorAgent", "C:\\Users\\Ivan", false},
      {"the folder's parent", "C:\\Users", "C:\\Users\\Ivan", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(win::within(c.path, c.folder), c.within);
  }
}

// A data directory made outside the profile (another drive, a shared folder) keeps other users
// out by an ACL of its own, which the files made in it inherit; inside the profile the folder
// keeps the profile's ACL, as every other program's folder there does.
TEST_F(CyrillicUser, ADataDirOutsideTheProfileIsForThisUserAlone) {
  const std::wstring me = test::this_user_sid();
  ASSERT_FALSE(me.empty());
  fs::path outside = root / u8"Общая папка" / "KvitorAgent";
  {
    ScopedEnv h("KVITOR_AGENT_HOME", utf8(outside));
    ASSERT_EQ(data_dir(), outside);
    save_settings(json::Json::object());
  }
  for (const fs::path& p : {outside, outside / "settings.json"}) {
    SCOPED_TRACE(utf8(p));
    auto access = test::access_of(p);
    ASSERT_EQ(access.error, static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_TRUE(access.has_dacl);
    ASSERT_EQ(access.entries.size(), 1u);
    EXPECT_EQ(access.entries[0].type, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(access.entries[0].sid, me);
    EXPECT_EQ(access.entries[0].mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS));
  }
  auto folder = test::access_of(outside);
  EXPECT_EQ(folder.owner, me);
  EXPECT_TRUE(folder.dacl_protected) << "nothing of the parent's entries may reach in";
  EXPECT_EQ(folder.entries[0].flags, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);

  auto inside = data_dir();  // LOCALAPPDATA, in the profile
  ASSERT_EQ(inside, local / "KvitorAgent");
  EXPECT_FALSE(test::access_of(inside).dacl_protected) << "inside the profile the folder inherits its ACL";
  EXPECT_FALSE(test::access_of(root / u8"Общая папка").dacl_protected) << "only the agent's own folder is changed";
}
