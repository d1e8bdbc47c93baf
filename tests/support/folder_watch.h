// Watches one folder's files for a test or a benchmark: every file opened for writing and closed,
// created, renamed, removed or changed in its rights, by any process, from the moment of
// construction (Linux's inotify; elsewhere the constructor throws). Nothing is missed between two
// takes: the kernel queues the events as the calls happen.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kvitor::test {

struct FolderChanges {
  // In order, "<name>: <what>" (what: written, created, renamed away, renamed here, removed,
  // rights changed).
  std::vector<std::string> events;
  // Writes per file: each time a file was opened for writing and closed, under the name a rename
  // then gave it (a temp file renamed over its target counts for the target).
  std::map<std::string, int> writes;
  int total_writes() const;
  bool none() const { return events.empty(); }
  // "in-flight.json 3, outbox.json 2", or "nothing".
  std::string summary() const;
};

class FolderWatch {
 public:
  explicit FolderWatch(const std::filesystem::path& folder);
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // What happened since construction or the last take, leaving out the files `ignore` names.
  FolderChanges take(const std::function<bool(const std::string&)>& ignore = {});

 private:
  int fd_ = -1;
};

// The agent's log and its rotated files ("agent.log", "agent.1.log"): written as it works, never
// a durable write.
bool agent_log_name(const std::string& name);

}  // namespace kvitor::test
