// The «Мой налог» web API: registering incomes and annulling receipts with the seller's session.
#pragma once

#include "platform/http.h"
#include "platform/json.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kvitor {

// NPD_BASE_URL when set (even empty), else the «Мой налог» origin; trailing "/" removed.
std::string NPD();
// True when the URL's scheme and authority are exactly NPD's and its path begins with "/api/".
bool is_npd_api(const std::string& url);

// Browser identity sent inside request bodies (never as the User-Agent header).
inline constexpr const char* UA_MAC =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";
inline constexpr const char* UA_WIN =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";
std::string npd_user_agent();

json::Ordered device_info(const std::string& device_id);

// Now in the fixed offset UTC+03:00, whatever the local zone: "2026-12-15T15:04:05+03:00".
std::string msk_now();
// The same form for a given Unix time.
std::string msk_time(long long unix_seconds);

// A receipt job's amount: a JSON number, or a string holding a decimal number (surrounding
// blanks allowed). Nothing when absent, unparseable, infinite or not a number.
std::optional<double> parse_amount(const json::Json* value);

// Outcome of issue and cancel: ok, or a short error code (see Fns).
struct IssueResult {
  bool ok = false;
  std::string error;
  std::string provider_id;
  std::string receipt_url;
};

// The pieces of issue, cancel and refresh that read outside input, apart from the exchange.
// The income body for a receipt job (any JSON); nothing when its amount gives "bad_amount".
std::optional<json::Ordered> income_body(const json::Json& job);
// The «Мой налог» receipt id a cancellation job names: its provider_id as text, trimmed.
std::string cancel_receipt_id(const json::Json& job);
// The outcome of an answer to the income request; `inn` goes into the print link.
IssueResult income_result(const http::Response& answer, const std::string& inn);
// The outcome of an answer to the cancel request ("already annulled" counts as success).
IssueResult cancel_result(const http::Response& answer);
// Takes a refresh answer into the session; true when it carried a new access token
// (the session is untouched otherwise).
bool take_refresh(json::Json& session, const http::Response& answer);

// One seller's client for one work cycle. Error codes: "network", "token_expired",
// "bad_amount", "bad_response", "no_receipt", "no_receipt_id", or the service's text
// for an answer of 400 or more (its "message", else "fns_" + status; at most 200 characters).
class Fns {
 public:
  Fns(json::Json& session, std::function<void(const json::Json&)> on_session_change = {},
      std::shared_ptr<http::Session> http = nullptr);

  // True when the session now holds a fresh access token; never throws for HTTP trouble.
  bool refresh();
  // Posts with the session's token; on a first 401 refreshes once and tries again.
  // (answer, "") or (nothing, "network" / "token_expired").
  std::pair<std::optional<http::Response>, std::string> _post(const std::string& path,
                                                              const json::Ordered& payload);
  IssueResult issue(const json::Json& job);
  IssueResult cancel(const json::Json& job);

  // The service's text for an answer of 400 or more.
  static std::string service_text(const http::Response& answer);

  json::Json& session;  // changed in place by refresh
  std::function<void(const json::Json&)> on_session_change;
  std::shared_ptr<http::Session> http;
};

}  // namespace kvitor
