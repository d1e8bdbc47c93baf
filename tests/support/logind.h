// A private D-Bus bus (Debian's dbus-daemon) and, on it, a stand-in for systemd-logind's
// inhibitor calls, for the sleep guard's tests: logind itself needs systemd as process 1, which
// a build machine or container rarely has. Point DBUS_SYSTEM_BUS_ADDRESS at address().
//
// Inhibit works as logind's does: the caller gets the write end of a pipe, and the inhibitor
// lasts until every copy of that end is closed (the read end then reports a hang-up).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kvitor::test {

struct Inhibitor {
  std::string what, who, why, mode;
  unsigned uid = 0, pid = 0;
};

class Logind {
 public:
  // Starts the bus in `dir`; with `serve`, also the stand-in, which owns "org.freedesktop.login1".
  explicit Logind(const std::filesystem::path& dir, bool serve = true);
  ~Logind();
  Logind(const Logind&) = delete;
  Logind& operator=(const Logind&) = delete;

  // "unix:path=…", for DBUS_SYSTEM_BUS_ADDRESS.
  std::string address() const { return address_; }

  // The inhibitors held now, asked over the bus with ListInhibitors as any client would.
  std::vector<Inhibitor> inhibitors() const;
  // Waits until `n` inhibitors are held (a closed descriptor is noticed within milliseconds).
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void serve();

  std::string address_;
  int daemon_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ready_{false};
  std::thread server_;
};

}  // namespace kvitor::test
