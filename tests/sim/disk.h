// The agent's durable files in the simulator: the real InFlightFile and Outbox
// on files of a folder under /dev/shm, with every durable write counted (a hook
// each file calls just before it writes), so
// that the plan can end the agent before the n-th one, or in it. The
// atomic-replace layer leaves the old file or the new one; the only damage it
// allows is a file garbled beneath it, which is what a torn end writes.
#pragma once

#include "agent/in_flight_file.h"
#include "agent/worker.h"
#include "sim/world.h"

#include <filesystem>
#include <memory>

namespace kvitor::sim {

class Disk {
 public:
  Disk(World& world, std::filesystem::path folder);
  ~Disk();
  Disk(const Disk&) = delete;
  Disk& operator=(const Disk&) = delete;

  // New file objects over the same files, as a restarted agent makes them.
  void reopen();
  InFlightFile& in_flight() { return *in_flight_; }
  Outbox& outbox() { return *outbox_; }
  std::shared_ptr<InFlightFile> in_flight_ptr() { return in_flight_; }
  std::shared_ptr<Outbox> outbox_ptr() { return outbox_; }

  // Every durable write of both files is counted beneath them (throw Crash where the plan ends
  // the agent). The outbox's delivery goes to the World, with Outbox::flush's verdicts.
  int flush();

  std::filesystem::path folder;
  // Writes count only while the agent runs: a checker that reads a torn file sets it aside
  // without ending anybody.
  bool counting = false;

 private:
  void before_write(const std::filesystem::path& file);
  World& world_;
  std::shared_ptr<InFlightFile> in_flight_;
  std::shared_ptr<Outbox> outbox_;
};

}  // namespace kvitor::sim
