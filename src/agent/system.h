// Operating-system integration: autostart at login, macOS placement and quarantine,
// the sleep guard and the one-agent-per-user check. The platform choice is made by the
// build (system_windows.cpp, system_mac.cpp, system_other.cpp); system.cpp holds the
// pure parts that every platform shares and that are tested everywhere.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kvitor {

// ---- Implemented per platform ----

// The running program's resolved full path, asked of the operating system (never argv[0]).
// Throws when the system cannot tell.
std::filesystem::path executable_path();

// macOS: the launch-agent file exists. Windows: the Run value can be read. Elsewhere: false.
bool autostart_enabled();
// Registers or removes the login item. Throws on failure (std::system_error with the system's
// message, or the location problem on macOS). Turning it off when it is off succeeds.
// Elsewhere: does nothing.
void set_autostart(bool enabled);

// macOS: the placement text when the program runs from Gatekeeper's temporary copy or a disk
// image, so autostart must not point at it; "" otherwise and on every other system.
std::string mac_location_problem();
// macOS: removes the quarantine mark from the application folder (bounded to 30 s).
// Never fails; does nothing elsewhere.
void mac_clear_quarantine();

// Keeps the computer from idle sleep while on. Not thread-safe: used from the window's thread.
class SleepGuard {
 public:
  // Does nothing when `enabled` is the state it already has.
  // macOS: a failure to start caffeinate propagates and leaves the guard off.
  void set(bool enabled);

  bool active = false;
  int process = 0;  // macOS: the caffeinate child's process id; 0 when none
};

// True when this is the first running agent of this user (Windows: per logon session;
// elsewhere: per data directory). The lock is held until the process ends.
// Elsewhere, an unusable data directory throws.
bool single_instance();

// ---- Shared, pure ----

// The autostart command: the running program's resolved path (UTF-8) and "--minimized".
std::vector<std::string> executable_command();

// Reverse-DNS launch-agent label for a host: "kvitor.ru" -> "ru.kvitor.agent".
std::string launch_label(const std::string& host);
// The launch-agent label of this build, from the service origin's host.
std::string LABEL();

// The launch-agent file: home + "Library/LaunchAgents/" + LABEL() + ".plist".
std::filesystem::path _mac_plist();
// The launch-agent property list (XML, keys sorted, every string escaped).
std::string mac_plist(const std::string& label, const std::vector<std::string>& program_arguments);

// The Windows Run value (UTF-8): each element in double quotes, joined by one blank.
std::string run_value(const std::vector<std::string>& command);

inline constexpr const char* LOCATION_PROBLEM =
    "Перенесите «KvitorAgent» в папку «Программы» (Applications), запустите оттуда и включите "
    "автозапуск снова.";
// LOCATION_PROBLEM when the program path lies in "/AppTranslocation/" or "/Volumes/"; else "".
std::string location_problem(const std::string& program_path);

// The application folder three levels above the program (…/Name.app/Contents/MacOS/program
// gives …/Name.app); empty when that folder's name does not end in ".app".
std::filesystem::path mac_app_folder(const std::filesystem::path& program);

}  // namespace kvitor
