/*
 * Keeps ownership of loopback sockets the same on both systems: -1 means none, and whoever swaps
 * in the -1 closes the socket.
 */
#include "support/loopback.h"

#include <utility>

namespace kvitor::test {

int closed_port() {
  int port = 0;
  loopback::close(loopback::bind_any(port));
  return port;
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept : socket_(std::exchange(other.socket_, -1)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    socket_ = std::exchange(other.socket_, -1);
  }
  return *this;
}

void Connection::close() {
  if (socket_ != -1) loopback::close(std::exchange(socket_, -1));
}

Listener::~Listener() { close(); }

void Listener::close() {
  // The atomic exchange lets only one of two concurrent calls get the socket.
  std::intptr_t s = socket_.exchange(-1);
  if (s != -1) loopback::stop_listening(s);
}

}  // namespace kvitor::test
