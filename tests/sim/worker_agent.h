// The shipped work cycle in the simulator: the real Worker over the real LivePort, its requests
// on the simulated wire, its files on the simulated disk, its clocks the world's; its log lines
// join the world's trace.
#pragma once

#include "agent/worker.h"
#include "sim/run.h"

#include <memory>

namespace kvitor::sim {

class WorkerAgent : public Agent {
 public:
  WorkerAgent(World& world, Computer& computer);
  ~WorkerAgent() override;
  void cycle() override { worker_.cycle(); }
  double wait() override { return INTERVAL; }

 private:
  std::shared_ptr<LivePort> port_;
  Worker worker_;
  int sink_ = -1;
};

MakeAgent worker_agent();

}  // namespace kvitor::sim
