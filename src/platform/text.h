// Small text helpers shared by the agent's modules.
#pragma once

#include <string>

namespace kvitor::text {

// Without surrounding blanks (spaces, tabs, line breaks).
std::string trim(const std::string& s);
// A moment (Unix seconds) as local time in a strftime pattern, e.g. "%H:%M:%S".
std::string local_time(double seconds, const char* pattern);

}  // namespace kvitor::text
