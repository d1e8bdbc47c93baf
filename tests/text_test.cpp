/*
 * Checks to_double from three sides. A table pairs spellings with the double expected, or with
 * nullopt where the text must be refused as a whole; harder decimals are compared with strtod; and
 * a last test swaps the global locale for one with a decimal comma and expects the same reading.
 * That locale is the one piece of shared state, and it is put back before the results are checked.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale>

using kvitor::text::to_double;

TEST(ToDouble, ReadsDecimalNumbersAndNothingElse) {
  struct Case { const char* text; std::optional<double> value; } cases[] = {
      {"1500", 1500.0},
      {"1500.50", 1500.5},
      {"+12", 12.0},
      {"-5", -5.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e3", 1000.0},
      {"1E+3", 1000.0},
      {"25e-1", 2.5},
      {"0", 0.0},
      {"0.000e-999", 0.0},  // zero is zero at any exponent
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"2.2250738585072014e-308", std::numeric_limits<double>::min()},  // smallest normal
      {"", std::nullopt},
      {".", std::nullopt},
      {"+", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"e5", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1,5", std::nullopt},
      {"1.5.2", std::nullopt},
      {"--1", std::nullopt},
      {"0x10", std::nullopt},
      {"0x1p3", std::nullopt},
      {"inf", std::nullopt},
      {"infinity", std::nullopt},
      {"nan", std::nullopt},
      {"1e999", std::nullopt},     // overflow
      {"-1e999", std::nullopt},
      {"1e-400", std::nullopt},    // underflow to zero
      {"4.9e-324", std::nullopt},  // subnormal
      {"1500 руб", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(to_double(c.text), c.value) << '"' << c.text << '"';
  // -0.0 compares equal to 0.0, so the table could not notice a lost sign.
  EXPECT_TRUE(std::signbit(*to_double("-0")));
}

TEST(ToDouble, RoundsCorrectlyLikeStrtod) {
  // Halfway and near-halfway cases where a naive digit loop goes wrong by one unit.
  for (const char* text : {"0.1", "0.3", "1500.07", "9007199254740993", "2.675", "123456789.123456789",
                           "0.1000000000000000055511151231257827021181583404541015625",
                           "8.98846567431158e307", "7.2057594037927933e16"}) {
    // Exact equality, since one unit in the last place is the error sought. 9007199254740993 is
    // 2^53 + 1, midway between two doubles, and goes to the even one, 9007199254740992.
    EXPECT_EQ(to_double(text), std::strtod(text, nullptr)) << text;
  }
}

namespace {
struct Comma : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
};
}  // namespace

TEST(ToDouble, IgnoresTheProgramsLocale) {
  // A program-wide locale whose decimal point is a comma must not change what "1.5" means.
  std::locale old = std::locale::global(std::locale(std::locale::classic(), new Comma));
  auto dot = to_double("1.5"), comma = to_double("1,5");
  // Restored before the checks, so a failure message is not formatted under the comma locale.
  std::locale::global(old);
  EXPECT_EQ(dot, 1.5);
  EXPECT_EQ(comma, std::nullopt);
}
