// macOS: launch agent, placement check, quarantine mark and caffeinate.
#include "agent/system.h"

#include "agent/spawn.h"
#include "platform/files.h"

#include <mach-o/dyld.h>

#include <cerrno>
#include <filesystem>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <unistd.h>

// Where xattr and caffeinate live; the tests of this file on Linux point it at stand-ins.
#ifndef KVITOR_MAC_TOOLS
#define KVITOR_MAC_TOOLS "/usr/bin"
#endif

namespace kvitor {

namespace fs = std::filesystem;

fs::path executable_path() {
  std::uint32_t size = 1024;
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) {  // too small: size now holds what is needed
    buf.assign(size, '\0');
    if (_NSGetExecutablePath(buf.data(), &size) != 0) throw std::runtime_error("_NSGetExecutablePath");
  }
  char* real = ::realpath(buf.c_str(), nullptr);  // the dyld path may hold symlinks
  if (!real) throw std::system_error(errno, std::generic_category(), "realpath");
  fs::path result(real);
  std::free(real);
  return result;
}

bool autostart_enabled() {
  std::error_code ec;
  return fs::exists(_mac_plist(), ec);
}

void set_autostart(bool enabled) {
  fs::path file = _mac_plist();
  if (!enabled) {
    files::remove_file(file);
    return;
  }
  std::string problem = mac_location_problem();
  if (!problem.empty()) throw std::runtime_error(problem);
  fs::create_directories(file.parent_path());
  fs::path temp = file;
  temp += ".tmp";
  files::atomic_replace(file, temp, mac_plist(LABEL(), executable_command()));
}

std::string mac_location_problem() { return location_problem(executable_path().string()); }

void mac_clear_quarantine() {
  try {
    if (!mac_location_problem().empty()) return;  // the temporary copy is read-only
    fs::path app = mac_app_folder(executable_path());
    if (app.empty()) return;
    int pid = spawn::start({KVITOR_MAC_TOOLS "/xattr", "-dr", "com.apple.quarantine", app.string()});
    spawn::wait_for(pid, std::chrono::seconds(30));
  } catch (...) {
    // a convenience: failing to start the tool or a time-out changes nothing else
  }
}

void SleepGuard::set(bool enabled) {
  if (enabled == active) return;
  if (enabled) {
    // -w: caffeinate ends by itself when this process ends, however it ends.
    process = spawn::start({KVITOR_MAC_TOOLS "/caffeinate", "-i", "-w", std::to_string(::getpid())});
  } else if (process != 0) {
    spawn::stop(process);
    process = 0;
  }
  active = enabled;
}

}  // namespace kvitor
