// The world's own reading and writing of the services' formats: times, amounts, URLs. Written
// apart from the agent's code, so that the world does not agree with the agent's mistakes.
#pragma once

#include "platform/json.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kvitor::sim {

// An amount in kopecks as «Мой налог» keeps it: a JSON number's decimal form (the shortest that
// reads back as its double) or a decimal text, rounded half away from zero to the kopeck.
// Nothing for anything else.
std::optional<long long> kopecks_of(const json::Json& amount);
// Kopecks as the list's totalAmount gives them back: a number.
double roubles(long long kopecks);

// Unix seconds as Moscow time: "2026-06-09T12:00:00+03:00".
std::string msk(long long unix_seconds);
// Unix milliseconds in UTC with a Z and milliseconds: "2026-06-09T09:00:00.000Z".
std::string utc_ms(long long unix_ms);
// "YYYY-MM-DDThh:mm:ss", a fraction of any length when `fraction` allows it (and one of exactly
// three digits when it demands it), then "Z" or "±hh:mm": Unix milliseconds; nothing otherwise.
enum class Fraction { any, millis };
std::optional<long long> instant(std::string_view text, Fraction fraction = Fraction::any);

// %XX decoded, and "+" as a blank, as a server's query parser reads a value.
std::string query_decoded(std::string_view text);
// %XX decoded, as a path segment.
std::string path_decoded(std::string_view text);
std::map<std::string, std::string> query_of(std::string_view query);

}  // namespace kvitor::sim
