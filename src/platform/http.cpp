#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvitor::http {
namespace {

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

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<Response*>(user)->body.append(data, size * n);
  return size * n;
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

// The request body, handed to libcurl piece by piece. libcurl silently resends a request on a
// fresh connection when a reused one dies before any answer byte; for a POST that the server may
// already have carried out (an income in «Мой налог») that would do it twice. Refusing to rewind a
// body once any of it was sent turns that resend into a transport error instead.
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

}  // namespace

std::string Response::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

void global_init() { curl_global_init(CURL_GLOBAL_DEFAULT); }

Session::Session() : handle_(curl_easy_init()) {
  if (!handle_) throw std::runtime_error("curl_easy_init failed");
}

Session::~Session() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

double timeout_scale() {
  // Read once: tests shrink every time-out of the process to keep faults quick.
  static const double scale = [] {
    const char* v = std::getenv("KVITOR_TIMEOUT_SCALE");
    if (!v || !*v) return 1.0;
    char* end = nullptr;
    double d = std::strtod(v, &end);
    return (end && *end == 0 && d > 0 && d <= 1) ? d : 1.0;
  }();
  return scale;
}

Response Session::request(const std::string& method, const std::string& url, const Headers& headers,
                          const std::optional<std::string>& body, std::chrono::milliseconds timeout) {
  std::lock_guard<std::mutex> guard(mutex_);
  CURL* h = static_cast<CURL*>(handle_);
  curl_easy_reset(h);  // options go, the connection cache stays
  timeout = std::chrono::milliseconds(static_cast<long long>(static_cast<double>(timeout.count()) * timeout_scale()));

  Response response;
  SList list;
  for (const auto& [name, value] : headers) list.add(name + ": " + value);
  list.add("Expect:");  // no 100-continue round trip for larger bodies

  long secs = static_cast<long>((timeout.count() + 999) / 1000);
  if (secs < 1) secs = 1;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  // A read time-out: fail when less than one byte a second arrives for `timeout`.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, secs);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
  static const std::string no_body;
  Upload upload{body ? &*body : &no_body};
  if (method == "GET" && !body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload.data->size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &upload);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &upload);
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    // curl_easy_strerror never carries URLs' credentials or headers, so it is safe to show.
    throw RequestError(std::string(curl_easy_strerror(rc)), may_have_sent(h, rc, upload.pos));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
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

}  // namespace kvitor::http
