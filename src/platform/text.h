// Small text helpers shared by the agent's modules.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kvitor::text {

// Without surrounding blanks (spaces, tabs, line breaks).
std::string trim(const std::string& s);
// Outside text (a server's message, an error text, an id) made fit for one log line: line
// breaks, tabs and other control characters (C0, DEL, C1, U+2028/U+2029) become blanks, and
// text longer than max_chars characters is cut there and ends with "…".
inline constexpr std::size_t ONE_LINE_MAX = 500;
std::string one_line(std::string_view s, std::size_t max_chars = ONE_LINE_MAX);
// A moment (Unix seconds) as local time in a strftime pattern, e.g. "%H:%M:%S".
std::string local_time(double seconds, const char* pattern);
// A decimal number as JSON and C write it: optional sign, digits with an optional "." and
// fraction, optional exponent; read with "." whatever the locale, correctly rounded. Nothing
// for any other text (blanks, hex, "inf", "nan", a comma) and for a value beyond a double's
// range: overflow, or a non-zero number that would come back as zero or subnormal.
// (macOS's libc++ has no std::from_chars for floating point: every system goes through this.)
std::optional<double> to_double(std::string_view s);

}  // namespace kvitor::text
