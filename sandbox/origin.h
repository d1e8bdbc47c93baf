// One loopback HTTP origin: a cpp-httplib server on 127.0.0.1 that gives every accepted
// connection its own thread and counts the connections.
#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvitor::sandbox {

class Origin {
 public:
  // `on_connection` runs once per accepted TCP connection, on the accepting thread; `install`
  // sets up a server's routes, again each time the port is reopened.
  Origin(std::function<void()> on_connection, std::function<void(httplib::Server&)> install);
  ~Origin();
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;

  // Binds 127.0.0.1:port, or a port the system picks when `port` is 0. False on failure.
  bool bind(int port);
  int port() const { return port_; }
  std::string url() const;
  void start();
  // Stops accepting, lets the connections finish their current request, joins them.
  void stop();

  // Nobody listening on the port for `ms` milliseconds (0: until reopen): the listening socket is
  // closed and the open connections shut, so clients see their connections refused.
  void close_for(long long ms);
  // Listens on the same port again; false when it cannot be bound.
  bool reopen();
  bool listening() const { return listening_.load(); }

 private:
  struct Run {
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
  };
  std::unique_ptr<httplib::Server> make_server();
  void listen_on(std::unique_ptr<httplib::Server> server);  // mutex_ held
  void close_locked();
  void watch();

  std::function<void()> on_connection_;
  std::function<void(httplib::Server&)> install_;
  std::mutex mutex_;
  std::condition_variable wake_;
  Run current_;
  std::vector<Run> closed_;     // joined at stop: their last requests may still be answering
  std::unique_ptr<httplib::Server> bound_;  // bound, not yet listening
  std::thread watcher_;         // reopens the port when a close_for is over
  long long reopen_at_ms_ = 0;  // 0: no reopening due
  bool quit_ = false;
  std::atomic<bool> listening_{false};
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
