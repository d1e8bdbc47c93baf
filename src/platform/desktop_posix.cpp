#include "platform/desktop.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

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

bool has_stdout() { return ::fcntl(1, F_GETFD) != -1; }

}  // namespace kvitor::desktop
