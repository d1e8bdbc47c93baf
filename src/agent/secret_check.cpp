#include "agent/secret_check.h"

#include <cstdint>

namespace kvitor::secret_check {
namespace {

bool printable(std::string_view value, bool blank_allowed) {
  // Only the blank, 0x20, depends on the flag: a tab, a line break or a byte above 0x7e fails in
  // both modes.
  for (unsigned char c : value)
    if (c < (blank_allowed ? 0x20 : 0x21) || c > 0x7e) return false;
  return true;
}

// A member that must be a JSON string.
const std::string* string_member(const json::Json& object, std::string_view key) {
  const json::Json* v = json::member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace

bool token(std::string_view value) {
  return !value.empty() && value.size() <= TOKEN_MAX && printable(value, false);
}

bool device_id(std::string_view value) {
  return !value.empty() && value.size() <= DEVICE_ID_MAX && printable(value, true);
}

bool inn(std::string_view value) {
  if (value.size() != 10 && value.size() != 12) return false;
  for (char c : value)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string inn_of(const json::Json* value) {
  if (!value) return "";
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    return inn(text) ? text : "";
  }
  if (!value->is_number_integer() || (!value->is_number_unsigned() && value->get<std::int64_t>() < 0)) return "";
  std::string digits = std::to_string(value->get<std::uint64_t>());
  if (digits.size() == 9 || digits.size() == 11) digits.insert(0, "0");
  return inn(digits) ? digits : "";
}

std::string session_fault(const json::Json& session) {
  const std::string* t = string_member(session, "token");
  if (!t || !token(*t)) return "токен";
  const std::string* r = string_member(session, "refresh_token");
  if (!r || !token(*r)) return "токен обновления";
  const std::string* d = string_member(session, "device_id");
  if (!d || !device_id(*d)) return "идентификатор устройства";
  if (inn_of(json::member(session, "inn")).empty()) return "ИНН";
  return "";
}

bool agent_token(const json::Json& stored) {
  return stored.is_string() && token(stored.get_ref<const std::string&>());
}

}  // namespace kvitor::secret_check
