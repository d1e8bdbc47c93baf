// Fault injection: per endpoint, for the next N requests, answer a status, wait, drop the
// connection, trickle the body, send broken JSON or a huge body.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util.h"

namespace kvitor::sandbox {

// Endpoint names the faults and the request counters use.
const std::vector<std::string>& agent_endpoints();
const std::vector<std::string>& npd_endpoints();
bool is_endpoint(const std::string& name);

struct Fault {
  std::string endpoint;
  std::string kind = "status";  // status, delay, drop, trickle, invalid_json, huge, page
  int times = 1;                // requests still to fault
  int skip = 0;                 // requests to let pass first
  int status = 0;               // 0: the kind's default
  std::optional<Ordered> body;  // a string goes out as it is, anything else as JSON
  std::string content_type = JSON_TYPE;
  long delay_ms = 0;
  bool after = false;                     // handle the request first, then spoil the answer
  std::size_t bytes = 32u * 1024 * 1024;  // huge
  std::size_t chunk = 1;                  // trickle: bytes per write
  long interval_ms = 100;                 // trickle: pause between writes
  long long for_ms = 0;                   // > 0: every request for this long, whatever `times`
  long long until_ms = 0;                 // set when armed: Unix ms when a `for_ms` fault ends
  long long register_after_ms = 0;        // income: registered this long after the request, not at once
  std::map<std::string, std::string> headers;  // added to whatever answer goes out
  std::string match;                      // "": every request; else only those whose body holds it
  long long hits = 0;                     // requests it has spoiled so far (shown while armed)

  Ordered to_json() const;
};

// Nothing and a reason when the object is not a valid fault.
std::optional<Fault> parse_fault(const Ordered& def, std::string& error);

// Answers `req` into `res`: `handle` is the endpoint's normal work. Without a fault that is
// all; with one, the fault decides whether `handle` runs and what goes out.
void serve(const httplib::Request& req, httplib::Response& res, const std::optional<Fault>& fault,
           const std::function<Reply()>& handle, const Reply& default_error);

void put(httplib::Response& res, const Reply& reply);

// The fault whose request this thread is handling, while `serve` runs the endpoint's work
// under it; null otherwise. Lets the work see options that change what it does.
const Fault* fault_in_hand();

}  // namespace kvitor::sandbox
