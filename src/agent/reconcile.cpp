#include "agent/reconcile.h"

#include "agent/paths.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace kvitor {
namespace {

std::optional<long long> instant_of(const json::Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return parse_instant(value->get_ref<const std::string&>());
}

std::optional<long long> kopecks(const json::Json* value) {
  auto amount = parse_amount(value);
  if (!amount) return std::nullopt;
  return std::llround(*amount * 100);
}

bool near(std::optional<long long> a, std::optional<long long> b, long long slack_ms) {
  return a && b && std::llabs(*a - *b) <= slack_ms;
}

// The operation time sent, when it reads as an instant.
std::optional<long long> sent_operation_time(const InFlight& r) {
  return r.operation_time.is_string() ? parse_instant(r.operation_time.get_ref<const std::string&>())
                                      : std::nullopt;
}

bool same_name(const InFlight& r, const json::Json& income) {
  if (json::text(income, "name") == r.name) return true;
  const json::Json* services = json::member(income, "services");
  return services && services->is_array() && services->size() == 1 && json::text((*services)[0], "name") == r.name;
}

}  // namespace

std::optional<Income> InFlight::income() const {
  if (!amount) return std::nullopt;
  return Income{name, *amount, operation_time, request_time};
}

json::Ordered InFlight::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["job"] = job;
  o["path"] = path;
  o["inn"] = inn;
  o["amount"] = amount ? json::Ordered(*amount) : json::Ordered(nullptr);
  o["amount_text"] = amount_text;
  o["name"] = name;
  o["operationTime"] = json::Ordered::parse(json::dump(operation_time));
  o["requestTime"] = request_time;
  o["sent_at"] = sent_at;
  if (!error.empty()) o["error"] = error;
  return o;
}

std::optional<InFlight> InFlight::from_json(const json::Ordered& doc) {
  if (!doc.is_object()) return std::nullopt;
  json::Json d = json::Json::parse(json::dump(doc));
  InFlight r;
  r.job = json::text(d, "job");
  r.path = json::text(d, "path");
  if (r.job.empty() || r.path.empty()) return std::nullopt;
  r.inn = json::text(d, "inn");
  const json::Json* amount = json::member(d, "amount");
  if (amount && amount->is_number()) r.amount = amount->get<double>();
  r.amount_text = json::text(d, "amount_text");
  r.name = json::text(d, "name");
  const json::Json* op = json::member(d, "operationTime");
  r.operation_time = op ? *op : json::Json(nullptr);
  r.request_time = json::text(d, "requestTime");
  const json::Json* at = json::member(d, "sent_at");
  r.sent_at = at && at->is_number() ? at->get<double>() : 0;
  r.error = json::text(d, "error");
  return r;
}

InFlight record_for(const std::string& job_id, const std::string& path, const std::string& inn,
                   const json::Json& job, double now) {
  InFlight r;
  r.job = job_id;
  r.path = path;
  r.inn = inn;
  r.amount_text = json::text(job, "amount");
  r.sent_at = now;
  if (auto income = income_of(job)) {
    r.amount = income->amount;
    r.name = income->name;
    r.operation_time = income->operation_time;
    r.request_time = income->request_time;
  }
  return r;
}

std::optional<std::pair<long long, long long>> lookup_window(const std::vector<InFlight>& records) {
  std::optional<std::pair<long long, long long>> window;
  for (const auto& r : records) {
    if (!r.amount) continue;
    for (auto t : {sent_operation_time(r), parse_instant(r.request_time),
                   std::optional<long long>(std::llround(r.sent_at * 1000))}) {
      if (!t) continue;
      if (!window) window = std::pair{*t, *t};
      window->first = std::min(window->first, *t);
      window->second = std::max(window->second, *t);
    }
  }
  if (window) {
    window->first -= LOOKUP_MARGIN_MS;
    window->second += LOOKUP_MARGIN_MS;
  }
  return window;
}

bool matches(const InFlight& r, const json::Json& income) {
  if (!r.amount || !income.is_object() || !same_name(r, income)) return false;
  if (kopecks(json::member(income, "totalAmount")) != std::llround(*r.amount * 100)) return false;
  if (auto sent = sent_operation_time(r)) return near(instant_of(json::member(income, "operationTime")), sent, 999);
  // No operation time of ours: «Мой налог» put in one of its own, so the request time decides.
  auto requested = parse_instant(r.request_time);
  return near(instant_of(json::member(income, "requestTime")), requested, REQUEST_TIME_SLACK_MS) ||
         near(instant_of(json::member(income, "operationTime")), requested, REQUEST_TIME_SLACK_MS);
}

std::optional<std::size_t> match_income(const InFlight& record, const std::vector<json::Json>& incomes,
                                        const std::set<std::string>& taken) {
  std::optional<std::size_t> best;
  std::optional<long long> best_registered;
  for (std::size_t i = 0; i < incomes.size(); ++i) {
    std::string id = json::text(incomes[i], "approvedReceiptUuid");
    if (id.empty() || taken.count(id) || !matches(record, incomes[i])) continue;
    auto registered = instant_of(json::member(incomes[i], "registerTime"));
    if (!best || (registered && (!best_registered || *registered > *best_registered))) {
      best = i;
      best_registered = registered;
    }
  }
  return best;
}

// ---- the file ----

InFlightFile::InFlightFile(std::filesystem::path file) : path(file.empty() ? in_flight_file() : std::move(file)) {}

InFlightFile::Doc InFlightFile::_read() {
  if (known_) return *known_;
  Doc doc;
  auto parsed = read_work_file(path, [](const json::Ordered& d) {
    auto it = d.is_object() ? d.find("records") : d.end();
    return it != d.end() && it->is_array();
  });
  if (!parsed) return doc;
  const json::Ordered& records = parsed->at("records");
  for (const auto& r : records) {
    if (auto record = InFlight::from_json(r)) doc.records.push_back(std::move(*record));
    else log::warning("Пропущена повреждённая запись о чеке в " + path.filename().string());
  }
  auto taken = parsed->find("taken");
  if (taken != parsed->end() && taken->is_array()) {
    for (const auto& t : *taken) {
      if (!t.is_object()) continue;
      auto uuid = t.find("uuid");
      auto at = t.find("at");
      if (uuid != t.end() && uuid->is_string() && at != t.end() && at->is_number())
        doc.taken.emplace_back(uuid->get<std::string>(), at->get<double>());
    }
  }
  known_ = doc;
  return doc;
}

void InFlightFile::_write(Doc doc) {
  double oldest = static_cast<double>(std::time(nullptr)) - TAKEN_KEEP;
  auto first_kept = std::find_if(doc.taken.begin(), doc.taken.end(), [&](const auto& t) { return t.second >= oldest; });
  bool pruned = first_kept != doc.taken.begin();
  doc.taken.erase(doc.taken.begin(), first_kept);
  // The taken ids are in the order they came: append the new ones to what was written before.
  if (pruned || !known_ || taken_written_ > doc.taken.size()) {
    taken_text_.clear();
    taken_written_ = 0;
  }
  for (; taken_written_ < doc.taken.size(); ++taken_written_) {
    const auto& [uuid, at] = doc.taken[taken_written_];
    if (!taken_text_.empty()) taken_text_ += ", ";
    taken_text_ += "{\"uuid\": " + json::dump(json::Json(uuid)) + ", \"at\": " + json::dump(json::Json(at)) + "}";
  }
  std::string text = "{\"records\": [";
  for (std::size_t i = 0; i < doc.records.size(); ++i) text += (i ? ", " : "") + json::dump(doc.records[i].to_json());
  text += "], \"taken\": [" + taken_text_ + "]}";
  std::filesystem::path temp = path;
  temp.replace_extension(".tmp");
  known_.reset();  // should the write fail, the file is read again
  files::atomic_replace(path, temp, text, true);
  known_ = std::move(doc);
}

std::vector<InFlight> InFlightFile::records() {
  std::lock_guard<std::mutex> g(lock_);
  return _read().records;
}

std::set<std::string> InFlightFile::taken() {
  std::lock_guard<std::mutex> g(lock_);
  std::set<std::string> ids;
  for (const auto& [uuid, at] : _read().taken) ids.insert(uuid);
  return ids;
}

int InFlightFile::size() {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(_read().records.size());
}

bool InFlightFile::holds(const std::string& report_path) {
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& r : _read().records)
    if (r.path == report_path) return true;
  return false;
}

void InFlightFile::put(const InFlight& record) {
  std::lock_guard<std::mutex> g(lock_);
  Doc doc = _read();
  std::erase_if(doc.records, [&](const InFlight& r) { return r.path == record.path; });
  doc.records.push_back(record);
  _write(doc);
}

void InFlightFile::mark(const std::string& report_path, const std::string& error) {
  std::lock_guard<std::mutex> g(lock_);
  Doc doc = _read();
  for (auto& r : doc.records)
    if (r.path == report_path) r.error = error;
  _write(doc);
}

void InFlightFile::remove(const std::string& report_path, const std::string& taken_uuid) {
  std::lock_guard<std::mutex> g(lock_);
  Doc doc = _read();
  std::erase_if(doc.records, [&](const InFlight& r) { return r.path == report_path; });
  if (!taken_uuid.empty()) doc.taken.emplace_back(taken_uuid, static_cast<double>(std::time(nullptr)));
  _write(doc);
}

}  // namespace kvitor
