#include "agent/paths.h"
#include "agent/vault.h"
#include "agent/worker.h"
#include "platform/files.h"
#include "platform/log.h"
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
      on_claim, on_report, on_pending;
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
    pending["receipts"] = std::move(list);
  }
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
  template <class F>
  static bool eventually(F f, std::chrono::milliseconds limit = 15s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (f()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return f();
  }
};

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

TEST_F(WorkerTest, AnnulsAndReportsEachCancellation) {
  cancels = Json::array({Json{{"id", "c1"}, {"provider_id", "p1"}}, Json{{"id", "c2"}, {"provider_id", "p2"}},
                         Json{{"id", "c3"}, {"provider_id", "p3"}}, Json{{"id", "c4"}, {"provider_id", " "}}});
  on_cancel = [](const httplib::Request& req, httplib::Response& res) {
    auto id = Json::parse(req.body)["receiptUuid"].get<std::string>();
    if (id == "p1") return reply(res, 200, "{}");
    if (id == "p2") return reply(res, 400, R"({"message": "Чек УЖЕ АННУЛИРОВАН"})");
    reply(res, 500, "oops", "text/plain");
  };
  auto w = make_worker();
  w->cycle();
  EXPECT_EQ(bodies("/api/agent/receipts/c1/cancel-result")[0], (Json{{"status", "canceled"}}));
  EXPECT_EQ(bodies("/api/agent/receipts/c2/cancel-result")[0], (Json{{"status", "canceled"}}));
  EXPECT_EQ(bodies("/api/agent/receipts/c3/cancel-result")[0], (Json{{"status", "failed"}, {"error", "fns_500"}}));
  EXPECT_EQ(bodies("/api/agent/receipts/c4/cancel-result")[0], (Json{{"status", "failed"}, {"error", "no_receipt_id"}}));
  EXPECT_TRUE(logged("Аннулирование чека p1: canceled"));
  EXPECT_TRUE(logged("Аннулирование чека p3: failed"));
  EXPECT_EQ(last().fns, "ok");
}

TEST_F(WorkerTest, ErrorGuardTable) {
  struct Case { int status; std::string body; std::string server; std::string message; } cases[] = {
      {401, R"({"detail": "bad"})", "bad_token", "Сервер не принял токен агента. Получите новый в кабинете"},
      {409, R"({"detail": "Подписка истекла"})", "inactive", "Подписка истекла"},
      {409, "{}", "inactive", "Доступ к сервису не активен"},
      {502, "gateway", "offline", "Сервер ответил 502"},
  };
  for (const auto& c : cases) {
    on_pending = [&](const httplib::Request&, httplib::Response& res) { reply(res, c.status, c.body); };
    auto w = make_worker();
    w->status.fns = "ok";
    w->cycle();
    EXPECT_EQ(last().server, c.server);
    EXPECT_EQ(last().message, c.message);
    EXPECT_EQ(last().fns, "ok");  // left as it was
  }
  auto w = make_worker("http://127.0.0.1:" + std::to_string(test::closed_port()));
  w->cycle();
  EXPECT_EQ(last().server, "offline");
  EXPECT_EQ(last().message, "Нет связи с " + service_host());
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

TEST_F(WorkerTest, OutboxDropsOnlyRefusedReports) {
  struct Case { int status; bool kept; } cases[] = {
      {200, false}, {400, false}, {404, false}, {409, false}, {422, false},
      {401, true},  {403, true},  {429, true},  {500, true},  {503, true},
  };
  Outbox box(home.home() / "outbox.json");
  for (const auto& c : cases) box.add("/api/agent/receipts/s" + std::to_string(c.status) + "/result", json::Ordered::object());
  cabinet.handle([](const httplib::Request& req, httplib::Response& res) {
    reply(res, std::stoi(req.path.substr(req.path.find("/s") + 2, 3)), "{}");
  });
  AgentApi api("t", cabinet.url());
  EXPECT_EQ(box.flush(api), 5);
  auto left = Json::parse(*files::read(box.path));
  std::vector<std::string> kept;
  for (const auto& r : left) kept.push_back(r["path"]);
  EXPECT_EQ(kept, (std::vector<std::string>{"/api/agent/receipts/s401/result", "/api/agent/receipts/s403/result",
                                            "/api/agent/receipts/s429/result", "/api/agent/receipts/s500/result",
                                            "/api/agent/receipts/s503/result"}));
  EXPECT_TRUE(logged("Сервер отклонил отчёт /api/agent/receipts/s409/result: 409"));
  EXPECT_EQ(cabinet.requests().size(), 10u);  // sending went on past the kept ones
}

TEST_F(WorkerTest, BrokenOutboxFileCountsAsEmpty) {
  Outbox box(home.home() / "outbox.json");
  AgentApi api("t", cabinet.url());
  for (const char* text : {"{broken", "{\"a\": 1}", "42"}) {
    files::atomic_replace(box.path, home.home() / "x.tmp", text);
    EXPECT_EQ(box.size(), 0) << text;
    EXPECT_EQ(box.flush(api), 0) << text;
  }
  files::atomic_replace(box.path, home.home() / "x.tmp", R"([1, {"path": 5}, {"body": {}}, {"path": "/api/agent/receipts/ok/result", "body": {}}])");
  EXPECT_EQ(box.flush(api), 0);
  EXPECT_EQ(cabinet.requests().size(), 1u);  // only the well-formed report was sent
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
