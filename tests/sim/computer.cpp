/*
 * Puts the agent's real file, vault and port code on a simulated disk, network and clock. The
 * constructor fills the vault and opens the file objects; after a restart reopen() must run before
 * port(), which hands out the current ones.
 */
#include "sim/computer.h"

#include "agent/paths.h"
#include "agent/server.h"
#include "agent/vault.h"
#include "platform/files.h"
#include "sim/wire.h"

#include <cstdlib>

namespace kvitor::sim {

// disk is declared before use_, so it is there when use_ installs it and is destroyed only after
// use_ has taken it out.
Computer::Computer(World& world, std::filesystem::path dir)
    : disk(world),
      folder(std::move(dir)),
      world_(world),
      use_(disk),
      http_(std::make_shared<http::Session>(std::make_unique<Wire>(world))) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  std::filesystem::create_directories(folder);
  // The vault's plain store keeps its files in the data folder.
  ::setenv("KVITOR_AGENT_HOME", folder.c_str(), 1);
  ::setenv("KVITOR_AGENT_STORE", "plain", 1);
  // These saves need the two variables set above, and pass without faults because the disk is not
  // counting yet.
  vault::save(vault::AGENT_TOKEN, world_.agent_token());
  vault::save(vault::SESSION, world_.login());
  session_file_ = secret_file(vault::SESSION);
  reopen();
}

Computer::~Computer() {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

void Computer::reopen() {
  in_flight_ = std::make_shared<InFlightFile>(folder / "in-flight.json");
  in_flight_->clock = [w = &world_] { return w->wall(); };
  outbox_ = std::make_shared<Outbox>(folder / "outbox.json");
  // The outbox borrows the in-flight file by raw pointer, so that file is made first and both are
  // replaced together.
  outbox_->running = [f = in_flight_.get()] { return f->running(); };
}

std::shared_ptr<LivePort> Computer::port() {
  auto port = std::make_shared<LivePort>(
      service_origin(), http_, outbox_, in_flight_, [w = &world_] { return w->wall(); },
      [w = &world_] { return w->ticks(); });
  port->request_clock_source = [w = &world_] { return w->wall(); };
  port->sleeper = [w = &world_](double seconds) { w->pass(seconds); };
  return port;
}

void Computer::seller() {
  // The vault's file as it was when last found usable needs no second reading.
  auto text = disk.read(session_file_);
  // A missing file must not match an empty usable_, hence the check of text first.
  if (text && text == usable_) return;
  if (vault::load(vault::SESSION)) {
    usable_ = text;
    signed_out_.reset();
    return;
  }
  if (!signed_out_) {
    signed_out_ = world_.true_time();
    world_.note("no «Мой налог» session in the vault: the seller signs in within an hour");
    return;
  }
  // Found signed out at 1000 s, the seller does nothing at 4599 s and signs in at 4600 s.
  if (world_.true_time() - *signed_out_ < 3600) return;
  vault::save(vault::SESSION, world_.login());
  signed_out_.reset();
}

}  // namespace kvitor::sim
