// The instance lock, the program path and the helper-tool runner with real processes.
// This binary doubles as the agent stand-in: "--hold-lock" takes the instance lock and reports.
#include "agent/paths.h"
#include "agent/spawn.h"
#include "agent/system.h"
#include "support/child.h"
#include "support/shell.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvitor;
using test::Child;
using test::ScopedEnv;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Signal 0 delivers nothing and only asks whether the pid can be signalled. An ended child that
// nobody has waited for still counts as alive, so false for a child of this process means it has
// been reaped as well.
bool alive(int pid) { return ::kill(pid, 0) == 0; }

// ---- The stand-in agent (runs in a child process) ----

// Prints "first" or "second" (and, when asked, the id of a helper it started), then waits
// until the test closes its standard input or kills it.
int hold_lock(bool start_helper) {
  bool first = single_instance();
  std::string line = first ? "first" : "second";
  if (first && start_helper) line += " " + std::to_string(spawn::start({"/bin/sleep", "300"}));
  std::printf("%s\n", line.c_str());
  // The loop below blocks, so a line left in the stdio buffer would not reach a test waiting for
  // it.
  std::fflush(stdout);
  char c;
  while (true) {
    ssize_t n = ::read(0, &c, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) return 0;
  }
}

// ---- The test side ----

// A stand-in agent with its data directory at `home`.
struct Agent : Child {
  // The base class is built before the member, so the process is started first and its line read
  // into `answer` after that. "plain" fills the third argument because main() takes this role only
  // when argc is 3.
  explicit Agent(const fs::path& home, bool start_helper = false)
      : Child({"system_test_posix", "--hold-lock", start_helper ? "helper" : "plain"},
              {"KVITOR_AGENT_HOME=" + home.string()}),
        answer(line()) {}
  std::string answer;
};

class SingleInstance : public ::testing::Test {
 protected:
  fs::path root = test::make_temp_dir();
  fs::path home = root / "home";
  void TearDown() override { fs::remove_all(root); }
};

}  // namespace

TEST_F(SingleInstance, SecondAgentWithTheSameDataDirectoryIsRefused) {
  Agent one(home);
  ASSERT_EQ(one.answer, "first");
  EXPECT_TRUE(fs::exists(home / "agent.lock"));
  Agent two(home);
  EXPECT_EQ(two.answer, "second");
  // The children get this variable through their own environment; here it has to be set in this
  // process, for the direct call below.
  ScopedEnv env("KVITOR_AGENT_HOME", home.string());
  EXPECT_FALSE(single_instance());  // this process too
  Agent three(home);  // a refusal takes nothing away from the holder
  EXPECT_EQ(three.answer, "second");
}

TEST_F(SingleInstance, DifferentDataDirectoriesBothRun) {
  Agent one(root / "a");
  Agent two(root / "b");
  EXPECT_EQ(one.answer, "first");
  EXPECT_EQ(two.answer, "first");
}

TEST_F(SingleInstance, StaleLockFileDoesNotBlock) {
  fs::create_directories(home);
  std::ofstream(home / "agent.lock") << "4242\n";
  Agent one(home);
  EXPECT_EQ(one.answer, "first");
  EXPECT_EQ(read_all(home / "agent.lock"), "");  // opened for writing, emptied
}

TEST_F(SingleInstance, LockIsReleasedWhenTheHolderIsKilled) {
  Agent one(home);
  ASSERT_EQ(one.answer, "first");
  // Shows that the lock works before the kill, so the later "first" must come from the holder's
  // death. `two` is still in scope then and, having been refused, must not stand in the way.
  Agent two(home);
  ASSERT_EQ(two.answer, "second");
  one.kill_now();  // the file stays behind, the lock does not
  EXPECT_TRUE(fs::exists(home / "agent.lock"));
  Agent three(home);
  EXPECT_EQ(three.answer, "first");
}

TEST_F(SingleInstance, ProcessesStartedByTheAgentDoNotKeepTheLock) {
  Agent one(home, true);
  ASSERT_EQ(one.answer.rfind("first ", 0), 0u) << one.answer;
  // "first " is six characters long, so "first 1234" leaves "1234".
  int helper = std::stoi(one.answer.substr(6));
  one.kill_now();
  ASSERT_TRUE(alive(helper));  // outlives the agent, as a browser might
  Agent two(home);
  // EXPECT rather than ASSERT: a failure must still reach the kill below, or the helper would
  // sleep on for up to 300 seconds.
  EXPECT_EQ(two.answer, "first");
  ::kill(helper, SIGKILL);
}

TEST(ExecutablePath, ComesFromTheSystemNotFromArgv0) {
  fs::path dir = test::make_temp_dir();
  fs::create_symlink(executable_path(), dir / "link to agent");
  // argv[0] names something else and the program is started through a link with blanks in its
  // name; the expected answer is the real file behind both.
  Child child({"not-the-program", "--print-exe"}, {}, (dir / "link to agent").string());
  EXPECT_EQ(child.line(), fs::canonical(executable_path()).string());
  fs::remove_all(dir);
}

TEST(Spawn, ArgumentsReachTheProgramVerbatimWithoutAShell) {
  fs::path dir = test::make_temp_dir();
  std::string out = (dir / "args").string();
  // With sh -c the first word after the script becomes $0, here the output file, and the rest
  // become "$@". printf reuses its format for each of them, so four arguments give four lines.
  int pid = spawn::start({"/bin/sh", "-c", "printf '%s\\n' \"$@\" > \"$0\"", out, "a b", "$(touch x); rm -rf y",
                          "Квитор «1»", "'\""});
  ASSERT_TRUE(spawn::wait_for(pid, std::chrono::seconds(60)));
  EXPECT_EQ(read_all(out), "a b\n$(touch x); rm -rf y\nКвитор «1»\n'\"\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
  fs::remove_all(dir);
}

TEST(Spawn, OutputAndErrorAreDiscarded) {
  fs::path dir = test::make_temp_dir();
  fs::path captured = dir / "captured";
  // Text still buffered in this process could otherwise be written to the captured file once
  // descriptors 1 and 2 point there.
  std::fflush(stdout);
  std::fflush(stderr);
  int saved_out = ::dup(1), saved_err = ::dup(2);
  int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  ::close(fd);
  int pid = spawn::start({"/bin/sh", "-c", "echo out; echo err >&2; cat"});  // cat: stdin is empty
  // Kept in a variable until the descriptors are restored: a failure printed at this point would
  // land in the captured file.
  bool ended = spawn::wait_for(pid, std::chrono::seconds(60));
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  EXPECT_TRUE(ended);
  EXPECT_EQ(read_all(captured), "");
  fs::remove_all(dir);
}

TEST(Spawn, WaitIsBoundedAndKillsTheLaggard) {
  int pid = spawn::start({"/bin/sleep", "300"});
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(spawn::wait_for(pid, std::chrono::milliseconds(300)));
  // Far above the 300 ms limit, to allow for a slow machine, and far below the 300 s the sleeper
  // would take if it were simply waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  EXPECT_FALSE(alive(pid));  // killed and reaped: no zombie left
}

TEST(Spawn, StopEndsTheProcess) {
  int pid = spawn::start({"/bin/sleep", "300"});
  spawn::stop(pid);
  EXPECT_FALSE(alive(pid));
}

TEST(Spawn, MissingProgramThrows) {
  EXPECT_THROW(spawn::start({"/nonexistent/xattr", "-dr"}), std::system_error);
  EXPECT_THROW(spawn::start({}), std::system_error);
}

TEST(MacPlistFile, InTheUsersLaunchAgents) {
  ScopedEnv home("HOME", std::string("/Users/иван"));
  EXPECT_EQ(_mac_plist(), fs::path("/Users/иван/Library/LaunchAgents") / (LABEL() + ".plist"));
}

// A real XML parser reads back exactly what was written.
TEST(MacPlist, WellFormedAndReadsBack) {
  fs::path dir = test::make_temp_dir();
  fs::path file = dir / "agent.plist";
  std::string program = "/Users/Tom & \"Jerry\"/<b>x</b>/it's/Квитор.app/Contents/MacOS/kvitor";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // xmllint opens it.
  std::ofstream(file) << mac_plist("ru.kvitor.agent", {program, "--minimized"});
  auto xpath = [&](const std::string& expr) { return test::xpath(file.string(), expr); };
  EXPECT_EQ(std::system(("xmllint --noout '" + file.string() + "'").c_str()), 0);
  // Keys and values are siblings in a plist dict: four keys and four values make 8.
  EXPECT_EQ(xpath("count(/plist/dict/*)"), "8");
  const char* keys[] = {"Label", "ProcessType", "ProgramArguments", "RunAtLoad"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(xpath("string(/plist/dict/key[" + std::to_string(i + 1) + "])"), keys[i]);
  EXPECT_EQ(xpath("string(/plist/dict/key[.=\"Label\"]/following-sibling::*[1])"), "ru.kvitor.agent");
  EXPECT_EQ(xpath("string(/plist/dict/key[.=\"ProcessType\"]/following-sibling::*[1])"), "Interactive");
  // The value is an empty element with no text to read, so its name is compared instead.
  EXPECT_EQ(xpath("name(/plist/dict/key[.=\"RunAtLoad\"]/following-sibling::*[1])"), "true");
  EXPECT_EQ(xpath("count(/plist/dict/array/string)"), "2");
  EXPECT_EQ(xpath("string(/plist/dict/array/string[1])"), program);
  EXPECT_EQ(xpath("string(/plist/dict/array/string[2])"), "--minimized");
  fs::remove_all(dir);
}

int main(int argc, char** argv) {
  // Roles are handled before GoogleTest starts, so the first line on standard output is the role's
  // own answer.
  if (argc == 3 && std::string(argv[1]) == "--hold-lock") return hold_lock(std::string(argv[2]) == "helper");
  if (argc == 2 && std::string(argv[1]) == "--print-exe") {
    std::printf("%s\n", executable_path().c_str());
    return 0;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
