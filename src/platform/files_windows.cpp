#include "platform/files_os.h"

#include <system_error>
#include <windows.h>

namespace kvitor::files::os {
namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& p, DWORD code = GetLastError()) {
  throw std::system_error(static_cast<int>(code), std::system_category(), what + " " + p.string());
}

void write_handle(HANDLE h, std::string_view data, const fs::path& p) {
  const char* at = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    DWORD chunk = left > 0x40000000 ? 0x40000000 : static_cast<DWORD>(left);
    DWORD written = 0;
    if (!WriteFile(h, at, chunk, &written, nullptr)) fail("write", p);
    at += written;
    left -= written;
  }
}

}  // namespace

// Windows keeps per-user files private through the profile folder's ACL; owner_only needs no mode.
void atomic_replace(const fs::path& target, const fs::path& temp, std::string_view data, bool) {
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("open", temp);
  try {
    write_handle(h, data, temp);
    if (!FlushFileBuffers(h)) fail("flush", temp);
  } catch (...) {
    CloseHandle(h);
    DeleteFileW(temp.c_str());
    throw;
  }
  CloseHandle(h);
  // Windows refuses to replace a file that is open, even one opened with delete sharing
  // (a reader in another thread, a virus scanner). Such holders let go within milliseconds:
  // try again for up to about two seconds before giving up.
  for (int attempt = 0;; ++attempt) {
    if (MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return;
    DWORD code = GetLastError();
    bool held = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
    if (!held || attempt >= 200) {
      DeleteFileW(temp.c_str());
      fail("rename", target, code);
    }
    Sleep(attempt < 10 ? 1 : 10);
  }
}

void write_in_place(const fs::path& target, std::string_view data) {
  HANDLE h = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) fail("open", target);
  try {
    write_handle(h, data, target);
  } catch (...) {
    CloseHandle(h);
    throw;
  }
  CloseHandle(h);
}

// Opened sharing read, write and delete, so a writer renaming a new file over this one
// (atomic_replace in another thread or program) is held up at most while we read, never
// refused: we see the old contents or the new, never an error.
std::optional<std::string> read(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string data;
  char buf[65536];
  bool ok = true;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    data.append(buf, got);
  }
  CloseHandle(h);
  if (!ok) return std::nullopt;
  return data;
}

}  // namespace kvitor::files::os
