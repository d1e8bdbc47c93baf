// What the answers of «Мой налог» and the cabinet mean: the answer table, the results the
// clients hand on, and what each becomes — an event on a receipt's road, an annulment's outcome,
// or a verdict for the rest of the cycle. A new refusal code is a change here alone. No I/O:
// the clients (fns, server) make the exchanges and bring their answers here.
#pragma once

#include "agent/road.h"
#include "platform/http.h"
#include "platform/json.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvitor {

// ---- what the clients hand on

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

// ---- the answer table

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
// The service's text for an answer of 400 or more: its "message", else "exceptionMessage",
// else "code", else a body that is a bare JSON string, else "fns_" + status; at most 200
// characters.
std::string service_text(const http::Response& answer);
// What was seen, in Russian, for the seller's log (see IssueResult::seen).
std::string what_was_seen(const http::Response& answer);
std::string what_was_seen(const http::RequestError& error);

// The outcome of an answer to the income request, its print link left to the client that knows
// where «Мой налог» is (income_result, fns.h).
IssueResult income_answer(const http::Response& answer);
// The outcome of an answer to the cancel request ("already annulled" counts as success).
IssueResult cancel_result(const http::Response& answer);
// One page of the income list: its items and whether more follow. Nothing when the answer is
// not a JSON object with a list of items.
struct IncomePage {
  std::vector<json::Json> items;
  bool has_more = false;
};
std::optional<IncomePage> income_page(const http::Response& answer);
// A page of the list as the answer to one of its requests gives it; nothing when the answer gives
// none, and then `list` holds why (its error, what was seen, whether «Мой налог» is down or said
// nothing of the list).
std::optional<IncomePage> list_page(const http::Response& answer, IncomeList& list);

// ---- events on a receipt's road

// The answers as the receipt's road reads them. An income: registered; a 2xx without an id; lost,
// 5xx or an answer that says nothing of it, after it may have arrived; refused as a repeat; «Мой
// налог» down before it arrived; the session refused; refused. A list that could not be read:
// «Мой налог» down or silent, the session refused, or failed. (A list that was read is looked
// through by look_up_event, road.h, beside the matching.)
road::Event income_event(const IssueResult& result);
road::Event list_event(const IncomeList& list);
// Whether the cabinet itself may have given the answer: no redirect, and no page (a body that opens
// with "<": a proxy's, a filter's or a login portal's). What else its answers hold is the cabinet's
// to choose, an empty body included; its content type is not read, as for its lists.
bool cabinet_speaks(const http::Response& answer);
// A claim's answer, read whole: the cabinet's own 200 ours, 409 held, 404 or 410 gone; a 5xx
// failing; a 2xx that is not the cabinet's lost (it may or may not have taken the claim); anything
// else refused. No answer: not sent, or lost when the request may have left.
road::Happened claim_event(const http::Response& answer);
road::Happened claim_event(const http::RequestError& error);

// Whether an answer spoke of its job (the next job goes on), said nothing of it (a second such
// answer in a row, for another job, says that «Мой налог» itself is in trouble), or neither.
enum class Spoke { of_it, nothing, neither };
Spoke spoke(const road::Event& answer);

// ---- the cycle

// What an answer means for the rest of the cycle.
enum class Cycle : unsigned char {
  go_on,          // the next job goes on
  npd_down,       // «Мой налог» does not answer: nothing more is asked of it until its wait is over
  session_ended,  // «Мой налог» refused the session: the seller logs in again
  cabinet_down,   // the cabinet did not answer: the cycle ends, the next one asks again
};
struct CycleVerdict {
  Cycle cycle = Cycle::go_on;
  std::string why{};       // npd_down: what was seen, for the log
  double retry_after = 0;  // npd_down: the wait «Мой налог» asked for
};
// The income list's answer (a look-up, the light request while «Мой налог» is down).
CycleVerdict list_verdict(const IncomeList& list);
// The annulled incomes, read before an annulment goes again, are only a hint: an answer that
// says nothing of them leaves the annulment to its own request.
CycleVerdict annulled_list_verdict(const IncomeList& list);
// The road's own verdicts: an effect that marks «Мой налог» down or ends the session.
CycleVerdict effect_verdict(const road::Effect& effect);
// A request to the cabinet that got no answer.
CycleVerdict cabinet_verdict(const http::RequestError& error);

// What an annulment's answer means for it: annulled; failed for good (its error; the session may
// end with it); «Мой налог» down, nothing done (the others would meet the same); or an answer that
// said nothing of it, on its own ladder.
struct AnnulVerdict {
  enum Then : unsigned char { annulled, failed, outage, ladder } then = ladder;
  CycleVerdict cycle;
};
AnnulVerdict annul_verdict(const IssueResult& result);

}  // namespace kvitor
