/*
 * Converts between the texts and JSON values that the simulated servers exchange and the units
 * they reckon in: whole kopecks for money, Unix time for moments. Amounts pass through decimal
 * text in both directions, so binary fractions do not shift a kopeck. Times are parsed strictly
 * into milliseconds, and the two formatters write them with a +03:00 offset or in UTC. The URL
 * helpers share one percent decoder that differs only in how it treats a plus sign. Amounts and
 * times that do not parse give an empty optional instead of throwing.
 */
#include "sim/shapes.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kvitor::sim {

namespace {

// A decimal text ("1500.0", "19.99", "1e3", "-5") in kopecks, rounded half away from zero.
std::optional<long long> decimal_kopecks(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::string digits;
  long point = -1, exponent = 0;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      if (point >= 0) return std::nullopt;
      point = static_cast<long>(digits.size());
    } else if (text[i] >= '0' && text[i] <= '9') {
      digits += text[i];
    } else {
      return std::nullopt;
    }
  }
  if (digits.empty()) return std::nullopt;
  if (i < text.size()) {
    char* end = nullptr;
    const std::string e(text.substr(i + 1));
    exponent = std::strtol(e.c_str(), &end, 10);
    // The limit on the exponent keeps the sum below small; an "e" with nothing or with other text
    // behind it is refused.
    if (e.empty() || *end || exponent > 30 || exponent < -30) return std::nullopt;
  }
  if (point < 0) point = static_cast<long>(digits.size());
  // "19.99" has digits 1999 and point 2, so whole is 4 and the result 1999. "1e3" has one digit
  // and exponent 3, so whole is 6 and the loop pads with zeros to 100000.
  const long whole = point + exponent + 2;  // digits that make whole kopecks
  // Seventeen digits fit a long long with room to spare, so the loop cannot overflow.
  if (whole > 17) return std::nullopt;
  long long k = 0;
  for (long d = 0; d < whole; ++d) k = k * 10 + (d >= 0 && d < static_cast<long>(digits.size()) ? digits[d] - '0' : 0);
  // The first digit left over decides the rounding: "0.125" gives 12, and its 5 makes that 13.
  if (whole >= 0 && whole < static_cast<long>(digits.size()) && digits[whole] >= '5') ++k;
  return negative ? -k : k;
}

long long days_from_civil(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count();
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decoded(std::string_view text, bool plus_blank) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A percent sign without two hex digits behind it is kept as it stands.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += plus_blank && text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

}  // namespace

std::optional<long long> kopecks_of(const json::Json& amount) {
  if (amount.is_number()) {
    if (amount.is_number_float() && !std::isfinite(amount.get<double>())) return std::nullopt;
    // dump writes the shortest decimal that reads back as the same number, so 19.99 arrives as
    // "19.99" and not as 19.989999.
    return decimal_kopecks(amount.dump());
  }
  if (amount.is_string()) {
    std::string t = amount.get<std::string>();
    while (!t.empty() && t.back() == ' ') t.pop_back();
    while (!t.empty() && t.front() == ' ') t.erase(0, 1);
    return decimal_kopecks(t);
  }
  return std::nullopt;
}

double roubles(long long kopecks) {
  char text[40];
  // Going through text gives the double nearest to the decimal amount: 150050 becomes "1500.50"
  // and then 1500.5.
  std::snprintf(text, sizeof text, "%lld.%02lld", kopecks / 100, (kopecks < 0 ? -kopecks : kopecks) % 100);
  return std::strtod(text, nullptr);
}

std::string msk(long long unix_seconds) {
  using namespace std::chrono;
  // The three hours are added to the clock itself and the offset is written as fixed text, so no
  // time zone data is needed.
  sys_seconds t{seconds{unix_seconds + 3 * 3600}};
  auto d = floor<days>(t);
  year_month_day ymd{d};
  hh_mm_ss hms{t - d};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d+03:00", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string utc_ms(long long unix_ms) {
  using namespace std::chrono;
  sys_time<milliseconds> t{milliseconds{unix_ms}};
  // floor, unlike a truncating cast, also finds the right day for times before 1970.
  auto d = floor<days>(t);
  year_month_day ymd{d};
  hh_mm_ss hms{t - d};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<int>(hms.subseconds().count()));
  return buf;
}

std::optional<long long> instant(std::string_view s, Fraction fraction) {
  // YYYY-MM-DDThh:mm:ss
  auto digits = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t k = at; k < at + n; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      out = out * 10 + (s[k] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  if (s.size() < 20 || !digits(0, 4, y) || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      s[10] != 'T' || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return std::nullopt;
  std::size_t i = 19;
  int ms = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the third are dropped, not rounded.
      if (i - start < 3) ms = ms * 10 + (s[i] - '0');
      ++i;
    }
    const std::size_t n = i - start;
    if (n == 0 || (fraction == Fraction::millis && n != 3)) return std::nullopt;
    // Short fractions are filled up to milliseconds: ".5" becomes 500.
    for (std::size_t k = n; k < 3; ++k) ms *= 10;
  } else if (fraction == Fraction::millis) {
    return std::nullopt;
  }
  long long offset = 0;
  if (i < s.size() && s[i] == 'Z') {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om)) return std::nullopt;
    // The offset in minutes is subtracted at the end, so 12:00+03:00 becomes 09:00 UTC.
    offset = (s[i] == '-' ? -1 : 1) * (oh * 60LL + om);
    i += 6;
  } else {
    return std::nullopt;
  }
  // Anything after the zone makes the whole text invalid.
  if (i != s.size()) return std::nullopt;
  const long long day = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return ((day * 24 + h) * 60 + mi - offset) * 60'000 + se * 1000LL + ms;
}

std::string query_decoded(std::string_view text) { return decoded(text, true); }
std::string path_decoded(std::string_view text) { return decoded(text, false); }

std::map<std::string, std::string> query_of(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    // Pairs are split before decoding, so an encoded "&" or "=" stays within its value. A key
    // given twice keeps the last value, and one without "=" gets an empty one.
    out[query_decoded(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : query_decoded(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace kvitor::sim
