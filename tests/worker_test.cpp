#include "agent/paths.h"
#include "agent/vault.h"
#include "agent/worker.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/text.h"
#include "support/eventually.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

using namespace kvitor;
using namespace std::chrono_literals;
using json::Json;
using test::FakeServer;
using test::reply;

namespace {

// The service and «Мой налог» as two loopback servers whose answers a test can script.
class WorkerTest : public ::testing::Test {
 protected:
  test::TempHome home;
  FakeServer cabinet, npd;
  test::ScopedEnv npd_env{"NPD_BASE_URL", npd.url()};
  std::mutex m;
  Json pending = Json{{"inn", "770000000001"}, {"receipts", Json::array()}};
  Json cancels = Json::array();
  std::function<void(const httplib::Request&, httplib::Response&)> on_income, on_refresh, on_cancel,
      on_claim, on_report, on_pending, on_list;
  Json listed = Json::array();  // what «Мой налог»'s income list holds
  int incomes = 0;
  std::vector<Status> statuses;
  std::vector<std::string> log_lines;
  int sink = 0;

  void SetUp() override {
    sink = log::add_sink([this](const std::string& line) {
      std::lock_guard<std::mutex> g(m);
      log_lines.push_back(line);
    });
    vault::save(vault::AGENT_TOKEN, "agent-token-0123456789");
    vault::save(vault::SESSION, Json{{"token", "access-1"}, {"refresh_token", "refresh-1"},
                                     {"device_id", "dev-1"}, {"inn", "770000000001"},
                                     {"created_at", 1765800000}});
    cabinet.handle([this](const httplib::Request& req, httplib::Response& res) {
      std::function<void(const httplib::Request&, httplib::Response&)> custom;
      std::string body;
      {
        std::lock_guard<std::mutex> g(m);
        if (req.path == "/api/agent/pending") custom = on_pending, body = pending.dump();
        else if (req.path == "/api/agent/cancellations") body = Json{{"cancellations", cancels}}.dump();
        else if (req.path.ends_with("/claim")) custom = on_claim;
        else if (req.path.ends_with("/result") || req.path.ends_with("/cancel-result")) custom = on_report;
      }
      if (custom) return custom(req, res);
      reply(res, 200, body.empty() ? "{}" : body);
    });
    npd.handle([this](const httplib::Request& req, httplib::Response& res) {
      std::function<void(const httplib::Request&, httplib::Response&)> custom;
      int n = 0;
      {
        std::lock_guard<std::mutex> g(m);
        if (req.path == "/api/v1/income") custom = on_income, n = ++incomes;
        else if (req.path == "/api/v1/auth/token") custom = on_refresh;
        else if (req.path == "/api/v1/cancel") custom = on_cancel;
        else if (req.path == "/api/v1/incomes") {
          custom = on_list;
          if (!custom) return reply(res, 200, Json{{"content", listed}, {"hasMore", false}}.dump());
        }
      }
      if (custom) return custom(req, res);
      if (req.path == "/api/v1/income") return reply(res, 200, Json{{"approvedReceiptUuid", "u-" + std::to_string(n)}}.dump());
      if (req.path == "/api/v1/auth/token") return reply(res, 401, "{}");
      reply(res, 200, "{}");
    });
  }
  void TearDown() override { log::remove_sink(sink); }

  std::unique_ptr<Worker> make_worker(const std::string& server = "") {
    auto w = std::make_unique<Worker>(server.empty() ? cabinet.url() : server, [this](const Status& s) {
      std::lock_guard<std::mutex> g(m);
      statuses.push_back(s);
    });
    w->updates->checked_at = now_seconds();  // no manifest request unless a test wants one
    return w;
  }
  void set_receipts(Json list) {
    std::lock_guard<std::mutex> g(m);
    set_receipts_locked(std::move(list));
  }
  void set_receipts_locked(Json list) { pending["receipts"] = std::move(list); }
  Status last() {
    std::lock_guard<std::mutex> g(m);
    return statuses.empty() ? Status{} : statuses.back();
  }
  std::vector<std::string> paths(const std::string& method) {
    std::vector<std::string> out;
    for (const auto& r : cabinet.requests())
      if (r.method == method) out.push_back(r.path);
    return out;
  }
  std::vector<Json> bodies(const std::string& path) {
    std::vector<Json> out;
    for (const auto& r : cabinet.requests("POST", path)) out.push_back(Json::parse(r.body));
    return out;
  }
  bool logged(const std::string& text) {
    std::lock_guard<std::mutex> g(m);
    for (const auto& l : log_lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  int income_count() {
    std::lock_guard<std::mutex> g(m);
    return incomes;
  }
  int list_count() {
    int n = 0;
    for (const auto& r : npd.requests()) n += r.path.rfind("/api/v1/incomes?", 0) == 0;
    return n;
  }
  template <class F>
  static bool eventually(F f, std::chrono::milliseconds limit = 15s) {
    return test::eventually(f, limit, 20ms);
  }
};

Json listed_income(const std::string& id, double amount) {
  return Json{{"approvedReceiptUuid", id}, {"name", "Урок"}, {"totalAmount", amount},
              {"operationTime", "2026-12-15T07:00:00Z"}, {"requestTime", "2026-12-15T07:00:00Z"}};
}

Json job(const std::string& id, Json amount) {
  return Json{{"id", id}, {"amount", amount}, {"paid_at", "2026-12-15T10:00:00+03:00"}, {"description", "Урок"}};
}

}  // namespace

TEST_F(WorkerTest, NoTokenSendsNothingNotEvenTheOutbox) {
  vault::remove(vault::AGENT_TOKEN);
  auto w = make_worker();
  w->outbox->add("/api/agent/receipts/r0/result", json::Ordered{{"status", "failed"}});
  w->status.fns = "ok";
  w->cycle();
  EXPECT_TRUE(cabinet.requests().empty());
  EXPECT_EQ(w->outbox->size(), 1);
  EXPECT_EQ(last().server, "no_token");
  EXPECT_EQ(last().fns, "ok");  // the other fields keep their values
  EXPECT_EQ(last().message, "Вставьте токен агента из кабинета Квитор");
}

TEST_F(WorkerTest, IssuesEachReceiptAndReportsIt) {
  set_receipts(Json::array({job("r1", 1500), job("r2", "250.50")}));
  auto w = make_worker();
  w->cycle();
  EXPECT_EQ(paths("POST"), (std::vector<std::string>{
                               "/api/agent/receipts/r1/claim", "/api/agent/receipts/r1/result",
                               "/api/agent/receipts/r2/claim", "/api/agent/receipts/r2/result",
                               "/api/agent/heartbeat"}));
  auto r1 = bodies("/api/agent/receipts/r1/result");
  ASSERT_EQ(r1.size(), 1u);
  EXPECT_EQ(r1[0], (Json{{"status", "registered"}, {"provider_id", "u-1"},
                         {"receipt_url", npd.url() + "/api/v1/receipt/770000000001/u-1/print"}}));
  EXPECT_EQ(bodies("/api/agent/heartbeat")[0]["mode"], "session_saved");
  Status s = last();
  EXPECT_EQ(s.server, "ok");
  EXPECT_EQ(s.fns, "ok");
  EXPECT_EQ(s.issued_today, 2);
  EXPECT_EQ(s.outbox, 0);
  EXPECT_EQ(s.inn, "770000000001");
  EXPECT_EQ(s.message, "");
  EXPECT_GT(s.last_check, 0);
  EXPECT_EQ(s.last_receipt.rfind("250.50 ₽ — ", 0), 0u) << s.last_receipt;  // amount as received
  EXPECT_TRUE(logged("Чек выпущен: 1500 ₽, u-1"));
  EXPECT_TRUE(logged("Чек выпущен: 250.50 ₽, u-2"));
  EXPECT_EQ(w->outbox->size(), 0);
}

TEST_F(WorkerTest, CabinetInnComparison) {
  struct Case { Json expected; bool mismatch; } cases[] = {
      {"", false}, {nullptr, false}, {770000000001LL, false}, {"770000000001", false}, {"770000000002", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "r" + std::to_string(++n);
    {
      std::lock_guard<std::mutex> g(m);
      pending = Json{{"receipts", Json::array({job(id, 10)})}};
      if (!c.expected.is_null()) pending["inn"] = c.expected;
      incomes = 0;
    }
    auto w = make_worker();
    w->cycle();
    auto reports = bodies("/api/agent/receipts/" + id + "/result");
    ASSERT_EQ(reports.size(), 1u) << c.expected;
    if (c.mismatch) {
      EXPECT_EQ(reports[0], (Json{{"status", "failed"}, {"error", "inn_mismatch"}}));
      EXPECT_EQ(incomes, 0);  // «Мой налог» never contacted
      EXPECT_EQ(last().message, "Вход выполнен под ИНН 770000000001, а в кабинете подключён 770000000002. "
                                "Войдите в «Мой налог» нужным аккаунтом.");
      EXPECT_TRUE(logged("ИНН сессии 770000000001 не совпадает с кабинетом 770000000002"));
    } else {
      EXPECT_EQ(reports[0]["status"], "registered") << c.expected;
      EXPECT_EQ(last().message, "");
    }
  }
}

TEST_F(WorkerTest, ExpiredSessionStopsIssuingAndIsDeleted) {
  set_receipts(Json::array({job("r1", 100), job("r2", 200), job("r3", 300)}));
  on_income = [this](const httplib::Request&, httplib::Response& res) {
    int n;
    {
      std::lock_guard<std::mutex> g(m);
      n = incomes;
    }
    if (n == 1) return reply(res, 200, R"({"approvedReceiptUuid": "u-1"})");
    reply(res, 401, R"({"message": "Срок действия токена доступа истек"})");
  };
  auto w = make_worker();
  w->cycle();
  EXPECT_EQ(bodies("/api/agent/receipts/r1/result")[0]["status"], "registered");
  EXPECT_EQ(bodies("/api/agent/receipts/r2/result")[0], (Json{{"status", "failed"}, {"error", "token_expired"}}));
  EXPECT_TRUE(cabinet.requests("POST", "/api/agent/receipts/r3/claim").empty());
  EXPECT_FALSE(vault::load(vault::SESSION));
  EXPECT_EQ(bodies("/api/agent/heartbeat").back()["mode"], "login_required");
  EXPECT_EQ(last().fns, "login_required");
  EXPECT_EQ(last().message, "Сессия «Мой налог» истекла — войдите заново");
  EXPECT_TRUE(logged("Чек не выпущен: token_expired"));
}

TEST_F(WorkerTest, RefreshedSessionIsSavedAtOnce) {
  set_receipts(Json::array({job("r1", 100)}));
  on_income = [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == "Bearer access-1") return reply(res, 401, "{}");
    reply(res, 200, R"({"approvedReceiptUuid": "u-9"})");
  };
  on_refresh = [](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, R"({"token": "access-2", "refreshToken": "refresh-2"})");
  };
  auto w = make_worker();
  w->cycle();
  auto saved = vault::load(vault::SESSION);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["token"], "access-2");
  EXPECT_EQ((*saved)["refresh_token"], "refresh-2");
  EXPECT_EQ(bodies("/api/agent/receipts/r1/result")[0]["provider_id"], "u-9");
}

TEST_F(WorkerTest, LogoutWinsOverARefreshInFlight) {
  set_receipts(Json::array({job("r1", 100), job("r2", 200)}));
  std::promise<void> refresh_started, logged_out;
  auto logged_out_f = logged_out.get_future().share();
  on_income = [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") == "Bearer access-1") return reply(res, 401, "{}");
    reply(res, 200, R"({"approvedReceiptUuid": "u-9"})");
  };
  on_refresh = [&](const httplib::Request&, httplib::Response& res) {
    refresh_started.set_value();
    logged_out_f.wait();
    reply(res, 200, R"({"token": "access-2", "refreshToken": "refresh-2"})");
  };
  auto w = make_worker();
  std::thread cycle([&] { w->cycle(); });
  refresh_started.get_future().wait();
  w->forget_session();  // the seller logs out from the window meanwhile
  logged_out.set_value();
  cycle.join();
  EXPECT_FALSE(vault::load(vault::SESSION)) << "the refresh brought a removed session back";
  EXPECT_TRUE(cabinet.requests("POST", "/api/agent/receipts/r2/claim").empty());
  EXPECT_EQ(last().fns, "login_required");
  EXPECT_EQ(bodies("/api/agent/heartbeat").back()["mode"], "login_required");
}

// Each annulment is reported as «Мой налог» decided it; one that meets «Мой налог» down or a page
// that is not its own is not reported at all, nor is any after it: the cabinet offers them again.
TEST_F(WorkerTest, AnnulsAndReportsEachCancellation) {
  cancels = Json::array({Json{{"id", "c1"}, {"provider_id", "p1"}}, Json{{"id", "c2"}, {"provider_id", "p2"}},
                         Json{{"id", "c3"}, {"provider_id", "p3"}}, Json{{"id", "c4"}, {"provider_id", " "}},
                         Json{{"id", "c5"}, {"provider_id", "p5"}}, Json{{"id", "c6"}, {"provider_id", "p6"}}});
  on_cancel = [](const httplib::Request& req, httplib::Response& res) {
    auto id = Json::parse(req.body)["receiptUuid"].get<std::string>();
    if (id == "p1") return reply(res, 200, "{}");
    if (id == "p2") return reply(res, 400, R"({"message": "Чек УЖЕ АННУЛИРОВАН"})");
    if (id == "p3")
      return reply(res, 404, R"({"code": "receipt.id.not.found", "message": "Чек с таким ID не зарегистрирован"})");
    reply(res, 500, "oops", "text/plain");
  };
  auto w = make_worker();
  double now = now_seconds();
  w->ticks = [&] { return now; };
  w->cycle();
  EXPECT_EQ(bodies("/api/agent/receipts/c1/cancel-result")[0], (Json{{"status", "canceled"}}));
  EXPECT_EQ(bodies("/api/agent/receipts/c2/cancel-result")[0], (Json{{"status", "canceled"}}));
  EXPECT_EQ(bodies("/api/agent/receipts/c3/cancel-result")[0],
            (Json{{"status", "failed"}, {"error", "receipt.id.not.found"}}));
  EXPECT_EQ(bodies("/api/agent/receipts/c4/cancel-result")[0], (Json{{"status", "failed"}, {"error", "no_receipt_id"}}));
  EXPECT_TRUE(bodies("/api/agent/receipts/c5/cancel-result").empty());
  EXPECT_TRUE(bodies("/api/agent/receipts/c6/cancel-result").empty());
  // c4 sends nothing; c6 goes on after c5, and a second answer in a row that says nothing marks
  // «Мой налог» down.
  EXPECT_EQ(npd.requests("POST", "/api/v1/cancel").size(), 5u);
  EXPECT_TRUE(logged("Аннулирование чека p1: canceled"));
  EXPECT_TRUE(logged("Аннулирование чека p3: failed"));
  EXPECT_TRUE(logged("Аннулирование чека p5 отложено"));
  EXPECT_EQ(last().fns, "offline");
  EXPECT_EQ(w->outbox->size(), 0);
  ASSERT_EQ(w->in_flight->annulments().size(), 2u);  // their ladders outlive a restart
  EXPECT_TRUE(w->in_flight->annulments()[0].maybe);  // a 5xx may follow one applied

  // Each waits on its ladder; then the annulled incomes are looked through first: p5 was annulled
  // after all (reported without another request), p6 was not and is asked again.
  cancels = Json::array({Json{{"id", "c5"}, {"provider_id", "p5"}}, Json{{"id", "c6"}, {"provider_id", "p6"}}});
  on_cancel = [](const httplib::Request&, httplib::Response& res) { reply(res, 200, "{}"); };
  {
    std::lock_guard<std::mutex> g(m);
    Json annulled = listed_income("p5", 100);
    annulled["cancellationInfo"] = Json{{"comment", "Возврат средств"}};
    listed = Json::array({annulled});
  }
  now += 30;
  w->cycle();
  EXPECT_EQ(npd.requests("POST", "/api/v1/cancel").size(), 5u) << "tried again before its ladder's step";
  now += LADDER_FIRST;
  w->cycle();
  EXPECT_EQ(bodies("/api/agent/receipts/c5/cancel-result").at(0), (Json{{"status", "canceled"}}));
  EXPECT_EQ(bodies("/api/agent/receipts/c6/cancel-result").at(0), (Json{{"status", "canceled"}}));
  EXPECT_EQ(npd.requests("POST", "/api/v1/cancel").size(), 6u);
  EXPECT_TRUE(w->in_flight->annulments().empty());
  int annulled_lists = 0;
  for (const auto& r : npd.requests()) annulled_lists += r.path.find("receiptType=CANCELLED") != std::string::npos;
  EXPECT_EQ(annulled_lists, 2);  // one look before each annulment that may have been applied
}

TEST_F(WorkerTest, ErrorGuardTable) {
  struct Case { int status; std::string body; std::string server; std::string message; } cases[] = {
      {401, R"({"detail": "bad"})", "bad_token", "Сервер не принял токен агента. Получите новый в кабинете"},
      {409, R"({"detail": "Подписка истекла"})", "inactive", "Подписка истекла"},
      {409, R"({"detail": "Подписка\nистекла"})", "inactive", "Подписка истекла"},
      {409, "{}", "inactive", "Доступ к сервису не активен"},
      {502, "gateway", "offline", "Сервер ответил 502"},
      // An answer that cannot be read ends the cycle with a status too, not as a stray error.
      {200, "{\"receipts\": [", "offline", "Сервер прислал непонятный ответ — попробую ещё раз"},
      {200, std::string(200, '[') + std::string(200, ']'), "offline", "Сервер прислал непонятный ответ — попробую ещё раз"},
      {200, R"({"inn": 1e999})", "offline", "Сервер прислал непонятный ответ — попробую ещё раз"},
  };
  for (const auto& c : cases) {
    on_pending = [&](const httplib::Request&, httplib::Response& res) { reply(res, c.status, c.body); };
    auto w = make_worker();
    w->status.fns = "ok";
    w->cycle();
    EXPECT_EQ(last().server, c.server) << c.body;
    EXPECT_EQ(last().message, c.message) << c.body;
    EXPECT_EQ(last().fns, "ok");  // left as it was
  }
  {
    std::lock_guard<std::mutex> g(m);
    for (const auto& l : log_lines) EXPECT_EQ(l.find('\n'), std::string::npos) << l;  // one entry, one line
  }
  EXPECT_TRUE(logged("Сервер прислал ответ, который не удалось прочитать: "));
  auto w = make_worker("http://127.0.0.1:" + std::to_string(test::closed_port()));
  w->cycle();
  EXPECT_EQ(last().server, "offline");
  EXPECT_EQ(last().message, "Нет связи с " + service_host());
  // The next good cycle publishes a good state and sends its heartbeat.
  on_pending = nullptr;
  cabinet.clear();
  auto good = make_worker();
  good->cycle();
  EXPECT_EQ(last().server, "ok");
  EXPECT_EQ(bodies("/api/agent/heartbeat").size(), 1u);
}

// «Мой налог» not answering in any of the ways that prove nothing was registered: the refresh
// meets an outage (5xx, 429, no answer, somebody else's page), nothing listens on its address,
// the income is answered 429. The receipt stays claimed, nothing is reported, the session stays,
// nothing more is claimed; once «Мой налог» answers the light request the waiting receipt goes
// first, then the next one.
TEST_F(WorkerTest, OutageFailsNothing) {
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  const Handler answer_401 = [](const httplib::Request&, httplib::Response& res) { reply(res, 401, "{}"); };
  auto answer = [](int status, std::string body, std::string type = "application/json") -> Handler {
    return [=](const httplib::Request&, httplib::Response& res) { reply(res, status, body, type); };
  };
  struct Case {
    const char* what;
    Handler income, refresh;
    std::string error;
  } cases[] = {
      {"refresh 503", answer_401, answer(503, "{}"), "fns_503"},
      {"refresh 429", answer_401, answer(429, "{}"), "fns_429"},
      {"refresh without an answer", answer_401, [](const httplib::Request&, httplib::Response& res) { test::drop(res); },
       "network"},
      {"refresh answered by a proxy page", answer_401, answer(403, "<html>Access denied</html>", "text/html"), "fns_403"},
      {"income 429", answer(429, R"({"message": "Слишком много запросов"})"), nullptr, "Слишком много запросов"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cabinet.clear();
    npd.clear();
    {
      std::lock_guard<std::mutex> g(m);
      incomes = 0;
    }
    set_receipts(Json::array({job("r1", 100), job("r2", 200)}));
    on_income = c.income;
    on_refresh = c.refresh;
    Worker w(cabinet.url(), {}, nullptr, std::make_shared<Outbox>(home.home() / (std::string(c.what) + ".outbox.json")),
             nullptr, std::make_shared<InFlightFile>(home.home() / (std::string(c.what) + ".json")));
    w.updates->checked_at = now_seconds();
    double now = now_seconds();
    w.clock = [&] { return now; };
    w.ticks = w.clock;
    w.cycle();
    EXPECT_TRUE(cabinet.requests("POST", "/api/agent/receipts/r1/result").empty());
    EXPECT_TRUE(cabinet.requests("POST", "/api/agent/receipts/r2/claim").empty());
    EXPECT_TRUE(vault::load(vault::SESSION));
    EXPECT_EQ(bodies("/api/agent/heartbeat").back()["mode"], "session_saved");
    EXPECT_EQ(w.status.fns, "offline");
    EXPECT_EQ(w.status.message, "«Мой налог» не отвечает — чеков ждут: 1");
    auto records = w.in_flight->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].stage, "claimed");
    EXPECT_EQ(records[0].error, c.error);

    // Still down, and the first wait (30 s) not over: «Мой налог» is not asked at all.
    npd.clear();
    now += 10;
    w.cycle();
    EXPECT_TRUE(npd.requests().empty());
    EXPECT_EQ(w.status.fns, "offline");
    EXPECT_TRUE(cabinet.requests("POST", "/api/agent/receipts/r2/claim").empty());

    // Back: one light request over the last minute, then r1 (not claimed again), then r2.
    on_income = nullptr;
    on_refresh = [](const httplib::Request&, httplib::Response& res) { reply(res, 200, R"({"token": "access-2"})"); };
    now += 25;
    w.cycle();
    auto asked = npd.requests();
    ASSERT_GE(asked.size(), 3u);
    EXPECT_EQ(asked[0].path.rfind("/api/v1/incomes?", 0), 0u);
    EXPECT_EQ(bodies("/api/agent/receipts/r1/result").at(0)["status"], "registered");
    EXPECT_EQ(bodies("/api/agent/receipts/r2/result").at(0)["status"], "registered");
    EXPECT_EQ(cabinet.requests("POST", "/api/agent/receipts/r1/claim").size(), 1u);
    auto posted = paths("POST");
    auto at = [&](const std::string& p) { return std::find(posted.begin(), posted.end(), p) - posted.begin(); };
    EXPECT_LT(at("/api/agent/receipts/r1/result"), at("/api/agent/receipts/r2/claim"));
    EXPECT_EQ(w.status.fns, "ok");
    EXPECT_EQ(w.in_flight->size(), 0);
    vault::save(vault::SESSION, Json{{"token", "access-1"}, {"refresh_token", "refresh-1"}, {"device_id", "dev-1"},
                                     {"inn", "770000000001"}, {"created_at", 1765800000}});
    on_refresh = nullptr;
  }
  // The reason is logged once per change, not once a cycle.
  std::lock_guard<std::mutex> g(m);
  int said = 0;
  for (const auto& l : log_lines)
    said += l.find("«Мой налог» не отвечает (обновление входа: «Мой налог» ответил 503)") != std::string::npos;
  EXPECT_EQ(said, 1);
}

// The waits between light requests grow 30 s, 1, 2, 5, 10 min and stay at 10 min; a Retry-After
// longer than the step is honoured. A receipt still waiting a day after its claim is reported
// failed with the last error; nothing else ever is.
TEST_F(WorkerTest, OutageBacksOffAndGivesUpAfterADay) {
  set_receipts(Json::array({job("r1", 100)}));
  std::atomic<int> retry_after{0};
  on_income = [](const httplib::Request&, httplib::Response& res) { reply(res, 429, "{}"); };
  on_list = [&](const httplib::Request&, httplib::Response& res) {
    if (retry_after > 0) res.set_header("Retry-After", std::to_string(retry_after.load()));
    reply(res, 503, "<html>Технические работы</html>", "text/html");
  };
  auto w = make_worker();
  const double start = now_seconds();
  double now = start;
  w->clock = [&] { return now; };
  w->ticks = w->clock;
  w->cycle();
  set_receipts(Json::array());
  auto lists = [&] { return list_count(); };
  // A light request goes out only when its wait is over: a second early, nothing; then one.
  double tried = start;
  for (double wait : {30, 60, 120, 300, 600, 600, 600}) {
    int before = lists();
    now = tried + wait - 1;
    w->cycle();
    EXPECT_EQ(lists(), before) << wait;
    now = tried + wait;
    w->cycle();
    EXPECT_EQ(lists(), before + 1) << wait;
    EXPECT_EQ(w->status.fns, "offline");
    tried = now;
  }
  // A Retry-After of 15 minutes is longer than the step: honoured.
  retry_after = 900;
  now = tried + 600;
  w->cycle();
  int before = lists();
  tried = now;
  now = tried + 899;
  w->cycle();
  EXPECT_EQ(lists(), before);
  now = tried + 900;
  w->cycle();
  EXPECT_EQ(lists(), before + 1);
  EXPECT_TRUE(cabinet.requests("POST", "/api/agent/receipts/r1/result").empty());
  EXPECT_EQ(income_count(), 1);

  // The clock set a day ahead moves no limit: they count the time the agent ran.
  now = start + DAY_LIMIT + 1;
  w->cycle();
  EXPECT_TRUE(cabinet.requests("POST", "/api/agent/receipts/r1/result").empty());
  // A day of running after the claim: failed with the last error, the only report it ever gets.
  const double jumped = now;
  while (cabinet.requests("POST", "/api/agent/receipts/r1/result").empty() && now < jumped + DAY_LIMIT) {
    now += 600;
    w->cycle();
  }
  EXPECT_GE(now - jumped, DAY_LIMIT - (tried + 900 - start) - 2 * 600);
  EXPECT_EQ(bodies("/api/agent/receipts/r1/result").at(0), (Json{{"status", "failed"}, {"error", "fns_429"}}));
  EXPECT_TRUE(logged("Чек r1 не выпущен: «Мой налог» не отвечал сутки (fns_429)"));
  EXPECT_EQ(w->in_flight->size(), 0);
  EXPECT_EQ(income_count(), 1);
}

// Nothing listens on «Мой налог»'s address: no connection means nothing was sent.
TEST_F(WorkerTest, NoConnectionLeavesTheReceiptClaimed) {
  set_receipts(Json::array({job("r1", 100)}));
  auto w = make_worker();
  double now = now_seconds();
  w->clock = [&] { return now; };
  w->ticks = w->clock;
  {
    test::ScopedEnv closed("NPD_BASE_URL", "http://127.0.0.1:" + std::to_string(test::closed_port()));
    w->cycle();
  }
  EXPECT_TRUE(cabinet.requests("POST", "/api/agent/receipts/r1/result").empty());
  auto records = w->in_flight->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].stage, "claimed");
  EXPECT_EQ(records[0].error, "network");
  EXPECT_EQ(last().message, "«Мой налог» не отвечает — чеков ждут: 1");
  now += 31;
  w->cycle();
  EXPECT_EQ(bodies("/api/agent/receipts/r1/result").at(0)["status"], "registered");
  EXPECT_EQ(income_count(), 1);
}

TEST_F(WorkerTest, WithoutSessionOrWhilePausedOnlyFlushAndHeartbeat) {
  set_receipts(Json::array({job("r1", 100)}));
  auto w = make_worker();
  w->paused.set();
  w->cycle();
  EXPECT_EQ(paths("POST"), std::vector<std::string>{"/api/agent/heartbeat"});
  EXPECT_EQ(bodies("/api/agent/heartbeat")[0]["mode"], "login_window");
  EXPECT_EQ(last().fns, "paused");
  EXPECT_EQ(last().server, "ok");

  cabinet.clear();
  w->paused.clear();
  vault::remove(vault::SESSION);
  w->cycle();
  EXPECT_EQ(paths("POST"), std::vector<std::string>{"/api/agent/heartbeat"});
  EXPECT_EQ(bodies("/api/agent/heartbeat")[0]["mode"], "login_required");
  EXPECT_EQ(last().fns, "login_required");
  EXPECT_EQ(last().inn, "");
  EXPECT_EQ(last().message, "Войдите в «Мой налог», чтобы выпускать чеки");
}

TEST_F(WorkerTest, OutboxKeepsWhatTheServiceDidNotTake) {
  Outbox box(home.home() / "outbox.json");
  for (const char* id : {"a", "b", "c"}) box.add(std::string("/api/agent/receipts/") + id + "/result", json::Ordered{{"status", "failed"}, {"error", id}});
  cabinet.handle([](const httplib::Request& req, httplib::Response& res) {
    if (req.path.find("/a/") != std::string::npos) return reply(res, 503, "{}");
    if (req.path.find("/b/") != std::string::npos) return reply(res, 200, "{}");
    test::drop(res);
  });
  AgentApi api("t", cabinet.url());
  EXPECT_EQ(box.flush(api), 2);
  auto left = Json::parse(*files::read(box.path));
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]["path"], "/api/agent/receipts/a/result");
  EXPECT_EQ(left[1]["path"], "/api/agent/receipts/c/result");
  EXPECT_EQ(left[1]["body"], (Json{{"status", "failed"}, {"error", "c"}}));
  EXPECT_TRUE(left[1]["added"].is_number_integer());
  EXPECT_EQ(box.size(), 2);
}

// 409 and 422 are the service's own refusals; 400 and 404 may come from a wrong address or a
// proxy, so such a report is kept and dropped only after a day of refusals.
TEST_F(WorkerTest, OutboxDropsOnlyRefusedReports) {
  struct Case { int status; bool kept; } cases[] = {
      {200, false}, {400, true}, {404, true}, {409, false}, {422, false},
      {401, true},  {403, true}, {429, true}, {500, true},  {503, true},
  };
  Outbox box(home.home() / "outbox.json");
  double now = 1800000000;
  box.running = [&] { return now; };
  for (const auto& c : cases) box.add("/api/agent/receipts/s" + std::to_string(c.status) + "/result", json::Ordered::object());
  std::atomic<bool> answer_200{false};
  cabinet.handle([&](const httplib::Request& req, httplib::Response& res) {
    reply(res, answer_200 ? 200 : std::stoi(req.path.substr(req.path.find("/s") + 2, 3)), "{}");
  });
  AgentApi api("t", cabinet.url());
  auto kept = [&] {
    std::vector<std::string> paths;
    for (const auto& r : Json::parse(*files::read(box.path))) paths.push_back(r["path"]);
    return paths;
  };
  const std::vector<std::string> after_first{
      "/api/agent/receipts/s400/result", "/api/agent/receipts/s404/result", "/api/agent/receipts/s401/result",
      "/api/agent/receipts/s403/result", "/api/agent/receipts/s429/result", "/api/agent/receipts/s500/result",
      "/api/agent/receipts/s503/result"};
  EXPECT_EQ(box.flush(api), 7);
  EXPECT_EQ(kept(), after_first);
  EXPECT_TRUE(logged("Сервер отклонил отчёт /api/agent/receipts/s409/result: 409"));
  EXPECT_FALSE(logged("Сервер отклонил отчёт /api/agent/receipts/s404/result"));
  EXPECT_EQ(cabinet.requests().size(), 10u);  // sending went on past the kept ones
  EXPECT_EQ(Json::parse(*files::read(box.path))[0]["refused_run"], 1800000000);
  EXPECT_EQ(box.take_refused(), (std::vector<std::string>{"/api/agent/receipts/s409/result",
                                                          "/api/agent/receipts/s422/result"}));

  // Still refused a day of running time later (the first refusal is what counts): kept until then,
  // dropped after. A flush that changes nothing writes nothing.
  now += Outbox::REFUSED_KEEP;
  const auto written = std::filesystem::last_write_time(box.path);
  EXPECT_EQ(box.flush(api), 7);
  EXPECT_EQ(std::filesystem::last_write_time(box.path), written);
  now += 1;
  EXPECT_EQ(box.flush(api), 5);
  EXPECT_TRUE(logged("Сервер отклонил отчёт /api/agent/receipts/s404/result: 404"));
  EXPECT_EQ(box.take_refused().size(), 2u);

  // A server that comes right takes what is left.
  answer_200 = true;
  EXPECT_EQ(box.flush(api), 0);
}

// A file that cannot be read is set aside under a name with a time stamp, logged, never emptied.
TEST_F(WorkerTest, UnreadableOutboxIsSetAsideNotEmptied) {
  const std::filesystem::path file = home.home() / "outbox.json";
  AgentApi api("t", cabinet.url());
  for (const char* text : {"{broken", "{\"a\": 1}", "42"}) {
    // Found so at a start: the outbox reads its file once.
    files::atomic_replace(file, home.home() / "x.tmp", text);
    Outbox box(file);
    EXPECT_EQ(box.flush(api), 0) << text;
    std::vector<std::filesystem::path> aside;
    for (const auto& e : std::filesystem::directory_iterator(home.home()))
      if (e.path().filename().string().rfind("outbox.broken-", 0) == 0) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_EQ(*files::read(aside[0]), text);
    EXPECT_TRUE(logged("сохранён как " + aside[0].filename().string())) << text;
    EXPECT_EQ(aside[0].extension(), ".json");
    std::filesystem::remove(aside[0]);
    EXPECT_EQ(box.size(), 0);  // a fresh list
  }
  // An empty file holds nothing to keep.
  files::atomic_replace(file, home.home() / "x.tmp", "");
  EXPECT_EQ(Outbox(file).size(), 0);
  // Reports that cannot be delivered anywhere are dropped one by one: no path, or one outside the
  // receipts' reports.
  files::atomic_replace(file, home.home() / "x.tmp",
                        R"([1, {"path": 5}, {"body": {}}, {"path": "/api/agent/pending", "body": {}},)"
                        R"( {"path": "/api/agent/receipts/../../x/result", "body": {}},)"
                        R"( {"path": "/api/agent/receipts/a b/result", "body": {}},)"
                        R"( {"path": "/api/agent/receipts/ok/result", "body": {}}])");
  Outbox box(file);
  EXPECT_EQ(box.flush(api), 0);
  ASSERT_EQ(cabinet.requests().size(), 1u);  // only the well-formed report was sent
  EXPECT_EQ(cabinet.requests()[0].path, "/api/agent/receipts/ok/result");
}

// The income of a lost answer, as the list gives it back (in UTC).

// Incomes answered 502 after «Мой налог» registered them: nothing is reported; the next receipt
// goes on after the first (one job's trouble holds up no other), and a second such answer in a row
// marks «Мой налог» down. Once the wait after the outage is over, the look-up finds both and
// reports them as normal successes.
TEST_F(WorkerTest, LostAnswerIsLookedUpAndReportedRegistered) {
  set_receipts(Json::array({job("r1", 100), job("r2", 200)}));
  on_income = [](const httplib::Request&, httplib::Response& res) { reply(res, 502, "Bad Gateway", "text/plain"); };
  auto w = make_worker();
  double now = now_seconds();
  w->clock = [&] { return now; };
  w->ticks = w->clock;
  w->cycle();
  EXPECT_TRUE(cabinet.requests("POST", "/api/agent/receipts/r1/result").empty());
  EXPECT_TRUE(cabinet.requests("POST", "/api/agent/receipts/r2/result").empty());
  EXPECT_EQ(last().reconcile, 2);
  EXPECT_EQ(last().fns, "offline");
  EXPECT_EQ(bodies("/api/agent/heartbeat").back()["mode"], "session_saved");
  // The log says what was seen.
  EXPECT_TRUE(logged("Чек r1 ждёт сверки с «Мой налог»: ответ не получен (страница не от «Мой налог» (502, text/plain))"));
  EXPECT_TRUE(logged("Чек r2 ждёт сверки с «Мой налог»: ответ не получен (страница не от «Мой налог» (502, text/plain))"));
  EXPECT_EQ(w->in_flight->records().at(0).stage, "posting");

  // They were registered after all: found, reported with their own ids, counted.
  {
    std::lock_guard<std::mutex> g(m);
    listed = Json::array({listed_income("u-lost", 100), listed_income("u-other", 200)});
    set_receipts_locked(Json::array({job("r1", 100), job("r2", 200)}));  // r1 offered again, too
  }
  on_income = nullptr;
  now += 31;  // a find needs no proof, only the outage's first wait
  w->cycle();
  auto r1 = bodies("/api/agent/receipts/r1/result");
  ASSERT_EQ(r1.size(), 1u);
  EXPECT_EQ(r1[0], (Json{{"status", "registered"}, {"provider_id", "u-lost"},
                         {"receipt_url", npd.url() + "/api/v1/receipt/770000000001/u-lost/print"}}));
  EXPECT_TRUE(logged("Чек выпущен: 100 ₽, u-lost"));
  EXPECT_EQ(bodies("/api/agent/receipts/r2/result").at(0)["provider_id"], "u-other");
  EXPECT_EQ(cabinet.requests("POST", "/api/agent/receipts/r1/claim").size(), 1u);
  EXPECT_EQ(last().issued_today, 2);
  EXPECT_EQ(last().reconcile, 0);
  EXPECT_EQ(last().fns, "ok");
  EXPECT_EQ(list_count(), 2);  // the light request, then the look-up
  EXPECT_EQ(income_count(), 2);  // each once, never again
  EXPECT_EQ(cabinet.requests("POST", "/api/agent/receipts/r2/claim").size(), 1u);

  // Nothing uncertain: no look-up at all.
  set_receipts(Json::array({job("r3", 300)}));
  w->cycle();
  EXPECT_EQ(list_count(), 2);
}

// Not found: sent again only when two look-ups have missed it, the first 2 min and the second
// 10 min after the request's latest end (sent + the whole exchange), 5 min apart. A look-up that
// cannot be made (the list unreadable, another INN logged in, no session) proves nothing.
TEST_F(WorkerTest, LostAnswerIsSentAgainOnlyAfterProofOfAbsence) {
  set_receipts(Json::array({job("r1", 100)}));
  on_income = [](const httplib::Request&, httplib::Response& res) { test::drop(res); };
  auto w = make_worker();
  const double sent = now_seconds();
  double now = sent;
  w->clock = [&] { return now; };
  w->ticks = w->clock;
  w->cycle();
  on_income = nullptr;
  set_receipts(Json::array());
  const double end = sent + npd_exchange_time();
  auto reported = [&] { return !cabinet.requests("POST", "/api/agent/receipts/r1/result").empty(); };

  for (double at : {35.0, 90.0}) {  // the outage's wait is over; too soon to count a miss
    now = end + at;
    w->cycle();
  }
  EXPECT_FALSE(reported());
  EXPECT_FALSE(w->in_flight->records().at(0).missed_run);

  // The list cannot be read; then the session belongs to another INN; then no session at all.
  now = end + 150;
  on_list = [](const httplib::Request&, httplib::Response& res) { reply(res, 400, R"({"message": "Плохой запрос"})"); };
  w->cycle();
  EXPECT_TRUE(logged("Чеки ждут сверки с «Мой налог»: список доходов не получен (Плохой запрос)"));
  on_list = nullptr;
  Json session = *vault::load(vault::SESSION);
  Json other = session;
  other["inn"] = "770000000009";
  vault::save(vault::SESSION, other);
  now = end + 700;
  w->cycle();
  EXPECT_TRUE(logged("Чеки ждут сверки с «Мой налог»: выполнен вход под другим ИНН"));
  vault::remove(vault::SESSION);
  w->cycle();
  EXPECT_FALSE(reported());
  EXPECT_FALSE(w->in_flight->records().at(0).missed_run);
  vault::save(vault::SESSION, session);

  now = end + 700;  // the first miss that counts
  w->cycle();
  EXPECT_NEAR(*w->in_flight->records().at(0).missed_run, end + 700 - sent, 0.01);
  now = end + 900;  // 10 min after the end, but not 5 min after the first miss
  w->cycle();
  EXPECT_FALSE(reported());
  EXPECT_EQ(income_count(), 1);
  now = end + 1000;
  w->cycle();
  EXPECT_EQ(bodies("/api/agent/receipts/r1/result").at(0)["status"], "registered");
  EXPECT_TRUE(logged("Чек r1 не найден в «Мой налог» — выпускаю снова"));
  EXPECT_EQ(income_count(), 2);
  EXPECT_EQ(last().reconcile, 0);
}

// The repeat refusal fails nothing and marks nothing down: the income is looked up, sent again only
// after proof of absence, each time with a later request time; a record refused three times and
// never listed is reported "npd_check_needed" and named for the seller.
TEST_F(WorkerTest, RepeatRefusalIsLookedUpAndNamedWhenItPersists) {
  set_receipts(Json::array({job("r1", 100)}));
  on_income = [](const httplib::Request&, httplib::Response& res) {
    reply(res, 400, R"({"code": "receipt.duplication", "message": "Такой чек уже зарегистрирован"})");
  };
  auto w = make_worker();
  double now = now_seconds();
  w->clock = [&] { return now; };
  w->ticks = w->clock;
  w->cycle();
  set_receipts(Json::array());
  EXPECT_EQ(income_count(), 1);
  EXPECT_TRUE(cabinet.requests("POST", "/api/agent/receipts/r1/result").empty());
  EXPECT_EQ(last().fns, "ok");
  EXPECT_TRUE(logged("Чек r1 ждёт сверки с «Мой налог»: «Мой налог» принял его за повтор"));
  for (int step = 0; step < 6 && cabinet.requests("POST", "/api/agent/receipts/r1/result").empty(); ++step) {
    now += 400;  // a miss that counts, then the proof, for each send
    w->cycle();
  }
  EXPECT_EQ(bodies("/api/agent/receipts/r1/result"),
            (std::vector<Json>{Json{{"status", "failed"}, {"error", "npd_check_needed"}}}));
  EXPECT_EQ(income_count(), REPEATS_MAX);
  ASSERT_EQ(last().check.size(), 1u);
  EXPECT_EQ(last().check[0].rfind("100 ₽, ", 0), 0u) << last().check[0];
  std::set<std::string> request_times;
  for (const auto& r : npd.requests("POST", "/api/v1/income")) request_times.insert(Json::parse(r.body)["requestTime"]);
  EXPECT_EQ(request_times.size(), static_cast<std::size_t>(REPEATS_MAX));
}

// A 2xx without a receipt id: never sent again; reported failed "no_receipt" only after a day of
// look-ups that missed it, and the window names it.
TEST_F(WorkerTest, SuccessWithoutAnIdIsNeverSentAgain) {
  set_receipts(Json::array({job("r1", 100), job("r2", 200)}));
  on_income = [this](const httplib::Request&, httplib::Response& res) {
    if (income_count() == 1) return reply(res, 200, "{}");
    reply(res, 200, R"({"approvedReceiptUuid": "u-2"})");
  };
  auto w = make_worker();
  const double sent = now_seconds();
  double now = sent;
  w->clock = [&] { return now; };
  w->ticks = w->clock;
  w->cycle();
  // Not an outage: the next receipt goes on.
  EXPECT_EQ(bodies("/api/agent/receipts/r2/result").at(0)["status"], "registered");
  EXPECT_EQ(last().fns, "ok");
  EXPECT_TRUE(w->in_flight->records().at(0).no_id);
  set_receipts(Json::array());
  const double end = sent + npd_exchange_time();
  // The agent runs on, a cycle every ten minutes: the first miss that counts at 150 s after the
  // end, the day counted in running time from there, the look-ups on the record's ladder.
  auto reported = [&] { return !cabinet.requests("POST", "/api/agent/receipts/r1/result").empty(); };
  double at = 150;
  for (; at < 150 + DAY_LIMIT + 2 * LADDER_MAX && !reported(); at += RUN_STEP_MAX) {
    now = end + at;
    w->cycle();
    if (at < 150 + DAY_LIMIT) {
      EXPECT_TRUE(last().check.empty());
    }
  }
  EXPECT_GE(at, 150 + DAY_LIMIT);
  EXPECT_LE(at, 150 + DAY_LIMIT + LADDER_MAX + RUN_STEP_MAX);
  EXPECT_LE(list_count(), 40) << "asked about more often than its ladder allows";
  EXPECT_EQ(bodies("/api/agent/receipts/r1/result").at(0), (Json{{"status", "failed"}, {"error", "no_receipt"}}));
  EXPECT_EQ(last().check, std::vector<std::string>{"100 ₽, " + text::local_time(sent, "%d.%m %H:%M") + ", «Урок»"});
  EXPECT_EQ(income_count(), 2);
}

// A record that cannot be settled for two days of running (here: another INN logged in) is
// reported failed "npd_check_needed" and listed for the seller to check. Days the agent did not
// run count for nothing.
TEST_F(WorkerTest, UnsettledForTwoDaysNeedsAPersonToCheck) {
  auto w = make_worker();
  const double sent = now_seconds() - 5 * 86400;
  double now = sent + 5 * 86400;
  w->clock = [&] { return now; };
  w->ticks = w->clock;
  InFlight r = record_for("r1", "/api/agent/receipts/r1/result", "770000000009", job("r1", 100), msk_now(), sent);
  r.stage = "posting";
  r.ran = UNSETTLED_LIMIT - 600;  // it was open this long when the agent stopped
  w->in_flight->put(r);
  w->cycle();
  now += 599;
  w->cycle();
  EXPECT_TRUE(cabinet.requests("POST", "/api/agent/receipts/r1/result").empty());
  now += 1;
  w->cycle();
  EXPECT_EQ(bodies("/api/agent/receipts/r1/result").at(0), (Json{{"status", "failed"}, {"error", "npd_check_needed"}}));
  // Listed as «Мой налог» shows it (the cabinet's job id appears nowhere there).
  EXPECT_EQ(last().check, std::vector<std::string>{"100 ₽, " + text::local_time(sent, "%d.%m %H:%M") + ", «Урок»"});
  EXPECT_TRUE(logged("Чек r1 не удалось сверить с «Мой налог» за двое суток (выполнен вход под другим ИНН)"));
  EXPECT_EQ(income_count(), 0);
  EXPECT_EQ(w->in_flight->size(), 0);
  // Its report told the cabinet long since: a day on, the list is empty again.
  now += DAY_LIMIT - 60;
  w->cycle();
  EXPECT_EQ(last().check.size(), 1u);
  now += 60;
  w->cycle();
  EXPECT_TRUE(last().check.empty());
}

// A receipt named for checking while its record is still open (a look-alike income in the list
// after a proven absence) leaves the list at once when a later look-up finds its own income.
TEST_F(WorkerTest, AListedReceiptSettledLaterLeavesTheList) {
  auto w = make_worker();
  const double sent = now_seconds();
  double now = sent;
  w->clock = [&] { return now; };
  w->ticks = w->clock;
  InFlight r = record_for("r1", "/api/agent/receipts/r1/result", "770000000001", job("r1", 100), msk_now(), sent);
  r.stage = "posting";
  r.sent_at = r.first_sent_at = sent;
  r.sent_run = -3600;  // an hour of running before this run's first cycle
  r.sends = 1;
  w->in_flight->put(r);
  Json other = listed_income("look-alike", 100);
  other["name"] = "Консультация";
  other["registerTime"] = msk_time(static_cast<long long>(sent) + 30);
  {
    std::lock_guard<std::mutex> g(m);
    listed = Json::array({other});
  }
  now = sent + 3600;
  w->cycle();
  now += PROOF_GAP;
  w->cycle();
  ASSERT_EQ(last().check.size(), 1u);
  EXPECT_TRUE(cabinet.requests("POST", "/api/agent/receipts/r1/result").empty());
  EXPECT_EQ(income_count(), 0);
  {
    std::lock_guard<std::mutex> g(m);
    listed.push_back(listed_income("u-own", 100));
  }
  now += 120;  // its ladder's next step
  w->cycle();
  ASSERT_FALSE(bodies("/api/agent/receipts/r1/result").empty());
  EXPECT_EQ(bodies("/api/agent/receipts/r1/result").back()["status"], "registered");
  EXPECT_TRUE(last().check.empty());
}

// Each waiting line counts what its own party owes: receipts waiting for «Мой налог», receipts
// whose claim the cabinet has not confirmed; an annulment that meets an outage is neither.
TEST_F(WorkerTest, WaitingLinesCountWhatEachPartyOwes) {
  {
    SCOPED_TRACE("an annulment meets the outage, nothing waits");
    cancels = Json::array({Json{{"id", "c1"}, {"provider_id", "p1"}}});
    // Its access token has run out, and the refresh meets the outage.
    on_cancel = [](const httplib::Request&, httplib::Response& res) { reply(res, 401, "{}"); };
    on_refresh = [](const httplib::Request&, httplib::Response& res) { reply(res, 503, "{}"); };
    auto w = make_worker();
    w->cycle();
    EXPECT_EQ(last().fns, "offline");
    EXPECT_EQ(last().message.find("чеков ждут"), std::string::npos) << last().message;
    EXPECT_NE(last().message.find("«Мой налог» не отвечает"), std::string::npos) << last().message;
    EXPECT_EQ(last().reconcile, 0);
    cancels = Json::array();
    on_cancel = on_refresh = nullptr;
  }
  {
    SCOPED_TRACE("a claim whose answer was lost");
    set_receipts(Json::array({job("r2", 100)}));
    on_claim = [](const httplib::Request&, httplib::Response& res) { reply(res, 502, "{}"); };
    auto w = make_worker();
    w->cycle();
    ASSERT_EQ(w->in_flight->size(), 1);
    EXPECT_EQ(last().reconcile, 0) << "nothing waits for «Мой налог»";
    EXPECT_EQ(last().claims, 1);
    EXPECT_EQ(income_count(), 0);
  }
}

// A receipt kept a day because another INN is logged in was never sent: its failure says so,
// not "network".
TEST_F(WorkerTest, ADayUnderAnotherInnIsReportedAsTheMismatch) {
  auto w = make_worker();
  const double claimed = now_seconds();
  double now = claimed;
  w->clock = [&] { return now; };
  w->ticks = w->clock;
  InFlight r = record_for("r1", "/api/agent/receipts/r1/result", "770000000009", job("r1", 100), msk_now(), claimed);
  r.stage = "claimed";
  r.claimed_at = claimed;
  r.ran = DAY_LIMIT - 120;  // running time since the claim, kept with the record
  w->in_flight->put(r);
  w->cycle();
  now += 60;
  w->cycle();
  EXPECT_TRUE(cabinet.requests("POST", "/api/agent/receipts/r1/result").empty());
  now += 60;
  w->cycle();
  EXPECT_EQ(bodies("/api/agent/receipts/r1/result").at(0), (Json{{"status", "failed"}, {"error", "inn_mismatch"}}));
  EXPECT_TRUE(logged("Чек r1 не выпущен: сутки был выполнен вход под другим ИНН"));
  EXPECT_EQ(income_count(), 0);
}

// One receipt, one income, whatever the service offers: a job whose result waits in the outbox
// (the service cannot take results for a while) or that was settled in this cycle is not claimed
// again.
TEST_F(WorkerTest, AReceiptOfferedAgainIsNotIssuedAgain) {
  set_receipts(Json::array({job("r1", 100), job("r1", 100)}));  // twice in one list
  on_report = [](const httplib::Request&, httplib::Response& res) { reply(res, 503, "{}"); };
  auto w = make_worker();
  for (int i = 0; i < 3; ++i) w->cycle();
  EXPECT_EQ(cabinet.requests("POST", "/api/agent/receipts/r1/claim").size(), 1u);
  EXPECT_EQ(income_count(), 1);
  EXPECT_EQ(w->outbox->size(), 1);
  on_report = nullptr;
  set_receipts(Json::array());  // the service has its result now
  w->cycle();
  EXPECT_EQ(w->outbox->size(), 0);
  EXPECT_EQ(income_count(), 1);
}

// The agent stopped (a crash, a kill, the seller closing it) somewhere on a receipt's road; a new
// agent starts with what the stop left on disk. Rows: the stage the record was left in, where
// exactly the stop fell (what the service and «Мой налог» had done by then), and what they answer
// after the restart. Each row ends with exactly one income in «Мой налог» for the receipt, or
// none where the agent cannot know the receipt is its own, and the report that says so.
TEST_F(WorkerTest, StopTable) {
  const std::string ID = "registered-before";
  struct Row {
    const char* what;
    const char* stage;        // the record as the stop left it
    bool registered;          // «Мой налог» holds the income already
    double list_lag;          // seconds after the request was sent before the list shows it
    const char* outbox;       // "": nothing stored; "same": its report, stamped; "other": an older report
    std::vector<int> claims;  // the service's answers to claims after the restart (0: no answer)
    std::vector<double> at;   // the new agent's cycles, seconds after the request's latest end
    std::string report;       // the last report: "registered:<id>", "failed:<error>", "none"
    int incomes_after;        // income requests after the restart
    bool lookups;             // whether the income list may be read at all
    bool left;                // whether the record is still there at the end
    double ran = 0;           // running seconds the record had been open when the agent stopped
    int income_status = 200;  // «Мой налог»'s answer to every income after the restart
    bool look_alike = false;  // the list holds an income of the same amount under another name
  };
  // A cycle every ten minutes (the most one gap counts) from `from` to `to`.
  auto every = [](double from, double to) {
    std::vector<double> at;
    for (double t = from; t <= to; t += RUN_STEP_MAX) at.push_back(t);
    return at;
  };
  const Row rows[] = {
      {"claiming: the claim never reached the service", "claiming", false, 0, "", {200}, {10},
       "registered:u-1", 1, false, false},
      {"claiming: the claim was taken before the stop", "claiming", false, 0, "", {409}, {10},
       "failed:claim_unknown", 0, false, false},
      {"claiming: the receipt gone from the cabinet", "claiming", false, 0, "", {404}, {10, 1000},
       "none", 0, false, true},
      {"claiming: gone for a day of running time", "claiming", false, 0, "", {404}, every(10, 10 + DAY_LIMIT),
       "none", 0, false, false},
      {"claiming: the service failing, then answering", "claiming", false, 0, "", {503, 0, 200}, {10, 20, 30},
       "registered:u-1", 1, false, false},
      {"claimed: the income never left", "claimed", false, 0, "", {200}, {10},
       "registered:u-1", 1, false, false},
      {"posting: the income never reached «Мой налог»", "posting", false, 0, "", {200}, {-50, 10, 130, 400, 640},
       "registered:u-1", 1, true, false},
      {"posting: registered before the stop", "posting", true, 0, "", {200}, {-50},
       "registered:" + ID, 0, true, false},
      {"posting: registered, listed only minutes later", "posting", true, 360, "", {200}, {-50, 130, 200, 320},
       "registered:" + ID, 0, true, false},
      {"posting: stopped after its report was stored", "posting", true, 0, "same", {200}, {-50},
       "registered:" + ID, 0, false, false},
      {"posting: an older report of the same receipt waits", "posting", true, 0, "other", {200}, {-50},
       "registered:" + ID, 0, true, false},
      // Stops of days: limits count running time, and none ends a record before its step was tried.
      {"posting: registered, answer lost, two days off", "posting", true, 0, "", {200}, {2 * 86400},
       "registered:" + ID, 0, true, false},
      {"posting: at its limit when stopped, registered", "posting", true, 0, "", {200}, {2 * 86400},
       "registered:" + ID, 0, true, false, UNSETTLED_LIMIT},
      {"claimed: a day of outage, opened a day later", "claimed", false, 0, "", {200}, {DAY_LIMIT},
       "registered:u-1", 1, false, false, DAY_LIMIT},
      {"claiming: at its limit, opened two days later: one last claim", "claiming", false, 0, "", {409},
       {2 * 86400}, "failed:claim_unknown", 0, false, false, UNSETTLED_LIMIT},
      // Re-sends are bounded: three in all, then failed with the last error.
      {"posting: «Мой налог» answering 500 to every income", "posting", false, 0, "", {200},
       {-50, 130, 790, 1450, 2110, 2770, 3430, 4090, 4750, 5410, 6070, 6730, 7390}, "failed:fns_500", 2, true,
       false, 0, 500},
      // A look-alike the matcher did not take: never sent again; named for the seller at the limit.
      {"posting: a look-alike income in the list", "posting", false, 0, "", {200}, {-50, 130, 700, 1400},
       "failed:npd_check_needed", 0, true, false, UNSETTLED_LIMIT - 1000, 200, true},
      // What was reported is remembered: offered again and claimable, it is not claimed again.
      {"reported before the stop, offered again", "reported", true, 0, "", {200}, {10}, "none", 0, false, false},
      // Both files damaged and set aside: a newly claimed receipt is looked up before it is sent.
      {"files damaged after its report went, offered again", "damaged", true, 0, "", {200}, {10},
       "registered:" + ID, 0, true, false},
      // Written by the version before stages: claimed first; held elsewhere, it is never sent.
      {"no stage: held elsewhere, not in the list", "", false, 0, "", {409}, {-50, 130, 700},
       "failed:claim_unknown", 0, true, false},
      {"no stage: ours, registered before the stop", "", true, 0, "", {200}, {-50, 10},
       "registered:" + ID, 0, true, false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string id = "s" + std::to_string(++n), path = "/api/agent/receipts/" + id + "/result";
    cabinet.clear();
    npd.clear();
    std::atomic<double> now{now_seconds()};
    const double sent = now;
    const double end = sent + npd_exchange_time();
    {
      std::lock_guard<std::mutex> g(m);
      incomes = 0;
      set_receipts_locked(Json::array({job(id, 100)}));  // a receipt without a result is offered again
    }
    auto claims = std::make_shared<std::atomic<std::size_t>>(0);
    on_claim = [&, claims](const httplib::Request&, httplib::Response& res) {
      std::size_t i = (*claims)++;
      int status = row.claims[std::min(i, row.claims.size() - 1)];
      if (status == 0) return test::drop(res);
      reply(res, status, "{}");
    };
    on_pending = [&, id](const httplib::Request&, httplib::Response& res) {
      // Once the service has a result it stops offering the receipt.
      bool done = !cabinet.requests("POST", "/api/agent/receipts/" + id + "/result").empty();
      Json p;
      {
        std::lock_guard<std::mutex> g(m);
        p = pending;
      }
      if (done) p["receipts"] = Json::array();
      reply(res, 200, p.dump());
    };
    on_list = [&](const httplib::Request&, httplib::Response& res) {
      Json content = Json::array();
      if (row.registered && now >= sent + row.list_lag) content.push_back(listed_income(ID, 100));
      if (row.look_alike) {
        Json other = listed_income("look-alike", 100);
        other["name"] = "Консультация";
        other["registerTime"] = msk_time(static_cast<long long>(sent) + 30);
        content.push_back(other);
      }
      reply(res, 200, Json{{"content", content}, {"hasMore", false}}.dump());
    };
    if (row.income_status != 200) {
      on_income = [&](const httplib::Request&, httplib::Response& res) { reply(res, row.income_status, "{}"); };
    }

    // What the stop left: the record in its stage, and perhaps a report in the outbox.
    auto outbox = std::make_shared<Outbox>(home.home() / (id + ".outbox.json"));
    auto in_flight = std::make_shared<InFlightFile>(home.home() / (id + ".json"));
    InFlight r = record_for(id, path, "770000000001", job(id, 100), msk_now(), sent - 5);
    const std::string stage = row.stage;
    r.stage = stage;
    if (r.stage != "claiming") r.claimed_at = sent - 4;
    r.sent_at = sent;
    // Sent that long before the new agent's first cycle in running time too, when that cycle
    // comes within the request's life (a stop of seconds); a stop of days ran for nothing.
    if (row.at.front() < 0) r.sent_run = -(end + row.at.front() - sent);
    r.ran = row.ran;
    if (stage == "posting") r.sends = 1, r.first_sent_at = sent;
    if (stage == "posting" || stage == "claiming" || stage == "claimed") {
      in_flight->put(r);
    } else if (stage == "reported") {
      in_flight->put(r);
      in_flight->settle(r, "registered", ID);
    } else if (stage == "damaged") {
      files::atomic_replace(outbox->path, home.home() / "x.tmp", "[{\"path\": ");
      files::atomic_replace(in_flight->path, home.home() / "x.tmp", "{\"records\": [{");
      in_flight = std::make_shared<InFlightFile>(in_flight->path);
    } else {  // the earlier version's record: no stage, no stamp, no claim time
      json::Ordered old = r.to_json();
      for (const char* key : {"stage", "stamp", "created_at", "claimed_at", "ran", "ran_claimed", "sends"}) old.erase(key);
      files::atomic_replace(in_flight->path, home.home() / "x.tmp", "{\"records\": [" + json::dump(old) + "]}");
      in_flight = std::make_shared<InFlightFile>(in_flight->path);
    }
    if (std::string(row.outbox) == "same")
      outbox->add(path, json::Ordered{{"status", "registered"}, {"provider_id", ID}, {"receipt_url", "u"}}, r.stamp);
    if (std::string(row.outbox) == "other")
      outbox->add(path, json::Ordered{{"status", "failed"}, {"error", "network"}}, "an earlier record");

    Worker w(cabinet.url(), {}, nullptr, outbox, nullptr, in_flight);
    w.updates->checked_at = now_seconds();
    w.clock = [&] { return now.load(); };
    w.ticks = w.clock;
    for (double at : row.at) {
      now = end + at;
      w.cycle();
    }

    auto reports = bodies(path);
    if (row.report == "none") {
      EXPECT_TRUE(reports.empty()) << reports.size();
    } else {
      ASSERT_FALSE(reports.empty());
      const Json& last_report = reports.back();
      auto colon = row.report.find(':');
      EXPECT_EQ(last_report.value("status", ""), row.report.substr(0, colon));
      if (row.report.rfind("registered", 0) == 0) {
        EXPECT_EQ(last_report.value("provider_id", ""), row.report.substr(colon + 1));
        int registered = 0;  // exactly one report registers it
        for (const auto& b : reports) registered += b["status"] == "registered";
        EXPECT_EQ(registered, 1);
      } else {
        EXPECT_EQ(last_report.value("error", ""), row.report.substr(colon + 1));
      }
    }
    EXPECT_EQ(income_count(), row.incomes_after);
    if (!row.lookups) { EXPECT_EQ(list_count(), 0); }
    EXPECT_EQ(in_flight->holds(path), row.left);
    EXPECT_EQ(outbox->size(), 0);
    // The receipt is claimed again only when the stop left its claim unanswered or unknown.
    const bool claimed = !cabinet.requests("POST", "/api/agent/receipts/" + id + "/claim").empty();
    EXPECT_EQ(claimed, stage == "claiming" || stage == "damaged" || stage.empty());
    const bool named = !w.status.check.empty();
    EXPECT_EQ(named, row.report == "failed:npd_check_needed");
    on_claim = nullptr;
    on_income = nullptr;
    on_pending = nullptr;
    on_list = nullptr;
  }
  EXPECT_TRUE(logged("Чек s4 больше не найден в кабинете"));
  EXPECT_TRUE(logged("Чек s2 не выпущен: не удалось подтвердить, что он взят этим агентом"));
}

TEST_F(WorkerTest, CheckNowDuringACycleRunsTheNextOneRightAfter) {
  std::promise<void> entered, release;
  auto release_f = release.get_future().share();
  std::atomic<int> calls{0};
  on_pending = [&](const httplib::Request&, httplib::Response& res) {
    if (calls++ == 0) {
      entered.set_value();
      release_f.wait();
    }
    reply(res, 200, R"({"receipts": []})");
  };
  auto w = make_worker();
  w->start();
  entered.get_future().wait();
  w->check_now();
  release.set_value();
  EXPECT_TRUE(eventually([&] { return calls >= 2; }, 10s)) << "the next cycle waited for the interval";
  w->stop();
  EXPECT_TRUE(w->wait_finished(20s));
}

TEST_F(WorkerTest, PauseBetweenReceiptsEndsTheCycleAfterTheCurrentOne) {
  set_receipts(Json::array({job("r1", 100), job("r2", 200)}));
  auto w = make_worker();
  std::promise<void> income_started;
  auto income_started_f = income_started.get_future().share();
  std::atomic<bool> pause_returned{false};
  on_income = [&](const httplib::Request&, httplib::Response& res) {
    income_started.set_value();  // the login starts while the first receipt is being issued
    EXPECT_TRUE(eventually([&] { return w->paused.is_set(); }));
    reply(res, 200, R"({"approvedReceiptUuid": "u-1"})");
  };
  std::thread pauser([&] {
    income_started_f.wait();
    w->pause();
    pause_returned = true;
  });
  w->cycle();
  pauser.join();
  EXPECT_TRUE(pause_returned);
  EXPECT_EQ(bodies("/api/agent/receipts/r1/result").size(), 1u);
  EXPECT_TRUE(cabinet.requests("POST", "/api/agent/receipts/r2/claim").empty());
  cabinet.clear();
  w->cycle();  // still paused
  EXPECT_EQ(bodies("/api/agent/heartbeat")[0]["mode"], "login_window");
  EXPECT_TRUE(cabinet.requests("GET", "/api/agent/pending").empty());
  w->resume();
  EXPECT_TRUE(w->wake.is_set());
  EXPECT_FALSE(w->paused.is_set());
}

TEST_F(WorkerTest, FirstPublicationOfANewDayResetsTheCount) {
  set_receipts(Json::array({job("r1", 100)}));
  auto w = make_worker();
  std::mutex day_lock;
  std::string day = "2026-12-15";
  w->today = [&] {
    std::lock_guard<std::mutex> g(day_lock);
    return day;
  };
  w->status.day = day;
  w->cycle();
  EXPECT_EQ(last().issued_today, 1);
  // Midnight passes while r2 is being issued: the publication that counts it is the first of
  // the new day, so the count it carries is reset as well.
  on_income = [&](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard<std::mutex> g(day_lock);
      day = "2026-12-16";
    }
    reply(res, 200, R"({"approvedReceiptUuid": "u-2"})");
  };
  set_receipts(Json::array({job("r2", 100)}));
  w->cycle();
  EXPECT_EQ(last().issued_today, 0);
  EXPECT_EQ(last().day, "2026-12-16");
  set_receipts(Json::array({job("r3", 100)}));
  w->cycle();
  EXPECT_EQ(last().issued_today, 1);
}

TEST_F(WorkerTest, UpdateNoticeIsPublishedWhenDue) {
  cabinet.handle([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/downloads/latest.json") return reply(res, 200, R"({"version": "1.2.0", "notes": "Новое"})");
    reply(res, 200, R"({"receipts": []})");
  });
  auto w = make_worker();
  w->updates->checked_at = 0;
  w->cycle();
  ASSERT_TRUE(last().update);
  EXPECT_EQ(last().update->version, "1.2.0");
  EXPECT_EQ(last().update->notes, "Новое");
}
