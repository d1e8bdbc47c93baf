// The update manifest and version texts: a notice only ever names a newer version, a page on
// the service's own site and notes within 300 characters; version comparison is a strict order.
#include "agent/updates.h"
#include "support.h"

#include <cctype>
#include <cstring>

using namespace kvitor;
using fuzz::valid_utf8;

namespace {

// RFC 3986's characters, "%" only before two hex digits: what a page must be made of to reach
// the system's URL opener as it is.
bool uri_text(const std::string& s) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
      i += 2;
    } else if (c >= 0x80 || !(std::isalnum(c) || std::strchr("-._~:/?#[]@!$&'()*+,;=", c)) || c == 0) {
      return false;
    }
  }
  return true;
}

// A page under the service's origin written in URL characters only is kept; anything else
// becomes the download page.
std::string expected_page(const std::string& page) {
  return page.rfind(service_origin() + "/", 0) == 0 && uri_text(page) ? page : DOWNLOAD_PAGE();
}

void check_version(const std::string& text) {
  auto parts = UpdateChecker::parse(text);
  if (parts) {
    KVITOR_CHECK(parts->size() >= 2 && parts->size() <= 4);
    for (int p : *parts) KVITOR_CHECK(p >= 0 && p <= 9999);
  }
  KVITOR_CHECK(!UpdateChecker::is_newer(text, text));
  bool newer = UpdateChecker::is_newer(text, AGENT_VERSION);
  bool older = UpdateChecker::is_newer(AGENT_VERSION, text);
  KVITOR_CHECK(!(newer && older));
  if (newer || older) KVITOR_CHECK(parts.has_value());
}

void check_notice(const std::optional<UpdateNotice>& notice) {
  if (!notice) return;
  KVITOR_CHECK(UpdateChecker::is_newer(notice->version));
  KVITOR_CHECK(!notice->version.empty() && notice->version.front() != ' ' && notice->version.back() != ' ');
  KVITOR_CHECK(notice->page.rfind(service_origin() + "/", 0) == 0);
  KVITOR_CHECK(valid_utf8(notice->page));
  KVITOR_CHECK(json::char_count(notice->notes) <= NOTES_MAX_CHARS && valid_utf8(notice->notes));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(fuzz::as_text(data, size));

  auto notice = UpdateChecker::notice_of(http::Response{200, {}, body});
  check_notice(notice);
  auto doc = json::parse(body);
  if (notice) {
    KVITOR_CHECK(doc && doc->is_object());
    std::string page = json::text(*doc, "page");
    KVITOR_CHECK(notice->page == expected_page(page));
  }
  // Any other status reads as an empty manifest, which announces nothing.
  KVITOR_CHECK(!UpdateChecker::notice_of(http::Response{404, {}, body}));

  // The bytes as a version text, as a page, and split in two for the order between versions.
  check_version(body);
  std::string vetted = UpdateChecker::vet_page(body);
  KVITOR_CHECK(vetted == expected_page(body));
  std::size_t half = body.size() / 2;
  std::string a = body.substr(0, half), b = body.substr(half);
  auto pa = UpdateChecker::parse(a), pb = UpdateChecker::parse(b);
  KVITOR_CHECK(UpdateChecker::is_newer(a, b) == (pa && pb && *pb < *pa));
  KVITOR_CHECK(!(UpdateChecker::is_newer(a, b) && UpdateChecker::is_newer(b, a)));
  return 0;
}
