// Plain TCP on 127.0.0.1 for tests that speak HTTP by hand (to count connections or to close
// one at a chosen moment), and a port that nobody listens on. BSD sockets or Winsock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kvitor::test {

// A loopback port with nothing listening on it.
int closed_port();

// One accepted connection; closed by its destructor.
class Connection {
 public:
  explicit Connection(std::intptr_t socket = -1) : socket_(socket) {}
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool valid() const { return socket_ != -1; }
  // Up to `size` bytes; 0 at the end of the stream or on an error.
  std::size_t read(char* buffer, std::size_t size);
  // All of `data`; false when the peer is gone.
  bool write(std::string_view data);
  void close();

 private:
  std::intptr_t socket_;
};

// What the common part needs of the system (loopback_posix.cpp, loopback_windows.cpp).
namespace loopback {
// A TCP socket bound to 127.0.0.1 on a port the system picks; throws std::runtime_error.
std::intptr_t bind_any(int& port);
void close(std::intptr_t socket);
// Stops a listening socket so that an accept() waiting on it in another thread returns.
void stop_listening(std::intptr_t socket);
}  // namespace loopback

// A listening socket on 127.0.0.1, on a port the system picks.
class Listener {
 public:
  Listener();  // throws std::runtime_error when it cannot listen
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  // Waits for the next connection; an invalid one once the listener is closed.
  Connection accept();
  // Stops listening; an accept() waiting in another thread returns.
  void close();

 private:
  std::atomic<std::intptr_t> socket_{-1};  // close() may run while accept() waits
  int port_ = 0;
};

}  // namespace kvitor::test
