// A real HTTP server on 127.0.0.1 (port chosen by the OS) for tests: it records every
// request and answers through a handler the test sets.
#pragma once

#include "support/loopback.h"

#include <httplib.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kvitor::test {

struct Recorded {
  std::string method;
  std::string path;  // the request target as sent: not decoded, with any query string
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string& name) const;
};

class FakeServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeServer();
  ~FakeServer();

  // "http://127.0.0.1:<port>"
  std::string url() const;
  int port() const { return port_; }

  // Replaces the handler; the default answers 404.
  void handle(Handler h);
  std::vector<Recorded> requests() const;
  // Requests whose method and path match exactly.
  std::vector<Recorded> requests(const std::string& method, const std::string& path) const;
  void clear();

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<Recorded> log_;
};

// JSON answer helper.
void reply(httplib::Response& res, int status, const std::string& body,
           const std::string& type = "application/json");

// Announces a body and then closes the connection: the client sees a transport failure.
void drop(httplib::Response& res);

}  // namespace kvitor::test
