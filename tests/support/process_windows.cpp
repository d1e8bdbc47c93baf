/*
 * Starts programs for the Windows tests and collects their exit status. Process owns one child and
 * the job that holds it and whatever it starts; run_program() adds a time limit. run_copy() and
 * run_self() launch a test executable with a role flag, which run_role() finds in the child and
 * turns into a call, so one binary can play several parts. Without the flag run_role() returns no
 * value, and its caller carries on as usual.
 */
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
    // An argument shorter than the flag just compares unequal; the first one that matches decides.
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

Process::Process(const std::filesystem::path& exe, const std::wstring& arguments, bool no_std_handles,
                 const std::filesystem::path& output) {
  // Quoted so that a path with spaces stays one argument; `arguments` is appended as it is, so its
  // quoting is up to the caller.
  std::wstring command = L"\"" + exe.wstring() + L"\"";
  if (!arguments.empty()) command += L" " + arguments;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  HANDLE out = INVALID_HANDLE_VALUE;
  if (!output.empty()) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // FILE_SHARE_READ lets the test read the output while the child still writes it.
    out = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + output.string());
  }
  bool own_handles = no_std_handles || out != INVALID_HANDLE_VALUE;
  if (own_handles) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = INVALID_HANDLE_VALUE;
    // One handle for both streams, hence one file position: they follow each other instead of
    // overwriting. Without an output file it is the invalid handle.
    si.hStdOutput = si.hStdError = out;
  }
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Closing the last handle to the job ends every process in it, also when the test itself dies.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (job) SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  PROCESS_INFORMATION pi{};
  // Inheriting handles is what makes STARTF_USESTDHANDLES apply; only `out` is inheritable.
  // Suspended until it is in the job, so nothing it starts escapes the job.
  BOOL created = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, own_handles, CREATE_SUSPENDED,
                                nullptr, nullptr, &si, &pi);
  // Read before CloseHandle, which may change it.
  DWORD error = GetLastError();
  // The child holds its own inherited copy by now.
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (!created) {
    if (job) CloseHandle(job);
    throw std::runtime_error("CreateProcessW failed: " + std::to_string(error));
  }
  if (job) AssignProcessToJobObject(job, pi.hProcess);
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  job_ = job;
}

Process::~Process() {
  // This ends the child itself; closing the job below ends what it started.
  kill();
  CloseHandle(process_);
  if (job_) CloseHandle(job_);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  // On a timeout the child keeps running and can be waited for again. A timeout of 0 only looks;
  // -1 converts to INFINITE.
  if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) return std::nullopt;
  DWORD status = 0;
  GetExitCodeProcess(process_, &status);
  // A crash code turns negative: 0xC0000005 is returned as -1073741819.
  return static_cast<int>(status);
}

void Process::kill() {
  // A child that has already ended keeps its own status.
  if (WaitForSingleObject(process_, 0) == WAIT_OBJECT_0) return;
  TerminateProcess(process_, 255);
  // TerminateProcess only starts the end; the wait makes sure the child is gone on return.
  WaitForSingleObject(process_, INFINITE);
}

int run_program(const std::filesystem::path& exe, const std::wstring& arguments,
                std::chrono::milliseconds timeout, bool no_std_handles, const std::filesystem::path& output) {
  Process child(exe, arguments, no_std_handles, output);
  auto status = child.wait(timeout);
  if (!status) throw std::runtime_error("child " + exe.string() + " did not end in time");  // killed on the way out
  return *status;
}

int run_copy(const std::filesystem::path& copy, const std::string& role, std::chrono::milliseconds timeout) {
  // Widened character by character and not quoted, so a role has to be plain ASCII without spaces.
  return run_program(copy, std::wstring(ROLE_FLAG.begin(), ROLE_FLAG.end()) + std::wstring(role.begin(), role.end()),
                     timeout);
}

namespace {
std::filesystem::path built(const char* folder, const char* exe) {
  std::string dir = KVITOR_BUILD_DIR;
  // A leading slash means a Unix path, which Wine shows under drive Z: "/b" becomes "Z:/b".
  if (!dir.empty() && dir.front() == '/') dir = "Z:" + dir;
  return std::filesystem::path(dir) / folder / "bin" / exe;
}
}  // namespace

std::filesystem::path agent_exe() { return built("dist", "kvitor-agent.exe"); }

std::filesystem::path test_agent_exe() { return built("test-agent", "kvitor-agent-test.exe"); }

int run_self(const std::string& role, std::chrono::milliseconds timeout) {
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) throw std::runtime_error("GetModuleFileNameW failed");
    // A result equal to the buffer size means the path was cut off: the buffer doubles, 260 to 520
    // and so on, until it fits.
    if (n < exe.size()) {
      exe.resize(n);
      break;
    }
    exe.resize(exe.size() * 2);
  }
  return run_copy(exe, role, timeout);
}

}  // namespace kvitor::test
