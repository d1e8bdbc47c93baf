// Reports waiting for the service: a file that survives crashes and restarts, delivered by
// flush when the service answers.
#pragma once

#include "agent/server.h"
#include "platform/json.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvitor {

// What flush posts for one stored report.
struct Delivery {
  std::string path;
  json::Ordered body;
};

// Reports waiting for the service, in a file that survives crashes and restarts. Only one agent
// writes it (the instance lock), so an object reads the file once and then keeps what it wrote.
class Outbox {
 public:
  // A report refused with 400 or 404 (which a wrong address or a proxy answers as readily as
  // the service) is retried for this long of the agent's running time after its first refusal
  // before it is dropped.
  static constexpr double REFUSED_KEEP = 24 * 3600;

  explicit Outbox(std::filesystem::path file = {});  // default: outbox_file()

  // Whether a path is where a report can go: "/api/agent/receipts/" + one segment + "/result"
  // or "/cancel-result".
  static bool is_report_path(std::string_view path);
  // The receipt segment of a result report's path (as written in it); nothing for any other path.
  static std::optional<std::string> result_segment(std::string_view path);
  // The report list of an outbox file's text: anything but a JSON array is an empty list.
  static json::Ordered parse_reports(std::string_view text);
  // Where a stored report goes and its body ({} when absent); nothing when the report has no
  // path to go to, so it can never be delivered.
  static std::optional<Delivery> delivery_of(const json::Ordered& report);

  // `stamp` names the in-flight record the report settles; it is kept beside the body, which
  // goes to the service as it is.
  void add(const std::string& path, const json::Ordered& body, const std::string& stamp = "");
  // Delivers what it can; returns the number of reports left. The file is written only when that
  // changed something.
  int flush(AgentApi& api);
  // The paths of reports the service refused (dropped) since the last call.
  std::vector<std::string> take_refused();
  int size();
  // The reports waiting, by path: the «Мой налог» id each reports ("" for none) and the stamp of
  // the record it settles ("" for none).
  struct Reported {
    std::string provider_id;
    std::string stamp;
    std::string status;  // the body's "status"
    json::Ordered body;
  };
  std::map<std::string, Reported> reported();

  std::filesystem::path path;
  std::mutex lock;
  // The agent's running time, for the refusals' day (the worker gives its own count); the
  // wall clock only stamps when a report was added.
  std::function<double()> running = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  // Called just before each durable write of the file (a simulator counts them and ends the agent there).
  std::function<void(const std::filesystem::path&)> before_write;
  // Set when a damaged file was set aside: the reports it held are forgotten.
  std::atomic<bool> set_aside{false};

 private:
  std::vector<std::string> refused_;
  // The list as read or last written; read from the file once.
  const json::Ordered& _read();
  // Writes the list and keeps it; should the write fail, the file is read again next time.
  void _write(json::Ordered list);
  std::optional<json::Ordered> known_;
};

}  // namespace kvitor
