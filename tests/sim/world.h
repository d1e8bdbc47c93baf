// A simulated world for the agent: a virtual clock, the Kvitor cabinet and «Мой
// налог», as one deterministic object. No threads, no sockets, no real sleeps.
// Answers come at the level the work cycle consumes (a claim's status, an
// IssueResult, an IncomeList, http::RequestError with `sent`); the world keeps
// the ground truth beside them: the incomes registered and the reports the
// cabinet took.
#pragma once

#include "agent/fns.h"
#include "platform/json.h"
#include "sim/rng.h"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvitor::sim {

// What a fault is counted against: the n-th request of one kind, the n-th cycle
// or the n-th durable write of the agent.
enum class Counter { income, list, cancel, claim, report, cycle, write };

enum class Kind {
  // «Мой налог»'s answer to the n-th income request.
  income_lost_before,  // no answer, nothing registered
  income_lost_after,   // registered, the answer lost
  income_not_sent,     // the request never left
  income_5xx_before,   // 500, nothing registered
  income_5xx_after,    // registered, then 500 from a gateway
  income_429,          // 429 with Retry-After, nothing registered
  income_no_id,        // registered, 200 without an id
  income_late,         // registered, listed `arg` minutes late
  income_foreign,      // somebody else's page with 200, nothing registered
  session_refused,     // the session refused (token_expired)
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
  crash,       // the agent ends before it
  crash_torn,  // the agent ends in it, the file left damaged
};
inline constexpr int KIND_COUNT = static_cast<int>(Kind::crash_torn) + 1;

Counter counter_of(Kind kind);
const char* name_of(Kind kind);

struct Fault {
  Kind kind;
  int at = 1;   // 1-based: the at-th event of its counter
  int arg = 0;  // minutes, hours or a choice, by kind
  bool operator==(const Fault&) const = default;
};
std::string describe(const Fault& fault);

// The agent ends here: the runner restarts it from its files. Not a std::exception, so that
// no handler of the work cycle takes it for a failure to log and go on from.
struct Crash {};

// What a seed draws beside its faults: the world's own habits.
struct Habits {
  int list_lag_s = 0;              // the income list catches up this late
  bool repeat_by_second = false;   // refuses an income whose request time's second was used
  bool repeat_by_content = false;  // refuses an income like a live one
  int retry_after_s = 60;
};

// One receipt job of the cabinet.
struct Job {
  std::string id;
  double amount = 0;
  std::string name;
  std::string paid_at;      // "" for none
  double offered_from = 0;  // wall time from which it is in the pending list
  enum class Owner { none, us, other } owner = Owner::none;
  bool gone = false;
  std::string status;                 // the first result the cabinet took: "registered", "failed"
  std::string error;                  // a failed result's error
  std::string provider_id;            // a registered result's id
  std::vector<std::string> statuses;  // every result offered for it, in order
  std::string content() const;
};

// An income as «Мой налог» holds it.
struct Registered {
  std::string uuid;
  std::string content;  // name | amount in kopecks | operation time
  std::string request_time;
  json::Json operation_time;
  std::string name;
  double amount = 0;
  double registered_at = 0;  // wall time
  double listed_from = 0;    // wall time from which the list shows it
  bool annulled = false;
};

class World {
 public:
  World(Habits habits, std::vector<Fault> faults);

  // Time. The wall clock may be set; running ticks only move forward.
  double wall() const { return wall_; }
  double ticks() const { return ticks_; }
  void pass(double seconds);
  void set_clock(double by_seconds);
  // Ground time: the wall clock as it would be had nobody set it.
  double true_time() const { return true_; }

  // The quiet phase: no fault applies from here on, outages end.
  void calm();
  bool calm_now() const { return calm_; }

  // The cabinet.
  void offer(Job job);
  json::Json pending();                                              // throws http::RequestError
  long claim(const std::string& job_id);                             // a status, or throws http::RequestError
  long deliver(const std::string& path, const json::Ordered& body);  // the same
  std::vector<json::Json> cancellations();                           // throws http::RequestError
  // The cabinet heard that an annulment was done; false for a job it did not
  // ask to annul.
  long annulled(const std::string& path, const json::Ordered& body);

  // «Мой налог», as the agent's session sees it.
  IssueResult income(const Income& income, const std::string& inn);
  // Annulled incomes are listed with their cancellationInfo (as REGISTERED might let one through);
  // CANCELLED lists them alone.
  IncomeList incomes(long long from_ms, long long to_ms, ReceiptType type = ReceiptType::registered);
  IssueResult cancel(const std::string& uuid);

  // A durable write is about to happen: whether the plan ends the agent before
  // it or in it (its file left damaged).
  enum class End { none, before, torn };
  End write();

  // Called by the runner at the start of each cycle: applies the cycle's
  // faults. Returns the hours the agent is off before this cycle (0 for none).
  int begin_cycle();

  // Whether nothing is left for the agent now: every job offered so far
  // settled, no annulment asked for.
  bool idle() const;
  // The cycles that may pass without the agent while it has nothing to do: up
  // to the next cycle with a fault, the next job offered or `until`. Counts
  // them and passes their time.
  long long skip(double cycle_seconds, double until);

  // The seller's «Мой налог» session, kept in the vault: dropped by the agent when refused,
  // signed in again by the seller an hour later.
  bool signed_in() const { return true_ >= signed_out_until_; }
  void sign_out();

  // Ground truth.
  const std::vector<Job>& jobs() const { return jobs_; }
  const std::vector<Registered>& registered() const { return registered_; }
  const std::vector<std::string>& trace() const { return trace_; }
  void note(const std::string& line);
  std::string inn = "500100732259";
  long long steps() const { return steps_; }
  // Whether a torn end damaged a file: what it held (which income went to which
  // receipt) may be lost, and identical incomes are then interchangeable.
  bool torn = false;
  // A fault struck; the runner traces its index.
  const std::vector<Fault>& faults() const { return faults_; }

 private:
  std::optional<Fault> take(Counter counter);
  bool out(double until) const { return !calm_ && true_ < until; }
  Job* job_of_path(const std::string& path);
  bool repeat(const Income& income) const;
  std::string content_of(const Income& income) const;

  Habits habits_;
  std::vector<Fault> faults_;
  std::map<Counter, int> counts_;
  double wall_ = 1'781'000'000;  // a Tuesday in June 2026
  double true_ = 1'781'000'000;
  double ticks_ = 1000;
  bool calm_ = false;
  double signed_out_until_ = 0;
  double cabinet_out_until_ = 0, npd_out_until_ = 0, income_out_until_ = 0;
  std::vector<Job> jobs_;
  std::vector<Registered> registered_;
  std::set<std::string> to_annul_;  // report paths of cancellations asked for
  std::vector<std::string> trace_;
  long long steps_ = 0;
  int uuid_next_ = 1;
};

}  // namespace kvitor::sim
