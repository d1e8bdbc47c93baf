/*
 * Hands web links to the Windows shell and tells whether a standard output handle exists.
 */
#include "platform/desktop.h"

#include <windows.h>
#include <shellapi.h>

#include <filesystem>

namespace kvitor::desktop {

void open_url(const std::string& url) {
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return;
  // Through u8string, since a path built from plain chars would be decoded in the ANSI code page.
  std::wstring wide = std::filesystem::path(std::u8string(url.begin(), url.end())).wstring();
  ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

bool has_stdout() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  return h != nullptr && h != INVALID_HANDLE_VALUE;
}

}  // namespace kvitor::desktop
