#include "sim/worker_agent.h"

#include "platform/log.h"

namespace kvitor::sim {

WorkerAgent::WorkerAgent(World& world, Computer& computer) : port_(computer.port()), worker_(port_) {
  sink_ = log::add_sink([w = &world](const std::string& entry) {
    // Without the real clock's stamp: the trace has the world's own.
    auto at = entry.find("  ");
    w->note("agent: " + (at == std::string::npos ? entry : entry.substr(at + 2)));
  });
}

WorkerAgent::~WorkerAgent() { log::remove_sink(sink_); }

MakeAgent worker_agent() {
  return [](World& w, Computer& c) { return std::make_unique<WorkerAgent>(w, c); };
}

}  // namespace kvitor::sim
