/*
 * Runs a shell command through popen, gathering its standard output and exit status in status_of,
 * on which output_of and xpath build.
 */
#include "support/shell.h"

#include <cstdio>
#include <sys/wait.h>

namespace kvitor::test {

int status_of(const std::string& command, std::string* output) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // This is a wait status, not an exit code: "exit 3" yields 3 below, a shell ended by a signal
  // yields -1.
  int status = ::pclose(p);
  if (output) *output = out;
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string output_of(const std::string& command) {
  std::string out;
  status_of(command, &out);
  return out;
}

std::string xpath(const std::string& file, const std::string& expression) {
  std::string out = output_of("xmllint --xpath '" + expression + "' '" + file + "' 2>&1");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace kvitor::test
