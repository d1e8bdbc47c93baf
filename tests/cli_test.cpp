#include "agent/cli.h"

#include <gtest/gtest.h>

using namespace kvitor;

TEST(CommandLine, RecognisedOptionsAndIgnoredExtras) {
  auto o = parse_command_line({"--minimized", "-psn_0_12345", "--launcher-flag=1", "--server", "http://h:1/"});
  EXPECT_TRUE(o.minimized);
  EXPECT_FALSE(o.self_test);
  EXPECT_EQ(o.server, "http://h:1/");
  EXPECT_EQ(o.error, "");

  o = parse_command_line({"--server=", "--self-test"});
  EXPECT_EQ(o.server, "");  // empty means the default
  EXPECT_TRUE(o.self_test);
  EXPECT_FALSE(parse_command_line({}).server);
  EXPECT_TRUE(parse_command_line({"--help"}).help);
  EXPECT_TRUE(parse_command_line({"-h"}).help);
}

TEST(CommandLine, ServerWithoutValueIsAUsageError) {
  for (auto args : {std::vector<std::string>{"--server"}, std::vector<std::string>{"--server", "--minimized"}}) {
    auto o = parse_command_line(args);
    EXPECT_FALSE(o.error.empty()) << args.size();
  }
  EXPECT_NE(usage_text("kvitor-agent").find("Квитор — агент"), std::string::npos);
}
