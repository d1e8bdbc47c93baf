/*
 * Turns incomes and cancellation jobs into JSON requests to «Мой налог» and their answers into
 * results the caller can act on. Posts go through `_post` and income lists straight to `_send`,
 * which adds the session's bearer token and, on a first 401, calls `_refresh` before one more
 * attempt. `_refresh` writes new tokens into the caller's session and announces them through
 * `on_session_change`; when it fails, `refresh_wait_` and `refresh_seen_` carry the details back
 * to `_send`. An exchange without a response becomes an error code, while any other answer, a
 * second 401 included, goes on to be read.
 */
#include "agent/fns.h"
#include "agent/errors.h"

#include "agent/paths.h"
#include "agent/secret_check.h"
#include "agent/server.h"
#include "platform/text.h"

#include <chrono>
#include <iterator>
#include <string>

namespace kvitor {
namespace {

// The cast drops any fraction, so NPD_TIMEOUT has to stay a whole number of seconds to be applied
// exactly.
constexpr auto TIMEOUT = std::chrono::seconds(static_cast<long long>(NPD_TIMEOUT));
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
  // Without a query or fragment the inner search gives npos; the length is then huge and substr
  // cuts it at the end of the string.
  path = end == std::string::npos ? "" : url.substr(end, url.find_first_of("?#", end) - end);
  return true;
}

json::Ordered to_ordered(const json::Json& value) {
  // The two JSON types are bridged through text. Invalid UTF-8 is replaced on the way, where a
  // strict dump would throw.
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
  // Kept apart from the error code: after a lost answer the receipt may exist, so the caller must
  // not treat this as a plain failure.
  r.uncertain = answer.maybe_sent;
  // Every code except a refused session counts as an outage, including "bad_response" from a
  // refresh.
  r.unreachable = answer.error != errors::TOKEN_EXPIRED;
  r.retry_after = answer.retry_after;
  r.seen = answer.seen;
  return r;
}

}  // namespace

double npd_timeout() { return NPD_TIMEOUT * http::timeout_scale(); }

// With NPD_TIMEOUT at 30 and a scale of 1 this is 3 * 2 * 30 = 180 seconds.
double npd_exchange_time() { return 3 * 2 * npd_timeout(); }

std::string NPD() {
  auto v = env("NPD_BASE_URL");
  return strip_slashes(v ? *v : std::string(KVITOR_NPD_ORIGIN));
}

bool is_npd_api(const std::string& url) {
  std::string origin, path, npd_origin, npd_path;
  if (!split_url(NPD(), npd_origin, npd_path) || !split_url(url, origin, path)) return false;
  // Origins are compared whole, so a longer host that merely begins with NPD's does not match. A
  // path of "/api" without the closing slash fails too.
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

std::string msk_now() {
  using namespace std::chrono;
  return msk_time(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

// The session is held by reference, so it must outlive this object. Without an `h` the client
// makes an HTTP session of its own.
Fns::Fns(json::Json& s, std::function<void(const json::Json&)> cb, std::shared_ptr<http::Session> h)
    : session(s), on_session_change(std::move(cb)), http(h ? std::move(h) : std::make_shared<http::Session>()) {}

http::Headers Fns::_headers(bool authorised) const {
  http::Headers headers{{"Accept", "application/json"},
                        {"Content-Type", "application/json"},
                        {"User-Agent", npd_user_agent()}};
  // The token is read at each call, which is how the attempt after a refresh picks up the new one.
  if (authorised) headers.emplace_back("Authorization", "Bearer " + json::text(session, "token"));
  return headers;
}

bool usable_token(std::string_view token) { return secret_check::token(token); }

std::string Fns::_refresh() {
  json::Ordered body = json::Ordered::object();
  body["refreshToken"] = json::text(session, "refresh_token");
  body["deviceInfo"] = device_info(json::text(session, "device_id"));
  http::Response answer;
  try {
    // Sent without the bearer header: the refresh token in the body is what identifies the session
    // here.
    answer = http->request("POST", NPD() + "/api/v1/auth/token", _headers(false), json::dump(body), TIMEOUT);
  } catch (const http::RequestError& e) {
    refresh_seen_ = "обновление входа: " + what_was_seen(e);
    return errors::NETWORK;
  }
  refresh_seen_ = "обновление входа: " + what_was_seen(answer);
  // Only a refusal ends the session; anything else is «Мой налог» having trouble.
  if (refresh_refused(answer)) return errors::TOKEN_EXPIRED;
  refresh_wait_ = retry_after(answer);
  // Redirects count as failures as well; an answer of 503 becomes "fns_503".
  if (answer.status >= 300) return errors::FNS_STATUS + std::to_string(answer.status);
  if (!take_refresh(session, answer)) return errors::BAD_RESPONSE;
  // Called only once the session holds the new tokens, so the callback sees the state to keep.
  if (on_session_change) on_session_change(session);
  return "";
}

Answer Fns::_send(const std::string& method, const std::string& path, const std::optional<std::string>& body) {
  // At most two attempts, and only a 401 leads to the second. A network failure returns at once,
  // because repeating a post that may have arrived could register the same income twice.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Answer result;
    try {
      result.response = http->request(method, NPD() + path, _headers(true), body, TIMEOUT);
    } catch (const http::RequestError& e) {
      result.error = errors::NETWORK;
      result.maybe_sent = e.sent;
      result.seen = what_was_seen(e);
      return result;
    }
    if (result.response->status == 401 && attempt == 0) {
      // The request was refused: whatever the refresh gives, nothing was done.
      refresh_wait_ = 0;
      std::string error = _refresh();
      // `maybe_sent` is false even if the refresh itself died on the network: the flag speaks of
      // the caller's request, which the 401 turned down.
      if (!error.empty()) return Answer{std::nullopt, error, false, refresh_wait_, refresh_seen_};
      continue;
    }
    return result;
  }
  return Answer{std::nullopt, errors::TOKEN_EXPIRED, false, 0, ""};  // not reached: the second attempt always returns
}

Answer Fns::_post(const std::string& path, const json::Ordered& payload) {
  return _send("POST", path, json::dump(payload));
}

bool take_refresh(json::Json& session, const http::Response& answer) {
  if (answer.status >= 400) return false;
  auto doc = json::parse(answer.body);
  if (!doc) return false;
  std::string token = json::text(*doc, "token");
  // Checked before the first write, so a bad answer cannot leave the session half changed.
  if (!usable_token(token)) return false;
  session["token"] = token;
  std::string refresh_token = json::text(*doc, "refreshToken");
  // An answer without a usable refresh token still succeeds, and the session keeps the one it had.
  if (usable_token(refresh_token)) session["refresh_token"] = refresh_token;
  return true;
}

json::Ordered income_body(const Income& income) {
  json::Ordered service = json::Ordered::object();
  service["name"] = income.name;
  service["amount"] = income.amount;
  // One service with quantity 1, so its amount and `totalAmount` below must be the same value.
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

std::string receipt_url(const std::string& inn, const std::string& id) {
  return NPD() + "/api/v1/receipt/" + http::path_segment(inn) + "/" + http::path_segment(id) + "/print";
}

IssueResult income_result(const http::Response& answer, const std::string& inn) {
  IssueResult r = income_answer(answer);
  // The link needs the receipt id, so it is built only for a successful answer.
  if (r.ok) r.receipt_url = receipt_url(inn, r.provider_id);
  return r;
}

IssueResult Fns::issue_income(const Income& income) {
  Answer answer = _post("/api/v1/income", income_body(income));
  if (!answer.response) return failure(answer);
  return income_result(*answer.response, secret_check::inn_of(json::member(session, "inn")));
}

std::string cancel_receipt_id(const json::Json& job) { return text::trim(json::text(job, "provider_id")); }

IssueResult Fns::cancel(const json::Json& job, const std::string& time) {
  std::string id = cancel_receipt_id(job);
  // A job without an id ends here, before anything is sent.
  if (id.empty()) return failure(errors::NO_RECEIPT_ID);

  json::Ordered body = json::Ordered::object();
  body["operationTime"] = time;
  body["requestTime"] = time;
  body["receiptUuid"] = id;
  body["comment"] = CANCEL_COMMENT;
  body["partnerCode"] = nullptr;

  Answer answer = _post("/api/v1/cancel", body);
  if (!answer.response) return failure(answer);
  return cancel_result(*answer.response);
}

// On an error the list may already hold the incomes of earlier pages, so check `error` before
// taking it as complete.
IncomeList Fns::incomes(long long from_ms, long long to_ms, ReceiptType type) {
  IncomeList list;
  const std::string query = "/api/v1/incomes?from=" + http::query_value(msk_time_ms(from_ms)) +
                            "&to=" + http::query_value(msk_time_ms(to_ms));
  const char* const which = type == ReceiptType::registered  ? "&receiptType=REGISTERED"
                            : type == ReceiptType::cancelled ? "&receiptType=CANCELLED"
                                                             : "";
  for (std::size_t offset = 0, pages = 0;; ++pages) {
    // Tested before the request: pages 0 to 99 are read, and if the last of them still promises
    // more, the look-up ends with an error instead of passing for a full list.
    if (pages == INCOME_PAGES_MAX) {
      list.error = errors::TOO_MANY_INCOMES;
      return list;
    }
    // One sortBy carries the order; a separate sortOrder is refused.
    Answer answer = _send("GET",
                          query + "&offset=" + std::to_string(offset) + "&limit=" + std::to_string(INCOME_PAGE) +
                              "&sortBy=operation_time%3Adesc" + which,
                          std::nullopt);
    if (!answer.response) {
      list.error = answer.error;
      // The same rule as in `failure`, but with no doubt to record, since reading a list registers
      // nothing.
      list.unreachable = answer.error != errors::TOKEN_EXPIRED;
      list.retry_after = answer.retry_after;
      list.seen = answer.seen;
      return list;
    }
    auto page = list_page(*answer.response, list);
    if (!page) return list;
    const std::size_t got = page->items.size();
    // Advances by what came, not by what was asked: after 40 items of 100 the next offset is 40,
    // while a step of 100 would skip 60 incomes. An empty page would leave the offset in place,
    // hence the stop at zero below.
    offset += got;
    std::move(page->items.begin(), page->items.end(), std::back_inserter(list.items));
    // A short page is not the last: the service may give fewer than asked.
    if (!page->has_more || got == 0) return list;
  }
}

}  // namespace kvitor
