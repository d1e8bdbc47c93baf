/*
 * Carries a receipt from a pending job to a queued report, one pass per cycle, resuming from the
 * stage kept in its record. The stage moves from claiming to claimed to posting. A pass first
 * settles what the outbox already reports, then applies time limits, resumes open records, takes
 * new jobs and handles annulments. The record is stored before the claim and before the income is
 * sent, so an interrupted pass can tell what may have happened. Setting down_ ends the pass early
 * and lengthens the wait.
 */
#include "sim/model_agent.h"

#include "agent/server.h"
#include "agent/worker.h"

#include <algorithm>
#include <cmath>

namespace kvitor::sim {

namespace {

json::Ordered body(std::initializer_list<std::pair<const char*, std::string>> members) {
  json::Ordered b = json::Ordered::object();
  for (const auto& [k, v] : members) b[k] = v;
  return b;
}

}  // namespace

// The harness calls this again after a restart, so tried_, last_tick_ and last_request_ start
// afresh while stored records persist.
MakeAgent model_agent(Flaw flaw) {
  return [flaw](World&, Computer& c) { return std::make_unique<ModelAgent>(c.port(), flaw); };
}

// The outbox entry must come before settling: if the agent ends between them, the next cycle
// finishes from the entry.
void ModelAgent::report(const InFlight& r, const std::string& status, const std::string& error, const std::string& id) {
  json::Ordered b = status == "registered" ? body({{"status", status}, {"provider_id", id}})
                                           : body({{"status", status}, {"error", error}});
  port_->outbox_add(r.path, b, r.stamp);
  port_->settle(r, status, id, b);
  port_->flush();
}

void ModelAgent::cycle() {
  port_->connect(port_->token());
  const double t = port_->ticks();
  // The first cycle adds no running time, a tick that went backwards adds zero, and a long gap
  // adds at most RUN_STEP_MAX.
  if (last_tick_) port_->add_running(std::clamp(t - *last_tick_, 0.0, RUN_STEP_MAX));
  last_tick_ = t;
  // A report in the outbox settles its record (the agent ended between the two
  // writes).
  auto reported = port_->outbox_reported();
  for (const InFlight& r : port_->records()) {
    auto it = reported.find(r.path);
    // The stamp must match too, so a report left at this path by a different record does not
    // settle this one.
    if (it != reported.end() && it->second.stamp == r.stamp)
      port_->settle(r, it->second.status, it->second.provider_id, it->second.body);
  }
  try {
    port_->flush();
    if (port_->outbox_set_aside()) port_->doubt(port_->now(), port_->running());
    // The limits need no answer of the cabinet.
    limits();
    json::Json pending = port_->pending();
    auto session = port_->session();
    if (!session) return;
    session_ = *session;
    port_->sign_in(session_, [p = port_.get()](const json::Json& refreshed) { p->save_session(refreshed); });
    // Reached only with a session and a sign-in that did not throw; until then an earlier down_
    // keeps the longer wait.
    down_ = false;
    auto records = port_->records();
    std::stable_sort(records.begin(), records.end(),
                     [](const InFlight& a, const InFlight& b) { return a.created_at < b.created_at; });
    for (InFlight& r : records) {
      reconcile(r);
      if (down_) return;
    }
    // Read again because reconciling may have queued reports since the first reading.
    reported = port_->outbox_reported();
    for (const kvitor::Job& job : receipt_jobs(pending)) {
      const std::string path = AgentApi::receipt_path(job.id, "/result");
      if (reported.count(path) || port_->holds(path) || port_->memory(job.id)) continue;
      InFlight r = record_for(job.id, path, json::text(session_, "inn"), *job.doc,
                              msk_time(static_cast<long long>(port_->request_clock())), port_->now());
      port_->put(r);
      claim(r);
      if (down_) return;
    }
    annulments();
  } catch (const http::RequestError&) {
    // The cabinet is out of reach: next cycle.
  } catch (const ServerError&) {
    // Its answer was not the list: next cycle.
  } catch (const json::ParseError&) {
  }
}

void ModelAgent::reconcile(InFlight r) {
  if (r.stage == "claiming") return claim(r);
  if (r.stage == "claimed") return post(r);
  look_up(r);
}

void ModelAgent::claim(InFlight r) {
  tried_.insert(r.path);
  http::Response answer;
  try {
    answer = port_->claim(r.job);
  } catch (const http::RequestError& e) {
    // Dropped only when the request never left and no earlier claim or send is recorded; otherwise
    // the claim may have arrived, so the record stays.
    if (!e.sent && r.claimed_at == 0 && r.sends == 0) port_->remove(r.path);
    return;
  }
  // A page in front of the cabinet says nothing of the claim: claimed again next cycle.
  auto doc = json::parse(answer.body);
  if (!doc || !doc->is_object()) return;
  const long status = answer.status;
  if (status == 200) {
    r.stage = "claimed";
    r.claimed_at = port_->now();
    r.ran_claimed = r.ran;
    port_->put(r);
    return post(r);
  }
  if (status == 409 || status == 404 || status == 410) port_->remove(r.path);
}

void ModelAgent::post(InFlight r) {
  tried_.insert(r.path);
  if (!r.amount) return report(r, "failed", "bad_amount");
  // Only a first send needs this look; a later one comes from look_up, which has just missed. An
  // unread list also stops the send.
  if (r.sends == 0 && port_->in_doubt()) {
    // What was reported may be forgotten: an income already there is taken, not
    // sent again.
    IncomeList list;
    if (look(r, list) != Looked::missed) return;
  }
  r.stage = "posting";
  long long second = static_cast<long long>(std::floor(port_->now()));
  // Keeps request seconds strictly rising. With last_request_ 100, a smaller port value and clock
  // second 100, the result is 101; at clock second 200 it is 200.
  last_request_ = std::max({last_request_, port_->last_request(), second - 1}) + 1;
  r.request_time = msk_time(last_request_);
  r.sent_at = port_->now();
  r.sent_run = port_->running();
  if (r.first_sent_at == 0) r.first_sent_at = r.sent_at;
  r.missed_run.reset();
  r.sends += 1;
  // Stored as posting before the request goes out, so an agent that ends midway looks the income
  // up instead of sending blindly.
  port_->put(r);
  IssueResult res = port_->income(*r.income());
  if (res.ok) return report(r, "registered", "", res.provider_id);
  // The income may exist, so unless a branch below settles or rewinds it, the record stays in
  // posting and the next cycle looks it up.
  if (res.uncertain) {
    r.error = res.error;
    r.no_id = !res.unreachable && !res.repeat;
    if (res.repeat && ++r.repeats >= REPEATS_MAX) return report(r, "failed", "npd_check_needed");
    if (!res.repeat && flaw_ == Flaw::fail) return report(r, "failed", res.error);
    if (!res.repeat && flaw_ == Flaw::drop) return port_->settle(r, "failed", "", json::Ordered());
    // Back at claimed with zero sends, the next cycle posts without a look-up unless the port is
    // in doubt.
    if (flaw_ == Flaw::resend) {
      r.stage = "claimed";
      r.sends = 0;
    }
    port_->put(r);
    down_ = res.unreachable;
    return;
  }
  // Uncertain results were handled above, so this send is undone and the next cycle may post
  // again.
  if (res.unreachable) {
    r.stage = "claimed";
    r.sends -= 1;
    r.error = res.error;
    port_->put(r);
    down_ = true;
    return;
  }
  report(r, "failed", res.error);
  if (res.error == "token_expired") {
    port_->remove_session();
    down_ = true;
  }
}

// Unread means nothing was learned, and callers must not take it for absence. Only missed, from a
// list read without error, counts towards proof.
ModelAgent::Looked ModelAgent::look(const InFlight& r, IncomeList& list) {
  auto window = lookup_window(r);
  if (!window) return Looked::unread;
  list = port_->incomes(window->first, window->second);
  if (list.unreachable) down_ = true;
  if (list.unreachable || !list.error.empty()) return Looked::unread;
  auto found = match_income(r, list.items, port_->taken(), port_->forgotten());
  if (!found) return Looked::missed;
  report(r, "registered", "", json::text(list.items[*found], "approvedReceiptUuid"));
  return Looked::found;
}

void ModelAgent::look_up(InFlight r) {
  tried_.insert(r.path);
  IncomeList list;
  if (look(r, list) != Looked::missed) return;
  const auto missed = r.missed_run;
  Proof proof = proof_after_miss(r, port_->running(), live_waits());
  // Written only when the proof step changed the time of the miss, sparing a write on repeated
  // misses.
  if (r.missed_run != missed) port_->put(r);
  if (proof == Proof::wait) return;
  // A record whose answer carried no id is never sent again from here: it waits out DAY_LIMIT of
  // running time after the miss, then asks for a check.
  if (r.no_id) {
    if (port_->running() - *r.missed_run >= DAY_LIMIT) report(r, "failed", "npd_check_needed");
    return;
  }
  if (look_alike(r, list.items, port_->taken(), port_->forgotten())) return;
  // After a repeat answer the income may exist, hence the check; otherwise the last error is
  // given, or network if none was kept.
  if (r.sends >= SENDS_MAX || r.since_claim() >= DAY_LIMIT)
    return report(r, "failed", r.repeats > 0 ? "npd_check_needed" : r.error.empty() ? "network" : r.error);
  post(r);
}

void ModelAgent::limits() {
  for (const InFlight& r : port_->records()) {
    // Limits run before reconciling, so after a restart a record gets an attempt before it can be
    // given up.
    if (!tried_.count(r.path)) continue;
    if (r.stage == "claimed" && r.since_claim() >= DAY_LIMIT)
      report(r, "failed", r.error.empty() ? "network" : r.error);
    else if (r.stage == "claiming" && r.ran >= UNSETTLED_LIMIT)
      port_->remove(r.path);
    else if (r.stage == "posting" && r.since_claim() >= UNSETTLED_LIMIT)
      report(r, "failed", "npd_check_needed");
  }
}

void ModelAgent::annulments() {
  for (const json::Json& job : port_->cancellations()) {
    IssueResult res = port_->cancel(job);
    // Nothing is reported for this job, and the remaining ones are left for a later cycle.
    if (res.unreachable) {
      down_ = true;
      return;
    }
    const std::string path = AgentApi::receipt_path(json::text(job, "id"), "/cancel-result");
    port_->outbox_add(path,
                      res.ok ? body({{"status", "canceled"}}) : body({{"status", "failed"}, {"error", res.error}}), "");
    port_->flush();
  }
}

}  // namespace kvitor::sim
