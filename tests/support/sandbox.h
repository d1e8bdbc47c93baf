// Runs build/kvitor-sandbox for one test: spawns it, reads the line with its two origins,
// drives it through its control API, and stops and reaps it in the destructor.
//
// A Windows test program (under wine) cannot own a Linux process: there the native sandbox is
// started beside the test by tests/support/with-sandbox, one per test process, and Sandbox
// takes it over from the environment (KVITOR_TEST_SANDBOX, the sandbox's first line).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/json.h"

namespace kvitor::test {

class Sandbox {
 public:
  static constexpr const char* TOKEN = "sandbox-agent-token-0001";
  static constexpr const char* INN = "770000000001";

  // Extra command-line arguments, e.g. {"--receipts", "3"} (none on Windows: the sandbox is
  // already running). Throws std::runtime_error when the sandbox does not start.
  explicit Sandbox(const std::vector<std::string>& args = {});
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::string& agent_url() const { return agent_; }
  const std::string& npd_url() const { return npd_; }
  pid_t pid() const { return pid_; }
  // The agent token it accepts (TOKEN unless "--token" was given).
  const std::string& token() const { return token_; }

  // GET /_sandbox/state.
  json::Json state();
  // POST a JSON body to a control path ("/_sandbox/…") and return the JSON answer; throws
  // std::runtime_error on any status but 200.
  json::Json post(const std::string& path, const json::Json& body = json::Json::object());

  // Queues `count` demo receipts, or the given receipt jobs; returns their ids.
  std::vector<std::string> add_receipts(int count);
  std::vector<std::string> add_receipts(const json::Json& receipts);
  // Arms a fault: `def` holds kind, times, status, body, delay_ms, after, … (see the
  // sandbox's control reference); the endpoint name is added.
  void fault(const std::string& endpoint, json::Json def = json::Json::object());
  void config(const json::Json& changes);
  // A fresh «Мой налог» session record: token, refresh_token, device_id, inn, created_at.
  json::Json session(const std::string& device_id = "");
  void expire_tokens(bool refresh_too = false);

  // Sends SIGTERM and waits; returns the exit status (-1 when it had to be killed). On Windows
  // asks it to shut down and returns 0 once it agreed.
  int stop();

 private:
  std::string agent_, npd_, token_ = TOKEN;
  pid_t pid_ = -1;
  std::unique_ptr<http::Session> http_;
};

}  // namespace kvitor::test
