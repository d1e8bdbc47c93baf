/*
 * Implements the loopback helpers with Winsock: bind_any starts the library on first use, so it
 * has to come before any other socket call, and Listener gets its socket through it. Sockets
 * travel as std::intptr_t and are turned back into SOCKET at each call.
 */
#include "support/loopback.h"

#include <winsock2.h>

#include <mutex>
#include <stdexcept>

namespace kvitor::test {
namespace {

// -1 converts to INVALID_SOCKET, so the common code's mark for "no socket" keeps its meaning here.
SOCKET handle(std::intptr_t s) { return static_cast<SOCKET>(s); }

}  // namespace

std::intptr_t loopback::bind_any(int& port) {
  // Winsock counts its users; this one stays for the life of the test program.
  static std::once_flag once;
  // If the start fails, the exception leaves call_once unfinished and the next call tries again.
  std::call_once(once, [] {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) throw std::runtime_error("WSAStartup failed");
  });
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  // Port 0 lets the system choose; getsockname reads the choice back.
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::closesocket(s);
    throw std::runtime_error("bind to 127.0.0.1 failed");
  }
  port = ntohs(a.sin_port);
  return static_cast<std::intptr_t>(s);
}

void loopback::close(std::intptr_t socket) { ::closesocket(handle(socket)); }

// Closing the socket ends an accept() waiting on it in another thread.
void loopback::stop_listening(std::intptr_t socket) { ::closesocket(handle(socket)); }

std::size_t Connection::read(char* buffer, std::size_t size) {
  // SOCKET_ERROR is negative, so a failure and the end of the stream both come out as 0.
  int n = ::recv(handle(socket_), buffer, static_cast<int>(size), 0);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool Connection::write(std::string_view data) {
  while (!data.empty()) {
    int n = ::send(handle(socket_), data.data(), static_cast<int>(data.size()), 0);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Listener::Listener() {
  std::intptr_t s = loopback::bind_any(port_);
  // The destructor does not run when the constructor throws, so the socket is closed by hand.
  if (::listen(handle(s), 16) != 0) {
    loopback::close(s);
    throw std::runtime_error("listen failed");
  }
  socket_ = s;
}

Connection Listener::accept() {
  SOCKET c = ::accept(handle(socket_.load()), nullptr, nullptr);
  return Connection(c == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(c));
}

}  // namespace kvitor::test
