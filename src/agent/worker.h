// The work cycle: pulls receipts and annulments, issues them in «Мой налог», keeps every
// result in the outbox until the service has it, and publishes a status record.
#pragma once

#include "agent/fns.h"
#include "agent/server.h"
#include "agent/updates.h"
#include "platform/json.h"
#include "platform/sync.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvitor {

inline constexpr int INTERVAL = 30;  // seconds between cycles at most

// Local calendar date "YYYY-MM-DD" and wall time in seconds.
std::string local_date();
double now_seconds();

struct Status {
  std::string server = "unknown";  // ok, offline, bad_token, inactive, no_token, unknown
  std::string fns = "unknown";     // ok, login_required, paused, unknown
  std::string inn;
  double last_check = 0;
  std::string last_receipt;
  int issued_today = 0;
  int outbox = 0;
  std::string message;
  std::optional<UpdateNotice> update;
  std::string day = local_date();
};

// A job from one of the service's lists that the cycle acts on: its id as text (never empty)
// and the job as it came.
struct Job {
  std::string id;
  const json::Json* doc;
};
// The receipt jobs of a pending list and the cancellation jobs of a cancellations list, in
// order; jobs without an id are left out, since nothing can be claimed or reported for them.
// Any JSON shape is accepted. The jobs point into the given document.
std::vector<Job> receipt_jobs(const json::Json& pending);
std::vector<Job> cancellation_jobs(const std::vector<json::Json>& cancellations);

// What flush posts for one stored report.
struct Delivery {
  std::string path;
  json::Ordered body;
};

// Reports waiting for the service, in a file that survives crashes and restarts.
class Outbox {
 public:
  explicit Outbox(std::filesystem::path file = {});  // default: outbox_file()

  // The report list of an outbox file's text: anything but a JSON array is an empty list.
  static json::Ordered parse_reports(std::string_view text);
  // Where a stored report goes and its body ({} when absent); nothing when the report has no
  // path to go to, so it can never be delivered.
  static std::optional<Delivery> delivery_of(const json::Ordered& report);

  void add(const std::string& path, const json::Ordered& body);
  // Delivers what it can; returns the number of reports left.
  int flush(AgentApi& api);
  int size();

  std::filesystem::path path;
  std::mutex lock;

 private:
  json::Ordered _read();
  void _write(const json::Ordered& list);
};

class Worker {
 public:
  Worker(std::string server, std::function<void(const Status&)> on_status = {},
         std::shared_ptr<http::Session> http = nullptr, std::shared_ptr<Outbox> outbox = nullptr,
         std::shared_ptr<UpdateChecker> updates = nullptr);
  // Waits for a started loop to end (tests); the agent itself never destroys its worker.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void start();
  void stop();
  void check_now();
  // Returns once no cycle runs; never call it on the window's thread.
  void pause();
  void resume();
  void cycle();

  // Session changes from other threads. A logout wins over a refresh already in flight:
  // the refreshed session is written back only if nobody replaced or removed it meanwhile.
  void forget_session();
  void store_session(const json::Json& session);

  // True once the loop has ended after stop().
  bool wait_finished(std::chrono::milliseconds timeout);

  std::string server;
  std::function<void(const Status&)> on_status;
  std::shared_ptr<http::Session> http;
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<UpdateChecker> updates;
  Status status;
  Event wake, stopped, paused;
  std::mutex lock;  // held for a whole cycle
  std::string warning;
  // Replaceable for tests: wall clock and local date.
  std::function<double()> clock = now_seconds;
  std::function<std::string()> today = local_date;

 private:
  void _loop();
  bool _work(AgentApi& api, json::Json& session, std::uint64_t epoch);
  void _publish(const std::function<void(Status&)>& changes);
  void _save_refreshed(const json::Json& session, std::uint64_t epoch);
  void _expire_session(std::uint64_t epoch);

  std::mutex session_lock_;  // serialises session writes between the worker and the window
  std::atomic<std::uint64_t> session_epoch_{0};
  Event finished_;
  bool started_ = false;
};

}  // namespace kvitor
