// The machine's processes as /proc shows them, for tests that check what a browser left behind.
#pragma once

#include <string>
#include <vector>

namespace kvitor::test {

struct Proc {
  int pid = 0;
  int ppid = 0;
  int pgrp = 0;
  char state = '?';
  std::string cmdline;  // arguments separated by NUL
};

// Every process readable now; one that ends while it is read is left out.
std::vector<Proc> processes();

}  // namespace kvitor::test
