// The «Мой налог» login: a browser window on the cabinet, the seller logs in, the agent picks
// the session out of the browser's own traffic.
#pragma once

#include "platform/json.h"
#include "platform/sync.h"

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvitor {

// Every expected failure; the message is for the seller.
struct LoginError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace browser_login {

inline constexpr int TIMEOUT = 900;  // seconds the seller has to finish
inline constexpr const char* CHROME_PAGE = "www.google.com/chrome/";

// Browser channels in the order they are tried (also the self-test's order).
std::vector<std::string> _channels();

struct Auth {
  std::string token;
  std::string refresh_token;
  json::Json profile = json::Json::object();
};

// «Мой налог»'s own traffic: a request to its API made by script (XHR or fetch) of a page whose
// document is on its origin. Another origin's page, open in the same browser, may post to the
// same API paths; a form or a link sent there makes a document request, not a script's.
bool own_traffic(const std::string& url, const std::string& document_url, const std::string& resource_type);
// The responses the login looks into: the tax service's API, status 200, a JSON content type.
bool wanted_response(const std::string& url, int status, const std::string& content_type);
// The traffic observers: they change `device` / `auth` only for the tax service's own API traffic.
void observe_request(const std::string& url, const std::string& body, std::string& device);
void observe_response(const std::string& url, int status, const std::string& content_type,
                      const std::string& body, std::optional<Auth>& auth);

}  // namespace browser_login

// Blocks until the seller has logged in; returns the session record. Throws LoginError for
// every expected failure; other browser errors propagate. `timeout` is for tests.
json::Json login(Event& cancel, std::function<void(const std::string&)> on_progress = {},
                 std::chrono::seconds timeout = std::chrono::seconds(browser_login::TIMEOUT));

}  // namespace kvitor
