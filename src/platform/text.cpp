/*
 * Stateless string helpers: trimming, flattening to one line, local time and strict number
 * parsing. The flattener works on UTF-8 bytes and leaves character counting to the json helpers.
 * The number parser first scans the text by hand to accept or refuse its form, and then lets a
 * stream compute the value.
 */
#include "platform/text.h"

#include "platform/json.h"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <locale>
#include <sstream>

namespace kvitor::text {

std::string trim(const std::string& s) {
  const char* blanks = " \t\r\n\v\f";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  // A first non-blank exists here, so a last one does too: for "  ab " they are at 2 and 3, giving
  // length 2.
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

std::string one_line(std::string_view s, std::size_t max_chars) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9f) {
      out += ' ';  // C1 controls
      // Skips the second byte, so the pair C2 85 becomes one blank, while CR LF becomes two.
      ++i;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += ' ';  // line and paragraph separators
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  // Counted after the replacements; the mark comes on top of max_chars.
  if (json::char_count(out) > max_chars) out = json::cut_chars(out, max_chars) + "…";
  return out;
}

std::string local_time(double seconds, const char* pattern) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[64];
  std::strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}

std::optional<double> to_double(std::string_view s) {
  // The form is checked here: each C++ library's stream reader accepts a different superset.
  std::size_t i = 0, n = s.size();
  bool nonzero = false;
  auto digits = [&] {
    std::size_t start = i;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i) nonzero = nonzero || s[i] != '0';
    return i - start;
  };
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < n && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass but "." does not.
  if (mantissa == 0) return std::nullopt;
  // Saved before the exponent, whose digits also set nonzero: "0e5" must stay a true zero, not
  // pass for an underflow.
  bool mantissa_nonzero = nonzero;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  // The stream would stop at the x of "1.5x" and still give 1.5, so leftovers are refused here.
  if (i != n) return std::nullopt;

  std::istringstream in{std::string(s)};
  in.imbue(std::locale::classic());
  double value = 0;
  in >> value;
  // libstdc++ hands back an underflow as 0 or a subnormal, libc++ fails it: both give nothing.
  if (in.fail() || !std::isfinite(value)) return std::nullopt;
  if (mantissa_nonzero && (value == 0 || std::fpclassify(value) == FP_SUBNORMAL)) return std::nullopt;
  return value;
}

}  // namespace kvitor::text
