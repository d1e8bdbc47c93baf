// Small helpers of the sandbox: time texts, random ids, HTML escaping, JSON answers.
#pragma once

#include <string>

#include "platform/json.h"

namespace kvitor::sandbox {

using Json = json::Json;
using Ordered = json::Ordered;

inline constexpr const char* JSON_TYPE = "application/json; charset=utf-8";
inline constexpr const char* HTML_TYPE = "text/html; charset=utf-8";

// What a handler answers: a status and a body of some content type.
struct Reply {
  int status = 200;
  std::string body;
  std::string type = JSON_TYPE;
};

Reply json_reply(int status, const Ordered& body);
// {"detail": text}, the agent API's error shape.
Reply detail_reply(int status, const std::string& detail);
// {"code": code, "message": text}, the «Мой налог» error shape.
Reply npd_error(int status, const std::string& code, const std::string& message);

// Moscow time (UTC+03:00) of a Unix time: 2026-12-15T15:04:05+03:00.
std::string msk_time(long long unix_seconds);
long long unix_now();
long long unix_now_ms();
// UTC with a Z, as «Мой налог» gives times back in its lists: 2026-12-15T12:04:05Z, or with
// milliseconds: 2026-12-15T12:04:05.123Z.
std::string utc_time(long long unix_ms, bool with_ms = false);
// With microseconds, as the income list gives registerTime: 2026-12-15T12:04:05.123000Z.
std::string utc_time_us(long long unix_ms);
// "YYYY-MM-DDThh:mm:ss[.fff](Z|±hh:mm)" as Unix milliseconds; nothing for anything else.
// `strict`: exactly milliseconds and an offset, as the income list's bounds must be.
std::optional<long long> parse_time(const std::string& text, bool strict = false);

// `n` random characters of [0-9a-z].
std::string random_text(std::size_t n);
// A random version-4 UUID text.
std::string random_uuid();

std::string html_escape(const std::string& text);

// Parses a request body as JSON keeping member order; nothing when it is not JSON.
std::optional<Ordered> parse_ordered(const std::string& text);

}  // namespace kvitor::sandbox
