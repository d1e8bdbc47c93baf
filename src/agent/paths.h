// Where the agent keeps its files, and its settings file.
#pragma once

#include "platform/json.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace kvitor {

namespace fs = std::filesystem;

inline constexpr const char* APP_NAME = "KvitorAgent";

#if defined(__APPLE__)
inline constexpr bool IS_MAC = true;
#else
inline constexpr bool IS_MAC = false;
#endif
#if defined(_WIN32)
inline constexpr bool IS_WINDOWS = true;
#else
inline constexpr bool IS_WINDOWS = false;
#endif

// A data directory the agent must not work in: on Windows one outside the user's profile that
// another user owns, whose rights let other users in, that holds an entry of that kind (they
// could read the log and the outbox, put reports there or hold agent.lock), or whose path runs
// through another user's link. what() tells the seller what to do, in Russian.
struct UnusableDataDir : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Resolved anew at every call; created when missing and, except on Windows, set to mode 700.
// On Windows, outside the profile: one it did not just create is used only when it and every
// entry in it are this user's alone; from then on it is held open, and every call checks that
// the path still leads to it and that its own rights still keep others out.
// Throws std::filesystem::filesystem_error when it cannot be created or chmod-ed,
// UnusableDataDir when it is not this user's alone, std::runtime_error without a home folder.
fs::path data_dir();
// Where data_dir() is, without creating it. KVITOR_AGENT_HOME is taken as it is; LOCALAPPDATA,
// XDG_DATA_HOME and the home folder count only as absolute paths.
fs::path data_dir_location();
// Lets go of the folder data_dir() holds open (Windows, outside the profile), so that it can be
// moved or deleted; the next call takes it anew. For tests that remove the folders they used.
void release_data_dir();
fs::path outbox_file();
// Income requests under way or whose answer was lost (its own file: never read as reports).
fs::path in_flight_file();
fs::path settings_file();
fs::path log_file();
fs::path browser_profile_dir();
fs::path secret_file(const std::string& name);
fs::path lock_file();
fs::path self_test_file();

// The user's home folder: HOME (USERPROFILE on Windows) when it is an absolute path, else the
// account's home from the user database (on Windows the profile's known folder); throws
// std::runtime_error, in Russian, without one.
fs::path home_dir();
// An environment variable, or nothing when unset. Wide API on Windows; UTF-8 result.
std::optional<std::string> env(const char* name);
// A path from UTF-8 text, so Cyrillic folder names survive on Windows.
fs::path utf8_path(const std::string& text);

// Never fails: a missing, unreadable or non-object file gives an empty object.
json::Json load_settings();
// A file of the data directory that keeps work not yet done (reports, incomes in flight): nothing
// when it is missing. One that is empty or blank, cannot be read, is not JSON or is not `usable`
// is set aside (files::set_aside) and logged, then taken as missing: it is never written over.
std::optional<json::Ordered> read_work_file(const fs::path& file, bool (*usable)(const json::Ordered&));
// Replaces the file's contents in place; errors propagate.
void save_settings(const json::Json& settings);

}  // namespace kvitor
