// Linux: the autostart desktop entry read by a real freedesktop implementation (GLib's), and the
// sleep guard against a private system bus with a logind stand-in.
// This binary doubles as the agent: "--set-autostart" registers itself, "--minimized" (what the
// entry starts) records how it was started, "--sleep-guard" holds the guard until killed.
#include "agent/spawn.h"
#include "agent/system.h"
#include "support/child.h"
#include "support/logind.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

using namespace kvitor;
using test::Child;
using test::ScopedEnv;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty text, which the polling loop in
// DesktopStartsTheProgramFromTheEntry relies on.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Points HOME and XDG_CONFIG_HOME into a temporary folder, so the real autostart folder of the
// user stays untouched. root must be declared first, since the members after it are built from it.
class Autostart : public ::testing::Test {
 protected:
  fs::path root = test::make_temp_dir();
  ScopedEnv home{"HOME", (root / "home").string()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", (root / "config").string()};
  fs::path entry = root / "config" / "autostart" / (LABEL() + ".desktop");
  void TearDown() override { fs::remove_all(root); }
};

}  // namespace

TEST_F(Autostart, TickingWritesTheEntryAndUntickingRemovesIt) {
  EXPECT_EQ(_autostart_file(), entry);
  EXPECT_FALSE(autostart_enabled());
  EXPECT_NO_THROW(set_autostart(false));  // off when already off
  set_autostart(true);
  ASSERT_TRUE(fs::is_regular_file(entry));
  EXPECT_TRUE(autostart_enabled());
  std::string text = read_all(entry);
  EXPECT_EQ(text, autostart_entry(executable_command()));
  // Ticking twice must neither change the text nor leave a second file behind; the directory count
  // below would also reveal a leftover temporary file.
  set_autostart(true);  // again: the same one entry
  EXPECT_EQ(read_all(entry), text);
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);
  set_autostart(false);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(autostart_enabled());
}

TEST_F(Autostart, EntryHiddenOrDisabledByTheDesktopCountsAsOff) {
  set_autostart(true);
  for (const char* line : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    // The temporary stream truncates the old entry and closes at the end of the statement, so the
    // new text is on disk before autostart_enabled reads it.
    std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=/bin/true\n" << line << "\n";
    EXPECT_FALSE(autostart_enabled()) << line;
  }
  std::ofstream(entry) << "[Desktop Entry]\nType=Application\nExec=/bin/true\n[Other]\nHidden=true\n";
  EXPECT_TRUE(autostart_enabled());  // another group's key is not the entry's
}

TEST_F(Autostart, RelativeConfigHomeIsIgnored) {
  ScopedEnv relative("XDG_CONFIG_HOME", std::string("config"));
  EXPECT_EQ(_autostart_file(), root / "home" / ".config" / "autostart" / (LABEL() + ".desktop"));
  // Covers the unset variable as well, which must lead to the same folder under HOME. The two
  // guards are undone in reverse order, so the fixture's value is back at the end.
  ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
  set_autostart(true);
  EXPECT_TRUE(fs::exists(root / "home" / ".config" / "autostart" / (LABEL() + ".desktop")));
}

// A plain file named autostart blocks the folder. Unlike missing permissions, this also stops a
// test that runs as root.
TEST_F(Autostart, FailureThrowsAndLeavesItOff) {
  fs::create_directories(root / "config");
  std::ofstream(root / "config" / "autostart") << "a file where the folder should be";
  EXPECT_THROW(set_autostart(true), std::exception);
  EXPECT_FALSE(autostart_enabled());
}

// The entry written by a program at an awkward path, started the way a desktop starts it.
// (No "%" in the path: GLib looks for the program before it undoes "%%", so it would not find it.)
TEST_F(Autostart, DesktopStartsTheProgramFromTheEntry) {
  if (!fs::exists("/usr/bin/gio")) GTEST_SKIP() << "gio (libglib2.0-bin) is missing: run scripts/setup";
  // The folder name gathers characters that the Exec escaping must carry through: blanks, both
  // quotes, a dollar sign, backticks, a backslash and shell signs.
  fs::path dir = root / "Мои программы" / "it's \"new\" $HOME `x` back\\slash; (a)&b|c*?#~<>";
  fs::create_directories(dir);
  fs::path program = dir / "kvitor agent";
  fs::copy_file(executable_path(), program);
  fs::path record = root / "started";
  {
    // The copy registers itself, so the entry names the awkward path and not this test's own. Its
    // "set" line tells that the entry has been written.
    Child setter({"kvitor agent", "--set-autostart"}, {}, program.string());
    ASSERT_EQ(setter.line(), "set");
  }
  ASSERT_TRUE(autostart_enabled());
  // The record and the entry lie outside the awkward folder, so single quotes are enough for the
  // shell. The variable reaches the started program through gio.
  std::string cmd = "KVITOR_TEST_RECORD='" + record.string() + "' gio launch '" + entry.string() + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << read_all(entry);
  // gio may return before the program has written its record, so this polls for up to 1000 times
  // 10 ms, about ten seconds.
  for (int i = 0; i < 1000 && read_all(record).empty(); ++i) ::usleep(10'000);
  EXPECT_EQ(read_all(record), program.string() + "\n--minimized\n") << read_all(entry);
}

namespace {

class SleepGuardTest : public ::testing::Test {
 protected:
  fs::path root = test::make_temp_dir();
  void TearDown() override { fs::remove_all(root); }
};

}  // namespace

TEST_F(SleepGuardTest, HoldsOneInhibitorWhileOnAndNoneAfterOff) {
  test::Logind logind(root);
  ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", logind.address());
  // Declared last and so destroyed first, while the bus and its address are still there.
  SleepGuard guard;
  guard.set(true);
  EXPECT_TRUE(guard.active);
  auto held = logind.inhibitors();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].what, "idle:sleep");
  EXPECT_EQ(held[0].mode, "block");
  EXPECT_EQ(held[0].who, "Квитор — агент");
  EXPECT_EQ(held[0].pid, static_cast<unsigned>(::getpid()));
  guard.set(true);  // no second inhibitor
  EXPECT_EQ(logind.inhibitors().size(), 1u);
  guard.set(false);
  EXPECT_FALSE(guard.active);
  // The release is noticed by another process, so the test waits for the count instead of reading
  // it at once.
  EXPECT_TRUE(logind.wait_for(0));
  // Switching off twice must do no harm, and the same guard has to work again afterwards.
  guard.set(false);
  guard.set(true);
  EXPECT_TRUE(logind.wait_for(1));
  guard.set(false);
  EXPECT_TRUE(logind.wait_for(0));
}

// A crash ends the inhibitor too, even when the agent started a browser that outlives it.
TEST_F(SleepGuardTest, KilledAgentLeavesNoInhibitor) {
  test::Logind logind(root);
  Child agent({"system_test_other", "--sleep-guard"}, {"DBUS_SYSTEM_BUS_ADDRESS=" + logind.address()});
  std::string answer = agent.line();
  ASSERT_EQ(answer.rfind("on ", 0), 0u) << answer;
  // The answer is "on " and the helper's process id: "on 4711" gives 4711.
  int helper = std::stoi(answer.substr(3));
  auto held = logind.inhibitors();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].pid, static_cast<unsigned>(agent.pid()));
  agent.kill_now();
  EXPECT_TRUE(logind.wait_for(0));
  // Signal 0 only checks that the process exists. Had the helper inherited the inhibitor's
  // descriptor, it would still hold the lock and the wait above would fail.
  EXPECT_EQ(::kill(helper, 0), 0);  // the helper still runs, without the inhibitor
  // The helper has outlived its parent, so the test must end it or it would sleep on for up to 300
  // seconds.
  spawn::stop(helper);
}

TEST_F(SleepGuardTest, WithoutLogindItFailsClearlyAndStaysOff) {
  struct Case {
    const char* name;
    bool bus, serve;
    const char* says;
  } cases[] = {
      {"no system bus", false, false, "Запрет сна недоступен: нет системной шины D-Bus"},
      {"a bus without logind", true, false, "Запрет сна недоступен: нет службы systemd-logind"},
  };
  for (const auto& c : cases) {
    fs::path dir = root / c.name;
    fs::create_directories(dir);
    std::unique_ptr<test::Logind> bus;
    if (c.bus) bus = std::make_unique<test::Logind>(dir, c.serve);
    // Without a bus the address names a socket that does not exist. It is set explicitly so that
    // the machine's real system bus is not used.
    ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", bus ? bus->address() : "unix:path=" + (dir / "none").string());
    SleepGuard guard;
    try {
      guard.set(true);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const std::runtime_error& e) {
      // Only the beginning is compared, which leaves room for details after it.
      EXPECT_EQ(std::string(e.what()).rfind(c.says, 0), 0u) << e.what();
    }
    EXPECT_FALSE(guard.active) << c.name;
    EXPECT_EQ(guard.inhibitor, -1) << c.name;
    // Switching off after a failed start must be harmless as well.
    EXPECT_NO_THROW(guard.set(false));
  }
}

// On Linux the two macOS steps have nothing to do: no problem is reported and nothing is thrown.
TEST(Placement, NoProblemAndNoQuarantineWork) {
  EXPECT_EQ(mac_location_problem(), "");
  EXPECT_NO_THROW(mac_clear_quarantine());
}

// The child modes are handled before GoogleTest starts, so a copy launched as the agent does its
// one job and never runs the tests again.
int main(int argc, char** argv) {
  std::string mode = argc >= 2 ? argv[1] : "";
  if (mode == "--set-autostart") {
    set_autostart(true);
    std::printf("set\n");
    return 0;
  }
  if (mode == "--minimized") {  // started from the autostart entry
    std::ofstream record(std::getenv("KVITOR_TEST_RECORD"));
    // The resolved path comes first, then each argument on a line of its own; the desktop test
    // compares this text exactly.
    record << executable_path().string() << "\n";
    for (int i = 1; i < argc; ++i) record << argv[i] << "\n";
    return 0;
  }
  if (mode == "--sleep-guard") {
    SleepGuard guard;
    guard.set(true);
    // Started after the guard is on, since only then could the helper inherit the inhibitor, which
    // is what the kill test looks for.
    int helper = spawn::start({"/bin/sleep", "300"});
    std::printf("on %d\n", helper);
    // Output to a pipe is buffered and the process then pauses, so without the flush the waiting
    // test would not see the line.
    std::fflush(stdout);
    ::pause();
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
