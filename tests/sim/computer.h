// The seller's computer as the agent meets it: its data folder on the simulated disk (the
// in-flight file, the outbox, the vault's plain files), the network to the world and the world's
// two clocks. The agent runs on the real LivePort over them; the seller signs in again an hour
// after the agent lost the «Мой налог» session.
#pragma once

#include "agent/in_flight_file.h"
#include "agent/outbox.h"
#include "agent/port.h"
#include "sim/disk.h"
#include "sim/world.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace kvitor::sim {

class Computer {
 public:
  // `folder` is made on the real disk (the agent's data folder must be there), empty; every file
  // in it lives on the simulated one.
  Computer(World& world, std::filesystem::path folder);
  ~Computer();
  Computer(const Computer&) = delete;
  Computer& operator=(const Computer&) = delete;

  // New file objects over the same files, as a restarted agent makes them.
  void reopen();
  InFlightFile& in_flight() { return *in_flight_; }
  Outbox& outbox() { return *outbox_; }
  // The shipped LivePort (AgentApi, Fns, Outbox, InFlightFile, the vault) over the simulated
  // network, disk and clocks, with the file objects of this start.
  std::shared_ptr<LivePort> port();
  // The seller's part before a cycle: signs in to «Мой налог» again an hour after the vault was
  // left without a usable session.
  void seller();

  MemoryDisk disk;
  std::filesystem::path folder;

 private:
  World& world_;
  UseDisk use_;
  std::shared_ptr<http::Session> http_;
  std::shared_ptr<InFlightFile> in_flight_;
  std::shared_ptr<Outbox> outbox_;
  std::optional<double> signed_out_;   // when the vault was found without a session
  std::optional<std::string> usable_;  // the session file's text last found usable
  std::filesystem::path session_file_;
};

}  // namespace kvitor::sim
