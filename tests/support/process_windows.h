// A second process for Windows tests: the test program starts itself again in a named role.
// A test file that uses it has its own main(), which gives the role a chance first:
//
//   int main(int argc, char** argv) {
//     if (auto status = kvitor::test::run_role(argc, argv, {{"hold-mutex", hold_mutex}})) return *status;
//     testing::InitGoogleTest(&argc, argv);
//     return RUN_ALL_TESTS();
//   }
//
// and a test calls run_self("hold-mutex"). The child inherits the environment (ScopedEnv
// values such as KVITOR_AGENT_HOME included): hand it its data that way.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kvitor::test {

// A started program that the test owns: it ends with the test at the latest (a job object
// kills it when the handle closes), and the test can end it the hard way at any moment.
class Process {
 public:
  // Starts `exe` with the command-line `arguments` (after its own quoted path). With
  // no_std_handles the child gets INVALID_HANDLE_VALUE for standard input, output and error, as
  // a program started from Explorer or the Run key has none; with an `output` file instead,
  // standard output and error go there (created anew). Throws std::runtime_error.
  Process(const std::filesystem::path& exe, const std::wstring& arguments, bool no_std_handles = false,
          const std::filesystem::path& output = {});
  ~Process();  // terminates it if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Its exit status once it ended within `timeout`; nothing while it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // TerminateProcess, as Task Manager's "End task" or `taskkill /F` does: no code of the
  // program runs any more. Returns once the process is gone.
  void kill();

 private:
  void* process_ = nullptr;
  void* job_ = nullptr;
};

using Roles = std::map<std::string, std::function<int()>>;

// When the command line names a role, runs it and gives its exit status; otherwise nothing.
std::optional<int> run_role(int argc, char** argv, const Roles& roles);

// Starts this program again in `role` and waits for it; returns its exit status. A child still
// running after `timeout` is killed and the call throws.
int run_self(const std::string& role, std::chrono::milliseconds timeout = std::chrono::seconds(120));

// Starts `exe` as Process does and waits for it; returns its exit status. A child still running
// after `timeout` is killed and the call throws.
int run_program(const std::filesystem::path& exe, const std::wstring& arguments,
                std::chrono::milliseconds timeout = std::chrono::seconds(120), bool no_std_handles = false,
                const std::filesystem::path& output = {});

// The shipped program, <build>/dist/bin/kvitor-agent.exe, as a program of this build sees it
// under wine (the Linux root is drive Z:).
std::filesystem::path agent_exe();
// The same program reading the test knobs (KVITOR_WAIT_SCALE, …), which the shipped one ignores:
// <build>/test-agent/bin/kvitor-agent-test.exe.
std::filesystem::path test_agent_exe();

// Runs a copy of this program (at `copy`) in `role`, as run_self does for the program itself.
int run_copy(const std::filesystem::path& copy, const std::string& role,
             std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace kvitor::test
