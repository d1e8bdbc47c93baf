// A libcurl session: one handle, connections kept alive between requests.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kvitor::http {

// Transport failures only (no connection, DNS, TLS, time-out); any HTTP status is an answer.
// `sent` tells whether the request may have reached the server: false only when it failed
// before a byte of it went out (name look-up, connecting, the TLS handshake), so a POST whose
// effect matters (an income) is known not to have happened.
struct RequestError : std::runtime_error {
  explicit RequestError(const std::string& what, bool sent = true) : std::runtime_error(what), sent(sent) {}
  bool sent;
};

struct Response {
  long status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; repeated headers joined by ", "
  std::string body;
  std::string header(const std::string& lower_name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// Call once at start, before any thread exists.
void global_init();

class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The time-out bounds the connection and each wait for data, not the whole exchange.
  // No User-Agent is sent unless `headers` names one.
  Response request(const std::string& method, const std::string& url, const Headers& headers = {},
                   const std::optional<std::string>& body = std::nullopt,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  std::mutex mutex_;  // one handle is never used by two threads at once
  void* handle_;
};

// The factor every request's time-out is multiplied by: KVITOR_TIMEOUT_SCALE (a number in
// (0, 1], read once; tests use it to reach time-outs quickly), otherwise 1.
double timeout_scale();

// Percent-encodes text as one path segment: letters, digits, "-" and "_" stay as they are,
// every other byte (".", "/", "?", "#", blanks, line breaks, non-ASCII) becomes %XX.
std::string path_segment(const std::string& text);

// Percent-encodes text as one query value: letters, digits, "-", "_", "." and "~" stay as they
// are, every other byte ("+" of a time zone offset among them) becomes %XX.
std::string query_value(const std::string& text);

// Host part of an absolute URL ("https://kvitor.ru:8443/x" -> "kvitor.ru"); "" when there is none.
std::string host_of(const std::string& url);

}  // namespace kvitor::http
