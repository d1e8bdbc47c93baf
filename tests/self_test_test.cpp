// How a channel's error shows in the self-test report.
#include "agent/self_test.h"

#include <gtest/gtest.h>

using namespace kvitor;

// Blanks and line breaks at the start go before the first line is taken, otherwise "\n\n  exited
// early" would give an empty text. The end is trimmed after that, which drops the " \r" left in
// front of a line feed.
TEST(SelfTestError, FirstLineTrimmedAndCut) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"as is", "browser not found", "browser not found"},
      {"first line only", "launch failed\nstderr: something\n", "launch failed"},
      {"blanks around", "  \t launch failed \r\nmore", "launch failed"},
      {"leading line break", "\n\n  exited early\nmore", "exited early"},
      {"empty", "", ""},
      {"blanks only", " \n\t ", ""},
      {"cut at 160 characters", std::string(200, 'x'), std::string(160, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(short_error(c.text), c.shown) << c.name;
  // Characters, not bytes.
  std::string cyrillic;
  // This letter takes two bytes in UTF-8, so a cut at 160 bytes would leave 80 letters instead of
  // 160.
  for (int i = 0; i < 170; ++i) cyrillic += "ж";
  std::string expected;
  for (int i = 0; i < 160; ++i) expected += "ж";
  EXPECT_EQ(short_error(cyrillic), expected);
}
