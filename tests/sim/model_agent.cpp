#include "sim/model_agent.h"

#include "agent/server.h"

#include <algorithm>
#include <cmath>

namespace kvitor::sim {

namespace {

json::Ordered body(std::initializer_list<std::pair<const char *, std::string>> members) {
  json::Ordered b = json::Ordered::object();
  for (const auto &[k, v] : members) b[k] = v;
  return b;
}

}  // namespace

MakeAgent model_agent(Flaw flaw) {
  return [flaw](World &w, Disk &d) { return std::make_unique<ModelAgent>(w, d, flaw); };
}

void ModelAgent::report(const InFlight &r, const std::string &status, const std::string &error, const std::string &id) {
  json::Ordered b = status == "registered" ? body({{"status", status}, {"provider_id", id}})
                                           : body({{"status", status}, {"error", error}});
  disk_.outbox_add(r.path, b, r.stamp);
  disk_.settle(r, status, id);
  disk_.flush();
}

void ModelAgent::cycle() {
  const double t = world_.ticks();
  if (last_tick_) disk_.add_running(std::clamp(t - *last_tick_, 0.0, RUN_STEP_MAX));
  last_tick_ = t;
  // A report in the outbox settles its record (the agent ended between the two
  // writes).
  auto reported = disk_.outbox().reported();
  for (const InFlight &r : disk_.in_flight().records()) {
    auto it = reported.find(r.path);
    if (it != reported.end() && it->second.stamp == r.stamp) disk_.settle(r, it->second.status, it->second.provider_id);
  }
  try {
    disk_.flush();
    if (disk_.outbox().set_aside.exchange(false)) disk_.doubt(world_.wall());
    json::Json pending = world_.pending();
    limits();
    down_ = false;
    auto records = disk_.in_flight().records();
    std::stable_sort(records.begin(), records.end(),
                     [](const InFlight &a, const InFlight &b) { return a.created_at < b.created_at; });
    for (InFlight &r : records) {
      reconcile(r);
      if (down_) return;
    }
    reported = disk_.outbox().reported();
    for (const kvitor::Job &job : receipt_jobs(pending)) {
      const std::string path = AgentApi::receipt_path(job.id, "/result");
      if (reported.count(path) || disk_.in_flight().holds(path) || disk_.in_flight().reported(job.id)) continue;
      InFlight r = record_for(job.id, path, world_.inn, *job.doc, world_.wall());
      disk_.put(r);
      claim(r);
      if (down_) return;
    }
    annulments();
  } catch (const http::RequestError &) {
    // The cabinet is out of reach: next cycle.
  }
}

void ModelAgent::reconcile(InFlight r) {
  if (r.stage == "claiming") return claim(r);
  if (r.stage == "claimed") return post(r);
  look_up(r);
}

void ModelAgent::claim(InFlight r) {
  tried_.insert(r.path);
  long status = 0;
  try {
    status = world_.claim(r.job);
  } catch (const http::RequestError &e) {
    if (!e.sent && r.claimed_at == 0 && r.sends == 0) disk_.remove(r.path);
    return;
  }
  if (status == 200) {
    r.stage = "claimed";
    r.claimed_at = world_.wall();
    r.ran_claimed = r.ran;
    disk_.put(r);
    return post(r);
  }
  if (status == 409 || status == 404 || status == 410) disk_.remove(r.path);
}

void ModelAgent::post(InFlight r) {
  tried_.insert(r.path);
  if (!r.amount) return report(r, "failed", "bad_amount");
  if (r.sends == 0 && disk_.in_flight().in_doubt(world_.wall())) {
    // What was reported may be forgotten: an income already there is taken, not
    // sent again.
    IncomeList list = world_.incomes(lookup_window(r)->first, lookup_window(r)->second);
    if (list.unreachable) {
      down_ = true;
      return;
    }
    if (!list.error.empty()) return;
    if (auto found = match_income(r, list.items, disk_.in_flight().taken()))
      return report(r, "registered", "", json::text(list.items[*found], "approvedReceiptUuid"));
  }
  r.stage = "posting";
  long long second = static_cast<long long>(std::floor(world_.wall()));
  last_request_ = std::max({last_request_, disk_.in_flight().last_request(), second - 1}) + 1;
  r.request_time = msk_time(last_request_);
  r.sent_at = world_.wall();
  if (r.first_sent_at == 0) r.first_sent_at = r.sent_at;
  r.missed_at = 0;
  r.sends += 1;
  disk_.put(r);
  IssueResult res = world_.income(*r.income(), r.inn);
  if (res.ok) return report(r, "registered", "", res.provider_id);
  if (res.uncertain) {
    r.error = res.error;
    r.no_id = !res.unreachable && !res.repeat;
    if (res.repeat && ++r.repeats >= REPEATS_MAX) return report(r, "failed", "npd_check_needed");
    if (!res.repeat && flaw_ == Flaw::fail) return report(r, "failed", res.error);
    if (!res.repeat && flaw_ == Flaw::drop) return disk_.settle(r, "failed");
    if (flaw_ == Flaw::resend) {
      r.stage = "claimed";
      r.sends = 0;
    }
    disk_.put(r);
    down_ = res.unreachable;
    return;
  }
  if (res.unreachable) {
    r.stage = "claimed";
    r.sends -= 1;
    r.error = res.error;
    disk_.put(r);
    down_ = true;
    return;
  }
  report(r, "failed", res.error);
}

void ModelAgent::look_up(InFlight r) {
  tried_.insert(r.path);
  auto window = lookup_window(r);
  if (!window) return;
  IncomeList list = world_.incomes(window->first, window->second);
  if (list.unreachable) {
    down_ = true;
    return;
  }
  if (!list.error.empty()) return;
  if (auto found = match_income(r, list.items, disk_.in_flight().taken()))
    return report(r, "registered", "", json::text(list.items[*found], "approvedReceiptUuid"));
  const double missed = r.missed_at;
  Proof proof = proof_after_miss(r, world_.wall());
  if (r.missed_at != missed) disk_.put(r);
  if (proof == Proof::wait) return;
  if (r.no_id) {
    if (world_.wall() - r.missed_at >= DAY_LIMIT) report(r, "failed", "npd_check_needed");
    return;
  }
  if (look_alike(r, list.items, disk_.in_flight().taken())) return;
  if (r.sends >= SENDS_MAX || r.since_claim() >= DAY_LIMIT)
    return report(r, "failed", r.repeats > 0 ? "npd_check_needed" : r.error.empty() ? "network" : r.error);
  post(r);
}

void ModelAgent::limits() {
  for (const InFlight &r : disk_.in_flight().records()) {
    if (!tried_.count(r.path)) continue;
    if (r.stage == "claimed" && r.since_claim() >= DAY_LIMIT)
      report(r, "failed", r.error.empty() ? "network" : r.error);
    else if (r.stage == "claiming" && r.ran >= UNSETTLED_LIMIT)
      disk_.remove(r.path);
    else if (r.stage == "posting" && r.since_claim() >= UNSETTLED_LIMIT)
      report(r, "failed", "npd_check_needed");
  }
}

void ModelAgent::annulments() {
  for (const json::Json &job : world_.cancellations()) {
    IssueResult res = world_.cancel(json::text(job, "provider_id"));
    if (res.unreachable) {
      down_ = true;
      return;
    }
    const std::string path = AgentApi::receipt_path(json::text(job, "id"), "/cancel-result");
    disk_.outbox_add(path,
                     res.ok ? body({{"status", "canceled"}}) : body({{"status", "failed"}, {"error", res.error}}));
    disk_.flush();
  }
}

}  // namespace kvitor::sim
