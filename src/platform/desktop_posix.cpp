#include "platform/desktop.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

extern char** environ;

namespace kvitor::desktop {

void open_url(const std::string& url) {
#ifdef __APPLE__
  const char* tool = "/usr/bin/open";
#else
  const char* tool = "xdg-open";
#endif
  // "--" is not understood by every opener: refuse anything that is not a web address instead.
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return;
  std::string arg = url;
  char* argv[] = {const_cast<char*>(tool), arg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, tool, nullptr, nullptr, argv, environ) != 0) return;
  // Reap it in the background so no zombie is left behind.
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

namespace {
// Decided before main: once descriptor 1 is closed, the first file or pipe the program opens
// (Tcl, the browser's pipes) gets it, and later checks would take that for standard output.
// /dev/null then holds the slot so nothing written to "stdout" lands in such a file.
const bool STDOUT_AT_START = [] {
  if (::fcntl(1, F_GETFD) != -1) return true;
  int fd = ::open("/dev/null", O_WRONLY);
  if (fd == 0) fd = ::open("/dev/null", O_WRONLY);  // stdin was closed too: it keeps this one
  if (fd > 1) {
    ::dup2(fd, 1);
    ::close(fd);
  }
  return false;
}();
}  // namespace

bool has_stdout() { return STDOUT_AT_START; }

}  // namespace kvitor::desktop
