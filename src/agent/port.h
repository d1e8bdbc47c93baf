// Everything the work cycle reaches outside itself: the vault, the cabinet, «Мой налог», the
// durable files and the clocks. The agent runs on LivePort; a simulated world can stand in for
// all of it, and count every durable write.
#pragma once

#include "agent/fns.h"
#include "agent/outbox.h"
#include "agent/in_flight_file.h"
#include "agent/server.h"
#include "platform/http.h"
#include "platform/json.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kvitor {

class Port {
 public:
  virtual ~Port() = default;

  // ---- the vault
  virtual std::string token() = 0;  // the agent's token; "" when none
  virtual std::optional<json::Json> session() = 0;  // the seller's session; nothing when none
  virtual void save_session(const json::Json& session) = 0;
  virtual void remove_session() = 0;

  // ---- the cabinet. Binds the calls that follow to the agent's token. They throw as AgentApi
  // does: ServerError for pending and cancellations, http::RequestError (with `sent`) when no
  // answer came, json::ParseError for a 200 that is not JSON.
  virtual void connect(const std::string& token) = 0;
  virtual json::Json pending() = 0;
  virtual std::vector<json::Json> cancellations() = 0;
  // The claim's answer, whole: who gave it decides as much as its status (claim_event).
  virtual http::Response claim(const std::string& job) = 0;
  virtual void heartbeat(const std::string& mode) = 0;
  // Delivers the outbox's reports it can; the number left.
  virtual int flush() = 0;

  // ---- «Мой налог», with a session that a token refresh changes in place (`on_refresh` keeps
  // the refreshed one). Never throws for HTTP trouble: the answers say it.
  virtual void sign_in(json::Json& session, std::function<void(const json::Json&)> on_refresh) = 0;
  virtual IssueResult income(const Income& income) = 0;
  virtual IncomeList incomes(long long from_ms, long long to_ms, ReceiptType type = ReceiptType::registered) = 0;
  virtual IssueResult cancel(const json::Json& job) = 0;

  // ---- the outbox file
  virtual void outbox_add(const std::string& path, const json::Ordered& body, const std::string& stamp) = 0;
  virtual int outbox_size() = 0;
  virtual std::map<std::string, Outbox::Reported> outbox_reported() = 0;
  // True once after a damaged outbox file was set aside.
  virtual bool outbox_set_aside() = 0;
  // The paths of reports the cabinet refused since the last call.
  virtual std::vector<std::string> outbox_refused() = 0;

  // ---- the data folder
  // A harmless durable write of a small file of its own beside the work files, gone again after:
  // whether the folder takes writes now. Throws files::WriteFailure as the files' own writes do.
  virtual void probe_folder() = 0;

  // ---- the in-flight file (as InFlightFile)
  virtual std::vector<InFlight> records() = 0;
  virtual std::set<std::string> taken() = 0;
  virtual long long forgotten() = 0;
  virtual bool holds(const std::string& path) = 0;
  virtual std::optional<Memory> memory(const std::string& job) = 0;
  virtual void offered(const std::set<std::string>& jobs, double run) = 0;
  virtual void delivered_again(const std::string& job, double run) = 0;
  virtual void report_refused(const std::string& job) = 0;
  virtual long long last_request() = 0;
  // While what was reported may be forgotten, when that began; nothing otherwise.
  virtual std::optional<Doubt> in_doubt() = 0;
  virtual void put(const InFlight& record) = 0;
  virtual void remove(const std::string& path) = 0;
  virtual void settle(const InFlight& record, const std::string& status, const std::string& taken_uuid,
                      const json::Ordered& report) = 0;
  virtual void add_running(double seconds) = 0;
  // The agent's running count as the file keeps it (advanced by add_running).
  virtual double running() = 0;
  virtual void doubt(double wall, double run) = 0;
  virtual std::vector<Annulment> annulments() = 0;
  virtual void put_annulment(const Annulment& annulment) = 0;
  virtual void drop_annulment(const std::string& job) = 0;

  // ---- time
  virtual double now() = 0;    // the wall clock the verdicts read
  virtual double ticks() = 0;  // running time: a clock that setting the date does not move
  // The wall clock income requests are stamped with, and a wait before the next second.
  virtual double request_clock() = 0;
  virtual void sleep(double seconds) = 0;
};

// The real side: the vault, AgentApi, Fns, the Outbox and the InFlightFile, and the clocks given.
class LivePort : public Port {
 public:
  LivePort(std::string server, std::shared_ptr<http::Session> http, std::shared_ptr<Outbox> outbox,
           std::shared_ptr<InFlightFile> in_flight, std::function<double()> clock, std::function<double()> ticks);

  std::string token() override;
  std::optional<json::Json> session() override;
  void save_session(const json::Json& session) override;
  void remove_session() override;

  void connect(const std::string& token) override;
  json::Json pending() override;
  std::vector<json::Json> cancellations() override;
  http::Response claim(const std::string& job) override;
  void heartbeat(const std::string& mode) override;
  int flush() override;

  void sign_in(json::Json& session, std::function<void(const json::Json&)> on_refresh) override;
  IssueResult income(const Income& income) override;
  IncomeList incomes(long long from_ms, long long to_ms, ReceiptType type) override;
  IssueResult cancel(const json::Json& job) override;

  void outbox_add(const std::string& path, const json::Ordered& body, const std::string& stamp) override;
  int outbox_size() override;
  std::map<std::string, Outbox::Reported> outbox_reported() override;
  bool outbox_set_aside() override;
  std::vector<std::string> outbox_refused() override;

  void probe_folder() override;

  std::vector<InFlight> records() override;
  std::set<std::string> taken() override;
  long long forgotten() override;
  bool holds(const std::string& path) override;
  std::optional<Memory> memory(const std::string& job) override;
  void offered(const std::set<std::string>& jobs, double run) override;
  void delivered_again(const std::string& job, double run) override;
  void report_refused(const std::string& job) override;
  long long last_request() override;
  std::optional<Doubt> in_doubt() override;
  void put(const InFlight& record) override;
  void remove(const std::string& path) override;
  void settle(const InFlight& record, const std::string& status, const std::string& taken_uuid,
              const json::Ordered& report) override;
  void add_running(double seconds) override;
  double running() override;
  void doubt(double wall, double run) override;
  std::vector<Annulment> annulments() override;
  void put_annulment(const Annulment& annulment) override;
  void drop_annulment(const std::string& job) override;

  double now() override;
  double ticks() override;
  double request_clock() override;
  void sleep(double seconds) override;

  // The clock income requests are stamped with and the wait before the next second: the
  // system's own unless replaced (a simulator's virtual time).
  std::function<double()> request_clock_source;
  std::function<void(double)> sleeper;

 private:
  std::string server_;
  std::shared_ptr<http::Session> http_;
  std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<InFlightFile> in_flight_;
  std::function<double()> clock_, ticks_;
  std::unique_ptr<AgentApi> api_;
  std::unique_ptr<Fns> fns_;
};

}  // namespace kvitor
