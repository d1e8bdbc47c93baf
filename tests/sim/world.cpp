#include "sim/world.h"

#include "agent/in_flight_file.h"
#include "agent/server.h"
#include "platform/http.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kvitor::sim {

namespace {

struct KindInfo {
  Kind kind;
  Counter counter;
  const char* name;
};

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
};
static_assert(std::size(KINDS) == KIND_COUNT);

const char* counter_name(Counter c) {
  switch (c) {
    case Counter::income:
      return "income request";
    case Counter::list:
      return "list request";
    case Counter::cancel:
      return "cancel request";
    case Counter::claim:
      return "claim";
    case Counter::report:
      return "report";
    case Counter::cycle:
      return "cycle";
    case Counter::write:
      return "durable write";
  }
  return "?";
}

std::string kopecks(double amount) { return std::to_string(std::llround(amount * 100)); }

// The receipt id a report path names: "/api/agent/receipts/<id>/result".
std::string id_of_path(const std::string& path) {
  const std::string head = "/api/agent/receipts/";
  if (path.rfind(head, 0) != 0) return "";
  auto end = path.find('/', head.size());
  return path.substr(head.size(), end == std::string::npos ? std::string::npos : end - head.size());
}

http::Response answer(long status, std::string body, std::string type = "application/json") {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers["content-type"] = std::move(type);
  return r;
}

IssueResult no_answer(bool maybe_sent) {
  IssueResult r;
  r.error = "network";
  r.uncertain = maybe_sent;
  r.unreachable = true;
  return r;
}

}  // namespace

Counter counter_of(Kind kind) { return KINDS[static_cast<int>(kind)].counter; }
const char* name_of(Kind kind) { return KINDS[static_cast<int>(kind)].name; }

std::string describe(const Fault& f) {
  std::string out =
      std::string(name_of(f.kind)) + " at " + counter_name(counter_of(f.kind)) + " " + std::to_string(f.at);
  if (f.arg != 0) out += " (" + std::to_string(f.arg) + ")";
  return out;
}

std::string Job::content() const { return name + "|" + kopecks(amount) + "|" + paid_at; }

World::World(Habits habits, std::vector<Fault> faults) : habits_(habits), faults_(std::move(faults)) {}

void World::note(const std::string& line) {
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "[%+9.0f s] ", true_ - 1'781'000'000);
  trace_.push_back(stamp + line);
}

void World::pass(double seconds) {
  wall_ += seconds;
  true_ += seconds;
  ticks_ += seconds;
}

void World::set_clock(double by) {
  wall_ += by;
  note("clock set " + std::to_string(static_cast<long long>(by / 60)) + " min");
}

void World::calm() {
  calm_ = true;
  note("quiet phase: faults off");
}

std::optional<Fault> World::take(Counter counter) {
  const int n = ++counts_[counter];
  ++steps_;
  if (calm_) return std::nullopt;
  for (const Fault& f : faults_)
    if (counter_of(f.kind) == counter && f.at == n) {
      note("fault: " + describe(f));
      return f;
    }
  return std::nullopt;
}

int World::begin_cycle() {
  int off_hours = 0;
  if (auto f = take(Counter::cycle)) {
    const double minutes = f->arg * 60.0;
    switch (f->kind) {
      case Kind::pending_outage:
        cabinet_out_until_ = true_ + minutes;
        break;
      case Kind::npd_outage:
        npd_out_until_ = true_ + minutes;
        break;
      case Kind::income_outage:
        income_out_until_ = true_ + minutes;
        break;
      case Kind::off:
        off_hours = f->arg;
        break;
      case Kind::clock_jump:
        set_clock(minutes);
        break;
      case Kind::annul:
        for (const Job& j : jobs_)
          if (j.status == "registered" && !to_annul_.count(j.id)) {
            to_annul_.insert(j.id);
            note("seller annuls " + j.id);
            break;
          }
        break;
      default:
        break;
    }
  }
  return off_hours;
}

void World::sign_out() {
  if (!signed_in()) return;
  signed_out_until_ = true_ + 3600;
  note("session dropped: the seller signs in again in an hour");
}

bool World::idle() const {
  if (!to_annul_.empty()) return false;
  for (const Job& j : jobs_)
    if (j.offered_from <= true_ && j.status.empty() && j.owner != Job::Owner::other && !j.gone) return false;
  return true;
}

long long World::skip(double cycle, double until) {
  const int done = counts_[Counter::cycle];
  long long next = -1;  // the last cycle that may be skipped
  if (!calm_)
    for (const Fault& f : faults_)
      if (counter_of(f.kind) == Counter::cycle && f.at > done && (next < 0 || f.at - 1 < next)) next = f.at - 1;
  double to = until;
  for (const Job& j : jobs_)
    if (j.offered_from > true_) to = std::min(to, j.offered_from);
  long long n = static_cast<long long>((to - true_) / cycle) - 1;
  if (next >= 0) n = std::min(n, next - done);
  if (n <= 0) return 0;
  counts_[Counter::cycle] += static_cast<int>(n);
  pass(static_cast<double>(n) * cycle);
  return n;
}

void World::offer(Job job) {
  note("job " + job.id + " offered: " + job.content());
  jobs_.push_back(std::move(job));
}

Job* World::job_of_path(const std::string& path) {
  const std::string id = id_of_path(path);
  for (Job& j : jobs_)
    if (j.id == id) return &j;
  return nullptr;
}

json::Json World::pending() {
  ++steps_;
  if (out(cabinet_out_until_)) throw http::RequestError("cabinet down", false);
  json::Json list = json::Json::array();
  for (const Job& j : jobs_) {
    if (j.gone || j.owner == Job::Owner::other || !j.status.empty() || j.offered_from > true_) continue;
    json::Json doc = json::Json::object();
    doc["id"] = j.id;
    doc["amount"] = j.amount;
    doc["description"] = j.name;
    if (!j.paid_at.empty()) doc["paid_at"] = j.paid_at;
    list.push_back(std::move(doc));
  }
  json::Json out = json::Json::object();
  out["receipts"] = std::move(list);
  out["inn"] = inn;
  return out;
}

long World::claim(const std::string& id) {
  auto f = take(Counter::claim);
  if (out(cabinet_out_until_)) throw http::RequestError("cabinet down", false);
  Job* job = nullptr;
  for (Job& j : jobs_)
    if (j.id == id) job = &j;
  if (!job) return 404;
  if (f && f->kind == Kind::job_gone && job->owner == Job::Owner::none) job->gone = true;
  if (f && f->kind == Kind::claim_held && job->owner == Job::Owner::none) job->owner = Job::Owner::other;
  if (f && f->kind == Kind::claim_lost_before) throw http::RequestError("lost", true);
  if (f && f->kind == Kind::claim_5xx_before) return 502;
  if (job->gone) return f && f->arg % 2 ? 410 : 404;
  if (job->owner == Job::Owner::other) return 409;
  if (job->owner == Job::Owner::none) {
    job->owner = Job::Owner::us;
    note("cabinet: " + id + " claimed by us");
  }
  if (f && f->kind == Kind::claim_lost_after) throw http::RequestError("lost", true);
  if (f && f->kind == Kind::claim_5xx_after) return 500;
  return 200;
}

long World::deliver(const std::string& path, const json::Ordered& body) {
  auto f = take(Counter::report);
  if (out(cabinet_out_until_)) throw http::RequestError("cabinet down", false);
  if (f && f->kind == Kind::report_lost_before) throw http::RequestError("lost", true);
  if (f && f->kind == Kind::report_5xx) return 503;
  long status = 404;
  const std::string id = id_of_path(path);
  const bool cancel = path.size() > 14 && path.compare(path.size() - 14, 14, "/cancel-result") == 0;
  if (cancel) {
    status = to_annul_.erase(id) ? 200 : 409;
    note("cabinet: annulment of " + id + " reported: " + json::dump(body));
  } else if (Job* job = job_of_path(path); job && job->owner == Job::Owner::other) {
    status = 409;  // another agent holds the claim: its result is not ours to give
    note("cabinet: result of " + id + " refused, another agent holds it: " + json::dump(body));
  } else if (job) {
    const std::string st =
        body.contains("status") && body["status"].is_string() ? body["status"].get<std::string>() : "";
    job->statuses.push_back(st);
    note("cabinet: result of " + id + ": " + json::dump(body));
    if (job->status.empty()) {
      job->status = st;
      if (body.contains("error") && body["error"].is_string()) job->error = body["error"].get<std::string>();
      if (body.contains("provider_id") && body["provider_id"].is_string())
        job->provider_id = body["provider_id"].get<std::string>();
      status = 200;
    } else {
      status = 409;  // a result was taken already
    }
  }
  if (f && f->kind == Kind::report_lost_after) throw http::RequestError("lost", true);
  return status;
}

std::vector<json::Json> World::cancellations() {
  ++steps_;
  if (out(cabinet_out_until_)) throw http::RequestError("cabinet down", false);
  std::vector<json::Json> out;
  for (const Job& j : jobs_)
    if (to_annul_.count(j.id)) {
      json::Json doc = json::Json::object();
      doc["id"] = j.id;
      doc["provider_id"] = j.provider_id;
      out.push_back(std::move(doc));
    }
  return out;
}

long World::annulled(const std::string& path, const json::Ordered& body) { return deliver(path, body); }

std::string World::content_of(const Income& income) const {
  return normal_name(income.name) + "|" + kopecks(income.amount) + "|" +
         (income.operation_time.is_string() ? income.operation_time.get<std::string>() : std::string());
}

bool World::repeat(const Income& income) const {
  const std::string content = content_of(income);
  for (const Registered& r : registered_) {
    if (habits_.repeat_by_second && r.request_time == income.request_time) return true;
    if (habits_.repeat_by_content && !r.annulled && r.content == content) return true;
  }
  return false;
}

IssueResult World::income(const Income& income, const std::string& inn_used) {
  auto f = take(Counter::income);
  const Kind k = f ? f->kind : Kind::annul;  // annul: no income fault
  if (out(npd_out_until_)) return no_answer(false);
  if (k == Kind::income_not_sent) return no_answer(false);
  if (k == Kind::income_lost_before) return no_answer(true);
  if (k == Kind::session_refused) {
    IssueResult r;
    r.error = "token_expired";
    return r;
  }
  if (out(income_out_until_)) return income_result(answer(503, R"({"message":"Сервис недоступен"})"), inn_used);
  if (k == Kind::income_5xx_before) return income_result(answer(500, R"({"message":"Внутренняя ошибка"})"), inn_used);
  if (k == Kind::income_429) {
    auto a = answer(429, R"({"message":"Too many requests"})");
    a.headers["retry-after"] = std::to_string(habits_.retry_after_s);
    return income_result(a, inn_used);
  }
  if (k == Kind::income_foreign)
    return income_result(answer(200, "<html>Доступ ограничен</html>", "text/html"), inn_used);
  if (repeat(income)) {
    note("npd: income refused as a repeat: " + content_of(income) + " at " + income.request_time);
    return income_result(answer(400, R"({"code":"receipt.duplication","message":"Такой чек уже зарегистрирован"})"),
                         inn_used);
  }
  Registered reg;
  reg.uuid = "u" + std::to_string(uuid_next_++);
  reg.content = content_of(income);
  reg.request_time = income.request_time;
  reg.operation_time = income.operation_time;
  reg.name = income.name;
  reg.amount = income.amount;
  reg.registered_at = true_;
  reg.listed_from = true_ + habits_.list_lag_s + (k == Kind::income_late ? f->arg * 60.0 : 0);
  registered_.push_back(reg);
  note("npd: income " + reg.uuid + " registered: " + reg.content + " at " + reg.request_time);
  if (k == Kind::income_lost_after) return no_answer(true);
  if (k == Kind::income_5xx_after) return income_result(answer(502, "<html>Bad gateway</html>", "text/html"), inn_used);
  if (k == Kind::income_no_id) return income_result(answer(200, "{}"), inn_used);
  return income_result(answer(200, R"({"approvedReceiptUuid":")" + reg.uuid + "\"}"), inn_used);
}

IncomeList World::incomes(long long from_ms, long long to_ms, ReceiptType type) {
  auto f = take(Counter::list);
  IncomeList list;
  if (out(npd_out_until_) || (f && f->kind == Kind::list_outage)) {
    list.error = "network";
    list.unreachable = true;
    return list;
  }
  if (f && f->kind == Kind::list_foreign) {
    list.error = "bad_response";
    list.unreachable = true;
    return list;
  }
  if (f && f->kind == Kind::list_error) {
    list.error = "Неверный запрос";
    return list;
  }
  for (const Registered& r : registered_) {
    if (r.listed_from > true_) continue;
    if (type == ReceiptType::cancelled && !r.annulled) continue;
    // Filtered on the operation time the income carries, else its request time.
    std::optional<long long> at;
    if (r.operation_time.is_string()) at = parse_instant(r.operation_time.get<std::string>());
    if (!at) at = parse_instant(r.request_time);
    if (!at || *at < from_ms || *at > to_ms) continue;
    json::Json item = json::Json::object();
    item["approvedReceiptUuid"] = r.uuid;
    item["name"] = r.name;
    item["operationTime"] = r.operation_time.is_string() ? r.operation_time : json::Json(r.request_time);
    item["requestTime"] = r.request_time;
    item["registerTime"] = msk_time(static_cast<long long>(r.registered_at));
    item["totalAmount"] = r.amount;
    item["cancellationInfo"] = r.annulled ? json::Json{{"comment", "Возврат средств"}} : json::Json();
    list.items.push_back(std::move(item));
  }
  return list;
}

IssueResult World::cancel(const std::string& uuid) {
  take(Counter::cancel);
  if (out(npd_out_until_)) return no_answer(true);
  for (Registered& r : registered_)
    if (r.uuid == uuid) {
      if (!r.annulled) note("npd: income " + uuid + " annulled");
      r.annulled = true;
      return IssueResult{true, "", "", ""};
    }
  return cancel_result(answer(404, R"({"code":"receipt.id.not.found","message":"Чек с таким ID не зарегистрирован"})"));
}

World::End World::write() {
  auto f = take(Counter::write);
  if (!f) return End::none;
  return f->kind == Kind::crash_torn ? End::torn : End::before;
}

}  // namespace kvitor::sim
