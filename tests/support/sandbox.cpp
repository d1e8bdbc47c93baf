// The sandbox's control API, the same wherever the sandbox process came from.
#include "support/sandbox.h"

#include <stdexcept>

namespace kvitor::test {

json::Json Sandbox::state() {
  // The state of a long run outgrows the agent's answer cap: it is the test's own record.
  auto r = http_->request("GET", agent_ + "/_sandbox/state", {{"Accept", "application/json"}}, std::nullopt,
                          std::chrono::seconds(30), std::size_t{1} << 30);
  auto parsed = json::parse(r.body);
  if (r.status != 200 || !parsed) throw std::runtime_error("sandbox state: " + std::to_string(r.status));
  return *parsed;
}

// An answer that is not JSON throws too, even with status 200. The message carries the path,
// status and body, so a failed control call explains itself in the test's output.
json::Json Sandbox::post(const std::string& path, const json::Json& body) {
  auto r = http_->request("POST", agent_ + path, {{"Content-Type", "application/json"}}, json::dump(body));
  auto parsed = json::parse(r.body);
  if (r.status != 200 || !parsed)
    throw std::runtime_error("sandbox " + path + ": " + std::to_string(r.status) + " " + r.body);
  return *parsed;
}

std::vector<std::string> Sandbox::add_receipts(int count) {
  const json::Json answer = post("/_sandbox/receipts", {{"count", count}});
  return answer["ids"].get<std::vector<std::string>>();
}

// Here the given JSON is the whole request body, not a count, and the ids come back in the order
// of the answer.
std::vector<std::string> Sandbox::add_receipts(const json::Json& receipts) {
  std::vector<std::string> ids;
  const json::Json answer = post("/_sandbox/receipts", receipts);
  for (const auto& id : answer["ids"]) ids.push_back(json::text_of(id));
  return ids;
}

// `def` is a copy, so the caller can reuse its object for another endpoint; an "endpoint" already
// in it is replaced.
void Sandbox::fault(const std::string& endpoint, json::Json def) {
  def["endpoint"] = endpoint;
  post("/_sandbox/faults", def);
}

void Sandbox::config(const json::Json& changes) { post("/_sandbox/config", changes); }

json::Json Sandbox::session(const std::string& device_id) {
  json::Json body = json::Json::object();
  // An empty id is left out of the request instead of being sent as an empty string.
  if (!device_id.empty()) body["device_id"] = device_id;
  return post("/_sandbox/session", body);
}

void Sandbox::expire_tokens(bool refresh_too) { post("/_sandbox/expire-tokens", {{"refresh", refresh_too}}); }

}  // namespace kvitor::test
