// The HTTP routes of the two origins.
#pragma once

#include <httplib.h>

#include <functional>

#include "state.h"

namespace kvitor::sandbox {

// The agent API, the update manifest and the control API under /_sandbox/.
// `request_shutdown` is called by POST /_sandbox/shutdown after its answer is ready;
// `npd_listener` answers POST /_sandbox/npd-listener (closing and reopening «Мой налог»'s port).
void install_agent_routes(httplib::Server& server, State& state, std::function<void()> request_shutdown,
                          std::function<Reply(const Ordered&)> npd_listener);

// The «Мой налог» API and its login page.
void install_npd_routes(httplib::Server& server, State& state);

}  // namespace kvitor::sandbox
