// The pending list from the service, and every receipt job in it as the work cycle reads it:
// the cabinet's INN, the ids that go into report paths, the income body built from the job,
// and the amount as received. Also the same bytes as an error answer's detail.
#include "agent/fns.h"
#include "agent/server.h"
#include "agent/worker.h"
#include "support.h"

using namespace kvitor;
using fuzz::valid_utf8;

namespace {

// "/api/agent/receipts/" + one percent-encoded segment + suffix.
void check_report_path(const std::string& path, const std::string& suffix) {
  const std::string prefix = "/api/agent/receipts/";
  KVITOR_CHECK(path.size() > prefix.size() + suffix.size());
  KVITOR_CHECK(path.compare(0, prefix.size(), prefix) == 0);
  KVITOR_CHECK(path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0);
  std::string_view segment(path.data() + prefix.size(), path.size() - prefix.size() - suffix.size());
  for (char c : segment)
    KVITOR_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '_' || c == '%');
}

void check_income_body(const json::Json& job) {
  // Any request time: the body's shape is what is checked.
  auto income = income_of(job, msk_time(0));
  std::optional<json::Ordered> body;
  if (income) body = income_body(*income);
  auto amount = parse_amount(json::member(job, "amount"));
  KVITOR_CHECK(body.has_value() == (amount && *amount > 0));
  // The amount as received, for the log line and the window.
  KVITOR_CHECK(valid_utf8(json::text(job, "amount")));
  if (!body) return;

  const auto& b = *body;
  KVITOR_CHECK(b["totalAmount"].is_number_float() && b["totalAmount"].get<double>() == *amount);
  const auto& service = b["services"].at(0);
  const std::string& name = service["name"].get_ref<const std::string&>();
  KVITOR_CHECK(!name.empty() && json::char_count(name) <= 128 && valid_utf8(name));
  KVITOR_CHECK(service["quantity"] == 1);
  const json::Json* paid_at = json::member(job, "paid_at");
  KVITOR_CHECK(json::Json::parse(b["operationTime"].dump()) == (paid_at ? *paid_at : json::Json()));
  std::string wire = json::dump(b);
  KVITOR_CHECK(valid_utf8(wire));
  auto back = json::parse(wire);
  KVITOR_CHECK(back && (*back)["totalAmount"].get<double>() == *amount);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(fuzz::as_text(data, size));

  json::Json pending;
  bool is_json = json::parse(body).has_value();
  try {
    pending = pending_of(http::Response{200, {}, body});
    KVITOR_CHECK(is_json);
  } catch (const json::ParseError&) {
    KVITOR_CHECK(!is_json);  // the cycle logs it as a cycle error
  }

  std::string expected = json::text(pending, "inn");
  KVITOR_CHECK(valid_utf8(expected));
  for (const Job& job : receipt_jobs(pending)) {
    KVITOR_CHECK(!job.id.empty() && job.id == json::text(*job.doc, "id"));
    check_report_path(AgentApi::receipt_path(job.id, "/result"), "/result");
    check_report_path(AgentApi::receipt_path(job.id, "/claim"), "/claim");
    check_income_body(*job.doc);
  }

  // Any other status: a ServerError carrying the body's detail.
  for (long status : {401L, 409L, 500L}) {
    try {
      pending_of(http::Response{status, {}, body});
      KVITOR_CHECK(false);
    } catch (const ServerError& e) {
      KVITOR_CHECK(e.status == status);
      KVITOR_CHECK(valid_utf8(e.detail));
      if (!is_json) KVITOR_CHECK(e.detail.empty());
      std::string what = e.what();
      KVITOR_CHECK(what.rfind(std::to_string(status), 0) == 0);
    }
  }
  return 0;
}
