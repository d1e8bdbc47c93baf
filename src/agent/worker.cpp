#include "agent/worker.h"

#include "agent/paths.h"
#include "agent/vault.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <chrono>
#include <ctime>
#include <thread>

#ifdef __linux__
#include <pthread.h>
#endif

namespace kvitor {

std::string local_date() { return text::local_time(now_seconds(), "%Y-%m-%d"); }

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {

std::string local_hhmm(double seconds) { return text::local_time(seconds, "%H:%M"); }

json::Ordered report(std::initializer_list<std::pair<const char*, std::string>> members) {
  json::Ordered body = json::Ordered::object();
  for (const auto& [k, v] : members) body[k] = v;
  return body;
}

}  // namespace

std::vector<Job> receipt_jobs(const json::Json& pending) {
  std::vector<Job> jobs;
  const json::Json* receipts = json::member(pending, "receipts");
  if (!receipts || !receipts->is_array()) return jobs;
  for (const auto& job : *receipts) {
    std::string id = json::text(job, "id");
    if (!id.empty()) jobs.push_back(Job{std::move(id), &job});
  }
  return jobs;
}

std::vector<Job> cancellation_jobs(const std::vector<json::Json>& cancellations) {
  std::vector<Job> jobs;
  for (const auto& job : cancellations) {
    std::string id = json::text(job, "id");
    if (!id.empty()) jobs.push_back(Job{std::move(id), &job});
  }
  return jobs;
}

// ---- Worker ----

Worker::Worker(std::string srv, std::function<void(const Status&)> cb, std::shared_ptr<http::Session> h,
               std::shared_ptr<Outbox> ob, std::shared_ptr<UpdateChecker> up, std::shared_ptr<InFlightFile> fl)
    : server(strip_slashes(std::move(srv))),
      on_status(std::move(cb)),
      http(std::move(h)),
      outbox(ob ? std::move(ob) : std::make_shared<Outbox>()),
      updates(up ? std::move(up) : std::make_shared<UpdateChecker>(server, http)),
      in_flight(fl ? std::move(fl) : std::make_shared<InFlightFile>()) {}

Worker::~Worker() {
  if (started_) {
    stop();
    finished_.wait();
  }
}

void Worker::start() {
  started_ = true;
  std::thread t([this] {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "npd-worker");
#endif
    _loop();
  });
  t.detach();  // a background thread: nothing waits for it at exit
}

void Worker::stop() {
  stopped.set();
  wake.set();
}

void Worker::check_now() { wake.set(); }

void Worker::pause() {
  paused.set();
  std::lock_guard<std::mutex> g(lock);
}

void Worker::resume() {
  paused.clear();
  wake.set();
}

bool Worker::wait_finished(std::chrono::milliseconds timeout) { return finished_.wait(timeout); }

void Worker::_loop() {
  while (!stopped.is_set()) {
    try {
      cycle();
    } catch (const std::exception& e) {
      log::error("Ошибка рабочего цикла: " + text::one_line(e.what()));
    } catch (...) {
      log::error("Ошибка рабочего цикла");
    }
    wake.wait(std::chrono::milliseconds(std::llround(scaled(INTERVAL) * 1000)));
    wake.clear();
  }
  finished_.set();
}

void Worker::_publish(const std::function<void(Status&)>& changes) {
  changes(status);
  std::string d = today();
  if (status.day != d) {
    status.day = d;
    status.issued_today = 0;
  }
  if (on_status) on_status(status);
}

void Worker::_note(const std::string& text) {
  if (text == note_) return;
  note_ = text;
  if (!text.empty()) log::warning(text);
}

void Worker::forget_session() {
  std::lock_guard<std::mutex> g(session_lock_);
  ++session_epoch_;
  vault::remove(vault::SESSION);
}

void Worker::store_session(const json::Json& session) {
  std::lock_guard<std::mutex> g(session_lock_);
  ++session_epoch_;
  vault::save(vault::SESSION, session);
}

void Worker::_save_refreshed(const json::Json& session, std::uint64_t epoch) {
  std::lock_guard<std::mutex> g(session_lock_);
  if (session_epoch_ != epoch) return;  // logged out or replaced while the refresh was under way
  vault::save(vault::SESSION, session);
}

void Worker::_expire_session(std::uint64_t epoch) {
  std::lock_guard<std::mutex> g(session_lock_);
  if (session_epoch_ != epoch) return;  // removed or replaced meanwhile: leave that alone
  vault::remove(vault::SESSION);
}

// A stop between adding a result report and dropping its record leaves both: the report stands,
// but only the report written for this very record (an older one for the same receipt does not).
void Worker::_settle_reported() {
  std::vector<InFlight> records = in_flight->records();
  if (records.empty()) return;
  auto reported = outbox->reported();
  for (const auto& r : records) {
    auto it = reported.find(r.path);
    if (it != reported.end() && it->second.stamp == r.stamp) {
      in_flight->settle(r, it->second.status, it->second.provider_id);
      settled_.insert(r.path);  // a list read before the service had the report may offer it again
    }
  }
}

void Worker::_mark_down(const std::string& why, double retry_after) {
  const double now = clock();
  if (!npd_.down) {
    npd_.down = true;
    npd_.step = 0;
  } else if (npd_.step + 1 < std::size(BACKOFF)) {
    ++npd_.step;
  }
  double wait = std::max(scaled(BACKOFF[npd_.step]), std::min(retry_after, RETRY_AFTER_MAX));
  npd_.next_try = now + wait;
  if (why != npd_.why) {
    npd_.why = why;
    log::warning("«Мой налог» не отвечает (" + text::one_line(why, 200) + "): чеки подождут");
  }
}

void Worker::_mark_up() {
  if (!npd_.down) return;
  npd_ = Down{};
  log::info("«Мой налог» снова отвечает");
}

void Worker::cycle() {
  std::lock_guard<std::mutex> g(lock);

  if (updates && updates->due()) {
    auto notice = updates->check();
    _publish([&](Status& s) { s.update = notice; });
  }

  auto stored_token = vault::load(vault::AGENT_TOKEN);
  std::string token = stored_token ? json::text_of(*stored_token) : "";
  if (token.empty()) {
    _publish([](Status& s) {
      s.server = "no_token";
      s.message = "Вставьте токен агента из кабинета Квитор";
    });
    return;
  }
  AgentApi api(token, server, http);

  std::uint64_t epoch = session_epoch_;
  auto session = vault::load(vault::SESSION);
  if (session && !session->is_object()) session.reset();
  std::string inn = session ? json::text(*session, "inn") : "";
  _publish([&](Status& s) { s.inn = inn; });

  try {
    settled_.clear();
    _tick();
    _settle_reported();
    int left = outbox->flush(api);
    if (outbox->set_aside.exchange(false)) in_flight->doubt(clock());
    Waiting waiting = _waiting();
    _publish([&](Status& s) {
      s.outbox = left;
      waiting.show(s);
    });

    if (paused.is_set()) {
      api.heartbeat("login_window");
      _publish([&](Status& s) {
        s.server = "ok";
        s.fns = "paused";
        s.last_check = clock();
      });
      return;
    }
    if (!session) {
      if (waiting.npd > 0) _note("Чеки ждут сверки с «Мой налог»: нет входа в «Мой налог»");
      api.heartbeat("login_required");
      _publish([&](Status& s) {
        s.server = "ok";
        s.fns = "login_required";
        s.last_check = clock();
        s.message = "Войдите в «Мой налог», чтобы выпускать чеки";
      });
      return;
    }

    Outcome outcome = _work(api, *session, epoch);
    bool logged_out = session_epoch_ != epoch;
    // An outage of «Мой налог» is not a logout: the session stays and the service hears so.
    api.heartbeat(outcome == Outcome::expired ? "login_required" : "session_saved");
    int reports = outbox->size();
    waiting = _waiting();
    if (waiting.none()) note_.clear();
    _publish([&](Status& s) {
      s.server = "ok";
      s.last_check = clock();
      s.outbox = reports;
      waiting.show(s);
      s.check = _check_texts();
      if (outcome == Outcome::good) {
        s.fns = "ok";
        s.message = warning;
      } else if (outcome == Outcome::unreachable) {
        s.fns = "offline";
        // Only receipts that wait for «Мой налог» itself; an annulment that met the outage is not one.
        s.message = !warning.empty() ? warning
                    : waiting.npd > 0 ? "«Мой налог» не отвечает — чеков ждут: " + std::to_string(waiting.npd)
                                      : std::string("«Мой налог» не отвечает — попробую ещё раз");
      } else {
        s.fns = "login_required";
        s.message = logged_out ? "Войдите в «Мой налог», чтобы выпускать чеки" : "Сессия «Мой налог» истекла — войдите заново";
      }
    });
  } catch (const ServerError& e) {
    Waiting waiting = _waiting();
    _publish([&](Status& s) {
      waiting.show(s);
      if (e.status == 401) {
        s.server = "bad_token";
        s.message = "Сервер не принял токен агента. Получите новый в кабинете";
      } else if (e.status == 409) {
        s.server = "inactive";
        s.message = e.detail.empty() ? "Доступ к сервису не активен" : text::one_line(e.detail, 300);
      } else {
        s.server = "offline";
        s.message = "Сервер ответил " + std::to_string(e.status);
      }
    });
  } catch (const http::RequestError&) {
    Waiting waiting = _waiting();
    _publish([&](Status& s) {
      waiting.show(s);
      s.server = "offline";
      s.message = "Нет связи с " + service_host();
    });
  } catch (const json::ParseError& e) {
    log::error("Сервер прислал ответ, который не удалось прочитать: " + text::one_line(e.what()));
    Waiting waiting = _waiting();
    _publish([&](Status& s) {
      waiting.show(s);
      s.server = "offline";
      s.message = "Сервер прислал непонятный ответ — попробую ещё раз";
    });
  } catch (const std::exception& e) {
    // A local failure (a full disk, a vault that cannot be written): say so, and try again.
    log::error("Ошибка рабочего цикла: " + text::one_line(e.what()));
    _publish([&](Status& s) { s.message = "Ошибка рабочего цикла: " + text::one_line(e.what(), 200); });
  }
}

Worker::Outcome Worker::_work(AgentApi& api, json::Json& session, std::uint64_t epoch) {
  warning.clear();
  Fns fns(session, [this, epoch](const json::Json& s) { _save_refreshed(s, epoch); }, http);
  // A logout during the cycle stops issuing with the session it removed.
  auto logged_out = [&] { return session_epoch_ != epoch; };

  json::Json pending = api.pending();
  std::string expected = json::text(pending, "inn");

  if (_limits(json::text(session, "inn"))) outbox->flush(api);

  // While «Мой налог» is down nothing is claimed: one light request first, when its wait is over.
  if (npd_.down) {
    const double now = clock();
    if (now < npd_.next_try) return Outcome::unreachable;
    const long long ms = std::llround(now * 1000);
    IncomeList light = fns.incomes(ms - 60 * 1000, ms);
    if (light.error == "token_expired") {
      _expire_session(epoch);
      return Outcome::expired;
    }
    if (light.unreachable) {
      _mark_down(light.error, light.retry_after);
      return Outcome::unreachable;
    }
    _mark_up();
  }

  // Receipts already claimed go first, in order: those waiting for «Мой налог», those whose
  // answer was lost.
  Outcome outcome = _reconcile(api, fns, session, expected, epoch);
  if (outcome != Outcome::good) return outcome;

  // A job offered again whose result waits in the outbox, or was settled in this cycle, or whose
  // record is still open, is not claimed again: one receipt, one income.
  auto reported = outbox->reported();
  for (const Job& job : receipt_jobs(pending)) {
    if (paused.is_set() || stopped.is_set()) return Outcome::good;
    if (logged_out()) return Outcome::expired;
    std::string path = AgentApi::receipt_path(job.id, "/result");
    if (reported.count(path) || settled_.count(path) || in_flight->holds(path) || in_flight->reported(job.id)) continue;
    InFlight record = record_for(job.id, path, json::text(session, "inn"), *job.doc, clock());
    Step step = _issue(api, fns, std::move(record), expected, epoch);
    if (step == Step::expired) return Outcome::expired;
    if (step == Step::unreachable) return Outcome::unreachable;
  }

  std::vector<json::Json> cancellations = api.cancellations();
  for (const Job& job : cancellation_jobs(cancellations)) {
    if (paused.is_set() || stopped.is_set()) return Outcome::good;
    if (logged_out()) return Outcome::expired;
    IssueResult result = fns.cancel(*job.doc);
    if (result.unreachable) {
      // Nothing is known of the annulment: it is not reported, and the cabinet offers it again
      // until its result comes; the rest of the list waits with it.
      log::warning("Аннулирование чека " + text::one_line(json::text(*job.doc, "provider_id")) +
                   " отложено: «Мой налог» не отвечает (" + text::one_line(result.error, 200) + ")");
      _mark_down(result.error, result.retry_after);
      return Outcome::unreachable;
    }
    std::string path = AgentApi::receipt_path(job.id, "/cancel-result");
    std::string reported_status = result.ok ? "canceled" : "failed";
    if (result.ok)
      outbox->add(path, report({{"status", "canceled"}}));
    else
      outbox->add(path, report({{"status", "failed"}, {"error", result.error}}));
    outbox->flush(api);
    log::info("Аннулирование чека " + text::one_line(json::text(*job.doc, "provider_id")) + ": " + reported_status);
    if (!result.ok && result.error == "token_expired") {
      _expire_session(epoch);
      return Outcome::expired;
    }
  }
  return Outcome::good;
}

// «Мой налог» may take a request time's second for a repeat: successive income requests carry
// strictly later seconds, across restarts too, waiting for the next second when they must.
std::string Worker::_request_time() {
  const long long last = std::max(last_request_, in_flight->last_request());
  const double now = now_seconds();
  long long t = static_cast<long long>(std::floor(now));
  if (t <= last && last - t < 2) {
    std::this_thread::sleep_for(std::chrono::duration<double>(static_cast<double>(last + 1) - now));
    t = last + 1;
  }
  // A clock set back further starts from its own second: waiting for it would stop all issuing.
  last_request_ = t;
  return msk_time(t);
}

void Worker::_report_issued(const InFlight& record, const IssueResult& result) {
  std::erase_if(check_, [&](const ToCheck& c) { return c.path == record.path; });
  outbox->add(record.path,
              report({{"status", "registered"}, {"provider_id", result.provider_id}, {"receipt_url", result.receipt_url}}),
              record.stamp);
  in_flight->settle(record, "registered", result.provider_id);
  settled_.insert(record.path);
  log::info("Чек выпущен: " + text::one_line(record.amount_text) + " ₽, " + text::one_line(result.provider_id));
  std::string when = local_hhmm(clock());
  _publish([&](Status& s) {
    s.last_receipt = text::one_line(record.amount_text, 40) + " ₽ — " + when;
    s.issued_today += 1;
  });
}

void Worker::_report_failed(const InFlight& record, const std::string& error) {
  std::erase_if(check_, [&](const ToCheck& c) { return c.path == record.path; });
  outbox->add(record.path, report({{"status", "failed"}, {"error", error}}), record.stamp);
  in_flight->settle(record, "failed");
  settled_.insert(record.path);
}

void Worker::_tick() {
  const double t = ticks();
  if (last_tick_) in_flight->add_running(std::clamp(t - *last_tick_, 0.0, scaled(RUN_STEP_MAX)));
  last_tick_ = t;
}

Worker::Waiting Worker::_waiting() {
  Waiting w;
  for (const auto& r : in_flight->records()) ++(r.stage == "claiming" ? w.kvitor : w.npd);
  return w;
}

// What the seller finds in «Мой налог»'s list: the amount, the time the income was asked for
// and the name; the cabinet's job id appears nowhere there.
void Worker::_check_later(const InFlight& r) {
  double at = r.sent_at > 0 ? r.sent_at : r.created_at;
  std::string text = text::one_line(r.amount_text, 40) + " ₽, " + text::local_time(at, "%d.%m %H:%M");
  if (!r.name.empty()) text += ", «" + text::one_line(r.name, 60) + "»";
  if (std::none_of(check_.begin(), check_.end(), [&](const ToCheck& c) { return c.path == r.path; }))
    check_.push_back({r.path, std::move(text), clock()});
}

// A receipt leaves the list once a later result settles it, or a day after it was listed: its
// report has told the cabinet long since.
std::vector<std::string> Worker::_check_texts() {
  const double now = clock();
  std::erase_if(check_, [&](const ToCheck& c) { return now - c.since >= scaled(DAY_LIMIT); });
  std::vector<std::string> out;
  for (const auto& c : check_) out.push_back(c.text);
  return out;
}

// Limits count running time, and none ends a record before this run has tried its step once:
// a verdict from before a stop may be out of date (the answer lost, «Мой налог» back).
bool Worker::_limits(const std::string& inn) {
  const double now = clock();
  bool reported = false;
  for (InFlight& r : in_flight->records()) {
    if (r.clamp_times(now)) in_flight->put(r);  // the clock was set back: count from now
    if (!tried_.count(r.path)) continue;
    const std::string job = text::one_line(r.job);
    if (r.stage == "claimed" && r.since_claim() >= scaled(DAY_LIMIT)) {
      // Kept a day under another INN's session, it was never sent: not a network fault.
      std::string error = !inn.empty() && r.inn != inn ? "inn_mismatch" : r.error.empty() ? "network" : r.error;
      _report_failed(r, error);
      if (error == "inn_mismatch")
        log::warning("Чек " + job + " не выпущен: сутки был выполнен вход под другим ИНН");
      else
        log::warning("Чек " + job + " не выпущен: «Мой налог» не отвечал сутки (" + text::one_line(error) + ")");
      reported = true;
    } else if (r.stage == "claiming" && r.ran >= scaled(UNSETTLED_LIMIT)) {
      // Whether the claim is ours stays unknown. An earlier version may have sent its income:
      // then the seller is asked to look.
      in_flight->remove(r.path);
      log::warning("Чек " + job + " не выпущен: кабинет Квитор двое суток не подтверждал, что чек передан этому "
                   "агенту; чек остаётся в кабинете" +
                   (r.maybe_sent ? std::string(" — проверьте его в «Мой налог»") : std::string()));
      if (r.maybe_sent) _check_later(r);
    } else if (r.stage == "posting" && r.since_claim() >= scaled(UNSETTLED_LIMIT)) {
      _report_failed(r, "npd_check_needed");
      _check_later(r);
      log::warning("Чек " + job + " не удалось сверить с «Мой налог» за двое суток" +
                   (r.inn != inn ? " (выполнен вход под другим ИНН)" : "") + ": проверьте его в «Мой налог»");
      reported = true;
    }
  }
  return reported;
}

// The record is on disk before the claim, so that no stop can leave a claimed receipt unknown.
Worker::Step Worker::_issue(AgentApi& api, Fns& fns, InFlight record, const std::string& expected,
                            std::uint64_t epoch) {
  in_flight->put(record);
  if (!_claim(api, record, false)) return Step::skipped;
  return _post(api, fns, std::move(record), expected, epoch);
}

bool Worker::_claim(AgentApi& api, InFlight& r, bool again) {
  tried_.insert(r.path);
  long status = 0;
  try {
    status = api.request(AgentApi::receipt_path(r.job, "/claim"), "POST").status;
  } catch (const http::RequestError& e) {
    // A claim that never went out claimed nothing; one that did may have: the stage decides later.
    if (!e.sent && !again) in_flight->remove(r.path);
    throw;
  }
  if (status == 200) {
    // Ours; one whose income may have gone out already is settled by the list alone.
    r.stage = r.maybe_sent ? "posting" : "claimed";
    r.claimed_at = clock();
    r.ran_claimed = r.ran;
    r.refused_since = 0;
    in_flight->put(r);
    return !r.maybe_sent;
  }
  const std::string job = text::one_line(r.job);
  if (again && status == 409 && r.maybe_sent) {
    // Held, not known to be ours, and its income may exist: only the list can tell.
    r.stage = "posting";
    r.held = true;
    r.ran_claimed = r.ran;
    in_flight->put(r);
    return false;
  }
  if (!again) {
    // A 5xx says nothing of whether the claim was taken: claim again next cycle to learn it.
    if (status < 500) in_flight->remove(r.path);
    return false;
  }
  if (status == 409) {
    // Held, but not known to be ours: another agent with the same token may be issuing it.
    _report_failed(r, "claim_unknown");
    log::warning("Чек " + job + " не выпущен: не удалось подтвердить, что он взят этим агентом");
    outbox->flush(api);
  } else if (status == 404 || status == 410) {
    const double now = clock();
    if (r.refused_since == 0) {
      r.refused_since = now;
      in_flight->put(r);
    } else if (now - r.refused_since >= scaled(DAY_LIMIT)) {
      in_flight->remove(r.path);
      log::warning("Чек " + job + " больше не найден в кабинете");
    }
  }
  return false;  // anything else: kept, claimed again next cycle
}

Worker::Step Worker::_post(AgentApi& api, Fns& fns, InFlight r, const std::string& expected, std::uint64_t epoch) {
  if (!expected.empty() && r.inn != expected) {
    _report_failed(r, "inn_mismatch");
    outbox->flush(api);
    log::error("ИНН сессии " + text::one_line(r.inn) + " не совпадает с кабинетом " + text::one_line(expected));
    warning = "Вход выполнен под ИНН " + text::one_line(r.inn, 20) + ", а в кабинете подключён " +
              text::one_line(expected, 20) + ". Войдите в «Мой налог» нужным аккаунтом.";
    return Step::done;
  }
  if (!r.amount) {
    _report_failed(r, "bad_amount");
    log::warning("Чек не выпущен: bad_amount");
    outbox->flush(api);
    return Step::done;
  }
  tried_.insert(r.path);
  if (Step step = Step::done; _found_before_send(fns, r, epoch, step)) {
    if (step == Step::done && settled_.count(r.path)) outbox->flush(api);
    return step;
  }
  // Written before the request leaves, with its exact times: from here only the list settles it.
  r.stage = "posting";
  // The request time first: it may wait for the next second, and the latest end counts from after.
  r.request_time = _request_time();
  r.sent_at = clock();
  if (r.first_sent_at == 0) r.first_sent_at = r.sent_at;
  r.missed_at = 0;
  r.no_id = false;
  r.sends += 1;
  in_flight->put(r);
  log::info("Чек " + text::one_line(r.job) + ": доход отправлен в «Мой налог», попытка " + std::to_string(r.sends) +
            " из " + std::to_string(SENDS_MAX));
  IssueResult result = fns.issue_income(*r.income());
  if (result.ok) {
    _report_issued(r, result);
    outbox->flush(api);
    return Step::done;
  }
  if (result.uncertain) {
    // It may be registered: looked up later, never reported on a guess.
    r.error = result.error;
    r.no_id = !result.unreachable && !result.repeat;  // a 2xx without a usable receipt id
    if (result.repeat && ++r.repeats >= REPEATS_MAX) {
      // Refused as a repeat again and again, yet never listed: a person has to look.
      _report_failed(r, "npd_check_needed");
      _check_later(r);
      log::warning("Чек " + text::one_line(r.job) + ": «Мой налог» снова принял его за повтор, а в списке доходов "
                   "его нет — проверьте его в «Мой налог»");
      outbox->flush(api);
      return Step::done;
    }
    in_flight->put(r);
    log::warning("Чек " + text::one_line(r.job) + " ждёт сверки с «Мой налог»: " +
                 (result.repeat ? std::string("«Мой налог» принял его за повтор")
                                : "ответ не получен (" + text::one_line(result.error) + ")"));
    Waiting waiting = _waiting();
    _publish([&](Status& s) { waiting.show(s); });
    if (!result.unreachable) return Step::done;
    _mark_down(result.error, result.retry_after);
    return Step::unreachable;  // the next receipts would most likely meet the same
  }
  if (result.unreachable) {
    // Nothing was registered and nothing is wrong with the receipt: it waits, still claimed.
    r.stage = "claimed";
    r.sends -= 1;  // this one never left
    r.error = result.error;
    in_flight->put(r);
    _mark_down(result.error, result.retry_after);
    Waiting waiting = _waiting();
    _publish([&](Status& s) { waiting.show(s); });
    return Step::unreachable;
  }
  _report_failed(r, result.error);
  log::warning("Чек не выпущен: " + text::one_line(result.error));
  outbox->flush(api);
  if (result.error == "token_expired") {
    _expire_session(epoch);
    return Step::expired;
  }
  return Step::done;
}

bool Worker::_found_before_send(Fns& fns, InFlight& r, std::uint64_t epoch, Step& step) {
  if (r.sends > 0 || !in_flight->in_doubt(clock())) return false;
  auto window = lookup_window(r);
  if (!window) return false;
  IncomeList list = fns.incomes(window->first, window->second);
  if (list.unreachable) {
    _mark_down(list.error, list.retry_after);
    step = Step::unreachable;
    return true;
  }
  if (!list.error.empty()) {
    if (list.error == "token_expired") {
      _expire_session(epoch);
      step = Step::expired;
    } else {
      _note("Чеки ждут сверки с «Мой налог»: список доходов не получен (" + text::one_line(list.error) + ")");
      step = Step::done;
    }
    r.error = list.error;
    in_flight->put(r);
    return true;
  }
  auto found = match_income(r, list.items, in_flight->taken());
  if (!found) return false;
  IssueResult result;
  result.ok = true;
  result.provider_id = json::text(list.items[*found], "approvedReceiptUuid");
  result.receipt_url = receipt_url(r.inn, result.provider_id);
  log::info("Чек " + text::one_line(r.job) + " уже есть в «Мой налог»: не отправляю снова");
  _report_issued(r, result);
  step = Step::done;
  return true;
}

Worker::Outcome Worker::_reconcile(AgentApi& api, Fns& fns, const json::Json& session, const std::string& expected,
                                   std::uint64_t epoch) {
  std::vector<InFlight> records = in_flight->records();
  if (records.empty()) return Outcome::good;
  const std::string inn = json::text(session, "inn");
  // Records of another INN cannot be looked up or sent now: nothing left to try before a limit.
  for (const auto& r : records)
    if (r.inn != inn) tried_.insert(r.path);
  std::erase_if(records, [&](const InFlight& r) { return r.inn != inn; });
  if (records.empty()) {
    _note("Чеки ждут сверки с «Мой налог»: выполнен вход под другим ИНН");
    return Outcome::good;
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const InFlight& a, const InFlight& b) { return a.created_at < b.created_at; });

  // The moment of the look-up: what it does not find counts only if it ran late enough.
  const double looked_at = clock();
  std::vector<InFlight> posting;
  for (const auto& r : records)
    if (r.stage == "posting") {
      posting.push_back(r);
      tried_.insert(r.path);
    }
  std::vector<json::Json> items;
  bool listed = true;
  for (const auto& [from, to] : lookup_windows(posting)) {
    IncomeList list = fns.incomes(from, to);
    if (list.error == "token_expired") {
      _expire_session(epoch);
      return Outcome::expired;
    }
    if (list.unreachable) {
      _mark_down(list.error, list.retry_after);
      return Outcome::unreachable;
    }
    if (!list.error.empty()) {
      listed = false;
      _note("Чеки ждут сверки с «Мой налог»: список доходов не получен (" + text::one_line(list.error) + ")");
      break;
    }
    std::move(list.items.begin(), list.items.end(), std::back_inserter(items));
  }
  std::set<std::string> taken = in_flight->taken();

  for (InFlight& r : records) {
    if (paused.is_set() || stopped.is_set()) return Outcome::good;
    if (session_epoch_ != epoch) return Outcome::expired;
    if (r.stage == "claiming" && !_claim(api, r, true)) continue;
    if (r.stage == "posting") {
      // Claimed just now: its window was not in this cycle's look-up.
      if (std::find_if(posting.begin(), posting.end(), [&](const InFlight& p) { return p.path == r.path; }) ==
          posting.end())
        continue;
      if (!r.amount || !listed) continue;
      if (auto found = match_income(r, items, taken)) {
        Reading how = match_reading(r, items[*found]);
        if (how == Reading::moscow || how == Reading::utc)
          log::info("Чек " + text::one_line(r.job) + ": время оплаты без часового пояса совпало, прочитанное как " +
                    (how == Reading::moscow ? "московское" : "UTC"));
        IssueResult result;
        result.ok = true;
        result.provider_id = json::text(items[*found], "approvedReceiptUuid");
        result.receipt_url = receipt_url(r.inn, result.provider_id);
        taken.insert(result.provider_id);
        _report_issued(r, result);
        outbox->flush(api);
        continue;
      }
      const double missed_before = r.missed_at;
      Proof proof = proof_after_miss(r, looked_at);
      if (r.missed_at != missed_before) in_flight->put(r);
      if (proof == Proof::wait) continue;
      if (r.no_id) {
        // «Мой налог» said yes without a receipt id: never sent again; failed only after a day of misses.
        if (looked_at - r.missed_at < scaled(DAY_LIMIT)) continue;
        _report_failed(r, "no_receipt");
        _check_later(r);
        log::warning("Чек " + text::one_line(r.job) + " не выпущен: «Мой налог» ответил без номера чека, а в списке "
                     "доходов его нет сутки — проверьте его в «Мой налог»");
        outbox->flush(api);
        continue;
      }
      const std::string job = text::one_line(r.job);
      if (r.held) {
        _report_failed(r, "claim_unknown");
        log::warning("Чек " + job + " не выпущен: не удалось подтвердить, что он взят этим агентом");
        outbox->flush(api);
        continue;
      }
      if (auto similar = look_alike(r, items, taken)) {
        // An income the matcher did not take may still be this one: sending again could make two.
        _check_later(r);
        _note("Чек " + job + ": в «Мой налог» есть похожий доход " +
              text::one_line(json::text(items[*similar], "approvedReceiptUuid"), 60) +
              " — повторно не отправляю, проверьте его в «Мой налог»");
        continue;
      }
      if (r.sends >= SENDS_MAX || r.since_claim() >= scaled(DAY_LIMIT)) {
        // A repeat refusal among the sends may hide a registered income: the seller looks, never
        // a failure with the refusal's text.
        std::string error = r.repeats > 0 ? "npd_check_needed" : r.error.empty() ? "network" : r.error;
        _report_failed(r, error);
        if (r.repeats > 0) _check_later(r);
        log::warning("Чек " + job + " не выпущен: в «Мой налог» его нет после отправок: " + std::to_string(r.sends) +
                     " (" + text::one_line(error) + ")");
        outbox->flush(api);
        continue;
      }
      log::info("Чек " + job + " не найден в «Мой налог» — выпускаю снова");
    }
    Step step = _post(api, fns, r, expected, epoch);
    if (step == Step::expired) return Outcome::expired;
    if (step == Step::unreachable) return Outcome::unreachable;
  }
  Waiting waiting = _waiting();
  if (waiting.none()) note_.clear();
  _publish([&](Status& s) { waiting.show(s); });
  return Outcome::good;
}

}  // namespace kvitor
