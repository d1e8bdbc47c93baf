// Systems other than macOS and Windows: no autostart, no sleep guard.
#include "agent/system.h"

namespace kvitor {

// Linux names the running program's file here, with every link resolved.
std::filesystem::path executable_path() { return std::filesystem::read_symlink("/proc/self/exe"); }

bool autostart_enabled() { return false; }

void set_autostart(bool) {}

std::string mac_location_problem() { return ""; }

void mac_clear_quarantine() {}

void SleepGuard::set(bool enabled) { active = enabled; }

}  // namespace kvitor
