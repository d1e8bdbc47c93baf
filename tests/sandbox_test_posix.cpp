// kvitor-sandbox over real HTTP: the agent API, «Мой налог», faults, counters, control.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "platform/http.h"
#include "platform/json.h"
#include "support/sandbox.h"
#include "support/temp_home.h"

using namespace kvitor;
using namespace std::chrono_literals;
using json::Json;
using test::Sandbox;

namespace {

// Both origins, the agent API and «Мой налог», are called through the one http::Session, so a
// Client stands for one program with its kept-alive connections. Tests that need a connection with
// no history make a new Client, and those that count connections or drop kept ones reuse the same
// object. It holds only a reference to the Sandbox, so the Sandbox must be declared first and
// outlive it.
struct Client {
  explicit Client(Sandbox& s) : sb(s) {}
  Sandbox& sb;
  http::Session http;

  // The Authorization header goes out even for an empty token, as a bare "Bearer ". This differs
  // from npd(), which leaves the header out when its token is empty.
  http::Headers agent_headers(const std::string& token) {
    return {{"Accept", "application/json"}, {"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
  }
  http::Response agent(const std::string& method, const std::string& path, const std::optional<Json>& body = {},
                       const std::string& token = Sandbox::TOKEN) {
    // Three cases: a given body is serialised, a POST without one sends an empty text, and a GET
    // without one passes no body at all. The claim calls rely on the middle case, since they post
    // nothing.
    std::optional<std::string> text;
    if (body)
      text = json::dump(*body);
    else if (method == "POST")
      text = "";
    return http.request(method, sb.agent_url() + path, agent_headers(token), text);
  }
  http::Response npd(const std::string& method, const std::string& path, const std::optional<Json>& body = {},
                     const std::string& token = "") {
    http::Headers h = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
    // The empty default token means an anonymous call, as the SMS login and the token refresh
    // need. Calls that belong to a taxpayer must pass the token explicitly.
    if (!token.empty()) h.push_back({"Authorization", "Bearer " + token});
    std::optional<std::string> text;
    if (body) text = json::dump(*body);
    return http.request(method, sb.npd_url() + path, h, text);
  }
};

// An unparsable body becomes a JSON string holding its first 200 bytes, so a comparison with the
// expected value fails with the actual answer in the message instead of dereferencing an empty
// result.
Json parsed(const http::Response& r) {
  auto j = json::parse(r.body);
  return j ? *j : Json("not json: " + r.body.substr(0, 200));
}

// Builds a valid income whose single service carries the same amount as the total; a test that
// changes one by hand has to change the other too. The request time is one second after the
// operation time, so checks can tell which of the two the sandbox used.
Json income_body(double amount = 1500.0, const std::string& name = "Консультация") {
  json::Ordered b;
  b["operationTime"] = "2026-12-15T15:04:05+03:00";
  b["requestTime"] = "2026-12-15T15:04:06+03:00";
  // The brace depth matters: the outer pair is the array's list, the next one the service object,
  // the inner ones its members. With one level fewer the array would hold three name and value
  // pairs instead of one object.
  b["services"] = json::Ordered::array({{{"name", name}, {"amount", amount}, {"quantity", 1}}});
  b["totalAmount"] = amount;
  b["client"] = {{"contactPhone", nullptr},
                 {"displayName", nullptr},
                 {"inn", nullptr},
                 {"email", nullptr},
                 {"incomeType", "FROM_INDIVIDUAL"}};
  b["paymentType"] = "WIRE";
  b["ignoreMaxTotalIncomeRestriction"] = false;
  // Going through text turns the ordered type into the Json that the tests edit and compare.
  return Json::parse(b.dump());
}

// A time as the income list's bounds take it in a query: Moscow time, milliseconds, "+" encoded.
std::string msk(std::chrono::system_clock::time_point t) {
  // Moscow time is made by adding three hours and then formatting as UTC, so the result does not
  // depend on the time zone of the machine running the tests. For 12:00:00 UTC the sum gives
  // 15:00:00, which the format below labels with the +03:00 offset.
  std::time_t sec = std::chrono::system_clock::to_time_t(t) + 3 * 3600;
  std::tm tm{};
  gmtime_r(&sec, &tm);
  char buf[64];
  // "%%" is strftime's escape for one percent sign, so the text ends in ".000%2B03:00" and is
  // already encoded for a query. A bare plus could be read there as a space. The milliseconds are
  // a constant, which is fine for windows an hour wide on each side.
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000%%2B03:00", &tm);
  return std::string(buf);
}

// The id is the part that matters to the tests: a refresh token is accepted only together with the
// sourceDeviceId it was issued for. The other members just fill out the shape.
Json device_info(const std::string& id) {
  return {
      {"sourceDeviceId", id}, {"sourceType", "WEB"}, {"appVersion", "1.0.0"}, {"metaDetails", {{"userAgent", "t"}}}};
}

}  // namespace

TEST(SandboxAgentApi, PendingClaimResultRoundTrip) {
  Sandbox sb({"--receipts", "2"});
  Client c(sb);

  auto pending = c.agent("GET", "/api/agent/pending");
  ASSERT_EQ(pending.status, 200);
  Json p = parsed(pending);
  EXPECT_EQ(p["inn"], Sandbox::INN);
  ASSERT_EQ(p["receipts"].size(), 2u);
  for (const auto& job : p["receipts"]) {
    EXPECT_FALSE(json::text(job, "id").empty());
    EXPECT_TRUE(job["amount"].is_number());
    EXPECT_FALSE(json::text(job, "paid_at").empty());
    EXPECT_FALSE(json::text(job, "description").empty());
  }
  // The id is taken from the answer, not assumed, and the calls below walk this one receipt
  // through its life while the second one stays in the queue as a control.
  std::string id = json::text(p["receipts"][0], "id");

  EXPECT_EQ(c.agent("POST", "/api/agent/receipts/" + id + "/claim").status, 200);
  EXPECT_EQ(c.agent("POST", "/api/agent/receipts/" + id + "/claim").status, 409);  // only once
  // An id the sandbox does not know gets the same 409 as a receipt already taken when it is
  // claimed, whereas a result for an unknown id gets 404 further down.
  EXPECT_EQ(c.agent("POST", "/api/agent/receipts/no-such-receipt/claim").status, 409);
  EXPECT_EQ(parsed(c.agent("GET", "/api/agent/pending"))["receipts"].size(), 1u);  // claimed ones leave

  // The same report sent twice is accepted both times, so an agent may repeat it when the first
  // answer was lost. The bare "failed" report is refused with 422; the reoffer test shows one
  // accepted when it also carries an error text.
  Json report = {{"status", "registered"}, {"provider_id", "200abc"}, {"receipt_url", "http://x/print"}};
  EXPECT_EQ(c.agent("POST", "/api/agent/receipts/" + id + "/result", report).status, 200);
  EXPECT_EQ(c.agent("POST", "/api/agent/receipts/" + id + "/result", report).status, 200);
  EXPECT_EQ(c.agent("POST", "/api/agent/receipts/" + id + "/result", Json{{"status", "failed"}}).status, 422);
  EXPECT_EQ(c.agent("POST", "/api/agent/receipts/unknown/result", report).status, 404);

  Json s = sb.state();
  // The refused second claim leaves no second entry. The count of 3 for the result comes from two
  // accepted reports and the refused one, in the order of the statuses list; the report for the
  // unknown id is not among them.
  EXPECT_EQ(s["claimed"], Json::array({id}));
  EXPECT_EQ(s["results"][id]["count"], 3);  // every report is recorded, refused ones too
  EXPECT_EQ(s["results"][id]["bodies"][0], report);
  EXPECT_EQ(s["results"][id]["statuses"], Json::array({200, 200, 422}));
  EXPECT_EQ(s["queue"].size(), 1u);
}

TEST(SandboxAgentApi, WrongTokenIsRefusedEverywhere) {
  // The sandbox is started with a token of its own. Client::agent's default argument is the fixed
  // Sandbox::TOKEN and does not follow the --token option, which is why the one call meant to
  // succeed passes sb.token().
  Sandbox sb({"--receipts", "1", "--token", "another-agent-token-42"});
  Client c(sb);
  for (const char* path : {"/api/agent/pending", "/api/agent/cancellations"}) {
    auto r = c.agent("GET", path, {}, "sandbox-agent-token-0001");
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_FALSE(json::text(parsed(r), "detail").empty()) << path;
  }
  // Three kinds of wrong token are tried over the test: a plausible one, an empty one and a short
  // one. The claim is the call with a side effect, so the state is read at the end to show that a
  // refused request changed nothing.
  EXPECT_EQ(c.agent("POST", "/api/agent/receipts/sbx-1/claim", {}, "").status, 401);
  EXPECT_EQ(c.agent("POST", "/api/agent/heartbeat", Json{{"mode", "login_required"}, {"kind", "desktop"}}, "x").status,
            401);
  EXPECT_EQ(c.agent("GET", "/api/agent/pending", {}, sb.token()).status, 200);
  EXPECT_TRUE(sb.state()["claimed"].empty());
}

TEST(SandboxAgentApi, CancellationsHeartbeatsManifestAndAccess) {
  Sandbox sb;
  Client c(sb);
  // The receipt gets a fixed id so that the paths below can be written out. The order of the steps
  // is needed: claim, then result, then annulment, because the provider_id that the cancellation
  // list must show comes from the agent's own report.
  std::string id = sb.add_receipts(Json{{"id", "r-1"}, {"amount", "1500.50"}})[0];
  EXPECT_EQ(id, "r-1");
  c.agent("POST", "/api/agent/receipts/r-1/claim");
  c.agent("POST", "/api/agent/receipts/r-1/result",
          Json{{"status", "registered"}, {"provider_id", "2000000001"}, {"receipt_url", "u"}});

  // The annulment takes the «Мой налог» id that the agent reported.
  sb.post("/_sandbox/cancellations", {{"id", "r-1"}});
  Json list = parsed(c.agent("GET", "/api/agent/cancellations"));
  ASSERT_EQ(list["cancellations"].size(), 1u);
  EXPECT_EQ(list["cancellations"][0], (Json{{"id", "r-1"}, {"provider_id", "2000000001"}}));
  // Once a cancel result is accepted the entry leaves the list, so an agent that polls again is
  // not given the same annulment twice. The state still keeps the count of reports.
  EXPECT_EQ(c.agent("POST", "/api/agent/receipts/r-1/cancel-result", Json{{"status", "canceled"}}).status, 200);
  EXPECT_TRUE(parsed(c.agent("GET", "/api/agent/cancellations"))["cancellations"].empty());
  EXPECT_EQ(sb.state()["cancel_results"]["r-1"]["count"], 1);

  EXPECT_EQ(c.agent("POST", "/api/agent/heartbeat", Json{{"mode", "session_saved"}, {"kind", "desktop"}}).status, 200);
  // The switch refuses only heartbeats of the kind "desktop"; the one with "server" right after it
  // passes. That lets a test show how an agent falls back from one kind to the other.
  sb.config({{"heartbeat_422", true}});
  EXPECT_EQ(c.agent("POST", "/api/agent/heartbeat", Json{{"mode", "session_saved"}, {"kind", "desktop"}}).status, 422);
  EXPECT_EQ(c.agent("POST", "/api/agent/heartbeat", Json{{"mode", "session_saved"}, {"kind", "server"}}).status, 200);
  // The refused heartbeat is recorded as well, with its status, so the list has three entries:
  // 200, 422, 200 in the order they were sent.
  Json beats = sb.state()["heartbeats"];
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_EQ(beats[1]["kind"], "desktop");
  EXPECT_EQ(beats[1]["status"], 422);
  EXPECT_EQ(beats[2]["kind"], "server");

  // The manifest is fetched with an empty token and still answers 200, unlike the /api/agent
  // paths, which refuse a wrong token with 401.
  auto manifest = c.agent("GET", "/downloads/latest.json", {}, "");
  EXPECT_EQ(manifest.status, 200);
  EXPECT_EQ(parsed(manifest), (Json{{"version", "1.0.1"}}));
  sb.config({{"manifest", {{"version", "1.2.0"}, {"notes", "Новое"}}}});
  EXPECT_EQ(parsed(c.agent("GET", "/downloads/latest.json"))["version"], "1.2.0");

  // An inactive subscription answers 409 on the pending list, the same status that a lost claim
  // gets. The difference lies in the endpoint and in the detail text, so the text is checked too.
  sb.config({{"inactive", true}});
  auto refused = c.agent("GET", "/api/agent/pending");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(json::text(parsed(refused), "detail"), "Подписка истекла");
  // One config call can change several switches. The number needs the LL suffix because it does
  // not fit in 32 bits, and the answer must keep it a number, not turn it into a string. Setting
  // the switch to null then removes the member altogether.
  sb.config({{"inactive", false}, {"inn", 770000000001LL}});
  EXPECT_EQ(parsed(c.agent("GET", "/api/agent/pending"))["inn"], 770000000001LL);  // numeric INN as configured
  sb.config({{"inn", nullptr}});
  EXPECT_FALSE(parsed(c.agent("GET", "/api/agent/pending")).contains("inn"));
}

TEST(SandboxNpd, IncomeNeedsAValidTokenAndRefreshRenewsIt) {
  Sandbox sb;
  Client c(sb);
  // The session is made through the control interface, which skips the SMS login. It yields the
  // access token, the refresh token and the INN; the refresh token is tied to "device-1", which
  // the refresh calls below depend on.
  Json session = sb.session("device-1");
  EXPECT_EQ(session["inn"], Sandbox::INN);
  std::string token = session["token"], refresh = session["refresh_token"];

  auto ok = c.npd("POST", "/api/v1/income", income_body(1500.5), token);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("content-type"), "application/json; charset=utf-8");
  std::string uuid = json::text(parsed(ok), "approvedReceiptUuid");
  EXPECT_FALSE(uuid.empty());
  Json s = sb.state();
  ASSERT_EQ(s["incomes"].size(), 1u);
  EXPECT_EQ(s["incomes"][0]["uuid"], uuid);
  EXPECT_EQ(s["incomes"][0]["body"]["totalAmount"], 1500.5);
  // "raw" is the request text as received, so this check depends on spacing: json::dump has to
  // write a space after the colon. The parsed copy in "body" would not show such a difference.
  EXPECT_NE(s["incomes"][0]["raw"].get<std::string>().find("\"totalAmount\": 1500.5"), std::string::npos);

  // The printable receipt is requested without an Authorization header, straight through the
  // session, as anybody holding the link would open it. The address is made of the INN and the
  // receipt's uuid.
  auto print =
      c.http.request("GET", sb.npd_url() + "/api/v1/receipt/" + std::string(Sandbox::INN) + "/" + uuid + "/print");
  EXPECT_EQ(print.status, 200);
  EXPECT_NE(print.body.find(uuid), std::string::npos);

  Json bad = income_body();
  bad["services"][0].erase("amount");
  EXPECT_EQ(c.npd("POST", "/api/v1/income", bad, token).status, 400);
  EXPECT_EQ(c.npd("POST", "/api/v1/income", income_body(), "not-a-token").status, 401);

  // Expiry comes after the successful calls, because from here on the old access token is useless.
  // Its refusal carries its own code for an expired token, which is what tells a client to
  // refresh.
  sb.expire_tokens();
  auto expired = c.npd("POST", "/api/v1/income", income_body(), token);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(parsed(expired)["code"], "authentication.failed.expired.token");
  EXPECT_EQ(parsed(expired)["message"], "Срок действия токена доступа истек");

  // The attempt from the wrong device must not use the refresh token up: the next call sends the
  // same token with the right device and succeeds. Swapping the two calls would test a token
  // already spent.
  EXPECT_EQ(
      c.npd("POST", "/api/v1/auth/token", Json{{"refreshToken", refresh}, {"deviceInfo", device_info("other")}}).status,
      401);  // only from the device it was issued to
  auto renewed =
      c.npd("POST", "/api/v1/auth/token", Json{{"refreshToken", refresh}, {"deviceInfo", device_info("device-1")}});
  ASSERT_EQ(renewed.status, 200);
  // A renewal replaces both tokens. The new access token is tried at once on an income, and the
  // old refresh token is then sent again to show that it has become void.
  Json fresh = parsed(renewed);
  EXPECT_NE(fresh["token"], token);
  EXPECT_NE(fresh["refreshToken"], refresh);
  EXPECT_EQ(c.npd("POST", "/api/v1/income", income_body(), fresh["token"]).status, 200);
  // The used refresh token is void now.
  EXPECT_EQ(
      c.npd("POST", "/api/v1/auth/token", Json{{"refreshToken", refresh}, {"deviceInfo", device_info("device-1")}})
          .status,
      401);
  // Only the successful renewal counts in "refreshes". The refusal for the wrong device appears in
  // neither counter, while the repeated use of the spent token is the single entry in
  // "retired_refreshes".
  Json state = sb.state();
  EXPECT_EQ(state["refreshes"], 1);
  EXPECT_EQ(state["retired_refreshes"], 1) << "the voided token came back once";
  EXPECT_EQ(state["last_refresh"], (Json{{"device_id", "device-1"}, {"token", fresh["token"]},
                                         {"refresh_token", fresh["refreshToken"]}}));

  // With rotation off the answer brings a new access token but no refreshToken member, so a client
  // must go on with the one it has and not store an empty value over it.
  sb.config({{"rotate_refresh", false}});
  auto kept = parsed(c.npd("POST", "/api/v1/auth/token",
                           Json{{"refreshToken", fresh["refreshToken"]}, {"deviceInfo", device_info("device-1")}}));
  EXPECT_FALSE(json::text(kept, "token").empty());
  EXPECT_FALSE(kept.contains("refreshToken"));
}

// The income list as the public record describes it: strict date-times, one sortBy, pages of at
// most 100, times given back in UTC (as hand-made fixtures show); only the token's taxpayer's incomes.
TEST(SandboxNpd, IncomeListFollowsTheServiceRules) {
  Sandbox sb;
  sb.config({{"list_times", "utc"}});
  Client c(sb);
  std::string token = sb.session("device-1")["token"];
  // Operation times run from 10:00 to 14:00 Moscow time, which is 07:00 to 11:00 UTC in the
  // answers. Amount and name carry the same index, so an item can be recognised in the sorted
  // list. The index is a single digit in the hour, so the loop cannot go past 9.
  for (int i = 0; i < 5; ++i) {
    Json body = income_body(100 + i, "Услуга " + std::to_string(i));
    body["operationTime"] = "2026-12-15T1" + std::to_string(i) + ":00:00+03:00";
    ASSERT_EQ(c.npd("POST", "/api/v1/income", body, token).status, 200);
  }
  Json nulled = income_body(7, "Без времени");
  nulled["operationTime"] = nullptr;
  ASSERT_EQ(c.npd("POST", "/api/v1/income", nulled, token).status, 200);
  // Registered just now: a window around now holds them all.
  auto now = std::chrono::system_clock::now();
  std::string window = "from=" + msk(now - 1h) + "&to=" + msk(now + 1h);
  auto list = [&](const std::string& query) { return c.npd("GET", "/api/v1/incomes?" + query, std::nullopt, token); };

  auto page = list(window + "&offset=0&limit=4&sortBy=operation_time:desc&receiptType=REGISTERED");
  ASSERT_EQ(page.status, 200) << page.body;
  // Six incomes and a page of four: the first page is full and says there is more, the second
  // holds the remaining two and says there is not. Sorted by falling operation time, the first
  // page starts with the one without a time, at 12:04:06 UTC, followed by item 4 at 11:00.
  Json p1 = parsed(page);
  ASSERT_EQ(p1["content"].size(), 4u);
  EXPECT_TRUE(p1["hasMore"].get<bool>());
  // Without an operation time the request's stands in for it: the latest, so first.
  EXPECT_EQ(p1["content"][0]["name"], "Без времени");
  EXPECT_EQ(p1["content"][0]["operationTime"], "2026-12-15T12:04:06Z");
  EXPECT_EQ(p1["content"][1]["name"], "Услуга 4");
  EXPECT_EQ(p1["content"][1]["operationTime"], "2026-12-15T11:00:00Z");
  EXPECT_EQ(p1["content"][1]["requestTime"], "2026-12-15T12:04:06Z");
  EXPECT_EQ(p1["content"][1]["totalAmount"], 104.0);
  EXPECT_EQ(p1["content"][1]["inn"], Sandbox::INN);
  // The period is the year followed by the month of the operation.
  EXPECT_EQ(p1["content"][1]["taxPeriodId"], 202612);
  Json p2 = parsed(list(window + "&offset=4&limit=4&sortBy=operation_time:desc&receiptType=REGISTERED"));
  ASSERT_EQ(p2["content"].size(), 2u);
  EXPECT_FALSE(p2["hasMore"].get<bool>());
  EXPECT_EQ(p2["content"][1]["name"], "Услуга 0");
  EXPECT_EQ(p2["content"][1]["operationTime"], "2026-12-15T07:00:00Z");

  // Malformed bounds end in a 500, while well-formed requests with a wrong parameter end in a 400.
  // A limit of 100 is accepted further down and 101 is not. The first entry is used again below
  // for its message, so it must stay a case that answers 500.
  struct Bad { std::string query; int status; } bad[] = {
      {"from=2026-12-15&to=2026-12-16&offset=0&limit=10", 500},
      {"from=2026-12-15T00:00:00%2B03:00&to=2026-12-16T00:00:00.000%2B03:00", 500},  // no milliseconds
      {window + "&sortBy=operation_time&sortOrder=desc", 400},
      {window + "&limit=101", 400},
      {window + "&limit=0", 400},
  };
  for (const auto& b : bad) EXPECT_EQ(list(b.query).status, b.status) << b.query;
  EXPECT_EQ(parsed(list(bad[0].query))["message"], "Внутренняя ошибка. Попробуйте еще раз");
  EXPECT_EQ(c.npd("GET", "/api/v1/incomes?" + window, std::nullopt, "not-a-token").status, 401);

  // Another taxpayer sees none of them; the operation-time filter sees them by 15 December.
  sb.config({{"npd_inn", "500100732259"}});
  std::string other = sb.session("device-2")["token"];
  EXPECT_TRUE(parsed(c.npd("GET", "/api/v1/incomes?" + window + "&limit=100", std::nullopt, other))["content"].empty());
  sb.config({{"incomes_filter", "operation"}});
  // With the filter on operation time, the bounds 10:30 and 12:30 Moscow time take in the incomes
  // of 11:00 and 12:00 and leave out those of 10:00, 13:00 and 14:00, as well as the one without a
  // time, which stands at 15:04:06. The lambda still sends the first taxpayer's token.
  Json by_operation = parsed(list("from=2026-12-15T10:30:00.000%2B03:00&to=2026-12-15T12:30:00.000%2B03:00&limit=100"));
  ASSERT_EQ(by_operation["content"].size(), 2u);  // 11:00 and 12:00
  // The profile by its other address.
  auto user = c.npd("GET", "/api/v1/user", std::nullopt, token);
  EXPECT_EQ(parsed(user)["inn"], Sandbox::INN);
  sb.config({{"user_fail", true}});
  EXPECT_EQ(c.npd("GET", "/api/v1/user", std::nullopt, token).status, 500);
}

// «Мой налог» holds kopecks: an amount with a fraction of a kopeck is registered and listed
// rounded half away from zero on its decimal digits, the services' amounts as the total.
TEST(SandboxNpd, IncomesAreKeptInKopecks) {
  Sandbox sb;
  Client c(sb);
  std::string token = sb.session("device-1")["token"];
  // Each pair is the amount sent and the amount expected in the list. Binary arithmetic is the
  // trap here: 1234.225 has no exact double, so the rounding must go by its decimal digits to
  // reach 1234.23. The sum of 0.1 and 0.2 prints as 0.30000000000000004 and must come back as 0.3.
  struct Case { Json sent; double kept; } cases[] = {
      {1234.225, 1234.23}, {1234.224, 1234.22}, {99.995, 100.0}, {0.005, 0.01},
      {1500.5, 1500.5},    {750.25, 750.25},    {1500, 1500.0},  {0.1 + 0.2, 0.3},
  };
  for (const auto& k : cases) {
    // The amount's own text goes into the name, which is then the key for finding the item in the
    // list. The amounts have different texts, so the check needs no assumption about the list's
    // order.
    Json body = income_body(1, "Копейки " + k.sent.dump());
    body["totalAmount"] = k.sent;
    body["services"][0]["amount"] = k.sent;
    ASSERT_EQ(c.npd("POST", "/api/v1/income", body, token).status, 200) << k.sent;
  }
  // 0.004 rounds down to zero kopecks and is refused, while 0.005 in the table rounds up to one
  // kopeck and is kept. The refusal must not register anything, since the list size is compared
  // with the number of cases below.
  EXPECT_EQ(c.npd("POST", "/api/v1/income", income_body(0.004), token).status, 400)
      << "less than a kopeck is no amount";
  auto now = std::chrono::system_clock::now();
  Json list = parsed(c.npd("GET", "/api/v1/incomes?from=" + msk(now - 1h) + "&to=" + msk(now + 1h) + "&limit=100",
                           std::nullopt, token));
  ASSERT_EQ(list["content"].size(), std::size(cases));
  for (const auto& k : cases) {
    SCOPED_TRACE(k.sent.dump());
    // The flag guards against an empty match: without it a missing name would skip the inner
    // checks and the case would pass unnoticed.
    bool seen = false;
    for (const auto& item : list["content"]) {
      if (item["name"] != "Копейки " + k.sent.dump()) continue;
      seen = true;
      EXPECT_EQ(item["totalAmount"], k.kept);
      EXPECT_EQ(item["services"][0]["amount"], k.kept);
    }
    EXPECT_TRUE(seen);
  }
}

TEST(SandboxNpd, AccessTokensRunOutAfterTheirLifetime) {
  Sandbox sb;
  Client c(sb);
  // The lifetime, in seconds, is set before the session is made, so the token is issued with it.
  sb.config({{"token_ttl", 1}});
  std::string token = sb.session()["token"];
  auto deadline = std::chrono::steady_clock::now() + 20s;
  long status = 0;
  // Polls until the token is refused instead of sleeping for a fixed time, so a slow machine does
  // not fail the test and a fast one does not wait. If the refusal never comes, the loop ends
  // after 20 seconds with the last status, and the check below fails.
  while (std::chrono::steady_clock::now() < deadline) {
    status = c.npd("GET", "/api/v1/taxpayer", {}, token).status;
    if (status == 401) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 401);
}

// A second annulment and one of a receipt it does not know are refused with the codes production
// clients recorded (the words without «аннул»), or, with cancel_refusals "words", in words alone.
TEST(SandboxNpd, SecondCancelSaysAlreadyAnnulled) {
  // Each row gives the expected refusal for a repeated cancel and for an unknown receipt. The
  // codes differ between the rows down to the spelling of "canceled" and "cancelled", so they must
  // be kept to the letter.
  struct Case { const char* refusals; Json again, unknown; } cases[] = {
      {"codes", {{"code", "receipt.already.canceled"}, {"message", "Чек с таким ID уже сторнирован"}},
       {{"code", "receipt.id.not.found"}, {"message", "Чек с таким ID не зарегистрирован"}}},
      {"words", {{"code", "receipt.already.cancelled"}, {"message", "Чек уже аннулирован"}},
       {{"code", "receipt.not.found"}, {"message", "Чек не найден"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.refusals);
    Sandbox sb;
    Client c(sb);
    // The "codes" row makes no config call, so it also proves that this wording is the default. A
    // fresh Sandbox for each row keeps the switch and the incomes of one from reaching the other.
    if (std::string(k.refusals) != "codes") sb.config({{"cancel_refusals", k.refusals}});
    std::string token = sb.session()["token"];
    std::string uuid = json::text(parsed(c.npd("POST", "/api/v1/income", income_body(), token)), "approvedReceiptUuid");
    Json cancel = {{"operationTime", "2026-12-15T15:04:05+03:00"},
                   {"requestTime", "2026-12-15T15:04:05+03:00"},
                   {"receiptUuid", uuid},
                   {"comment", "Возврат средств"},
                   {"partnerCode", nullptr}};
    EXPECT_EQ(c.npd("POST", "/api/v1/cancel", cancel, token).status, 200);
    auto again = c.npd("POST", "/api/v1/cancel", cancel, token);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(parsed(again)["code"], k.again["code"]);
    EXPECT_EQ(parsed(again)["message"], k.again["message"]);
    // The same body is reused with only the receipt changed. An unknown receipt is a 404, a second
    // annulment a 400, so a client can tell them apart by status as well as by code.
    cancel["receiptUuid"] = "unknown";
    auto unknown = c.npd("POST", "/api/v1/cancel", cancel, token);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(parsed(unknown)["code"], k.unknown["code"]);
    EXPECT_EQ(parsed(unknown)["message"], k.unknown["message"]);
    Json s = sb.state();
    EXPECT_TRUE(s["incomes"][0]["annulled"].get<bool>());
    // Three cancels were sent but one annulment is recorded: the refused ones leave no trace in
    // this list.
    ASSERT_EQ(s["annulments"].size(), 1u);
    EXPECT_EQ(s["annulments"][0]["body"]["comment"], "Возврат средств");
  }
}

TEST(SandboxNpd, SmsLoginAnswersLikeTheCabinet) {
  Sandbox sb;
  Client c(sb);
  auto start =
      c.npd("POST", "/api/v2/auth/challenge/sms/start", Json{{"phone", "79001234567"}, {"requireTpToBeActive", true}});
  ASSERT_EQ(start.status, 200);
  std::string challenge = json::text(parsed(start), "challengeToken");
  EXPECT_FALSE(challenge.empty());
  // The challenge token ties the verification to its start call. A wrong code is refused without
  // using the challenge up, as the second attempt with the same token and the right code succeeds.
  Json verify = {{"phone", "79001234567"},
                 {"code", "000000"},
                 {"challengeToken", challenge},
                 {"deviceInfo", device_info("dev-7")}};
  EXPECT_EQ(c.npd("POST", "/api/v1/auth/challenge/sms/verify", verify).status, 400);  // wrong code
  verify["code"] = "123456";
  auto ok = c.npd("POST", "/api/v1/auth/challenge/sms/verify", verify);
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("content-type"), "application/json; charset=utf-8");
  Json auth = parsed(ok);
  EXPECT_FALSE(json::text(auth, "token").empty());
  EXPECT_FALSE(json::text(auth, "refreshToken").empty());
  EXPECT_EQ(auth["profile"]["inn"], Sandbox::INN);
  EXPECT_EQ(parsed(c.npd("GET", "/api/v1/taxpayer", {}, auth["token"]))["inn"], Sandbox::INN);
  // The refresh token is bound to the login's device.
  EXPECT_EQ(c.npd("POST", "/api/v1/auth/token",
                  Json{{"refreshToken", auth["refreshToken"]}, {"deviceInfo", device_info("dev-7")}})
                .status,
            200);

  // Combines two conditions: the login answers with a profile that has no INN, and the taxpayer
  // endpoint answers 500. A client then has a valid token but gets the INN from neither place. The
  // profile is still an object, only without that member.
  sb.config({{"login_profile", "no_inn"}, {"taxpayer_fail", true}});
  // The first challenge was spent by a successful login, so a new one is started. The verification
  // body keeps its right code and device, and only the challenge is replaced.
  challenge = json::text(parsed(c.npd("POST", "/api/v2/auth/challenge/sms/start", Json{{"phone", "79001234567"}})),
                         "challengeToken");
  verify["challengeToken"] = challenge;
  Json no_inn = parsed(c.npd("POST", "/api/v1/auth/challenge/sms/verify", verify));
  EXPECT_TRUE(no_inn["profile"].is_object());
  EXPECT_FALSE(no_inn["profile"].contains("inn"));
  EXPECT_EQ(c.npd("GET", "/api/v1/taxpayer", {}, no_inn["token"]).status, 500);
  // Two successful logins; the attempt with the wrong code is not counted.
  EXPECT_EQ(sb.state()["logins"], 2);

  auto page = c.http.request("GET", sb.npd_url() + "/");
  EXPECT_EQ(page.status, 200);
  for (const char* part : {"/api/v2/auth/challenge/sms/start", "/api/v1/auth/challenge/sms/verify", "sourceDeviceId",
                           "localStorage", "Вход в «Мой налог»"})
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
}

// The login page's own script, run by the real browser: ?auto=1 logs in on load, and with
// the decoy switched on the page also loads the two look-alike answers.
TEST(SandboxNpd, LoginPageLogsInInARealBrowser) {
  const char* chromium = "/usr/lib/chromium/chromium";
  // A missing browser fails the test and does not skip it, so a machine that was not set up cannot
  // report success.
  ASSERT_TRUE(std::filesystem::exists(chromium)) << "Debian's chromium is needed (scripts/setup installs it)";
  Sandbox sb;
  sb.config({{"login_decoy", true}});
  // The browser gets an empty profile directory of its own, so no stored session or setting from
  // another run can affect the login, and the directory is deleted at the end.
  auto profile = test::make_temp_dir("sandbox-chromium");
  std::string url = sb.npd_url() + "/?auto=1";
  std::string profile_arg = "--user-data-dir=" + profile.string();
  // --dump-dom writes the finished page to standard output, which is how the result gets back to
  // the test. The virtual time budget gives the page's script time to complete its requests and
  // timers before the dump is made.
  std::vector<std::string> args = {chromium,
                                   "--headless=new",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--no-first-run",
                                   profile_arg,
                                   "--virtual-time-budget=15000",
                                   "--dump-dom",
                                   url};
  // execv needs an array of char pointers closed by a null. The pointers lead into the strings of
  // args, so args must not change or go out of scope before the fork. Building the array here also
  // spares the child from allocating memory after fork.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child only redirects its descriptors and starts the browser. If execv fails it must leave
  // through _exit: a normal return would run the rest of the test a second time in the copy, with
  // its destructors and buffered output.
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);  // D-Bus complaints of a headless machine
    ::close(out[0]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its own write end by now; otherwise read would never report the end of
  // the data. The pipe is emptied before waitpid, because a page larger than the pipe's buffer
  // would block the browser while the test waited for it to exit.
  std::string dom;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) dom.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  // The exit status is collected so that no zombie remains, but it is not checked; the result is
  // judged by the page and the counters. The profile is removed only after the wait, when the
  // browser process has ended.
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::filesystem::remove_all(profile);

  // The page marks its own success in this attribute. The sandbox's counters confirm it from the
  // other side: one start, one verification, one login, and two requests for the decoy answers.
  EXPECT_NE(dom.find("data-state=\"done\""), std::string::npos) << dom.substr(0, 2000);
  Json s = sb.state();
  EXPECT_EQ(s["logins"], 1);
  EXPECT_EQ(s["requests"]["sms-start"], 1);
  EXPECT_EQ(s["requests"]["sms-verify"], 1);
  EXPECT_EQ(s["requests"]["decoy"], 2);
}

// One case per fault kind, on a fresh connection each, so that what the client sees is
// exactly what the sandbox sent.
TEST(SandboxFaults, EachKindActsOnceThenTheEndpointIsNormalAgain) {
  Sandbox sb({"--receipts", "1"});
  // A row is a fault definition plus a check that receives the answer and the time it took. Checks
  // that do not care about time take the second argument as auto without a name.
  struct Case {
    const char* name;
    Json def;
    std::function<void(const http::Response&, std::chrono::milliseconds)> check;
  };
  // The untouched answer is recorded before any fault is armed and compared byte for byte
  // afterwards. So nothing in this test may claim or add a receipt, or every later comparison
  // would fail.
  const std::string normal = [&] {
    Client c(sb);
    return c.agent("GET", "/api/agent/pending").body;
  }();
  std::vector<Case> cases = {
      {"status",
       {{"kind", "status"}, {"status", 503}, {"body", {{"detail", "Техработы"}}}},
       [](const http::Response& r, auto) {
         EXPECT_EQ(r.status, 503);
         EXPECT_EQ(json::text(parsed(r), "detail"), "Техработы");
       }},
      {"status default",
       {{"kind", "status"}},
       [](const http::Response& r, auto) {
         EXPECT_EQ(r.status, 500);
         EXPECT_FALSE(json::text(parsed(r), "detail").empty());
       }},
      {"delay",
       {{"kind", "delay"}, {"delay_ms", 400}},
       [&](const http::Response& r, std::chrono::milliseconds took) {
         EXPECT_EQ(r.body, normal);
         EXPECT_GE(took.count(), 400);
       }},
      {"trickle",
       {{"kind", "trickle"}, {"chunk", 40}, {"interval_ms", 30}},
       [&](const http::Response& r, std::chrono::milliseconds took) {
         EXPECT_EQ(r.status, 200);
         EXPECT_EQ(r.body, normal);
         // The lower bound counts one pause for each full chunk: a body of 210 bytes has five
         // chunks of 40 and a rest of 10, so at least 5 * 30 = 150 ms. The body itself must arrive
         // complete and unchanged, only slowly.
         EXPECT_GE(took.count(), static_cast<long>((normal.size() / 40) * 30));
       }},
      {"invalid_json",
       {{"kind", "invalid_json"}},
       [](const http::Response& r, auto) {
         EXPECT_EQ(r.status, 200);
         EXPECT_FALSE(json::parse(r.body));
       }},
      {"huge",
       {{"kind", "huge"}, {"bytes", 3 * 1024 * 1024}},
       [](const http::Response& r, auto) {
         EXPECT_EQ(r.status, 200);
         // 3 * 1024 * 1024 is 3145728 bytes, and the answer must have exactly that size and still
         // parse, so that only its size can trouble a client.
         EXPECT_EQ(r.body.size(), 3u * 1024 * 1024);
         EXPECT_TRUE(json::parse(r.body));
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // No "times" is given, so the fault acts once. The second request below, on the same client,
    // must get the normal body, which also shows that the connection still works after the fault.
    sb.fault("pending", tc.def);
    Client c(sb);
    auto t0 = std::chrono::steady_clock::now();
    auto r = c.agent("GET", "/api/agent/pending");
    tc.check(r, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    EXPECT_EQ(c.agent("GET", "/api/agent/pending").body, normal);  // used up
  }
  EXPECT_TRUE(sb.state()["faults"].empty());
}

TEST(SandboxFaults, DropClosesWithoutAnAnswerBeforeOrAfterTheWork) {
  Sandbox sb({"--receipts", "2"});
  auto ids = sb.state()["queue"];
  std::string first = json::text(ids[0], "id"), second = json::text(ids[1], "id");

  // Without "after" the connection is closed before the claim is carried out; with it, the claim
  // is carried out and only the answer is lost. The client sees the same exception both times, and
  // only the state tells the two apart.
  sb.fault("claim", {{"kind", "drop"}});
  {
    Client c(sb);
    EXPECT_THROW(c.agent("POST", "/api/agent/receipts/" + first + "/claim"), http::RequestError);
  }
  EXPECT_TRUE(sb.state()["claimed"].empty());  // dropped before the claim happened

  sb.fault("claim", {{"kind", "drop"}, {"after", true}});
  {
    Client c(sb);
    EXPECT_THROW(c.agent("POST", "/api/agent/receipts/" + first + "/claim"), http::RequestError);
  }
  EXPECT_EQ(sb.state()["claimed"], Json::array({first}));  // claimed, but the answer never came

  // "skip" lets requests pass first; a status fault with "after" does the work too.
  sb.fault("claim", {{"kind", "status"}, {"status", 502}, {"skip", 1}, {"after", true}});
  Client c(sb);
  EXPECT_EQ(c.agent("POST", "/api/agent/receipts/" + first + "/claim").status, 409);
  EXPECT_EQ(c.agent("POST", "/api/agent/receipts/" + second + "/claim").status, 502);
  EXPECT_EQ(sb.state()["claimed"], Json::array({first, second}));
  // Four claims reached the sandbox: two dropped, one skipped by the fault and one answered with
  // 502. Spoiled requests count like any other.
  EXPECT_EQ(sb.state()["requests"]["claim"], 4);
}

// libcurl resends a GET once on a new connection when a kept-alive one closes before any answer
// byte, so on a reused connection a drop must be armed twice to reach the client.
TEST(SandboxFaults, DropReachesAKeptAliveClientWhenArmedTwice) {
  Sandbox sb({"--receipts", "1"});
  Client c(sb);
  ASSERT_EQ(c.agent("GET", "/api/agent/pending").status, 200);  // the connection now exists
  sb.fault("pending", {{"kind", "drop"}, {"times", 2}});
  EXPECT_THROW(c.agent("GET", "/api/agent/pending"), http::RequestError);
  Json s = sb.state();
  // One normal request, the dropped one and libcurl's own repeat make three. Both repeats of the
  // fault are used up by what is a single call for the test, so the next one succeeds.
  EXPECT_EQ(s["requests"]["pending"], 3);
  EXPECT_TRUE(s["faults"].empty());
  EXPECT_EQ(c.agent("GET", "/api/agent/pending").status, 200);
}

TEST(SandboxFaults, NpdFaultsUseTheServiceErrorShape) {
  Sandbox sb;
  Client c(sb);
  std::string token = sb.session()["token"];
  // A fault without "after" answers in place of the work, so the income must not appear in the
  // state. The one below works the other way round: the income is registered and only its answer
  // is replaced.
  sb.fault("income", {{"kind", "status"}, {"status", 500}});
  auto r = c.npd("POST", "/api/v1/income", income_body(), token);
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(json::text(parsed(r), "message").empty());
  EXPECT_TRUE(sb.state()["incomes"].empty());
  // An answer with only receiptUuid, after the income was registered.
  sb.fault("income", {{"kind", "status"}, {"status", 200}, {"after", true}, {"body", {{"receiptUuid", "r-only"}}}});
  EXPECT_EQ(parsed(c.npd("POST", "/api/v1/income", income_body(), token)), (Json{{"receiptUuid", "r-only"}}));
  EXPECT_EQ(sb.state()["incomes"].size(), 1u);
}

// A fault "for a while" spoils every request until its time is up, then the endpoint is normal.
TEST(SandboxFaults, TimedFaultLastsItsTime) {
  Sandbox sb;
  Client c(sb);
  Json session = sb.session("device-1");
  Json refresh{{"refreshToken", session["refresh_token"]}, {"deviceInfo", device_info("device-1")}};
  // The fault lasts 1500 ms however many requests it meets. The three calls must fit into that
  // time, and the sleep of 1600 ms has to stay longer than it.
  sb.fault("refresh", {{"kind", "status"}, {"status", 503}, {"for_ms", 1500}});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.npd("POST", "/api/v1/auth/token", refresh).status, 503);
  EXPECT_EQ(sb.state()["faults"][0]["for_ms"], 1500);
  std::this_thread::sleep_for(1600ms);
  // The same refresh token is accepted now, which shows that the three refusals did not spend it.
  EXPECT_EQ(c.npd("POST", "/api/v1/auth/token", refresh).status, 200);
  EXPECT_TRUE(sb.state()["faults"].empty());
  // Error bodies in the service's other shapes, a bare JSON string among them.
  std::string token = sb.session()["token"];
  // "kind" may be left out, and the fault then acts as a status fault. A string given as body goes
  // out as it is, so the inner quotes are needed to make the answer a JSON string; an object is
  // sent as JSON.
  sb.fault("income", {{"status", 500}, {"body", "\"Сервис временно недоступен\""}});
  EXPECT_EQ(parsed(c.npd("POST", "/api/v1/income", income_body(), token)), Json("Сервис временно недоступен"));
  sb.fault("income", {{"status", 400}, {"body", {{"exceptionMessage", "Ошибка"}}}});
  EXPECT_EQ(parsed(c.npd("POST", "/api/v1/income", income_body(), token)), (Json{{"exceptionMessage", "Ошибка"}}));
}

// A fault with "match" poisons only the requests whose body holds its text: one receipt by its
// description meets a foreign page, one annulment by its receipt id a JSON 500, for as long as
// the fault lasts, while the others pass; requests that do not match leave its skip and times be.
TEST(SandboxFaults, AMatchedFaultPoisonsOneJobOnly) {
  Sandbox sb;
  Client c(sb);
  std::string token = sb.session()["token"];
  // The time of one minute only has to outlast the test, which later expects this fault to be
  // still armed.
  sb.fault("income", {{"kind", "page"}, {"status", 403}, {"match", "Фильтр не пропустит"}, {"for_ms", 60000}});
  for (int i = 0; i < 3; ++i) {
    auto poisoned = c.npd("POST", "/api/v1/income", income_body(100, "Фильтр не пропустит"), token);
    EXPECT_EQ(poisoned.status, 403);
    EXPECT_EQ(poisoned.header("content-type").rfind("text/html", 0), 0u) << poisoned.header("content-type");
    // Poisoned and ordinary incomes alternate, so a fault that hit by order instead of by content
    // would be noticed. The text sought is the service name of the poisoned income.
    EXPECT_EQ(c.npd("POST", "/api/v1/income", income_body(100 + i, "Консультация"), token).status, 200);
  }
  Json s = sb.state();
  EXPECT_EQ(s["incomes"].size(), 3u);
  EXPECT_EQ(s["faults"][0]["match"], "Фильтр не пропустит");
  // Six incomes were requested, three matched and three were registered, so the fault's own hits
  // and the endpoint's total differ.
  EXPECT_EQ(s["faults"][0]["hits"], 3) << "the poisoned job's requests, counted apart";
  EXPECT_EQ(s["requests"]["income"], 6);

  // By a receipt id, on the cancel; "skip" and "times" count the matching requests only.
  std::string poisoned = s["incomes"][0]["uuid"], other = s["incomes"][1]["uuid"];
  // The matching cancels are counted on their own: the first is let through by "skip", the second
  // and third get the 500, the fourth finds the fault spent. The two cancels of the other receipt
  // come first and must use up none of these.
  sb.fault("cancel", {{"status", 500},
                      {"body", {{"code", "internal.error"}, {"message", "Внутренняя ошибка. Попробуйте еще раз"}}},
                      {"match", poisoned},
                      {"skip", 1},
                      {"times", 2}});
  auto cancel = [&](const std::string& uuid) {
    Json body{{"operationTime", "2026-12-15T15:04:05+03:00"},
              {"requestTime", "2026-12-15T15:04:05+03:00"},
              {"receiptUuid", uuid},
              {"comment", "Возврат средств"},
              {"partnerCode", nullptr}};
    return c.npd("POST", "/api/v1/cancel", body, token);
  };
  EXPECT_EQ(cancel(other).status, 200);
  EXPECT_EQ(cancel(other).status, 400);  // annulled before
  // This cancel is really carried out, which is why the receipt answers "annulled before" with 400
  // after the fault has gone, and not 200.
  EXPECT_EQ(cancel(poisoned).status, 200);  // skipped: the first that matched
  for (int i = 0; i < 2; ++i) {
    auto refused = cancel(poisoned);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(parsed(refused)["message"], "Внутренняя ошибка. Попробуйте еще раз");
  }
  EXPECT_EQ(cancel(poisoned).status, 400);  // the fault spent: «Мой налог» answers again
  // The spent fault is removed from the list, so the one that remains must be the income fault,
  // which is limited by time and not by number.
  ASSERT_EQ(sb.state()["faults"].size(), 1u);
  EXPECT_EQ(sb.state()["faults"][0]["endpoint"], "income");  // the receipt's still lasts
}

// Maintenance as «Мой налог» has answered it: a 404 with its JSON error «Не найдено», for a while.
TEST(SandboxFaults, MaintenanceAnswersNotFound) {
  Sandbox sb;
  Client c(sb);
  std::string token = sb.session()["token"];
  // The fault has no "after", so each attempt is answered without registering the income, and the
  // state stays empty for all that the client asked twice.
  sb.fault("income", {{"status", 404}, {"body", {{"code", "not.found"}, {"message", "Не найдено"}}}, {"for_ms", 60000}});
  for (int i = 0; i < 2; ++i) {
    auto r = c.npd("POST", "/api/v1/income", income_body(), token);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(parsed(r), (Json{{"code", "not.found"}, {"message", "Не найдено"}}));
    EXPECT_EQ(r.header("content-type").rfind("application/json", 0), 0u);
  }
  EXPECT_TRUE(sb.state()["incomes"].empty());
}

TEST(SandboxFaults, BadFaultSpecsAreRefused) {
  Sandbox sb;
  // Each definition breaks a single rule: an unknown endpoint, kind or member, a number out of
  // range, or a value of the wrong type. The helper turns the refusal into std::runtime_error, and
  // the check after the loop shows that none of them was armed in part.
  for (const Json& def : {Json{{"endpoint", "nowhere"}}, Json{{"endpoint", "pending"}, {"kind", "explode"}},
                           Json{{"endpoint", "pending"}, {"times", 0}}, Json{{"endpoint", "pending"}, {"status", 42}},
                           Json{{"endpoint", "pending"}, {"colour", "red"}},
                           Json{{"endpoint", "income"}, {"register_after_ms", -1}},
                           Json{{"endpoint", "income"}, {"headers", "Retry-After: 5"}},
                           Json{{"endpoint", "income"}, {"headers", {{"Retry-After", Json::array()}}}},
                           Json{{"endpoint", "income"}, {"match", ""}}, Json{{"endpoint", "income"}, {"match", 5}}})
    EXPECT_THROW(sb.post("/_sandbox/faults", def), std::runtime_error) << def.dump();
  EXPECT_TRUE(sb.state()["faults"].empty());
}

TEST(SandboxCounters, ConnectionsAndRequestsPerOrigin) {
  Sandbox sb({"--receipts", "3"});
  // Connections are compared as differences, because the helper's control calls hold a connection
  // too. The request counters are compared as plain numbers, since control calls do not appear
  // under these names.
  Json before = sb.state()["connections"];  // the helper's own control connection
  {
    Client c(sb);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(c.agent("GET", "/api/agent/pending").status, 200);
    // Requests to the two origins are interleaved on purpose: a session that dropped one
    // connection on turning to the other origin would show more than one new connection for the
    // agent after the last call.
    std::string token = sb.session()["token"];
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.npd("POST", "/api/v1/income", income_body(), token).status, 200);
    EXPECT_EQ(c.agent("GET", "/api/agent/cancellations").status, 200);
  }
  Json s = sb.state();
  // One session per client: its connection is kept alive across origins' turns.
  EXPECT_EQ(s["connections"]["agent"].get<int>() - before["agent"].get<int>(), 1);
  EXPECT_EQ(s["connections"]["npd"].get<int>() - before["npd"].get<int>(), 1);
  EXPECT_EQ(s["requests"]["pending"], 5);
  EXPECT_EQ(s["requests"]["income"], 3);
  EXPECT_EQ(s["requests"]["cancellations"], 1);
  {
    // A new Client brings a new session and so a connection of its own, which raises the count by
    // one even for a single request.
    Client fresh(sb);
    fresh.agent("GET", "/api/agent/pending");
  }
  EXPECT_EQ(sb.state()["connections"]["agent"].get<int>() - s["connections"]["agent"].get<int>(), 1);
}

TEST(SandboxControl, ReceiptsFromJsonAndFromThePageForm) {
  Sandbox sb;
  // All or nothing: a duplicate id refuses the whole batch.
  EXPECT_THROW(sb.add_receipts(Json::array({{{"id", "a"}, {"amount", 1}}, {{"id", "a"}, {"amount", 2}}})),
               std::runtime_error);
  EXPECT_TRUE(sb.state()["queue"].empty());
  // Members go out as given; a missing amount stays missing, paid_at gets a default.
  sb.add_receipts(Json::array({{{"id", 7}, {"description", nullptr}}, {{"amount", "12.30"}, {"paid_at", nullptr}}}));
  Json q = sb.state()["queue"];
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0]["id"], 7);
  EXPECT_FALSE(q[0].contains("amount"));
  EXPECT_TRUE(q[0]["description"].is_null());
  EXPECT_FALSE(json::text(q[0], "paid_at").empty());
  EXPECT_EQ(q[1]["amount"], "12.30");
  EXPECT_TRUE(q[1]["paid_at"].is_null());

  http::Session s;
  // The form is treated differently from JSON: "990,50" with its decimal comma is read as the
  // number 990.5. The answer is a redirect, 303, which the session reports and does not follow.
  // The description decodes to text with tags in it, which the page check below needs.
  auto posted =
      s.request("POST", sb.agent_url() + "/_sandbox/receipts", {{"Content-Type", "application/x-www-form-urlencoded"}},
                std::string("amount=990%2C50&description=%3Cb%3E%D0%A3%D1%80%D0%BE%D0%BA%3C%2Fb%3E"));
  EXPECT_EQ(posted.status, 303);
  q = sb.state()["queue"];
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[2]["amount"], 990.5);
  EXPECT_EQ(q[2]["description"], "<b>Урок</b>");
  auto page = s.request("GET", sb.agent_url() + "/_sandbox/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("&lt;b&gt;Урок&lt;/b&gt;"), std::string::npos);  // shown as text, never as markup
  EXPECT_EQ(page.body.find("<b>Урок</b>"), std::string::npos);

  // Unknown switches and values of the wrong type are refused, so a typing error in a test cannot
  // pass as a setting. A delay must be a number that is not negative, and "1000" in quotes is no
  // number; reoffer_claimed does not take 1 for true.
  EXPECT_THROW(sb.config({{"no_such_knob", 1}}), std::runtime_error);
  EXPECT_THROW(sb.config({{"login_profile", "sometimes"}}), std::runtime_error);
  for (const char* key : {"register_delay_ms", "list_lag_ms"}) {
    EXPECT_THROW(sb.config({{key, -1}}), std::runtime_error) << key;
    EXPECT_THROW(sb.config({{key, "1000"}}), std::runtime_error) << key;
  }
  EXPECT_THROW(sb.config({{"reoffer_claimed", 1}}), std::runtime_error);
}

TEST(SandboxControl, StopsOnShutdownRequestAndOnSigterm) {
  {
    Sandbox sb;
    EXPECT_EQ(sb.post("/_sandbox/shutdown")["ok"], true);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    pid_t r = 0;
    // WNOHANG returns 0 while the process is still running, so the loop can give up after 20
    // seconds where a plain wait would hang. On a timeout r stays 0 and the assertion fails before
    // the status is looked at.
    while ((r = ::waitpid(sb.pid(), &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(r, sb.pid());
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  Sandbox sb;
  // The session has finished its request but keeps the connection open while the sandbox is
  // stopped. The stop must end with exit code 0 and well within the limit, without waiting for
  // this client to go.
  http::Session idle;  // a kept-alive connection must not hold the stop up
  idle.request("GET", sb.agent_url() + "/_sandbox/state");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(sb.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// A slow «Мой налог»: an income registered after its request, its answer lost meanwhile; the
// income list lagging behind the register; a service that answers only once it registered.
TEST(SandboxSlowNpd, LateRegistrationAndListLag) {
  Sandbox sb;
  std::string token = sb.session("device-1")["token"];
  // The times in this part build on each other: the income is registered about 1000 ms after the
  // request and listed 1500 ms after that, at about 2500. The sleeps of 1100 and 1600 ms land
  // between the two moments and after the second. Changing one value means checking the others.
  sb.config({{"list_lag_ms", 1500}});
  const auto asked = std::chrono::system_clock::now();
  const std::string window = "/api/v1/incomes?from=" + msk(asked - 1h) + "&to=" + msk(asked + 1h);

  // The connection is dropped as soon as the request is read; the income comes a second later.
  sb.fault("income", {{"kind", "drop"}, {"after", true}, {"register_after_ms", 1000}});
  {
    Client c(sb);
    EXPECT_THROW(c.npd("POST", "/api/v1/income", income_body(), token), http::RequestError);
  }
  Json s = sb.state();
  // The client has already had its error while the income is still on its way. Such a pending
  // income is counted in incomes_waiting and is absent from both the register and the list.
  EXPECT_TRUE(s["incomes"].empty());
  EXPECT_EQ(s["incomes_waiting"], 1);
  Client c(sb);
  EXPECT_TRUE(parsed(c.npd("GET", window, std::nullopt, token))["content"].empty());
  std::this_thread::sleep_for(1100ms);
  s = sb.state();
  ASSERT_EQ(s["incomes"].size(), 1u);  // registered now
  EXPECT_EQ(s["incomes_waiting"], 0);
  std::string uuid = s["incomes"][0]["uuid"];
  // Printable once registered, but not listed before the lag is over.
  EXPECT_EQ(c.npd("GET", "/api/v1/receipt/" + std::string(Sandbox::INN) + "/" + uuid + "/print").status, 200);
  EXPECT_TRUE(parsed(c.npd("GET", window, std::nullopt, token))["content"].empty());
  std::this_thread::sleep_for(1600ms);
  Json listed = parsed(c.npd("GET", window, std::nullopt, token));
  ASSERT_EQ(listed["content"].size(), 1u) << listed;
  EXPECT_EQ(listed["content"][0]["approvedReceiptUuid"], uuid);
  EXPECT_EQ(listed["content"][0]["registerTime"], s["incomes"][0]["registered_at"]);

  // A slow service holds the answer until the income is registered; then it is there at once.
  sb.config({{"register_delay_ms", 800}, {"list_lag_ms", 0}});
  auto t0 = std::chrono::steady_clock::now();
  auto r = c.npd("POST", "/api/v1/income", income_body(), token);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 800ms);
  ASSERT_EQ(r.status, 200);
  s = sb.state();
  ASSERT_EQ(s["incomes"].size(), 2u);
  EXPECT_EQ(s["incomes"][1]["uuid"], parsed(r)["approvedReceiptUuid"]);
  EXPECT_EQ(parsed(c.npd("GET", window, std::nullopt, token))["content"].size(), 2u);

  // Asked and given up on by the client: the income still comes when its time is up.
  sb.config({{"register_delay_ms", 1500}});
  // A session is used directly here because Client has no argument for a timeout. The client gives
  // up after 300 ms of a 1500 ms delay, so the first look finds the register unchanged; after 1400
  // ms more, about 1700 in all, the income is there.
  http::Session impatient;
  EXPECT_THROW(impatient.request("POST", sb.npd_url() + "/api/v1/income",
                                 {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}},
                                 json::dump(income_body()), 300ms),
               http::RequestError);
  EXPECT_EQ(sb.state()["incomes"].size(), 2u);
  std::this_thread::sleep_for(1400ms);
  EXPECT_EQ(sb.state()["incomes"].size(), 3u);
}

// Claims as the service sees them: taken but answered late, held by another agent with the same
// token, and offered again while no result for them was taken.
TEST(SandboxAgentApi, LateClaimsOtherAgentsAndReofferedReceipts) {
  Sandbox sb({"--receipts", "3"});
  Json q = sb.state()["queue"];
  std::string first = json::text(q[0], "id"), second = json::text(q[1], "id"), third = json::text(q[2], "id");
  Client c(sb);

  // Taken at once, answered after the client gave up.
  sb.fault("claim", {{"kind", "delay"}, {"delay_ms", 1500}, {"after", true}});
  http::Session impatient;
  EXPECT_THROW(impatient.request("POST", sb.agent_url() + "/api/agent/receipts/" + first + "/claim",
                                 {{"Authorization", std::string("Bearer ") + Sandbox::TOKEN}}, std::string(), 300ms),
               http::RequestError);
  EXPECT_EQ(sb.state()["claimed"], Json::array({first}));
  EXPECT_EQ(c.agent("POST", "/api/agent/receipts/" + first + "/claim").status, 409);  // the re-claim

  // Another agent holds the second one.
  EXPECT_EQ(sb.post("/_sandbox/claim", {{"id", second}})["ids"], Json::array({second}));
  EXPECT_THROW(sb.post("/_sandbox/claim", {{"id", second}}), std::runtime_error);
  EXPECT_THROW(sb.post("/_sandbox/claim", {{"id", "no-such"}}), std::runtime_error);
  EXPECT_EQ(c.agent("POST", "/api/agent/receipts/" + second + "/claim").status, 409);
  Json s = sb.state();
  EXPECT_EQ(s["claimed"], Json::array({first, second}));
  EXPECT_EQ(s["claimed_elsewhere"], Json::array({second}));

  // Returns the ids in the order offered, so the comparisons below check the order as well as the
  // selection.
  auto offered = [&] {
    std::vector<std::string> ids;
    const Json pending = parsed(c.agent("GET", "/api/agent/pending"));
    for (const auto& job : pending["receipts"]) ids.push_back(json::text(job, "id"));
    return ids;
  };
  EXPECT_EQ(offered(), std::vector<std::string>({third}));
  // Offered again until a result is taken; a refused report does not count.
  sb.config({{"reoffer_claimed", true}});
  EXPECT_EQ(offered(), std::vector<std::string>({first, second, third}));
  EXPECT_EQ(c.agent("POST", "/api/agent/receipts/" + first + "/result", Json{{"status", "done"}}).status, 422);
  EXPECT_EQ(offered(), std::vector<std::string>({first, second, third}));
  EXPECT_EQ(c.agent("POST", "/api/agent/receipts/" + first + "/result", Json{{"status", "failed"}, {"error", "x"}})
                .status,
            200);
  EXPECT_EQ(offered(), std::vector<std::string>({second, third}));
  EXPECT_EQ(c.agent("POST", "/api/agent/receipts/" + second + "/claim").status, 409);  // offered, still held
  // Being offered again does not put a receipt back in the queue: only the third is unclaimed,
  // although two are on offer.
  EXPECT_EQ(sb.state()["queue"].size(), 1u);  // the state's queue: not claimed at all

  // A service that takes its holder's repeated claim: 200 again until a result is taken, never
  // for a receipt held elsewhere.
  sb.config({{"reclaim_ok", true}});
  EXPECT_EQ(c.agent("POST", "/api/agent/receipts/" + third + "/claim").status, 200);
  EXPECT_EQ(c.agent("POST", "/api/agent/receipts/" + third + "/claim").status, 200);
  EXPECT_EQ(c.agent("POST", "/api/agent/receipts/" + second + "/claim").status, 409);
  EXPECT_EQ(c.agent("POST", "/api/agent/receipts/" + first + "/claim").status, 409);  // its result was taken
  EXPECT_EQ(sb.state()["claimed"], Json::array({first, second, third, third}));
}

TEST(SandboxFaults, TooManyRequestsCarriesRetryAfter) {
  Sandbox sb;
  Client c(sb);
  std::string token = sb.session()["token"];
  // The header's value is given as a number and must go out as the text "7". After two uses the
  // fault is gone, and with it the header, so a client that still waits would be acting on an old
  // answer.
  sb.fault("income", {{"status", 429}, {"headers", {{"Retry-After", 7}}}, {"times", 2}});
  for (int i = 0; i < 2; ++i) {
    auto r = c.npd("POST", "/api/v1/income", income_body(), token);
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.header("retry-after"), "7");
    EXPECT_FALSE(json::text(parsed(r), "code").empty());
  }
  auto r = c.npd("POST", "/api/v1/income", income_body(), token);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("retry-after"), "");
  EXPECT_EQ(sb.state()["incomes"].size(), 1u);  // the 429s registered nothing
}

// «Мой налог» not listening: its port refuses connections (kept-alive ones are shut), the agent
// origin goes on; it listens again on the same address when told or when its time is up.
TEST(SandboxNpdListener, ClosedPortRefusesConnectionsUntilReopened) {
  Sandbox sb;
  std::string token = sb.session()["token"];
  // The first request is there to open a connection before the port is closed. Without it the next
  // check would only cover new connections and not that kept ones are shut as well.
  Client kept(sb);
  ASSERT_EQ(kept.npd("GET", "/api/v1/taxpayer", std::nullopt, token).status, 200);

  EXPECT_EQ(sb.post("/_sandbox/npd-listener", {{"listening", false}})["listening"], false);
  EXPECT_EQ(sb.state()["npd_listening"], false);
  EXPECT_THROW(kept.npd("GET", "/api/v1/taxpayer", std::nullopt, token), http::RequestError);
  // A plain EXPECT_THROW could not look at the exception, and here its "sent" flag is the point:
  // false means that no request left the client, so an income may be tried again without a risk of
  // registering it twice. The explicit failure covers the case where no exception comes.
  try {
    Client fresh(sb);
    fresh.npd("POST", "/api/v1/income", income_body(), token);
    ADD_FAILURE() << "a closed port answered";
  } catch (const http::RequestError& e) {
    EXPECT_FALSE(e.sent) << e.what();  // refused: nothing went out
  }
  EXPECT_TRUE(sb.state()["incomes"].empty());
  EXPECT_EQ(Client(sb).agent("GET", "/api/agent/pending").status, 200);

  EXPECT_EQ(sb.post("/_sandbox/npd-listener", {{"listening", true}})["listening"], true);
  // The same client works again without a new address, so the URL stays valid over a closing and
  // reopening.
  EXPECT_EQ(kept.npd("GET", "/api/v1/taxpayer", std::nullopt, token).status, 200);
  EXPECT_EQ(sb.state()["npd_listening"], true);

  // For a while: it comes back by itself.
  sb.post("/_sandbox/npd-listener", {{"listening", false}, {"for_ms", 800}});
  EXPECT_THROW(kept.npd("GET", "/api/v1/taxpayer", std::nullopt, token), http::RequestError);
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(kept.npd("POST", "/api/v1/income", income_body(), token).status, 200);
  EXPECT_EQ(sb.state()["incomes"].size(), 1u);
  EXPECT_THROW(sb.post("/_sandbox/npd-listener", {{"for_ms", 800}}), std::runtime_error);
  // Stopping while closed still ends cleanly.
  sb.post("/_sandbox/npd-listener", {{"listening", false}});
  EXPECT_EQ(sb.stop(), 0);
}

// «Мой налог» as answers recorded from the live service show it: list times as they were sent with
// the registration time in UTC with microseconds, a time without an offset read by the switch,
// pages shorter than asked with an honest hasMore, the repeat refusal, somebody else's pages.
TEST(SandboxNpd, RealAnswersAsRecorded) {
  Sandbox sb;
  Client c(sb);
  std::string token = sb.session("device-1")["token"];
  auto now = std::chrono::system_clock::now();
  std::string window = "from=" + msk(now - 1h) + "&to=" + msk(now + 1h);
  // The limit is already part of the query, so callers add only the sort order or the offset.
  auto list = [&](const std::string& query) {
    return parsed(c.npd("GET", "/api/v1/incomes?" + window + "&limit=100&" + query, std::nullopt, token));
  };
  Json sent = income_body(100, "Со смещением");
  ASSERT_EQ(c.npd("POST", "/api/v1/income", sent, token).status, 200);
  // The operation time has no offset, while the request time is one second later than that of the
  // first income. That second is used again in the last row of the repeat table, so the two must
  // be changed together.
  Json naive = income_body(200, "Без смещения");
  naive["operationTime"] = "2026-12-15T10:00:00";
  naive["requestTime"] = "2026-12-15T15:04:07+03:00";
  ASSERT_EQ(c.npd("POST", "/api/v1/income", naive, token).status, 200);
  // The first income keeps its +03:00 times as sent. The second comes last in falling order: 10:00
  // without an offset, read as Moscow time, is 07:00 UTC, against 12:04:05 UTC for the first.
  Json items = list("sortBy=operation_time:desc")["content"];
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]["operationTime"], "2026-12-15T15:04:05+03:00");
  EXPECT_EQ(items[0]["requestTime"], "2026-12-15T15:04:06+03:00");
  EXPECT_TRUE(std::regex_match(items[0]["registerTime"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")))
      << items[0]["registerTime"];
  EXPECT_EQ(items[1]["operationTime"], "2026-12-15T07:00:00Z");  // read as Moscow time
  // The switch acts on incomes already registered, since the same item now shows 10:00 UTC. That
  // is still earlier than the first one, so the positions in the list do not change.
  sb.config({{"naive_times", "utc"}});
  items = list("sortBy=operation_time:desc")["content"];
  EXPECT_EQ(items[1]["operationTime"], "2026-12-15T10:00:00Z");  // read as UTC
  EXPECT_EQ(items[1]["name"], "Без смещения");

  // The repeat refusal: by the request time's second, or by the same operation, amount and name.
  struct Repeat { const char* mode; Json body; bool refused; } repeats[] = {
      {"off", sent, false},
      {"request_time", [&] { Json b = income_body(300, "Другое"); b["operationTime"] = "2026-12-14T10:00:00+03:00";
                             // 12:04:06.900 UTC is 15:04:06.9 in Moscow, the same second as the
                             // first income's request time. It is refused although the operation,
                             // amount and name all differ, so the comparison goes by the instant
                             // cut to whole seconds and not by the text.
                             b["requestTime"] = "2026-12-15T12:04:06.900Z"; return b; }(), true},
      {"request_time", [&] { Json b = sent; b["requestTime"] = "2026-12-15T15:04:08+03:00"; return b; }(), false},
      {"income", [&] { Json b = sent; b["requestTime"] = "2026-12-15T15:04:09+03:00";
                       // 12:04:05 UTC is the same moment as the original 15:04:05+03:00, and
                       // amount and name are equal too, so it is refused in spite of a new request
                       // time. In the next row one kopeck more is enough to make it a different
                       // income.
                       b["operationTime"] = "2026-12-15T12:04:05Z"; return b; }(), true},
      {"income", [&] { Json b = income_body(100.01, "Со смещением"); b["requestTime"] = "2026-12-15T15:04:10+03:00"; return b; }(), false},
      {"both", [&] { Json b = income_body(500, "Ещё одно"); b["requestTime"] = "2026-12-15T15:04:07+03:00"; return b; }(), true},
  };
  for (const auto& r : repeats) {
    sb.config({{"repeat_refusal", r.mode}});
    // The count is taken before each row, because the accepted rows keep adding to it. A refusal
    // must leave it unchanged.
    int before = static_cast<int>(sb.state()["incomes"].size());
    auto answer = c.npd("POST", "/api/v1/income", r.body, token);
    Json after = sb.state();
    if (r.refused) {
      EXPECT_EQ(answer.status, 400) << r.mode << " " << r.body;
      EXPECT_EQ(parsed(answer)["code"], "receipt.duplication") << r.mode;
      EXPECT_EQ(static_cast<int>(after["incomes"].size()), before) << r.mode;
    } else {
      EXPECT_EQ(answer.status, 200) << r.mode << " " << answer.body;
    }
  }
  sb.config({{"repeat_refusal", "off"}});

  // Pages of at most list_page_max, hasMore honest.
  sb.config({{"list_page_max", 2}});
  Json p = list("offset=0");
  EXPECT_EQ(p["content"].size(), 2u);
  EXPECT_TRUE(p["hasMore"].get<bool>());
  EXPECT_EQ(p["currentLimit"], 2);
  std::size_t total = sb.state()["incomes"].size();
  // The offset is worked out from the state, so the check holds however many of the rows above
  // were accepted. With five incomes it is 4, which leaves a single item and nothing after it.
  Json last = list("offset=" + std::to_string(total - 1));
  EXPECT_EQ(last["content"].size(), 1u);
  EXPECT_FALSE(last["hasMore"].get<bool>());

  // Somebody else's pages, for a while.
  struct Page { int status; std::string location; } pages[] = {{0, ""}, {302, "/maintenance.html"}, {200, ""}};
  for (const auto& pg : pages) {
    Json fault{{"kind", "page"}, {"times", 1}};
    if (pg.status) fault["status"] = pg.status;
    sb.fault("cancel", fault);
    auto r = c.npd("POST", "/api/v1/cancel", Json{{"receiptUuid", "x"}, {"comment", "Возврат средств"}}, token);
    EXPECT_EQ(r.status, pg.status ? pg.status : 403);
    EXPECT_NE(r.body.find("<html>"), std::string::npos);
    EXPECT_EQ(r.header("location"), pg.location);
  }
}
