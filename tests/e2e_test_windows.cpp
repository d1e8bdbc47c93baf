// kvitor-agent.exe itself, run as on a seller's Windows computer, against the native
// kvitor-sandbox on loopback: secrets in DPAPI files (the program's own store), its data folder
// under a user name with Cyrillic letters and a blank, and end it the hard way at any moment.
#include "agent/paths.h"
#include "agent/in_flight_file.h"
#include "agent/vault.h"
#include "agent/worker.h"
#include "platform/files.h"
#include "support/eventually.h"
#include "support/process_windows.h"
#include "support/sandbox.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <map>
#include <optional>
#include <random>
#include <thread>

using namespace kvitor;
using namespace std::chrono_literals;
using json::Json;
using test::ScopedEnv;
using test::utf8;

namespace {

using test::eventually;

bool valid_utf8(const std::string& text) {
  return text.empty() || MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                             static_cast<int>(text.size()), nullptr, 0) > 0;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class AgentOnWindows : public ::testing::Test {
 protected:
  test::Sandbox sandbox;
  fs::path root = test::make_temp_dir();
  fs::path profile = root / u8"Иван Петров";
  fs::path local = profile / "AppData" / "Local";
  // The folder comes from LOCALAPPDATA, as on a seller's computer; DPAPI is the program's choice.
  ScopedEnv home_env{"KVITOR_AGENT_HOME", std::nullopt};
  ScopedEnv store_env{"KVITOR_AGENT_STORE", std::nullopt};
  ScopedEnv local_env{"LOCALAPPDATA", utf8(local)};
  ScopedEnv profile_env{"USERPROFILE", utf8(profile)};
  ScopedEnv service_env{"KVITOR_URL", sandbox.agent_url()};
  ScopedEnv npd_env{"NPD_BASE_URL", sandbox.npd_url()};
  Json first_session;

  fs::path home() const { return local / "KvitorAgent"; }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(test::agent_exe())) << test::agent_exe();
    ASSERT_TRUE(fs::exists(test::test_agent_exe())) << test::test_agent_exe();
    ASSERT_EQ(data_dir(), home());
    ASSERT_EQ(vault::_backend(), "dpapi");
    first_session = sandbox.session("device-wine");
    vault::save(vault::AGENT_TOKEN, sandbox.token());
    vault::save(vault::SESSION, first_session);
  }
  void TearDown() override { files::remove_tree(root); }

  // The program started: the shipped one, or the copy that reads the test knobs.
  fs::path program = test::agent_exe();
  // The agent as the Run key starts it: minimised, no console, no standard handles.
  std::unique_ptr<test::Process> start() {
    return std::make_unique<test::Process>(program, L"--minimized", /*no_std_handles=*/true);
  }
  int outbox_size() { return Outbox(home() / "outbox.json").size(); }
  // Nothing waits: no report to deliver, no income whose answer is still to be looked up.
  bool settled() { return outbox_size() == 0 && InFlightFile(home() / "in-flight.json").size() == 0; }
  static Json reports(const Json& state, const std::string& id) {
    auto it = state["results"].find(id);
    return it == state["results"].end() ? Json::array() : (*it)["bodies"];
  }
  std::string log_text() { return files::read(home() / "agent.log").value_or(""); }
};

}  // namespace

TEST_F(AgentOnWindows, IssuesReportsRefreshesAndKeepsItsFilesInOrder) {
  auto ids = sandbox.add_receipts(Json::array({Json{{"amount", 1500}, {"description", "Консультация «Иван»"}},
                                                Json{{"amount", "99.90"}, {"description", "Урок №2"}},
                                                Json{{"amount", 250}}}));
  sandbox.expire_tokens();  // the first income is refused: the agent refreshes and saves the session
  auto agent = start();
  Json state;
  bool done = eventually(
      [&] {
        state = sandbox.state();
        for (const auto& id : ids)
          if (reports(state, id).size() != 1) return false;
        return settled();
      },
      120s);
  agent->kill();
  ASSERT_TRUE(done) << state.dump() << "\n" << log_text();

  ASSERT_EQ(state["incomes"].size(), ids.size());
  EXPECT_EQ(state["incomes"][0]["body"]["services"][0]["name"], "Консультация «Иван»");
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Json r = reports(state, ids[i])[0];
    EXPECT_EQ(r["status"], "registered") << ids[i];
    EXPECT_EQ(r["provider_id"], state["incomes"][i]["uuid"]) << ids[i];
  }
  EXPECT_GE(state["refreshes"].get<int>(), 1);

  // The refreshed session went back into its DPAPI file: protected bytes, not JSON text.
  auto sealed = files::read(home() / "npd-session.bin");
  ASSERT_TRUE(sealed);
  EXPECT_FALSE(json::parse(*sealed)) << "the session file is plain JSON";
  auto session = dpapi::load_json(home() / "npd-session.bin");
  ASSERT_TRUE(session) << "the session file is not DPAPI data of this user";
  EXPECT_NE((*session)["token"], first_session["token"]);
  EXPECT_NE((*session)["refresh_token"], first_session["refresh_token"]);
  EXPECT_EQ((*session)["device_id"], "device-wine");
  EXPECT_EQ(sealed->find((*session)["token"].get<std::string>()), std::string::npos);
  EXPECT_EQ(dpapi::load_json(home() / "agent-token.bin"), Json(sandbox.token()));
  for (const char* leftover : {"npd-session.bin.tmp", "npd-session.tmp", "outbox.tmp"})
    EXPECT_FALSE(fs::exists(home() / leftover)) << leftover;

  // The log: UTF-8 with its Cyrillic text and the rouble sign intact, "\n" line ends.
  std::string log = log_text();
  EXPECT_TRUE(valid_utf8(log));
  EXPECT_EQ(occurrences(log, "Агент 1.0.1 запущен"), 1u) << log;
  for (const auto& income : state["incomes"])
    EXPECT_EQ(occurrences(log, " ₽, " + income["uuid"].get<std::string>()), 1u) << log;
  EXPECT_EQ(occurrences(log, "Чек выпущен: 1500 ₽, "), 1u) << log;
  EXPECT_EQ(occurrences(log, "Чек выпущен: 99.90 ₽, "), 1u) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos);
  EXPECT_EQ(files::read(home() / "outbox.json"), "[]");
  EXPECT_EQ(InFlightFile(home() / "in-flight.json").size(), 0);
}

// Ended with TerminateProcess while it issues and started again each time: every claimed receipt
// ends with exactly one income and one report (delivered again at most, never different), save
// one whose claim answer a kill cut off: reported failed "claim_unknown", with no income.
// The test knobs set as a seller's environment might carry them: the shipped program keeps its
// 30 s cycle (one look at the pending list in the seconds after its first), the tests' copy
// shortens it to 30 ms.
TEST_F(AgentOnWindows, TheShippedProgramIgnoresTheTestKnobs) {
  test::ScopedEnv waits("KVITOR_WAIT_SCALE", std::string("0.001"));
  test::ScopedEnv timeouts("KVITOR_TIMEOUT_SCALE", std::string("0.01"));
  auto looks = [&] { return sandbox.state()["requests"].value("pending", 0); };
  for (bool shipped : {true, false}) {
    SCOPED_TRACE(shipped ? "shipped" : "tests' copy");
    program = shipped ? test::agent_exe() : test::test_agent_exe();
    int before = looks();
    auto agent = start();
    ASSERT_TRUE(eventually([&] { return looks() > before; }, 60s)) << log_text();
    int first = looks();
    std::this_thread::sleep_for(6s);
    int after = looks();
    agent->kill();
    if (shipped) {
      EXPECT_EQ(after, first);
    } else {
      EXPECT_GE(after, first + 3);
    }
  }
}

TEST_F(AgentOnWindows, EndedTheHardWayAndStartedAgainLosesAndDoublesNothing) {
  // An income request that may or may not have reached «Мой налог» is proven absent by two
  // look-ups minutes after its latest end (the whole exchange: an attempt, a refresh and a second
  // attempt): time-outs fivefold shorter and waits twentyfold bring those to 42 s and 66 s after
  // the request, so that such a record settles within the last run.
  test::ScopedEnv timeouts("KVITOR_TIMEOUT_SCALE", std::string("0.2"));
  test::ScopedEnv waits("KVITOR_WAIT_SCALE", std::string("0.05"));
  program = test::test_agent_exe();  // the shipped program ignores both
  const int receipts = 24, kills = 6;
  Json jobs = Json::array();
  for (int i = 0; i < receipts; ++i)
    jobs.push_back(Json{{"amount", 100 + i}, {"description", "Заказ №" + std::to_string(i)}});
  auto ids = sandbox.add_receipts(jobs);
  // One income request is cut off unread, as a kill between writing its record and the request
  // arriving would (a narrow moment that load alone reaches): nothing is registered and only
  // proof of absence may send it again.
  sandbox.fault("income", Json{{"kind", "drop"}, {"skip", 3}});
  // Claims, incomes and reports take a moment after they are done, so that kills land before an
  // income is sent, after «Мой налог» registered it but before the agent heard so, and after the
  // service took a report but before the agent heard so.
  for (const char* endpoint : {"claim", "income", "result"})
    sandbox.fault(endpoint, Json{{"kind", "delay"}, {"after", true}, {"delay_ms", 150}, {"times", 1000}});
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> pause_ms(0, 300);
  for (int k = 0; k < kills; ++k) {
    std::size_t claimed = sandbox.state()["claimed"].size();
    auto agent = start();
    // At work once it claims another receipt; then it is ended a moment later.
    bool working = eventually([&] { return sandbox.state()["claimed"].size() > claimed; }, 120s);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    agent->kill();
    ASSERT_TRUE(working) << "run " << k << " claimed nothing\n" << log_text();
  }
  // A last run drains the queue, the outbox and the incomes left mid-request (those wait for
  // their look-ups).
  auto agent = start();
  Json state;
  bool drained = eventually(
      [&] {
        state = sandbox.state();
        if (!state["queue"].empty()) return false;
        for (const auto& id : state["claimed"])
          if (reports(state, id.get<std::string>()).empty()) return false;
        return settled();
      },
      180s);
  agent->kill();
  ASSERT_TRUE(drained) << state.dump() << "\n" << log_text();

  // Receipt descriptions are unique: an income's service name tells its receipt.
  std::map<std::string, std::vector<std::string>> incomes;  // description -> income uuids
  for (const auto& income : state["incomes"])
    incomes[income["body"]["services"][0]["name"].get<std::string>()].push_back(income["uuid"]);
  ASSERT_EQ(state["claimed"].size(), ids.size());
  std::size_t repeated = 0, unknown = 0;
  for (int i = 0; i < receipts; ++i) {
    SCOPED_TRACE(ids[i]);
    const auto& registered = incomes["Заказ №" + std::to_string(i)];
    Json bodies = reports(state, ids[i]);
    ASSERT_FALSE(bodies.empty()) << "never reported";
    for (const auto& body : bodies) EXPECT_EQ(body, bodies[0]) << "reported two ways";
    repeated += bodies.size() - 1;
    // A kill that cut a claim's answer off: the repeated claim is answered 409, which cannot
    // tell whose the claim is, and the receipt is reported failed with no income.
    if (bodies[0] == Json{{"status", "failed"}, {"error", "claim_unknown"}}) {
      ++unknown;
      EXPECT_TRUE(registered.empty()) << "issued although its claim was not known to be ours";
      continue;
    }
    ASSERT_EQ(registered.size(), 1u) << "incomes for one receipt";
    EXPECT_EQ(bodies[0]["status"], "registered") << bodies[0];
    EXPECT_EQ(bodies[0]["provider_id"], registered[0]);
  }
  EXPECT_LE(unknown, static_cast<std::size_t>(kills)) << "only a kill cuts a claim's answer off, one at most";
  EXPECT_EQ(state["incomes"].size(), ids.size() - unknown);
  // The kills left receipts mid-request, and the runs after them settled those.
  int lookups = state["requests"]["incomes"].get<int>();
  EXPECT_GE(lookups, 1) << "no kill left an income to look up";
  std::string log = log_text();
  std::size_t proven_absent = occurrences(log, "не найден в «Мой налог» — выпускаю снова");
  EXPECT_GE(proven_absent, 1u) << "the income cut off unread was not sent again\n" << log;
  std::printf("%d receipts, %d kills: %zu incomes, %zu claim_unknown, %d income-list look-ups, %zu issued after a "
              "restart, %zu sent again once proven absent, %zu reports delivered again\n",
              receipts, kills, state["incomes"].size(), unknown, lookups,
              occurrences(log, "не был выпущен до остановки агента"), proven_absent, repeated);
}
