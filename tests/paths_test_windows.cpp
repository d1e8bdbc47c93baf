#include "agent/paths.h"
#include "platform/files.h"
#include "platform/owner_only_windows.h"
#include "support/security_windows.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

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
  void TearDown() override {
    release_data_dir();  // a data folder outside the profile is held open
    files::remove_tree(root);
  }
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

// A data folder that was there before the agent, outside the profile, is used only when it and
// everything in it are as private as a folder the agent makes. Otherwise another user could
// have made it, or an entry in it, to read the outbox and the log (appended in place), edit
// in-flight.json, put reports there for the agent to send, or hold agent.lock: the agent works in
// nothing there and says what to do, the rights of what is inside included. (Wine keeps rights as
// Unix modes: an owner or a user other than this one cannot be made here, which the descriptor
// table above covers; a file made without a descriptor gets the mode the umask leaves, readable
// by everyone.)
TEST_F(CyrillicUser, AnExistingDataDirOutsideTheProfileMustBeThisUsersAloneWithAllItHolds) {
  const std::wstring me = test::this_user_sid();
  ASSERT_FALSE(me.empty());
  const fs::path dir = root / u8"Общая папка" / "KvitorAgent";
  const std::wstring mine = L"O:" + me + L"D:P(A;OICI;FA;;;" + me + L")";
  const std::wstring my_file = L"O:" + me + L"D:P(A;;FA;;;" + me + L")";
  const std::wstring readable = my_file + L"(A;;FR;;;WD)";
  struct Entry {
    fs::path name;                     // a folder when it ends in a separator
    std::optional<std::wstring> sddl;  // nothing: made as any file there is
  };
  struct Case {
    const char* name;
    std::optional<std::wstring> folder;  // nothing: made as any folder there is
    std::vector<Entry> entries;
    const char* refusal;  // nullptr: used
  } cases[] = {
      {"readable by everyone", mine + L"(A;OICI;FR;;;WD)", {{"outbox.json", my_file}}, "открыта другим пользователям"},
      {"made there as any folder is", std::nullopt, {{"outbox.json", my_file}}, "открыта другим пользователям"},
      {"a log readable by everyone", mine, {{"outbox.json", my_file}, {"agent.log", readable}},
       "есть объект «agent.log», открытый другим пользователям"},
      {"in-flight.json made as any file is", mine, {{"in-flight.json", std::nullopt}},
       "есть объект «in-flight.json», открытый другим пользователям"},
      {"deep in a browser profile", mine,
       {{"login-profile/", mine}, {"login-profile/Default/", mine}, {"login-profile/Default/Cookies", readable}},
       "есть объект «Cookies», открытый другим пользователям"},
      {"this user's alone", mine,
       {{"outbox.json", my_file}, {"agent.lock", my_file}, {"login-profile/", mine}, {"login-profile/x", my_file}},
       nullptr},
      {"this user's, SYSTEM's and the Administrators'", mine + L"(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
       {{"agent.log", my_file + L"(A;;FA;;;SY)(A;;FA;;;BA)"}}, nullptr},
  };
  ScopedEnv h("KVITOR_AGENT_HOME", utf8(dir));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    release_data_dir();
    files::remove_tree(root / u8"Общая папка");
    fs::create_directories(dir.parent_path());
    if (c.folder) {
      ASSERT_TRUE(test::create_folder_with(dir, *c.folder)) << GetLastError();
    } else {
      fs::create_directory(dir);
    }
    // What another user, or the seller before, may have put there.
    std::vector<std::string> before;
    for (const auto& e : c.entries) {
      fs::path path = dir / e.name;
      bool folder = !e.name.has_filename();
      if (folder) {
        ASSERT_TRUE(e.sddl && test::create_folder_with(path, *e.sddl)) << GetLastError();
      } else if (e.sddl) {
        ASSERT_TRUE(test::create_file_with(path, *e.sddl, "[]")) << GetLastError();
      } else {
        files::write_in_place(path, "[]");
      }
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir)) before.push_back(utf8(entry.path()));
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
      EXPECT_NE(message.find("сделайте владельцем себя"), std::string::npos) << "says what to do: " << message;
      // Deleting it would lose reports the cabinet has not had yet.
      EXPECT_EQ(message.find("Удалите эту папку"), std::string::npos) << message;
      EXPECT_NE(message.find("Заменить все записи разрешений дочернего объекта"), std::string::npos)
          << "the rights of what is inside too: " << message;
    }
    // Nothing is read from it or written to it.
    EXPECT_THROW(save_settings(json::Json::object()), UnusableDataDir);
    EXPECT_THROW(lock_file(), UnusableDataDir);
    EXPECT_THROW(outbox_file(), UnusableDataDir);
    EXPECT_EQ(load_settings(), json::Json::object());
    std::vector<std::string> after;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) after.push_back(utf8(entry.path()));
    EXPECT_EQ(after, before);
  }
}

// Once taken, the folder outside the profile is held open, so that nobody can move it away and
// put a folder or a link of their own in its place (Windows refuses; wine does not keep folders
// from being moved). Every later use checks that the path still leads to the folder taken: one
// found in its place is taken anew, what it holds checked as at a start.
TEST_F(CyrillicUser, AFolderPutInPlaceOfTheDataDirIsCheckedAnew) {
  const std::wstring me = test::this_user_sid();
  ASSERT_FALSE(me.empty());
  const fs::path dir = root / u8"Общая папка" / "KvitorAgent", moved = root / u8"Общая папка" / "moved";
  const std::wstring mine = L"O:" + me + L"D:P(A;OICI;FA;;;" + me + L")";
  const std::wstring readable = L"O:" + me + L"D:P(A;;FA;;;" + me + L")(A;;FR;;;WD)";
  ScopedEnv h("KVITOR_AGENT_HOME", utf8(dir));
  ASSERT_EQ(data_dir(), dir);
  if (!MoveFileExW(dir.c_str(), moved.c_str(), 0)) GTEST_SKIP() << "the held folder cannot be moved, as on Windows";
  ASSERT_TRUE(test::create_folder_with(dir, mine)) << GetLastError();
  ASSERT_TRUE(test::create_file_with(dir / "agent.log", readable, "их журнал")) << GetLastError();
  try {
    save_settings(json::Json::object());
    ADD_FAILURE() << "wrote into the folder put in its place";
  } catch (const UnusableDataDir& e) {
    EXPECT_NE(std::string(e.what()).find("есть объект «agent.log», открытый другим пользователям"), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(fs::exists(dir / "settings.json"));
  files::remove_file(dir / "agent.log");
  EXPECT_EQ(settings_file(), dir / "settings.json") << "one with nothing of others' is taken";
}

// Some service and scheduler contexts start programs without USERPROFILE (and LOCALAPPDATA): the
// profile folder then comes from Windows itself, and the agent starts as usual.
TEST_F(CyrillicUser, WithoutUserProfileTheProfileFolderComesFromWindows) {
  PWSTR known = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, KF_FLAG_DONT_VERIFY, nullptr, &known)));
  const fs::path windows_profile(known);
  CoTaskMemFree(known);
  ScopedEnv no_profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(home_dir(), windows_profile);
  EXPECT_EQ(data_dir(), local / "KvitorAgent") << "LOCALAPPDATA as before";
  ScopedEnv no_local("LOCALAPPDATA", std::nullopt);
  EXPECT_EQ(data_dir_location(), windows_profile / "AppData" / "Local" / "KvitorAgent");
}
