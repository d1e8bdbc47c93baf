// The disk of the seller's computer, in memory, beneath the real file layer (files::Disk). Each
// durable write of the agent (files::atomic_replace: the outbox, the in-flight file, the vault's
// plain files) is counted, and at the n-th the plan may cut the power: the write kept, lost (the
// old file stays), torn (garbage under the atomic layer) or left as an empty file after its rename;
// the agent ends there. From a write on, the disk may be full or the folder read-only for a while:
// every write fails as the system fails it.
#pragma once

#include "platform/files.h"
#include "sim/world.h"

#include <map>
#include <string>

namespace kvitor::sim {

class MemoryDisk : public files::Disk {
 public:
  explicit MemoryDisk(World& world) : world_(world) {}

  void replace(const files::fs::path& target, const files::fs::path& temp, std::string_view data,
               bool owner_only) override;
  void write_in_place(const files::fs::path& target, std::string_view data) override;
  std::optional<std::string> read(const files::fs::path& path) override;
  bool exists(const files::fs::path& path) override;
  void rename(const files::fs::path& from, const files::fs::path& to) override;
  void remove_file(const files::fs::path& path) noexcept override;
  void remove_tree(const files::fs::path& path) noexcept override;
  double now() override { return world_.wall(); }

  // Writes count, and the plan strikes them, only while the agent runs: the runner's own (the
  // seller signing in, a checker reading a damaged file) pass untouched.
  bool counting = false;
  // The files, by path.
  std::map<std::string, std::string> files;

 private:
  World& world_;
};

// A disk put in place of the real one while this lives.
class UseDisk {
 public:
  explicit UseDisk(files::Disk& disk) { files::use_disk(&disk); }
  ~UseDisk() { files::use_disk(nullptr); }
  UseDisk(const UseDisk&) = delete;
  UseDisk& operator=(const UseDisk&) = delete;
};

}  // namespace kvitor::sim
