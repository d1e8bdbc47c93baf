#include "agent/server.h"

#include "agent/paths.h"

#ifndef _WIN32
#include <sys/utsname.h>
#endif

namespace kvitor {

std::string service_origin() { return KVITOR_SERVICE_ORIGIN; }
std::string service_host() { return http::host_of(service_origin()); }

std::string strip_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string DEFAULT_SERVER() {
  auto v = env("KVITOR_URL");
  return strip_slashes(v ? *v : service_origin());
}

std::string platform_tag() {
  if (IS_WINDOWS) return "windows";
  if (IS_MAC) {
#ifndef _WIN32
    struct utsname u {};
    // Asked at run time; when uname fails, the tag falls back to the x86_64 one below.
    if (uname(&u) == 0 && std::string(u.machine) == "arm64") return "mac-arm64";
#endif
    return "mac-x86_64";
  }
  return "other";
}

std::string user_agent() {
  return std::string("KvitorAgent-desktop/") + AGENT_VERSION + " (" + platform_tag() + ")";
}

namespace {
// The trim removes the blank left by an empty detail: 404 with "" gives "404".
std::string error_message(int status, const std::string& detail) {
  std::string m = std::to_string(status) + " " + detail;
  while (!m.empty() && (m.back() == ' ' || m.back() == '\t' || m.back() == '\n' || m.back() == '\r')) m.pop_back();
  return m;
}
}  // namespace

ServerError::ServerError(int s, std::string d)
    : std::runtime_error(error_message(s, d)), status(s), detail(std::move(d)) {}

// Without a session from the caller, the object creates its own.
AgentApi::AgentApi(std::string t, std::string s, std::shared_ptr<http::Session> h)
    : token(std::move(t)), server(strip_slashes(std::move(s))), http(h ? std::move(h) : std::make_shared<http::Session>()) {}

http::Response AgentApi::request(const std::string& path, const std::string& method,
                                 const std::optional<json::Ordered>& body, int timeout_s) {
  http::Headers headers{{"Accept", "application/json"},
                        {"Content-Type", "application/json"},
                        {"Authorization", "Bearer " + token},
                        {"User-Agent", user_agent()}};
  std::optional<std::string> text;
  // No body means no text is passed on, though the Content-Type header is sent either way.
  if (body) text = json::dump(*body);
  return http->request(method, server + path, headers, text, std::chrono::seconds(timeout_s));
}

std::string AgentApi::_detail(const http::Response& answer) {
  // An answer that does not parse, such as a proxy's HTML page, gives "", so the ServerError still
  // carries its status.
  auto doc = json::parse(answer.body);
  if (!doc) return "";
  return json::text(*doc, "detail");
}

json::Json pending_of(const http::Response& answer) {
  if (answer.status != 200) throw ServerError(static_cast<int>(answer.status), AgentApi::_detail(answer));
  return json::parse_or_throw(answer.body);  // not JSON: a parse error for the cycle to log
}

std::vector<json::Json> cancellations_of(const http::Response& answer) {
  json::Json doc = pending_of(answer);
  std::vector<json::Json> jobs;
  // Points into the local doc, which ends with this function, so the jobs can be moved out instead
  // of copied.
  json::Json* list = doc.is_object() ? &doc["cancellations"] : nullptr;
  if (list && list->is_array()) {
    jobs.reserve(list->size());
    for (auto& job : *list) jobs.push_back(std::move(job));
  }
  return jobs;
}

json::Json AgentApi::pending() { return pending_of(request("/api/agent/pending")); }

std::vector<json::Json> AgentApi::cancellations() { return cancellations_of(request("/api/agent/cancellations")); }

std::string AgentApi::receipt_path(const std::string& id, const std::string& suffix) {
  return "/api/agent/receipts/" + http::path_segment(id) + suffix;
}

bool AgentApi::claim(const std::string& receipt_id) {
  return request(receipt_path(receipt_id, "/claim"), "POST").status == 200;
}

void AgentApi::heartbeat(const std::string& mode) {
  // Built anew for each send, because kind may change between the two.
  auto body = [&] {
    json::Ordered b = json::Ordered::object();
    b["mode"] = mode;
    b["kind"] = kind;
    return b;
  };
  auto answer = request("/api/agent/heartbeat", "POST", body(), 10);
  // A 422 switches this object to "server" and repeats the heartbeat once; later heartbeats then
  // start with that kind. The test on kind prevents a pointless repeat.
  if (answer.status == 422 && kind != "server") {
    kind = "server";
    request("/api/agent/heartbeat", "POST", body(), 10);
  }
}

}  // namespace kvitor
