// One loopback HTTP origin: a cpp-httplib server on 127.0.0.1 that gives every accepted
// connection its own thread and counts the connections.
#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace kvitor::sandbox {

class Origin {
 public:
  // `on_connection` runs once per accepted TCP connection, on the accepting thread.
  explicit Origin(std::function<void()> on_connection);
  ~Origin();
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  httplib::Server& server() { return server_; }
  // Binds 127.0.0.1:port, or a port the system picks when `port` is 0. False on failure.
  bool bind(int port);
  int port() const { return port_; }
  std::string url() const;
  void start();
  // Stops accepting, lets the connections finish their current request, joins them.
  void stop();

 private:
  httplib::Server server_;
  std::function<void()> on_connection_;
  std::thread thread_;
  int port_ = 0;
};

// Closes the connection a request arrived on without answering it: the client sees the
// connection end before any byte of an answer.
void drop_connection(const httplib::Request& req);

// Process-wide stop flag: long waits (delays, trickled bodies) end early once it is set.
void begin_stopping();
bool stopping();
// Waits `ms` milliseconds or until stopping; false when cut short.
bool pause_for(long ms);

}  // namespace kvitor::sandbox
