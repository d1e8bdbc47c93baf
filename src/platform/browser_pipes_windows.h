// The two pipes of the DevTools channel on Windows (browser_spawn_windows.cpp): both created
// with a descriptor that lets only the current user open them, so no other local user can read
// the login's traffic or send the browser commands.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

namespace kvitor::browser::detail {

// Commands to the browser: a named pipe whose writing end (ours) does overlapped I/O; the
// reading end is for the browser. False (GetLastError tells why) when either cannot be made.
bool command_pipe(HANDLE& read_end, HANDLE& write_end);
// Replies and events from the browser: an anonymous pipe.
bool reply_pipe(HANDLE& read_end, HANDLE& write_end);

}  // namespace kvitor::browser::detail
