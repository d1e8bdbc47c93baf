// The «Мой налог» web API: registering incomes and annulling receipts with the seller's session.
#pragma once

#include "agent/answers.h"
#include "agent/record.h"
#include "platform/http.h"
#include "platform/json.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvitor {

// The time-out of every request to «Мой налог», in seconds.
inline constexpr double NPD_TIMEOUT = 30;
// That time-out as the HTTP layer applies it (shrunk only by its own time-out scale).
double npd_timeout();
// The longest an income exchange can still be working after it began: a first attempt answered
// 401, a token refresh and a second attempt, each ended by the HTTP layer within twice its
// time-out.
double npd_exchange_time();

// NPD_BASE_URL when set (even empty), else the «Мой налог» origin; trailing "/" removed.
std::string NPD();
// True when the URL's scheme and authority are exactly NPD's and its path begins with "/api/".
bool is_npd_api(const std::string& url);
// True when the URL's scheme and authority are exactly NPD's (a page of «Мой налог»).
bool is_npd_origin(const std::string& url);

// Browser identity sent inside request bodies and, as the browser sends it, as the User-Agent
// header of every request to «Мой налог».
inline constexpr const char* UA_MAC =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";
inline constexpr const char* UA_WIN =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";
std::string npd_user_agent();

json::Ordered device_info(const std::string& device_id);

// Now in the fixed offset UTC+03:00, whatever the local zone: "2026-12-15T15:04:05+03:00".
std::string msk_now();

// The pieces of issue, cancel and refresh that read outside input, apart from the exchange.
json::Ordered income_body(const Income& income);
// The print link of a receipt: NPD + "/api/v1/receipt/" + INN + "/" + id + "/print", each
// outside piece as one percent-encoded path segment.
std::string receipt_url(const std::string& inn, const std::string& id);
// The «Мой налог» receipt id a cancellation job names: its provider_id as text, trimmed.
std::string cancel_receipt_id(const json::Json& job);
// The outcome of an answer to the income request (income_answer) with its print link: `inn`
// goes into it.
IssueResult income_result(const http::Response& answer, const std::string& inn);

// Takes a refresh answer into the session; true when it carried a new, usable access token
// (the session is untouched otherwise).
bool take_refresh(json::Json& session, const http::Response& answer);
// Whether a token from outside can be used: 1 to 8192 printable ASCII characters, no blanks
// (it goes into a header as it is).
bool usable_token(std::string_view token);

// The result of a request to «Мой налог»: an answer, or an error code and, for a network
// failure, whether the request may have reached the service before it failed.
struct Answer {
  std::optional<http::Response> response;
  std::string error;
  bool maybe_sent = false;
  double retry_after = 0;  // a refresh outage that named a wait
  std::string seen;        // without a response: what was seen (see IssueResult::seen)
};

// Which incomes the list holds: those not annulled (receiptType=REGISTERED), the annulled ones
// (CANCELLED), or both (no receiptType). An annulled income has a non-null `cancellationInfo`.
enum class ReceiptType { registered, cancelled, all };

// One seller's client for one work cycle. Error codes: "network", "token_expired",
// "bad_amount", "bad_response", "no_receipt", "no_receipt_id", "receipt.id.not.found" (an
// annulment of a receipt «Мой налог» does not know), or the service's text for an answer of 400
// or more (see service_text). A refresh that fails without refusing
// the session (an outage) ends the call with "network" or "fns_" + its status instead of
// "token_expired", and the session stays as it is.
class Fns {
 public:
  Fns(json::Json& session, std::function<void(const json::Json&)> on_session_change = {},
      std::shared_ptr<http::Session> http = nullptr);

  // "" when refreshed; "token_expired" when «Мой налог» refused the session; else the outage's
  // code ("network", "fns_" + status, "bad_response").
  std::string _refresh();
  // Posts with the session's token; on a first 401 refreshes once and tries again.
  Answer _post(const std::string& path, const json::Ordered& payload);
  IssueResult issue_income(const Income& income);
  // Annuls the receipt a cancellation job names, asked for at `time` (msk_time's form).
  IssueResult cancel(const json::Json& job, const std::string& time);
  // The incomes of one type whose times fall in [from_ms, to_ms] (Unix milliseconds), all pages:
  // the reading ends at a page that says hasMore false or holds nothing (the service may give
  // fewer than asked and still have more), and after at most 100 pages.
  IncomeList incomes(long long from_ms, long long to_ms, ReceiptType type = ReceiptType::registered);

  json::Json& session;  // changed in place by refresh
  std::function<void(const json::Json&)> on_session_change;
  std::shared_ptr<http::Session> http;

 private:
  Answer _send(const std::string& method, const std::string& path, const std::optional<std::string>& body);
  http::Headers _headers(bool authorised) const;
  double refresh_wait_ = 0;   // the Retry-After of the last refresh outage
  std::string refresh_seen_;  // what the last refresh that failed saw
};

}  // namespace kvitor
