// The shipped work cycle in the simulator: the real Worker, its every request, durable write
// and clock through a SimPort; its log lines join the world's trace.
#pragma once

#include "agent/worker.h"
#include "sim/run.h"
#include "sim/sim_port.h"

#include <memory>

namespace kvitor::sim {

class WorkerAgent : public Agent {
 public:
  WorkerAgent(World& world, Disk& disk);
  ~WorkerAgent() override;
  void cycle() override { worker_.cycle(); }
  double wait() override { return INTERVAL; }

 private:
  std::shared_ptr<SimPort> port_;
  Worker worker_;
  int sink_ = -1;
};

MakeAgent worker_agent();

}  // namespace kvitor::sim
