/*
 * Does the work of temporary folders and scoped environment variables through the wide Windows
 * API, so that names and values outside the system code page survive. ScopedEnv converts between
 * UTF-8 and UTF-16 with wide and utf8, reads the old value with get, and uses put both to set and
 * to restore.
 */
#include "support/temp_home.h"

#include <windows.h>

#include <random>
#include <stdexcept>

namespace kvitor::test {
namespace {

std::wstring wide(const std::string& s) {
  if (s.empty()) return {};
  // The first call only measures. The length is passed explicitly, so n counts no terminator.
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) throw std::runtime_error("not UTF-8: " + s);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::optional<std::string> get(const std::wstring& name) {
  DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  // An unset variable gives 0, while one set to empty text gives 1 for its terminator, so the two
  // stay distinct.
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  // The second call returns the length without the terminator: for "abc" n is 4 and the value
  // shrinks to 3.
  value.resize(GetEnvironmentVariableW(name.c_str(), value.data(), n));
  return utf8(std::filesystem::path(value));
}

// The process environment (what the agent reads) and the C runtime's copy (getenv) alike.
void put(const std::wstring& name, const std::optional<std::string>& value) {
  std::wstring v = value ? wide(*value) : std::wstring();
  _wputenv((name + L"=" + v).c_str());  // an empty value removes it here; the next line restores ""
  SetEnvironmentVariableW(name.c_str(), value ? v.c_str() : nullptr);
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  std::wstring w = wide(name_);
  old_ = get(w);
  put(w, value);
}

ScopedEnv::~ScopedEnv() { put(wide(name_), old_); }

std::filesystem::path make_temp_dir(const std::string& prefix) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto dir = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(random()));
    if (CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    // Only a name clash is worth another number; any other error would most likely repeat, so it
    // goes straight to the throw.
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempHome::TempHome()
    : root_(make_temp_dir()),
      home_env_("KVITOR_AGENT_HOME", utf8(root_ / "home")),
      store_env_("KVITOR_AGENT_STORE", std::string("plain")) {}

TempHome::~TempHome() {
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

}  // namespace kvitor::test
