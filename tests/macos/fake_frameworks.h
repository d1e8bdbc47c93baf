// In-memory stand-ins for the framework calls the macOS code makes, so that it runs on Linux:
// Core Foundation objects with reference counts, a Keychain of generic passwords keyed by
// service and account that answers with the Security framework's result codes, and dyld's
// _NSGetExecutablePath. Declarations are cmake/macos-sdk's, the same the macOS build uses.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvitor::fake_mac {

// Core Foundation objects created and not yet released (the framework's constants excluded).
long live_objects();
// Wrong uses seen since the last reset: a release too many, CFRelease(NULL), a wrong type.
std::vector<std::string> misuse();

// The Keychain's generic passwords: (service, account) -> password bytes.
using Items = std::map<std::pair<std::string, std::string>, std::string>;
Items& keychain();
// Every SecItem call answers `status` from now on (a locked keychain over SSH, a denied prompt),
// or behaves normally again with nullopt.
void refuse_with(std::optional<OSStatus> status);
// The dictionaries the SecItem calls were given, as "key=value" texts in key order, one per call
// ("SecItemUpdate query: ..."), for checks of what the code asks for.
std::vector<std::string>& calls();

// What _NSGetExecutablePath reports (before symlinks are resolved).
void set_executable_path(const std::string& path);

// Clears items, calls, misuse, the refusal; the object count is left alone.
void reset();

}  // namespace kvitor::fake_mac
