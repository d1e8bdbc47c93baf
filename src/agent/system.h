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

// macOS: the launch-agent file exists. Windows: the Run value can be read. Elsewhere: the
// autostart desktop entry exists and is not hidden or disabled.
bool autostart_enabled();
// Registers or removes the login item. Throws on failure (std::system_error with the system's
// message, or the location problem on macOS). Turning it off when it is off succeeds.
// Elsewhere: writes or deletes the autostart desktop entry (_autostart_file()).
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
  // Elsewhere: a systemd-logind inhibitor ("idle:sleep", mode "block") held by this process;
  // where there is none (no system bus, no logind, refused) it throws std::runtime_error with
  // the reason and leaves the guard off.
  void set(bool enabled);

  bool active = false;
  int process = 0;  // macOS: the caffeinate child's process id; 0 when none
  // Elsewhere: the inhibitor's descriptor, -1 when none. The system closes it when the process
  // ends, however it ends, and logind then drops the inhibitor.
  int inhibitor = -1;
};

// True when this is the first running agent of this user: no other holds the lock on the data
// directory (lock_data_dir), and on Windows none of this logon session holds the mutex either.
// What it takes is held until the process ends. An unusable data directory throws.
bool single_instance();
// Takes the lock on "agent.lock" in the data directory, held until the process ends: one agent
// per data directory, also for two logon sessions of one user on Windows (which share the data
// directory but not a session's mutex). False when another process (or another call) holds it.
bool lock_data_dir();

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

// The freedesktop autostart entry: $XDG_CONFIG_HOME/autostart (an absolute XDG_CONFIG_HOME only,
// else home + ".config/autostart") + LABEL() + ".desktop".
std::filesystem::path _autostart_file();
// A desktop entry's Exec value for `command`: "%" doubled, an argument with a reserved character
// (or an empty one) in double quotes with `"`, `` ` ``, `$` and `\` escaped inside, then the
// whole escaped as a key-file string (backslash, line break, tab and carriage return).
std::string desktop_exec(const std::vector<std::string>& command);
// The autostart desktop entry that starts `command` at login.
std::string autostart_entry(const std::vector<std::string>& command);
// Whether an autostart desktop entry's text starts its program: not when its [Desktop Entry]
// group says Hidden=true or X-GNOME-Autostart-enabled=false.
bool autostart_entry_enabled(const std::string& text);

inline constexpr const char* LOCATION_PROBLEM =
    "Перенесите «KvitorAgent» в папку «Программы» (Applications), запустите оттуда и включите "
    "автозапуск снова.";
// LOCATION_PROBLEM when the program path lies in "/AppTranslocation/" or "/Volumes/"; else "".
std::string location_problem(const std::string& program_path);

// The application folder three levels above the program (…/Name.app/Contents/MacOS/program
// gives …/Name.app); empty when that folder's name does not end in ".app".
std::filesystem::path mac_app_folder(const std::filesystem::path& program);

}  // namespace kvitor
