/*
 * Builds JSON replies, converts between Unix times and ISO 8601 text, makes random ids and escapes
 * HTML. The two error builders fill an ordered object and pass it to json_reply, which serialises
 * it and sets the content type. Times are handled as UTC whatever the machine's zone, with offsets
 * applied by arithmetic. The random functions share one engine under one mutex; the rest keep no
 * changing state.
 */
#include "util.h"

#include <cmath>
#include <cstdio>
#include <regex>

#include <chrono>
#include <ctime>
#include <mutex>
#include <random>

namespace kvitor::sandbox {

Reply json_reply(int status, const Ordered& body) { return {status, json::dump(body), JSON_TYPE}; }

Reply detail_reply(int status, const std::string& detail) {
  Ordered body;
  body["detail"] = detail;
  return json_reply(status, body);
}

Reply npd_error(int status, const std::string& code, const std::string& message) {
  Ordered body;
  body["code"] = code;
  body["message"] = message;
  // An explicit empty object is written as {}; a default-constructed value would be written as
  // null.
  body["additionalInfo"] = Ordered::object();
  return json_reply(status, body);
}

long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

long long unix_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string utc_time(long long unix_ms, bool with_ms) {
  std::time_t t = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[48];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (with_ms) {
    char ms[8];
    // Zero-padded to three digits: 5 ms gives ".005", not ".5".
    std::snprintf(ms, sizeof ms, ".%03lld", unix_ms % 1000);
    out += ms;
  }
  return out + "Z";
}

std::string utc_time_us(long long unix_ms) {
  std::string t = utc_time(unix_ms, true);
  // Inserts before the final Z, so ".123Z" becomes ".123000Z"; this relies on utc_time ending in a
  // single Z.
  return t.insert(t.size() - 1, "000");
}

std::optional<long long> parse_time(const std::string& text, bool strict) {
  static const std::regex loose(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d+)?(Z|([+-])(\d\d):(\d\d)))");
  // Both patterns must number their groups alike, since the code below reads either match by
  // index.
  static const std::regex exact(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(\.\d{3})(Z|([+-])(\d\d):(\d\d)))");
  std::smatch m;
  if (!std::regex_match(text, m, strict ? exact : loose)) return std::nullopt;
  auto n = [&](int i) { return std::stoi(m[i].str()); };
  std::tm tm{};
  tm.tm_year = n(1) - 1900;
  tm.tm_mon = n(2) - 1;
  tm.tm_mday = n(3);
  tm.tm_hour = n(4);
  tm.tm_min = n(5);
  tm.tm_sec = n(6);
  long long seconds = static_cast<long long>(timegm(&tm));
  long long ms = 0;
  // Rounding may reach a full second: ".9996" gives 1000, which the final sum carries over.
  if (m[7].matched) ms = std::lround(std::stod("0" + m[7].str()) * 1000);
  if (m[8].str() != "Z") {
    long long offset = (n(10) * 60 + n(11)) * 60;
    // Local time is ahead of UTC for a plus offset, so it is subtracted: 15:04:05+03:00 becomes
    // 12:04:05Z.
    seconds -= m[9].str() == "-" ? -offset : offset;
  }
  return seconds * 1000 + ms;
}

std::string msk_time(long long unix_seconds) {
  // Shifted by three hours first, so the UTC breakdown shows Moscow's clock to match the literal
  // suffix.
  std::time_t t = static_cast<std::time_t>(unix_seconds + 3 * 3600);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+03:00", &tm);
  return buf;
}

namespace {
// Guards the shared engine. engine() takes no lock itself, so callers hold this while drawing.
std::mutex random_mutex;
std::mt19937_64& engine() {
  static std::mt19937_64 e{std::random_device{}()};
  return e;
}
}  // namespace

std::string random_text(std::size_t n) {
  static const char* chars = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::lock_guard<std::mutex> g(random_mutex);
  std::uniform_int_distribution<int> pick(0, 35);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += chars[pick(engine())];
  return out;
}

std::string random_uuid() {
  static const char* hex = "0123456789abcdef";
  std::lock_guard<std::mutex> g(random_mutex);
  std::uniform_int_distribution<int> pick(0, 15);
  std::string out;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    int v = pick(engine());
    if (i == 12) v = 4;
    // Keeps two random bits under a fixed leading 10, giving 8 to b: a drawn 14 becomes 10,
    // written "a".
    if (i == 16) v = 8 | (v & 3);
    out += hex[v];
  }
  return out;
}

std::string html_escape(const std::string& text) {
  std::string out;
  // One pass over the input, so the ampersands of inserted entities are not escaped again.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::optional<Ordered> parse_ordered(const std::string& text) {
  // With exceptions off, bad input yields a discarded value; the text "null" is valid JSON and is
  // returned as a value.
  Ordered v = Ordered::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace kvitor::sandbox
