// Starting the browser on Windows. The browser's C runtime turns descriptors 3 and 4 into
// handles from the block passed in STARTUPINFO.lpReserved2; only the two pipe ends are
// inherited (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), and a kill-on-close job holds the whole
// browser tree, so it ends with our handle at the latest.
#include "platform/browser.h"
#include "platform/browser_pipes_windows.h"
#include "platform/browser_process.h"
#include "platform/owner_only_windows.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cwchar>
#include <sstream>
#include <system_error>

namespace kvitor::browser {

namespace {

std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

std::string utf8(const fs::path& p) {
  auto s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

fs::path program_path() {
  std::wstring buf(32768, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  buf.resize(n);
  return fs::path(buf);
}

// The default value of "App Paths\<exe>" under HKLM and HKCU: the full path of the program.
std::vector<fs::path> app_paths(const std::string& exe) {
  std::vector<fs::path> out;
  const std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + wide(exe);
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    DWORD size = 0;
    if (::RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, nullptr, &size) != ERROR_SUCCESS)
      continue;
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    size = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (::RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value.data(), &size) != ERROR_SUCCESS)
      continue;
    value.resize(std::wcslen(value.c_str()));
    if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"')
      value = value.substr(1, value.size() - 2);
    if (!value.empty()) out.emplace_back(value);
  }
  return out;
}

}  // namespace

SearchEnv current_search_env() {
  SearchEnv e;
  e.os = Os::windows;
  e.env = [](const char* name) -> std::optional<fs::path> {
    const wchar_t* v = ::_wgetenv(wide(name).c_str());
    if (!v) return std::nullopt;
    return fs::path(v);
  };
  e.program_dir = program_path().parent_path();
  e.app_paths = app_paths;
  return e;
}

void apply_browsers_location() {
  const std::wstring name = wide(BROWSERS_PATH_ENV);
  auto is_directory = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
  };
  auto value = browsers_location(Os::windows, program_path(), ::_wgetenv(name.c_str()) != nullptr, is_directory);
  if (value) ::_wputenv_s(name.c_str(), value->wstring().c_str());
}

namespace detail {

namespace {

std::string windows_error(DWORD code) { return "Windows error " + std::to_string(code); }

void close_handle(HANDLE& h) {
  if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  h = nullptr;
}

class WindowsProcess : public Process {
 public:
  WindowsProcess(HANDLE process, DWORD pid, HANDLE job, HANDLE in, HANDLE out)
      : process_(process), pid_(pid), job_(job), in_(in), out_(out),
        written_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

  ~WindowsProcess() override {
    terminate();
    close_handle(in_);
    close_handle(out_);
    close_handle(process_);
    close_handle(job_);  // kill-on-close ends anything still in the job
    close_handle(written_);
  }

  std::size_t read(char* buffer, std::size_t size) override {
    if (interrupted_) return 0;
    DWORD n = 0;
    if (!::ReadFile(out_, buffer, static_cast<DWORD>(size), &n, nullptr)) return 0;  // broken pipe
    return interrupted_ ? 0 : n;
  }

  // Our command end is opened for overlapped writes: a browser that stops reading holds a
  // write up only until the time-out, after which the write is cancelled.
  Written write(std::string_view data, std::chrono::milliseconds timeout) override {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!data.empty()) {
      if (!in_ || !written_) return Written::gone;
      OVERLAPPED ov{};
      ov.hEvent = written_;
      ::ResetEvent(written_);
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
      if (!::WriteFile(in_, data.data(), chunk, nullptr, &ov) && ::GetLastError() != ERROR_IO_PENDING)
        return Written::gone;  // the browser closed its end
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      DWORD n = 0;
      if (::WaitForSingleObject(written_, static_cast<DWORD>(std::max<long long>(left.count(), 0))) != WAIT_OBJECT_0) {
        ::CancelIoEx(in_, &ov);
        ::GetOverlappedResult(in_, &ov, &n, TRUE);  // `ov` must outlive the cancelled write
        return Written::stuck;
      }
      if (!::GetOverlappedResult(in_, &ov, &n, FALSE)) return Written::gone;
      data.remove_prefix(n);
    }
    return Written::all;
  }

  void close_input() override { close_handle(in_); }

  bool wait_exit(std::chrono::milliseconds timeout) override {
    return ::WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) == WAIT_OBJECT_0;
  }

  void terminate() override {
    // The job holds the helpers as well; without one only the main process can be ended.
    if (job_)
      ::TerminateJobObject(job_, 1);
    else if (!wait_exit(std::chrono::milliseconds(0)))
      ::TerminateProcess(process_, 1);
    wait_exit(std::chrono::seconds(5));
  }

  // Once the job is ended no process holds the write end of our read pipe, so a blocked
  // read returns; this covers a read that has not started yet.
  void interrupt() override {
    interrupted_ = true;
    ::CancelIoEx(out_, nullptr);
  }

  std::string exit_description() override {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_, &code) || code == STILL_ACTIVE) return "";
    if (code < 0x10000) return "exit status " + std::to_string(code);
    std::ostringstream s;
    s << "exit status 0x" << std::hex << code;
    return s.str();
  }

  std::string output_tail() override { return ""; }

  long pid() const override { return static_cast<long>(pid_); }

 private:
  HANDLE process_;
  DWORD pid_;
  HANDLE job_;
  HANDLE in_, out_;
  HANDLE written_;  // signalled when an overlapped write completes
  std::atomic<bool> interrupted_{false};
};

}  // namespace

// Anonymous pipes cannot do overlapped I/O, so the command pipe is a named one: created by us
// (first instance, so had anyone made one of that name first, creating ours fails), one
// instance, local clients only.
bool command_pipe(HANDLE& read_end, HANDLE& write_end) {
  static std::atomic<unsigned> serial{0};
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  std::wstring name = L"\\\\.\\pipe\\kvitor-browser-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                      std::to_wstring(serial++) + L"-" + std::to_wstring(now.QuadPart);
  constexpr DWORD BUFFER = 64 * 1024;
  try {
    win::OwnerOnly security;
    write_end = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                   PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, BUFFER, BUFFER, 0,
                                   security.attributes());
  } catch (const std::system_error& e) {
    ::SetLastError(static_cast<DWORD>(e.code().value()));
    write_end = INVALID_HANDLE_VALUE;
  }
  if (write_end == INVALID_HANDLE_VALUE) {
    write_end = nullptr;
    return false;
  }
  read_end = ::CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (read_end == INVALID_HANDLE_VALUE) {
    DWORD error = ::GetLastError();
    read_end = nullptr;
    close_handle(write_end);
    ::SetLastError(error);
    return false;
  }
  return true;
}

bool reply_pipe(HANDLE& read_end, HANDLE& write_end) {
  try {
    win::OwnerOnly security;
    if (::CreatePipe(&read_end, &write_end, security.attributes(), 0)) return true;
  } catch (const std::system_error& e) {
    ::SetLastError(static_cast<DWORD>(e.code().value()));
  }
  read_end = write_end = nullptr;
  return false;
}

std::unique_ptr<Process> spawn(const fs::path& exe, const std::vector<std::string>& args) {
  HANDLE cmd_read = nullptr, cmd_write = nullptr, out_read = nullptr, out_write = nullptr;
  if (!command_pipe(cmd_read, cmd_write)) throw BrowserError("cannot start browser: " + windows_error(::GetLastError()));
  if (!reply_pipe(out_read, out_write)) {
    DWORD e = ::GetLastError();
    close_handle(cmd_read);
    close_handle(cmd_write);
    throw BrowserError("cannot start browser: " + windows_error(e));
  }
  // Only the child's ends become inheritable, and only they are in the handle list.
  ::SetHandleInformation(cmd_read, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  ::SetHandleInformation(out_write, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);

  auto as_number = [](HANDLE h) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h)); };
  std::vector<unsigned char> crt =
      crt_handle_buffer({std::nullopt, std::nullopt, std::nullopt, as_number(cmd_read), as_number(out_write)},
                        sizeof(HANDLE));

  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_buf(attr_size);
  auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  HANDLE inherit[2] = {cmd_read, out_write};
  bool attrs_ok = ::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size);
  attrs_ok = attrs_ok && ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                                     sizeof inherit, nullptr, nullptr);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.cbReserved2 = static_cast<WORD>(crt.size());
  si.StartupInfo.lpReserved2 = crt.data();
  si.lpAttributeList = attrs;

  std::vector<std::string> argv_text;
  argv_text.push_back(utf8(exe));
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::wstring command_line = wide(windows_command_line(argv_text));

  PROCESS_INFORMATION pi{};
  BOOL started = attrs_ok && ::CreateProcessW(exe.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                              EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED, nullptr,
                                              nullptr, &si.StartupInfo, &pi);
  DWORD error = ::GetLastError();
  if (attrs_ok) ::DeleteProcThreadAttributeList(attrs);
  close_handle(cmd_read);
  close_handle(out_write);
  if (!started) {
    close_handle(cmd_write);
    close_handle(out_read);
    throw BrowserError("cannot start browser: " + windows_error(error));
  }

  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
        !::AssignProcessToJobObject(job, pi.hProcess))
      close_handle(job);
  }
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  return std::make_unique<WindowsProcess>(pi.hProcess, pi.dwProcessId, job, cmd_write, out_read);
}

bool running_as_root() { return false; }

bool is_executable(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace detail
}  // namespace kvitor::browser
