// Test knobs: environment variables that only tests set, to shorten waits and time-outs or to
// start the browser for a closed test network. This is their one list. A shipped program ignores
// every one of them (a seller's environment must not be able to shorten a proof of absence); the
// test programs and the dev and sanitizer builds read them.
#pragma once

#include <optional>
#include <string>

namespace kvitor::knobs {

// A factor in (0, 1] for every wait on a receipt's road and the cycle interval.
inline constexpr const char* WAIT_SCALE = "KVITOR_WAIT_SCALE";
// A factor in (0, 1] for every network time-out.
inline constexpr const char* TIMEOUT_SCALE = "KVITOR_TIMEOUT_SCALE";
// "1": the browser starts with the flags that keep it off the network by itself.
inline constexpr const char* BROWSER_TEST_FLAGS = "KVITOR_BROWSER_TEST_FLAGS";

inline constexpr const char* ALL[] = {WAIT_SCALE, TIMEOUT_SCALE, BROWSER_TEST_FLAGS};

// Whether this program reads the knobs. Decided when it is linked: the shipped agent of a
// release build links the variant that answers false (src/knobs.cpp, CMakeLists.txt).
bool live();

// The knob's value; nothing when it is unset, when `name` is not in ALL, or when knobs are off.
std::optional<std::string> get(const char* name);

// A knob read as a factor in (0, 1]; 1 when it is unset, not such a number, or knobs are off.
double factor(const char* name);

}  // namespace kvitor::knobs
