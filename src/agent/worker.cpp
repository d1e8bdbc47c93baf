#include "agent/worker.h"
#include "agent/errors.h"

#include "agent/secret_check.h"
#include "platform/files.h"
#include "platform/knobs.h"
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

double wait_scale() {
  static const double scale = knobs::factor(knobs::WAIT_SCALE);
  return scale;
}

double scaled(double seconds) { return seconds * wait_scale(); }

Waits live_waits() {
  Waits w;
  for (double* t : {&w.proof_first, &w.proof_second, &w.proof_gap, &w.day, &w.unsettled, &w.ladder_first, &w.ladder_max})
    *t = scaled(*t);
  w.exchange = npd_exchange_time();
  return w;
}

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
      in_flight(fl ? std::move(fl) : std::make_shared<InFlightFile>()),
      port_(std::make_shared<LivePort>(
          server, http, outbox, in_flight, [this] { return clock(); }, [this] { return ticks(); })) {
  // The outbox's day of refusals counts the agent's running time, as every wait does.
  this->outbox->running = [this] { return _run(); };
  this->in_flight->save_every = scaled(RUN_SAVE_EVERY);
}

Worker::Worker(std::shared_ptr<Port> port, std::function<void(const Status&)> cb)
    : on_status(std::move(cb)), port_(std::move(port)) {
  clock = [p = port_.get()] { return p->now(); };
  ticks = [p = port_.get()] { return p->ticks(); };
}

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

Worker::Waiting Worker::_publish_waiting(const std::function<void(Status&, const Waiting&)>& more) {
  Waiting w;
  for (const auto& r : port_->records()) ++(r.stage == Stage::claiming ? w.kvitor : w.npd);
  _publish([&](Status& s) {
    s.reconcile = w.npd;
    s.claims = w.kvitor;
    if (more) more(s, w);
  });
  return w;
}

void Worker::_note(const std::string& text) {
  if (text == note_) return;
  note_ = text;
  if (!text.empty()) log::warning(text);
}

void Worker::forget_session() {
  std::lock_guard<std::mutex> g(session_lock_);
  ++session_epoch_;
  refreshed_.reset();
  port_->remove_session();
}

void Worker::store_session(const json::Json& session) {
  std::lock_guard<std::mutex> g(session_lock_);
  ++session_epoch_;
  refreshed_.reset();
  port_->save_session(session);
}

// «Мой налог» may have retired the refresh token the vault holds: the refreshed session is kept
// and used whether or not its save goes through, and saved again until it does.
void Worker::_save_refreshed(const json::Json& session, std::uint64_t epoch) {
  std::lock_guard<std::mutex> g(session_lock_);
  if (session_epoch_ != epoch) return;  // logged out or replaced while the refresh was under way
  refreshed_ = session;
  refreshed_epoch_ = epoch;
  try {
    port_->save_session(session);
    refreshed_.reset();
  } catch (const std::exception& e) {
    _write_failed(e, "сессия «Мой налог»");
  }
}

void Worker::_write_failed(const std::exception& e, const std::string& what) {
  const auto* failure = dynamic_cast<const std::system_error*>(&e);
  std::string why = failure ? files::failure_text(*failure) : text::one_line(e.what(), 200);
  if (const auto* of = dynamic_cast<const files::WriteFailure*>(&e)) why = of->file.filename().string() + ": " + why;
  else if (!what.empty()) why = what + ": " + why;
  write_failed_ = true;
  write_problem_ = why;
  if (write_problems_.insert(why).second) log::error("Не удалось записать данные агента: " + why + " — попробую ещё раз");
}

// Only the cabinet hears from this cycle: the heartbeat and the status. What the time limits and
// the outbox would do needs writes, and the running time it stands still is not counted.
void Worker::_held(const json::Json* session, const std::exception& e) {
  write_failed_ = true;
  last_tick_ = port_->ticks();
  const auto* failure = dynamic_cast<const std::system_error*>(&e);
  const std::string why = failure ? files::failure_text(*failure) : text::one_line(e.what(), 200);
  if (write_problems_.insert("folder: " + why).second)
    log::error("Данные агента не записываются (" + why + "): чеки и аннулирования подождут, пока запись не пойдёт");
  port_->heartbeat(paused.is_set() ? "login_window" : session ? "session_saved" : "login_required");
  const int reports = port_->outbox_size();
  _publish_waiting([&](Status& s, const Waiting&) {
    s.server = "ok";
    s.last_check = port_->now();
    s.outbox = reports;
    s.message = "Не удалось записать данные агента: " + why + " — чеки подождут";
  });
}

void Worker::_expire_session(std::uint64_t epoch) {
  std::lock_guard<std::mutex> g(session_lock_);
  if (session_epoch_ != epoch) return;  // removed or replaced meanwhile: leave that alone
  port_->remove_session();
}

// A stop between adding a result report and dropping its record leaves both: the report stands,
// but only the report written for this very record (an older one for the same receipt does not).
void Worker::_settle_reported() {
  std::vector<InFlight> records = port_->records();
  const bool doubt = port_->in_doubt().has_value();
  if (records.empty() && !doubt) return;
  auto reported = port_->outbox_reported();
  std::set<std::string> open;
  for (const auto& r : records) {
    open.insert(r.path);
    auto it = reported.find(r.path);
    if (it == reported.end() || it->second.stamp != r.stamp) continue;
    road::Event e(road::Happened::restarted);
    e.id = it->second.provider_id;
    e.status = it->second.status;
    _perform(road::step(r, e, {}, waits_), session_epoch_);
    open.erase(r.path);
  }
  if (doubt) _retake(reported, open);
}

// A damaged in-flight file forgot the incomes already taken. Those whose reports still wait in
// the outbox are taken again before the reports go, so that no look-alike receipt takes one of
// them for its own.
void Worker::_retake(const std::map<std::string, Outbox::Reported>& reported, const std::set<std::string>& open) {
  std::set<std::string> taken = port_->taken();
  for (const auto& [path, report] : reported) {
    auto segment = Outbox::result_segment(path);
    if (report.status != "registered" || report.provider_id.empty() || taken.count(report.provider_id) ||
        open.count(path) || !segment)
      continue;
    InFlight r;
    r.path = path;
    r.job = *segment;
    if (AgentApi::receipt_path(r.job, "/result") != path) r.job = path;  // an id that was escaped: kept apart
    port_->settle(r, report.status, report.provider_id, report.body);
    taken.insert(report.provider_id);
  }
}

void Worker::_mark_down(const std::string& why, double retry_after) {
  const double t = port_->ticks();
  if (!npd_.down) {
    npd_.down = true;
    npd_.step = 0;
    npd_.since = t;
  } else if (npd_.step + 1 < std::size(BACKOFF)) {
    ++npd_.step;
  }
  double wait = std::max(scaled(BACKOFF[npd_.step]), std::min(retry_after, RETRY_AFTER_MAX));
  npd_.next_try = t + wait;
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

Cycle Worker::_act(const CycleVerdict& verdict, std::uint64_t epoch) {
  switch (verdict.cycle) {
    case Cycle::npd_down:
      _mark_down(verdict.why, verdict.retry_after);
      break;
    case Cycle::session_ended:
      _expire_session(epoch);
      break;
    case Cycle::go_on:
    case Cycle::cabinet_down:  // the cycle ends, and says so (_cabinet_down)
      break;
  }
  return verdict.cycle;
}

void Worker::_cabinet_down() {
  _publish_waiting([&](Status& s, const Waiting&) {
    s.server = "offline";
    s.message = "Нет связи с " + service_host();
  });
}

void Worker::cycle() {
  std::lock_guard<std::mutex> g(lock);
  probe_ = std::exchange(write_failed_, false);

  if (updates && updates->due()) {
    auto notice = updates->check();
    _publish([&](Status& s) { s.update = notice; });
  }

  std::string token = port_->token();
  if (token.empty()) {
    _publish([](Status& s) {
      s.server = "no_token";
      s.message = "Вставьте токен агента из кабинета Квитор";
    });
    return;
  }
  port_->connect(token);

  std::uint64_t epoch = session_epoch_;
  auto session = port_->session();
  {
    // A refresh whose save failed: its session is the one to use, and is saved again.
    std::lock_guard<std::mutex> g(session_lock_);
    if (refreshed_ && refreshed_epoch_ != session_epoch_) refreshed_.reset();
    if (refreshed_) {
      try {
        port_->save_session(*refreshed_);
        session = std::move(*refreshed_);
        refreshed_.reset();
      } catch (const std::exception& e) {
        _write_failed(e, "сессия «Мой налог»");
        session = *refreshed_;
      }
    }
  }
  std::string inn = session ? secret_check::inn_of(json::member(*session, "inn")) : "";
  _publish([&](Status& s) { s.inn = inn; });
  try {
    _guarded(session ? &*session : nullptr, epoch);
  } catch (const ServerError& e) {
    _publish_waiting([&](Status& s, const Waiting&) {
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
    _cabinet_down();
  } catch (const json::ParseError& e) {
    log::error("Сервер прислал ответ, который не удалось прочитать: " + text::one_line(e.what()));
    _publish_waiting([&](Status& s, const Waiting&) {
      s.server = "offline";
      s.message = "Сервер прислал непонятный ответ — попробую ещё раз";
    });
  } catch (const std::system_error& e) {
    // A durable write that failed (a full disk, a folder made read-only): the road stays where the
    // disk has it, nothing went on from a state that did not reach it, and the next cycle tries again.
    _write_failed(e);
    _publish([&](Status& s) { s.message = "Не удалось записать данные агента: " + write_problem_ + " — чеки подождут"; });
  } catch (const std::exception& e) {
    log::error("Ошибка рабочего цикла: " + text::one_line(e.what()));
    _publish([&](Status& s) { s.message = "Ошибка рабочего цикла: " + text::one_line(e.what(), 200); });
  }
}

// The cycle with a token; the session may be absent. Failures of the service propagate.
void Worker::_guarded(const json::Json* stored, std::uint64_t epoch) {
  if (probe_) {
    // A write failed last cycle: an answer of «Мой налог» now could not be kept, and would be
    // asked for again every cycle.
    try {
      port_->probe_folder();
    } catch (const std::system_error& e) {
      return _held(stored, e);
    }
  }
  waits_ = live_waits();
  settled_.clear();
  _tick();
  _settle_reported();
  // The time limits need no answer of the cabinet: they run before its first request, and what
  // they report goes out with the flush that follows.
  if (stored && !paused.is_set()) _limits(secret_check::inn_of(json::member(*stored, "inn")));
  int left = port_->flush();
  for (const std::string& path : port_->outbox_refused()) port_->report_refused(path);
  if (port_->outbox_set_aside()) port_->doubt(port_->now(), _run());
  Waiting waiting = _publish_waiting([&](Status& s, const Waiting&) { s.outbox = left; });

  if (paused.is_set()) {
    port_->heartbeat("login_window");
    _publish([&](Status& s) {
      s.server = "ok";
      s.fns = "paused";
      s.last_check = port_->now();
    });
    return;
  }
  if (!stored) {
    if (waiting.npd > 0) _note("Чеки ждут сверки с «Мой налог»: нет входа в «Мой налог»");
    port_->heartbeat("login_required");
    _publish([&](Status& s) {
      s.server = "ok";
      s.fns = "login_required";
      s.last_check = port_->now();
      s.message = "Войдите в «Мой налог», чтобы выпускать чеки";
    });
    return;
  }
  json::Json session = *stored;
  Cycle outcome = _work(session, epoch);
  if (outcome == Cycle::cabinet_down) return _cabinet_down();
  bool logged_out = session_epoch_ != epoch;
  // An outage of «Мой налог» is not a logout: the session stays and the service hears so.
  port_->heartbeat(outcome == Cycle::session_ended ? "login_required" : "session_saved");
  bool unsaved;
  {
    std::lock_guard<std::mutex> g(session_lock_);
    unsaved = refreshed_.has_value();
  }
  if (!write_problems_.empty() && !write_failed_ && !unsaved) {
    log::info("Данные агента снова записываются");
    write_problems_.clear();
    write_problem_.clear();
  }
  _publish_cycle(outcome, logged_out);
}

void Worker::_publish_cycle(Cycle outcome, bool logged_out) {
  int reports = port_->outbox_size();
  std::vector<std::string> check = _check_texts();
  Waiting waiting = _publish_waiting([&](Status& s, const Waiting& w) {
    s.server = "ok";
    s.last_check = port_->now();
    s.outbox = reports;
    s.check = check;
    if (outcome == Cycle::go_on) {
      s.fns = "ok";
      s.message = !warning.empty()         ? warning
                  : !write_problem_.empty() ? "Не удалось записать данные агента: " + write_problem_ + " — попробую ещё раз"
                                            : std::string();
    } else if (outcome == Cycle::npd_down) {
      s.fns = "offline";
      // Only receipts that wait for «Мой налог» itself; an annulment that met the outage is not one.
      const bool long_silence = npd_.down && port_->ticks() - npd_.since >= scaled(SILENCE_TOLD);
      std::string text = long_silence ? "«Мой налог» не отвечает больше получаса" : "«Мой налог» не отвечает";
      text += w.npd > 0 ? " — чеков ждут: " + std::to_string(w.npd) : std::string(" — попробую ещё раз");
      // What the agent cannot see from here, said once it has lasted.
      if (long_silence)
        text += ". Проверьте интернет. Если включён VPN или вы за границей, выключите VPN: «Мой налог» не отвечает на "
                "зарубежные адреса. Возможно, на сайте идут технические работы";
      s.message = !warning.empty() ? warning : text;
    } else {
      s.fns = "login_required";
      s.message = logged_out ? "Войдите в «Мой налог», чтобы выпускать чеки" : "Сессия «Мой налог» истекла — войдите заново";
    }
  });
  if (waiting.none()) note_.clear();
}

Cycle Worker::_work(json::Json& session, std::uint64_t epoch) {
  warning.clear();
  said_nothing_ = 0;
  port_->sign_in(session, [this, epoch](const json::Json& s) { _save_refreshed(s, epoch); });

  json::Json pending = port_->pending();
  // INNs as digit strings: the cabinet's may come as a number that lost its leading zero.
  std::string expected = secret_check::inn_of(json::member(pending, "inn"));
  const std::string inn = secret_check::inn_of(json::member(session, "inn"));

  // While «Мой налог» is down nothing is claimed: one light request first, when its wait is over.
  if (Cycle back = _npd_back(epoch); back != Cycle::go_on) return back;

  // Receipts already claimed go first, in order: those waiting for «Мой налог», those whose
  // answer was lost.
  if (Cycle outcome = _reconcile(session, expected, epoch); outcome != Cycle::go_on) return outcome;
  if (Cycle outcome = _new_jobs(pending, inn, expected, epoch); outcome != Cycle::go_on) return outcome;
  return _cancellations(epoch);
}

Cycle Worker::_npd_back(std::uint64_t epoch) {
  if (!npd_.down) return Cycle::go_on;
  if (port_->ticks() < npd_.next_try) return Cycle::npd_down;
  const long long ms = std::llround(port_->now() * 1000);
  if (Cycle cycle = _act(list_verdict(port_->incomes(ms - 60 * 1000, ms)), epoch); cycle != Cycle::go_on) return cycle;
  _mark_up();
  return Cycle::go_on;
}

// A job offered again whose result waits in the outbox, or was settled in this cycle, or whose
// record is still open, is not claimed again: one receipt, one income. Nor one reported before,
// however long ago, while the cabinet keeps offering it: its own report goes again instead.
Cycle Worker::_new_jobs(const json::Json& pending, const std::string& inn, const std::string& expected,
                                  std::uint64_t epoch) {
  auto reported = port_->outbox_reported();
  const bool doubt = port_->in_doubt().has_value();
  const std::vector<Job> jobs = receipt_jobs(pending);
  std::set<std::string> offered;
  for (const Job& job : jobs) offered.insert(job.id);
  port_->offered(offered, _run());  // before anything: what the cabinet still offers is never forgotten
  road::Facts facts;
  facts.inn = inn;
  facts.expected = expected;
  for (const Job& job : jobs) {
    if (paused.is_set() || stopped.is_set()) return Cycle::go_on;
    if (session_epoch_ != epoch) return Cycle::session_ended;  // a logout stops issuing with its session
    std::string path = AgentApi::receipt_path(job.id, "/result");
    if (reported.count(path) || settled_.count(path) || port_->holds(path)) continue;
    if (auto memory = port_->memory(job.id)) {
      _offered_again(job.id, path, *memory, doubt, _run());
      continue;
    }
    // Its request time until it is sent; the shell stamps the one it goes with.
    const std::string asked = msk_time(static_cast<long long>(port_->request_clock()));
    InFlight record = record_for(job.id, path, inn, *job.doc, asked, port_->now());
    Cycle outcome = _drive(std::move(record), road::Event(road::Happened::start), facts, epoch);
    if (outcome != Cycle::go_on) return outcome;
  }
  return Cycle::go_on;
}

// The cabinet has no result for a job it was sent: a damaged outbox may have lost the report, the
// cabinet may have refused it or forgotten it. Claiming it again could register its income twice.
// Its report goes again at once after a damaged file, once in a while otherwise.
void Worker::_offered_again(const std::string& job, const std::string& path, const Memory& memory, bool doubt,
                            double run) {
  const std::string name = text::one_line(job);
  if (memory.refused)
    warning = "Кабинет Квитор отклонил отчёт по чеку " + text::one_line(job, 60) + " и снова предлагает его: " +
              (memory.status == "registered" ? "чек уже выпущен в «Мой налог»" : "чек не выпущен") +
              ", повторно не выпускаю — проверьте его в кабинете Квитор";
  const bool due = !memory.again || run - *memory.again >= waits_.day || *memory.again > run ||
                   (doubt && again_.insert(path).second);
  if (!due || !memory.report.is_object()) return;  // reported before its report was kept with it: nothing to send
  log::warning("Кабинет Квитор снова предлагает чек " + name + ": отчёт о нём (" + text::one_line(memory.status) +
               ") отправлен ещё раз" + (memory.refused ? ", хотя кабинет его уже отклонял — проверьте чек в кабинете" : ""));
  port_->outbox_add(path, memory.report, "");
  port_->delivered_again(job, run);
  port_->flush();
  for (const std::string& refused : port_->outbox_refused()) port_->report_refused(refused);
}

// Each annulment has its own ladder: one that «Мой налог» keeps answering with nothing said of it
// waits, and the others behind it go on. The cabinet offers an annulment until its result comes.
Cycle Worker::_cancellations(std::uint64_t epoch) {
  std::vector<json::Json> cancellations = port_->cancellations();
  const std::vector<Job> jobs = cancellation_jobs(cancellations);
  std::map<std::string, Annulment> waiting;
  for (auto& a : port_->annulments()) waiting.emplace(a.job, std::move(a));
  std::set<std::string> asked;
  for (const Job& job : jobs) asked.insert(job.id);
  for (const auto& [id, a] : waiting)
    if (!asked.count(id)) port_->drop_annulment(id);  // the cabinet asks for it no more
  for (const Job& job : jobs) {
    if (paused.is_set() || stopped.is_set()) return Cycle::go_on;
    if (session_epoch_ != epoch) return Cycle::session_ended;
    auto it = waiting.find(job.id);
    const bool kept = it != waiting.end();
    Annulment a;
    if (kept) {
      a = it->second;
    } else {
      a.job = job.id;
      a.receipt = cancel_receipt_id(*job.doc);
    }
    if (a.retry_run && _run() < *a.retry_run) continue;  // waits on its own ladder
    if (Cycle outcome = _annul(*job.doc, std::move(a), kept, epoch); outcome != Cycle::go_on) return outcome;
  }
  return Cycle::go_on;
}

Cycle Worker::_annul(const json::Json& job, Annulment a, bool kept, std::uint64_t epoch) {
  const std::string receipt = text::one_line(json::text(job, "provider_id"));
  if (a.maybe && !a.receipt.empty()) {
    // An earlier try may have been carried out: the annulled incomes tell, before anything is sent.
    const long long now = std::llround(port_->now() * 1000);
    IncomeList annulled = port_->incomes(now - ANNULLED_LOOKBACK_MS, now + LOOKUP_MARGIN_MS, ReceiptType::cancelled);
    if (Cycle cycle = _act(annulled_list_verdict(annulled), epoch); cycle != Cycle::go_on) return cycle;
    if (annulled.error.empty()) said_nothing_ = 0;  // it answers: the next job goes on
    for (const auto& income : annulled.items) {
      const json::Json* info = json::member(income, "cancellationInfo");
      if (json::text(income, "approvedReceiptUuid") == a.receipt && info && !info->is_null()) {
        log::info("Аннулирование чека " + receipt + " уже выполнено в «Мой налог»");
        _report_annulment(a, receipt, kept, "");
        return Cycle::go_on;
      }
    }
  }
  IssueResult result = port_->cancel(job);
  const AnnulVerdict verdict = annul_verdict(result);
  if (verdict.then == AnnulVerdict::annulled || verdict.then == AnnulVerdict::failed) said_nothing_ = 0;
  switch (verdict.then) {
    case AnnulVerdict::annulled:
      _report_annulment(a, receipt, kept, "");
      return Cycle::go_on;
    case AnnulVerdict::failed:  // refused for good, or with the session
      _report_annulment(a, receipt, kept, result.error);
      return _act(verdict.cycle, epoch);
    case AnnulVerdict::outage:
      log::warning("Аннулирование чека " + receipt + " отложено: «Мой налог» не отвечает (" +
                   text::one_line(verdict.cycle.why, 200) + ")");
      return _act(verdict.cycle, epoch);
    case AnnulVerdict::ladder:
      break;
  }
  // An answer that said nothing of it, or one lost after the request went out: its own ladder.
  const double run = _run();
  if (a.tries == 0) a.first_run = run;
  a.tries += 1;
  a.maybe = a.maybe || result.uncertain;
  a.error = result.error;
  a.retry_run = run + waits_.back_off(a.tries - 1);
  const std::string seen = text::one_line(result.seen.empty() ? result.error : result.seen, 200);
  if (a.tries >= ANNUL_TRIES_MAX || run - a.first_run >= waits_.day) {
    // Bounded: the cabinet hears of it and may ask again. One that may have been carried out is
    // the seller's to look at.
    log::warning("Аннулирование чека " + receipt + " не выполнено: «Мой налог» ничего не сказал о нём за " +
                 std::to_string(a.tries) + " попыток (" + seen + ")" +
                 (a.maybe ? " — проверьте в «Мой налог», аннулирован ли чек" : ""));
    _report_annulment(a, receipt, kept, a.maybe ? errors::NPD_CHECK_NEEDED : a.error);
    return Cycle::go_on;
  }
  port_->put_annulment(a);
  log::warning("Аннулирование чека " + receipt + " отложено: «Мой налог» ничего не сказал о нём (" + seen +
               ") — попробую позже");
  return _act(_said_nothing(seen, result.retry_after), epoch);
}

void Worker::_report_annulment(const Annulment& a, const std::string& receipt, bool kept, const std::string& error) {
  const std::string path = AgentApi::receipt_path(a.job, "/cancel-result");
  if (error.empty())
    port_->outbox_add(path, report({{"status", "canceled"}}), "");
  else
    port_->outbox_add(path, report({{"status", "failed"}, {"error", error}}), "");
  if (kept) port_->drop_annulment(a.job);
  port_->flush();
  log::info("Аннулирование чека " + receipt + ": " + (error.empty() ? "canceled" : "failed"));
}

// «Мой налог» may take a request time's second for a repeat: successive income requests carry
// strictly later seconds, across restarts too, waiting for the next second when they must.
std::string Worker::_request_time() {
  const long long last = std::max(last_request_, port_->last_request());
  const double now = port_->request_clock();
  long long t = static_cast<long long>(std::floor(now));
  if (t <= last && last - t < 2) {
    port_->sleep(static_cast<double>(last + 1) - now);
    t = last + 1;
  }
  // A clock set back further starts from its own second: waiting for it would stop all issuing.
  last_request_ = t;
  return msk_time(t);
}

void Worker::_report_issued(const InFlight& record, const std::string& id, const std::string& url) {
  std::erase_if(check_, [&](const ToCheck& c) { return c.path == record.path; });
  const json::Ordered body = report({{"status", "registered"}, {"provider_id", id}, {"receipt_url", url}});
  port_->outbox_add(record.path, body, record.stamp);
  port_->settle(record, "registered", id, body);
  settled_.insert(record.path);
  taken_.insert(id);
  log::info("Чек выпущен: " + text::one_line(record.amount_text) + " ₽, " + text::one_line(id));
  std::string when = local_hhmm(port_->now());
  _publish([&](Status& s) {
    s.last_receipt = text::one_line(record.amount_text, 40) + " ₽ — " + when;
    s.issued_today += 1;
  });
}

void Worker::_report_failed(const InFlight& record, const std::string& error) {
  std::erase_if(check_, [&](const ToCheck& c) { return c.path == record.path; });
  const json::Ordered body = report({{"status", "failed"}, {"error", error}});
  port_->outbox_add(record.path, body, record.stamp);
  port_->settle(record, "failed", "", body);
  settled_.insert(record.path);
}

void Worker::_tick() {
  const double t = port_->ticks();
  if (last_tick_) port_->add_running(std::clamp(t - *last_tick_, 0.0, scaled(RUN_STEP_MAX)));
  last_tick_ = t;
}

double Worker::_run() {
  const double base = port_->running();
  if (!last_tick_) return base;
  return base + std::clamp(port_->ticks() - *last_tick_, 0.0, scaled(RUN_STEP_MAX));
}

CycleVerdict Worker::_said_nothing(const std::string& why, double retry_after) {
  if (++said_nothing_ < 2) return CycleVerdict{};
  return CycleVerdict{Cycle::npd_down, why, retry_after};
}

// What the seller finds in «Мой налог»'s list: the amount, the time the income was asked for
// and the name; the cabinet's job id appears nowhere there.
void Worker::_check_later(const InFlight& r, double at) {
  std::string text = text::one_line(r.amount_text, 40) + " ₽, " + text::local_time(at, "%d.%m %H:%M");
  if (!r.name.empty()) text += ", «" + text::one_line(r.name, 60) + "»";
  if (std::none_of(check_.begin(), check_.end(), [&](const ToCheck& c) { return c.path == r.path; }))
    check_.push_back({r.path, std::move(text), port_->ticks()});
}

// A receipt leaves the list once a later result settles it, or a day after it was listed: its
// report has told the cabinet long since.
std::vector<std::string> Worker::_check_texts() {
  const double t = port_->ticks();
  std::erase_if(check_, [&](const ToCheck& c) { return t - c.since >= waits_.day; });
  std::vector<std::string> out;
  for (const auto& c : check_) out.push_back(c.text);
  return out;
}

void Worker::_limits(const std::string& inn) {
  road::Facts facts;
  facts.now = port_->now();
  facts.run = _run();
  facts.inn = inn;
  bool flush = false;  // the caller flushes next
  const std::optional<Doubt> doubt = port_->in_doubt();
  for (const InFlight& r : port_->records()) {
    facts.tried = tried_.count(r.path) > 0;
    facts.doubt = r.stage == Stage::claimed ? doubt : std::nullopt;
    road::Step step = road::step(r, road::Event(road::Happened::tick), facts, waits_);
    if (step.keep == road::Step::Keep::write) port_->put(step.record);
    _perform(step, session_epoch_, &flush);
  }
}

Cycle Worker::_drive(InFlight record, road::Event event, road::Facts facts, std::uint64_t epoch) {
  CycleVerdict after;         // a claim that got no answer ends the cycle, once the road has taken it in
  Cycle stop = Cycle::go_on;  // «Мой налог» said nothing of two jobs in a row: it is in trouble itself
  for (;;) {
    facts.now = port_->now();
    facts.run = _run();
    // A claim in doubt too: a held answer may be to a job this agent held before the damage.
    facts.doubt = record.stage != Stage::posting ? port_->in_doubt() : std::nullopt;
    road::Step step = road::step(record, event, facts, waits_);
    if (step.has(road::Do::send_income)) {
      const std::string request_time = _request_time();
      road::stamp(step.record, request_time, port_->now(), _run());
    }
    if (step.keep == road::Step::Keep::write) port_->put(step.record);
    Cycle outcome = _perform(step, epoch);
    if (after.cycle != Cycle::go_on) return _act(after, epoch);
    if (outcome != Cycle::go_on) return outcome;
    if (stop != Cycle::go_on) return stop;
    std::optional<road::Event> answer = _ask(step, after);
    if (!answer) return Cycle::go_on;
    switch (spoke(*answer)) {
      case Spoke::nothing:
        stop = _act(_said_nothing(answer->seen.empty() ? answer->error : answer->seen, answer->retry_after), epoch);
        break;
      case Spoke::of_it:
        said_nothing_ = 0;  // it answers: the next job goes on
        break;
      case Spoke::neither:
        break;
    }
    record = std::move(step.record);
    event = std::move(*answer);
  }
}

std::optional<road::Event> Worker::_ask(const road::Step& step, CycleVerdict& after) {
  const InFlight& r = step.record;
  if (step.has(road::Do::turn)) return road::Event(road::Happened::turn);
  if (step.has(road::Do::send_claim)) {
    tried_.insert(r.path);
    try {
      return road::Event(claim_event(port_->claim(r.job)));
    } catch (const http::RequestError& e) {
      after = cabinet_verdict(e);
      return road::Event(claim_event(e));
    }
  }
  if (step.has(road::Do::send_income)) {
    tried_.insert(r.path);
    return income_event(port_->income(*r.income()));
  }
  if (step.has(road::Do::look_up)) {
    tried_.insert(r.path);
    auto window = lookup_window(r);
    const double run = _run();
    IncomeList list = port_->incomes(window->first, window->second);
    if (list.unreachable || !list.error.empty()) return list_event(list);
    return _looked_up(r, list.items, port_->taken(), run, port_->forgotten(), port_->in_doubt(), port_->records());
  }
  return std::nullopt;
}

road::Event Worker::_looked_up(const InFlight& r, const std::vector<json::Json>& incomes,
                               const std::set<std::string>& taken, double looked_run, long long forgotten,
                               std::optional<Doubt> doubt, const std::vector<InFlight>& others) {
  road::Event e = look_up_event(r, incomes, taken, looked_run, forgotten, doubt, others);
  if (e.what == road::Happened::list_found) e.url = receipt_url(r.inn, e.id);
  return e;
}

Cycle Worker::_perform(const road::Step& step, std::uint64_t epoch, bool* flush) {
  const InFlight& r = step.record;
  Cycle outcome = Cycle::go_on;
  for (const road::Effect& e : step.effects) {
    switch (e.what) {
      case road::Do::report_issued: _report_issued(r, e.id, e.url); break;
      case road::Do::report_failed: _report_failed(r, e.text); break;
      case road::Do::settle: {
        // The report found in the outbox on a restart is kept with the job, as when it was added.
        auto in_outbox = port_->outbox_reported();
        auto it = in_outbox.find(r.path);
        port_->settle(r, e.text, e.id, it != in_outbox.end() ? it->second.body : json::Ordered());
        settled_.insert(r.path);  // a list read before the service had the report may offer it again
        break;
      }
      case road::Do::forget: port_->remove(r.path); break;
      case road::Do::flush:
        if (flush) *flush = true;
        else port_->flush();
        break;
      case road::Do::npd_down:
      case road::Do::end_session:
        outcome = _act(effect_verdict(e), epoch);
        break;
      case road::Do::log_info: log::info(e.text); break;
      case road::Do::log_warning: log::warning(e.text); break;
      case road::Do::log_error: log::error(e.text); break;
      case road::Do::note: _note(e.text); break;
      case road::Do::warn: warning = e.text; break;
      case road::Do::check: _check_later(r, e.at); break;
      case road::Do::waiting: _publish_waiting(); break;
      default: break;  // requests: _ask makes them
    }
  }
  return outcome;
}

Worker::Looked Worker::_look_up(const std::vector<InFlight>& posting, std::uint64_t epoch) {
  Looked looked;
  for (const auto& [from, to] : lookup_windows(posting)) {
    IncomeList list = port_->incomes(from, to);
    looked.outcome = _act(list_verdict(list), epoch);
    if (looked.outcome != Cycle::go_on) return looked;
    if (!list.error.empty()) {
      looked.listed = false;
      _note("Чеки ждут сверки с «Мой налог»: список доходов не получен (" + text::one_line(list.error) + ")");
      break;
    }
    std::move(list.items.begin(), list.items.end(), std::back_inserter(looked.items));
  }
  return looked;
}

Cycle Worker::_reconcile(const json::Json& session, const std::string& expected, std::uint64_t epoch) {
  std::vector<InFlight> records = port_->records();
  if (records.empty()) return Cycle::go_on;
  const std::string inn = secret_check::inn_of(json::member(session, "inn"));
  // Records of another INN cannot be looked up or sent now: nothing left to try before a limit.
  for (const auto& r : records)
    if (r.inn != inn) tried_.insert(r.path);
  std::erase_if(records, [&](const InFlight& r) { return r.inn != inn; });
  if (records.empty()) {
    _note("Чеки ждут сверки с «Мой налог»: выполнен вход под другим ИНН");
    return Cycle::go_on;
  }
  std::stable_sort(records.begin(), records.end(),
                   [](const InFlight& a, const InFlight& b) { return a.created_at < b.created_at; });

  // The list is read when a posting record's ladder allows a look-up; what it shows settles every
  // posting record, but a miss counts only for those whose turn it was.
  const double looked_run = _run();
  std::vector<InFlight> posting;
  bool due = false;
  for (const auto& r : records)
    if (r.stage == Stage::posting) {
      posting.push_back(r);
      if (r.amount && r.due(looked_run)) {
        due = true;
        tried_.insert(r.path);
      }
    }
  Looked looked;
  looked.listed = false;
  if (due) looked = _look_up(posting, epoch);
  if (looked.outcome != Cycle::go_on) return looked.outcome;
  taken_ = port_->taken();
  const long long forgotten = port_->forgotten();

  road::Facts facts;
  facts.inn = inn;
  facts.expected = expected;
  facts.tried = true;
  facts.again = true;
  for (const InFlight& r : records) {
    if (paused.is_set() || stopped.is_set()) return Cycle::go_on;
    if (session_epoch_ != epoch) return Cycle::session_ended;
    road::Event event(road::Happened::turn);
    if (r.stage == Stage::posting) {
      if (!r.amount || !looked.listed) continue;
      event = _looked_up(r, looked.items, taken_, looked_run, forgotten, std::nullopt, records);
      if (event.what != road::Happened::list_found && !r.due(looked_run)) continue;
    } else if (!r.due(_run())) {
      continue;  // waits on its own ladder; the receipts after it go on
    }
    if (Cycle outcome = _drive(r, std::move(event), facts, epoch); outcome != Cycle::go_on) return outcome;
  }
  if (_publish_waiting().none()) note_.clear();
  return Cycle::go_on;
}

}  // namespace kvitor
