#include "sim/disk.h"

#include "platform/files.h"

#include <fstream>

namespace kvitor::sim {

Disk::Disk(World& world, std::filesystem::path dir) : folder(std::move(dir)), world_(world) {
  files::remove_tree(folder);
  std::filesystem::create_directories(folder);
  reopen();
}

Disk::~Disk() { files::remove_tree(folder); }

void Disk::reopen() {
  in_flight_ = std::make_shared<InFlightFile>(folder / "in-flight.json");
  in_flight_->clock = [w = &world_] { return w->wall(); };
  in_flight_->before_write = [this](const std::filesystem::path& file) { before_write(file); };
  outbox_ = std::make_shared<Outbox>(folder / "outbox.json");
  outbox_->running = [this] { return in_flight_->running(); };
  outbox_->before_write = [this](const std::filesystem::path& file) { before_write(file); };
}

void Disk::before_write(const std::filesystem::path& file) {
  if (!counting) return;
  switch (world_.write()) {
    case World::End::none:
      return;
    case World::End::before:
      throw Crash();
    case World::End::torn: {
      // Garbage beneath the atomic layer: the reader must set it aside.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << "{\"records\": [{\"job\": \x01\xff";
      world_.note("file torn: " + file.filename().string());
      world_.torn = true;
      throw Crash();
    }
  }
}

int Disk::flush() {
  if (outbox_->size() == 0) return 0;  // a damaged file is set aside here, as the agent reads it
  auto text = files::read(outbox_->path);
  if (!text) return 0;
  json::Ordered list = Outbox::parse_reports(*text);
  json::Ordered kept = json::Ordered::array();
  bool offline = false;
  for (auto& report : list) {
    auto delivery = Outbox::delivery_of(report);
    if (!delivery) continue;
    if (offline) {
      kept.push_back(std::move(report));
      continue;
    }
    try {
      long s = world_.deliver(delivery->path, delivery->body);
      if (s == 200 || s == 409 || s == 422) continue;
      kept.push_back(std::move(report));
    } catch (const http::RequestError&) {
      offline = true;
      kept.push_back(std::move(report));
    }
  }
  if (kept.size() == list.size()) return static_cast<int>(kept.size());
  before_write(outbox_->path);
  std::filesystem::path temp = outbox_->path;
  temp.replace_extension(".tmp");
  files::atomic_replace(outbox_->path, temp, json::dump(kept));
  // Written beneath the outbox object, which keeps what it read: a fresh one over the same file
  // reads it again (and still owes the worker the news of a file set aside).
  const bool aside = outbox_->set_aside;
  outbox_ = std::make_shared<Outbox>(folder / "outbox.json");
  outbox_->running = [this] { return in_flight_->running(); };
  outbox_->before_write = [this](const std::filesystem::path& file) { before_write(file); };
  outbox_->set_aside = aside;
  return static_cast<int>(kept.size());
}

}  // namespace kvitor::sim
