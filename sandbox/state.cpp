#include "state.h"

#include <algorithm>
#include <functional>

namespace kvitor::sandbox {

Ordered Config::to_json() const {
  Ordered j;
  j["inn"] = inn;
  j["npd_inn"] = npd_inn;
  j["manifest"] = manifest;
  j["heartbeat_422"] = heartbeat_422;
  j["inactive"] = inactive;
  j["inactive_detail"] = inactive_detail;
  j["login_profile"] = login_profile;
  j["taxpayer_fail"] = taxpayer_fail;
  j["user_fail"] = user_fail;
  j["incomes_filter"] = incomes_filter;
  j["login_decoy"] = login_decoy;
  j["auto_login"] = auto_login;
  j["login_frame"] = login_frame;
  j["token_ttl"] = token_ttl;
  j["rotate_refresh"] = rotate_refresh;
  j["sms_code"] = sms_code;
  j["display_name"] = display_name;
  j["register_delay_ms"] = register_delay_ms;
  j["list_lag_ms"] = list_lag_ms;
  j["reoffer_claimed"] = reoffer_claimed;
  j["reclaim_ok"] = reclaim_ok;
  j["repeat_refusal"] = repeat_refusal;
  j["list_page_max"] = list_page_max;
  j["list_times"] = list_times;
  j["naive_times"] = naive_times;
  j["reoffer_taken"] = reoffer_taken;
  j["cancel_refusals"] = cancel_refusals;
  return j;
}

// Both INNs start equal; set_config can move them apart, since pending reports inn to the agent
// while mint_session issues tokens for npd_inn.
State::State(std::string agent_token, const std::string& inn) : agent_token_(std::move(agent_token)) {
  config_.inn = inn;
  config_.npd_inn = inn;
  config_.manifest = Ordered{{"version", "1.0.1"}};
  // Counters start at an explicit zero so that a snapshot lists them before the first connection
  // or request.
  connections_["agent"] = 0;
  connections_["npd"] = 0;
  for (const auto* list : {&agent_endpoints(), &npd_endpoints()})
    for (const auto& name : *list) requests_[name] = 0;
}

// Takes no lock, so the addresses have to be in place before other threads start reading them.
void State::set_origins(std::string agent_url, std::string npd_url) {
  agent_url_ = std::move(agent_url);
  npd_url_ = std::move(npd_url);
}

void State::count_connection(const std::string& origin) {
  std::lock_guard<std::mutex> g(mutex_);
  ++connections_[origin];
}

std::optional<Fault> State::take_fault(const std::string& endpoint, const std::string& body) {
  std::lock_guard<std::mutex> g(mutex_);
  ++requests_[endpoint];
  // A fault for a while spoils every request until its time is up.
  long long now = unix_now_ms();
  std::erase_if(faults_, [&](const Fault& f) { return f.until_ms > 0 && now >= f.until_ms; });
  // `skip` counts every request to the endpoint since the fault was added.
  auto chosen = faults_.end();
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->endpoint != endpoint) continue;
    if (!it->match.empty() && body.find(it->match) == std::string::npos) continue;
    if (it->skip > 0)
      --it->skip;
    else if (chosen == faults_.end())
      chosen = it;
  }
  if (chosen == faults_.end()) return std::nullopt;
  ++chosen->hits;
  Fault f = *chosen;
  if (chosen->until_ms == 0 && --chosen->times <= 0) faults_.erase(chosen);
  return f;
}

Config State::config() {
  // Returns a copy, so the caller can read it without the lock and sees one consistent set of
  // options.
  std::lock_guard<std::mutex> g(mutex_);
  return config_;
}

// ---- agent API ----

bool State::agent_token_ok(const std::string& authorization) const { return authorization == "Bearer " + agent_token_; }

Reply State::pending() {
  std::lock_guard<std::mutex> g(mutex_);
  if (config_.inactive) return detail_reply(409, config_.inactive_detail);
  // inn is left out altogether when the config holds null, instead of being sent as null.
  Ordered body;
  if (!config_.inn.is_null()) body["inn"] = config_.inn;
  body["receipts"] = Ordered::array();
  // A receipt without a taken result is still open: with reoffer_claimed it is offered again.
  for (const auto& j : jobs_)
    if (!j.claimed || (config_.reoffer_claimed && !j.result_taken) || config_.reoffer_taken)
      body["receipts"].push_back(j.job);
  return json_reply(200, body);
}

Reply State::claim(const std::string& id) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = job_index_.find(id);
  if (it == job_index_.end()) return detail_reply(409, "Чек не найден");
  Job& job = jobs_[it->second];
  // A service may take a second claim by the same holder for the claim it already is.
  if (job.claimed && !job.elsewhere && ((config_.reclaim_ok && !job.result_taken) || config_.reoffer_taken)) {
    // claimed_ is a log of accepted claims, so a receipt claimed twice appears in it twice.
    claimed_.push_back(id);
    return json_reply(200, Ordered{{"ok", true}});
  }
  if (job.claimed) return detail_reply(409, "Чек уже взят в работу");
  job.claimed = true;
  claimed_.push_back(id);
  return json_reply(200, Ordered{{"ok", true}});
}

long long State::income_hold_ms() {
  std::lock_guard<std::mutex> g(mutex_);
  return config_.register_delay_ms;
}

Reply State::claim_elsewhere(const Ordered& body) {
  // Accepts a bare list of ids, an object with "ids", or one with a single "id"; other shapes
  // become null and are refused below.
  Ordered list = body.is_array()                               ? body
                 : body.is_object() && body.contains("ids")    ? body["ids"]
                 : body.is_object() && body.contains("id")     ? Ordered::array({body["id"]})
                                                               : Ordered();
  if (!list.is_array() || list.empty()) return detail_reply(400, "Укажите id чека");
  std::lock_guard<std::mutex> g(mutex_);
  // The first pass only checks, so one unknown or already claimed id refuses the request with
  // nothing claimed. The second pass can then look ids up without testing them.
  for (const auto& id : list) {
    auto it = job_index_.find(json::text_of(id));
    if (it == job_index_.end()) return detail_reply(400, "Чек " + json::text_of(id) + " не найден");
    if (jobs_[it->second].claimed) return detail_reply(400, "Чек " + json::text_of(id) + " уже взят в работу");
  }
  Ordered ids = Ordered::array();
  for (const auto& id : list) {
    Job& job = jobs_[job_index_[json::text_of(id)]];
    job.claimed = true;
    job.elsewhere = true;
    claimed_.push_back(job.id);
    ids.push_back(job.id);
  }
  return json_reply(200, Ordered{{"ids", ids}});
}

namespace {

bool nonempty_text(const Ordered& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return false;
  if (it->is_string()) return !it->get<std::string>().empty();
  // A number counts as filled in, even 0; booleans, lists and objects do not.
  return it->is_number();
}

// Empty when the report body has the shape the service accepts.
std::string report_problem(const Ordered& body, bool cancel) {
  if (!body.is_object()) return "Ожидается объект JSON";
  auto status = body.find("status");
  // A missing or non-string status becomes an empty text and ends as an unknown status. "failed"
  // is valid for both kinds of report but needs an error; otherwise a cancellation accepts just
  // "canceled" and a receipt just "registered" with its number and link.
  std::string s = status != body.end() && status->is_string() ? status->get<std::string>() : "";
  if (s == "failed") return nonempty_text(body, "error") ? "" : "Не указана причина ошибки";
  if (cancel) return s == "canceled" ? "" : "Неизвестный статус";
  if (s != "registered") return "Неизвестный статус";
  if (!nonempty_text(body, "provider_id")) return "Не указан номер чека";
  if (!nonempty_text(body, "receipt_url")) return "Не указана ссылка на чек";
  return "";
}

}  // namespace

Reply State::record_report(std::map<std::string, Reports>& into, const std::string& id, const std::string& body,
                           bool known, bool cancel) {
  // The report is stored before it is judged, so refused ones and those for unknown ids show in
  // the snapshot too. A body that does not parse is kept as a plain string. count, bodies and
  // statuses grow together, one step per call.
  auto parsed = parse_ordered(body);
  Reports& r = into[id];
  ++r.count;
  r.bodies.push_back(parsed ? *parsed : Ordered(body));
  Reply reply;
  if (!known) {
    reply = detail_reply(404, "Чек не найден");
  } else if (auto problem = parsed ? report_problem(*parsed, cancel) : "Ожидается объект JSON"; !problem.empty()) {
    reply = detail_reply(422, problem);
  } else {
    reply = json_reply(200, Ordered{{"ok", true}});
    // An accepted report ends the waiting, "failed" as well as "canceled", so cancellations stops
    // offering that receipt.
    if (cancel)
      cancellations_.erase(std::remove_if(cancellations_.begin(), cancellations_.end(),
                                          [&](const Ordered& c) { return json::text_of(c["id"]) == id; }),
                           cancellations_.end());
  }
  r.statuses.push_back(reply.status);
  return reply;
}

Reply State::result(const std::string& id, const std::string& body) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = job_index_.find(id);
  Reply reply = record_report(results_, id, body, it != job_index_.end(), false);
  // Status 200 is given only for a known id, so the iterator is valid here. An accepted "failed"
  // report also counts as a taken result and ends what reoffer_claimed and reclaim_ok allow.
  if (reply.status == 200) jobs_[it->second].result_taken = true;
  return reply;
}

Reply State::cancellations() {
  std::lock_guard<std::mutex> g(mutex_);
  if (config_.inactive) return detail_reply(409, config_.inactive_detail);
  Ordered list = Ordered::array();
  for (const auto& c : cancellations_) list.push_back(c);
  return json_reply(200, Ordered{{"cancellations", list}});
}

Reply State::cancel_result(const std::string& id, const std::string& body) {
  std::lock_guard<std::mutex> g(mutex_);
  // cancellation_ids_ keeps an id after its cancellation has left the waiting list, so a repeated
  // report is still recognised and not answered with 404.
  return record_report(cancel_results_, id, body, cancellation_ids_.count(id) > 0, true);
}

Reply State::heartbeat(const std::string& body) {
  std::lock_guard<std::mutex> g(mutex_);
  auto parsed = parse_ordered(body);
  Ordered beat;
  // A body that is not a JSON object leaves mode and kind null. It is not refused for that: the
  // 422 needs heartbeat_422 and the kind "desktop".
  beat["mode"] = parsed && parsed->is_object() ? parsed->value("mode", Ordered()) : Ordered();
  beat["kind"] = parsed && parsed->is_object() ? parsed->value("kind", Ordered()) : Ordered();
  bool refuse = config_.heartbeat_422 && beat["kind"] == "desktop";
  // The answer is stored with the beat, so refused heartbeats appear in the snapshot next to
  // accepted ones.
  beat["status"] = refuse ? 422 : 200;
  beat["at"] = unix_now();
  heartbeats_.push_back(beat);
  if (refuse) return detail_reply(422, "Неизвестный тип агента");
  return json_reply(200, Ordered{{"ok", true}});
}

Reply State::manifest() {
  std::lock_guard<std::mutex> g(mutex_);
  return json_reply(200, config_.manifest);
}

// ---- control ----

std::string State::next_receipt_id() {
  std::string id;
  // Skips ids that a caller has already used: if "sbx-1" was queued by hand, the first generated
  // id is "sbx-2".
  do id = "sbx-" + std::to_string(++receipt_counter_);
  while (job_index_.count(id));
  return id;
}

std::string State::add_job(Ordered job) {
  std::string id = json::text_of(job["id"]);
  // The index stores the position the job is about to take, so it must be set before push_back.
  // Jobs are appended and not removed one by one, which keeps older positions right.
  job_index_[id] = jobs_.size();
  jobs_.push_back({std::move(job), id, false});
  return id;
}

// The caller holds mutex_. On failure it returns nullopt with the reason in error, before anything
// is queued.
std::optional<std::string> State::add_receipt_locked(const Ordered& def, std::string& error) {
  if (!def.is_object()) {
    error = "Чек должен быть объектом";
    return std::nullopt;
  }
  Ordered job;
  if (auto id = def.find("id"); id != def.end()) {
    // An integer id is accepted and stays a number in the job, but it is indexed by its text, so 7
    // and "7" are duplicates.
    if (!(id->is_string() || id->is_number_integer()) || json::text_of(*id).empty()) {
      error = "id: ожидается строка или целое число";
      return std::nullopt;
    }
    if (job_index_.count(json::text_of(*id))) {
      error = "Чек " + json::text_of(*id) + " уже есть";
      return std::nullopt;
    }
    job["id"] = *id;
  } else {
    job["id"] = next_receipt_id();
  }
  // Given members go out as they were given (a missing amount stays missing).
  if (auto a = def.find("amount"); a != def.end()) job["amount"] = *a;
  job["paid_at"] = def.contains("paid_at") ? def["paid_at"] : Ordered(msk_time(unix_now()));
  // Copies the remaining members after id, amount and paid_at. The contains test keeps those from
  // being overwritten, and members unknown to the sandbox reach the agent untouched.
  for (auto it = def.begin(); it != def.end(); ++it)
    if (!job.contains(it.key())) job[it.key()] = it.value();
  return add_job(std::move(job));
}

std::vector<std::string> State::add_demo_receipts(int count) {
  static const char* names[] = {"Консультация по налогам", "Разработка лендинга",    "Фотосессия в студии",
                                "Перевод договора",        "Урок английского языка", "Ремонт ноутбука"};
  static const double amounts[] = {1500, 2500.5, 990, 3200, 750.25, 12000};
  // Takes the lock itself, so the caller must not hold it.
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<std::string> ids;
  long long now = unix_now();
  for (int i = 0; i < count; ++i) {
    Ordered job;
    job["id"] = next_receipt_id();
    // next_receipt_id has just advanced the counter, so counter 1 picks amounts[1], 2500.5, and
    // counter 6 wraps to amounts[0]. The description uses the same index, which pairs each amount
    // with its service; 6 must stay the length of both arrays.
    job["amount"] = amounts[receipt_counter_ % 6];
    // Payments lie a minute apart, oldest first: for a count of 3 they are 180, 120 and 60 seconds
    // old.
    job["paid_at"] = msk_time(now - 60LL * (count - i));
    job["description"] = names[receipt_counter_ % 6];
    ids.push_back(add_job(std::move(job)));
  }
  return ids;
}

Reply State::add_receipts(const Ordered& body) {
  if (body.is_object() && body.contains("count")) {
    const auto& n = body["count"];
    // The range is tested as long long before the value is narrowed to int below. Zero is allowed
    // and queues nothing.
    if (!n.is_number_integer() || n.get<long long>() < 0 || n.get<long long>() > 100000)
      return detail_reply(400, "count: ожидается целое число от 0 до 100000");
    Ordered ids = Ordered::array();
    for (auto& id : add_demo_receipts(n.get<int>())) ids.push_back(id);
    return json_reply(200, Ordered{{"ids", ids}});
  }
  // A bare list, an object with "receipts", or a single receipt, which is wrapped into a list of
  // one.
  Ordered list = body.is_array()                                 ? body
                 : body.is_object() && body.contains("receipts") ? body["receipts"]
                                                                 : Ordered::array({body});
  if (!list.is_array()) return detail_reply(400, "receipts: ожидается список");
  std::lock_guard<std::mutex> g(mutex_);
  // All or nothing: check every receipt before queueing any.
  std::vector<Job> saved_jobs = jobs_;
  auto saved_index = job_index_;
  auto saved_counter = receipt_counter_;
  Ordered ids = Ordered::array();
  for (const auto& def : list) {
    std::string error;
    auto id = add_receipt_locked(def, error);
    if (!id) {
      // Jobs, index and counter go back together, as the index holds positions in jobs_. If the
      // third of three receipts is bad, the first two vanish and their generated numbers are free
      // again.
      jobs_ = std::move(saved_jobs);
      job_index_ = std::move(saved_index);
      receipt_counter_ = saved_counter;
      return detail_reply(400, error);
    }
    ids.push_back(*id);
  }
  return json_reply(200, Ordered{{"ids", ids}});
}

Reply State::add_cancellations(const Ordered& body) {
  Ordered list = body.is_array()                                      ? body
                 : body.is_object() && body.contains("cancellations") ? body["cancellations"]
                                                                      : Ordered::array({body});
  if (!list.is_array()) return detail_reply(400, "cancellations: ожидается список");
  std::lock_guard<std::mutex> g(mutex_);
  // Entries gather here and join the queue only after the whole list has passed, so a refusal
  // leaves nothing behind.
  std::vector<Ordered> added;
  for (const auto& def : list) {
    if (!def.is_object() || json::text_of(def.value("id", Ordered())).empty())
      return detail_reply(400, "Укажите id чека");
    std::string id = json::text_of(def["id"]);
    for (const auto& c : cancellations_)
      if (json::text_of(c["id"]) == id) return detail_reply(400, "Аннулирование чека " + id + " уже ждёт");
    Ordered job;
    job["id"] = def["id"];
    if (def.contains("provider_id")) {
      job["provider_id"] = def["provider_id"];
    } else {
      // The «Мой налог» id that the agent reported for this receipt.
      auto r = results_.find(id);
      Ordered provider;
      if (r != results_.end())
        for (const auto& b : r->second.bodies)
          if (b.is_object() && b.value("status", Ordered()) == "registered")
            provider = b.value("provider_id", Ordered());
      if (provider.is_null()) return detail_reply(400, "Для чека " + id + " нет номера в «Мой налог»");
      job["provider_id"] = provider;
    }
    added.push_back(job);
  }
  for (auto& job : added) {
    cancellation_ids_[json::text_of(job["id"])] = true;
    cancellations_.push_back(job);
  }
  // The answer lists all waiting cancellations, not just those added now.
  Ordered waiting = Ordered::array();
  for (const auto& c : cancellations_) waiting.push_back(c);
  return json_reply(200, Ordered{{"cancellations", waiting}});
}

Reply State::add_faults(const Ordered& body) {
  std::vector<Fault> added;
  // With "clear" set to true, the rest of the body is ignored and no fault is added.
  bool clear = body.is_object() && body.value("clear", false) == true;
  if (!clear) {
    Ordered list = body.is_array() ? body : Ordered::array({body});
    for (const auto& def : list) {
      std::string error;
      auto f = parse_fault(def, error);
      // Parsing finishes before the lock is taken, so one bad definition refuses the whole list
      // and leaves faults_ as it was.
      if (!f) return detail_reply(400, error);
      added.push_back(*f);
    }
  }
  std::lock_guard<std::mutex> g(mutex_);
  if (clear) faults_.clear();
  for (auto& f : added) {
    // The span is counted from this moment: a for_ms of 5000 ends five seconds after the fault was
    // added, whether or not a request came.
    if (f.for_ms > 0) f.until_ms = unix_now_ms() + f.for_ms;
    faults_.push_back(f);
  }
  Ordered list = Ordered::array();
  for (const auto& f : faults_) list.push_back(f.to_json());
  return json_reply(200, Ordered{{"faults", list}});
}

namespace {

// A setter returns false when the value has the wrong type or range.
using Setter = std::function<bool(Config&, const Ordered&)>;

// The makers below take a pointer to a Config member and return a setter for it. Types are strict:
// 1 or "true" is refused for a flag.
Setter flag(bool Config::*field) {
  return [field](Config& c, const Ordered& v) {
    if (!v.is_boolean()) return false;
    c.*field = v.get<bool>();
    return true;
  };
}

Setter text(std::string Config::*field) {
  return [field](Config& c, const Ordered& v) {
    if (!v.is_string()) return false;
    c.*field = v.get<std::string>();
    return true;
  };
}

Setter one_of(std::string Config::*field, std::vector<std::string> allowed) {
  return [field, allowed](Config& c, const Ordered& v) {
    if (!v.is_string() || std::find(allowed.begin(), allowed.end(), v.get<std::string>()) == allowed.end()) return false;
    c.*field = v.get<std::string>();
    return true;
  };
}

Setter milliseconds(long long Config::*field) {
  return [field](Config& c, const Ordered& v) {
    if (!v.is_number_integer() || v.get<long long>() < 0) return false;
    c.*field = v.get<long long>();
    return true;
  };
}

const std::map<std::string, Setter>& config_setters() {
  static const std::map<std::string, Setter> setters = {
      {"inn",
       [](Config& c, const Ordered& v) {
         c.inn = v;
         return v.is_null() || v.is_string() || v.is_number_integer();
       }},
      {"npd_inn", text(&Config::npd_inn)},
      {"manifest",
       [](Config& c, const Ordered& v) {
         c.manifest = v;
         return true;
       }},
      {"heartbeat_422", flag(&Config::heartbeat_422)},
      {"inactive", flag(&Config::inactive)},
      {"inactive_detail", text(&Config::inactive_detail)},
      {"login_profile",
       [](Config& c, const Ordered& v) {
         c.login_profile = v.is_string() ? v.get<std::string>() : "";
         return c.login_profile == "full" || c.login_profile == "no_inn" || c.login_profile == "absent" ||
                c.login_profile == "number_inn";
       }},
      {"taxpayer_fail", flag(&Config::taxpayer_fail)},
      {"user_fail", flag(&Config::user_fail)},
      {"incomes_filter",
       [](Config& c, const Ordered& v) {
         c.incomes_filter = v.is_string() ? v.get<std::string>() : "";
         return c.incomes_filter == "register" || c.incomes_filter == "operation";
       }},
      {"login_decoy", flag(&Config::login_decoy)},
      {"auto_login", flag(&Config::auto_login)},
      {"login_frame", text(&Config::login_frame)},
      {"token_ttl",
       [](Config& c, const Ordered& v) {
         if (!v.is_number_integer() || v.get<long long>() < 0) return false;
         c.token_ttl = v.get<long long>();
         return true;
       }},
      {"rotate_refresh", flag(&Config::rotate_refresh)},
      {"sms_code", text(&Config::sms_code)},
      {"display_name", text(&Config::display_name)},
      {"register_delay_ms", milliseconds(&Config::register_delay_ms)},
      {"list_lag_ms", milliseconds(&Config::list_lag_ms)},
      {"reoffer_claimed", flag(&Config::reoffer_claimed)},
      {"reclaim_ok", flag(&Config::reclaim_ok)},
      {"repeat_refusal", one_of(&Config::repeat_refusal, {"off", "request_time", "income", "both"})},
      {"list_page_max",
       [](Config& c, const Ordered& v) {
         if (!v.is_number_integer() || v.get<long long>() < 1 || v.get<long long>() > 100) return false;
         c.list_page_max = v.get<long long>();
         return true;
       }},
      {"list_times", one_of(&Config::list_times, {"sent", "utc"})},
      {"naive_times", one_of(&Config::naive_times, {"moscow", "utc"})},
      {"reoffer_taken", flag(&Config::reoffer_taken)},
      {"cancel_refusals", one_of(&Config::cancel_refusals, {"codes", "words"})},
  };
  return setters;
}

}  // namespace

Reply State::set_config(const Ordered& body) {
  if (!body.is_object()) return detail_reply(400, "Ожидается объект");
  std::lock_guard<std::mutex> g(mutex_);
  Config c = config_;  // all changes or none
  for (auto it = body.begin(); it != body.end(); ++it) {
    auto setter = config_setters().find(it.key());
    if (setter == config_setters().end()) return detail_reply(400, "Неизвестный параметр " + it.key());
    if (!setter->second(c, it.value())) return detail_reply(400, "Неверное значение параметра " + it.key());
  }
  // Reached only when all members were accepted, so a bad value late in the body also discards the
  // good ones before it.
  config_ = c;
  return json_reply(200, config_.to_json());
}

Reply State::expire_tokens(const Ordered& body) {
  bool refresh_too = body.is_object() && body.value("refresh", false) == true;
  std::lock_guard<std::mutex> g(mutex_);
  int n = 0;
  // Tokens are marked invalid and stay in the map. Those already marked are not counted again, so
  // a second call in a row reports 0.
  for (auto& [token, a] : access_) {
    if (a.valid) ++n;
    a.valid = false;
  }
  Ordered out{{"expired", n}};
  if (refresh_too) {
    // The size has to be read before clear. Without "refresh": true the refresh tokens survive and
    // a client can still renew its session.
    out["refresh_expired"] = refresh_.size();
    refresh_.clear();
  }
  return json_reply(200, out);
}

Reply State::mint_session(const Ordered& body) {
  std::string device = body.is_object() ? json::text_of(body.value("device_id", Ordered())) : "";
  // Without a device id a random one is made and returned, so the caller can go on using the one
  // the tokens were issued for.
  if (device.empty()) device = random_uuid();
  std::lock_guard<std::mutex> g(mutex_);
  Pair p = issue_tokens(config_.npd_inn, device);
  Ordered s;
  s["token"] = p.token;
  s["refresh_token"] = p.refresh;
  s["device_id"] = device;
  s["inn"] = config_.npd_inn;
  s["created_at"] = unix_now();
  return json_reply(200, s);
}

Ordered State::snapshot() {
  std::lock_guard<std::mutex> g(mutex_);
  Ordered s;
  s["agent"] = agent_url_;
  s["npd"] = npd_url_;
  s["config"] = config_.to_json();
  s["queue"] = Ordered::array();
  for (const auto& j : jobs_)
    if (!j.claimed) s["queue"].push_back(j.job);
  s["claimed"] = claimed_;
  s["claimed_elsewhere"] = Ordered::array();
  for (const auto& j : jobs_)
    if (j.elsewhere) s["claimed_elsewhere"].push_back(j.id);
  auto reports = [](const std::map<std::string, Reports>& m) {
    Ordered o = Ordered::object();
    for (const auto& [id, r] : m) o[id] = Ordered{{"count", r.count}, {"bodies", r.bodies}, {"statuses", r.statuses}};
    return o;
  };
  s["results"] = reports(results_);
  s["cancellations"] = Ordered::array();
  for (const auto& c : cancellations_) s["cancellations"].push_back(c);
  s["cancel_results"] = reports(cancel_results_);
  // An income accepted but not registered yet is not «Мой налог»'s until its time comes.
  s["incomes"] = Ordered::array();
  int waiting = 0;
  const long long now_ms = unix_now_ms();
  for (const auto& i : incomes_) {
    if (!registered(i, now_ms)) {
      ++waiting;
      continue;
    }
    s["incomes"].push_back(Ordered{{"uuid", i.uuid},
                                   {"inn", i.inn},
                                   {"annulled", i.annulled},
                                   {"body", i.body},
                                   {"raw", i.raw},
                                   {"registered_at", utc_time_us(i.registered_ms)}});
  }
  s["incomes_waiting"] = waiting;
  s["annulments"] = annulments_;
  s["heartbeats"] = heartbeats_;
  s["logins"] = logins_;
  s["last_login"] = last_login_;
  s["refreshes"] = refreshes_;
  s["last_refresh"] = last_refresh_;
  s["retired_refreshes"] = retired_refreshes_;
  long long valid = 0;
  long long now = unix_now();
  for (const auto& [t, a] : access_)
    if (a.valid && (a.expires_at == 0 || now < a.expires_at)) ++valid;
  s["tokens"] = Ordered{{"access", valid}, {"refresh", refresh_.size()}};
  s["connections"] = connections_;
  s["npd_listening"] = npd_listening_ ? npd_listening_() : true;
  s["requests"] = requests_;
  s["faults"] = Ordered::array();
  for (const auto& f : faults_) s["faults"].push_back(f.to_json());
  return s;
}

}  // namespace kvitor::sandbox
