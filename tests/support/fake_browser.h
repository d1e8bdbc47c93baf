// This test program playing a Chromium-family browser on the DevTools pipe, for the driver's
// tests: started by the driver (with --remote-debugging-pipe), it reads commands from
// descriptor 3 and answers them on descriptor 4, where the real browser does.
#pragma once

namespace kvitor::test {

// Answers every command until the pipe closes or Browser.close: Browser.getVersion with the
// product "Fake/1.0", anything else with an empty result, except
//   Test.huge: an answer of 20 MiB;
//   Test.deep: an answer nested 1000 deep;
//   Test.deaf: answered, and from then on nothing is read.
// Returns the exit status.
int play_browser();

}  // namespace kvitor::test
