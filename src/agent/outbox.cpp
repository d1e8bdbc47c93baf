#include "agent/outbox.h"

#include "agent/answers.h"

#include "agent/paths.h"
#include "platform/files.h"
#include "platform/log.h"

#include <utility>

namespace kvitor {

Outbox::Outbox(std::filesystem::path file) : path(file.empty() ? outbox_file() : std::move(file)) {}

json::Ordered Outbox::parse_reports(std::string_view text) {
  auto list = json::parse_ordered(text);
  if (!list || !list->is_array()) return json::Ordered::array();
  return std::move(*list);
}

namespace {

// The receipt segment and the tail of a report path; nothing when it is not one.
std::optional<std::pair<std::string_view, std::string_view>> report_parts(std::string_view p) {
  static constexpr std::string_view PREFIX = "/api/agent/receipts/";
  if (p.substr(0, PREFIX.size()) != PREFIX) return std::nullopt;
  std::string_view rest = p.substr(PREFIX.size());
  // The id ends at the first slash and the rest must be a known tail:
  // "/api/agent/receipts/42/result" gives "42" and "/result", while ".../4/2/result" leaves
  // "/2/result" and is refused.
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view id = rest.substr(0, slash), tail = rest.substr(slash);
  if (tail != "/result" && tail != "/cancel-result") return std::nullopt;
  // A dot segment, "?" or "#" would make the URL point somewhere other than this receipt. Bytes
  // are read as unsigned, so UTF-8 letters do not count as control characters.
  if (id.empty() || id == "." || id == "..") return std::nullopt;
  for (unsigned char c : id)
    if (c <= 0x20 || c == 0x7f || c == '?' || c == '#' || c == '\\') return std::nullopt;
  return std::pair{id, tail};
}

}  // namespace

bool Outbox::is_report_path(std::string_view p) { return report_parts(p).has_value(); }

std::optional<std::string> Outbox::result_segment(std::string_view p) {
  auto parts = report_parts(p);
  if (!parts || parts->second != "/result") return std::nullopt;
  return std::string(parts->first);
}

std::optional<Delivery> Outbox::delivery_of(const json::Ordered& report) {
  if (!report.is_object()) return std::nullopt;
  auto p = report.find("path");
  if (p == report.end() || !p->is_string() || !is_report_path(p->get_ref<const std::string&>())) return std::nullopt;
  auto b = report.find("body");
  return Delivery{*p, b != report.end() ? *b : json::Ordered::object()};
}

const json::Ordered& Outbox::_read() {
  if (known_) return *known_;
  const bool existed = files::exists(path);
  auto list = read_work_file(path, [](const json::Ordered& doc) { return doc.is_array(); });
  if (!list && existed && !files::exists(path)) set_aside = true;
  known_ = list ? std::move(*list) : json::Ordered::array();
  return *known_;
}

void Outbox::_write(json::Ordered list) {
  std::filesystem::path temp = path;
  temp.replace_extension(".tmp");
  known_.reset();  // should the write fail, the file is read again
  if (before_write) before_write(path);
  try {
    files::atomic_replace(path, temp, json::dump(list));
  } catch (const std::system_error& e) {
    throw files::WriteFailure(e, path);
  }
  known_ = std::move(list);
}

void Outbox::add(const std::string& report_path, const json::Ordered& body, const std::string& stamp) {
  std::lock_guard<std::mutex> g(lock);
  json::Ordered list = _read();  // a copy: the one kept stays as the file has it until written
  json::Ordered entry = json::Ordered::object();
  entry["path"] = report_path;
  entry["body"] = body;
  if (!stamp.empty()) entry["record"] = stamp;
  entry["added"] = static_cast<std::int64_t>(std::time(nullptr));
  list.push_back(std::move(entry));
  _write(std::move(list));
}

int Outbox::flush(AgentApi& api) {
  std::lock_guard<std::mutex> g(lock);
  if (_read().empty()) return 0;
  json::Ordered list = _read();
  json::Ordered kept = json::Ordered::array();
  bool offline = false, changed = false;
  for (auto& report : list) {
    if (offline) {
      kept.push_back(std::move(report));
      continue;
    }
    auto delivery = delivery_of(report);
    if (!delivery) {
      // A report with nowhere to go can never be delivered; keeping it would block nothing but grow.
      log::warning("Пропущен повреждённый отчёт в очереди");
      changed = true;
      continue;
    }
    const std::string report_path = delivery->path;
    try {
      auto answer = api.request(report_path, "POST", std::move(delivery->body), 30);
      long s = answer.status;
      if (s == 200) {
        // A page of somebody else in front of the cabinet took nothing: tried again next time.
        if (cabinet_speaks(answer))
          changed = true;
        else
          kept.push_back(std::move(report));
        continue;
      }
      auto refused = [&] {
        log::warning("Сервер отклонил отчёт " + report_path + ": " + std::to_string(s));
        refused_.push_back(report_path);
        changed = true;
      };
      if (s == 409 || s == 422) {  // the service's own verdict on this report
        refused();
        continue;
      }
      if (s == 400 || s == 404) {
        // May be a wrong address or a proxy's page rather than the service: keep trying for a day
        // of running time. A stamp from another count (an earlier version's date, a running
        // count started afresh) counts from now.
        const double now = running();
        auto since = report.find("refused_run");
        double first = since != report.end() && since->is_number() ? since->get<double>() : now;
        if (first > now) first = now;
        if (now - first > REFUSED_KEEP) {
          refused();
          continue;
        }
        if (since == report.end() || since->get<double>() != first) {
          report["refused_run"] = first;
          report.erase("refused_since");
          changed = true;
        }
      }
      kept.push_back(std::move(report));
    } catch (const http::RequestError&) {
      offline = true;
      kept.push_back(std::move(report));
    }
  }
  const int left = static_cast<int>(kept.size());
  if (changed) _write(std::move(kept));
  return left;
}

std::vector<std::string> Outbox::take_refused() {
  std::lock_guard<std::mutex> g(lock);
  return std::exchange(refused_, {});
}

int Outbox::size() {
  std::lock_guard<std::mutex> g(lock);
  // Damaged entries count too, until a flush drops them.
  return static_cast<int>(_read().size());
}

std::map<std::string, Outbox::Reported> Outbox::reported() {
  std::lock_guard<std::mutex> g(lock);
  std::map<std::string, Reported> out;
  for (const auto& report : _read()) {
    auto delivery = delivery_of(report);
    if (!delivery) continue;
    Reported r;
    r.body = delivery->body;
    if (delivery->body.is_object()) {
      auto p = delivery->body.find("provider_id");
      if (p != delivery->body.end() && p->is_string()) r.provider_id = p->get<std::string>();
      auto st = delivery->body.find("status");
      if (st != delivery->body.end() && st->is_string()) r.status = st->get<std::string>();
    }
    auto stamp = report.find("record");
    if (stamp != report.end() && stamp->is_string()) r.stamp = stamp->get<std::string>();
    // Keyed by path, so of two waiting reports for the same path the later added one wins.
    out[delivery->path] = std::move(r);
  }
  return out;
}

}  // namespace kvitor
