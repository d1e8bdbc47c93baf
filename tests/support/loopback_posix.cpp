/*
 * Implements the loopback helpers with BSD sockets: bind_any obtains a port, Listener starts
 * listening on that socket, and accept() passes each new descriptor to a Connection that owns it.
 * Reads, writes and accepts interrupted by a signal are repeated.
 */
#include "support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace kvitor::test {

std::intptr_t loopback::bind_any(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0, which asks the kernel for a free port; getsockname then writes the chosen
  // one into `a`.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind to 127.0.0.1 failed");
  }
  port = ntohs(a.sin_port);
  return fd;
}

void loopback::close(std::intptr_t socket) { ::close(static_cast<int>(socket)); }

void loopback::stop_listening(std::intptr_t socket) {
  ::shutdown(static_cast<int>(socket), SHUT_RDWR);  // wakes a waiting accept(); close alone does not
  ::close(static_cast<int>(socket));
}

std::size_t Connection::read(char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::recv(static_cast<int>(socket_), buffer, size, 0);
    if (n < 0 && errno == EINTR) continue;
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

bool Connection::write(std::string_view data) {
  while (!data.empty()) {
    // One send may take only part: if 4 of 10 bytes go out, the next round sends the other 6.
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
    // test program.
    ssize_t n = ::send(static_cast<int>(socket_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Listener::Listener() {
  std::intptr_t s = loopback::bind_any(port_);
  if (::listen(static_cast<int>(s), 16) != 0) {
    loopback::close(s);
    throw std::runtime_error("listen failed");
  }
  socket_ = s;
}

Connection Listener::accept() {
  for (;;) {
    // Once close() has run, socket_ is -1 and this fails, which gives the invalid Connection.
    int c = ::accept4(static_cast<int>(socket_.load()), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0 && errno == EINTR) continue;
    return Connection(c < 0 ? -1 : c);
  }
}

}  // namespace kvitor::test
