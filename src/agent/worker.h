// The work cycle: pulls receipts and annulments, issues them in «Мой налог», keeps every
// result in the outbox until the service has it, and publishes a status record.
#pragma once

#include "agent/answers.h"
#include "agent/in_flight_file.h"
#include "agent/outbox.h"
#include "agent/port.h"
#include "agent/road.h"
#include "agent/waits.h"
#include "agent/updates.h"
#include "platform/json.h"
#include "platform/sync.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kvitor {

inline constexpr int INTERVAL = 30;  // seconds between cycles at most
// «Мой налог» silent this long (running time): the window names the causes the agent cannot see.
inline constexpr double SILENCE_TOLD = 30 * 60;

// The test knob KVITOR_WAIT_SCALE (platform/knobs.h), a factor in (0, 1] read once, for tests
// that cannot wait minutes; anything else (and unset) is 1. The shell alone reads it.
double wait_scale();
// A wait of the table in waits.h, scaled.
double scaled(double seconds);
// The agent's own waits: the table scaled by wait_scale(), the exchange as the «Мой налог» client
// runs it.
Waits live_waits();

// Local calendar date "YYYY-MM-DD" and wall time in seconds.
std::string local_date();
double now_seconds();
// Seconds of a clock that only moves forward, for running time.
double steady_seconds();

struct Status {
  std::string server = "unknown";  // ok, offline, bad_token, inactive, no_token, unknown
  std::string fns = "unknown";     // ok, login_required, paused, offline («Мой налог» not answering), unknown
  std::string inn;
  double last_check = 0;
  std::string last_receipt;
  int issued_today = 0;
  int outbox = 0;
  int reconcile = 0;  // receipts claimed and not yet reported (waiting for «Мой налог» or a look-up)
  int claims = 0;     // receipts whose claim the service has not yet confirmed
  std::string message;
  // Receipts reported failed because «Мой налог» could not tell whether it holds their income,
  // as the seller finds them there (amount, time, name): the seller should look them up.
  std::vector<std::string> check;
  std::optional<UpdateNotice> update;
  std::string day = local_date();
  bool operator==(const Status&) const = default;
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

class Worker {
 public:
  Worker(std::string server, std::function<void(const Status&)> on_status = {},
         std::shared_ptr<http::Session> http = nullptr, std::shared_ptr<Outbox> outbox = nullptr,
         std::shared_ptr<UpdateChecker> updates = nullptr, std::shared_ptr<InFlightFile> in_flight = nullptr);
  // A worker whose every request, durable write and clock goes through `port` (no update checks).
  explicit Worker(std::shared_ptr<Port> port, std::function<void(const Status&)> on_status = {});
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
  std::shared_ptr<InFlightFile> in_flight;
  Status status;
  Event wake, stopped, paused;
  std::mutex lock;  // held for a whole cycle
  std::string warning;
  // Replaceable for tests: wall clock and local date.
  std::function<double()> clock = now_seconds;
  std::function<std::string()> today = local_date;
  // Running time: a clock that setting the date does not move.
  std::function<double()> ticks = steady_seconds;

 private:
  void _loop();
  void _guarded(const json::Json* session, std::uint64_t epoch);
  void _publish_cycle(Cycle outcome, bool logged_out);
  // The one place a verdict is acted on: «Мой налог» marked down, the session ended. Returns the
  // verdict's cycle.
  Cycle _act(const CycleVerdict& verdict, std::uint64_t epoch);
  // The cabinet did not answer: the status says so, and the next cycle asks again.
  void _cabinet_down();
  Cycle _work(json::Json& session, std::uint64_t epoch);
  // A light request while «Мой налог» is down, when its wait is over: good when it answers.
  Cycle _npd_back(std::uint64_t epoch);
  // Records past their time limits are reported or dropped; the flush that follows delivers them.
  void _limits(const std::string& inn);
  Cycle _reconcile(const json::Json& session, const std::string& expected, std::uint64_t epoch);
  // The posting records' incomes, in one read of the list over their merged windows.
  struct Looked {
    Cycle outcome = Cycle::go_on;
    bool listed = true;
    std::vector<json::Json> items;
  };
  Looked _look_up(const std::vector<InFlight>& posting, std::uint64_t epoch);
  Cycle _new_jobs(const json::Json& pending, const std::string& inn, const std::string& expected,
                    std::uint64_t epoch);
  Cycle _cancellations(std::uint64_t epoch);
  // One annulment: looked for among the annulled incomes first when an earlier try may have been
  // carried out, then asked for; `kept`: it waits in the in-flight file already.
  Cycle _annul(const json::Json& job, Annulment annulment, bool kept, std::uint64_t epoch);
  void _report_annulment(const Annulment& annulment, const std::string& receipt, bool kept, const std::string& error);
  // Takes a record along its road from an event: each step's record written before its
  // effects, each request's answer the next event, until a step asks for nothing.
  Cycle _drive(InFlight record, road::Event event, road::Facts facts, std::uint64_t epoch);
  // Performs a step's effects but its request; a flush is only noted when `flush` is given.
  Cycle _perform(const road::Step& step, std::uint64_t epoch, bool* flush = nullptr);
  // The request a step asks for, made: its answer as the next event; `after` is what the answer
  // means for the cycle once the road has taken it in (a claim without an answer ends it).
  std::optional<road::Event> _ask(const road::Step& step, CycleVerdict& after);
  // A read list's event for a record, with the found income's print link.
  road::Event _looked_up(const InFlight& record, const std::vector<json::Json>& incomes,
                         const std::set<std::string>& taken, double looked_run, long long forgotten,
                         std::optional<Doubt> doubt, const std::vector<InFlight>& others);
  // The request time for the next income: a second later than any before it.
  std::string _request_time();
  // The agent's running count now: the file's, plus what ran since the cycle began.
  double _run();
  // Counts an answer that said nothing of its job: the second of them in a row in a cycle says
  // that «Мой налог» itself is in trouble.
  CycleVerdict _said_nothing(const std::string& why, double retry_after);
  // A reported job the cabinet offers again: its own report goes once more (never a claim or an
  // income), and a refused one is named for the seller.
  void _offered_again(const std::string& job, const std::string& path, const Memory& memory, bool doubt, double run);
  void _report_issued(const InFlight& record, const std::string& id, const std::string& url);
  void _report_failed(const InFlight& record, const std::string& error);
  void _settle_reported();
  void _retake(const std::map<std::string, Outbox::Reported>& reported, const std::set<std::string>& open);
  // Adds the running time since the last cycle to every open record.
  void _tick();
  void _mark_down(const std::string& why, double retry_after);
  void _mark_up();
  void _note(const std::string& text);
  void _publish(const std::function<void(Status&)>& changes);
  void _save_refreshed(const json::Json& session, std::uint64_t epoch);
  // A failed durable write said in the seller's words, logged once while it stays the same.
  void _write_failed(const std::exception& e, const std::string& what = "");
  void _expire_session(std::uint64_t epoch);

  std::shared_ptr<Port> port_;
  Waits waits_ = live_waits();
  long long last_request_ = 0;  // the last income request's time, Unix seconds
  std::string note_;  // the last reason logged for incomes left waiting, so it is logged once
  // «Мой налог» not answering: nothing is claimed until a light request gets an answer.
  // Measured on the monotonic clock (ticks), never the wall clock.
  struct Down {
    bool down = false;
    double since = 0;      // when it stopped answering
    double next_try = 0;
    std::size_t step = 0;  // into BACKOFF
    std::string why;
  };
  Down npd_;
  int said_nothing_ = 0;  // answers in a row in this cycle that said nothing of their job
  // A refreshed session whose save failed: used, and saved again, while nobody replaced the one
  // in the vault (its retired refresh token must never be sent again).
  std::optional<json::Json> refreshed_;
  std::uint64_t refreshed_epoch_ = 0;
  std::string write_problem_;  // the last failed write, as the status says it
  // Failed writes logged since writes last went through: each is logged once until they do.
  std::set<std::string> write_problems_;
  bool write_failed_ = false;  // a durable write failed in this cycle
  bool probe_ = false;         // one failed in the previous cycle: the folder is tried first
  // The data folder takes no write: nothing is asked of «Мой налог» whose result could not be kept.
  void _held(const json::Json* session, const std::exception& e);
  std::set<std::string> settled_;  // report paths settled in this cycle
  std::set<std::string> again_;    // report paths sent again in this run
  // Report paths whose step (claim, income or look-up) this run has tried: no limit ends a record
  // before that, however long it was open before the start.
  std::set<std::string> tried_;
  std::set<std::string> taken_;  // income ids reported, as the cycle's look-up matches against them
  std::optional<double> last_tick_;
  struct ToCheck {
    std::string path;  // the receipt's report path
    std::string text;
    double since = 0;  // ticks
  };
  std::vector<ToCheck> check_;
  // Names a receipt for the seller to check in «Мой налог» (the window's list), shown with `at`.
  void _check_later(const InFlight& record, double at);
  std::vector<std::string> _check_texts();
  // Open records by whom they wait for: «Мой налог» (claimed, posting) or the service (claiming),
  // shown in the status.
  struct Waiting {
    int npd = 0;
    int kvitor = 0;
    bool none() const { return npd == 0 && kvitor == 0; }
  };
  // Publishes them with any other changes; returns them.
  Waiting _publish_waiting(const std::function<void(Status&, const Waiting&)>& more = {});
  std::mutex session_lock_;  // serialises session writes between the worker and the window
  std::atomic<std::uint64_t> session_epoch_{0};
  Event finished_;
  bool started_ = false;
};

}  // namespace kvitor
