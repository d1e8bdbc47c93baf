/*
 * Keeps the simulated world's time, fault plan and job state, and records what happens in a trace.
 * Cycles and durable writes are counted by take(), which hands back the fault planned for that
 * count; begin_cycle() and write() then turn it into an outage deadline, a clock change, a job
 * change or a verdict on the write. Deadlines are compared with true_, which set_clock() leaves
 * alone, so a changed wall clock neither shortens nor prolongs an outage. When idle() says nothing
 * is left to do, skip() can jump over quiet cycles without passing over a planned cycle fault.
 */
#include "sim/world.h"

#include "sim/shapes.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace kvitor::sim {

namespace {

struct KindInfo {
  Kind kind;
  Counter counter;  // step for a wire kind: its fault names the endpoint
  const char* name;
};

// Indexed directly by the enum value, so rows must stand in the order of Kind. The assertion below
// notices a missing row, but not two rows exchanged.
constexpr KindInfo KINDS[] = {
    {Kind::income_lost_before, Counter::income, "income_lost_before"},
    {Kind::income_lost_after, Counter::income, "income_lost_after"},
    {Kind::income_not_sent, Counter::income, "income_not_sent"},
    {Kind::income_5xx_before, Counter::income, "income_5xx_before"},
    {Kind::income_5xx_after, Counter::income, "income_5xx_after"},
    {Kind::income_429, Counter::income, "income_429"},
    {Kind::income_no_id, Counter::income, "income_no_id"},
    {Kind::income_late, Counter::income, "income_late"},
    {Kind::income_foreign, Counter::income, "income_foreign"},
    {Kind::session_refused, Counter::income, "session_refused"},
    {Kind::list_outage, Counter::list, "list_outage"},
    {Kind::list_error, Counter::list, "list_error"},
    {Kind::list_foreign, Counter::list, "list_foreign"},
    {Kind::claim_held, Counter::claim, "claim_held"},
    {Kind::claim_lost_before, Counter::claim, "claim_lost_before"},
    {Kind::claim_lost_after, Counter::claim, "claim_lost_after"},
    {Kind::claim_5xx_before, Counter::claim, "claim_5xx_before"},
    {Kind::claim_5xx_after, Counter::claim, "claim_5xx_after"},
    {Kind::job_gone, Counter::claim, "job_gone"},
    {Kind::report_lost_before, Counter::report, "report_lost_before"},
    {Kind::report_lost_after, Counter::report, "report_lost_after"},
    {Kind::report_5xx, Counter::report, "report_5xx"},
    {Kind::pending_outage, Counter::cycle, "pending_outage"},
    {Kind::npd_outage, Counter::cycle, "npd_outage"},
    {Kind::income_outage, Counter::cycle, "income_outage"},
    {Kind::off, Counter::cycle, "off"},
    {Kind::clock_jump, Counter::cycle, "clock_jump"},
    {Kind::annul, Counter::cycle, "annul"},
    {Kind::crash, Counter::write, "crash"},
    {Kind::crash_torn, Counter::write, "crash_torn"},
    {Kind::stuck_5xx, Counter::income, "stuck_5xx"},
    {Kind::stuck_page, Counter::income, "stuck_page"},
    {Kind::income_refused, Counter::income, "income_refused"},
    {Kind::income_maintenance, Counter::income, "income_maintenance"},
    {Kind::cancel_lost_before, Counter::cancel, "cancel_lost_before"},
    {Kind::cancel_lost_after, Counter::cancel, "cancel_lost_after"},
    {Kind::cancel_5xx_after, Counter::cancel, "cancel_5xx_after"},
    {Kind::cancel_already, Counter::cancel, "cancel_already"},
    {Kind::cancel_refused, Counter::cancel, "cancel_refused"},
    {Kind::cancel_stuck, Counter::cancel, "cancel_stuck"},
    {Kind::claim_ours_409, Counter::claim, "claim_ours_409"},
    {Kind::report_refused, Counter::report, "report_refused"},
    {Kind::annul_unknown, Counter::cycle, "annul_unknown"},
    {Kind::offer_again, Counter::cycle, "offer_again"},
    {Kind::twin, Counter::cycle, "twin"},
    {Kind::crash_kept, Counter::write, "crash_kept"},
    {Kind::crash_empty, Counter::write, "crash_empty"},
    {Kind::disk_full, Counter::write, "disk_full"},
    {Kind::read_only, Counter::write, "read_only"},
    {Kind::clock_set, Counter::step, "clock_set"},
    {Kind::refused, Counter::step, "refused"},
    {Kind::cut_before, Counter::step, "cut_before"},
    {Kind::cut_after, Counter::step, "cut_after"},
    {Kind::slow, Counter::step, "slow"},
    {Kind::partial, Counter::step, "partial"},
    {Kind::page, Counter::step, "page"},
    {Kind::redirect, Counter::step, "redirect"},
    {Kind::empty, Counter::step, "empty"},
    {Kind::odd_status, Counter::step, "odd_status"},
    {Kind::maintenance, Counter::step, "maintenance"},
};
static_assert(std::size(KINDS) == KIND_COUNT);

// Also indexed by enum value: a new Counter needs its name at the same position here.
constexpr const char* COUNTER_NAMES[] = {"income",  "list",          "cancel",    "refresh", "claim", "report",
                                         "pending", "cancellations", "heartbeat", "cycle",   "write", "step"};
static_assert(std::size(COUNTER_NAMES) == COUNTER_COUNT);

// The offset is from the start value of true_, so a note made 90 seconds into a run is stamped +90
// whatever the wall clock says.
std::string stamp_of(double true_time) {
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "[%+9.0f s] ", true_time - 1'781'000'000);
  return stamp;
}

}  // namespace

// Relies on the wire kinds being the last block of Kind; a kind of another sort added after them
// would be counted against its `on` endpoint.
bool wire_kind(Kind kind) { return kind >= Kind::refused; }
const char* name_of(Kind kind) { return KINDS[static_cast<int>(kind)].name; }
const char* name_of(Counter counter) { return COUNTER_NAMES[static_cast<int>(counter)]; }

Counter counter_of(const Fault& f) { return wire_kind(f.kind) ? f.on : KINDS[static_cast<int>(f.kind)].counter; }

// An `off` fault at cycle 3 with arg 5 reads "off at cycle 3 (5)"; a zero arg is left out.
std::string describe(const Fault& f) {
  std::string out = std::string(name_of(f.kind)) + " at " + name_of(counter_of(f)) + " " + std::to_string(f.at);
  if (f.arg != 0) out += " (" + std::to_string(f.arg) + ")";
  return out;
}

// The text always holds two bars, so an empty cache can only mean it was not worked out yet. A
// later change to name, amount or paid_at does not show in it.
const std::string& Job::content() const {
  if (content_.empty()) {
    auto k = kopecks_of(amount);
    content_ = name + "|" + (k ? std::to_string(*k) : std::string("?")) + "|" + paid_at;
  }
  return content_;
}

World::World(Habits habits, std::vector<Fault> faults) : habits_(habits), faults_(std::move(faults)) {
  if (habits_.inn_zero) inn = "050100732259";
}

void World::note(const std::string& line) { trace_.push_back(stamp_of(true_) + line); }

void World::pass(double seconds) {
  wall_ += seconds;
  true_ += seconds;
  ticks_ += seconds;
}

// Moves the wall clock alone; true_ and ticks_ stay, so deadlines and elapsed time are unaffected.
// The note drops part minutes: 90 seconds reads as 1 min.
void World::set_clock(double by) {
  wall_ += by;
  note("clock set " + std::to_string(static_cast<long long>(by / 60)) + " min");
}

// Outage deadlines are not cleared: out(), disk_full() and folder_read_only() test this flag
// before looking at them.
void World::calm() {
  calm_ = true;
  note("quiet phase: faults off");
}

// Each call advances the step count, and the counter's own count unless that is the step itself.
// If the second income request is also the seventh step, a clock_set at 7 and an income fault at 2
// both apply. Counting goes on in the quiet phase, though no fault is returned.
std::optional<Fault> World::take(Counter counter) {
  ++steps_;
  const int step = ++counts_[static_cast<int>(Counter::step)];
  const int n = counter == Counter::step ? step : ++counts_[static_cast<int>(counter)];
  if (calm_) return std::nullopt;
  std::optional<Fault> found;
  for (const Fault& f : faults_) {
    // Applied here and never returned, so it does not take the place of the request's or write's
    // own fault. Several at one step all add up, while of the other faults the first in the plan
    // wins.
    if (f.kind == Kind::clock_set && f.at == step) {
      note("fault: " + describe(f));
      set_clock(f.arg * 60.0);
    } else if (counter != Counter::step && !found && counter_of(f) == counter && f.at == n) {
      note("fault: " + describe(f));
      found = f;
    }
  }
  return found;
}

int World::begin_cycle() {
  int off_hours = 0;
  // Checked before the plan is consulted, so it needs no fault and works in the quiet phase too.
  // Clearing the habit makes it happen once.
  if (habits_.annul_first && !jobs_.empty() && jobs_[0].status == "registered") {
    habits_.annul_first = false;
    to_annul_.insert(jobs_[0].id);
    note("seller annuls " + jobs_[0].id);
  }
  auto f = take(Counter::cycle);
  if (!f) return 0;
  // Holds seconds despite its name: an arg of 30 gives 1800, the unit of true_ and set_clock().
  const double minutes = f->arg * 60.0;
  switch (f->kind) {
    case Kind::pending_outage:
      cabinet_out_until_ = true_ + minutes;
      break;
    case Kind::npd_outage:
      npd_out_until_ = true_ + minutes;
      // Varies the form of the outage by cycle number without a random draw: cycle 7 gives 1,
      // cycle 9 gives 0.
      npd_out_how_ = f->at % 3;
      break;
    case Kind::income_outage:
      income_out_until_ = true_ + minutes;
      break;
    case Kind::off:
      // Only reported to the caller; no clock moves here.
      off_hours = f->arg;
      break;
    case Kind::clock_jump:
      set_clock(minutes);
      break;
    case Kind::annul:
    case Kind::annul_unknown:
      // Jobs stand in the order they were offered, so the first match is the oldest. With no match
      // the fault does nothing.
      for (const Job& j : jobs_)
        if (j.status == "registered" && !to_annul_.count(j.id)) {
          to_annul_.insert(j.id);
          if (f->kind == Kind::annul_unknown) wrong_[j.id] = "u-unknown-" + j.id;
          note("seller annuls " + j.id + (f->kind == Kind::annul_unknown ? " (its «Мой налог» id wrong)" : ""));
          break;
        }
      break;
    case Kind::offer_again:
      for (Job& j : jobs_)
        if (!j.status.empty() && j.offered_again == 0) {
          j.offered_again = true_ + f->arg * 3600.0;
          last_event_ = std::max(last_event_, j.offered_again);
          note("cabinet: " + j.id + " to be offered again in " + std::to_string(f->arg) + " h");
          break;
        }
      break;
    case Kind::twin:
      if (!twin_) {
        twin_ = true;
        // A cabinet that let one token claim a job twice would have both computers issue it; the
        // one worked with two computers answers a repeated claim 409.
        habits_.reclaim_409 = true;
        note("another computer with the same agent token starts working");
      }
      break;
    default:
      break;
  }
  return off_hours;
}

// Jobs not yet offered, withdrawn, held by another or told 409 do not count, since the agent
// cannot settle them now. A job with a result counts again once its second offer is due.
bool World::idle() const {
  if (!to_annul_.empty()) return false;
  for (const Job& j : jobs_) {
    if (j.offered_from > true_ || j.gone || j.owner == Job::Owner::other || j.told_held) continue;
    if (j.status.empty() || (j.offered_again > 0 && j.offered_again <= true_)) return false;
  }
  return true;
}

long long World::skip(double cycle, double until) {
  const int done = counts_[static_cast<int>(Counter::cycle)];
  const int steps = counts_[static_cast<int>(Counter::step)];
  long long next = -1;  // the last cycle that may be skipped
  if (!calm_)
    for (const Fault& f : faults_) {
      // A clock set at a later step stays where it is: skipped cycles make no steps.
      if (f.kind == Kind::clock_set && f.at > steps) continue;
      // The cycle before the nearest coming fault is the last one to skip, so that begin_cycle()
      // itself reaches the fault's number.
      if (counter_of(f) == Counter::cycle && f.at > done && (next < 0 || f.at - 1 < next)) next = f.at - 1;
    }
  double to = until;
  for (const Job& j : jobs_) {
    if (j.offered_from > true_) to = std::min(to, j.offered_from);
    if (j.offered_again > true_) to = std::min(to, j.offered_again);
  }
  // One whole cycle is held back so the jump ends before the event. With 60-second cycles and an
  // offer 600 seconds away, n is 9; if 4 cycles are done and a fault waits at cycle 8, n falls to
  // 3.
  long long n = static_cast<long long>((to - true_) / cycle) - 1;
  if (next >= 0) n = std::min(n, next - done);
  if (n <= 0) return 0;
  // Counted without take(), so the step count stays and faults placed by step keep their place.
  counts_[static_cast<int>(Counter::cycle)] += static_cast<int>(n);
  pass(static_cast<double>(n) * cycle);
  return n;
}

void World::offer(Job job) {
  // Must come before the move, which empties `job`. It also fills the content cache that the
  // stored job carries along.
  note("job " + job.id + " offered: " + job.content());
  jobs_.push_back(std::move(job));
}

// The pointer goes into jobs_, so a later offer() may invalidate it.
Job* World::job(const std::string& id) {
  for (Job& j : jobs_)
    if (j.id == id) return &j;
  return nullptr;
}

std::pair<std::string, std::string> World::new_tokens() {
  const std::string n = std::to_string(token_next_++);
  std::pair<std::string, std::string> pair{"npd-access-" + n, "npd-refresh-" + n};
  // Expiry is kept in true time, so setting the wall clock cannot make the token expire early or
  // late.
  access_[pair.first] = Access{true_ + habits_.token_ttl, true};
  refresh_[pair.second] = true;
  return pair;
}

// Adds a fresh token pair and leaves the pairs given out before as they were.
json::Json World::login() {
  auto [token, refresh] = new_tokens();
  json::Json s = json::Json::object();
  s["token"] = token;
  s["refresh_token"] = refresh;
  s["device_id"] = "sim-device-1";
  s["inn"] = inn;
  s["created_at"] = static_cast<long long>(true_);
  note("seller signs in to «Мой налог»");
  return s;
}

// A crash verdict returns at once, ahead of any disk state. The two folder faults only set a
// deadline and fall through to the checks below, so the write that starts such a spell already
// fails.
World::End World::write() {
  auto f = take(Counter::write);
  if (f) {
    switch (f->kind) {
      case Kind::crash:
        return End::lost;
      case Kind::crash_torn:
        return End::torn;
      case Kind::crash_kept:
        return End::kept;
      case Kind::crash_empty:
        return End::empty;
      case Kind::disk_full:
        // The later deadline is kept, so a short fault inside a longer one does not cut it off.
        full_until_ = std::max(full_until_, true_ + f->arg * 60.0);
        break;
      case Kind::read_only:
        read_only_until_ = std::max(read_only_until_, true_ + f->arg * 60.0);
        break;
      default:
        break;
    }
  }
  // Read-only is tested first and wins when both spells overlap.
  if (folder_read_only()) return End::read_only;
  if (disk_full()) return End::full;
  return End::none;
}

// Claims, registers and reports one job in a single call, so the agent never sees it half done. A
// job is eligible only while nobody owns it and it has no result.
void World::twin_works() {
  if (!twin_ || calm_ || out(cabinet_out_until_) || out(npd_out_until_)) return;
  for (Job& j : jobs_) {
    if (j.offered_from > true_ || j.gone || !j.status.empty() || j.owner != Job::Owner::none) continue;
    const std::string request_time = msk(static_cast<long long>(std::floor(true_)));
    const json::Json operation = j.paid_at.empty() ? json::Json(nullptr) : json::Json(j.paid_at);
    auto k = kopecks_of(j.amount);
    // Nothing has been changed yet, so the job stays free for either computer. The call ends here
    // rather than trying the next job.
    if (!k || repeat(j.content(), request_time)) return;  // it tries again later
    // Adds to the total without going through take(), so the other computer's work does not shift
    // the numbering of the agent's faults.
    ++steps_;
    // Both computers share one agent token, so the cabinet cannot tell this owner from the agent.
    j.owner = Job::Owner::us;
    Registered& r = register_income(j.name, *k, operation, request_time, 0);
    r.twin = true;
    j.status = "registered";
    j.provider_id = r.uuid;
    j.statuses.push_back("registered");
    j.results.push_back("registered|" + r.uuid + "|");
    note("cabinet: " + j.id + " claimed and reported registered " + r.uuid + " by the other computer");
    return;  // one job a cycle
  }
}

}  // namespace kvitor::sim
