// What the login watches in the browser: any page may send requests and answers to any URL, so
// the URL, the status, the content type and the body are all outside input. The observers may
// take a device id or a session only from the tax service's own API; what they take must be
// whole UTF-8 and of the shape the session record needs (the profile's INN read as text, as the
// login does). The taxpayer answer is read the same way.
//
// Input: byte 0 picks the URL (or says the URL follows up to the first NUL), byte 1 picks the
// status and the content type, the rest is the body.
#include "agent/fns.h"
#include "agent/login.h"
#include "support.h"

#include <cstdlib>

using namespace kvitor;
using fuzz::valid_utf8;

namespace {

const char* const NPD_BASE = "https://lknpd.nalog.ru";

const char* const URLS[] = {
    "https://lknpd.nalog.ru/api/v1/auth/lkfl",
    "https://lknpd.nalog.ru/api/v1/auth/token?x=1#y",
    "https://lknpd.nalog.ru/",
    "https://lknpd.nalog.ru/apix/v1/auth",
    "https://lknpd.nalog.ru.evil.example/api/v1/auth",
    "https://evil.example/api/v1/auth?https://lknpd.nalog.ru/api/",
    "http://lknpd.nalog.ru/api/v1/auth",
    "https://LKNPD.nalog.ru/api/v1/auth",
};
const int STATUSES[] = {200, 201, 204, 401, 500};
const char* const CONTENT_TYPES[] = {"application/json", "application/json; charset=utf-8", "text/html", "",
                                     "application/problem+json"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool base = (setenv("NPD_BASE_URL", NPD_BASE, 1), true);
  (void)base;
  if (size < 2) return 0;
  std::string_view rest = fuzz::as_text(data + 2, size - 2);
  std::string url;
  const std::size_t pick = data[0] % (std::size(URLS) + 1);
  if (pick == std::size(URLS)) {
    auto nul = rest.find('\0');
    url = std::string(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  } else {
    url = URLS[pick];
  }
  const int status = STATUSES[data[1] % std::size(STATUSES)];
  const std::string content_type = CONTENT_TYPES[(data[1] / std::size(STATUSES)) % std::size(CONTENT_TYPES)];
  const std::string body(rest);
  const bool api = is_npd_api(url);
  // Exactly the service's own origin and an API path: no look-alike host, port, scheme or query.
  KVITOR_CHECK(api == (url.rfind(std::string(NPD_BASE) + "/api/", 0) == 0));

  std::string device = "earlier";
  browser_login::observe_request(url, body, device);
  if (!api) KVITOR_CHECK(device == "earlier");
  KVITOR_CHECK(!device.empty() && valid_utf8(device));
  KVITOR_CHECK(device.find_first_of(" \t\r\n") != 0);

  std::optional<browser_login::Auth> auth;
  browser_login::observe_response(url, status, content_type, body, auth);
  if (!api || status != 200 || content_type.find("json") == std::string::npos) KVITOR_CHECK(!auth);
  if (auth) {
    KVITOR_CHECK(!auth->refresh_token.empty() && valid_utf8(auth->refresh_token));
    KVITOR_CHECK(valid_utf8(auth->token));
    KVITOR_CHECK(!auth->profile.is_null());
    // The login reads the INN from the profile as text; any profile shape gives a string.
    std::string inn = json::text(auth->profile, "inn");
    KVITOR_CHECK(valid_utf8(inn));
    if (!auth->profile.is_object()) KVITOR_CHECK(inn.empty());
  }

  // The taxpayer answer: its INN as text, whatever the body holds.
  auto doc = json::parse(body);
  if (doc) KVITOR_CHECK(valid_utf8(json::text(*doc, "inn")));
  return 0;
}
