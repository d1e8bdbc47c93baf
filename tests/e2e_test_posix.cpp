// The worker against kvitor-sandbox over real HTTP: both outside services as separate processes.
#include "agent/paths.h"
#include "agent/vault.h"
#include "agent/worker.h"
#include "support/sandbox.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvitor;
using json::Json;

namespace {

std::string self_exe;

class EndToEnd : public ::testing::Test {
 protected:
  test::TempHome home;
  test::Sandbox sandbox;
  test::ScopedEnv npd{"NPD_BASE_URL", sandbox.npd_url()};

  void SetUp() override {
    vault::save(vault::AGENT_TOKEN, sandbox.token());
    vault::save(vault::SESSION, sandbox.session("device-e2e"));
  }
  std::unique_ptr<Worker> worker() {
    auto w = std::make_unique<Worker>(sandbox.agent_url());
    w->updates->checked_at = now_seconds();
    return w;
  }
  // A stand-in agent in a process of its own, cycling until it is killed.
  pid_t start_agent() {
    pid_t pid = fork();
    if (pid == 0) {
      execl(self_exe.c_str(), self_exe.c_str(), "--run-worker", sandbox.agent_url().c_str(), nullptr);
      _exit(127);
    }
    return pid;
  }
  // Result reports received for a receipt id.
  Json results(const Json& state, const std::string& id) {
    auto it = state["results"].find(id);
    return it == state["results"].end() ? Json() : *it;
  }
};

}  // namespace

TEST_F(EndToEnd, IssuesReportsAndAnnuls) {
  auto ids = sandbox.add_receipts(Json::array({Json{{"amount", 1500}, {"description", "Консультация"}},
                                                Json{{"amount", "99.90"}}}));
  auto w = worker();
  w->cycle();
  Json state = sandbox.state();
  ASSERT_EQ(state["incomes"].size(), 2u);
  EXPECT_EQ(state["incomes"][0]["body"]["totalAmount"], 1500.0);
  EXPECT_EQ(state["incomes"][1]["body"]["services"][0]["name"], "Оплата услуги");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Json r = results(state, ids[i]);
    ASSERT_EQ(r["count"], 1) << ids[i];
    EXPECT_EQ(r["bodies"][0]["status"], "registered");
    EXPECT_EQ(r["bodies"][0]["provider_id"], state["incomes"][i]["uuid"]);
  }
  EXPECT_EQ(state["queue"].size(), 0u);
  EXPECT_EQ(w->status.server, "ok");
  EXPECT_EQ(w->status.fns, "ok");
  EXPECT_EQ(w->status.issued_today, 2);
  EXPECT_EQ(w->outbox->size(), 0);

  // The cabinet asks to annul the first one, twice: the second answer says it is annulled already.
  std::string uuid = state["incomes"][0]["uuid"];
  sandbox.post("/_sandbox/cancellations", Json{{"id", ids[0]}, {"provider_id", uuid}});
  w->cycle();
  sandbox.post("/_sandbox/cancellations", Json{{"id", ids[0]}, {"provider_id", uuid}});
  w->cycle();
  state = sandbox.state();
  EXPECT_TRUE(state["incomes"][0]["annulled"].get<bool>());
  Json cancels = state["cancel_results"][ids[0]];
  ASSERT_EQ(cancels["count"], 2);
  EXPECT_EQ(cancels["bodies"][0], (Json{{"status", "canceled"}}));
  EXPECT_EQ(cancels["bodies"][1], (Json{{"status", "canceled"}}));
}

TEST_F(EndToEnd, ExpiredAccessTokenIsRefreshedAndStored) {
  std::string before = (*vault::load(vault::SESSION))["token"];
  sandbox.expire_tokens();
  auto ids = sandbox.add_receipts(1);
  auto w = worker();
  w->cycle();
  Json state = sandbox.state();
  EXPECT_EQ(results(state, ids[0])["bodies"][0]["status"], "registered");
  auto session = vault::load(vault::SESSION);
  ASSERT_TRUE(session);
  EXPECT_NE((*session)["token"], before);
  EXPECT_EQ((*session)["device_id"], "device-e2e");
  // Both tokens gone: the session is deleted and the seller is asked to log in again.
  sandbox.expire_tokens(true);
  ids = sandbox.add_receipts(2);
  w->cycle();
  state = sandbox.state();
  EXPECT_EQ(results(state, ids[0])["bodies"][0], (Json{{"status", "failed"}, {"error", "token_expired"}}));
  EXPECT_TRUE(results(state, ids[1]).is_null());  // not claimed: waits for the next login
  EXPECT_FALSE(vault::load(vault::SESSION));
  EXPECT_EQ(w->status.fns, "login_required");
}

TEST_F(EndToEnd, ReportsSurviveServiceFailures) {
  auto ids = sandbox.add_receipts(2);
  sandbox.fault("result", Json{{"kind", "drop"}, {"times", 1}});
  sandbox.fault("result", Json{{"kind", "status"}, {"status", 503}, {"times", 1}});
  auto w = worker();
  w->cycle();
  // r1's report met the dropped connection, then the 503 with r2's flush; r2's went through.
  EXPECT_EQ(w->status.outbox, 1);
  w->cycle();
  Json state = sandbox.state();
  for (const auto& id : ids) EXPECT_EQ(results(state, id)["count"], 1) << id;
  EXPECT_EQ(state["incomes"].size(), 2u);  // nothing issued twice
  EXPECT_EQ(w->outbox->size(), 0);
}

// The agent stopped while «Мой налог» was answering: the income was registered, its answer never
// read. The next start finds it in the income list and reports it; nothing is sent twice.
TEST_F(EndToEnd, KilledMidRequestReportsTheIncomeAfterTheRestart) {
  auto ids = sandbox.add_receipts(1);
  sandbox.fault("income", Json{{"kind", "delay"}, {"delay_ms", 60000}, {"after", true}});
  pid_t pid = start_agent();
  auto wait_for = [&](auto done, int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline && !done()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return sandbox.state()["incomes"].size() == 1; }, 30));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  sandbox.post("/_sandbox/faults", Json{{"clear", true}});
  EXPECT_EQ(InFlightFile().size(), 1);

  pid = start_agent();
  bool reported = wait_for([&] { return !results(sandbox.state(), ids[0]).is_null(); }, 120);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(reported);
  Json state = sandbox.state();
  ASSERT_EQ(state["incomes"].size(), 1u);
  EXPECT_EQ(results(state, ids[0])["bodies"][0],
            (Json{{"status", "registered"}, {"provider_id", state["incomes"][0]["uuid"]},
                  {"receipt_url", sandbox.npd_url() + "/api/v1/receipt/" + std::string(test::Sandbox::INN) + "/" +
                                      state["incomes"][0]["uuid"].get<std::string>() + "/print"}}));
  EXPECT_EQ(InFlightFile().size(), 0);
}

// «Мой налог» down for a minute while the access token needs refreshing, and the service answering
// results with 404 meanwhile (a proxy, a wrong address): the session stays, the service never
// hears "login_required", no receipt fails, and once both are back the receipts go out with a
// refreshed token and every result arrives.
TEST_F(EndToEnd, AMinuteOfOutageLosesNeitherTheSessionNorAReport) {
  // The waits between tries while «Мой налог» is down shrink a hundredfold (0.3 s to 6 s).
  test::ScopedEnv waits("KVITOR_WAIT_SCALE", std::string("0.01"));
  std::string before = (*vault::load(vault::SESSION))["token"];
  sandbox.add_receipts(1);
  auto w = worker();
  w->cycle();  // one receipt before the outage
  sandbox.expire_tokens();
  sandbox.fault("refresh", Json{{"kind", "status"}, {"status", 503}, {"for_ms", 30000}});
  sandbox.fault("refresh", Json{{"kind", "drop"}, {"for_ms", 60000}});
  sandbox.fault("result", Json{{"kind", "status"}, {"status", 404}, {"for_ms", 60000}});
  auto start = std::chrono::steady_clock::now();
  auto ids = sandbox.add_receipts(3);
  int cycles = 0;
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(62)) {
    w->cycle();
    ++cycles;
    EXPECT_TRUE(vault::load(vault::SESSION)) << "after " << cycles << " cycles";
    EXPECT_NE(w->status.fns, "login_required");
    sandbox.add_receipts(1);
    std::this_thread::sleep_for(std::chrono::seconds(5));
  }
  // The receipts that waited go out once a try finds «Мой налог» back.
  auto all_reported = [&] {
    Json now = sandbox.state();
    if (!now["queue"].empty()) return false;
    for (const auto& id : now["claimed"])
      if (results(now, id).is_null() || results(now, id)["statuses"].back() != 200) return false;
    return true;
  };
  auto after = std::chrono::steady_clock::now();
  while (!all_reported() && std::chrono::steady_clock::now() - after < std::chrono::seconds(30)) {
    w->cycle();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  Json state = sandbox.state();
  for (const auto& beat : state["heartbeats"]) EXPECT_NE(beat["mode"], "login_required");
  EXPECT_EQ(w->status.fns, "ok");
  EXPECT_NE((*vault::load(vault::SESSION))["token"], before);  // refreshed, no login
  EXPECT_EQ(state["logins"], 0);
  // Every claimed receipt reported registered, through the 404s: the outage failed none.
  int registered = 0;
  for (const auto& id : state["claimed"]) {
    Json r = results(state, id);
    ASSERT_FALSE(r.is_null()) << id;
    EXPECT_EQ(r["statuses"].back(), 200) << id;
    EXPECT_EQ(r["bodies"].back()["status"], "registered") << id << ": " << r["bodies"].back();
    if (r["bodies"].back()["status"] == "registered") ++registered;
  }
  EXPECT_EQ(static_cast<std::size_t>(registered), state["incomes"].size());
  EXPECT_EQ(static_cast<std::size_t>(registered), state["claimed"].size());
  EXPECT_TRUE(state["queue"].empty());
  EXPECT_EQ(w->outbox->size(), 0);
  std::printf("%d cycles during the outage; %zu receipts claimed, %d registered\n", cycles,
              state["claimed"].size(), registered);
  // A refusal still ends the session.
  sandbox.expire_tokens(true);
  sandbox.add_receipts(1);
  w->cycle();
  EXPECT_FALSE(vault::load(vault::SESSION));
  EXPECT_EQ(w->status.fns, "login_required");
}

// Killed at random moments while issuing, restarted each time, with a slow «Мой налог» (an income
// is registered, and answered, a moment after its request) whose list lags a second and a half
// behind, and claims answered late: every claimed receipt ends with exactly one report, and with
// exactly one income in «Мой налог», whatever the kill interrupted: a claim, an income whose
// answer never arrived, a report not yet written. The one exception is a claim whose answer the
// kill cut off: the repeated claim is answered 409, which cannot tell whose the claim is, and such
// a receipt is reported failed "claim_unknown" with no income. A report the service took just
// before a kill, while the outbox still held it, is delivered once more after the restart: the
// same report again, never a different one (no client can know its last answer arrived).
TEST_F(EndToEnd, KilledWorkerLosesAndDoublesNothing) {
  // Time-outs tenfold shorter, waits a hundredfold: a request may work 6 s, its look-ups come
  // 1.2 s and 6 s after that.
  test::ScopedEnv timeouts("KVITOR_TIMEOUT_SCALE", std::string("0.1"));
  test::ScopedEnv waits("KVITOR_WAIT_SCALE", std::string("0.01"));
  // Incomes go out one a second at most: 80 receipts outlast the 20 kills and keep the last run
  // near a minute.
  const int receipts = 80, kills = 20;
  sandbox.config(Json{{"register_delay_ms", 100}, {"list_lag_ms", 1500}});
  sandbox.fault("claim", Json{{"kind", "delay"}, {"delay_ms", 60}, {"after", true}, {"for_ms", 3600000}});
  sandbox.add_receipts(receipts);
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> delay_ms(100, 700);
  for (int i = 0; i < kills; ++i) {
    pid_t pid = start_agent();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // A last run drains the queue, the outbox and the receipts left mid-request (those wait for
  // their look-ups).
  pid_t pid = start_agent();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  Json state;
  auto settled = [] { return Outbox(outbox_file()).size() == 0 && InFlightFile().size() == 0; };
  while (std::chrono::steady_clock::now() < deadline) {
    state = sandbox.state();
    if (state["queue"].empty() && state["incomes_waiting"] == 0 && settled()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Long enough for a late second income to show.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  state = sandbox.state();
  ASSERT_TRUE(state["queue"].empty()) << "the last run did not finish the queue";
  EXPECT_EQ(Outbox(outbox_file()).size(), 0);
  EXPECT_EQ(InFlightFile().size(), 0);
  EXPECT_EQ(state["incomes_waiting"], 0);

  std::set<std::string> incomes;
  for (const auto& income : state["incomes"]) incomes.insert(income["uuid"].get<std::string>());
  ASSERT_EQ(state["claimed"].size(), static_cast<std::size_t>(receipts)) << "a receipt claimed twice";
  std::map<std::string, std::string> owner;  // income -> the receipt that reported it
  int repeated = 0, unknown = 0;
  for (const auto& id_json : state["claimed"]) {
    std::string id = id_json;
    Json r = results(state, id);
    ASSERT_FALSE(r.is_null()) << "receipt " << id << " never reported";
    for (const auto& body : r["bodies"]) EXPECT_EQ(body, r["bodies"][0]) << "receipt " << id << " reported two ways";
    repeated += r["count"].get<int>() - 1;
    const Json& body = r["bodies"][0];
    if (body == Json{{"status", "failed"}, {"error", "claim_unknown"}}) {
      ++unknown;
      continue;
    }
    ASSERT_EQ(body["status"], "registered") << id << ": " << body;
    std::string uuid = body["provider_id"];
    EXPECT_TRUE(incomes.count(uuid)) << id << " reported an income «Мой налог» does not hold";
    EXPECT_TRUE(owner.emplace(uuid, id).second) << uuid << " reported for " << owner[uuid] << " and " << id;
  }
  // Every income belongs to exactly one registered receipt: none issued twice, none for a receipt
  // reported failed.
  EXPECT_EQ(incomes.size(), owner.size()) << "an income no receipt reported";
  EXPECT_EQ(incomes.size(), state["incomes"].size());
  // Only a kill can cut a claim's answer off, and one kill cuts at most one.
  EXPECT_LE(unknown, kills);
  std::printf("incomes %zu for %d receipts, %d claim_unknown; reports delivered again after a kill: %d (of %d kills)\n",
              incomes.size(), receipts, unknown, repeated, kills);
}

int main(int argc, char** argv) {
  self_exe = argv[0];
  if (argc >= 3 && std::string(argv[1]) == "--run-worker") {
    // A stand-in agent: cycles back to back until killed.
    http::global_init();
    Worker w(argv[2]);
    w.updates->checked_at = now_seconds();
    for (;;) w.cycle();
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
