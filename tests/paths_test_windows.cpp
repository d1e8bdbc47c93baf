#include "agent/paths.h"
#include "platform/files.h"
#include "platform/owner_only_windows.h"
#include "support/security_windows.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <sddl.h>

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

// Whom besides this user the entries of a file's DACL let in. Wine keeps a file's rights as its
// Unix mode and reads them back as entries for the owner and SYSTEM, plus Everyone for what the
// mode gives others, so SYSTEM counts as nobody else here; on Windows the owner-only folder
// holds this user's entry alone.
std::vector<std::wstring> others(const test::Access& access, const std::wstring& me) {
  std::vector<std::wstring> out;
  for (const auto& e : access.entries)
    if (e.type == ACCESS_ALLOWED_ACE_TYPE && e.sid != me && e.sid != L"S-1-5-18") out.push_back(e.sid);
  return out;
}

// A data directory made outside the profile (another drive, a shared folder) keeps other users
// out by an ACL of its own (which the files made in it inherit on Windows); inside the profile
// the folder keeps the profile's ACL, as every other program's folder there does.
TEST_F(CyrillicUser, ADataDirOutsideTheProfileIsForThisUserAlone) {
  const std::wstring me = test::this_user_sid();
  ASSERT_FALSE(me.empty());
  fs::path shared = root / u8"Общая папка", outside = shared / "KvitorAgent";
  {
    ScopedEnv h("KVITOR_AGENT_HOME", utf8(outside));
    ASSERT_EQ(data_dir(), outside);
    save_settings(json::Json::object());
  }
  // The folder only: wine gives a new file its own mode rather than the folder's inheritable
  // entry (the folder's mode still keeps others out of it).
  auto access = test::access_of(outside);
  ASSERT_EQ(access.error, static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(access.owner, me);
  ASSERT_TRUE(access.has_dacl) << "no DACL lets everybody in";
  EXPECT_EQ(others(access, me), std::vector<std::wstring>{});
  bool mine = false;
  for (const auto& e : access.entries)
    mine = mine || (e.type == ACCESS_ALLOWED_ACE_TYPE && e.sid == me && e.mask == FILE_ALL_ACCESS);
  EXPECT_TRUE(mine) << "this user keeps full access";
  EXPECT_EQ(files::read(outside / "settings.json"), "{}") << "and works in it as before";

  auto inside = data_dir();  // LOCALAPPDATA, in the profile
  ASSERT_EQ(inside, local / "KvitorAgent");
  EXPECT_NE(others(test::access_of(inside), me), std::vector<std::wstring>{})
      << "inside the profile the folder keeps the rights it inherits";
  EXPECT_NE(others(test::access_of(shared), me), std::vector<std::wstring>{})
      << "only the agent's own folder is changed, not the parents made on the way";
}

// Who may use a folder, by its owner and DACL: this user must own it, and its entries may let in
// nobody else but SYSTEM and the Administrators (who read every file of the computer anyway).
TEST(FolderAccess, TheOwnerAndEveryAllowingEntryDecide) {
  const std::wstring me = test::this_user_sid();
  ASSERT_FALSE(me.empty());
  const std::wstring other = L"S-1-5-21-1004336348-1177238915-682003330-1002";  // another local user
  const std::wstring mine = L"(A;OICI;FA;;;" + me + L")";
  using enum win::FolderAccess;
  struct Case {
    const char* name;
    std::wstring sddl;
    win::FolderAccess access;
  } cases[] = {
      {"this user's alone", L"O:" + me + L"D:P" + mine, owner_only},
      {"SYSTEM and Administrators too", L"O:" + me + L"D:P" + mine + L"(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", owner_only},
      {"CREATOR OWNER for what is made inside", L"O:" + me + L"D:P" + mine + L"(A;OICIIO;FA;;;CO)", owner_only},
      {"everyone denied", L"O:" + me + L"D:P(D;;FA;;;WD)" + mine, owner_only},
      {"another user's, open to this one", L"O:" + other + L"D:P" + mine + L"(A;OICI;FA;;;" + other + L")", not_owned},
      {"the Administrators' group's", L"O:BAD:P" + mine + L"(A;OICI;FA;;;BA)", not_owned},
      {"readable by everyone", L"O:" + me + L"D:P" + mine + L"(A;OICI;FR;;;WD)", shared},
      {"readable by the computer's users", L"O:" + me + L"D:P" + mine + L"(A;OICI;0x1200a9;;;BU)", shared},
      {"a drive root's inherited entries", L"O:" + me + L"D:AI" + mine + L"(A;OICIID;0x1301bf;;;AU)", shared},
      {"another user may add files", L"O:" + me + L"D:P" + mine + L"(A;;0x2;;;" + other + L")", shared},
      {"everyone in what is made inside", L"O:" + me + L"D:P" + mine + L"(A;OICIIO;FA;;;WD)", shared},
      {"no DACL at all", L"O:" + me, shared},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(
        ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        << GetLastError();
    EXPECT_EQ(win::descriptor_access(descriptor), c.access);
    LocalFree(descriptor);
  }
}

// A data folder that was there before the agent, outside the profile, is used only when it is
// as private as one the agent makes. Otherwise another user could have made it to read the
// outbox and the log, put reports there for the agent to send, or hold agent.lock: the agent
// works in nothing there and says what to do. (Wine keeps a folder's rights as its Unix mode:
// an owner or a user other than this one cannot be made here, which the case above covers.)
TEST_F(CyrillicUser, AnExistingDataDirOutsideTheProfileMustBeThisUsersAlone) {
  const std::wstring me = test::this_user_sid();
  ASSERT_FALSE(me.empty());
  const fs::path dir = root / u8"Общая папка" / "KvitorAgent";
  const std::wstring mine = L"O:" + me + L"D:P(A;OICI;FA;;;" + me + L")";
  struct Case {
    const char* name;
    std::optional<std::wstring> sddl;  // nothing: made as any folder there is
    const char* refusal;               // nullptr: used
  } cases[] = {
      {"readable by everyone", mine + L"(A;OICI;FR;;;WD)", "открыта другим пользователям"},
      {"made there as any folder is", std::nullopt, "открыта другим пользователям"},
      {"this user's alone", mine, nullptr},
      {"this user's, SYSTEM's and the Administrators'", mine + L"(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", nullptr},
  };
  ScopedEnv h("KVITOR_AGENT_HOME", utf8(dir));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    files::remove_tree(root / u8"Общая папка");
    fs::create_directories(dir.parent_path());
    if (c.sddl) {
      ASSERT_TRUE(test::create_folder_with(dir, *c.sddl)) << GetLastError();
    } else {
      fs::create_directory(dir);
    }
    // What another user may have put there beforehand.
    files::write_in_place(dir / "outbox.json", "[]");
    if (!c.refusal) {
      EXPECT_EQ(data_dir(), dir);
      save_settings(json::Json::object());
      EXPECT_EQ(files::read(dir / "settings.json"), "{}");
      continue;
    }
    try {
      data_dir();
      ADD_FAILURE() << "the folder was taken";
    } catch (const UnusableDataDir& e) {
      std::string message = e.what();
      EXPECT_NE(message.find(c.refusal), std::string::npos) << message;
      EXPECT_NE(message.find(utf8(dir)), std::string::npos) << "names the folder: " << message;
      EXPECT_NE(message.find("Удалите эту папку"), std::string::npos) << "says what to do: " << message;
    }
    // Nothing is read from it or written to it.
    EXPECT_THROW(save_settings(json::Json::object()), UnusableDataDir);
    EXPECT_THROW(lock_file(), UnusableDataDir);
    EXPECT_THROW(outbox_file(), UnusableDataDir);
    EXPECT_EQ(load_settings(), json::Json::object());
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(utf8(entry.path().filename()));
    EXPECT_EQ(names, std::vector<std::string>{"outbox.json"});
  }
}
