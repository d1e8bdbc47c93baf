// The two HTML pages: the «Мой налог» login page and the sandbox's own state page.
#pragma once

#include <string>

#include "state.h"

namespace kvitor::sandbox {

// The cabinet's login page. Its script keeps a device id in localStorage, starts an SMS
// challenge and verifies the code the way the real cabinet does; "?auto=1" logs in on load
// (with "phone" and "code" parameters, or defaults).
std::string login_page(const Config& config, const std::string& agent_url);

// A small Russian page with the state and a form to queue a receipt.
std::string state_page(const Ordered& snapshot);

}  // namespace kvitor::sandbox
