/*
 * Runs an HTTP server on its own thread, logging each routed request and then passing it to the
 * current handler. One mutex guards both the log and the handler, as the test's thread and the
 * server's threads share them. The log getters return copies.
 */
#include "support/fake_server.h"

#include <stdexcept>
#include <strings.h>

namespace kvitor::test {

std::string Recorded::header(const std::string& name) const {
  // Header names compare without regard to case; the first match wins, and a missing header gives
  // "".
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

FakeServer::FakeServer() {
  handler_ = [](const httplib::Request&, httplib::Response& res) { reply(res, 404, "{}"); };
  auto route = [this](const httplib::Request& req, httplib::Response& res) {
    Handler h;
    {
      std::lock_guard<std::mutex> g(mutex_);
      log_.push_back({req.method, req.target, req.body, req.headers});
      // The handler is copied under the lock but called outside it, so it may itself call
      // requests() or handle() without deadlock.
      h = handler_;
    }
    h(req, res);
  };
  server_.Get(".*", route);
  server_.Post(".*", route);
  server_.Put(".*", route);
  server_.Delete(".*", route);
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: bind failed");
  // The port is already bound here, and the constructor returns only once the server is running.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  // Stopping comes first: the thread ends only when listen_after_bind() returns.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeServer::handle(Handler h) {
  std::lock_guard<std::mutex> g(mutex_);
  handler_ = std::move(h);
}

std::vector<Recorded> FakeServer::requests() const {
  std::lock_guard<std::mutex> g(mutex_);
  return log_;
}

std::vector<Recorded> FakeServer::requests(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<Recorded> out;
  for (const auto& r : log_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

void FakeServer::clear() {
  std::lock_guard<std::mutex> g(mutex_);
  log_.clear();
}

void reply(httplib::Response& res, int status, const std::string& body, const std::string& type) {
  res.status = status;
  res.set_content(body, type.c_str());
}

void drop(httplib::Response& res) {
  res.status = 200;
  // Promises 100 bytes, but the provider gives up before sending one.
  res.set_content_provider(100, "application/json",
                           [](size_t, size_t, httplib::DataSink&) { return false; });
}

}  // namespace kvitor::test
