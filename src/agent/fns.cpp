#include "agent/fns.h"

#include "agent/paths.h"
#include "agent/road.h"
#include "agent/secret_check.h"
#include "agent/server.h"
#include "platform/text.h"
#include "platform/unicode.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>
#include <iterator>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kvitor {
namespace {

constexpr auto TIMEOUT = std::chrono::seconds(static_cast<long long>(NPD_TIMEOUT));
constexpr std::size_t NAME_MAX_CHARS = 128;
constexpr std::size_t ERROR_MAX_CHARS = 200;
const char* const DEFAULT_SERVICE_NAME = "Оплата услуги";
const char* const CANCEL_COMMENT = "Возврат средств";
constexpr std::size_t INCOME_PAGE = 100;  // the most the income list gives at once
// A look-up that would need more pages than this is given up, not run without end.
constexpr std::size_t INCOME_PAGES_MAX = 100;

// Scheme + "://" + authority, and the path; false when the URL has no scheme.
bool split_url(const std::string& url, std::string& origin, std::string& path) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return false;
  auto end = url.find_first_of("/?#", scheme + 3);
  origin = url.substr(0, end);
  path = end == std::string::npos ? "" : url.substr(end, url.find_first_of("?#", end) - end);
  return true;
}

std::string trim_blanks(std::string_view s) {
  const char* blanks = " \t\r\n\f\v";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return "";
  auto e = s.find_last_not_of(blanks);
  return std::string(s.substr(b, e - b + 1));
}

// The JSON number grammar, loosened to allow a leading "+", "5." and ".5"; no "inf", "nan",
// hexadecimal, digit separators, decimal comma or trailing text.
bool is_decimal(std::string_view s) {
  std::size_t i = 0, n = s.size();
  auto digits = [&] {
    std::size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t whole = digits(), fraction = 0;
  if (i < n && s[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (whole + fraction == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == n;
}

json::Ordered to_ordered(const json::Json& value) {
  return json::Ordered::parse(value.dump(-1, ' ', false, json::Json::error_handler_t::replace));
}

IssueResult failure(std::string code) {
  IssueResult r;
  r.error = std::move(code);
  return r;
}

// A call that got no answer to act on.
IssueResult failure(const Answer& answer) {
  IssueResult r = failure(answer.error);
  r.uncertain = answer.maybe_sent;
  r.unreachable = answer.error != "token_expired";
  r.retry_after = answer.retry_after;
  r.seen = answer.seen;
  return r;
}

bool json_object_or_text(const std::string& body) {
  auto doc = json::parse(body);
  return doc && (doc->is_object() || doc->is_string());
}

}  // namespace

double npd_timeout() { return NPD_TIMEOUT * http::timeout_scale(); }

double npd_exchange_time() { return 3 * 2 * npd_timeout(); }

std::string NPD() {
  auto v = env("NPD_BASE_URL");
  return strip_slashes(v ? *v : std::string(KVITOR_NPD_ORIGIN));
}

bool is_npd_api(const std::string& url) {
  std::string origin, path, npd_origin, npd_path;
  if (!split_url(NPD(), npd_origin, npd_path) || !split_url(url, origin, path)) return false;
  return origin == npd_origin && path.rfind("/api/", 0) == 0;
}

bool is_npd_origin(const std::string& url) {
  std::string origin, path, npd_origin, npd_path;
  if (!split_url(NPD(), npd_origin, npd_path) || !split_url(url, origin, path)) return false;
  return origin == npd_origin;
}

std::string npd_user_agent() { return IS_MAC ? UA_MAC : UA_WIN; }

json::Ordered device_info(const std::string& device_id) {
  json::Ordered info = json::Ordered::object();
  info["sourceDeviceId"] = device_id;
  info["sourceType"] = "WEB";
  info["appVersion"] = "1.0.0";
  info["metaDetails"] = json::Ordered{{"userAgent", npd_user_agent()}};
  return info;
}

std::string msk_time(long long unix_seconds) {
  using namespace std::chrono;
  sys_seconds t{seconds{unix_seconds + 3 * 3600}};
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d+03:00", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string msk_now() {
  using namespace std::chrono;
  return msk_time(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

std::string msk_time_ms(long long unix_ms) {
  long long seconds = unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000);
  std::string t = msk_time(seconds);
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03lld", unix_ms - seconds * 1000);
  return t.insert(19, ms);
}

std::optional<long long> parse_instant(std::string_view s) { return parse_instant(s, 3 * 60); }

bool naive_time(std::string_view s) {
  auto a = parse_instant(s, 0);
  return a && a != parse_instant(s, 3 * 60);
}

std::optional<long long> parse_instant(std::string_view s, int naive_offset_min) {
  using namespace std::chrono;
  std::size_t i = 0;
  auto number = [&](std::size_t digits, int& out) {
    if (i + digits > s.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < digits; ++k, ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  auto take = [&](char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  };
  int y, mo, d, h = 0, mi = 0, sec = 0, ms = 0;
  if (!number(4, y) || !take('-') || !number(2, mo) || !take('-') || !number(2, d)) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  long long offset_min = naive_offset_min;
  if (i < s.size()) {
    if (!(take('T') || take(' ')) || !number(2, h) || !take(':') || !number(2, mi)) return std::nullopt;
    if (take(':') && !number(2, sec)) return std::nullopt;
    if (take('.') || take(',')) {
      std::size_t start = i, digits = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (digits < 3) ms = ms * 10 + (s[i] - '0');
        ++digits, ++i;
      }
      if (i == start) return std::nullopt;
      for (; digits < 3; ++digits) ms *= 10;
    }
    if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
    if (take('Z') || take('z')) {
      offset_min = 0;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      int sign = s[i++] == '-' ? -1 : 1, oh, om;
      if (!number(2, oh)) return std::nullopt;
      take(':');
      if (!number(2, om) || oh > 23 || om > 59) return std::nullopt;
      offset_min = sign * (oh * 60 + om);
    }
    if (i != s.size()) return std::nullopt;
  }
  long long days_since = sys_days{ymd}.time_since_epoch().count();
  long long local = ((days_since * 24 + h) * 60 + mi) * 60 + sec;
  return (local - offset_min * 60) * 1000 + ms;
}

namespace {

// A decimal text (is_decimal's grammar) in kopecks, an integer made from its digits: rounded half
// away from zero to the kopeck when `round`, else nothing when a fraction of a kopeck is left.
// Nothing beyond KOPECKS_MAX either way.
std::optional<long long> decimal_kopecks(std::string_view text, bool round) {
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) ++i;
  std::string digits;
  long shift = 2;  // the kopecks are digits × 10^shift
  bool fraction = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      fraction = true;
      continue;
    }
    digits += text[i];
    if (fraction) --shift;
  }
  if (i < text.size()) {
    std::size_t j = i + 1;
    const long sign = j < text.size() && text[j] == '-' ? -1 : 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    long exponent = 0;  // far beyond any sum of money it only has to stay beyond
    for (; j < text.size(); ++j) exponent = std::min<long>(exponent * 10 + (text[j] - '0'), 100000);
    shift += sign * exponent;
  }
  digits.erase(0, digits.find_first_not_of('0'));
  if (digits.empty()) return 0;
  const long whole = static_cast<long>(digits.size()) + shift;  // digits of whole kopecks
  if (whole > 15) return std::nullopt;
  long long k = 0;
  for (long d = 0; d < whole; ++d) k = k * 10 + (d < static_cast<long>(digits.size()) ? digits[d] - '0' : 0);
  const std::size_t rest = whole > 0 ? static_cast<std::size_t>(whole) : 0;
  if (digits.find_first_not_of('0', rest) != std::string::npos) {
    if (!round) return std::nullopt;
    if (whole >= 0 && digits[rest] >= '5') ++k;
  }
  if (k > KOPECKS_MAX) return std::nullopt;
  return negative ? -k : k;
}

std::string kopeck_text(long long k) {
  const long long a = k < 0 ? -k : k;
  const long long part = a % 100;
  return (k < 0 ? "-" : "") + std::to_string(a / 100) + (part < 10 ? ".0" : ".") + std::to_string(part);
}

}  // namespace

std::optional<long long> kopecks(const json::Json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto n = value->get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(KOPECKS_MAX / 100)) return std::nullopt;
    return static_cast<long long>(n) * 100;
  }
  if (value->is_number_integer()) {
    auto n = value->get<std::int64_t>();
    if (n > KOPECKS_MAX / 100 || n < -(KOPECKS_MAX / 100)) return std::nullopt;
    return static_cast<long long>(n) * 100;
  }
  if (value->is_number_float()) {
    const double x = value->get<double>();
    if (!std::isfinite(x)) return std::nullopt;
    // The number stands for k kopecks when the decimal k/100 reads back as exactly its double:
    // 1234.23 does, 1234.225 (nearer to it than to any other double) does not.
    auto k = decimal_kopecks(value->dump(), true);
    if (!k || text::to_double(kopeck_text(*k)) != x) return std::nullopt;
    return k;
  }
  if (value->is_string()) {
    std::string text = trim_blanks(value->get_ref<const std::string&>());
    if (!is_decimal(text)) return std::nullopt;
    return decimal_kopecks(text, false);
  }
  return std::nullopt;
}

std::optional<long long> kept_kopecks(double amount) {
  if (!std::isfinite(amount)) return std::nullopt;
  return decimal_kopecks(json::Json(amount).dump(), true);
}

std::optional<double> parse_amount(const json::Json* value) {
  // Only a whole number of kopecks: «Мой налог» keeps kopecks, and an amount it would round is
  // not what a look-up for a lost answer could find.
  if (!kopecks(value)) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  return text::to_double(trim_blanks(value->get_ref<const std::string&>()));
}

Fns::Fns(json::Json& s, std::function<void(const json::Json&)> cb, std::shared_ptr<http::Session> h)
    : session(s), on_session_change(std::move(cb)), http(h ? std::move(h) : std::make_shared<http::Session>()) {}

http::Headers Fns::_headers(bool authorised) const {
  http::Headers headers{{"Accept", "application/json"},
                        {"Content-Type", "application/json"},
                        {"User-Agent", npd_user_agent()}};
  if (authorised) headers.emplace_back("Authorization", "Bearer " + json::text(session, "token"));
  return headers;
}

bool npd_outage(long status) { return status == 408 || status == 429 || status >= 500; }

bool npd_speaks(const http::Response& answer) {
  return !(answer.status >= 300 && answer.status < 400) && json_object_or_text(answer.body);
}

bool refresh_refused(const http::Response& answer) {
  // Who speaks decides: «Мой налог» answers in JSON; a proxy or a maintenance page does not.
  if (!npd_speaks(answer)) return false;
  auto doc = json::parse(answer.body);
  // Its auth calls answer 400 or 500 «Внутренняя ошибка» in trouble: only what names
  // authentication refuses the session.
  if (json::text(*doc, "code").rfind("authentication.failed", 0) == 0) return true;
  if (answer.status == 401 || answer.status == 403) return true;
  if (answer.status >= 400) return false;
  return !usable_token(json::text(*doc, "token"));
}

bool usable_token(std::string_view token) { return secret_check::token(token); }

double retry_after(const http::Response& answer) {
  std::string v = trim_blanks(answer.header("retry-after"));
  if (v.empty() || v.size() > 9) return 0;
  double seconds = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;  // an HTTP date: the back-off alone decides
    seconds = seconds * 10 + (c - '0');
  }
  return seconds;
}

namespace {

// The answer table: which answers speak of the job they were asked about, and what they say.
// The first row that fits decides; an answer no row names says nothing of the job. Codes come
// first: they name the case whatever the status and the message. Only «Мой налог»'s own
// refusal of the request's content (a 400 or 422 of its JSON, not a maintenance text) fails a
// job; a 404, 405, 410 or 501, a maintenance text, a 5xx or a page that is not its own leave the
// job waiting.
enum class Who { own, other, any };  // «Мой налог» speaks (npd_speaks), somebody else, either
enum class When { always, code, maintenance, annulled_words };
constexpr unsigned INCOME = 1, CANCEL = 2, LIST = 4, ALL = INCOME | CANCEL | LIST;

struct Row {
  unsigned calls;
  long from, to;  // statuses, both included
  Who who;
  When when;
  const char* code;  // When::code: the answer's `code`
  Says says;
  bool maybe_done;  // the request may have been carried out (incomes and annulments)
};

constexpr Row ANSWERS[] = {
    {INCOME, 100, 599, Who::own, When::code, REPEAT_CODE, Says::repeat, true},
    {CANCEL, 100, 599, Who::own, When::code, "receipt.already.canceled", Says::annulled, false},
    {CANCEL, 100, 599, Who::own, When::code, "receipt.already.cancelled", Says::annulled, false},
    {CANCEL, 100, 599, Who::own, When::code, "receipt.id.not.found", Says::no_such_receipt, false},
    {CANCEL, 400, 599, Who::own, When::annulled_words, nullptr, Says::annulled, false},
    {CANCEL, 204, 204, Who::any, When::always, nullptr, Says::done, true},  // done, nothing to say
    {ALL, 200, 299, Who::own, When::always, nullptr, Says::done, true},
    {ALL, 200, 299, Who::other, When::always, nullptr, Says::nothing, true},  // a garbled or foreign 2xx
    {ALL, 300, 399, Who::any, When::always, nullptr, Says::nothing, false},   // never its own answer
    {ALL, 408, 408, Who::any, When::always, nullptr, Says::outage, false},
    {ALL, 429, 429, Who::any, When::always, nullptr, Says::outage, false},
    {ALL, 500, 599, Who::any, When::always, nullptr, Says::nothing, true},  // maybe from a gateway, after
    {ALL, 400, 499, Who::other, When::always, nullptr, Says::nothing, false},
    {ALL, 400, 499, Who::own, When::maintenance, nullptr, Says::nothing, false},
    {ALL, 400, 400, Who::own, When::always, nullptr, Says::refused, false},
    {ALL, 422, 422, Who::own, When::always, nullptr, Says::refused, false},
    {ALL, 401, 401, Who::own, When::always, nullptr, Says::refused, false},  // again, after a refresh
};

// Maintenance and trouble notices: a text seen whole (after trimming blanks and a final full
// stop), or a part seen anywhere, in lower case.
struct Notice {
  const char* text;
  bool whole;
};
constexpr Notice MAINTENANCE[] = {
    {"не найдено", true},          {"not found", true},
    {"ведутся работы", false},     {"техническ", false},
    {"профилактическ", false},     {"внутренняя ошибка", false},
    {"временно недоступ", false},  {"попробуйте позже", false},
    {"попробуйте еще раз", false}, {"попробуйте ещё раз", false},
    {"internal error", false},     {"internal server error", false},
    {"service unavailable", false}, {"maintenance", false},
};

// A body of «Мой налог»'s whose message (or bare string) is a maintenance notice.
bool maintenance_body(const json::Json& doc) {
  if (doc.is_string()) return maintenance_text(doc.get<std::string>());
  return maintenance_text(json::text(doc, "message")) || maintenance_text(json::text(doc, "exceptionMessage"));
}

bool says_annulled(const http::Response& answer) {
  std::string low = unicode::lower(Fns::service_text(answer));
  auto has = [&](const char* part) { return low.find(part) != std::string::npos; };
  return (has("уже") && has("аннул")) || (has("already") && has("cancel"));
}

bool fits(const Row& row, unsigned call, const http::Response& answer, bool own, const json::Json* doc) {
  if (!(row.calls & call) || answer.status < row.from || answer.status > row.to) return false;
  if ((row.who == Who::own && !own) || (row.who == Who::other && own)) return false;
  switch (row.when) {
    case When::always:
      return true;
    case When::code:
      return doc && json::text(*doc, "code") == row.code;
    case When::maintenance:
      return doc && maintenance_body(*doc);
    case When::annulled_words:
      return says_annulled(answer);
  }
  return false;
}

unsigned bit_of(NpdCall call) {
  switch (call) {
    case NpdCall::income:
      return INCOME;
    case NpdCall::cancel:
      return CANCEL;
    case NpdCall::list:
      return LIST;
  }
  return 0;
}

// The error code of an answer that did not give what was asked: the service's text of a 4xx or
// 5xx, "bad_response" below.
std::string answer_error(const http::Response& answer) {
  return answer.status >= 400 ? Fns::service_text(answer) : "bad_response";
}

// A media type as a header names it, kept only when it reads as one ("text/html").
std::string media_type(const http::Response& answer) {
  std::string type = unicode::lower(trim_blanks(answer.header("content-type").substr(
      0, answer.header("content-type").find(';'))));
  if (type.empty() || type.size() > 60) return "";
  for (char c : type)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("/.+-_", c))) return "";
  return type;
}

// An answer's `code` when it reads as a plain name ("receipt.duplication").
std::string plain_code(const http::Response& answer) {
  auto doc = json::parse(answer.body);
  if (!doc || !doc->is_object()) return "";
  std::string code = json::text(*doc, "code");
  if (code.empty() || code.size() > 64) return "";
  for (char c : code)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._-", c))) return "";
  return code;
}

}  // namespace

bool maintenance_text(std::string_view message) {
  std::string low = unicode::lower(trim_blanks(message));
  while (!low.empty() && (low.back() == '.' || low.back() == '!')) low.pop_back();
  low = trim_blanks(low);
  if (low.empty()) return false;
  for (const Notice& n : MAINTENANCE)
    if (n.whole ? low == n.text : low.find(n.text) != std::string::npos) return true;
  return false;
}

Verdict verdict(NpdCall call, const http::Response& answer) {
  const bool own = npd_speaks(answer);
  auto doc = own ? json::parse(answer.body) : std::nullopt;
  const json::Json* body = doc ? &*doc : nullptr;
  for (const Row& row : ANSWERS)
    if (fits(row, bit_of(call), answer, own, body)) return Verdict{row.says, row.maybe_done};
  return Verdict{};
}

std::string what_was_seen(const http::RequestError& error) {
  using Kind = http::RequestError::Kind;
  switch (error.kind) {
    case Kind::dns:
      return "адрес не найден (DNS)";
    case Kind::connect:
      return "не удалось соединиться";
    case Kind::timeout:
      return "время ожидания истекло";
    case Kind::tls:
      return "ошибка TLS";
    case Kind::cut:
      return "соединение прервано";
    case Kind::too_large:
      return "слишком большой ответ";
    case Kind::other:
      break;
  }
  return "ошибка соединения";
}

std::string what_was_seen(const http::Response& answer) {
  const std::string status = std::to_string(answer.status);
  if (answer.status >= 300 && answer.status < 400) return "страница не от «Мой налог» (" + status + ", перенаправление)";
  if (!npd_speaks(answer)) {
    std::string type = answer.body.empty() ? "пустой ответ" : media_type(answer);
    return "страница не от «Мой налог» (" + status + (type.empty() ? "" : ", " + type) + ")";
  }
  std::string seen = "«Мой налог» ответил " + status;
  if (std::string code = plain_code(answer); !code.empty()) seen += " (" + code + ")";
  if (answer.status >= 400 && maintenance_body(*json::parse(answer.body))) seen += ": технические работы или сбой";
  return seen;
}

std::string Fns::_refresh() {
  json::Ordered body = json::Ordered::object();
  body["refreshToken"] = json::text(session, "refresh_token");
  body["deviceInfo"] = device_info(json::text(session, "device_id"));
  http::Response answer;
  try {
    answer = http->request("POST", NPD() + "/api/v1/auth/token", _headers(false), json::dump(body), TIMEOUT);
  } catch (const http::RequestError& e) {
    refresh_seen_ = "обновление входа: " + what_was_seen(e);
    return "network";
  }
  refresh_seen_ = "обновление входа: " + what_was_seen(answer);
  // Only a refusal ends the session; anything else is «Мой налог» having trouble.
  if (refresh_refused(answer)) return "token_expired";
  refresh_wait_ = retry_after(answer);
  if (answer.status >= 300) return "fns_" + std::to_string(answer.status);
  if (!take_refresh(session, answer)) return "bad_response";
  if (on_session_change) on_session_change(session);
  return "";
}

bool Fns::refresh() { return _refresh().empty(); }

Answer Fns::_send(const std::string& method, const std::string& path, const std::optional<std::string>& body) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    Answer result;
    try {
      result.response = http->request(method, NPD() + path, _headers(true), body, TIMEOUT);
    } catch (const http::RequestError& e) {
      result.error = "network";
      result.maybe_sent = e.sent;
      result.seen = what_was_seen(e);
      return result;
    }
    if (result.response->status == 401 && attempt == 0) {
      // The request was refused: whatever the refresh gives, nothing was done.
      refresh_wait_ = 0;
      std::string error = _refresh();
      if (!error.empty()) return Answer{std::nullopt, error, false, refresh_wait_, refresh_seen_};
      continue;
    }
    return result;
  }
  return Answer{std::nullopt, "token_expired", false, 0, ""};  // not reached: the second attempt always returns
}

Answer Fns::_post(const std::string& path, const json::Ordered& payload) {
  return _send("POST", path, json::dump(payload));
}

std::string Fns::service_text(const http::Response& answer) {
  std::string message;
  if (auto doc = json::parse(answer.body)) {
    for (const char* key : {"message", "exceptionMessage", "code"}) {
      message = json::text(*doc, key);
      if (!message.empty()) break;
    }
    if (message.empty() && doc->is_string()) message = doc->get<std::string>();
  }
  if (message.empty()) message = "fns_" + std::to_string(answer.status);
  return json::cut_chars(message, ERROR_MAX_CHARS);
}

bool take_refresh(json::Json& session, const http::Response& answer) {
  if (answer.status >= 400) return false;
  auto doc = json::parse(answer.body);
  if (!doc) return false;
  std::string token = json::text(*doc, "token");
  if (!usable_token(token)) return false;
  session["token"] = token;
  std::string refresh_token = json::text(*doc, "refreshToken");
  if (usable_token(refresh_token)) session["refresh_token"] = refresh_token;
  return true;
}

std::optional<Income> income_of(const json::Json& job) {
  auto amount = parse_amount(json::member(job, "amount"));
  if (!amount || !(*amount > 0)) return std::nullopt;
  Income income;
  income.name = json::text(job, "description");
  if (income.name.empty()) income.name = DEFAULT_SERVICE_NAME;
  income.name = json::cut_chars(income.name, NAME_MAX_CHARS);
  income.amount = *amount;
  const json::Json* paid_at = json::member(job, "paid_at");
  income.operation_time = paid_at ? *paid_at : json::Json(nullptr);
  income.request_time = msk_now();
  return income;
}

json::Ordered income_body(const Income& income) {
  json::Ordered service = json::Ordered::object();
  service["name"] = income.name;
  service["amount"] = income.amount;
  service["quantity"] = 1;
  json::Ordered client = json::Ordered::object();
  client["contactPhone"] = nullptr;
  client["displayName"] = nullptr;
  client["inn"] = nullptr;
  client["email"] = nullptr;
  client["incomeType"] = "FROM_INDIVIDUAL";

  json::Ordered body = json::Ordered::object();
  body["operationTime"] = to_ordered(income.operation_time);
  body["requestTime"] = income.request_time;
  body["services"] = json::Ordered::array({service});
  body["totalAmount"] = income.amount;
  body["client"] = client;
  body["paymentType"] = "WIRE";
  body["ignoreMaxTotalIncomeRestriction"] = false;
  return body;
}

std::optional<json::Ordered> income_body(const json::Json& job) {
  auto income = income_of(job);
  if (!income) return std::nullopt;
  return income_body(*income);
}

std::string receipt_url(const std::string& inn, const std::string& id) {
  return NPD() + "/api/v1/receipt/" + http::path_segment(inn) + "/" + http::path_segment(id) + "/print";
}

IssueResult income_result(const http::Response& answer, const std::string& inn) {
  const Verdict v = verdict(NpdCall::income, answer);
  IssueResult r;
  if (v.says == Says::done) {
    auto doc = json::parse(answer.body);
    std::string id = json::text(*doc, "approvedReceiptUuid");
    if (id.empty()) id = json::text(*doc, "receiptUuid");
    if (!id.empty()) {
      r.ok = true;
      r.provider_id = id;
      r.receipt_url = receipt_url(inn, id);
      return r;
    }
    // A yes without a readable id: a registration whose answer was garbled.
    r.error = "no_receipt";
    r.seen = what_was_seen(answer) + " без номера чека";
  } else {
    r.seen = what_was_seen(answer);
    r.error = v.says == Says::repeat ? REPEAT_CODE : answer_error(answer);
  }
  r.uncertain = v.maybe_done;
  r.retry_after = retry_after(answer);
  switch (v.says) {
    case Says::repeat:
      // Whatever its status: the income may be there already, so it is looked up, not failed.
      r.repeat = true;
      r.retry_after = 0;
      break;
    case Says::refused:
      r.final_refusal = true;
      break;
    case Says::outage:
      // A 429 registered nothing: the receipt waits, like everything else while «Мой налог» is down.
      r.unreachable = true;
      break;
    case Says::done:
      break;
    default:
      // Not a word about this receipt: it waits, and is looked up before it goes again.
      r.silent = r.unreachable = true;
      r.foreign = !npd_speaks(answer);
      break;
  }
  return r;
}

IssueResult Fns::issue(const json::Json& job) {
  auto income = income_of(job);
  if (!income) return failure("bad_amount");
  return issue_income(*income);
}

IssueResult Fns::issue_income(const Income& income) {
  Answer answer = _post("/api/v1/income", income_body(income));
  if (!answer.response) return failure(answer);
  return income_result(*answer.response, secret_check::inn_of(json::member(session, "inn")));
}

std::string cancel_receipt_id(const json::Json& job) { return trim_blanks(json::text(job, "provider_id")); }

IssueResult cancel_result(const http::Response& answer) {
  const Verdict v = verdict(NpdCall::cancel, answer);
  IssueResult r;
  if (v.says == Says::done || v.says == Says::annulled) {
    r.ok = true;
    return r;
  }
  r.seen = what_was_seen(answer);
  switch (v.says) {
    case Says::no_such_receipt:
      // Asking again cannot make the receipt known.
      r.error = "receipt.id.not.found";
      r.final_refusal = true;
      break;
    case Says::refused:
      r.error = Fns::service_text(answer);
      r.final_refusal = true;
      break;
    case Says::outage:
      r.error = answer_error(answer);
      r.unreachable = true;
      r.retry_after = retry_after(answer);
      break;
    default:
      // Not a word about this annulment: it waits; a 5xx or a foreign 2xx may follow one applied.
      r.error = answer_error(answer);
      r.silent = r.unreachable = true;
      r.uncertain = v.maybe_done;
      r.retry_after = retry_after(answer);
      break;
  }
  return r;
}

IssueResult Fns::cancel(const json::Json& job) {
  std::string id = cancel_receipt_id(job);
  if (id.empty()) return failure("no_receipt_id");

  json::Ordered body = json::Ordered::object();
  body["operationTime"] = msk_now();
  body["requestTime"] = msk_now();
  body["receiptUuid"] = id;
  body["comment"] = CANCEL_COMMENT;
  body["partnerCode"] = nullptr;

  Answer answer = _post("/api/v1/cancel", body);
  if (!answer.response) return failure(answer);
  return cancel_result(*answer.response);
}

std::optional<IncomePage> income_page(const http::Response& answer) {
  auto doc = json::parse(answer.body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Json* content = json::member(*doc, "content");
  if (!content || !content->is_array()) return std::nullopt;
  IncomePage page;
  page.items.assign(content->begin(), content->end());
  const json::Json* more = json::member(*doc, "hasMore");
  page.has_more = more && more->is_boolean() && more->get<bool>();
  return page;
}

IncomeList Fns::incomes(long long from_ms, long long to_ms, ReceiptType type) {
  IncomeList list;
  const std::string query = "/api/v1/incomes?from=" + http::query_value(msk_time_ms(from_ms)) +
                            "&to=" + http::query_value(msk_time_ms(to_ms));
  const char* const which = type == ReceiptType::registered  ? "&receiptType=REGISTERED"
                            : type == ReceiptType::cancelled ? "&receiptType=CANCELLED"
                                                             : "";
  for (std::size_t offset = 0, pages = 0;; ++pages) {
    if (pages == INCOME_PAGES_MAX) {
      list.error = "too_many_incomes";
      return list;
    }
    // One sortBy carries the order; a separate sortOrder is refused.
    Answer answer = _send("GET",
                          query + "&offset=" + std::to_string(offset) + "&limit=" + std::to_string(INCOME_PAGE) +
                              "&sortBy=operation_time%3Adesc" + which,
                          std::nullopt);
    if (!answer.response) {
      list.error = answer.error;
      list.unreachable = answer.error != "token_expired";
      list.retry_after = answer.retry_after;
      list.seen = answer.seen;
      return list;
    }
    const http::Response& got_answer = *answer.response;
    const Verdict v = verdict(NpdCall::list, got_answer);
    auto page = v.says == Says::done ? income_page(got_answer) : std::nullopt;
    if (!page) {
      list.error = answer_error(got_answer);
      list.seen = what_was_seen(got_answer);
      list.retry_after = retry_after(got_answer);
      // Only its own refusal of the request fails the reading; a 2xx that is no list says nothing.
      list.unreachable = v.says != Says::refused;
      list.silent = v.says != Says::refused && v.says != Says::outage;
      return list;
    }
    const std::size_t got = page->items.size();
    offset += got;
    std::move(page->items.begin(), page->items.end(), std::back_inserter(list.items));
    // A short page is not the last: the service may give fewer than asked.
    if (!page->has_more || got == 0) return list;
  }
}

road::Event income_event(const IssueResult& result) {
  road::Event e;
  e.error = result.error;
  e.seen = result.seen;
  e.retry_after = result.retry_after;
  if (result.ok) {
    e.what = road::Happened::income_registered;
    e.id = result.provider_id;
    e.url = result.receipt_url;
  } else if (result.silent) {
    // Says nothing of the receipt, never failed on it: one that may have been carried out is
    // looked up; a page in front of «Мой налог» stopped it there; its own word that names nothing
    // (a maintenance) is looked up too before it goes again.
    e.what = result.uncertain ? road::Happened::income_maybe
             : result.foreign ? road::Happened::income_blocked
                              : road::Happened::income_silent;
  } else if (result.uncertain) {
    e.what = result.repeat        ? road::Happened::income_repeat
             : result.unreachable ? road::Happened::income_maybe
                                  : road::Happened::income_no_id;
  } else if (result.unreachable) {
    e.what = road::Happened::income_not_sent;
  } else {
    e.what = result.error == "token_expired" ? road::Happened::income_session_ended : road::Happened::income_refused;
  }
  return e;
}

road::Event list_event(const IncomeList& list) {
  road::Event e;
  e.error = list.error;
  e.seen = list.seen;
  e.retry_after = list.retry_after;
  e.what = list.unreachable                ? road::Happened::list_down
           : list.error == "token_expired" ? road::Happened::list_session_ended
                                           : road::Happened::list_failed;
  return e;
}

}  // namespace kvitor
