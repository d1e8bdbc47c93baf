// A simulated world for the agent: two clocks, the Kvitor cabinet and «Мой налог» as one
// deterministic object. No threads, no sockets, no real sleeps. The agent's own clients (AgentApi,
// Fns) reach it through a simulated transport (sim/wire.h): it answers HTTP requests with
// statuses, headers and bodies in the services' shapes, and keeps the ground truth beside them:
// the incomes registered and the reports the cabinet took.
#pragma once

#include "platform/http.h"
#include "platform/json.h"
#include "sim/rng.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kvitor::sim {

// What a fault is counted against: the n-th request to one endpoint, the n-th cycle, the n-th
// durable write of the agent, or the n-th step (any request or durable write).
enum class Counter {
  income,
  list,
  cancel,
  refresh,
  claim,
  report,  // results and annulment results alike
  pending,
  cancellations,
  heartbeat,
  cycle,
  write,
  step,
};
inline constexpr int COUNTER_COUNT = static_cast<int>(Counter::step) + 1;

enum class Kind {
  // «Мой налог»'s answer to the n-th income request.
  income_lost_before,  // no answer, nothing registered
  income_lost_after,   // registered, the answer lost
  income_not_sent,     // the request never left
  income_5xx_before,   // 500, nothing registered
  income_5xx_after,    // registered, then 502 from a gateway
  income_429,          // 429 with Retry-After, nothing registered
  income_no_id,        // registered, 200 without an id
  income_late,         // registered, listed `arg` minutes late
  income_foreign,      // somebody else's page with 200, nothing registered
  session_refused,     // the session refused: 401, and its refresh refused too
  // The n-th list request.
  list_outage,   // no answer
  list_error,    // a 400 of «Мой налог» (not an outage)
  list_foreign,  // somebody else's page
  // The n-th claim.
  claim_held,         // a second agent holds it: 409 from now on
  claim_lost_before,  // no answer, not taken
  claim_lost_after,   // taken, the answer lost
  claim_5xx_before,
  claim_5xx_after,
  job_gone,  // the seller withdrew the job before this claim: 404 or 410
  // The n-th report delivery.
  report_lost_before,
  report_lost_after,
  report_5xx,
  // The n-th cycle.
  pending_outage,  // the cabinet does not answer for `arg` minutes
  npd_outage,      // «Мой налог» does not answer at all for `arg` minutes
  income_outage,   // its income endpoint alone answers 503 for `arg` minutes
  off,             // the agent is off for `arg` hours
  clock_jump,      // the wall clock is set `arg` minutes forward (negative: back)
  annul,           // the seller annuls the oldest receipt reported registered
  // The n-th durable write of the agent.
  crash,       // the power goes before it reaches the disk: the old file stays
  crash_torn,  // the power goes in it: the file left garbled
  // ---- kinds drawn after the ones above (a seed's draw of those stays as it was)
  // The n-th income request: this income's content answered alike for `arg` minutes.
  stuck_5xx,   // 500 «Внутренняя ошибка» (a real answer to some client errors), nothing registered
  stuck_page,  // the same page of a filter in front of «Мой налог», nothing registered
  income_refused,      // its own refusal of the content (400 validation), nothing registered
  income_maintenance,  // 404 «Не найдено» during maintenance, nothing registered
  // The n-th annulment request.
  cancel_lost_before,  // no answer, nothing done
  cancel_lost_after,   // annulled, the answer lost
  cancel_5xx_after,    // annulled, then 500
  cancel_already,      // annulled by an earlier request: "receipt.already.canceled"
  cancel_refused,      // refused by a code of its own for this receipt
  cancel_stuck,        // this receipt's annulment answered 503 for `arg` minutes
  // The n-th claim: the cabinet answers its holder's claim 409 (it cannot tell a repeat).
  claim_ours_409,
  // The n-th report: refused with `arg` (400, 404 or 422), not taken.
  report_refused,
  // The n-th cycle.
  annul_unknown,  // the seller annuls a receipt whose «Мой налог» id the cabinet has wrong
  offer_again,    // the cabinet offers the oldest reported job again `arg` hours later
  twin,           // another computer with the same agent token works the same queue
  // The n-th durable write of the agent.
  crash_kept,   // the write reaches the disk, then the power goes
  crash_empty,  // the rename reached the disk, its data did not: an empty file
  disk_full,    // no space left, for `arg` minutes
  read_only,    // the folder becomes read-only, for `arg` minutes
  // The n-th step: the wall clock set `arg` minutes (between any request or write).
  clock_set,
  // ---- the wire: what the network does to the n-th request of the fault's endpoint (`on`)
  refused,      // no connection: nothing sent
  cut_before,   // a kept connection dies before the request is taken (a GET is sent again)
  cut_after,    // carried out, the connection dies before the answer (a GET is sent again)
  slow,         // carried out, the answer comes after the time-out
  partial,      // carried out, the answer cut in its body
  page,         // a page of a proxy or a filter (200, 403 or 502 by `arg`), not carried out
  redirect,     // 302 to a login page, not carried out
  empty,        // carried out, its answer's body lost on the way (the status stays)
  odd_status,   // a code nobody names: 520 after it was carried out, or 418 from a filter (by `arg`)
  maintenance,  // a maintenance answer (503 page, or 404 «Не найдено» by `arg`), not carried out
};
inline constexpr int OLD_KIND_COUNT = static_cast<int>(Kind::crash_torn) + 1;
inline constexpr int KIND_COUNT = static_cast<int>(Kind::maintenance) + 1;

// Whether a kind is the wire's, placed on any endpoint.
bool wire_kind(Kind kind);
const char* name_of(Kind kind);
const char* name_of(Counter counter);

struct Fault {
  Kind kind;
  int at = 1;                    // 1-based: the at-th event of its counter
  int arg = 0;                   // minutes, hours, a status or a choice, by kind
  Counter on = Counter::income;  // the endpoint of a wire kind
  bool operator==(const Fault&) const = default;
};
Counter counter_of(const Fault& fault);
std::string describe(const Fault& fault);

// The agent ends here (the power went): the runner restarts it from its files. Not a
// std::exception, so that no handler of the work cycle takes it for a failure to go on from.
struct Crash {};

// What a seed draws beside its faults: the world's own habits.
struct Habits {
  int list_lag_s = 0;              // the income list catches up this late
  bool repeat_by_second = false;   // refuses an income whose request time's second was used
  bool repeat_by_content = false;  // refuses an income like a live one
  int retry_after_s = 60;
  // ---- drawn after the ones above
  double token_ttl = 3600;   // how long an access token lasts
  bool rotate = false;       // a refresh gives a new refresh token and retires the old one
  bool inn_number = false;   // the cabinet sends its INN as a JSON number
  bool inn_zero = false;     // the seller's INN begins with 0 (lost in a number)
  int page_size = 100;       // the income list gives at most this many a page, whatever was asked
  bool utc_times = false;    // the list gives its times in UTC with a Z
  bool reclaim_409 = false;  // the cabinet answers every repeated claim by its holder 409
  bool annul_first = false;  // the seller annuls the first job once it is reported registered
};

// One receipt job of the cabinet.
struct Job {
  std::string id;
  json::Json amount;  // as the cabinet sends it: a number or a text
  std::string name;
  std::string paid_at;                                       // "" for none
  double offered_from = 0;                                   // true time from which it is in the pending list
  enum class Owner { none, us, other } owner = Owner::none;  // us: the agent token, on any computer
  bool gone = false;
  bool told_held = false;             // its holder was told 409: nobody holding the token can report it
  std::string status;                 // the first result the cabinet took: "registered", "failed"
  std::string error;                  // a failed result's error
  std::string provider_id;            // a registered result's id
  std::vector<std::string> statuses;  // every result offered for it, in order: its status
  std::vector<std::string> results;   // and the same as status | provider_id | error
  double offered_again = 0;           // true time from which a reported job is offered again (0: never)
  // name | amount in kopecks ("?" when none) | paid_at; worked out once, when first asked.
  const std::string& content() const;

 private:
  mutable std::string content_;
};

// An income as «Мой налог» holds it.
struct Registered {
  std::string uuid;
  std::string content;  // name | amount in kopecks | operation time as sent
  std::string request_time;
  json::Json operation_time;
  std::string name;
  long long kopecks = 0;     // as kept: rounded to the kopeck
  double registered_at = 0;  // true time
  double listed_from = 0;    // true time from which the list shows it
  bool annulled = false;
  bool twin = false;  // registered by the other computer
};

// An HTTP request as a server of the world reads it.
struct Call {
  Counter endpoint = Counter::step;  // step: none of the agent's
  bool npd = false;                  // to «Мой налог», else the cabinet
  std::string method, path;
  std::map<std::string, std::string> query;  // decoded
  std::string bearer;
  std::optional<json::Json> body;  // nothing when absent or not JSON
  std::string segment;             // the receipt id of a cabinet receipt path, decoded
};
// Which of the world's endpoints a request goes to.
Call read_call(const http::Request& request);

class World {
 public:
  World(Habits habits, std::vector<Fault> faults);

  // ---- the clocks: the wall clock may be set; running ticks only move forward.
  double wall() const { return wall_; }
  double ticks() const { return ticks_; }
  void pass(double seconds);
  void set_clock(double by_seconds);
  // Ground time: the wall clock as it would be had nobody set it. Both services keep it.
  double true_time() const { return true_; }

  // The quiet phase: no fault applies from here on, outages end.
  void calm();
  bool calm_now() const { return calm_; }

  // ---- the network. The fault of this request, if any (counted against its endpoint and the
  // steps), then the answer of the server it reached; throws http::RequestError when the host
  // does not answer at all.
  std::optional<Fault> take(Counter counter);
  http::Response serve(const Call& call, const std::optional<Fault>& fault);

  // ---- the cabinet's and the seller's side
  void offer(Job job);
  // The seller signs in to «Мой налог» in the browser: a new session, as the login captures it.
  json::Json login();
  const std::string& agent_token() const { return agent_token_; }
  // Another computer with the same token: one step of its own work (a claim, an income, a report).
  void twin_works();

  // ---- the disk. A durable write is about to happen: what the plan does to it.
  enum class End { none, lost, torn, kept, empty, full, read_only };
  End write();
  bool disk_full() const { return !calm_ && true_ < full_until_; }
  bool folder_read_only() const { return !calm_ && true_ < read_only_until_; }

  // Called by the runner at the start of each cycle: applies the cycle's faults. Returns the
  // hours the agent is off before this cycle (0 for none).
  int begin_cycle();

  // Whether nothing is left for the agent now: every job offered so far settled, no annulment
  // asked for.
  bool idle() const;
  // The cycles that may pass without the agent while it has nothing to do: up to the next cycle
  // with a fault, the next job offered (again) or `until`. Counts them and passes their time.
  long long skip(double cycle_seconds, double until);
  // The latest true time at which something is still to come (a job offered again).
  double last_event() const { return last_event_; }

  // ---- ground truth
  const std::vector<Job>& jobs() const { return jobs_; }
  const std::vector<Registered>& registered() const { return registered_; }
  const std::set<std::string>& to_annul() const { return to_annul_; }
  const std::vector<std::string>& trace() const { return trace_; }
  void note(const std::string& line);
  std::string inn = "500100732259";
  long long steps() const { return steps_; }
  void count_step() { ++steps_; }
  // Whether a torn or emptied file lost what it held (which income went to which receipt):
  // identical incomes are then interchangeable.
  bool torn = false;
  // Requests of the agent's that each server carried out, by endpoint: a replay counts twice.
  std::array<int, COUNTER_COUNT> carried_out{};
  // The first job found sent to «Мой налог» more often than any ladder of the agent's allows
  // ("" while none): an income of one content, or an annulment of one receipt, too often in an hour.
  const std::string& too_often() const { return too_often_; }

 private:
  // The answer of each server.
  http::Response cabinet(const Call& call, const std::optional<Fault>& fault);
  http::Response npd(const Call& call, const std::optional<Fault>& fault);
  http::Response claim(const Call& call, const std::optional<Fault>& fault);
  http::Response deliver(const Call& call, const std::optional<Fault>& fault);
  http::Response income(const Call& call, const std::optional<Fault>& fault);
  http::Response incomes(const Call& call);
  http::Response cancel(const Call& call, const std::optional<Fault>& fault);
  http::Response refresh(const Call& call, const std::optional<Fault>& fault);
  // Whether the bearer token is a live access token; refused (or expired) ones get the 401.
  bool authorised(const std::string& bearer) const;
  // Whether «Мой налог» takes an income for a repeat (its habits say what it compares).
  bool repeat(const std::string& content, const std::string& request_time) const;
  Registered& register_income(const std::string& name, long long kopecks, const json::Json& operation_time,
                              const std::string& request_time, double listed_late);
  bool out(double until) const { return !calm_ && true_ < until; }
  Job* job(const std::string& id);
  std::pair<std::string, std::string> new_tokens();

  Habits habits_;
  std::vector<Fault> faults_;
  std::array<int, COUNTER_COUNT> counts_{};
  double wall_ = 1'781'000'000;  // a Tuesday in June 2026
  double true_ = 1'781'000'000;
  double ticks_ = 1000;
  bool calm_ = false;
  double cabinet_out_until_ = 0, npd_out_until_ = 0, income_out_until_ = 0;
  int npd_out_how_ = 0;  // how «Мой налог» is out of reach: no name, no connection, no answer
  double full_until_ = 0, read_only_until_ = 0;
  double last_event_ = 0;
  bool twin_ = false;
  std::string agent_token_ = "agent-token-1";
  std::vector<Job> jobs_;
  std::vector<Registered> registered_;
  std::set<std::string> to_annul_;            // job ids the cabinet asks to annul
  std::map<std::string, std::string> wrong_;  // job id -> a «Мой налог» id the cabinet has wrong
  std::map<std::string, double> stuck_;       // an income's content or an annulled id -> until
  std::map<std::string, int> stuck_how_;      // how it is answered meanwhile (a Kind)
  struct Access {
    double expires = 0;
    bool live = true;
  };
  std::map<std::string, Access> access_;
  std::map<std::string, bool> refresh_;  // refresh token -> still accepted
  int token_next_ = 1;
  // Notes a request about one job (an income's content, an annulment's id) and whether it came
  // more than `most` times within an hour.
  void asked(const std::string& key, int most);
  std::map<std::string, std::vector<double>> asked_;
  std::string too_often_;
  std::optional<std::vector<std::size_t>> pending_shown_;  // the jobs of the last pending answer
  std::string pending_text_;
  std::vector<std::string> trace_;
  long long steps_ = 0;
  int uuid_next_ = 1;
};

}  // namespace kvitor::sim
