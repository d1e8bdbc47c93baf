// Runs an agent through a drawn plan in the simulated world, checks the
// invariants after every cycle and once everything had 50 quiet hours to
// settle, and shrinks a failing plan to the fewest faults that still break it.
#pragma once

#include "sim/computer.h"
#include "sim/world.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kvitor::sim {

// The program under test: one work cycle per call. It may throw Crash (the plan
// ended it).
class Agent {
 public:
  virtual ~Agent() = default;
  virtual void cycle() = 0;
  // Seconds it asks to wait before its next cycle.
  virtual double wait() { return 30; }
};
using MakeAgent = std::function<std::unique_ptr<Agent>(World&, Computer&)>;

inline constexpr double QUIET_HOURS = 50;

struct Plan {
  std::uint64_t seed = 0;
  Habits habits;
  std::vector<Job> jobs;  // offered_from counts from the start
  std::vector<Fault> faults;
  double fault_hours = 24;
  bool pair = false;   // made by pair_plan: replayed by its fault list, not a seed
  bool annul = false;  // made by annul_plan
};

// Swarm testing: the seed draws which kinds of fault it has, how often, the
// world's habits, the receipts (look-alikes among them) and how long the faulty
// phase lasts.
Plan draw(std::uint64_t seed);
// Two look-alike receipts offered a minute apart, and the given faults.
Plan pair_plan(std::vector<Fault> faults);
// The pair, the first of them annulled by the seller once reported, and the given faults.
Plan annul_plan(std::vector<Fault> faults);

struct Outcome {
  bool ok = true;
  std::string broken;  // the rule broken and how
  // Set when a torn file let one income stand for two identical receipts: allowed (what the
  // file held is gone, and identical incomes are interchangeable), never more incomes than
  // sales, but named so that a replay shows it.
  std::string shared;
  std::vector<std::string> trace;
  long long steps = 0;  // requests, cycles and durable writes the world saw
  long long cycles = 0;
};

Outcome run(const Plan& plan, const MakeAgent& make, const std::filesystem::path& folder);
// Drops faults one by one while the plan still fails; returns the shortest
// failing plan found.
Plan shrink(Plan plan, const MakeAgent& make, const std::filesystem::path& folder);
// "kind@at:arg,…": the faults as kvitor-sim's --faults and --pair take them.
std::string fault_list(const Plan& plan);
std::vector<Fault> parse_faults(const std::string& text);  // throws std::invalid_argument
// What a failure prints: the seed (or fault list) to replay, the faults, the
// rule and the trace.
std::string explain(const Plan& plan, const Outcome& outcome, const std::string& agent = "worker");

// Every placement of up to `most` faults over the look-alike pair and one annulment: each fault
// kind at each of its first `places` counts (durable writes and steps: 4 × `places`; a wire kind
// on each endpoint of the income, the list, the annulment, the refresh, the claim and the report).
// `visit` gets each plan; the count of plans is returned. `kinds` < KIND_COUNT places only the
// first `kinds` kinds (OLD_KIND_COUNT: those of the first simulator, without the wire).
long long each_placement(int most, int places, const std::function<bool(const Plan&)>& visit, int kinds = KIND_COUNT);

// A folder of its own under /dev/shm (the temp folder where there is none).
std::filesystem::path scratch(const std::string& name);

}  // namespace kvitor::sim
