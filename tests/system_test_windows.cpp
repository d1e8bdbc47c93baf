// The Windows side of the OS integration, against wine's real registry, mutexes, file locks and
// processes: the Run value, the one-agent mutex and lock, the execution state and the program's
// own path.
#include "agent/paths.h"
#include "agent/system.h"
#include "platform/files.h"
#include "support/eventually.h"
#include "support/process_windows.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>

using namespace kvitor;
namespace fs = std::filesystem;

namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* OUT_ENV = "KVITOR_TEST_OUT";  // where a child role writes what it saw

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string utf8(const fs::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

fs::path out_file() {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(L"KVITOR_TEST_OUT", buf, 32768);
  return fs::path(std::wstring(buf, n));
}

struct RunValue {
  LSTATUS status = ERROR_SUCCESS;
  DWORD type = 0;
  std::wstring data;
};

// The Run value as the system stores it, read with the plain registry call.
RunValue read_run_value() {
  RunValue out;
  HKEY key = nullptr;
  out.status = RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_QUERY_VALUE, &key);
  if (out.status != ERROR_SUCCESS) return out;
  std::wstring name = wide(APP_NAME);
  DWORD size = 0;
  out.status = RegQueryValueExW(key, name.c_str(), nullptr, &out.type, nullptr, &size);
  if (out.status == ERROR_SUCCESS) {
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    out.status = RegQueryValueExW(key, name.c_str(), nullptr, &out.type, reinterpret_cast<BYTE*>(buf.data()), &size);
    buf.resize(size / sizeof(wchar_t));
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    out.data = buf;
  }
  RegCloseKey(key);
  return out;
}

DWORD run_value_count() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
  DWORD values = 0;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                   nullptr);
  RegCloseKey(key);
  return values;
}

// ---- Roles run in a child process (a copy of this program, or this program again) ----

// Turns autostart on twice from wherever this copy lies and writes the path it resolved.
int autostart_on() {
  set_autostart(true);
  set_autostart(true);
  if (!autostart_enabled()) return 3;
  files::atomic_replace(out_file(), fs::path(out_file()) += L".tmp", utf8(executable_path()));
  return 0;
}

// 0 when this process is the first agent (the mutex and the data directory's lock), 1 when not.
int instance() { return single_instance() ? 0 : 1; }

// An agent of another logon session of this user, as this session sees it: it holds the lock
// on the shared data directory, but its mutex lives in the other session's namespace. Says so
// in the out file, then runs until the test kills it.
int hold_data_lock() {
  if (!lock_data_dir()) return 1;
  files::atomic_replace(out_file(), fs::path(out_file()) += L".tmp", "held");
  Sleep(INFINITE);
  return 0;
}

fs::path own_path() {
  wchar_t me[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, me, MAX_PATH * 4);
  return fs::path(std::wstring(me, n));
}

}  // namespace

// The Run value is shared by every process of the wine prefix: all its cases run in one test.
TEST(SystemWindows, AutostartWritesOneQuotedRunValueAndRemovesIt) {
  fs::path root = test::make_temp_dir();
  test::ScopedEnv out_env(OUT_ENV, utf8(root / "seen.txt"));

  struct Case {
    const char* name;
    fs::path folder;  // relative to root
    fs::path program;
  } cases[] = {
      {"plain folder", "KvitorAgent", "kvitor-agent.exe"},
      {"blank in the folder and the name", "Program Files/Kvitor Agent", "kvitor agent.exe"},
      {"Cyrillic user name and folder", fs::path(u8"Users/Иван Петров/AppData/Local/Программы/Квитор"),
       fs::path(u8"квитор агент.exe")},
  };
  wchar_t me[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, me, MAX_PATH * 4);
  ASSERT_GT(n, 0u);

  set_autostart(false);
  DWORD others = run_value_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = (root / c.folder).make_preferred();  // as the system reports it back
    fs::create_directories(dir);
    fs::path copy = dir / c.program;
    fs::copy_file(fs::path(std::wstring(me, n)), copy, fs::copy_options::overwrite_existing);

    ASSERT_EQ(test::run_copy(copy, "autostart-on"), 0);
    // The program resolved its own path, Cyrillic letters and blanks intact.
    EXPECT_EQ(files::read(out_file()), utf8(copy));
    EXPECT_TRUE(fs::equivalent(fs::path(wide(*files::read(out_file()))), copy));

    RunValue value = read_run_value();
    ASSERT_EQ(value.status, ERROR_SUCCESS);
    EXPECT_EQ(value.type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(value.data, L"\"" + copy.wstring() + L"\" \"--minimized\"");
    EXPECT_EQ(value.data, wide(run_value({utf8(copy), "--minimized"})));
    EXPECT_EQ(run_value_count(), others + 1) << "turning it on twice must leave one value";
    EXPECT_TRUE(autostart_enabled());

    set_autostart(false);
    EXPECT_EQ(read_run_value().status, ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(autostart_enabled());
    EXPECT_NO_THROW(set_autostart(false)) << "off when already off";
    EXPECT_EQ(run_value_count(), others);
  }

  // In this process: the command names this very program.
  set_autostart(true);
  EXPECT_EQ(read_run_value().data, L"\"" + std::wstring(me, n) + L"\" \"--minimized\"");
  set_autostart(false);
  EXPECT_FALSE(autostart_enabled());
  files::remove_tree(root);
}

TEST(SystemWindows, ExecutableCommandIsThisProgramAndMinimized) {
  wchar_t me[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, me, MAX_PATH * 4);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(executable_path(), fs::path(std::wstring(me, n)));
  auto command = executable_command();
  ASSERT_EQ(command.size(), 2u);
  EXPECT_EQ(command[0], utf8(fs::path(std::wstring(me, n))));
  EXPECT_EQ(command[1], "--minimized");
}

// The only case that takes the mutex, so parallel cases of this program cannot disturb it.
TEST(SystemWindows, OneAgentPerLogonSessionAndPerDataDirectory) {
  fs::path root = test::make_temp_dir();
  test::ScopedEnv out_env(OUT_ENV, utf8(root / "held.txt"));
  const fs::path shared = root / u8"Данные", other = root / "other";
  {
    test::ScopedEnv home("KVITOR_AGENT_HOME", utf8(shared));
    EXPECT_EQ(test::run_self("instance"), 0) << "nobody runs yet: the child is first";
    test::Process holder(own_path(), L"--kvitor-test-role=hold-data-lock");
    ASSERT_TRUE(test::eventually([&] { return files::read(out_file()) == "held"; }, std::chrono::seconds(60)));
    EXPECT_TRUE(fs::exists(shared / "agent.lock"));

    struct Case {
      const char* name;
      fs::path home;
      const char* role;
      int status;
    } cases[] = {
        {"an agent on the same data directory, the mutex free", shared, "instance", 1},
        {"the data directory's lock alone", shared, "hold-data-lock", 1},
        {"an agent on another data directory", other, "instance", 0},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      test::ScopedEnv h("KVITOR_AGENT_HOME", utf8(c.home));
      EXPECT_EQ(test::run_self(c.role, std::chrono::seconds(60)), c.status);
    }
    EXPECT_FALSE(lock_data_dir()) << "this process is refused too";

    holder.kill();  // as a crash ends it: the system drops the lock with the process
    EXPECT_EQ(test::run_self("instance"), 0) << "the lock file it left does not block";
  }

  test::ScopedEnv home("KVITOR_AGENT_HOME", utf8(other));
  ASSERT_TRUE(single_instance());
  EXPECT_EQ(test::run_self("instance"), 1) << "this process holds the mutex: a second agent is refused";
  test::ScopedEnv h("KVITOR_AGENT_HOME", utf8(root / "third"));
  EXPECT_EQ(test::run_self("instance"), 1) << "the mutex refuses it whatever its data directory";
  files::remove_tree(root);
}

TEST(SystemWindows, SleepGuardSetsTheThreadsExecutionState) {
  // SetThreadExecutionState returns the flags in force before the call: setting ES_CONTINUOUS
  // alone reads what the guard left and leaves the thread in the guard's "off" state.
  SleepGuard guard;
  guard.set(true);
  EXPECT_TRUE(guard.active);
  EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);

  guard.set(true);  // already on: nothing changes
  EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);

  guard.set(false);
  EXPECT_FALSE(guard.active);
  EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS), static_cast<EXECUTION_STATE>(ES_CONTINUOUS));

  // Off when off does not call again: a state set behind the guard's back stays.
  SetThreadExecutionState(ES_CONTINUOUS | ES_DISPLAY_REQUIRED);
  guard.set(false);
  EXPECT_EQ(SetThreadExecutionState(ES_CONTINUOUS), ES_CONTINUOUS | ES_DISPLAY_REQUIRED);
}

int main(int argc, char** argv) {
  if (auto status = test::run_role(argc, argv,
          {{"autostart-on", autostart_on}, {"instance", instance}, {"hold-data-lock", hold_data_lock}}))
    return *status;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
