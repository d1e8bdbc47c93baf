/*
 * Runs AgentApi against a fake HTTP server and checks both directions: what the client sends,
 * taken from the server's recorded requests, and what it makes of each answer, be it a value, an
 * error or a claim event. A test installs a handler, calls the client and then reads the records.
 * Handlers in the loops capture the current case by reference, so one is installed anew for each
 * case before the client calls. The first test needs no server and covers the configured address
 * and the agent's name.
 */
#include "agent/server.h"
#include "agent/answers.h"
#include "agent/paths.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using namespace kvitor;
using test::FakeServer;
using test::reply;
using test::ScopedEnv;

TEST(ServerConfig, DefaultServerAndUserAgent) {
  {
    // nullopt stands for a variable that is not set at all, a different case from the empty string
    // below. Each override has its own block so that it ends before the next begins.
    ScopedEnv e("KVITOR_URL", std::nullopt);
    EXPECT_EQ(DEFAULT_SERVER(), service_origin());
  }
  {
    // The trailing slash is dropped, since the API paths bring their own leading one.
    ScopedEnv e("KVITOR_URL", std::string("http://127.0.0.1:9/"));
    EXPECT_EQ(DEFAULT_SERVER(), "http://127.0.0.1:9");
  }
  {
    ScopedEnv e("KVITOR_URL", std::string(""));  // set, even empty, wins
    EXPECT_EQ(DEFAULT_SERVER(), "");
  }
  EXPECT_EQ(service_host(), http::host_of(service_origin()));
  // The tag stands in brackets after the version: with the tag windows the header reads
  // KvitorAgent-desktop/1.0.1 (windows).
  EXPECT_EQ(user_agent(), "KvitorAgent-desktop/1.0.1 (" + platform_tag() + ")");
  if (!IS_MAC) {
    EXPECT_EQ(platform_tag(), IS_WINDOWS ? "windows" : "other");
  }
}

TEST(AgentApi, HeadersAndSingleSlashAfterTrailingSlashServer) {
  FakeServer srv;
  srv.handle([](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, R"({"inn": "7701", "receipts": [{"id": "r1", "amount": 10}]})");
  });
  // The base address gets two extra slashes; joined as it stands it would give
  // ///api/agent/pending, and the recorded path below must have just one.
  AgentApi api("agent-token-123456", srv.url() + "//");
  auto doc = api.pending();
  EXPECT_EQ(doc["receipts"][0]["id"], "r1");
  auto reqs = srv.requests();
  // ASSERT ends the test here on a wrong count, so that reqs[0] is never read from an empty list.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/api/agent/pending");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer agent-token-123456");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), user_agent());
}

// The detail is taken from the answer's JSON: a page that is no JSON and a null both give an empty
// one, and the number 42 becomes the text "42". what() is the status, followed by a space and the
// detail only when there is one, so 409 with null reads "409" without a trailing blank.
TEST(AgentApi, ErrorAnswersBecomeServerErrors) {
  struct Case {
    int status;
    std::string body;
    std::string detail;
    std::string what;
  } cases[] = {
      {401, R"({"detail": "Токен отозван"})", "Токен отозван", "401 Токен отозван"},
      {401, "<html>nope</html>", "", "401"},
      {409, R"({"detail": null})", "", "409"},
      {500, R"({"detail": 42})", "42", "500 42"},
  };
  FakeServer srv;
  for (const auto& c : cases) {
    srv.handle([&](const httplib::Request&, httplib::Response& res) { reply(res, c.status, c.body); });
    AgentApi api("t", srv.url());
    for (int which = 0; which < 2; ++which) {
      try {
        // Both list calls must report errors alike. The casts make both arms void, as only the
        // throw matters here.
        which == 0 ? (void)api.pending() : (void)api.cancellations();
        ADD_FAILURE() << "no error for " << c.status;
      } catch (const ServerError& e) {
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.detail, c.detail);
        EXPECT_EQ(std::string(e.what()), c.what);
      }
    }
  }
}

TEST(AgentApi, CancellationsAbsentOrNullAreEmpty) {
  FakeServer srv;
  // A null, a missing key and an empty array all mean that there is nothing to cancel; none of
  // them may throw.
  for (const char* body : {R"({"cancellations": null})", "{}", R"({"cancellations": []})"}) {
    srv.handle([&](const httplib::Request&, httplib::Response& res) { reply(res, 200, body); });
    EXPECT_TRUE(AgentApi("t", srv.url()).cancellations().empty()) << body;
  }
  srv.handle([](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, R"({"cancellations": [{"id": "c1", "provider_id": "p1"}]})");
  });
  auto jobs = AgentApi("t", srv.url()).cancellations();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["provider_id"], "p1");
}

// A 200 that the agent cannot read is a parse error for the cycle to log, also when the JSON
// nests so deep that reading it would exhaust the worker's stack.
TEST(AgentApi, UnreadableListsAreParseErrors) {
  // One million arrays inside each other, closed properly, so the text is valid JSON and only its
  // depth can be the reason to refuse it.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  const std::string bodies[] = {"not json", "", R"({"receipts": [{"id": "d", "amount": 1, "paid_at": )" + deep + "}]}",
                                R"({"cancellations": )" + deep + "}"};
  FakeServer srv;
  for (const auto& body : bodies) {
    srv.handle([&](const httplib::Request&, httplib::Response& res) { reply(res, 200, body); });
    AgentApi api("t", srv.url());
    // Both calls get every body, so the depth is refused even under a key the call has no use for.
    // The message is cut to 40 characters, or a failure would print two million brackets.
    EXPECT_THROW(api.pending(), json::ParseError) << body.substr(0, 40);
    EXPECT_THROW(api.cancellations(), json::ParseError) << body.substr(0, 40);
  }
}

TEST(AgentApi, ClaimIsTrueOnlyFor200AndIdsStayOneSegment) {
  FakeServer srv;
  srv.handle([](const httplib::Request& req, httplib::Response& res) {
    // Only the id "taken" gets a 409, which claim() turns into false instead of an exception.
    reply(res, req.path.find("taken") != std::string::npos ? 409 : 200, "{}");
  });
  AgentApi api("t", srv.url());
  EXPECT_TRUE(api.claim("rcpt-1_a"));
  EXPECT_FALSE(api.claim("taken"));
  // Left as it is, this id would climb out of receipts to the heartbeat path and turn the rest
  // into a query and a fragment. Dots, slashes, ?, = and # are percent-encoded, while the hyphen
  // and underscore of the first id stay.
  EXPECT_TRUE(api.claim("../../heartbeat?x=#"));
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/api/agent/receipts/rcpt-1_a/claim");
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[2].path, "/api/agent/receipts/%2E%2E%2F%2E%2E%2Fheartbeat%3Fx%3D%23/claim");
  // With nobody listening there is no answer at all, and that must throw: false would say that the
  // receipt is held by another.
  EXPECT_THROW(AgentApi("t", "http://127.0.0.1:" + std::to_string(test::closed_port())).claim("x"), http::RequestError);
}

// Only a 422 brings a second try, with the kind changed from desktop to server. A second 422 ends
// it: two answers, two requests, no third. No status here may make heartbeat() throw, as an
// exception would fail the test.
TEST(AgentApi, Heartbeat422ResendsOnceAsServer) {
  struct Case {
    std::vector<int> answers;
    std::vector<std::string> kinds;
  } cases[] = {
      {{200}, {"desktop"}},
      {{401}, {"desktop"}},
      {{500}, {"desktop"}},
      {{422, 200}, {"desktop", "server"}},
      {{422, 422}, {"desktop", "server"}},
  };
  for (const auto& c : cases) {
    FakeServer srv;
    // Atomic because the handler runs on the server's side while the test goes on in its own
    // thread.
    std::atomic<size_t> n{0};
    srv.handle([&](const httplib::Request&, httplib::Response& res) {
      size_t i = n++;
      // Past the listed answers the server says 200, which the later heartbeat of each case relies
      // on.
      reply(res, i < c.answers.size() ? c.answers[i] : 200, "{}");
    });
    AgentApi api("t", srv.url());
    api.heartbeat("session_saved");
    auto reqs = srv.requests("POST", "/api/agent/heartbeat");
    ASSERT_EQ(reqs.size(), c.kinds.size());
    for (size_t i = 0; i < reqs.size(); ++i) {
      auto body = json::Json::parse(reqs[i].body);
      // The whole object is compared, so a field beyond mode and kind would fail too.
      EXPECT_EQ(body, (json::Json{{"mode", "session_saved"}, {"kind", c.kinds[i]}}));
    }
    // A later heartbeat of the same client keeps the kind it settled on.
    api.heartbeat("login_required");
    // After 422, 422 the kind stays server although that was refused as well; after 401 or 500 it
    // stays desktop.
    EXPECT_EQ(json::Json::parse(srv.requests().back().body)["kind"], c.kinds.back());
  }
}

// A claim's answer is read whole: a page never makes a receipt ours, held or gone. A yes from
// somebody else (a proxy's or a filter's page) may or may not have reached the cabinet: it reads
// as a lost answer, never as ours. What else a 200 holds is the cabinet's to choose.
TEST(AgentApi, ClaimAnswersCountOnlyWhenTheCabinetGivesThem) {
  using road::Happened;
  // Status and body are judged together. A 409 or 404 means held or gone only with the cabinet's
  // JSON; the same status with a page is a plain refusal. The body outweighs the content type, so
  // JSON sent as text/html still counts as a yes, while 500 and 502 are failing whatever they
  // hold.
  struct Case {
    const char* what;
    int status;
    const char* type;
    const char* body;
    Happened reads;
  } cases[] = {
      {"the cabinet's yes", 200, "application/json", R"({"id": "r1", "status": "claimed"})", Happened::claim_ours},
      {"its yes with a charset", 200, "application/json; charset=utf-8", R"({"ok": true})", Happened::claim_ours},
      {"a proxy's page with 200", 200, "text/html", "<html><body>Доступ к сайту ограничен</body></html>",
       Happened::claim_lost},
      {"a page with blanks before it", 200, "text/html", "\r\n  <!DOCTYPE html><html></html>", Happened::claim_lost},
      {"its yes without a body", 200, "application/json", "", Happened::claim_ours},
      {"its yes as JSON that is no object", 200, "application/json", "true", Happened::claim_ours},
      {"its yes under another content type", 200, "text/html", R"({"ok": true})", Happened::claim_ours},
      {"a yes the cabinet never gives", 201, "application/json", R"({"ok": true})", Happened::claim_lost},
      {"held", 409, "application/json", R"({"detail": "Чек уже взят"})", Happened::claim_held},
      {"a filter's 409 page", 409, "text/html", "<html>409</html>", Happened::claim_refused},
      {"gone", 404, "application/json", R"({"detail": "Чек не найден"})", Happened::claim_gone},
      {"withdrawn", 410, "application/json", R"({"detail": "Чек отозван"})", Happened::claim_gone},
      {"a proxy's 404 page", 404, "text/html", "<html>Not Found</html>", Happened::claim_refused},
      {"a filter's 403", 403, "text/html", "<html>Forbidden</html>", Happened::claim_refused},
      {"the cabinet refuses", 400, "application/json", R"({"detail": "Нет"})", Happened::claim_refused},
      {"a gateway's 502 page", 502, "text/html", "<html>502</html>", Happened::claim_failing},
      {"the cabinet's 500", 500, "application/json", R"({"detail": ""})", Happened::claim_failing},
  };
  for (const Case& c : cases) {
    FakeServer srv;
    srv.handle([&](const httplib::Request&, httplib::Response& res) { reply(res, c.status, c.body, c.type); });
    AgentApi api("t", srv.url());
    // The claim goes through request() because claim() gives only true or false, and claim_event()
    // needs the whole answer.
    EXPECT_EQ(claim_event(api.request(AgentApi::receipt_path("r1", "/claim"), "POST")), c.reads) << c.what;
  }
  // A redirect to a login page stopped the claim in front of the cabinet.
  FakeServer portal;
  // The body alone would pass for the cabinet's yes, so this holds only if the status 302 is what
  // decides.
  portal.handle([](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "https://portal.example/login");
    res.set_content(R"({"ok": true})", "application/json");
  });
  AgentApi api("t", portal.url());
  EXPECT_EQ(claim_event(api.request(AgentApi::receipt_path("r1", "/claim"), "POST")), Happened::claim_refused);
}
