#include "sim/run.h"

#include "agent/in_flight_file.h"
#include "platform/files.h"
#include "sim/shapes.h"

#include <unistd.h>
#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

namespace kvitor::sim {

namespace {

// The argument a fault kind takes when the exhaustive mode places it, and the
// range a seed draws it from.
struct ArgRange {
  int fixed, lo, hi;
};

ArgRange arg_range(Kind k) {
  switch (k) {
    case Kind::income_late:
      return {6, 1, 8};  // minutes: within the look-ups' proof of absence
    case Kind::job_gone:
      return {1, 0, 1};  // 404 or 410
    case Kind::pending_outage:
      return {60, 5, 24 * 60};
    case Kind::npd_outage:
      return {90, 5, 30 * 60};
    case Kind::income_outage:
      return {60, 5, 12 * 60};
    case Kind::off:
      return {30, 1, 60};  // hours
    case Kind::clock_jump:
      return {-180, -3 * 24 * 60, 3 * 24 * 60};
    case Kind::stuck_5xx:
    case Kind::stuck_page:
      return {180, 10, 12 * 60};  // minutes
    case Kind::cancel_stuck:
      return {120, 10, 12 * 60};
    case Kind::report_refused:
      return {404, 400, 422};  // 400, 404 or 422
    case Kind::offer_again:
      return {170, 24, 240};  // hours: past the week a reported job is remembered, or within it
    case Kind::disk_full:
    case Kind::read_only:
      return {60, 1, 24 * 60};  // minutes
    case Kind::clock_set:
      return {24 * 60, -3 * 24 * 60, 3 * 24 * 60};  // minutes, at any step
    case Kind::page:
      return {1, 0, 2};  // 200, 403 or 502
    case Kind::odd_status:
      return {0, 0, 1};  // 520 after, or 418 before
    case Kind::maintenance:
      return {1, 0, 1};  // a 503 page or 404 «Не найдено»
    default:
      return {0, 0, 0};
  }
}

// How far each counter's faults are placed in a drawn plan, per hour of the
// faulty phase.
int reach(Counter c, double hours) {
  switch (c) {
    case Counter::income:
    case Counter::claim:
    case Counter::report:
      return 16;
    case Counter::list:
      return 60;
    case Counter::cancel:
    case Counter::refresh:
      return 4;
    case Counter::pending:
    case Counter::cancellations:
    case Counter::heartbeat:
    case Counter::cycle:
      return std::max(1, static_cast<int>(hours * 120));
    case Counter::write:
      return 300;
    case Counter::step:
      return std::max(1, static_cast<int>(hours * 600));
  }
  return 1;
}

// The endpoints a wire fault is placed on.
constexpr Counter WIRE_ON[] = {Counter::income,  Counter::list,          Counter::cancel,
                               Counter::refresh, Counter::claim,         Counter::report,
                               Counter::pending, Counter::cancellations, Counter::heartbeat};
// Those the exhaustive mode places them on: where a job's own requests go.
constexpr Counter WIRE_PLACED[] = {Counter::income,  Counter::list,  Counter::cancel,
                                   Counter::refresh, Counter::claim, Counter::report};

std::string paid_at_of(int i) { return msk(1'781'000'000 - 3600 + 60LL * i); }

const std::string NAMES[] = {"Консультация", "Урок английского", "Доставка"};

Job make_job(int i, int look, double at) {
  static const double amounts[] = {1500, 250.5, 990};
  Job j;
  j.id = "r" + std::to_string(i + 1);
  j.name = NAMES[look % 3];
  j.amount = amounts[look % 3];
  // Look-alikes share the paid_at too: the same income, twice sold.
  j.paid_at = look < 3 ? paid_at_of(look) : "";
  j.offered_from = at;
  return j;
}

// Amounts with kopecks, as numbers that no double holds exactly and as texts, which «Мой налог»
// keeps to the kopeck; one with a fraction of a kopeck, which no income can carry.
const json::Json KOPECK_AMOUNTS[] = {json::Json(19.99),   json::Json("1500.50"), json::Json(0.07),
                                     json::Json(1234.56), json::Json(" 990.1 "), json::Json("1234.225")};

struct Tally {
  int held = 0, live = 0, all = 0, registered = 0, failed = 0, check = 0;
  int told_held = 0;  // held, and its holder told 409: nobody can report it
};

std::map<std::string, Tally> tally(const World& w) {
  std::map<std::string, Tally> t;
  for (const Job& j : w.jobs()) {
    auto& c = t[j.content()];
    if (j.owner == Job::Owner::us) ++c.held;
    if (j.owner == Job::Owner::us && j.status.empty() && j.told_held) ++c.told_held;
    if (j.status == "registered") ++c.registered;
    if (j.status == "failed") ++(j.error == "npd_check_needed" ? c.check : c.failed);
  }
  for (const Registered& r : w.registered()) {
    auto& c = t[r.content];
    ++c.all;
    if (!r.annulled) ++c.live;
  }
  return t;
}

// The rules that hold after every cycle; "" when all do.
std::string check_cycle(const World& w, Computer& computer, std::string& shared) {
  for (const auto& [content, c] : tally(w)) {
    if (c.live > c.held)
      return "more live incomes than receipts held: " + content + ": " + std::to_string(c.live) + " > " +
             std::to_string(c.held);
    if (c.live + c.failed > c.held)
      return "a failed report for an income that exists: " + content + ": live " + std::to_string(c.live) +
             " + failed " + std::to_string(c.failed) + " > held " + std::to_string(c.held);
  }
  std::set<std::string> ids;
  for (const Job& j : w.jobs()) {
    bool reg = false, failed = false;
    for (const auto& s : j.statuses) (s == "registered" ? reg : failed) = true;
    if (reg && failed) return "reported both registered and failed: " + j.id;
    for (const auto& r : j.results)
      if (r != j.results.front())
        return "two different results for one job: " + j.id + ": " + j.results.front() + ", " + r;
    if (j.status != "registered") continue;
    // After a torn file the agent may no longer know which of identical incomes
    // it reported: taking one twice is then the price of never sending one
    // twice.
    if (!ids.insert(j.provider_id).second) {
      if (!w.torn) return "one income reported for two receipts: " + j.provider_id;
      if (shared.empty()) shared = "after a torn file one income was reported for two receipts: " + j.provider_id;
    }
    auto it = std::find_if(w.registered().begin(), w.registered().end(),
                           [&](const Registered& r) { return r.uuid == j.provider_id; });
    if (it == w.registered().end() || it->content != j.content())
      return "reported registered with an income not its own: " + j.id + " -> " + j.provider_id;
  }
  if (!w.too_often().empty()) return "a job asked about more often than its ladder allows: " + w.too_often();
  // A record's limit is met at the cycle that finds it over, plus the steps a
  // cycle may add.
  const double slack = 2 * RUN_STEP_MAX + 3600;
  for (const InFlight& r : computer.in_flight().records()) {
    const double open = r.stage == "claiming" ? r.ran : r.since_claim();
    if (open > UNSETTLED_LIMIT + slack)
      return "record open past its limit: " + r.job + " (" + std::string(r.stage.name()) + ", " +
             std::to_string(open / 3600) + " h of running time)";
  }
  return "";
}

// The rules that hold once everything had time to settle.
std::string check_settled(const World& w, Computer& computer) {
  if (int n = computer.in_flight().size()) return "records left after the quiet phase: " + std::to_string(n);
  if (int n = computer.outbox().size()) return "reports left in the outbox after the quiet phase: " + std::to_string(n);
  if (auto n = computer.in_flight().annulments().size())
    return "annulments left in the in-flight file after the quiet phase: " + std::to_string(n);
  if (!w.to_annul().empty()) return "an annulment asked for and never reported: " + *w.to_annul().begin();
  for (const Job& j : w.jobs())
    if (j.owner == Job::Owner::us && j.status.empty())
      return "a receipt held and never reported: " + j.id;
  for (const auto& [content, c] : tally(w))
    if ((c.all < c.registered && !w.torn) || c.all > c.registered + c.check)
      return "incomes and registered reports differ: " + content + ": incomes " + std::to_string(c.all) +
             ", registered " + std::to_string(c.registered) + ", to check " + std::to_string(c.check);
  return "";
}

bool settled(const World& w, Computer& computer) {
  return w.idle() && !computer.in_flight().size() && !computer.outbox().size();
}

}  // namespace

std::filesystem::path scratch(const std::string& name) {
  std::filesystem::path base =
      std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  // The process id keeps parallel processes apart. Disk empties this folder at the start of a run
  // and deletes it at the end, so two runs at once must not share a name.
  return base / ("kvitor-sim-" + std::to_string(::getpid()) + "-" + name);
}

Plan draw(std::uint64_t seed) {
  Rng rng(seed);
  Plan p;
  p.seed = seed;
  // Mostly hours to days; some runs last beyond TAKEN_KEEP, when reported ids may be forgotten.
  p.fault_hours = static_cast<double>(rng.chance(0.2) ? rng.between(96, 240) : rng.between(2, 96));
  p.habits.list_lag_s = rng.chance(0.5) ? static_cast<int>(rng.between(0, 180)) : 0;
  p.habits.repeat_by_second = rng.chance(0.5);
  p.habits.repeat_by_content = rng.chance(0.3);
  p.habits.retry_after_s = static_cast<int>(rng.between(1, 7200));
  const int jobs = static_cast<int>(rng.between(1, 8));
  const int looks = static_cast<int>(rng.between(1, 4));  // few contents: look-alikes are common
  for (int i = 0; i < jobs; ++i)
    p.jobs.push_back(make_job(i, static_cast<int>(rng.below(looks)),
                              static_cast<double>(rng.below(static_cast<std::uint64_t>(p.fault_hours * 3600)))));
  auto add = [&](Rng& r, Kind kind, Counter on) {
    const int n = static_cast<int>(r.between(1, 4));
    const ArgRange a = arg_range(kind);
    for (int i = 0; i < n; ++i) {
      Fault f{kind, 1, 0, on};
      f.at = static_cast<int>(r.between(1, reach(counter_of(f), p.fault_hours)));
      f.arg = static_cast<int>(r.between(a.lo, a.hi));
      p.faults.push_back(f);
    }
  };
  for (int k = 0; k < OLD_KIND_COUNT; ++k)
    if (rng.chance(0.3)) add(rng, static_cast<Kind>(k), Counter::income);
  // What came later is drawn from a stream of its own, so that the draw above stays as it was.
  Rng more(seed ^ 0x6a09e667f3bcc909ULL);
  p.habits.token_ttl = more.chance(0.5) ? 3600 : static_cast<double>(more.between(600, 3600));
  p.habits.rotate = more.chance(0.5);
  p.habits.inn_number = more.chance(0.3);
  p.habits.inn_zero = more.chance(0.3);
  p.habits.page_size = more.chance(0.3) ? static_cast<int>(more.between(1, 5)) : 100;
  p.habits.utc_times = more.chance(0.3);
  p.habits.reclaim_409 = more.chance(0.2);
  if (more.chance(0.4)) {
    // Kopecks: one amount of these a look.
    const std::uint64_t first = more.below(std::size(KOPECK_AMOUNTS));
    for (Job& j : p.jobs) {
      const std::size_t look =
          static_cast<std::size_t>(std::find(std::begin(NAMES), std::end(NAMES), j.name) - std::begin(NAMES));
      j.amount = KOPECK_AMOUNTS[(first + look) % std::size(KOPECK_AMOUNTS)];
    }
  }
  for (int k = OLD_KIND_COUNT; k < KIND_COUNT; ++k) {
    const Kind kind = static_cast<Kind>(k);
    if (!wire_kind(kind)) {
      if (more.chance(0.2)) add(more, kind, Counter::income);
      continue;
    }
    for (Counter on : WIRE_ON)
      if (more.chance(0.06)) add(more, kind, on);
  }
  return p;
}

// Jobs and habits are fixed, so the fault list alone replays the plan. Both receipts have look 0,
// the second offered 60 seconds after the first.
Plan pair_plan(std::vector<Fault> faults) {
  Plan p;
  p.fault_hours = 3;
  p.habits.repeat_by_second = true;
  p.habits.list_lag_s = 30;
  p.jobs = {make_job(0, 0, 0), make_job(1, 0, 60)};
  p.faults = std::move(faults);
  p.pair = true;
  return p;
}

Plan annul_plan(std::vector<Fault> faults) {
  Plan p = pair_plan(std::move(faults));
  p.habits.annul_first = true;
  p.annul = true;
  return p;
}

std::string fault_list(const Plan& p) {
  std::string out;
  for (const Fault& f : p.faults) {
    out += (out.empty() ? "" : ",") + std::string(name_of(f.kind));
    if (wire_kind(f.kind)) out += std::string(".") + name_of(f.on);
    out += "@" + std::to_string(f.at) + ":" + std::to_string(f.arg);
  }
  return out;
}

std::vector<Fault> parse_faults(const std::string& text) {
  std::vector<Fault> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    Fault f{Kind::crash, 1, 0};
    const auto at = item.find('@'), colon = item.find(':');
    std::string kind = item.substr(0, at);
    std::string on;
    if (auto dot = kind.find('.'); dot != std::string::npos) {
      on = kind.substr(dot + 1);
      kind.resize(dot);
    }
    bool known = false;
    for (int k = 0; k < KIND_COUNT; ++k)
      if (kind == name_of(static_cast<Kind>(k))) {
        f.kind = static_cast<Kind>(k);
        known = true;
      }
    bool endpoint = !wire_kind(f.kind) && on.empty();
    for (int c = 0; c < COUNTER_COUNT && !endpoint; ++c)
      if (on == name_of(static_cast<Counter>(c))) {
        f.on = static_cast<Counter>(c);
        endpoint = true;
      }
    if (!known || !endpoint || at == std::string::npos) throw std::invalid_argument("bad fault: " + item);
    f.at = std::stoi(item.substr(at + 1, colon - at - 1));
    if (colon != std::string::npos) f.arg = std::stoi(item.substr(colon + 1));
    out.push_back(f);
  }
  return out;
}

Outcome run(const Plan& plan, const MakeAgent& make, const std::filesystem::path& folder) {
  World world(plan.habits, plan.faults);
  Computer computer(world, folder);
  Outcome out;
  const double start = world.true_time();
  for (Job j : plan.jobs) {
    j.offered_from += start;
    world.offer(std::move(j));
  }
  const double calm_at = start + plan.fault_hours * 3600;
  double end = calm_at + QUIET_HOURS * 3600;
  auto agent = make(world, computer);
  auto restart = [&] {
    agent.reset();
    computer.reopen();
    agent = make(world, computer);
  };
  int quiet_cycles = 0, idle_cycles = 0;
  while (world.true_time() < end) {
    if (!world.calm_now() && world.true_time() >= calm_at) world.calm();
    if (int hours = world.begin_cycle()) {
      world.note("agent off for " + std::to_string(hours) + " h");
      agent.reset();
      world.pass(hours * 3600.0);
      restart();
      end = std::max(end, world.true_time() + QUIET_HOURS * 3600);  // the quiet hours are hours it runs
    }
    if (world.last_event() > 0) end = std::max(end, world.last_event() + QUIET_HOURS * 3600);
    computer.seller();
    world.twin_works();
    ++out.cycles;
    double wait = 30;
    try {
      computer.disk.counting = true;
      agent->cycle();
      computer.disk.counting = false;
      wait = agent->wait();
    } catch (const Crash&) {
      computer.disk.counting = false;
      world.note("agent ended");
      restart();
    }
    out.broken = check_cycle(world, computer, out.shared);
    if (!out.broken.empty()) break;
    // Once settled for a while in the quiet phase, nothing is left that could
    // change.
    if (world.calm_now() && settled(world, computer) && world.true_time() > world.last_event() && ++quiet_cycles >= 20)
      break;
    world.pass(std::max(1.0, wait));
    // Cycles with nothing to do change nothing: passed over up to the next
    // event. A few run first, so that an agent's own waits (a back-off, a
    // look-up's proof) are lived through.
    if (!world.calm_now() && world.idle() && computer.in_flight().size() == 0 && computer.outbox().size() == 0 &&
        ++idle_cycles >= 20) {
      out.cycles += world.skip(std::max(1.0, wait), calm_at);
      idle_cycles = 0;
    } else if (!world.idle()) {
      idle_cycles = 0;
    }
  }
  if (out.broken.empty()) out.broken = check_settled(world, computer);
  out.ok = out.broken.empty();
  out.steps = world.steps();
  out.trace = world.trace();
  return out;
}

// Tries each fault once: a removal that still breaks some rule is kept, and i then stands at the
// next fault. With A, B, C where only B matters, A goes, B stays, C goes. A fault kept early is
// not tried again, so the result is short but may not be the shortest, and the rule broken may
// have changed.
Plan shrink(Plan plan, const MakeAgent& make, const std::filesystem::path& folder) {
  for (std::size_t i = 0; i < plan.faults.size();) {
    Plan fewer = plan;
    fewer.faults.erase(fewer.faults.begin() + static_cast<std::ptrdiff_t>(i));
    if (!run(fewer, make, folder).ok)
      plan = std::move(fewer);
    else
      ++i;
  }
  return plan;
}

std::string explain(const Plan& plan, const Outcome& outcome, const std::string& agent) {
  const std::string as = agent == "worker" ? "" : " --agent " + agent;
  std::ostringstream o;
  if (plan.pair)
    o << "two look-alike receipts" << (plan.annul ? " and an annulment" : "") << " (replay: kvitor-sim --pair '"
      << fault_list(plan) << "'" << (plan.annul ? " --annul" : "") << as << ")\n";
  else
    o << "seed " << plan.seed << " (replay: kvitor-sim --seed " << plan.seed << " --faults '" << fault_list(plan) << "'"
      << as << ")\n";
  o << "broken: " << outcome.broken << "\nfaults:";
  if (plan.faults.empty()) o << " none";
  for (const Fault& f : plan.faults) o << "\n  " << describe(f);
  o << "\ntrace:\n";
  for (const auto& line : outcome.trace) o << "  " << line << "\n";
  return o.str();
}

long long each_placement(int most, int places, const std::function<bool(const Plan&)>& visit, int kinds) {
  std::vector<Fault> slots;
  for (int k = 0; k < kinds; ++k) {
    const Kind kind = static_cast<Kind>(k);
    const int fixed = arg_range(kind).fixed;
    if (wire_kind(kind)) {
      for (Counter on : WIRE_PLACED)
        for (int at = 1; at <= places; ++at) slots.push_back({kind, at, fixed, on});
      continue;
    }
    // A receipt's road takes several durable writes and many steps: the faults placed on them
    // reach through both receipts'.
    const Counter c = counter_of(Fault{kind});
    const int reach = c == Counter::write || c == Counter::step ? places * 4 : places;
    for (int at = 1; at <= reach; ++at) slots.push_back({kind, at, fixed});
  }
  const int n = static_cast<int>(slots.size());
  long long count = 0;
  std::vector<int> pick;
  std::function<bool(int)> place = [&](int from) {
    std::vector<Fault> faults;
    for (int i : pick) faults.push_back(slots[static_cast<std::size_t>(i)]);
    Plan p = annul_plan(std::move(faults));
    p.seed = static_cast<std::uint64_t>(count);
    ++count;
    if (!visit(p)) return false;
    if (static_cast<int>(pick.size()) == most) return true;
    for (int i = from; i < n; ++i) {
      pick.push_back(i);
      bool go_on = place(i + 1);
      pick.pop_back();
      if (!go_on) return false;
    }
    return true;
  };
  place(0);
  return count;
}

}  // namespace kvitor::sim
