// The cancellations list from the service and each cancellation job as the work cycle reads
// it: the id that goes into the report path and the «Мой налог» receipt id to annul.
#include "agent/fns.h"
#include "agent/server.h"
#include "agent/worker.h"
#include "support.h"

using namespace kvitor;
using fuzz::valid_utf8;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(fuzz::as_text(data, size));
  auto doc = json::parse(body);

  std::vector<json::Json> list;
  try {
    list = cancellations_of(http::Response{200, {}, body});
    KVITOR_CHECK(doc.has_value());
  } catch (const json::ParseError&) {
    KVITOR_CHECK(!doc);
    return 0;
  }
  // Absent, null or not a list: no jobs; a list: its elements as they came.
  const json::Json* member = json::member(*doc, "cancellations");
  if (member && member->is_array()) KVITOR_CHECK(json::Json(list) == *member);
  else KVITOR_CHECK(list.empty());

  for (const Job& job : cancellation_jobs(list)) {
    KVITOR_CHECK(!job.id.empty() && job.id == json::text(*job.doc, "id"));
    std::string path = AgentApi::receipt_path(job.id, "/cancel-result");
    KVITOR_CHECK(path.rfind("/api/agent/receipts/", 0) == 0);
    KVITOR_CHECK(path.find_first_of("?#/ \r\n", 20) == path.size() - std::string("/cancel-result").size());

    std::string receipt = cancel_receipt_id(*job.doc);
    KVITOR_CHECK(valid_utf8(receipt));
    if (!receipt.empty()) {
      KVITOR_CHECK(receipt.front() != ' ' && receipt.back() != ' ');
      KVITOR_CHECK(json::text(*job.doc, "provider_id").find(receipt) != std::string::npos);
    }
    KVITOR_CHECK(valid_utf8(json::text(*job.doc, "provider_id")));  // the log line
  }
  return 0;
}
