#include "agent/fns.h"

#include "agent/paths.h"
#include "agent/server.h"
#include "platform/unicode.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace kvitor {
namespace {

constexpr auto TIMEOUT = std::chrono::seconds(30);
constexpr std::size_t NAME_MAX_CHARS = 128;
constexpr std::size_t ERROR_MAX_CHARS = 200;
const char* const DEFAULT_SERVICE_NAME = "Оплата услуги";
const char* const CANCEL_COMMENT = "Возврат средств";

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

}  // namespace

std::string NPD() {
  auto v = env("NPD_BASE_URL");
  return strip_slashes(v ? *v : std::string(KVITOR_NPD_ORIGIN));
}

bool is_npd_api(const std::string& url) {
  std::string origin, path, npd_origin, npd_path;
  if (!split_url(NPD(), npd_origin, npd_path) || !split_url(url, origin, path)) return false;
  return origin == npd_origin && path.rfind("/api/", 0) == 0;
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

std::optional<double> parse_amount(const json::Json* value) {
  double amount;
  if (!value) return std::nullopt;
  if (value->is_number()) {
    amount = value->get<double>();
  } else if (value->is_string()) {
    std::string text = trim_blanks(value->get_ref<const std::string&>());
    if (!is_decimal(text)) return std::nullopt;
    const char* first = text.data();
    if (*first == '+') ++first;  // from_chars takes no "+"
    auto [end, ec] = std::from_chars(first, text.data() + text.size(), amount);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(amount)) return std::nullopt;
  return amount;
}

Fns::Fns(json::Json& s, std::function<void(const json::Json&)> cb, std::shared_ptr<http::Session> h)
    : session(s), on_session_change(std::move(cb)), http(h ? std::move(h) : std::make_shared<http::Session>()) {}

bool Fns::refresh() {
  json::Ordered body = json::Ordered::object();
  body["refreshToken"] = json::text(session, "refresh_token");
  body["deviceInfo"] = device_info(json::text(session, "device_id"));
  http::Response answer;
  try {
    answer = http->request("POST", NPD() + "/api/v1/auth/token",
                           {{"Accept", "application/json"}, {"Content-Type", "application/json"}},
                           json::dump(body), TIMEOUT);
  } catch (const http::RequestError&) {
    return false;
  }
  if (!take_refresh(session, answer)) return false;
  if (on_session_change) on_session_change(session);
  return true;
}

std::pair<std::optional<http::Response>, std::string> Fns::_post(const std::string& path,
                                                                 const json::Ordered& payload) {
  const std::string body = json::dump(payload);
  for (int attempt = 0; attempt < 2; ++attempt) {
    http::Headers headers{{"Accept", "application/json"},
                          {"Content-Type", "application/json"},
                          {"Authorization", "Bearer " + json::text(session, "token")}};
    http::Response answer;
    try {
      answer = http->request("POST", NPD() + path, headers, body, TIMEOUT);
    } catch (const http::RequestError&) {
      return {std::nullopt, "network"};
    }
    if (answer.status == 401 && attempt == 0) {
      if (!refresh()) return {std::nullopt, "token_expired"};
      continue;
    }
    return {std::move(answer), ""};
  }
  return {std::nullopt, "token_expired"};  // not reached: the second attempt always returns
}

std::string Fns::service_text(const http::Response& answer) {
  std::string message;
  if (auto doc = json::parse(answer.body)) message = json::text(*doc, "message");
  if (message.empty()) message = "fns_" + std::to_string(answer.status);
  return json::cut_chars(message, ERROR_MAX_CHARS);
}

bool take_refresh(json::Json& session, const http::Response& answer) {
  if (answer.status >= 400) return false;
  auto doc = json::parse(answer.body);
  if (!doc) return false;
  std::string token = json::text(*doc, "token");
  if (token.empty()) return false;
  session["token"] = token;
  std::string refresh_token = json::text(*doc, "refreshToken");
  if (!refresh_token.empty()) session["refresh_token"] = refresh_token;
  return true;
}

std::optional<json::Ordered> income_body(const json::Json& job) {
  auto amount = parse_amount(json::member(job, "amount"));
  if (!amount || !(*amount > 0)) return std::nullopt;

  std::string name = json::text(job, "description");
  if (name.empty()) name = DEFAULT_SERVICE_NAME;
  name = json::cut_chars(name, NAME_MAX_CHARS);

  const json::Json* paid_at = json::member(job, "paid_at");
  json::Ordered service = json::Ordered::object();
  service["name"] = name;
  service["amount"] = *amount;
  service["quantity"] = 1;
  json::Ordered client = json::Ordered::object();
  client["contactPhone"] = nullptr;
  client["displayName"] = nullptr;
  client["inn"] = nullptr;
  client["email"] = nullptr;
  client["incomeType"] = "FROM_INDIVIDUAL";

  json::Ordered body = json::Ordered::object();
  body["operationTime"] = paid_at ? to_ordered(*paid_at) : json::Ordered(nullptr);
  body["requestTime"] = msk_now();
  body["services"] = json::Ordered::array({service});
  body["totalAmount"] = *amount;
  body["client"] = client;
  body["paymentType"] = "WIRE";
  body["ignoreMaxTotalIncomeRestriction"] = false;
  return body;
}

IssueResult income_result(const http::Response& answer, const std::string& inn) {
  if (answer.status >= 400) return failure(Fns::service_text(answer));
  auto doc = json::parse(answer.body);
  if (!doc) return failure("bad_response");
  std::string id = json::text(*doc, "approvedReceiptUuid");
  if (id.empty()) id = json::text(*doc, "receiptUuid");
  if (id.empty()) return failure("no_receipt");

  IssueResult r;
  r.ok = true;
  r.provider_id = id;
  r.receipt_url = NPD() + "/api/v1/receipt/" + inn + "/" + id + "/print";
  return r;
}

IssueResult Fns::issue(const json::Json& job) {
  auto body = income_body(job);
  if (!body) return failure("bad_amount");
  auto [answer, error] = _post("/api/v1/income", *body);
  if (!answer) return failure(error);
  return income_result(*answer, json::text(session, "inn"));
}

std::string cancel_receipt_id(const json::Json& job) { return trim_blanks(json::text(job, "provider_id")); }

IssueResult cancel_result(const http::Response& answer) {
  if (answer.status >= 400) {
    std::string text = Fns::service_text(answer);
    std::string low = unicode::lower(text);
    auto has = [&](const char* part) { return low.find(part) != std::string::npos; };
    if ((has("уже") && has("аннул")) || (has("already") && has("cancel"))) return IssueResult{true, "", "", ""};
    return failure(text);
  }
  return IssueResult{true, "", "", ""};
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

  auto [answer, error] = _post("/api/v1/cancel", body);
  if (!answer) return failure(error);
  return cancel_result(*answer);
}

}  // namespace kvitor
