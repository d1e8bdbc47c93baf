#include "platform/http.h"

#include "platform/knobs.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#endif

namespace kvitor::http {
namespace {

const std::string LIBRARY_REFUSED = "this system's libcurl is unsafe to use: ";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Where the answer body goes, up to its cap. Refusing a piece makes libcurl end the
// transfer at once, so an endless or huge answer costs at most the cap in memory.
struct BodySink {
  Response* response;
  std::size_t max_body;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  std::size_t bytes = size * n;
  if (bytes > sink->max_body - sink->response->body.size()) {
    sink->too_large = true;
    return 0;
  }
  sink->response->body.append(data, bytes);
  return bytes;
}

std::string size_text(std::size_t bytes) {
  if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes / 1024) + " KiB";
  return std::to_string(bytes) + " bytes";
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    r->headers.clear();  // a new response (after 100-continue or a redirect) starts afresh
    return size * n;
  }
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = lower(trim(line.substr(0, colon)));
    std::string value = trim(line.substr(colon + 1));
    auto [it, fresh] = r->headers.emplace(name, value);
    if (!fresh) it->second += ", " + value;
  }
  return size * n;
}

// The request body, handed to libcurl piece by piece. It is never rewound once any of it was
// sent: whatever would send it again (see Replay) fails instead.
struct Upload {
  const std::string* data;
  std::size_t pos = 0;
};

size_t on_read(char* buffer, size_t size, size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  std::size_t left = up->data->size() - up->pos;
  std::size_t chunk = std::min(left, size * n);
  std::memcpy(buffer, up->data->data() + up->pos, chunk);
  up->pos += chunk;
  return chunk;
}

int on_seek(void* user, curl_off_t offset, int origin) {
  auto* up = static_cast<Upload*>(user);
  if (origin == SEEK_SET && offset == 0 && up->pos == 0) return CURL_SEEKFUNC_OK;
  return CURL_SEEKFUNC_CANTSEEK;
}

// libcurl silently sends a request again on a new connection when a reused one dies before
// any answer byte, and a POST without a body (a claim) needs no rewind for it. A request that
// changes something (a claim, an income, a report) may already have been carried out then, and
// would be carried out twice. So for such a request no new connection is opened once any of it
// went out (CURLINFO_REQUEST_SIZE counts the bytes written since the request began, and a new
// connection asks for its socket options before it connects): the drop reaches the caller as a
// failure after sending. Connections are still reused; only the silent second try is refused.
struct Replay {
  CURL* handle;
  bool refused = false;
};

int on_socket(void* user, curl_socket_t, curlsocktype purpose) {
  auto* replay = static_cast<Replay*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
  long written = 0;
  curl_easy_getinfo(replay->handle, CURLINFO_REQUEST_SIZE, &written);
  if (written == 0) return CURL_SOCKOPT_OK;
  replay->refused = true;
  return CURL_SOCKOPT_ERROR;
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void add(const std::string& s) {
    curl_slist* next = curl_slist_append(list, s.c_str());
    if (!next) throw std::bad_alloc();
    list = next;
  }
};

// Whether a failed request may have reached the server. Failures of the name look-up, the
// connection and the TLS handshake come before any byte of the request; a time-out is one of
// those only when nothing was sent yet (CURLINFO_REQUEST_SIZE counts the request bytes
// written). Anything else (a reset, an empty reply, a read time-out) may follow a request the
// server has already carried out.
bool may_have_sent(CURL* h, CURLcode rc, std::size_t body_bytes) {
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return false;
    case CURLE_OPERATION_TIMEDOUT: {
      long request_bytes = 0;
      curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes);
      return request_bytes > 0 || body_bytes > 0;
    }
    default:
      return true;
  }
}


// An option libcurl refuses (an unknown one in an older library, a string over its length
// limit) would otherwise be dropped silently and the request sent without it.
template <class T>
void set(CURL* h, CURLoption option, T value) {
  CURLcode rc = curl_easy_setopt(h, option, value);
  if (rc != CURLE_OK)
    throw RequestError(std::string("libcurl refused an option: ") + curl_easy_strerror(rc), false);
}

// What every request of every session has: no signals, certificates verified, http(s) only.
// Every option here is as old as the oldest libcurl a supported system ships (macOS 11:
// 7.64.1), except the protocol list as a string (7.85), which falls back to the bit mask it
// replaced. Returns why the session cannot keep to these, or "".
std::string fixed_options(CURL* h) {
  if (curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) != CURLE_OK) return "it cannot work without signals";
  if (curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) != CURLE_OK ||
      curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) != CURLE_OK)
    return "it cannot verify certificates";
  CURLcode rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  if (rc == CURLE_UNKNOWN_OPTION) {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    rc = curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
  }
  if (rc != CURLE_OK) return "it cannot keep requests to http and https";
  return "";
}

void set_fixed_options(CURL* h) {
  std::string problem = fixed_options(h);
  if (!problem.empty()) throw RequestError(LIBRARY_REFUSED + problem, false);
}

bool is_https(const std::string& url) {
  auto sep = url.find("://");
  return sep != std::string::npos && lower(url.substr(0, sep)) == "https";
}

// Removes a variable from the environment of this process and of the children it starts.
void forget_env(const char* name) {
#ifdef _WIN32
  std::wstring wide(name, name + std::strlen(name));
  SetEnvironmentVariableW(wide.c_str(), nullptr);  // what libcurl and child processes read
  _putenv((std::string(name) + "=").c_str());        // the C library's copy
#else
  unsetenv(name);
#endif
}

// What kind of failure a libcurl code is, as far as the seller can be told.
RequestError::Kind kind_of(CURLcode rc) {
  using Kind = RequestError::Kind;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
      return Kind::dns;
    case CURLE_COULDNT_CONNECT:
      return Kind::connect;
    case CURLE_OPERATION_TIMEDOUT:
      return Kind::timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return Kind::tls;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return Kind::cut;
    case CURLE_FILESIZE_EXCEEDED:
      return Kind::too_large;
    default:
      return Kind::other;
  }
}

}  // namespace

std::string Response::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

void global_init() {
  // A key log named in the environment would receive the keys of every TLS session: libcurl
  // opens it when it starts, and a browser the agent starts would write one too.
  forget_env("SSLKEYLOGFILE");
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

namespace {

// A transfer that failed, as the RequestError that says what went wrong and whether anything
// may have gone out.
[[noreturn]] void fail(CURL* h, CURLcode rc, std::size_t body_bytes) {
  RequestError::Kind kind = kind_of(rc);
  double resolved = 0, connected = 0;
  // The time ran out before the name resolved (a resolver that does not answer, as behind a VPN):
  // a DNS failure, as the seller should hear of it.
  if (rc == CURLE_OPERATION_TIMEDOUT && curl_easy_getinfo(h, CURLINFO_NAMELOOKUP_TIME, &resolved) == CURLE_OK &&
      curl_easy_getinfo(h, CURLINFO_CONNECT_TIME, &connected) == CURLE_OK && resolved == 0 && connected == 0)
    kind = RequestError::Kind::dns;
  // curl_easy_strerror never carries URLs' credentials or headers, so it is safe to show.
  throw RequestError(std::string(curl_easy_strerror(rc)), may_have_sent(h, rc, body_bytes), kind);
}

class CurlTransport : public Transport {
 public:
  CurlTransport() : handle_(curl_easy_init()) {
    if (!handle_) throw std::runtime_error("curl_easy_init failed");
    // A libcurl that cannot keep to these carries no request of this session: each fails as
    // not sent, and library_problem() tells the window why.
    problem_ = fixed_options(handle_);
    if (problem_.empty() && curl_easy_setopt(handle_, CURLOPT_PROXY, "") != CURLE_OK)
      problem_ = "it cannot turn proxies off";
  }
  ~CurlTransport() override { curl_easy_cleanup(handle_); }
  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;

  Response exchange(const Request& request) override;

 private:
  CURL* handle_;
  std::string problem_;  // why this libcurl cannot carry a request safely; "" when it can
};

Response CurlTransport::exchange(const Request& request) {
  if (!problem_.empty()) throw RequestError(LIBRARY_REFUSED + problem_, false);
  CURL* h = handle_;
  curl_easy_reset(h);  // options go, the connection cache stays
  const std::string& url = request.url;
  const auto timeout = request.timeout;
  const std::size_t max_body = request.max_body;

  Response response;
  SList list;
  for (const auto& [name, value] : request.headers) list.add(name + ": " + value);
  list.add("Expect:");  // no 100-continue round trip for larger bodies

  long secs = static_cast<long>((timeout.count() + 999) / 1000);
  if (secs < 1) secs = 1;
  set_fixed_options(h);
  set(h, CURLOPT_URL, url.c_str());
  // libcurl takes proxies from the environment and knows no exemption for this computer: a
  // plain-http request (allowed only to loopback) would hand its bearer token to a proxy in
  // the clear. https keeps the system's proxies: they only see a verified tunnel.
  if (!is_https(url)) set(h, CURLOPT_PROXY, "");
  set(h, CURLOPT_HTTPHEADER, list.list);
  set(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  // A read time-out: fail when less than one byte a second arrives for `timeout`.
  set(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(h, CURLOPT_LOW_SPEED_TIME, secs);
  // A server that sends a byte now and then defeats the read time-out: the whole exchange
  // also ends after twice the time-out.
  set(h, CURLOPT_TIMEOUT_MS, static_cast<long>(2 * timeout.count()));
  // A declared length over the cap fails before the body; an undeclared one at the cap.
  set(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_body));
  set(h, CURLOPT_WRITEFUNCTION, on_body);
  BodySink sink{&response, max_body};
  set(h, CURLOPT_WRITEDATA, &sink);
  set(h, CURLOPT_HEADERFUNCTION, on_header);
  set(h, CURLOPT_HEADERDATA, &response);
  static const std::string no_body;
  Upload upload{request.body ? &*request.body : &no_body};
  Replay replay{h};
  if (!request.replayable) {
    set(h, CURLOPT_SOCKOPTFUNCTION, on_socket);
    set(h, CURLOPT_SOCKOPTDATA, &replay);
  }
  if (request.method == "GET" && !request.body) {
    set(h, CURLOPT_HTTPGET, 1L);
  } else {
    set(h, CURLOPT_POST, 1L);
    set(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload.data->size()));
    set(h, CURLOPT_READFUNCTION, on_read);
    set(h, CURLOPT_READDATA, &upload);
    set(h, CURLOPT_SEEKFUNCTION, on_seek);
    set(h, CURLOPT_SEEKDATA, &upload);
    if (request.method != "POST") set(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  if (replay.refused)
    throw RequestError("connection closed after the request went out; not sent again", true, RequestError::Kind::cut);
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    throw RequestError("answer larger than " + size_text(max_body) + ", not read", true,
                       RequestError::Kind::too_large);
  if (rc != CURLE_OK) fail(h, rc, upload.pos);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace

std::unique_ptr<Transport> curl_transport() { return std::make_unique<CurlTransport>(); }

Session::Session() : transport_(curl_transport()) {}

Session::Session(std::unique_ptr<Transport> transport) : transport_(std::move(transport)) {}

Session::~Session() = default;

std::string library_problem() {
  CURL* h = curl_easy_init();
  if (!h) return "it cannot start a session";
  std::string problem = fixed_options(h);
  curl_easy_cleanup(h);
  return problem;
}

double timeout_scale() {
  // Read once: tests shrink every time-out of the process to keep faults quick.
  static const double scale = knobs::factor(knobs::TIMEOUT_SCALE);
  return scale;
}

Response Session::request(const std::string& method, const std::string& url, const Headers& headers,
                          const std::optional<std::string>& body, std::chrono::milliseconds timeout,
                          std::size_t max_body) {
  Request r;
  r.method = method;
  r.url = url;
  r.headers = headers;
  r.body = body;
  r.timeout = std::chrono::milliseconds(static_cast<long long>(static_cast<double>(timeout.count()) * timeout_scale()));
  r.max_body = max_body;
  // A GET changes nothing: sending it again is harmless. Whatever else may have been carried out.
  r.replayable = method == "GET" && !body;
  std::lock_guard<std::mutex> guard(mutex_);
  return transport_->exchange(r);
}

namespace {

std::string percent_encode(const std::string& text, const char* keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c < 0x80 && std::isalnum(c)) || (c && std::strchr(keep, c))) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string path_segment(const std::string& text) { return percent_encode(text, "-_"); }

std::string query_value(const std::string& text) { return percent_encode(text, "-_.~"); }

std::string host_of(const std::string& url) {
  auto scheme = url.find("://");
  std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  auto at = rest.rfind('@');
  if (at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

namespace {

// 127.0.0.0/8 written as four decimal numbers.
bool ipv4_loopback(const std::string& host) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= host.size()) {
    std::size_t end = host.find('.', i);
    if (end == std::string::npos) end = host.size();
    std::string part = host.substr(i, end - i);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    if (std::stoi(part) > 255 || (parts == 0 && part != "127")) return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

}  // namespace

bool credentials_safe(const std::string& url) {
  auto sep = url.find("://");
  if (sep == std::string::npos) return false;
  std::string scheme = lower(url.substr(0, sep));
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  std::string host = lower(host_of(url));
  return host == "localhost" || host == "[::1]" || ipv4_loopback(host);
}

}  // namespace kvitor::http
