// Small text helpers shared by the agent's modules.
#pragma once

#include <cstddef>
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

}  // namespace kvitor::text
