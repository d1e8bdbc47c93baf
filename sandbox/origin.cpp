#include "origin.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace kvitor::sandbox {
namespace {

// httplib's own pool has a fixed number of threads and a kept-alive connection holds one
// until it goes idle, so a few idle clients would stall everyone else: one thread each.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::function<void()> on_connection) : on_connection_(std::move(on_connection)) {}
  ~ThreadPerConnection() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    if (on_connection_) on_connection_();
    std::lock_guard<std::mutex> g(mutex_);
    reap();
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }

  void shutdown() override {
    std::vector<Worker> all;
    {
      std::lock_guard<std::mutex> g(mutex_);
      all.swap(workers_);
    }
    for (auto& w : all)
      if (w.thread.joinable()) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reap() {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::function<void()> on_connection_;
  std::mutex mutex_;
  std::vector<Worker> workers_;
};

std::mutex stop_mutex;
std::condition_variable stop_cv;
std::atomic<bool> stop_flag{false};

int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// A connected socket whose local port is `local_port` (and remote port `remote_port`
// unless that is -1).
bool is_connection(int fd, int local_port, int remote_port) {
  sockaddr_storage peer{}, local{};
  socklen_t peer_len = sizeof peer, local_len = sizeof local;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return false;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return false;
  return port_of(local) == local_port && (remote_port == -1 || port_of(peer) == remote_port);
}

std::vector<int> open_fds() {
  std::vector<int> fds;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    try {
      fds.push_back(std::stoi(e.path().filename().string()));
    } catch (...) {
    }
  }
  if (fds.empty())  // no /proc (macOS): try the low numbers
    for (int fd = 0; fd < 4096; ++fd) fds.push_back(fd);
  return fds;
}

}  // namespace

Origin::Origin(std::function<void()> on_connection, std::function<void(httplib::Server&)> install)
    : on_connection_(std::move(on_connection)), install_(std::move(install)) {}

std::unique_ptr<httplib::Server> Origin::make_server() {
  auto server = std::make_unique<httplib::Server>();
  server->new_task_queue = [this] { return new ThreadPerConnection(on_connection_); };
  // httplib's default also sets SO_REUSEPORT, which would let two sandboxes share a given port.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Accepted connections inherit it: answers go out at once, as a real service's do, not
    // after a delayed acknowledgement.
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  });
  // One kept-alive connection may carry a whole work cycle of requests.
  server->set_keep_alive_max_count(1000000);
  server->set_keep_alive_timeout(30);
  install_(*server);
  return server;
}

Origin::~Origin() { stop(); }

bool Origin::bind(int port) {
  auto server = make_server();
  if (port == 0) {
    port_ = server->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
  } else {
    if (!server->bind_to_port("127.0.0.1", port)) return false;
    port_ = port;
  }
  bound_ = std::move(server);
  return true;
}

std::string Origin::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void Origin::listen_on(std::unique_ptr<httplib::Server> server) {
  httplib::Server* s = server.get();
  current_.server = std::move(server);
  current_.thread = std::thread([s] { s->listen_after_bind(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!s->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  listening_ = true;
}

void Origin::start() {
  std::lock_guard<std::mutex> g(mutex_);
  listen_on(std::move(bound_));
  watcher_ = std::thread([this] { watch(); });
}

void Origin::close_locked() {
  if (!current_.server) return;
  // The listening socket is closed at once; requests being answered go on to their end.
  current_.server->stop();
  listening_ = false;
  // A kept-alive connection would go on being served: shut it, as a restarted service would.
  for (int fd : open_fds())
    if (is_connection(fd, port_, -1)) ::shutdown(fd, SHUT_RDWR);
  closed_.push_back(std::move(current_));
  current_ = Run{};
}

void Origin::close_for(long long ms) {
  std::lock_guard<std::mutex> g(mutex_);
  close_locked();
  reopen_at_ms_ = ms > 0 ? std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                                   .count() +
                               ms
                         : 0;
  wake_.notify_all();
}

bool Origin::reopen() {
  std::lock_guard<std::mutex> g(mutex_);
  reopen_at_ms_ = 0;
  if (current_.server || quit_) return !quit_;
  auto server = make_server();
  if (!server->bind_to_port("127.0.0.1", port_)) return false;
  listen_on(std::move(server));
  return true;
}

void Origin::watch() {
  std::unique_lock<std::mutex> g(mutex_);
  while (!quit_) {
    if (reopen_at_ms_ == 0) {
      wake_.wait(g);
      continue;
    }
    long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    if (now < reopen_at_ms_) {
      wake_.wait_for(g, std::chrono::milliseconds(reopen_at_ms_ - now));
      continue;
    }
    g.unlock();
    reopen();
    g.lock();
  }
}

void Origin::stop() {
  std::vector<Run> runs;
  {
    std::lock_guard<std::mutex> g(mutex_);
    if (quit_) return;
    quit_ = true;
    wake_.notify_all();
    close_locked();
    runs.swap(closed_);
  }
  if (watcher_.joinable()) watcher_.join();
  for (auto& r : runs)
    if (r.thread.joinable()) r.thread.join();
}

void drop_connection(const httplib::Request& req) {
  for (int fd : open_fds()) {
    if (is_connection(fd, req.local_port, req.remote_port)) {
      // The fd stays open (httplib closes it); after this every write to it fails.
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

void begin_stopping() {
  {
    std::lock_guard<std::mutex> g(stop_mutex);
    stop_flag = true;
  }
  stop_cv.notify_all();
}

bool stopping() { return stop_flag.load(); }

bool pause_for(long ms) {
  std::unique_lock<std::mutex> g(stop_mutex);
  return !stop_cv.wait_for(g, std::chrono::milliseconds(ms), [] { return stop_flag.load(); });
}

}  // namespace kvitor::sandbox
