#include "support/processes.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace kvitor::test {

namespace {

// A process may end while its /proc file is read: the read then fails with ESRCH, which
// libstdc++ reports by throwing.
std::string read_proc_file(const std::string& path) {
  try {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

std::vector<Proc> processes() {
  std::vector<Proc> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    const std::string dir = "/proc/" + std::string(e->d_name);
    std::string text = read_proc_file(dir + "/stat");
    auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    Proc p;
    p.pid = static_cast<int>(pid);
    if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &p.state, &p.ppid, &p.pgrp) != 3) continue;
    p.cmdline = read_proc_file(dir + "/cmdline");
    out.push_back(p);
  }
  ::closedir(d);
  return out;
}

}  // namespace kvitor::test
