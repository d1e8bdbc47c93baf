// The work cycle's Port over the simulated world: the cabinet and «Мой налог» answer from the
// World, the durable files are the real ones of the Disk (each write counted), time is the
// World's virtual clock and a sleep passes it.
#pragma once

#include "agent/port.h"
#include "sim/disk.h"
#include "sim/world.h"

namespace kvitor::sim {

// Adapts the work cycle's calls to two borrowed objects: what the services would answer goes to
// world_, and what must survive a restart goes to the outbox and in-flight stores of disk_. Nearly
// every method is a plain forward, so the rules about records, reports and doubt live in those
// stores and not here. The stores are fetched from disk_ on each call, and the class itself keeps
// only the session pointer given to sign_in. Both referenced objects must outlive the port.
class SimPort : public Port {
 public:
  SimPort(World& world, Disk& disk) : world_(world), disk_(disk) {}

  std::string token() override { return "agent-token"; }
  std::optional<json::Json> session() override;
  void save_session(const json::Json& session) override;
  void remove_session() override;

  // Does nothing with its argument: the world is already bound by the constructor, so there is no
  // connection to set up.
  void connect(const std::string&) override {}
  json::Json pending() override { return world_.pending(); }
  std::vector<json::Json> cancellations() override { return world_.cancellations(); }
  long claim(const std::string& job) override { return world_.claim(job); }
  // Neither reaches the world nor passes virtual time, so a heartbeat cannot change the course of
  // a run.
  void heartbeat(const std::string&) override {}
  int flush() override { return disk_.flush(); }

  // Keeps the address of the caller's session, not a copy, so that object must stay alive and in
  // place while the port may use it. The save callback is ignored.
  void sign_in(json::Json& session, std::function<void(const json::Json&)>) override { session_ = &session; }
  IssueResult income(const Income& income) override;
  IncomeList incomes(long long from_ms, long long to_ms, ReceiptType type) override {
    return world_.incomes(from_ms, to_ms, type);
  }
  // The world is given only the receipt id drawn from the job, not the job itself.
  IssueResult cancel(const json::Json& job) override { return world_.cancel(cancel_receipt_id(job)); }

  void outbox_add(const std::string& path, const json::Ordered& body, const std::string& stamp) override {
    disk_.outbox().add(path, body, stamp);
  }
  int outbox_size() override { return disk_.outbox().size(); }
  std::map<std::string, Outbox::Reported> outbox_reported() override { return disk_.outbox().reported(); }
  // Reads the flag and clears it in one step: after one true, further calls give false until the
  // flag is raised again.
  bool outbox_set_aside() override { return disk_.outbox().set_aside.exchange(false); }
  std::vector<std::string> outbox_refused() override { return disk_.outbox().take_refused(); }

  std::vector<InFlight> records() override { return disk_.in_flight().records(); }
  std::set<std::string> taken() override { return disk_.in_flight().taken(); }
  long long forgotten() override { return disk_.in_flight().forgotten(); }
  bool holds(const std::string& path) override { return disk_.in_flight().holds(path); }
  std::optional<Memory> memory(const std::string& job) override { return disk_.in_flight().memory(job); }
  void offered(const std::set<std::string>& jobs, double run) override { disk_.in_flight().offered(jobs, run); }
  void delivered_again(const std::string& job, double run) override { disk_.in_flight().delivered_again(job, run); }
  void report_refused(const std::string& path) override { disk_.in_flight().refused(path); }
  long long last_request() override { return disk_.in_flight().last_request(); }
  std::optional<Doubt> in_doubt() override { return disk_.in_flight().in_doubt(); }
  void put(const InFlight& record) override { disk_.in_flight().put(record); }
  void remove(const std::string& path) override { disk_.in_flight().remove(path); }
  // All four parts go down in one call, so the port adds no point between them at which a run
  // could stop halfway.
  void settle(const InFlight& record, const std::string& status, const std::string& taken_uuid,
              const json::Ordered& report) override {
    disk_.in_flight().settle(record, status, taken_uuid, report);
  }
  void add_running(double seconds) override { disk_.in_flight().add_running(seconds); }
  double running() override { return disk_.in_flight().running(); }
  void doubt(double wall, double run) override { disk_.in_flight().doubt(wall, run); }
  std::vector<Annulment> annulments() override { return disk_.in_flight().annulments(); }
  void put_annulment(const Annulment& a) override { disk_.in_flight().put_annulment(a); }
  void drop_annulment(const std::string& job) override { disk_.in_flight().drop_annulment(job); }

  double now() override { return world_.wall(); }
  double ticks() override { return world_.ticks(); }
  // The same clock as now(), so request times follow the world's wall time, while ticks() is read
  // separately.
  double request_clock() override { return world_.wall(); }
  // Takes seconds: sleep(60) moves the world on by 60 virtual seconds.
  void sleep(double seconds) override { world_.pass(seconds); }

 private:
  World& world_;
  Disk& disk_;
  // Null until sign_in is called; not owned.
  json::Json* session_ = nullptr;
};

}  // namespace kvitor::sim
