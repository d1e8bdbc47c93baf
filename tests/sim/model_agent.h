// A small agent written against the simulated world, for proving the harness
// itself: it keeps the receipt's road with the real record, look-up and file
// code (InFlight, match_income, proof_after_miss, InFlightFile, Outbox) over the
// real LivePort, so the checker has something sound to pass and, given a flaw,
// something unsound to catch. It is not the shipped work cycle.
#pragma once

#include "agent/port.h"
#include "sim/run.h"

#include <memory>

#include <optional>
#include <set>
#include <string>

namespace kvitor::sim {

// What an unsound agent does when an income's answer is lost (or is a 5xx, or
// has no id).
enum class Flaw {
  none,
  resend,  // sends it again without looking it up
  fail,    // reports the receipt failed
  drop,    // settles the record as if reported, and reports nothing
};

class ModelAgent : public Agent {
 public:
  ModelAgent(std::shared_ptr<Port> port, Flaw flaw = Flaw::none) : port_(std::move(port)), flaw_(flaw) {}
  void cycle() override;
  double wait() override { return down_ ? 300 : 30; }

 private:
  void reconcile(InFlight r);
  void claim(InFlight r);
  void post(InFlight r);
  void look_up(InFlight r);
  // Reads the list over the record's window; its income found there is reported registered.
  enum class Looked { unread, found, missed };
  Looked look(const InFlight& r, IncomeList& list);
  void report(const InFlight& r, const std::string& status, const std::string& error, const std::string& id = "");
  void limits();
  void annulments();

  std::shared_ptr<Port> port_;
  json::Json session_;
  Flaw flaw_;
  bool down_ = false;
  std::optional<double> last_tick_;
  long long last_request_ = 0;
  std::set<std::string> tried_;
};

MakeAgent model_agent(Flaw flaw = Flaw::none);

}  // namespace kvitor::sim
