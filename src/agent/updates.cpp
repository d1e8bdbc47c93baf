/*
 * Polls the service for a version manifest and turns it into a notice when it names a higher
 * version than the running agent. A caller asks due() and then check(), which stamps checked_at,
 * fetches url and hands the answer to notice_of(); that compares versions through is_newer() and
 * parse() and passes the link through vet_page(). The last notice found stays in available, and
 * failed or uninteresting answers leave it as it was. Nothing here locks checked_at or available.
 */
#include "agent/updates.h"

#include <chrono>

namespace kvitor {
namespace {

std::string trim_blanks(const std::string& s) {
  const char* blanks = " \t\r\n\f\v";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

double wall_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string DOWNLOAD_PAGE() { return service_origin() + "/agent/"; }

UpdateChecker::UpdateChecker(const std::string& server, std::shared_ptr<http::Session> h,
                             std::function<double()> c)
    : url(strip_slashes(server) + "/downloads/latest.json"),
      http(h ? std::move(h) : std::make_shared<http::Session>()),
      clock(c ? std::move(c) : std::function<double()>(wall_seconds)) {}

// checked_at starts at 0, so with the default clock, which counts from the epoch, the first call
// is already due.
bool UpdateChecker::due() { return clock() - checked_at >= CHECK_EVERY; }

std::optional<std::vector<int>> UpdateChecker::parse(const std::string& text) {
  std::string s = trim_blanks(text);
  std::vector<int> parts;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 4) value = value * 10 + (s[i++] - '0');
    if (i == start || (i < s.size() && s[i] >= '0' && s[i] <= '9')) return std::nullopt;  // none, or a fifth digit
    parts.push_back(value);
    if (i == s.size()) break;
    if (s[i] != '.') return std::nullopt;
    // Past the dot another group must follow: "1.2." comes round with i at the end, finds no digit
    // and is refused.
    ++i;
  }
  if (parts.size() < 2 || parts.size() > 4) return std::nullopt;
  return parts;
}

bool UpdateChecker::is_newer(const std::string& candidate, const std::string& current) {
  auto a = parse(candidate), b = parse(current);
  // Groups compare as numbers, so 1.10 is above 1.9, and 1.2.0 counts as newer than 1.2. If either
  // side does not parse, the answer is false.
  return a && b && *b < *a;  // lexicographic: a list's prefix is the smaller
}

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only the characters RFC 3986 gives a URL (unreserved, reserved, and "%" with two hex digits):
// the page goes to the system's URL opener, which must get no blank, quote, backslash or
// control character to read otherwise.
bool uri_characters_only(const std::string& url) {
  static const std::string allowed = "-._~:/?#[]@!$&'()*+,;=";
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (c == '%') {
      // Both digits must lie inside the string: a url ending in "%4" is refused before anything
      // past its end is read.
      if (i + 2 >= url.size() || !hex_digit(url[i + 1]) || !hex_digit(url[i + 2])) return false;
      i += 2;
      continue;
    }
    if (c == '\0' || allowed.find(c) == std::string::npos) return false;
  }
  return true;
}

}  // namespace

std::string UpdateChecker::vet_page(const std::string& page) {
  // The closing slash ends the origin, so a longer host name that merely begins with it does not
  // match.
  std::string site = service_origin() + "/";
  return page.rfind(site, 0) == 0 && uri_characters_only(page) ? page : DOWNLOAD_PAGE();
}

std::optional<UpdateNotice> UpdateChecker::check() {
  checked_at = clock();  // first, so that a failed check also waits a full day
  http::Response answer;
  try {
    answer = http->request("GET", url, {{"Accept", "application/json"}, {"User-Agent", user_agent()}},
                           std::nullopt, std::chrono::seconds(15), MANIFEST_MAX_BYTES);
  } catch (const http::RequestError&) {
    return available;
  }
  if (auto notice = notice_of(answer)) available = std::move(notice);
  return available;
}

std::optional<UpdateNotice> UpdateChecker::notice_of(const http::Response& answer) {
  json::Json manifest = json::Json::object();  // any status but 200 reads as an empty manifest
  if (answer.status == 200) {
    auto doc = json::parse(answer.body);
    if (!doc) return std::nullopt;
    manifest = std::move(*doc);
  }
  if (!manifest.is_object()) return std::nullopt;
  std::string version = json::text(manifest, "version");
  if (!is_newer(version)) return std::nullopt;

  std::string page = json::text(manifest, "page");
  if (page.empty()) page = DOWNLOAD_PAGE();
  // parse() tolerates blanks around the version, so they are trimmed here before it is stored.
  return UpdateNotice{trim_blanks(version), vet_page(page), json::cut_chars(json::text(manifest, "notes"), NOTES_MAX_CHARS)};
}

}  // namespace kvitor
