#include "support/sandbox.h"

#include "agent/paths.h"

#include <atomic>
#include <stdexcept>

namespace kvitor::test {

Sandbox::Sandbox(const std::vector<std::string>& args) : http_(std::make_unique<http::Session>()) {
  if (!args.empty()) throw std::logic_error("the sandbox of a Windows test is started without arguments");
  // Each test process gets one fresh sandbox; a second one here would find it stopped or used.
  static std::atomic<bool> taken{false};
  if (taken.exchange(true)) throw std::logic_error("one sandbox per test process: run one test at a time");
  auto line = env("KVITOR_TEST_SANDBOX");
  auto parsed = line ? json::parse(*line) : std::nullopt;
  const json::Json* pid = parsed ? json::member(*parsed, "pid") : nullptr;
  if (!parsed || json::text(*parsed, "agent").empty() || json::text(*parsed, "npd").empty() || !pid ||
      !pid->is_number_integer())
    throw std::runtime_error("no sandbox: run the test through tests/support/with-sandbox (ctest does)");
  agent_ = json::text(*parsed, "agent");
  npd_ = json::text(*parsed, "npd");
  pid_ = pid->get<pid_t>();  // the Linux process, for messages only
}

Sandbox::~Sandbox() { stop(); }

int Sandbox::stop() {
  if (pid_ <= 0) return -1;
  pid_ = -1;
  try {
    post("/_sandbox/shutdown");
    return 0;
  } catch (const std::exception&) {
    return -1;
  }
}

}  // namespace kvitor::test
