/*
 * Keeps named secrets as JSON in one of three stores, chosen afresh by _backend() on each save,
 * load and remove. Saving lets errors through, while loading and removing swallow them. What
 * load_any() reads passes the content checks in load() before a caller sees it.
 */
#include "agent/vault.h"

#include "agent/paths.h"
#include "agent/secret_check.h"
#include "platform/files.h"

namespace kvitor::vault {

// A non-empty environment value wins over the platform's default and is returned unchecked;
// callers treat a name they do not know as the plain store.
std::string _backend() {
  auto forced = env("KVITOR_AGENT_STORE");
  if (forced && !forced->empty()) return *forced;
  if (IS_MAC) return "keychain";
  if (IS_WINDOWS) return "dpapi";
  return "plain";
}

void save_plain(const std::string& name, const json::Json& value) {
  fs::path target = secret_file(name);
  fs::path temp = target;
  // Only the extension changes, so the temporary file lies in the target's own directory.
  temp.replace_extension(".tmp");
  files::atomic_replace(target, temp, json::dump(value), /*owner_only=*/true);
}

std::optional<json::Json> load_plain(const std::string& name) {
  try {
    auto text = files::read(secret_file(name));
    if (!text) return std::nullopt;
    return json::parse(*text);
  } catch (...) {
    return std::nullopt;
  }
}

void remove_plain(const std::string& name) {
  try {
    files::remove_file(secret_file(name));
  } catch (...) {
  }
}

void save(const std::string& name, const json::Json& value) {
  std::string backend = _backend();
  if (backend == "keychain") {
    keychain::set(name, json::dump(value));
  } else if (backend == "dpapi") {
    dpapi::save_json(secret_file(name), value);
  } else {
    save_plain(name, value);
  }
}

namespace {

// Absent, unreadable and malformed values all come back as nothing. The content is not checked
// here, so callers outside go through load().
std::optional<json::Json> load_any(const std::string& name) {
  try {
    std::string backend = _backend();
    if (backend == "keychain") {
      auto text = keychain::get(name);
      if (!text || text->empty()) return std::nullopt;
      return json::parse(*text);
    }
    if (backend == "dpapi") return dpapi::load_json(secret_file(name));
    return load_plain(name);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<json::Json> load(const std::string& name) {
  auto value = load_any(name);
  if (!value) return std::nullopt;
  // A value that could carry a header of its own into a request is never handed out.
  if (name == AGENT_TOKEN && !secret_check::agent_token(*value)) return std::nullopt;
  // The object test comes first, so session_fault() only ever sees an object; an empty result from
  // it means no fault.
  if (name == SESSION && (!value->is_object() || !secret_check::session_fault(*value).empty())) return std::nullopt;
  return value;
}

// Only the store selected now is touched: a keychain entry stays if the environment has since
// switched to a file store.
void remove(const std::string& name) {
  try {
    std::string backend = _backend();
    if (backend == "keychain") {
      keychain::erase(name);
    } else if (backend == "dpapi") {
      dpapi::wipe(secret_file(name));
    } else {
      remove_plain(name);
    }
  } catch (...) {
  }
}

}  // namespace kvitor::vault
