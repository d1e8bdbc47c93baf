// An HTTP session over a transport: libcurl (one handle, connections kept alive between
// requests), or whatever stands in for the network.
#pragma once

#include <chrono>
#include <cstddef>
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
// effect matters (an income) is known not to have happened. `kind` names what went wrong, for
// telling the seller what was seen.
struct RequestError : std::runtime_error {
  enum class Kind {
    other,      // anything else (a library refusal, an answer that is not HTTP)
    dns,        // the name did not resolve
    connect,    // no connection (refused, no route)
    timeout,    // no connection or no answer in time
    tls,        // the TLS handshake or the certificate failed
    cut,        // the connection broke or closed without a whole answer
    too_large,  // the answer was bigger than the request would read
  };
  explicit RequestError(const std::string& what, bool sent = true, Kind kind = Kind::other)
      : std::runtime_error(what), sent(sent), kind(kind) {}
  bool sent;
  Kind kind;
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

// Why this system's libcurl cannot carry the agent's requests safely (it refuses to verify
// certificates or to keep to http and https), in English; "" when it can. A session on such a
// library sends nothing: each request fails as not sent.
std::string library_problem();

// The largest answer body a request reads unless told otherwise: far above any answer of the
// agent's two services, far below what would strain a seller's computer.
inline constexpr std::size_t DEFAULT_MAX_BODY = 4 * 1024 * 1024;

// One exchange as a transport carries it.
struct Request {
  std::string method;
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  std::chrono::milliseconds timeout{30000};  // as applied: the time-out scale is in it
  std::size_t max_body = DEFAULT_MAX_BODY;
  // Whether the transport may send it again by itself when a reused connection dies before any
  // answer: only a GET without a body, which changes nothing. Anything else fails instead
  // (RequestError, sent = true, Kind::cut), since it may have been carried out already.
  bool replayable = false;
};

// What carries a request to its server and back: libcurl in the agent, a simulated network in
// the simulator. Throws RequestError as Session::request says.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Response exchange(const Request& request) = 0;
};

// The libcurl transport: one handle, connections kept alive between requests.
std::unique_ptr<Transport> curl_transport();

class Session {
 public:
  Session();  // over libcurl
  explicit Session(std::unique_ptr<Transport> transport);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The time-out bounds the connection and each wait for data; the whole exchange ends after
  // twice the time-out, however the server trickles. An answer body longer than `max_body`
  // bytes is not read on: the request fails with a RequestError (sent = true).
  // No User-Agent is sent unless `headers` names one.
  Response request(const std::string& method, const std::string& url, const Headers& headers = {},
                   const std::optional<std::string>& body = std::nullopt,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30),
                   std::size_t max_body = DEFAULT_MAX_BODY);

 private:
  std::mutex mutex_;  // one transport (one libcurl handle) is never used by two threads at once
  std::unique_ptr<Transport> transport_;
};

// The factor every request's time-out is multiplied by: the test knob KVITOR_TIMEOUT_SCALE (a
// number in (0, 1], read once; platform/knobs.h), otherwise 1.
double timeout_scale();

// Percent-encodes text as one path segment: letters, digits, "-" and "_" stay as they are,
// every other byte (".", "/", "?", "#", blanks, line breaks, non-ASCII) becomes %XX.
std::string path_segment(const std::string& text);

// Percent-encodes text as one query value: letters, digits, "-", "_", "." and "~" stay as they
// are, every other byte ("+" of a time zone offset among them) becomes %XX.
std::string query_value(const std::string& text);

// Host part of an absolute URL ("https://kvitor.ru:8443/x" -> "kvitor.ru"); "" when there is none.
std::string host_of(const std::string& url);

// True when a bearer token may be sent to this address: https, or plain http to this computer
// (localhost, 127.0.0.0/8, [::1]), where it crosses no network.
bool credentials_safe(const std::string& url);

}  // namespace kvitor::http
