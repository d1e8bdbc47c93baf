// The service's agent API, and the agent's User-Agent.
#pragma once

#include "platform/http.h"
#include "platform/json.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvitor {

inline constexpr const char* AGENT_VERSION = KVITOR_VERSION;

// The service's public site (build constant) and its host name, shown in texts.
std::string service_origin();
std::string service_host();
// KVITOR_URL when set (even empty), else the service origin; trailing "/" removed.
std::string DEFAULT_SERVER();
std::string strip_slashes(std::string url);

std::string platform_tag();
std::string user_agent();

// A non-200 answer to pending or cancellations.
struct ServerError : std::runtime_error {
  ServerError(int status, std::string detail);
  int status;
  std::string detail;
};

// The answers to pending and cancellations, read as the work cycle needs them. Status 200
// gives the pending list as it came (any JSON), or the cancellation jobs (none when the member
// is absent, null or not a list); any other status raises ServerError with the answer's detail.
// A 200 body that is not JSON (or nests deeper than json::MAX_DEPTH) raises json::ParseError,
// which the cycle logs.
json::Json pending_of(const http::Response& answer);
std::vector<json::Json> cancellations_of(const http::Response& answer);

class AgentApi {
 public:
  AgentApi(std::string token, std::string server, std::shared_ptr<http::Session> http = nullptr);

  // Network failures propagate as http::RequestError.
  http::Response request(const std::string& path, const std::string& method = "GET",
                         const std::optional<json::Ordered>& body = std::nullopt, int timeout_s = 30);
  static std::string _detail(const http::Response& answer);

  json::Json pending();
  std::vector<json::Json> cancellations();
  bool claim(const std::string& receipt_id);
  void heartbeat(const std::string& mode);

  // "/api/agent/receipts/" + the id as one path segment + suffix.
  static std::string receipt_path(const std::string& id, const std::string& suffix);

  std::string token;
  std::string server;
  std::shared_ptr<http::Session> http;
  std::string kind = "desktop";
};

}  // namespace kvitor
