// The worker against kvitor-sandbox over real HTTP: both outside services as separate processes.
#include "agent/paths.h"
#include "agent/vault.h"
#include "agent/worker.h"
#include "support/sandbox.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <csignal>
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

// Killed at random moments while issuing, restarted each time: every receipt registered in
// «Мой налог» ends with a result report, except where the kill fell between the answer of
// «Мой налог» and the outbox write. A kill between the service's 200 and the outbox rewrite
// sends that report once more after the restart: at most one such repeat per kill.
TEST_F(EndToEnd, KilledWorkerLosesNoStoredReport) {
  const int receipts = 200, kills = 20;
  sandbox.add_receipts(receipts);
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> delay_ms(100, 700);
  auto run_child = [&] {
    pid_t pid = fork();
    if (pid == 0) {
      execl(self_exe.c_str(), self_exe.c_str(), "--run-worker", sandbox.agent_url().c_str(), nullptr);
      _exit(127);
    }
    return pid;
  };
  for (int i = 0; i < kills; ++i) {
    pid_t pid = run_child();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // A last run drains the queue and the outbox.
  pid_t pid = run_child();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
  Json state;
  while (std::chrono::steady_clock::now() < deadline) {
    state = sandbox.state();
    if (state["queue"].empty() && Outbox(outbox_file()).size() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  state = sandbox.state();
  ASSERT_TRUE(state["queue"].empty()) << "the last run did not finish the queue";

  std::map<std::string, int> reported;  // «Мой налог» receipt id -> registered reports
  for (const auto& [id, r] : state["results"].items())
    for (const auto& body : r["bodies"])
      if (body["status"] == "registered") ++reported[body["provider_id"].get<std::string>()];
  int unreported = 0, repeated = 0;
  for (const auto& income : state["incomes"]) {
    int n = reported[income["uuid"].get<std::string>()];
    EXPECT_LE(n, 2) << "receipt " << income["uuid"] << " reported " << n << " times";
    if (n == 0) ++unreported;
    if (n > 1) repeated += n - 1;
  }
  std::printf("incomes %zu, unreported after kills: %d, reports sent again: %d (of %d kills)\n",
              state["incomes"].size(), unreported, repeated, kills);
  EXPECT_LE(unreported, kills);
  EXPECT_LE(repeated, kills);
  EXPECT_LE(unreported + repeated, kills);  // one kill lands in one place
  EXPECT_EQ(Outbox(outbox_file()).size(), 0);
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
