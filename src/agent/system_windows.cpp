// Windows: the Run value, the execution state and the named mutex. Wide APIs throughout,
// so a Cyrillic user name in the program's path survives.
#include "agent/system.h"

#include "agent/paths.h"

#include <windows.h>

#include <string>
#include <system_error>

namespace kvitor {
namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* INSTANCE_MUTEX = L"Local\\KvitorAgent";

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// Windows error codes with the system's own (localised) message, in UTF-8.
class WindowsCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::wstring message;
    if (n > 0 && text) message.assign(text, n);
    if (text) LocalFree(text);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' '))
      message.pop_back();
    if (message.empty()) return "Windows error " + std::to_string(code);
    return narrow(message);
  }
};

const std::error_category& windows_category() {
  static const WindowsCategory category;
  return category;
}

[[noreturn]] void fail(DWORD code) { throw std::system_error(static_cast<int>(code), windows_category()); }

// Closes the key on every way out.
struct Key {
  HKEY handle = nullptr;
  ~Key() {
    if (handle) RegCloseKey(handle);
  }
};

// Held for the life of the process; Windows drops the mutex and the file's lock when the
// process ends, however it ends.
HANDLE instance_mutex = nullptr;
HANDLE instance_file = INVALID_HANDLE_VALUE;

}  // namespace

fs::path executable_path() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) fail(GetLastError());
    if (n < buf.size()) {  // n == size means the path was cut short
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

bool autostart_enabled() {
  Key key;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_QUERY_VALUE, &key.handle) != ERROR_SUCCESS) return false;
  std::wstring name = widen(APP_NAME);
  return RegQueryValueExW(key.handle, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

void set_autostart(bool enabled) {
  Key key;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_SET_VALUE, &key.handle);
  if (rc != ERROR_SUCCESS) fail(static_cast<DWORD>(rc));
  std::wstring name = widen(APP_NAME);
  if (!enabled) {
    RegDeleteValueW(key.handle, name.c_str());  // already absent, or not removable: ignored
    return;
  }
  std::wstring data = widen(run_value(executable_command()));
  rc = RegSetValueExW(key.handle, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                      static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) fail(static_cast<DWORD>(rc));
}

std::string mac_location_problem() { return ""; }

void mac_clear_quarantine() {}

// The execution state belongs to the calling thread: the window's, which lives as long as the agent.
void SleepGuard::set(bool enabled) {
  if (enabled == active) return;
  active = enabled;
  SetThreadExecutionState(enabled ? (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS);
}

bool single_instance() {
  SetLastError(ERROR_SUCCESS);  // only ERROR_ALREADY_EXISTS below may mean anything
  HANDLE mutex = CreateMutexW(nullptr, FALSE, INSTANCE_MUTEX);
  bool first = GetLastError() != ERROR_ALREADY_EXISTS;
  if (!first) {
    if (mutex) CloseHandle(mutex);
    return false;
  }
  // The mutex is per logon session, the data directory per user: another session's agent
  // shows only in the lock. A refused start gives the mutex back at once, so an installer
  // waiting for this session's agent does not take it for a running one.
  if (!lock_data_dir()) {
    if (mutex) CloseHandle(mutex);
    return false;
  }
  instance_mutex = mutex;
  return true;
}

bool lock_data_dir() {
  fs::path path = lock_file();
  // Not shared for deleting, so the file cannot be swapped for another while it is held; the
  // handle is not inherited, so a browser started by the agent never keeps the lock alive.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) return false;
    fail(error);
  }
  OVERLAPPED at{};
  if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    CloseHandle(file);  // held elsewhere, or any error: another agent runs
    return false;
  }
  instance_file = file;
  return true;
}

}  // namespace kvitor
