// The world's two servers: the Kvitor cabinet and «Мой налог», answering the agent's requests
// with statuses, headers and bodies in their shapes.
#include "sim/shapes.h"
#include "sim/world.h"

#include "agent/fns.h"
#include "agent/server.h"

#include <algorithm>
#include <cmath>

namespace kvitor::sim {

namespace {

http::Response answer(long status, std::string body, std::string type = "application/json") {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers["content-type"] = std::move(type);
  return r;
}

http::Response json_answer(long status, const json::Json& doc) { return answer(status, doc.dump()); }

// «Мой налог»'s error shape: a code, a Russian message, additionalInfo.
http::Response npd_error(long status, const std::string& code, const std::string& message) {
  json::Json doc = json::Json::object();
  // An empty code leaves the key out of the document instead of sending an empty string.
  if (!code.empty()) doc["code"] = code;
  doc["message"] = message;
  doc["additionalInfo"] = json::Json::object();
  return json_answer(status, doc);
}

http::Response detail(long status, const std::string& text) {
  return json_answer(status, json::Json{{"detail", text}});
}

http::Response html(long status, const std::string& text) {
  return answer(status, "<html><body><h1>" + text + "</h1></body></html>", "text/html; charset=utf-8");
}

// Handlers call this before or after they change state. The exception is the same in both places,
// so the agent cannot tell from it whether its request took effect.
[[noreturn]] void lost() { throw http::RequestError("Connection reset by peer", true, http::RequestError::Kind::cut); }

const std::string* text_member(const json::Json* doc, const char* key) {
  // A missing document, a body that is no object, an absent key and a value that is not text all
  // come back as nullptr, so callers test one pointer. It points into the document and lasts no
  // longer than that.
  if (!doc || !doc->is_object()) return nullptr;
  auto it = doc->find(key);
  return it != doc->end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool is(const std::optional<Fault>& f, Kind k) { return f && f->kind == k; }

// The origin of a URL ("https://host:port") and the rest.
std::pair<std::string, std::string> split(const std::string& url) {
  const auto scheme = url.find("://");
  const auto path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (path == std::string::npos) return {url, "/"};
  return {url.substr(0, path), url.substr(path)};
}

}  // namespace

Call read_call(const http::Request& request) {
  Call c;
  c.method = request.method;
  auto [origin, rest] = split(request.url);
  const auto q = rest.find('?');
  c.path = rest.substr(0, q);
  if (q != std::string::npos) c.query = query_of(std::string_view(rest).substr(q + 1));
  for (const auto& [name, value] : request.headers)
    if (name == "Authorization" && value.rfind("Bearer ", 0) == 0) c.bearer = value.substr(7);
  const bool post = c.method == "POST", get = c.method == "GET";
  // Bodies are read where a server reads them (a heartbeat's is not).
  auto read_body = [&] {
    if (!request.body) return;
    // A body that does not parse leaves c.body empty, so the handlers treat it like a request sent
    // without one.
    auto doc = json::parse(*request.body);
    if (doc) c.body = std::move(*doc);
  };
  // Computed at the first call and kept for the whole process. The added "/" makes split cut after
  // the host even where NPD() has no path.
  static const std::string npd_origin = split(NPD() + "/").first, cabinet_origin = service_origin();
  if (origin == npd_origin) {
    c.npd = true;
    if (post && c.path == "/api/v1/income")
      c.endpoint = Counter::income;
    else if (get && c.path == "/api/v1/incomes")
      c.endpoint = Counter::list;
    else if (post && c.path == "/api/v1/cancel")
      c.endpoint = Counter::cancel;
    else if (post && c.path == "/api/v1/auth/token")
      c.endpoint = Counter::refresh;
    // The list takes its parameters from the query. For the other addresses on this origin,
    // unknown ones included, the body is read.
    if (c.endpoint != Counter::list) read_body();
    return c;
  }
  if (origin != cabinet_origin) return c;
  static const std::string receipts = "/api/agent/receipts/";
  if (get && c.path == "/api/agent/pending")
    c.endpoint = Counter::pending;
  else if (get && c.path == "/api/agent/cancellations")
    c.endpoint = Counter::cancellations;
  else if (post && c.path == "/api/agent/heartbeat")
    c.endpoint = Counter::heartbeat;
  else if (post && c.path.rfind(receipts, 0) == 0) {
    const std::string tail = c.path.substr(receipts.size());
    const auto slash = tail.find('/');
    if (slash != std::string::npos) {
      // The id is decoded only after the cut at the slash, so an encoded slash stays part of it:
      // "a%2Fb/claim" gives the segment "a/b" and the action "/claim".
      c.segment = path_decoded(tail.substr(0, slash));
      const std::string what = tail.substr(slash);
      if (what == "/claim")
        c.endpoint = Counter::claim;
      else if (what == "/result" || what == "/cancel-result")
        c.endpoint = Counter::report;
      if (c.endpoint == Counter::report) read_body();
    }
  }
  return c;
}

// Outages are thrown before a handler runs. A request made during one changes no server state, is
// not counted in carried_out, and the fault passed along with it has no effect.
http::Response World::serve(const Call& call, const std::optional<Fault>& fault) {
  using Kind = http::RequestError::Kind;
  if (call.npd) {
    if (out(npd_out_until_)) {
      // Out of reach as a seller abroad or behind a VPN meets it: no name, no connection, no answer.
      if (npd_out_how_ == 0) throw http::RequestError("Could not resolve host", false, Kind::dns);
      if (npd_out_how_ == 1) throw http::RequestError("Couldn't connect to server", false, Kind::connect);
      throw http::RequestError("Connection timed out", false, Kind::timeout);
    }
    return npd(call, fault);
  }
  if (call.endpoint == Counter::step && call.path.empty())
    throw http::RequestError("Could not resolve host", false, Kind::dns);
  if (out(cabinet_out_until_)) throw http::RequestError("Couldn't connect to server", false, Kind::connect);
  return cabinet(call, fault);
}

// ---- the cabinet

http::Response World::cabinet(const Call& call, const std::optional<Fault>& fault) {
  // The token is checked before the endpoint, so a wrong token gets 401 even on an address that
  // does not exist.
  if (call.bearer != agent_token_) return detail(401, "Недействительный токен агента");
  const int e = static_cast<int>(call.endpoint);
  switch (call.endpoint) {
    case Counter::pending: {
      ++carried_out[e];
      // The same jobs give the same answer: it is built again only when they change.
      std::vector<std::size_t> shown;
      for (std::size_t i = 0; i < jobs_.size(); ++i) {
        const Job& j = jobs_[i];
        const bool again = j.offered_again > 0 && j.offered_again <= true_;
        // A job that we claimed but have not reported stays in the list, so an agent that restarts
        // finds it again. A job with a result returns only once its offered_again time has come.
        if (j.gone || j.owner == Job::Owner::other || (!j.status.empty() && !again) || j.offered_from > true_) continue;
        shown.push_back(i);
      }
      // Only the indices are compared. The kept text is right as long as the id, amount, name and
      // paid_at of a shown job, and the INN, do not change; code that alters one of them must also
      // drop pending_shown_.
      if (pending_shown_ && *pending_shown_ == shown) return answer(200, pending_text_);
      json::Json list = json::Json::array();
      for (std::size_t i : shown) {
        const Job& j = jobs_[i];
        json::Json doc = json::Json::object();
        doc["id"] = j.id;
        doc["amount"] = j.amount;
        doc["description"] = j.name;
        if (!j.paid_at.empty()) doc["paid_at"] = j.paid_at;
        list.push_back(std::move(doc));
      }
      json::Json out = json::Json::object();
      out["receipts"] = std::move(list);
      // The INN goes out as a JSON number or as a string, depending on the habit. std::stoull
      // throws if the text does not start with a number.
      if (habits_.inn_number)
        out["inn"] = std::stoull(inn);
      else
        out["inn"] = inn;
      pending_shown_ = std::move(shown);
      pending_text_ = out.dump();
      return answer(200, pending_text_);
    }
    case Counter::cancellations: {
      ++carried_out[e];
      json::Json list = json::Json::array();
      for (const Job& j : jobs_)
        if (to_annul_.count(j.id)) {
          // wrong_ can hold another income id for this job, which is then sent in place of the one
          // the agent reported.
          auto w = wrong_.find(j.id);
          list.push_back(json::Json{{"id", j.id}, {"provider_id", w != wrong_.end() ? w->second : j.provider_id}});
        }
      return json_answer(200, json::Json{{"cancellations", std::move(list)}});
    }
    case Counter::heartbeat:
      ++carried_out[e];
      return json_answer(200, json::Json::object());
    case Counter::claim:
      return claim(call, fault);
    case Counter::report:
      return deliver(call, fault);
    default:
      return detail(404, "Not Found");
  }
}

http::Response World::claim(const Call& call, const std::optional<Fault>& f) {
  Job* j = job(call.segment);
  if (!j) return detail(404, "Чек не найден");
  // Both faults change the job itself, so later claims meet the same refusal. They touch only a
  // job that nobody holds: a claim we already have is not taken away.
  if (is(f, Kind::job_gone) && j->owner == Job::Owner::none) j->gone = true;
  if (is(f, Kind::claim_held) && j->owner == Job::Owner::none) j->owner = Job::Owner::other;
  // These two leave before the count and before the owner is set, so the job is as free afterwards
  // as it was.
  if (is(f, Kind::claim_lost_before)) lost();
  if (is(f, Kind::claim_5xx_before)) return html(502, "502 Bad Gateway");
  ++carried_out[static_cast<int>(Counter::claim)];
  // An odd fault argument gives 410, an even one 404. Without a fault, as on later claims of a job
  // that is gone, it is 404.
  if (j->gone) return f && f->arg % 2 ? detail(410, "Чек отозван") : detail(404, "Чек не найден");
  if (j->owner == Job::Owner::other) return detail(409, "Чек уже взят");
  if (j->owner == Job::Owner::us && (habits_.reclaim_409 || is(f, Kind::claim_ours_409))) {
    // It cannot tell its holder's second claim from anybody's.
    j->told_held = true;
    note("cabinet: " + j->id + " held: its holder's claim answered 409");
    return detail(409, "Чек уже взят");
  }
  note(j->owner == Job::Owner::none ? "cabinet: " + j->id + " claimed by us"
                                    : "cabinet: " + j->id + " claimed again by its holder");
  // The owner is set before the two faults below. An agent that got a cut connection or a 500
  // therefore holds the receipt, and its next claim takes the path of a holder claiming again.
  j->owner = Job::Owner::us;
  if (is(f, Kind::claim_lost_after)) lost();
  if (is(f, Kind::claim_5xx_after)) return answer(500, "");
  return json_answer(200, json::Json{{"id", j->id}, {"status", "claimed"}});
}

http::Response World::deliver(const Call& call, const std::optional<Fault>& f) {
  // The first three faults return before anything is recorded, so the report was not taken and the
  // job still waits for one.
  if (is(f, Kind::report_lost_before)) lost();
  if (is(f, Kind::report_5xx)) return html(503, "503 Service Unavailable");
  if (is(f, Kind::report_refused)) {
    const long status = f->arg == 404 || f->arg == 422 ? f->arg : 400;
    note("cabinet: report to " + call.path + " refused with " + std::to_string(status));
    return detail(status, status == 404 ? "Not Found" : "Некорректный отчёт");
  }
  ++carried_out[static_cast<int>(Counter::report)];
  const std::string& id = call.segment;
  // Results and annulments share Counter::report; only the end of the path, 14 characters long,
  // tells them apart.
  const bool annulment = call.path.size() > 14 && call.path.compare(call.path.size() - 14, 14, "/cancel-result") == 0;
  const std::string body = call.body ? call.body->dump() : "(none)";
  // Stays 404 when the id belongs to no job.
  long status = 404;
  Job* j = job(id);
  if (annulment) {
    // erase returns how many entries it removed, so the first report of an annulment gets 200 and
    // a second one 409.
    status = to_annul_.erase(id) ? 200 : 409;
    if (status == 200) wrong_.erase(id);
    note("cabinet: annulment of " + id + " reported: " + body);
  } else if (j && j->owner == Job::Owner::other) {
    status = 409;  // another agent's claim, another token: its result is not ours to give
    note("cabinet: result of " + id + " refused, another agent holds it: " + body);
  } else if (j) {
    const json::Json* b = call.body ? &*call.body : nullptr;
    const std::string* st = text_member(b, "status");
    // The history is written before the report is accepted or refused, so statuses and results
    // also hold the repeats answered with 409. An entry in results is status, income id and error
    // joined by "|", with absent ones left empty.
    j->statuses.push_back(st ? *st : "");
    const std::string* uuid = text_member(b, "provider_id");
    const std::string* err = text_member(b, "error");
    j->results.push_back(j->statuses.back() + "|" + (uuid ? *uuid : "") + "|" + (err ? *err : ""));
    note("cabinet: result of " + id + ": " + body);
    const bool again = j->offered_again > 0 && j->offered_again <= true_;
    if (j->status.empty()) {
      j->status = st ? *st : "";
      if (err) j->error = *err;
      if (uuid) j->provider_id = *uuid;
      status = 200;
    } else if (again) {
      // The report of a job offered again is accepted, but status, error and provider_id keep what
      // the first result set. The -1 turns the offer off, so one more report falls through to 409.
      j->offered_again = -1;  // it has a result again: offered no more
      status = 200;
    } else {
      status = 409;  // a result was taken already
    }
  }
  // By now the report has been processed, whatever its status, so the agent that hears nothing
  // will find a repeat refused with 409 if this one was accepted.
  if (is(f, Kind::report_lost_after)) lost();
  return status == 200 ? json_answer(200, json::Json{{"ok", true}}) : detail(status, "Отчёт не принят");
}

// ---- «Мой налог»

bool World::authorised(const std::string& bearer) const {
  auto it = access_.find(bearer);
  // The expiry is exclusive: a token is already refused at the very second it expires.
  return it != access_.end() && it->second.live && true_ < it->second.expires;
}

http::Response World::npd(const Call& call, const std::optional<Fault>& f) {
  // Refresh comes before the bearer check, because an agent whose access token has expired must
  // still be able to get a new one.
  if (call.endpoint == Counter::refresh) return refresh(call, f);
  if (call.endpoint == Counter::step) return npd_error(404, "", "Не найдено");
  if (is(f, Kind::session_refused)) {
    // Refresh tokens die along with the access tokens, so after the 401 that follows, a refresh
    // with any token issued so far fails too.
    for (auto& [token, a] : access_) a.live = false;
    for (auto& [token, live] : refresh_) live = false;
    note("npd: the seller's session refused");
  }
  if (!authorised(call.bearer))
    return npd_error(401, "authentication.failed.expired.token", "Срок действия токена доступа истек");
  if (call.endpoint == Counter::income) return income(call, f);
  if (call.endpoint == Counter::cancel) return cancel(call, f);
  // Only the list is left at this point. The three faults answer before it is counted as carried
  // out; list_foreign sends an HTML page with status 200, so the status alone does not prove that
  // a list arrived.
  if (is(f, Kind::list_outage))
    throw http::RequestError("Operation timed out", true, http::RequestError::Kind::timeout);
  if (is(f, Kind::list_error)) return npd_error(400, "validation.failed", "Неверный запрос");
  if (is(f, Kind::list_foreign)) return html(200, "Доступ ограничен");
  return incomes(call);
}

http::Response World::refresh(const Call& call, const std::optional<Fault>&) {
  const std::string* token = text_member(call.body ? &*call.body : nullptr, "refreshToken");
  const json::Json* info = call.body && call.body->is_object() ? json::member(*call.body, "deviceInfo") : nullptr;
  if (!token || !info || !info->is_object()) return npd_error(400, "validation.failed", "Некорректный запрос");
  // Counted once the body has the right shape, even if the token in it is then refused.
  ++carried_out[static_cast<int>(Counter::refresh)];
  auto it = refresh_.find(*token);
  if (it == refresh_.end() || !it->second)
    return npd_error(401, "authentication.failed", "Сессия не найдена или устарела");
  auto [access, next] = new_tokens();
  // With rotation the presented token is dead from here on, and an agent that loses this answer
  // holds nothing it can refresh with. Without rotation the new refresh token is thrown away and
  // the presented one is sent back.
  if (habits_.rotate) {
    it->second = false;
  } else {
    refresh_.erase(next);
    next = *token;
  }
  json::Json doc = json::Json::object();
  doc["token"] = access;
  doc["refreshToken"] = next;
  // The value is a point in time, not a duration: at clock 1000 with a token_ttl of 3600 it is
  // 4600 s, sent as 4600000 ms in UTC text.
  doc["tokenExpireIn"] = utc_ms(std::llround((true_ + habits_.token_ttl) * 1000));
  return json_answer(200, doc);
}

// Keeps a sliding hour of request times for each key. With most = 20 the 21st request within 3600
// s sets too_often_; only the first excess is kept, so the message names the key that broke the
// limit first.
void World::asked(const std::string& key, int most) {
  auto& times = asked_[key];
  std::erase_if(times, [&](double t) { return t <= true_ - 3600; });
  times.push_back(true_);
  if (static_cast<int>(times.size()) > most && too_often_.empty())
    too_often_ = key + ": " + std::to_string(times.size()) + " requests within an hour";
}

bool World::repeat(const std::string& content, const std::string& request_time) const {
  for (const Registered& r : registered_) {
    // The same request time is a repeat whatever the content, and even if that income was
    // annulled. Times are compared as text, so one instant written with two offsets counts as two.
    if (habits_.repeat_by_second && r.request_time == request_time) return true;
    // An annulled income no longer blocks its content, so the same sale can be registered again
    // under a new request time.
    if (habits_.repeat_by_content && !r.annulled && r.content == content) return true;
  }
  return false;
}

Registered& World::register_income(const std::string& name, long long kopecks, const json::Json& operation_time,
                                   const std::string& request_time, double listed_late) {
  Registered reg;
  reg.uuid = "u" + std::to_string(uuid_next_++);
  reg.name = name;
  reg.kopecks = kopecks;
  reg.operation_time = operation_time;
  reg.request_time = request_time;
  // This key must be built as income() builds its own, or repeat() would never match: name
  // "Lesson" and 1500 roubles give "Lesson|150000|" and the operation time. An operation time that
  // is not text leaves the last part empty.
  reg.content = name + "|" + std::to_string(kopecks) + "|" +
                (operation_time.is_string() ? operation_time.get<std::string>() : std::string());
  reg.registered_at = true_;
  // The income exists from now on but shows in the list only later. With a lag of 30 s and an
  // income_late argument of 5 minutes that is 330 s after registration.
  reg.listed_from = true_ + habits_.list_lag_s + listed_late;
  note("npd: income " + reg.uuid + " registered: " + reg.content + " at " + request_time);
  registered_.push_back(std::move(reg));
  return registered_.back();
}

namespace {

// What «Мой налог» refuses in an income body before it looks at it: "" when its shape is right.
std::string income_problem(const json::Json& b) {
  if (!b.is_object()) return "тело запроса";
  // Only the presence of the key is required; a null is accepted, and the list then goes by the
  // request time.
  if (!b.contains("operationTime")) return "operationTime";
  const json::Json* request = json::member(b, "requestTime");
  if (!request || !request->is_string() || !instant(request->get<std::string>())) return "requestTime";
  const json::Json* services = json::member(b, "services");
  if (!services || !services->is_array() || services->size() != 1) return "services";
  const json::Json& s = (*services)[0];
  // json::member is asked first here and below because operator[] on a const object must not be
  // given an absent key.
  if (!s.is_object() || !json::member(s, "name") || !s["name"].is_string() || s["name"].get<std::string>().empty())
    return "services.name";
  if (!json::member(s, "amount") || !s["amount"].is_number() || !(s["amount"].get<double>() > 0))
    return "services.amount";
  if (!json::member(s, "quantity") || !s["quantity"].is_number_integer()) return "services.quantity";
  const json::Json* total = json::member(b, "totalAmount");
  // The values are compared as numbers, so a total of 1500 matches an amount of 1500.0.
  if (!total || !total->is_number() || *total != s["amount"]) return "totalAmount";
  const json::Json* client = json::member(b, "client");
  if (!client || !client->is_object() || json::text(*client, "incomeType") != "FROM_INDIVIDUAL") return "client";
  if (json::text(b, "paymentType") != "WIRE") return "paymentType";
  const json::Json* limit = json::member(b, "ignoreMaxTotalIncomeRestriction");
  if (!limit || !limit->is_boolean()) return "ignoreMaxTotalIncomeRestriction";
  return "";
}

}  // namespace

http::Response World::income(const Call& call, const std::optional<Fault>& f) {
  const Kind k = f ? f->kind : Kind::annul;  // annul: no income fault
  // These two faults come before the body is looked at and before asked() counts the request, so
  // they do not use up the hourly allowance.
  if (k == Kind::income_not_sent)
    throw http::RequestError("Couldn't connect to server", false, http::RequestError::Kind::connect);
  if (k == Kind::income_lost_before) lost();
  const json::Json body = call.body ? *call.body : json::Json();
  if (std::string problem = income_problem(body); !problem.empty()) {
    note("npd: income refused, its body is wrong: " + problem);
    return npd_error(400, "validation.failed", "Некорректный запрос: " + problem);
  }
  const std::string name = body["services"][0]["name"].get<std::string>();
  const long long kept = kopecks_of(body["totalAmount"]).value_or(0);
  const json::Json& operation = body["operationTime"];
  const std::string request_time = body["requestTime"].get<std::string>();
  const std::string content =
      name + "|" + std::to_string(kept) + "|" + (operation.is_string() ? operation.get<std::string>() : std::string());
  // Each receipt of this content may be sent, proven absent and sent again, or tried on its ladder
  // (60 s doubling), and a restart may lose a step of it: a few times an hour each, never every
  // cycle (120 an hour).
  int alike = 0;
  // Two jobs of ours with this content allow 4 × 2 + 16 = 24 requests an hour; the 25th is
  // reported. Jobs not claimed by us add nothing.
  for (const Job& j : jobs_) alike += j.content() == content && j.owner == Job::Owner::us;
  asked("income " + content, 4 * alike + 16);
  if (k == Kind::stuck_5xx || k == Kind::stuck_page) {
    // The argument is in minutes. The deadline is set before the test below, and it belongs to the
    // content, so look-alike receipts are stuck together while others go through.
    stuck_[content] = true_ + f->arg * 60.0;
    stuck_how_[content] = static_cast<int>(k);
  }
  if (auto s = stuck_.find(content); s != stuck_.end() && out(s->second)) {
    // Later requests carry no such fault themselves, so the way of refusing is remembered next to
    // the deadline.
    if (stuck_how_[content] == static_cast<int>(Kind::stuck_page)) return html(200, "Доступ ограничен");
    return npd_error(500, "", "Внутренняя ошибка. Попробуйте еще раз");
  }
  if (out(income_out_until_)) return npd_error(503, "", "Сервис недоступен");
  // From here to income_refused each fault answers without registering anything, including
  // income_foreign, whose status is 200.
  if (k == Kind::income_5xx_before) return npd_error(500, "", "Внутренняя ошибка");
  if (k == Kind::income_429) {
    auto a = npd_error(429, "", "Too many requests");
    a.headers["retry-after"] = std::to_string(habits_.retry_after_s);
    return a;
  }
  if (k == Kind::income_foreign) return html(200, "Доступ ограничен");
  if (k == Kind::income_maintenance) return npd_error(404, "", "Не найдено");
  if (k == Kind::income_refused) return npd_error(400, "validation.failed", "Доход не может быть зарегистрирован");
  // The scan covers incomes that the list does not show yet, so the agent can be refused as a
  // repeat while it cannot find the income it is repeating.
  if (repeat(content, request_time)) {
    note("npd: income refused as a repeat: " + content + " at " + request_time);
    return npd_error(400, "receipt.duplication", "Такой чек уже зарегистрирован");
  }
  ++carried_out[static_cast<int>(Counter::income)];
  Registered& reg = register_income(name, kept, operation, request_time, k == Kind::income_late ? f->arg * 60.0 : 0);
  const std::string uuid = reg.uuid;
  // The income is already registered when these three faults hide that from the agent: by a cut
  // connection, a 502 or a 200 without an id. Sending it again makes a second income unless
  // repeat() catches it.
  if (k == Kind::income_lost_after) lost();
  if (k == Kind::income_5xx_after) return html(502, "502 Bad Gateway");
  if (k == Kind::income_no_id) return json_answer(200, json::Json::object());
  return json_answer(200, json::Json{{"approvedReceiptUuid", uuid}});
}

http::Response World::incomes(const Call& call) {
  auto q = [&](const char* key) -> const std::string* {
    auto it = call.query.find(key);
    return it == call.query.end() ? nullptr : &it->second;
  };
  // Bounds with milliseconds and an offset, as its own pages send them; a bare date draws a 500.
  std::optional<long long> from, to;
  // The bound needs exactly three digits of fraction. A "+" in its offset must arrive as %2B:
  // query_of turns a bare one into a blank, the text then fails to parse, and the answer is 500.
  if (q("from")) from = instant(*q("from"), Fraction::millis);
  if (q("to")) to = instant(*q("to"), Fraction::millis);
  if (!from || !to) return npd_error(500, "", "Внутренняя ошибка. Попробуйте еще раз");
  if (q("sortOrder")) return npd_error(400, "", "Требуется два параметра для сортировки");
  int offset = 0, limit = 0;
  try {
    // Absent values mean offset 0 and limit 10. std::stoi throws on text that is no number or does
    // not fit an int, which gives the 400 below.
    offset = q("offset") ? std::stoi(*q("offset")) : 0;
    limit = q("limit") ? std::stoi(*q("limit")) : 10;
  } catch (...) {
    return npd_error(400, "validation.failed", "Неверный запрос");
  }
  if (offset < 0 || limit < 1 || limit > 100) return npd_error(400, "validation.failed", "Неверный запрос");
  const std::string type = q("receiptType") ? *q("receiptType") : "";
  if (!type.empty() && type != "REGISTERED" && type != "CANCELLED")
    return npd_error(400, "validation.failed", "Неверный запрос");
  ++carried_out[static_cast<int>(Counter::list)];
  // Filtered on the operation time an income carries, else its request time; newest first.
  std::vector<std::pair<long long, const Registered*>> found;
  for (const Registered& r : registered_) {
    if (r.listed_from > true_) continue;
    if ((type == "REGISTERED" && r.annulled) || (type == "CANCELLED" && !r.annulled)) continue;
    std::optional<long long> at;
    if (r.operation_time.is_string()) at = instant(r.operation_time.get<std::string>());
    if (!at) at = instant(r.request_time);
    // Both bounds are inclusive.
    if (!at || *at < *from || *at > *to) continue;
    found.push_back({*at, &r});
  }
  // The stable sort keeps incomes of the same time in the order they were registered, so
  // look-alikes do not change places between pages.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  // The server may give fewer than asked. With limit 50, page_size 10 and 25 found, offset 10
  // returns ten items and hasMore true, as 20 < 25; offset 20 returns the last five and false.
  // currentLimit still says 50.
  const int count = std::min(limit, habits_.page_size);
  json::Json content = json::Json::array();
  for (int i = offset; i < static_cast<int>(found.size()) && i < offset + count; ++i) {
    const Registered& r = *found[static_cast<std::size_t>(i)].second;
    auto shown = [&](const std::string& sent) {
      auto t = instant(sent);
      // With utc_times a time sent as 12:00:00+03:00 comes back as 09:00:00.000Z, so the agent
      // must compare instants, not texts.
      return habits_.utc_times && t ? json::Json(utc_ms(*t)) : json::Json(sent);
    };
    json::Json item = json::Json::object();
    item["approvedReceiptUuid"] = r.uuid;
    item["name"] = r.name;
    item["services"] = json::Json::array(
        {json::Json{{"name", r.name}, {"quantity", 1}, {"serviceNumber", 0}, {"amount", roubles(r.kopecks)}}});
    item["operationTime"] = shown(r.operation_time.is_string() ? r.operation_time.get<std::string>() : r.request_time);
    item["requestTime"] = shown(r.request_time);
    item["registerTime"] = utc_ms(std::llround(r.registered_at * 1000));
    item["paymentType"] = "WIRE";
    item["incomeType"] = "FROM_INDIVIDUAL";
    item["totalAmount"] = roubles(r.kopecks);
    item["cancellationInfo"] =
        r.annulled ? json::Json{{"operationTime", item["operationTime"]}, {"comment", "Возврат средств"}}
                   : json::Json();
    item["inn"] = inn;
    content.push_back(std::move(item));
  }
  json::Json doc = json::Json::object();
  doc["content"] = std::move(content);
  doc["hasMore"] = offset + count < static_cast<int>(found.size());
  doc["currentOffset"] = offset;
  doc["currentLimit"] = limit;
  return json_answer(200, doc);
}

http::Response World::cancel(const Call& call, const std::optional<Fault>& f) {
  const Kind k = f ? f->kind : Kind::annul;
  const json::Json* body = call.body ? &*call.body : nullptr;
  const std::string* uuid = text_member(body, "receiptUuid");
  const std::string* comment = text_member(body, "comment");
  if (!uuid || !comment || comment->empty() || !text_member(body, "requestTime"))
    return npd_error(400, "validation.failed", "Некорректный запрос");
  // Counted before the faults, so lost and refused attempts use the allowance of 20 an hour too.
  asked("annulment of " + *uuid, 20);
  if (k == Kind::cancel_lost_before) lost();
  // stuck_ also holds the contents of incomes; the prefix keeps the two kinds of key apart.
  const std::string key = "annul:" + *uuid;
  if (k == Kind::cancel_stuck) stuck_[key] = true_ + f->arg * 60.0;
  if (auto s = stuck_.find(key); s != stuck_.end() && out(s->second))
    return npd_error(503, "", "Сервис временно недоступен");
  auto r = std::find_if(registered_.begin(), registered_.end(), [&](const Registered& x) { return x.uuid == *uuid; });
  // An income that is registered but not yet listed gets the same answer as an unknown id, so this
  // refusal does not prove that it does not exist.
  if (r == registered_.end() || r->listed_from > true_)
    return npd_error(400, "receipt.id.not.found", "Чек с таким ID не зарегистрирован");
  if (k == Kind::cancel_refused) return npd_error(400, "receipt.cancel.denied", "Аннулирование чека невозможно");
  // The income is annulled here by somebody else's request, and the agent's own is then told so
  // below. It does not count as carried out.
  if (k == Kind::cancel_already && !r->annulled) {
    r->annulled = true;
    note("npd: income " + *uuid + " annulled by an earlier request");
  }
  if (r->annulled) return npd_error(400, "receipt.already.canceled", "Чек с таким ID уже сторнирован");
  ++carried_out[static_cast<int>(Counter::cancel)];
  // Set before the two faults that hide the success. An agent that tries again after them gets
  // receipt.already.canceled, which confirms the annulment.
  r->annulled = true;
  note("npd: income " + *uuid + " annulled");
  if (k == Kind::cancel_lost_after) lost();
  if (k == Kind::cancel_5xx_after) return npd_error(500, "", "Внутренняя ошибка");
  json::Json info = json::Json::object();
  info["approvedReceiptUuid"] = r->uuid;
  info["name"] = r->name;
  info["totalAmount"] = roubles(r->kopecks);
  return json_answer(200, json::Json{{"incomeInfo", info}});
}

}  // namespace kvitor::sim
