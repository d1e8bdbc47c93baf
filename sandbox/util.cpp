#include "util.h"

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
  body["additionalInfo"] = Ordered::object();
  return json_reply(status, body);
}

long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string msk_time(long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds + 3 * 3600);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+03:00", &tm);
  return buf;
}

namespace {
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
    if (i == 16) v = 8 | (v & 3);
    out += hex[v];
  }
  return out;
}

std::string html_escape(const std::string& text) {
  std::string out;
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
  Ordered v = Ordered::parse(text, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace kvitor::sandbox
