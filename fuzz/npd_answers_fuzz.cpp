// «Мой налог»'s answers to the income, cancel and token refresh requests, each under a few
// statuses: the outcome must be success or one of the client's error codes, and every text
// that reaches a report, the log or the window must be whole UTF-8 within its length.
#include "agent/fns.h"
#include "platform/unicode.h"
#include "support.h"

#include <set>

using namespace kvitor;
using fuzz::valid_utf8;

namespace {

const std::string INN = "770000000001";

// The service's text for an answer of 400 or more: its message, exceptionMessage or code, or a
// body that is a bare JSON string, else "fns_" + status.
void check_service_text(const std::string& text, const http::Response& answer, const std::optional<json::Json>& doc) {
  KVITOR_CHECK(!text.empty() && valid_utf8(text) && json::char_count(text) <= 200);
  std::string message;
  if (doc) {
    for (const char* key : {"message", "exceptionMessage", "code"})
      if (message.empty()) message = json::text(*doc, key);
    if (message.empty() && doc->is_string()) message = doc->get<std::string>();
  }
  if (message.empty()) KVITOR_CHECK(text == "fns_" + std::to_string(answer.status));
  else KVITOR_CHECK(text == json::cut_chars(message, 200));
}

// «Мой налог»'s own JSON message (or bare string) that is a maintenance notice.
bool maintenance(const std::optional<json::Json>& doc) {
  if (!doc) return false;
  if (doc->is_string()) return maintenance_text(doc->get<std::string>());
  return maintenance_text(json::text(*doc, "message")) || maintenance_text(json::text(*doc, "exceptionMessage"));
}

// Flags every failure keeps to: an answer that says nothing of the job waits (unreachable); only
// 408 and 429 are down without being silent; a refusal for good is never left waiting.
void check_flags(const IssueResult& r, long status) {
  if (r.ok) KVITOR_CHECK(!r.silent && !r.unreachable && !r.final_refusal && r.error.empty());
  if (r.silent) KVITOR_CHECK(r.unreachable && status != 408 && status != 429);
  if (r.final_refusal) KVITOR_CHECK(!r.ok && !r.unreachable && !r.uncertain);
  KVITOR_CHECK(r.seen.empty() == r.ok && valid_utf8(r.seen));
}

void check_income(const http::Response& answer, const std::optional<json::Json>& doc) {
  IssueResult r = income_result(answer, INN);
  const bool own = npd_speaks(answer);
  check_flags(r, answer.status);
  // The repeat refusal, on any status, may hide a registered income: left to a look-up.
  if (r.repeat) {
    KVITOR_CHECK(!r.ok && r.uncertain && !r.unreachable && r.error == REPEAT_CODE);
    KVITOR_CHECK(own && json::text(*doc, "code") == REPEAT_CODE);
    return;
  }
  // Only its own refusal of the content fails the receipt; any other answer that is not its own
  // 2xx (408 and 429 aside) says nothing of the receipt and leaves it to a look-up.
  const bool refusal = own && (answer.status == 400 || answer.status == 422 || answer.status == 401) && !maintenance(doc);
  const bool own_yes = own && answer.status >= 200 && answer.status < 300;
  KVITOR_CHECK(r.final_refusal == refusal);
  if (!own_yes && !refusal && answer.status != 408 && answer.status != 429) {
    KVITOR_CHECK(r.silent && r.unreachable);
    // Maybe carried out: a 5xx, or a 2xx page that is not its own; a page in front of it on a 3xx
    // or 4xx stopped the request there; its own word that names nothing did nothing.
    const bool maybe = answer.status >= 500 || (answer.status >= 200 && answer.status < 300);
    KVITOR_CHECK(r.uncertain == maybe);
    KVITOR_CHECK(r.foreign == !own);
  }
  if (!own) KVITOR_CHECK(!r.ok && r.unreachable);
  if (answer.status >= 400) {
    KVITOR_CHECK(!r.ok);
    check_service_text(r.error, answer, doc);
    return;
  }
  if (!r.ok) {
    static const std::set<std::string> codes = {"bad_response", "no_receipt"};
    KVITOR_CHECK(codes.count(r.error) == 1);
    KVITOR_CHECK((r.error == "bad_response") == !own);
    KVITOR_CHECK(r.uncertain);  // a 2xx may follow a registration
    return;
  }
  KVITOR_CHECK(r.error.empty() && !r.provider_id.empty() && valid_utf8(r.provider_id));
  KVITOR_CHECK(r.receipt_url == NPD() + "/api/v1/receipt/" + INN + "/" + http::path_segment(r.provider_id) + "/print");
}

void check_cancel(const http::Response& answer, const std::optional<json::Json>& doc) {
  IssueResult r = cancel_result(answer);
  check_flags(r, answer.status);
  const bool own = npd_speaks(answer);
  const std::string code = own ? json::text(*doc, "code") : "";
  // Its codes decide, whatever the status and the message.
  if (code == "receipt.already.canceled" || code == "receipt.already.cancelled") {
    KVITOR_CHECK(r.ok);
    return;
  }
  if (code == "receipt.id.not.found") {
    KVITOR_CHECK(!r.ok && r.final_refusal && r.error == "receipt.id.not.found");
    return;
  }
  // Somebody else's page says nothing of the annulment: it waits.
  if (!own && answer.status != 204) {
    KVITOR_CHECK(!r.ok && r.unreachable);
    return;
  }
  if (answer.status < 400) {
    KVITOR_CHECK(r.ok && r.error.empty());
    return;
  }
  std::string text = service_text(answer);
  check_service_text(text, answer, doc);
  std::string low = unicode::lower(text);
  auto has = [&](const char* part) { return low.find(part) != std::string::npos; };
  bool annulled_before = (has("уже") && has("аннул")) || (has("already") && has("cancel"));
  KVITOR_CHECK(r.ok == annulled_before);
  if (r.ok) return;
  const bool refusal = (answer.status == 400 || answer.status == 422 || answer.status == 401) && !maintenance(doc);
  KVITOR_CHECK(r.error == text && r.final_refusal == refusal && r.unreachable == !refusal);
}

void check_refresh(const http::Response& answer, const std::optional<json::Json>& doc) {
  const json::Json before = {{"token", "access-old"}, {"refresh_token", "refresh-old"},
                             {"device_id", "dev"}, {"inn", INN}, {"created_at", 1765800000}};
  json::Json session = before;
  // Only «Мой налог»'s own words refuse a session.
  if (refresh_refused(answer)) KVITOR_CHECK(npd_speaks(answer));
  bool taken = take_refresh(session, answer);
  if (!taken) {
    KVITOR_CHECK(session == before);
    return;
  }
  KVITOR_CHECK(answer.status < 400 && doc);
  const json::Json& token = session["token"];
  KVITOR_CHECK(token.is_string() && !token.get_ref<const std::string&>().empty());
  KVITOR_CHECK(token == json::text(*doc, "token"));
  std::string refresh = json::text(*doc, "refreshToken");
  // A refresh token that fails the secret checks is not kept: the one before stays.
  KVITOR_CHECK(session["refresh_token"] == (usable_token(refresh) ? refresh : "refresh-old"));
  KVITOR_CHECK(session["created_at"] == before["created_at"] && session["inn"] == INN);
  // The refreshed session is stored as the agent writes files, and reads back the same.
  KVITOR_CHECK(json::parse(json::dump(session)) == session);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(fuzz::as_text(data, size));
  auto doc = json::parse(body);
  // One status below 400 and one above: the readers branch on nothing finer.
  for (long status : {200L, 422L}) {
    http::Response answer{status, {}, body};
    check_income(answer, doc);
    check_cancel(answer, doc);
    check_refresh(answer, doc);
  }
  return 0;
}
