// A receipt's road from its claim to its report, decided in one pure step: the record and what
// just happened in, the next record and what to do out. No clock, no file, no request inside:
// the time and the waits come in as arguments, and the worker performs what comes out, writing
// the next record before anything else, so the stage is on disk before the step it guards.
#pragma once

#include "agent/match.h"
#include "agent/record.h"
#include "agent/waits.h"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kvitor::road {

enum class Happened {
  start,  // a new record, made for a job the cabinet offers
  turn,   // the record's turn in a cycle: claim again, or send
  tick,   // a cycle begins: the time limits
  // The outbox already holds this record's report (a stop came between the report and the
  // record's end).
  restarted,
  // The claim's answer: 200, 409, 404 or 410, 5xx, another status; no answer and the request
  // never left, or it may have.
  claim_ours, claim_held, claim_gone, claim_failing, claim_refused, claim_not_sent, claim_lost,
  // The income request's answer: an id; a 2xx without one; lost or 5xx after it may have
  // arrived; refused; refused as a repeat; «Мой налог» down before it arrived; the session
  // refused; an answer of «Мой налог» that says nothing of this receipt (a maintenance text, a
  // status its table does not name); a page in front of it that stopped this request (nothing
  // registered).
  income_registered, income_no_id, income_maybe, income_refused, income_repeat, income_not_sent,
  income_session_ended, income_silent, income_blocked,
  // The income list's answer: the record's income in it, not in it, not read, «Мой налог» down,
  // the session refused.
  list_found, list_missed, list_failed, list_down, list_session_ended,
};
inline constexpr Happened ALL_HAPPENED[] = {
    Happened::start, Happened::turn, Happened::tick, Happened::restarted, Happened::claim_ours,
    Happened::claim_held, Happened::claim_gone, Happened::claim_failing, Happened::claim_refused,
    Happened::claim_not_sent, Happened::claim_lost, Happened::income_registered, Happened::income_no_id,
    Happened::income_maybe, Happened::income_refused, Happened::income_repeat, Happened::income_not_sent,
    Happened::income_session_ended, Happened::income_silent, Happened::income_blocked, Happened::list_found,
    Happened::list_missed, Happened::list_failed,
    Happened::list_down, Happened::list_session_ended,
};
std::string_view name_of(Happened what);

struct Event {
  Event(Happened what = Happened::turn) : what(what) {}
  Happened what;
  std::string error;       // the answer's error code
  std::string seen;        // what was seen, in the seller's words, for the log ("" when nothing to tell)
  double retry_after = 0;  // seconds «Мой налог» asked to wait
  std::string id;          // restarted, registered, found: the income's id ("" for none)
  std::string url;         // registered, found: its print link
  std::string status;      // restarted: the status its report carries
  Reading reading = Reading::none;  // found: how its operation time was read
  std::optional<std::string> similar;  // missed: the id of an income that may be this one, not taken
  double looked_run = 0;   // found, missed: the running count when the list was read
};

// What the step knows besides the record.
struct Facts {
  double now = 0;        // the wall clock, naming times only
  double run = 0;        // the agent's running count, for every wait
  std::string inn;       // the session's INN
  std::string expected;  // the INN the cabinet is connected to ("" when it does not say)
  bool tried = false;    // this run has tried the record's step (claim, income or look-up)
  bool again = false;    // a claim of a record from before this cycle
  // What was reported may be forgotten since then (a damaged file): look up before the first send.
  std::optional<Doubt> doubt;
};

enum class Do {
  send_claim, send_income, look_up,  // requests: their answer is the next event
  report_issued, report_failed,      // into the outbox, then the record ends
  settle,                            // its report is in the outbox already: the record ends
  forget,                            // the record ends without a report
  flush,                             // deliver the outbox
  npd_down,                          // «Мой налог» does not answer: wait before the next try
  end_session,                       // «Мой налог» refused the session
  log_info, log_warning, log_error,
  note,     // a reason why receipts wait, logged once while it stays the same
  warn,     // the message the seller sees
  check,    // name the receipt on the seller's list to check in «Мой налог»
  waiting,  // show how many receipts wait
  turn,     // just claimed: the record's turn follows at once
};
std::string_view name_of(Do what);

struct Effect {
  Do what;
  std::string text;  // log, note, warn: the text; report_failed: the error; settle: the status
  std::string id;    // report_issued, settle: the income's id
  std::string url;   // report_issued: its print link
  double at = 0;     // check: the time to show; npd_down: the wait asked for
  bool operator==(const Effect&) const = default;
};

struct Step {
  InFlight record;  // the record after the event
  enum class Keep { same, write, ends } keep = Keep::same;
  std::vector<Effect> effects;
  bool has(Do what) const;
};

// The one step of the road.
Step step(const InFlight& record, const Event& event, const Facts& facts, const Waits& waits);

// A record about to be sent (send_income) is stamped by the shell before it is written with its
// request time and the moment the posting stage is written, by the wall clock and in running time
// (the request time may have waited for the next second).
void stamp(InFlight& record, const std::string& request_time, double now, double run);

}  // namespace kvitor::road

namespace kvitor {

// What a read income list says of a posting record, as the road reads it: its income found (and
// how its time was read), or missed (and an income that may be it all the same), the list read at
// running count `looked_run`; `doubt` as for look_alike (its wall time), `others` as for
// match_income. The found income's print link is the client's to add.
road::Event look_up_event(const InFlight& record, const std::vector<json::Json>& incomes,
                          const std::set<std::string>& taken, double looked_run, long long forgotten = 0,
                          std::optional<Doubt> doubt = std::nullopt, const std::vector<InFlight>& others = {});

}  // namespace kvitor
