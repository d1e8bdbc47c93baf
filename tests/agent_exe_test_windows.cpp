// The shipped program itself (dist/bin/kvitor-agent.exe, GUI subsystem, beside lib/tcl8.6 and
// lib/tk8.6): its self-test, started the way Explorer or the Run key start it, without
// standard handles, must leave its report in the data directory.
#include "platform/files.h"
#include "platform/json.h"
#include "support/process_windows.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using namespace kvitor;
namespace fs = std::filesystem;

namespace {

using test::agent_exe;
using test::utf8;

struct AgentExe : ::testing::Test {
  fs::path root = test::make_temp_dir();
  // A Cyrillic user name on the data directory's path, as on many sellers' computers.
  fs::path home = root / fs::path(u8"Иван Петров") / "KvitorAgent";
  test::ScopedEnv home_env{"KVITOR_AGENT_HOME", utf8(home)};
  test::ScopedEnv store_env{"KVITOR_AGENT_STORE", std::nullopt};  // the program's own choice: DPAPI
  // The folder itself is the program's to make: outside the profile one made here would be open
  // to the computer's other users, and the program would refuse it.
  void SetUp() override { ASSERT_TRUE(fs::exists(agent_exe())) << agent_exe(); }
  void TearDown() override { files::remove_tree(root); }
};

}  // namespace

TEST_F(AgentExe, SelfTestWithoutStandardOutputWritesItsReport) {
  int status = test::run_program(agent_exe(), L"--self-test", std::chrono::seconds(180), /*no_std_handles=*/true);
  auto text = files::read(home / "self-test.json");
  ASSERT_TRUE(text) << "no self-test.json; exit status " << status;
  auto parsed = json::parse(*text);
  ASSERT_TRUE(parsed) << *text;
  json::Json report = *parsed;
  EXPECT_EQ(report["tk"], "8.6.13") << "Tcl and Tk found their script libraries beside bin/";
  EXPECT_EQ(report["store"], "dpapi");
  EXPECT_TRUE(report["browsers"].is_object());
  // No Edge or Chrome under wine: the report says failed, and so does the exit status.
  EXPECT_EQ(status, report["passed"].get<bool>() ? 0 : 1);
  EXPECT_FALSE(fs::exists(home / "self-test.tmp"));
}

TEST_F(AgentExe, SelfTestWithStandardOutputPrintsItsReport) {
  fs::path printed = root / "stdout.txt";
  int status = test::run_program(agent_exe(), L"--self-test", std::chrono::seconds(180), false, printed);
  auto text = files::read(printed);
  ASSERT_TRUE(text);
  auto parsed = json::parse(*text);
  ASSERT_TRUE(parsed) << *text;
  json::Json report = *parsed;
  EXPECT_EQ(report["tk"], "8.6.13");
  EXPECT_EQ(status, report["passed"].get<bool>() ? 0 : 1);
  EXPECT_FALSE(fs::exists(home / "self-test.json"));
}
