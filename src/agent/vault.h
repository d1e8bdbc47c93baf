// The two secrets: Keychain on macOS, DPAPI files on Windows, owner-only files elsewhere.
#pragma once

#include "platform/json.h"

#include <filesystem>
#include <optional>
#include <string>

namespace kvitor::vault {

inline constexpr const char* SERVICE = "KvitorAgent";
inline constexpr const char* AGENT_TOKEN = "agent-token";
inline constexpr const char* SESSION = "npd-session";

// "keychain", "dpapi", "plain", or the forced value of KVITOR_AGENT_STORE.
std::string _backend();

// Stores the value's JSON text; errors propagate.
void save(const std::string& name, const json::Json& value);
// Never throws: nothing when absent or unreadable, and nothing for an agent token or a session
// whose values fail their checks (secret_check.h).
std::optional<json::Json> load(const std::string& name);
// Removing an absent secret is fine; never throws.
void remove(const std::string& name);

// The plain store (also used for any unknown backend name).
void save_plain(const std::string& name, const json::Json& value);
std::optional<json::Json> load_plain(const std::string& name);
void remove_plain(const std::string& name);

}  // namespace kvitor::vault

namespace kvitor::dpapi {

// DPAPI with the agent's entropy; elsewhere they throw "DPAPI доступен только в Windows".
std::string protect(const std::string& bytes);
std::string unprotect(const std::string& bytes);
void save_json(const std::filesystem::path& path, const json::Json& value);
std::optional<json::Json> load_json(const std::filesystem::path& path);
void wipe(const std::filesystem::path& path);

// protect/unprotect under another entropy value, so that checks can make a file that the
// store must refuse; the store itself always uses its own constant.
std::string _protect(const std::string& bytes, const std::string& entropy);
std::string _unprotect(const std::string& bytes, const std::string& entropy);

}  // namespace kvitor::dpapi

namespace kvitor::keychain {

// The login keychain's generic passwords (service SERVICE, account = name); macOS only.
void set(const std::string& name, const std::string& text);
std::optional<std::string> get(const std::string& name);
void erase(const std::string& name);
// An identifier of the credential store implementation, for the self-test.
std::string implementation();

}  // namespace kvitor::keychain
