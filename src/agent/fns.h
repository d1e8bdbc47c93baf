// The «Мой налог» web API: registering incomes and annulling receipts with the seller's session.
#pragma once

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
namespace road {
struct Event;
}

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
// The same form for a given Unix time.
std::string msk_time(long long unix_seconds);
// With milliseconds, as the income list wants its bounds: "2026-12-15T15:04:05.000+03:00".
std::string msk_time_ms(long long unix_ms);
// An ISO 8601 date-time ("2026-12-15T15:04:05+03:00", "…T12:04:05.123Z", "…+0300"; a time
// without an offset counts as Moscow time, a bare date as its Moscow midnight) as Unix
// milliseconds; nothing for any other text.
std::optional<long long> parse_instant(std::string_view text);
// The same, reading a time without an offset in the given offset (minutes east of UTC).
std::optional<long long> parse_instant(std::string_view text, int naive_offset_min);
// True for a date-time that parses but names no offset of its own.
bool naive_time(std::string_view text);

// The largest amount in kopecks: 9 999 999 999 999.99 ₽. Up to 15 digits every amount in whole
// kopecks survives the trip through a double and back (the JSON number sent, the list's
// totalAmount read) as itself; beyond, two amounts can become one double.
inline constexpr long long KOPECKS_MAX = 999'999'999'999'999;

// An amount in kopecks, an integer made from decimal digits: a numeric text (surrounding blanks
// allowed) as written, a JSON number as the decimal that reads back as exactly its double.
// Nothing when it is not a whole number of kopecks (1234.225, "1234.225"), beyond KOPECKS_MAX
// either way, absent, or not a number.
std::optional<long long> kopecks(const json::Json* value);
// What «Мой налог» keeps of an amount sent: its kopecks rounded half away from zero on its
// decimal digits (1234.225 keeps 123423). For an amount in whole kopecks, those kopecks.
std::optional<long long> kept_kopecks(double amount);

// A receipt job's amount: a JSON number, or a string holding a decimal number (surrounding
// blanks allowed). Nothing when absent, unparseable, infinite, not a number, or not a whole
// number of kopecks up to KOPECKS_MAX (see kopecks).
std::optional<double> parse_amount(const json::Json* value);

// Outcome of issue and cancel: ok, or a short error code (see Fns). An income that failed
// after its request may have reached «Мой налог» (a lost or garbled answer, a 5xx, an answer that
// says nothing of it) is `uncertain`: it may be registered all the same, so it must be looked up,
// not reported. An annulment is `uncertain` only where it may have been applied (a 5xx, a 2xx
// that is not «Мой налог»'s, an answer lost after the request went out).
struct IssueResult {
  bool ok = false;
  std::string error;
  std::string provider_id;
  std::string receipt_url;
  bool uncertain = false;
  // «Мой налог» is down for now, or gave no word on this job: no answer, 429, 408, an answer
  // that is `silent` (or so answered its token refresh). Without `uncertain` nothing was done
  // and nothing is wrong with the job.
  bool unreachable = false;
  double retry_after = 0;  // seconds «Мой налог» asked to wait (Retry-After), 0 when it did not
  // Refused as a repeat ("receipt.duplication"): an income like it may be registered already, or
  // the request time was taken for an earlier one's. Uncertain, never a failure of the sale.
  bool repeat = false;
  // An answer came, and it says nothing of this job (a 5xx, a page that is not «Мой налог»'s, a
  // maintenance text, a 404, 405, 410, 501 or any answer the table does not name): the job
  // waits, and is looked up before it is sent again. Always `unreachable` too; `uncertain` when
  // it may have been carried out all the same (a 5xx, a 2xx page that is not «Мой налог»'s).
  bool silent = false;
  // The answer was not «Мой налог»'s own (a redirect, a page of a filter, a proxy or a block in
  // front of it): on a 3xx or 4xx the request stopped there.
  bool foreign = false;
  // «Мой налог» refused this job for good: its own refusal of the request's content, or of an
  // annulment's receipt id ("receipt.id.not.found"). Sending it again cannot change the answer.
  bool final_refusal = false;
  // What was seen, in Russian, for the seller's log: «адрес не найден (DNS)», «страница не от
  // «Мой налог» (403, text/html)», ««Мой налог» ответил 503»; "" when it went well. Never a
  // secret or a body.
  std::string seen{};  // initialised, so that short aggregate initialisers stay quiet
};

// The JSON code of «Мой налог»'s repeat refusal.
inline constexpr const char* REPEAT_CODE = "receipt.duplication";

// What an income request carries, as sent: the service line's name (cut to 128 characters),
// the amount, the job's paid_at as received (null when absent) and the request time.
struct Income {
  std::string name;
  double amount = 0;
  json::Json operation_time;
  std::string request_time;
};

// The pieces of issue, cancel and refresh that read outside input, apart from the exchange.
// The income of a receipt job (any JSON), with the request time now; nothing when its amount
// gives "bad_amount".
std::optional<Income> income_of(const json::Json& job);
json::Ordered income_body(const Income& income);
std::optional<json::Ordered> income_body(const json::Json& job);
// The print link of a receipt: NPD + "/api/v1/receipt/" + INN + "/" + id + "/print", each
// outside piece as one percent-encoded path segment.
std::string receipt_url(const std::string& inn, const std::string& id);
// The «Мой налог» receipt id a cancellation job names: its provider_id as text, trimmed.
std::string cancel_receipt_id(const json::Json& job);
// The outcome of an answer to the income request; `inn` goes into the print link.
IssueResult income_result(const http::Response& answer, const std::string& inn);
// The outcome of an answer to the cancel request ("already annulled" counts as success).
IssueResult cancel_result(const http::Response& answer);

// The requests whose answers the answer table reads.
enum class NpdCall { income, cancel, list };
// What an answer says of the job it was asked about.
enum class Says {
  done,             // a 2xx of «Мой налог»'s own: carried out (what it holds is read apart)
  refused,          // its own refusal of the request's content (or a second 401): the job fails
  repeat,           // "receipt.duplication": an income like it may be registered already
  annulled,         // "receipt.already.canceled", or its words for it: annulled before
  no_such_receipt,  // "receipt.id.not.found": it knows no receipt with this id
  outage,           // 408 or 429: down for now, nothing was done
  nothing,          // anything else: it says nothing of the job
};
struct Verdict {
  Says says = Says::nothing;
  bool maybe_done = false;  // the request may have been carried out all the same
};
// The answer table's verdict on an answer to `call`.
Verdict verdict(NpdCall call, const http::Response& answer);
// Whether a message of «Мой налог»'s is a maintenance or trouble notice («Не найдено», «ведутся
// работы», «Внутренняя ошибка», «технические работы», …) rather than a word about the job.
bool maintenance_text(std::string_view message);
// What was seen, in Russian, for the seller's log (see IssueResult::seen).
std::string what_was_seen(const http::Response& answer);
std::string what_was_seen(const http::RequestError& error);
// Takes a refresh answer into the session; true when it carried a new, usable access token
// (the session is untouched otherwise).
bool take_refresh(json::Json& session, const http::Response& answer);
// Whether a token from outside can be used: 1 to 8192 printable ASCII characters, no blanks
// (it goes into a header as it is).
bool usable_token(std::string_view token);
// Whether «Мой налог» itself gave the answer: no redirect, and a body that is a JSON object or
// string. An HTML or empty page (a filter, a geo-block, a proxy, maintenance) is somebody else's.
bool npd_speaks(const http::Response& answer);
// Whether a refresh answer refuses the session for good: «Мой налог» itself says so with a 401
// or 403, or with a JSON error whose code names authentication ("authentication.failed…"), or
// gives a JSON 2xx without a usable token. Anything else (a 400 or 500 «Внутренняя ошибка», 408,
// 429, 5xx, a page that is not its own) is an outage, after which the session is kept.
bool refresh_refused(const http::Response& answer);
// Whether an answer says «Мой налог» is down for now: 408, 429 or 5xx.
bool npd_outage(long status);
// The seconds a Retry-After header asks to wait (a number of seconds); 0 when there is none.
double retry_after(const http::Response& answer);

// One page of the income list: its items and whether more follow. Nothing when the answer is
// not a JSON object with a list of items.
struct IncomePage {
  std::vector<json::Json> items;
  bool has_more = false;
};
std::optional<IncomePage> income_page(const http::Response& answer);

// The result of a request to «Мой налог»: an answer, or an error code and, for a network
// failure, whether the request may have reached the service before it failed.
struct Answer {
  std::optional<http::Response> response;
  std::string error;
  bool maybe_sent = false;
  double retry_after = 0;  // a refresh outage that named a wait
  std::string seen;        // without a response: what was seen (see IssueResult::seen)
};

// The seller's incomes over a period, or why they could not be read.
struct IncomeList {
  std::vector<json::Json> items;
  std::string error;  // "" when read
  // The list could not be read because «Мой налог» is down or gave no word on it (no answer,
  // 408, 429, an answer that is `silent`, or a refresh outage).
  bool unreachable = false;
  double retry_after = 0;
  // An answer came that says nothing of the list (a 5xx, a page that is not «Мой налог»'s, a
  // maintenance text, a 404 or any answer the table does not name). Always `unreachable` too.
  bool silent = false;
  std::string seen;  // what was seen when it was not read (see IssueResult::seen)
};

// Which incomes the list holds: those not annulled (receiptType=REGISTERED), the annulled ones
// (CANCELLED), or both (no receiptType). An annulled income has a non-null `cancellationInfo`.
enum class ReceiptType { registered, cancelled, all };

// The answers as the receipt's road reads them. An income: registered; a 2xx without an id; lost,
// 5xx or an answer that says nothing of it, after it may have arrived; refused as a repeat; «Мой
// налог» down before it arrived; the session refused; refused. A list that could not be read:
// «Мой налог» down or silent, the session refused, or failed (a read list is looked through by
// look_up_event, beside the matching).
road::Event income_event(const IssueResult& result);
road::Event list_event(const IncomeList& list);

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

  // True when the session now holds a fresh access token; never throws for HTTP trouble.
  bool refresh();
  // "" when refreshed; "token_expired" when «Мой налог» refused the session; else the outage's
  // code ("network", "fns_" + status, "bad_response").
  std::string _refresh();
  // Posts with the session's token; on a first 401 refreshes once and tries again.
  Answer _post(const std::string& path, const json::Ordered& payload);
  IssueResult issue(const json::Json& job);
  IssueResult issue_income(const Income& income);
  IssueResult cancel(const json::Json& job);
  // The incomes of one type whose times fall in [from_ms, to_ms] (Unix milliseconds), all pages:
  // the reading ends at a page that says hasMore false or holds nothing (the service may give
  // fewer than asked and still have more), and after at most 100 pages.
  IncomeList incomes(long long from_ms, long long to_ms, ReceiptType type = ReceiptType::registered);

  // The service's text for an answer of 400 or more: its "message", else "exceptionMessage",
  // else "code", else a body that is a bare JSON string, else "fns_" + status; at most 200
  // characters.
  static std::string service_text(const http::Response& answer);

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
