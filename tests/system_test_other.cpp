// Systems other than macOS and Windows: autostart and the sleep guard are absent.
#include "agent/system.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>

using namespace kvitor;
namespace fs = std::filesystem;

TEST(Autostart, AlwaysOffAndSwitchingItChangesNothing) {
  fs::path root = test::make_temp_dir();
  test::ScopedEnv home("HOME", root.string());
  test::ScopedEnv xdg("XDG_CONFIG_HOME", (root / ".config").string());
  EXPECT_FALSE(autostart_enabled());
  for (bool on : {true, true, false, false, true}) {
    EXPECT_NO_THROW(set_autostart(on));
    EXPECT_FALSE(autostart_enabled());
  }
  EXPECT_TRUE(fs::is_empty(root));  // no launch agent, no desktop entry, nothing
  fs::remove_all(root);
}

TEST(Placement, NoProblemAndNoQuarantineWork) {
  EXPECT_EQ(mac_location_problem(), "");
  EXPECT_NO_THROW(mac_clear_quarantine());
}

TEST(SleepGuard, OnlyRecordsTheStateAndStartsNothing) {
  SleepGuard guard;
  EXPECT_FALSE(guard.active);
  for (bool on : {true, true, false, false, true}) {
    guard.set(on);
    EXPECT_EQ(guard.active, on);
    EXPECT_EQ(guard.process, 0);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // this process has no child at all
    EXPECT_EQ(errno, ECHILD);
  }
}
