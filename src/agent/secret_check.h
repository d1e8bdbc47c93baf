// What a secret value may look like before the agent sends or stores it. Tokens and the device
// id go into HTTP headers and request bodies: a line break in one would add a header of its
// own, so every value is checked where it comes in (captured at the login, taken from a
// refresh, loaded from the vault), never only where it is sent.
#pragma once

#include "platform/json.h"

#include <string>
#include <string_view>

namespace kvitor::secret_check {

inline constexpr std::size_t TOKEN_MAX = 8192;
inline constexpr std::size_t DEVICE_ID_MAX = 256;

// 1 to 8192 printable ASCII characters, no blanks (the agent token, the access and refresh tokens).
bool token(std::string_view value);
// 1 to 256 printable ASCII characters.
bool device_id(std::string_view value);
// 10 (an organisation) or 12 (a person) decimal digits.
bool inn(std::string_view value);
// The INN a JSON value stands for, as its 10 or 12 digits, the one form INNs are compared in: a
// text passing `inn` as it is; a whole number as the INN it was written from, which lost its
// leading zero if it had one (regions 01–09: 9 digits give 10, 11 give 12). "" for a value that
// cannot be an INN (absent, null, another length, a sign, a fraction, letters, blanks): not given.
std::string inn_of(const json::Json* value);

// The first member of a session record that fails its check, in Russian for the seller
// ("токен", "токен обновления", "идентификатор устройства", "ИНН"); "" when all pass.
std::string session_fault(const json::Json& session);
// The agent token as the vault holds it: a JSON string that passes `token`.
bool agent_token(const json::Json& stored);

}  // namespace kvitor::secret_check
