// Only macOS has the Keychain; a forced "keychain" store elsewhere cannot save and reads nothing.
#include "agent/vault.h"

#include <stdexcept>

namespace kvitor::keychain {

void set(const std::string&, const std::string&) {
  throw std::runtime_error("Связка ключей доступна только в macOS");
}
std::optional<std::string> get(const std::string&) { return std::nullopt; }
void erase(const std::string&) {}
std::string implementation() { return "none"; }

}  // namespace kvitor::keychain
