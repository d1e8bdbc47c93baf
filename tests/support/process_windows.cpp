#include "support/process_windows.h"

#include <windows.h>

#include <cstdio>
#include <stdexcept>
#include <string_view>

namespace kvitor::test {
namespace {
constexpr std::string_view ROLE_FLAG = "--kvitor-test-role=";
}

std::optional<int> run_role(int argc, char** argv, const Roles& roles) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, ROLE_FLAG.size()) != ROLE_FLAG) continue;
    auto role = roles.find(std::string(arg.substr(ROLE_FLAG.size())));
    if (role == roles.end()) {
      std::fprintf(stderr, "unknown test role: %s\n", argv[i]);
      return 2;
    }
    return role->second();
  }
  return std::nullopt;
}

int run_self(const std::string& role, std::chrono::milliseconds timeout) {
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) throw std::runtime_error("GetModuleFileNameW failed");
    if (n < exe.size()) {
      exe.resize(n);
      break;
    }
    exe.resize(exe.size() * 2);
  }
  std::wstring command = L"\"" + exe + L"\" " + std::wstring(ROLE_FLAG.begin(), ROLE_FLAG.end()) +
                         std::wstring(role.begin(), role.end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    throw std::runtime_error("CreateProcessW failed: " + std::to_string(GetLastError()));
  CloseHandle(pi.hThread);
  DWORD waited = WaitForSingleObject(pi.hProcess, static_cast<DWORD>(timeout.count()));
  if (waited != WAIT_OBJECT_0) {
    TerminateProcess(pi.hProcess, 255);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);
    throw std::runtime_error("test role " + role + " did not end in time");
  }
  DWORD status = 0;
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hProcess);
  return static_cast<int>(status);
}

}  // namespace kvitor::test
