#include "agent/vault.h"

#include "agent/paths.h"
#include "platform/files.h"

namespace kvitor::vault {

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

std::optional<json::Json> load(const std::string& name) {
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
