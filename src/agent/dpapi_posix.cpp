// DPAPI exists only on Windows: here the store refuses to write and reads nothing.
#include "agent/vault.h"

#include "platform/files.h"

#include <stdexcept>

namespace kvitor::dpapi {

namespace {
// [[noreturn]] is what lets the string-returning functions below end without a return statement.
[[noreturn]] void unavailable() { throw std::runtime_error("DPAPI доступен только в Windows"); }
}  // namespace

std::string protect(const std::string&) { unavailable(); }
std::string unprotect(const std::string&) { unavailable(); }
std::string _protect(const std::string&, const std::string&) { unavailable(); }
std::string _unprotect(const std::string&, const std::string&) { unavailable(); }

// protect() throws, so the path is never touched.
void save_json(const std::filesystem::path&, const json::Json& value) { protect(json::dump(value)); }

// Gives nullopt whether or not the file exists: unprotect() throws for one that was read, and the
// catch turns that into "nothing stored".
std::optional<json::Json> load_json(const std::filesystem::path& path) {
  try {
    auto bytes = files::read(path);
    if (!bytes) return std::nullopt;
    return json::parse(unprotect(*bytes));
  } catch (...) {
    return std::nullopt;
  }
}

void wipe(const std::filesystem::path& path) { files::remove_file(path); }

}  // namespace kvitor::dpapi
