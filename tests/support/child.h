// A child process (by default this test binary again, as a stand-in for the agent) with its
// standard input and output on pipes. The destructor kills it.
#pragma once

#include <string>
#include <vector>

namespace kvitor::test {

class Child {
 public:
  // `extra_env` entries ("NAME=value") replace inherited ones; `program` defaults to this binary.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
        const std::string& program = "");
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The child's next line; "" when it closed its output or stayed silent for a minute.
  std::string line();
  // SIGKILL and reap: the way a crash ends the agent.
  void kill_now();
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
};

}  // namespace kvitor::test
