// A check of the built program for build pipelines and support: Tcl/Tk, the secret store in
// use and the browsers, without a window and without touching any secret.
#pragma once

#include "platform/json.h"

namespace kvitor {

// A channel's error text as the report shows it.
std::string short_error(const std::string& text);
// Builds the report (members in their fixed order).
json::Ordered self_test_report();
// Prints or writes the report; returns the exit status (0 passed, 1 failed).
int self_test();

}  // namespace kvitor
