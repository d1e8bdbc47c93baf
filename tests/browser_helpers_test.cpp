// The pure pieces behind the Windows spawn (checked here on any system) and base64.
#include "platform/browser_process.h"

#include <gtest/gtest.h>

using namespace kvitor::browser::detail;

TEST(BrowserHelpers, WindowsCommandLineQuoting) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", "--flag"},
       "\"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe\" --flag"},
      {{"a.exe", ""}, "\"a.exe\" \"\""},
      {{"a.exe", "two words"}, "\"a.exe\" \"two words\""},
      {{"a.exe", "--user-data-dir=C:\\Users\\Иван\\AppData\\Local\\KvitorAgent\\login-profile"},
       "\"a.exe\" --user-data-dir=C:\\Users\\Иван\\AppData\\Local\\KvitorAgent\\login-profile"},
      {{"a.exe", "--user-data-dir=C:\\Users\\Ivan Petrov\\prof\\"},  // trailing backslash before the quote
       "\"a.exe\" \"--user-data-dir=C:\\Users\\Ivan Petrov\\prof\\\\\""},
      {{"a.exe", "say \"hi\""}, "\"a.exe\" \"say \\\"hi\\\"\""},
      {{"a.exe", "back\\\\\"quote"}, "\"a.exe\" \"back\\\\\\\\\\\"quote\""},
      {{"a.exe", "tab\there"}, "\"a.exe\" \"tab\there\""},
      {{"a.exe", "plain\\path\\"}, "\"a.exe\" plain\\path\\"},  // no quoting needed, backslashes literal
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(windows_command_line(c.args), c.expected);
  }
}

TEST(BrowserHelpers, CrtHandleBlockLayout) {
  // Descriptors 0-2 closed, 3 and 4 the pipe ends, 64-bit handles.
  auto block = crt_handle_buffer({std::nullopt, std::nullopt, std::nullopt, 0x1234, 0xABCDEF01}, 8);
  std::vector<unsigned char> expected = {5, 0, 0, 0,                     // count
                                         0, 0, 0, 0x09, 0x09};           // flags: FOPEN|FPIPE for 3, 4
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), 8, 0xFF);  // INVALID_HANDLE_VALUE
  expected.insert(expected.end(), {0x34, 0x12, 0, 0, 0, 0, 0, 0});
  expected.insert(expected.end(), {0x01, 0xEF, 0xCD, 0xAB, 0, 0, 0, 0});
  EXPECT_EQ(block, expected);
  EXPECT_EQ(block.size(), 4u + 5u * (1 + 8));

  // 32-bit handles (a 32-bit build) pack the same way, four bytes each.
  auto small = crt_handle_buffer({std::nullopt, 0x10}, 4);
  EXPECT_EQ(small, (std::vector<unsigned char>{2, 0, 0, 0, 0, 0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0x10, 0, 0, 0}));
}

TEST(BrowserHelpers, Base64) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {"", std::string()},
      {"eyJhIjoxfQ==", std::string("{\"a\":1}")},
      {"eyJhIjoxfQ", std::string("{\"a\":1}")},  // padding left out
      {"0J/RgNC40LLQtdGC", std::string("Привет")},
      {"AP8Q", std::string("\x00\xff\x10", 3)},
      {"+/+/", std::string("\xfb\xff\xbf")},
      {"ab$c", std::nullopt},
      {"abcde", std::nullopt},  // one character cannot end a group
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(base64_decode(c.in), c.out);
  }
}
