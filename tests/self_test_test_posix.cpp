// `kvitor-agent --self-test` as a build pipeline runs it: the built program, no display,
// Debian's Chromium as the only browser on the machine.
#include "agent/paths.h"
#include "agent/server.h"
#include "platform/files.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <tcl.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

using namespace kvitor;
using Ordered = nlohmann::ordered_json;

namespace {

// A status of -1 stands for a child that did not exit by itself, for instance one ended by a
// signal.
struct Outcome {
  int status = -1;  // exit status
  std::string out;
};

// Runs the agent with --self-test; `env` entries with no value are unset.
Outcome self_test(const std::vector<std::pair<std::string, std::optional<std::string>>>& env, bool close_stdout = false) {
  // The child writes its standard output into fds[1] and the parent collects it from fds[0].
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // With close_stdout the child starts the program with no descriptor 1 at all, and the pipe
    // then yields end of file with nothing read.
    if (close_stdout)
      ::close(1);
    else
      ::dup2(fds[1], 1);
    ::close(fds[1]);
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // Applied after the display variables are removed and in list order, so a later entry for the
    // same name wins.
    for (const auto& [name, value] : env) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // If the program cannot be started, the child leaves with 127 through _exit, which keeps this
    // forked copy of the test runner from running exit handlers or flushing buffers it shares with
    // the parent.
    const char* program = KVITOR_BUILD_DIR "/kvitor-agent";
    ::execl(program, program, "--self-test", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now; while it stayed open, read would never report
  // end of file. The output is drained before waitpid because a child blocked on a full pipe would
  // never exit.
  Outcome r;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Entries without a value clear what the calling shell may have set. KVITOR_SELFTEST_REQUIRE has
// to stay last, since a test below changes it through env.back().
class SelfTest : public ::testing::Test {
 protected:
  test::TempHome home;  // data directory and KVITOR_AGENT_STORE=plain
  // The program's own browser lookup, kept off the network.
  std::vector<std::pair<std::string, std::optional<std::string>>> env = {
      {"KVITOR_BROWSERS_PATH", std::nullopt}, {"KVITOR_BROWSER_TEST_FLAGS", "1"}, {"KVITOR_SELFTEST_REQUIRE", std::nullopt}};
};

// Ordered keeps keys in the order they were printed, so the two key lists check the order of the
// report as well as its content.
void expect_report(const Ordered& report, bool passed) {
  std::vector<std::string> keys;
  for (auto it = report.begin(); it != report.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"tk", "version", "store", "browsers", "passed"}));
  EXPECT_EQ(report["tk"], TCL_PATCH_LEVEL);
  EXPECT_EQ(report["version"], AGENT_VERSION);
  EXPECT_EQ(report["store"], "plain");
  std::vector<std::string> channels;
  for (auto it = report["browsers"].begin(); it != report["browsers"].end(); ++it) channels.push_back(it.key());
  EXPECT_EQ(channels, (std::vector<std::string>{"chrome", "msedge", "chromium"}));
  EXPECT_EQ(report["browsers"]["chromium"], "ok");
  // The two browsers missing from the machine must each give a reason that fits the report: not
  // empty, on one line and at most 160 characters, counted as characters and not bytes.
  for (const char* absent : {"chrome", "msedge"}) {
    std::string error = report["browsers"][absent];
    EXPECT_NE(error, "ok") << absent;
    EXPECT_NE(error, "bad page") << absent;
    EXPECT_FALSE(error.empty()) << absent;
    EXPECT_EQ(error.find('\n'), std::string::npos) << absent;
    EXPECT_LE(json::char_count(error), 160u) << absent;
  }
  EXPECT_EQ(report["passed"], passed);
}

TEST_F(SelfTest, PrintsOneLineReportWithoutADisplay) {
  Outcome r = self_test(env);
  EXPECT_EQ(r.status, 0) << r.out;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  // The first line feed being the last character proves there is just one line. The ASSERT above
  // comes first because back() on an empty string is undefined.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "more than one line: " << r.out;
  Ordered report = Ordered::parse(r.out);
  expect_report(report, true);
  EXPECT_FALSE(report.contains("keyring"));
  // File style: ", " and ": " separators, nothing escaped needlessly.
  EXPECT_EQ(r.out, json::dump(report) + "\n");
  EXPECT_NE(r.out.find("\"passed\": true}"), std::string::npos) << r.out;
}

TEST_F(SelfTest, RequiredChannelsAreTakenAsWritten) {
  struct Case {
    const char* require;
    int status;
  };
  // A required channel that is not "ok" makes the run fail: "chromium,msedge" gives 1 for the
  // absent msedge, while an empty list requires nothing and gives 0.
  const std::vector<Case> cases = {
      {" chromium", 1},  // not trimmed: no channel has that name
      {"chromium", 0},
      {"chrome", 1},
      {"chromium,,", 0},  // empty pieces are dropped
      {"chromium,msedge", 1},
      {"", 0},
  };
  for (const auto& c : cases) {
    auto e = env;
    e.back().second = c.require;
    Outcome r = self_test(e);
    EXPECT_EQ(r.status, c.status) << "'" << c.require << "': " << r.out;
    // Parsing without exceptions turns unreadable output into a discarded value, so the failure
    // can print what the program wrote.
    auto report = Ordered::parse(r.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << r.out;
    EXPECT_EQ(report["passed"], c.status == 0) << c.require;
  }
}

TEST_F(SelfTest, ForcedPlainStoreHasNoKeyring) {
  auto e = env;
  e.push_back({"KVITOR_AGENT_STORE", "plain"});
  Outcome r = self_test(e);
  EXPECT_EQ(r.status, 0);
  Ordered report = Ordered::parse(r.out);
  EXPECT_EQ(report["store"], "plain");
  EXPECT_FALSE(report.contains("keyring"));
}

TEST_F(SelfTest, WithoutStandardOutputWritesTheReportToTheDataDirectory) {
  Outcome r = self_test(env, true);
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.empty());
  // Worked out in the test process, yet it names the child's file because the child inherits the
  // same data directory through the environment.
  std::filesystem::path file = self_test_file();
  EXPECT_EQ(file.filename(), "self-test.json");
  auto text = files::read(file);
  ASSERT_TRUE(text) << file;
  ASSERT_FALSE(text->empty());
  // The file holds the report without the line feed that ends it on standard output.
  EXPECT_NE(text->back(), '\n');
  expect_report(Ordered::parse(*text), true);
}

}  // namespace
