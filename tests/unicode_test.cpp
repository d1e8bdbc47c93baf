#include "platform/unicode.h"

#include <gtest/gtest.h>

using kvitor::unicode::lower;

TEST(Unicode, LowerCasesLatinCyrillicAndMore) {
  struct Case { std::string in, out; } cases[] = {
      {"ALREADY Cancelled", "already cancelled"},
      {"ЧЕК УЖЕ АННУЛИРОВАН", "чек уже аннулирован"},
      {"АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ", "абвгдеёжзийклмнопрстуфхцчшщъыьэюя"},
      {"ЀЂЃЄЅІЇЈЉЊЋЌЍЎЏ", "ѐђѓєѕіїјљњћќѝўџ"},  // Ukrainian, Serbian and others before А
      {"ҐӘӨҮҺӀ", "ґәөүһӏ"},                        // national letters further on
      {"ÀÉÖØÞ × Ÿ ĀĹŁŽ", "àéöøþ × ÿ āĺłž"},
      {"ΑΒΓ ΆΈΏ", "αβγ άέώ"},
      {"İ", "i\xCC\x87"},                          // full mapping: i + combining dot above
      {"ẞ ẠẾ ＡＺ", "ß ạế ａｚ"},
      {"уже 123 !?", "уже 123 !?"},               // lower case, digits, signs untouched
      {"A\xFF\xD0Z", "a\xFF\xD0z"},                // broken bytes pass through
      {"\xC0\xAF", "\xC0\xAF"},                    // an overlong form is not a letter
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lower(c.in), c.out) << c.in;
}
