#include "routes.h"

#include <cstdlib>

#include "origin.h"
#include "pages.h"

namespace kvitor::sandbox {
namespace {

using Request = httplib::Request;
using Response = httplib::Response;
using Work = std::function<Reply(const Request&)>;

// One named endpoint: counts the request, lets a waiting fault act, else does the work.
httplib::Server::Handler endpoint(State& state, const std::string& name, const Reply& error, Work work) {
  return [&state, name, error, work](const Request& req, Response& res) {
    serve(
        req, res, state.take_fault(name, req.body), [&] { return work(req); }, error);
  };
}

// Used inside endpoint, so a request with a wrong token is still counted and can still meet a
// fault.
Work with_agent_token(State& state, Work work) {
  return [&state, work](const Request& req) {
    if (!state.agent_token_ok(req.get_header_value("Authorization"))) return detail_reply(401, "Неверный токен агента");
    return work(req);
  };
}

// The header as sent, empty when absent. The «Мой налог» methods of State receive it and judge it
// themselves; that origin has no wrapper like with_agent_token.
std::string auth(const Request& req) { return req.get_header_value("Authorization"); }

// The control API's JSON body; an empty body is an empty object.
std::optional<Ordered> control_body(const Request& req) {
  // A body of blanks and line breaks counts as empty too, so a bare POST to a route such as
  // expire-tokens runs with its defaults.
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return Ordered::object();
  return parse_ordered(req.body);
}

httplib::Server::Handler control(std::function<Reply(const Ordered&)> fn) {
  return [fn](const Request& req, Response& res) {
    auto body = control_body(req);
    put(res, body ? fn(*body) : detail_reply(400, "Тело запроса не JSON"));
  };
}

// A receipt from the state page's form: the amount becomes a number when it reads as one.
Ordered form_receipt(const Request& req) {
  // "count" wins over the other fields. "3" gives 3, while "abc" and "5000" both give 0, which
  // add_receipts accepts and answers with an empty id list.
  if (req.has_param("count")) {
    char* end = nullptr;
    long n = std::strtol(req.get_param_value("count").c_str(), &end, 10);
    return Ordered{{"count", n > 0 && n <= 1000 ? n : 0}};
  }
  Ordered r;
  std::string amount = req.get_param_value("amount");
  // A decimal comma is read as a point, so "1500,50" becomes 1500.5.
  for (auto& c : amount)
    if (c == ',') c = '.';
  char* end = nullptr;
  double value = std::strtod(amount.c_str(), &end);
  // The whole text must be consumed to count as a number. "1 500" stops at the space and is queued
  // as the text that was typed, taken afresh from the request because amount has had its commas
  // changed.
  if (!amount.empty() && end && *end == '\0')
    r["amount"] = value;
  else
    r["amount"] = req.get_param_value("amount");
  if (!req.get_param_value("description").empty()) r["description"] = req.get_param_value("description");
  return r;
}

}  // namespace

void install_agent_routes(httplib::Server& s, State& st, std::function<void()> request_shutdown,
                          std::function<Reply(const Ordered&)> npd_listener) {
  const Reply error = detail_reply(500, "Внутренняя ошибка сервера");
  s.Get("/api/agent/pending",
        endpoint(st, "pending", error, with_agent_token(st, [&st](const Request&) { return st.pending(); })));
  // matches[1] is the receipt id from the path. The pattern wants at least one character other
  // than a slash, so a path with an empty id falls through to the 404 route.
  s.Post(R"(/api/agent/receipts/([^/]+)/claim)",
         endpoint(st, "claim", error,
                  with_agent_token(st, [&st](const Request& req) { return st.claim(req.matches[1]); })));
  s.Post(R"(/api/agent/receipts/([^/]+)/result)",
         endpoint(st, "result", error,
                  with_agent_token(st, [&st](const Request& req) { return st.result(req.matches[1], req.body); })));
  s.Post(R"(/api/agent/receipts/([^/]+)/cancel-result)",
         endpoint(st, "cancel-result", error, with_agent_token(st, [&st](const Request& req) {
                    return st.cancel_result(req.matches[1], req.body);
                  })));
  s.Get(
      "/api/agent/cancellations",
      endpoint(st, "cancellations", error, with_agent_token(st, [&st](const Request&) { return st.cancellations(); })));
  s.Post("/api/agent/heartbeat", endpoint(st, "heartbeat", error, with_agent_token(st, [&st](const Request& req) {
                                            return st.heartbeat(req.body);
                                          })));
  s.Get("/downloads/latest.json", endpoint(st, "manifest", error, [&st](const Request&) { return st.manifest(); }));

  // A look-alike of the login answer on another origin (the login page loads it on request).
  s.Post("/api/v1/auth/challenge/sms/verify", endpoint(st, "decoy", error, [](const Request&) {
           return json_reply(200, Ordered{{"token", "decoy-token"},
                                          {"refreshToken", "decoy-refresh-token"},
                                          {"profile", {{"inn", "000000000000"}}}});
         }));

  auto page = [&st](const Request&, Response& res) { put(res, {200, state_page(st.snapshot()), HTML_TYPE}); };
  // httplib matches the whole path, so the form with the slash and the one without are registered
  // separately.
  s.Get("/_sandbox", page);
  s.Get("/_sandbox/", page);
  s.Get("/_sandbox/state", [&st](const Request&, Response& res) { put(res, json_reply(200, st.snapshot())); });
  s.Post("/_sandbox/receipts", [&st](const Request& req, Response& res) {
    // Comparing the start alone lets a charset parameter follow the type. After success the
    // browser is sent on with 303, so reloading the page does not queue the receipt again; a
    // refusal is answered as it is.
    if (req.get_header_value("Content-Type").find("application/x-www-form-urlencoded") == 0) {
      Reply r = st.add_receipts(form_receipt(req));
      if (r.status != 200) return put(res, r);
      res.set_redirect("/_sandbox/", 303);
      return;
    }
    auto body = control_body(req);
    put(res, body ? st.add_receipts(*body) : detail_reply(400, "Тело запроса не JSON"));
  });
  s.Post("/_sandbox/cancellations", control([&st](const Ordered& b) { return st.add_cancellations(b); }));
  s.Post("/_sandbox/faults", control([&st](const Ordered& b) { return st.add_faults(b); }));
  s.Post("/_sandbox/expire-tokens", control([&st](const Ordered& b) { return st.expire_tokens(b); }));
  s.Post("/_sandbox/config", control([&st](const Ordered& b) { return st.set_config(b); }));
  s.Post("/_sandbox/session", control([&st](const Ordered& b) { return st.mint_session(b); }));
  s.Post("/_sandbox/claim", control([&st](const Ordered& b) { return st.claim_elsewhere(b); }));
  s.Post("/_sandbox/npd-listener", control(npd_listener));
  s.Post("/_sandbox/shutdown", [request_shutdown](const Request&, Response& res) {
    // Stop only once the answer is on its way: stopping shuts every connection.
    static const std::string ok = R"({"ok": true})";
    res.set_content_provider(ok.size(), JSON_TYPE, [request_shutdown](size_t offset, size_t, httplib::DataSink& sink) {
      // The write comes first and the shutdown request follows whether or not it succeeded; the
      // returned flag tells httplib how the write went.
      bool written = sink.write(ok.data() + offset, ok.size() - offset);
      request_shutdown();
      return written;
    });
  });

  auto missing = [](const Request&, Response& res) { put(res, detail_reply(404, "Не найдено")); };
  // httplib takes the first pattern that matches in order of registration, so these two must stay
  // last; a route added below them would never be reached.
  s.Get(".*", missing);
  s.Post(".*", missing);
  // Runs after the route's handler, so error replies on this path carry the header as well. It
  // lets a page from another origin read the answer.
  s.set_post_routing_handler([](const Request& req, Response& res) {
    if (req.path == "/api/v1/auth/challenge/sms/verify") res.set_header("Access-Control-Allow-Origin", "*");
  });
}

void install_npd_routes(httplib::Server& s, State& st) {
  const Reply error = npd_error(500, "internal.error", "Внутренняя ошибка сервиса");
  // The config is read on each request, so a change made through /_sandbox/config shows at the
  // next load of the page.
  s.Get("/", endpoint(st, "login-page", error, [&st](const Request&) {
          return Reply{200, login_page(st.config(), st.agent_url()), HTML_TYPE};
        }));
  s.Post("/api/v1/income", endpoint(st, "income", error, [&st](const Request& req) {
           // A slow service answers once the income is registered.
           long long hold = st.income_hold_ms();
           Reply reply = st.income(auth(req), req.body);
           // Refusals are answered at once. The wait happens here, after State::income has
           // returned, so the delay is not part of the State call.
           if (hold > 0 && reply.status == 200) pause_for(static_cast<long>(hold));
           return reply;
         }));
  s.Post("/api/v1/cancel",
         endpoint(st, "cancel", error, [&st](const Request& req) { return st.cancel(auth(req), req.body); }));
  s.Post("/api/v1/auth/token",
         endpoint(st, "refresh", error, [&st](const Request& req) { return st.refresh(req.body); }));
  s.Get("/api/v1/taxpayer",
        endpoint(st, "taxpayer", error, [&st](const Request& req) { return st.taxpayer(auth(req)); }));
  s.Get("/api/v1/user", endpoint(st, "user", error, [&st](const Request& req) { return st.user(auth(req)); }));
  s.Get("/api/v1/incomes", endpoint(st, "incomes", error, [&st](const Request& req) {
          // A multimap keeps repeated query parameters.
          std::multimap<std::string, std::string> query(req.params.begin(), req.params.end());
          return st.incomes(auth(req), query);
        }));
  s.Post("/api/v2/auth/challenge/sms/start",
         endpoint(st, "sms-start", error, [&st](const Request& req) { return st.sms_start(req.body); }));
  s.Post("/api/v1/auth/challenge/sms/verify",
         endpoint(st, "sms-verify", error, [&st](const Request& req) { return st.sms_verify(req.body); }));
  s.Get(R"(/api/v1/receipt/([^/]+)/([^/]+)/print)",
        endpoint(st, "print", error, [&st](const Request& req) { return st.print(req.matches[1], req.matches[2]); }));
  // A look-alike of the login answer outside /api/ (loaded by the login page on request).
  s.Post("/auth/session", endpoint(st, "decoy", error, [](const Request&) {
           // Shares its endpoint name with the look-alike on the agent's server, so both add to
           // one counter and a fault set for "decoy" can hit either.
           return json_reply(200, Ordered{{"token", "decoy-token"},
                                          {"refreshToken", "decoy-refresh-token"},
                                          {"profile", {{"inn", "000000000000"}}}});
         }));

  // Unknown paths get the error shape of this origin, unlike the detail replies on the agent's
  // side.
  auto missing = [](const Request&, Response& res) { put(res, npd_error(404, "not.found", "Не найдено")); };
  s.Get(".*", missing);
  s.Post(".*", missing);
}

}  // namespace kvitor::sandbox
