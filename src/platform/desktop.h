// Desktop conveniences.
#pragma once

#include <string>

namespace kvitor::desktop {

// Opens the URL in the system's default browser, without waiting and without a shell.
// Failures are ignored: there is nothing the agent can do about a missing browser.
void open_url(const std::string& url);

// True when the process started with a usable standard output (a windowed build started
// without a console has none). Decided once, at start.
bool has_stdout();

}  // namespace kvitor::desktop
