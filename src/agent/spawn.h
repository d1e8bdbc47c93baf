// Helper tools started from an argument vector (never through a shell). POSIX only: the macOS
// integration uses them for xattr and caffeinate; they are tested on Linux.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kvitor::spawn {

// Starts argv[0] (a full path) with argv as its arguments, standard input, output and error on
// /dev/null, without waiting. Returns the process id; throws std::system_error when it cannot start.
int start(const std::vector<std::string>& argv);

// Waits up to `limit` for the process to end; when it has not, kills it (SIGKILL).
// Always reaps it. True when it ended by itself.
bool wait_for(int pid, std::chrono::milliseconds limit);

// Asks the process to end (SIGTERM), kills it when it lingers, and reaps it.
void stop(int pid);

}  // namespace kvitor::spawn
