// The agent's durable files in the simulator: the real InFlightFile and Outbox
// on files of a folder under /dev/shm, with every durable write counted, so
// that the plan can end the agent before the n-th one, or in it. The
// atomic-replace layer leaves the old file or the new one; the only damage it
// allows is a file garbled beneath it, which is what a torn end writes.
#pragma once

#include "agent/reconcile.h"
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

  // The durable writes, each counted (throw Crash where the plan ends the
  // agent).
  void put(const InFlight& record);
  void remove(const std::string& path);
  void settle(const InFlight& record, const std::string& status, const std::string& taken_uuid = "",
              const json::Ordered& report = json::Ordered());
  void add_running(double seconds);
  void doubt(double now);
  void outbox_add(const std::string& path, const json::Ordered& body, const std::string& stamp = "");
  // Delivers the outbox's reports to the cabinet as Outbox::flush does (the
  // same verdicts on the answers); returns the number left.
  int flush();

  std::filesystem::path folder;

 private:
  void before_write(const std::filesystem::path& file);
  World& world_;
  std::shared_ptr<InFlightFile> in_flight_;
  std::shared_ptr<Outbox> outbox_;
};

}  // namespace kvitor::sim
