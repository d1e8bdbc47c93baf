#include "agent/worker.h"

#include "agent/paths.h"
#include "agent/vault.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"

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

// ---- Outbox ----

Outbox::Outbox(std::filesystem::path file) : path(file.empty() ? outbox_file() : std::move(file)) {}

json::Ordered Outbox::parse_reports(std::string_view text) {
  auto list = json::parse_ordered(text);
  if (!list || !list->is_array()) return json::Ordered::array();
  return std::move(*list);
}

std::optional<Delivery> Outbox::delivery_of(const json::Ordered& report) {
  if (!report.is_object()) return std::nullopt;
  auto p = report.find("path");
  if (p == report.end() || !p->is_string() || p->get_ref<const std::string&>().empty()) return std::nullopt;
  auto b = report.find("body");
  return Delivery{*p, b != report.end() ? *b : json::Ordered::object()};
}

json::Ordered Outbox::_read() {
  auto text = files::read(path);
  if (!text) return json::Ordered::array();
  return parse_reports(*text);
}

void Outbox::_write(const json::Ordered& list) {
  std::filesystem::path temp = path;
  temp.replace_extension(".tmp");
  files::atomic_replace(path, temp, json::dump(list));
}

void Outbox::add(const std::string& report_path, const json::Ordered& body) {
  std::lock_guard<std::mutex> g(lock);
  json::Ordered list = _read();
  json::Ordered entry = json::Ordered::object();
  entry["path"] = report_path;
  entry["body"] = body;
  entry["added"] = static_cast<std::int64_t>(std::time(nullptr));
  list.push_back(std::move(entry));
  _write(list);
}

int Outbox::flush(AgentApi& api) {
  std::lock_guard<std::mutex> g(lock);
  json::Ordered list = _read();
  json::Ordered kept = json::Ordered::array();
  bool offline = false;
  for (auto& report : list) {
    if (offline) {
      kept.push_back(std::move(report));
      continue;
    }
    auto delivery = delivery_of(report);
    if (!delivery) {
      // A report with nowhere to go can never be delivered; keeping it would block nothing but grow.
      log::warning("Пропущен повреждённый отчёт в очереди");
      continue;
    }
    const std::string& report_path = delivery->path;
    try {
      auto answer = api.request(report_path, "POST", std::move(delivery->body), 30);
      long s = answer.status;
      if (s == 200) continue;
      if (s == 400 || s == 404 || s == 409 || s == 422) {
        log::warning("Сервер отклонил отчёт " + report_path + ": " + std::to_string(s));
        continue;
      }
      kept.push_back(std::move(report));
    } catch (const http::RequestError&) {
      offline = true;
      kept.push_back(std::move(report));
    }
  }
  _write(kept);
  return static_cast<int>(kept.size());
}

int Outbox::size() {
  std::lock_guard<std::mutex> g(lock);
  return static_cast<int>(_read().size());
}

// ---- Worker ----

Worker::Worker(std::string srv, std::function<void(const Status&)> cb, std::shared_ptr<http::Session> h,
               std::shared_ptr<Outbox> ob, std::shared_ptr<UpdateChecker> up)
    : server(strip_slashes(std::move(srv))),
      on_status(std::move(cb)),
      http(std::move(h)),
      outbox(ob ? std::move(ob) : std::make_shared<Outbox>()),
      updates(up ? std::move(up) : std::make_shared<UpdateChecker>(server, http)) {}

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
      log::error("Ошибка рабочего цикла", e.what());
    } catch (...) {
      log::error("Ошибка рабочего цикла", "unknown error");
    }
    wake.wait(std::chrono::seconds(INTERVAL));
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
    int left = outbox->flush(api);
    _publish([&](Status& s) { s.outbox = left; });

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
      api.heartbeat("login_required");
      _publish([&](Status& s) {
        s.server = "ok";
        s.fns = "login_required";
        s.last_check = clock();
        s.message = "Войдите в «Мой налог», чтобы выпускать чеки";
      });
      return;
    }

    bool good = _work(api, *session, epoch);
    bool logged_out = session_epoch_ != epoch;
    api.heartbeat(good ? "session_saved" : "login_required");
    int waiting = outbox->size();
    _publish([&](Status& s) {
      s.server = "ok";
      s.fns = good ? "ok" : "login_required";
      s.last_check = clock();
      s.outbox = waiting;
      if (good) s.message = warning;
      else if (logged_out) s.message = "Войдите в «Мой налог», чтобы выпускать чеки";
      else s.message = "Сессия «Мой налог» истекла — войдите заново";
    });
  } catch (const ServerError& e) {
    _publish([&](Status& s) {
      if (e.status == 401) {
        s.server = "bad_token";
        s.message = "Сервер не принял токен агента. Получите новый в кабинете";
      } else if (e.status == 409) {
        s.server = "inactive";
        s.message = e.detail.empty() ? "Доступ к сервису не активен" : e.detail;
      } else {
        s.server = "offline";
        s.message = "Сервер ответил " + std::to_string(e.status);
      }
    });
  } catch (const http::RequestError&) {
    _publish([&](Status& s) {
      s.server = "offline";
      s.message = "Нет связи с " + service_host();
    });
  }
}

bool Worker::_work(AgentApi& api, json::Json& session, std::uint64_t epoch) {
  warning.clear();
  Fns fns(session, [this, epoch](const json::Json& s) { _save_refreshed(s, epoch); }, http);
  // A logout during the cycle stops issuing with the session it removed.
  auto logged_out = [&] { return session_epoch_ != epoch; };

  json::Json pending = api.pending();
  std::string expected = json::text(pending, "inn");
  for (const Job& job : receipt_jobs(pending)) {
    if (paused.is_set() || stopped.is_set()) return true;
    if (logged_out()) return false;
    if (!api.claim(job.id)) continue;
    std::string path = AgentApi::receipt_path(job.id, "/result");
    std::string inn = json::text(session, "inn");

    if (!expected.empty() && inn != expected) {
      outbox->add(path, report({{"status", "failed"}, {"error", "inn_mismatch"}}));
      outbox->flush(api);
      log::error("ИНН сессии " + inn + " не совпадает с кабинетом " + expected);
      warning = "Вход выполнен под ИНН " + inn + ", а в кабинете подключён " + expected +
                ". Войдите в «Мой налог» нужным аккаунтом.";
      continue;
    }

    IssueResult result = fns.issue(*job.doc);
    std::string amount = json::text(*job.doc, "amount");
    if (result.ok) {
      outbox->add(path, report({{"status", "registered"},
                                {"provider_id", result.provider_id},
                                {"receipt_url", result.receipt_url}}));
      log::info("Чек выпущен: " + amount + " ₽, " + result.provider_id);
      std::string when = local_hhmm(clock());
      _publish([&](Status& s) {
        s.last_receipt = amount + " ₽ — " + when;
        s.issued_today += 1;
      });
    } else {
      outbox->add(path, report({{"status", "failed"}, {"error", result.error}}));
      log::warning("Чек не выпущен: " + result.error);
    }
    outbox->flush(api);
    if (!result.ok && result.error == "token_expired") {
      _expire_session(epoch);
      return false;
    }
  }

  std::vector<json::Json> cancellations = api.cancellations();
  for (const Job& job : cancellation_jobs(cancellations)) {
    if (paused.is_set() || stopped.is_set()) return true;
    if (logged_out()) return false;
    IssueResult result = fns.cancel(*job.doc);
    std::string path = AgentApi::receipt_path(job.id, "/cancel-result");
    std::string reported = result.ok ? "canceled" : "failed";
    if (result.ok)
      outbox->add(path, report({{"status", "canceled"}}));
    else
      outbox->add(path, report({{"status", "failed"}, {"error", result.error}}));
    outbox->flush(api);
    log::info("Аннулирование чека " + json::text(*job.doc, "provider_id") + ": " + reported);
    if (!result.ok && result.error == "token_expired") {
      _expire_session(epoch);
      return false;
    }
  }
  return true;
}

}  // namespace kvitor
