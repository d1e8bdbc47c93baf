#include "agent/cli.h"
#include "support/temp_home.h"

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

// Tokens go over https, or plain http to this computer; the message names the setting at fault.
TEST(CommandLine, PlainHttpElsewhereIsRefusedWithItsSource) {
  using test::ScopedEnv;
  struct Case {
    std::optional<std::string> server_arg, kvitor_url, npd_url;
    std::string refused;  // "" or the setting named in the message
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, ""},  // the build's https origins
      {"http://127.0.0.1:8080", "http://kvitor.example", "http://localhost:9", ""},  // --server wins
      {"http://kvitor.example", std::nullopt, std::nullopt, "--server"},
      {"", "http://kvitor.example/", std::nullopt, "KVITOR_URL"},  // an empty --server means the default
      {std::nullopt, "", std::nullopt, "KVITOR_URL"},                // set, even empty, is what is used
      {std::nullopt, "https://kvitor.example", "http://10.0.0.5:8000", "NPD_BASE_URL"},
      {"http://kvitor.example", std::nullopt, "http://10.0.0.5", "--server"},  // the first one found
  };
  for (const auto& c : cases) {
    ScopedEnv url("KVITOR_URL", c.kvitor_url);
    ScopedEnv npd("NPD_BASE_URL", c.npd_url);
    Options o;
    o.server = c.server_arg;
    std::string message = unsafe_address(o);
    if (c.refused.empty()) {
      EXPECT_EQ(message, "") << c.server_arg.value_or("-") << " " << c.kvitor_url.value_or("-");
    } else {
      EXPECT_EQ(message.rfind("Адрес в " + c.refused + " не подходит: «", 0), 0u) << message;
      EXPECT_NE(message.find("https://"), std::string::npos) << message;
    }
  }
}
