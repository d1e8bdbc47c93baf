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

using Roles = std::map<std::string, std::function<int()>>;

// When the command line names a role, runs it and gives its exit status; otherwise nothing.
std::optional<int> run_role(int argc, char** argv, const Roles& roles);

// Starts this program again in `role` and waits for it; returns its exit status. A child still
// running after `timeout` is killed and the call throws.
int run_self(const std::string& role, std::chrono::milliseconds timeout = std::chrono::seconds(120));

// Starts `exe` with the command-line `arguments` (after its own quoted path) and waits for it;
// returns its exit status. With no_std_handles the child gets INVALID_HANDLE_VALUE for standard
// input, output and error, as a program started from Explorer or the Run key has none; with an
// `output` file instead, standard output and error go there (created anew).
// A child still running after `timeout` is killed and the call throws.
int run_program(const std::filesystem::path& exe, const std::wstring& arguments,
                std::chrono::milliseconds timeout = std::chrono::seconds(120), bool no_std_handles = false,
                const std::filesystem::path& output = {});

// Runs a copy of this program (at `copy`) in `role`, as run_self does for the program itself.
int run_copy(const std::filesystem::path& copy, const std::string& role,
             std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace kvitor::test
