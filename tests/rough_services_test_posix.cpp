// The built kvitor-agent against kvitor-sandbox playing a «Мой налог» as its users meet it: slow,
// lagging behind its own register, losing answers, rate-limited, not listening at night, and a
// cabinet whose claims go astray. Each case ends the way a seller needs it to: exactly one income
// per receipt, every receipt reported, and a failure only where no income may be risked.
//
// Time is shrunk for the run: request time-outs tenfold (KVITOR_TIMEOUT_SCALE: 30 s become 3 s,
// so a request may still be working 6 s after it went out) and the agent's own waits fiftyfold
// (KVITOR_WAIT_SCALE: the 30 s cycle becomes 0.6 s, the back-off starts at 0.6 s). The cases on
// proof of absence shrink the waits only tenfold, so that the look-ups 2 and 10 minutes after a
// request's latest end come 12 s and 60 s after it, while the list lags longer than the half
// minute a single early look-up would have trusted. The sandbox's delays are set to match.
#include "agent/fns.h"
#include "agent/paths.h"
#include "agent/in_flight_file.h"
#include "agent/vault.h"
#include "platform/files.h"
#include "support/eventually.h"
#include "support/sandbox.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

using namespace kvitor;
using namespace std::chrono_literals;
using json::Json;

namespace {

const std::string AGENT = KVITOR_BUILD_DIR "/kvitor-agent";
// The agent's waits as the fixture shrinks them (KVITOR_WAIT_SCALE).
constexpr double WAITS = 0.02;

// How many times a job may be asked about within `window` seconds of running time, counted from
// its first try, when each answer that says nothing of it backs it off on its own ladder: 1, 2, 4
// … minutes, at most an hour, shrunk as the fixture shrinks every wait.
int ladder_allows(std::chrono::duration<double> window) {
  int tries = 1;
  double at = 0, wait = 60;
  while ((at += std::min(wait, 3600.0) * WAITS) <= window.count()) {
    ++tries;
    wait *= 2;
  }
  return tries;
}

// One receipt of a case: its job and what must become of it ("registered" or "failed:<error>").
struct Receipt {
  std::string id, name;
  double amount;
  std::string outcome = "registered";
};

class RoughServices : public ::testing::Test {
 protected:
  // `sandbox_args`: the sandbox's command line (another INN, …).
  explicit RoughServices(const std::vector<std::string>& sandbox_args = {}) : sandbox(sandbox_args) {}

  test::TempHome home;
  test::Sandbox sandbox;
  test::ScopedEnv url{"KVITOR_URL", sandbox.agent_url()};
  test::ScopedEnv npd{"NPD_BASE_URL", sandbox.npd_url()};
  test::ScopedEnv timeouts{"KVITOR_TIMEOUT_SCALE", std::string("0.1")};
  test::ScopedEnv waits{"KVITOR_WAIT_SCALE", std::to_string(WAITS)};
  pid_t agent = -1;
  int runs = 0;

  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    vault::save(vault::AGENT_TOKEN, sandbox.token());
    vault::save(vault::SESSION, sandbox.session("device-rough"));
  }
  void TearDown() override {
    stop_agent();
    if (HasFailure()) std::printf("--- agent.log ---\n%s\n--- sandbox ---\n%s\n", agent_log().c_str(),
                                  sandbox.state().dump(1).substr(0, 20000).c_str());
  }

  // The agent as a seller starts it; its output goes to a file beside the data directory.
  // `data_dir`: another computer's agent, with a data directory of its own.
  pid_t launch(const std::string& data_dir = "") {
    std::string out = test::utf8(home.path() / ("agent-" + std::to_string(++runs) + ".out"));
    pid_t pid = fork();
    if (pid == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      if (!data_dir.empty()) setenv("KVITOR_AGENT_HOME", data_dir.c_str(), 1);
      execl(AGENT.c_str(), AGENT.c_str(), "--minimized", nullptr);
      _exit(127);
    }
    return pid;
  }
  void start_agent() {
    agent = launch();
    ASSERT_GT(agent, 0);
  }
  // Closed the hard way: nothing of a stop is left to chance.
  void stop_agent() {
    if (agent <= 0) return;
    kill(agent, SIGKILL);
    waitpid(agent, nullptr, 0);
    agent = -1;
  }
  std::string agent_log() { return files::read(log_file()).value_or(""); }
  // The first line of the agent's log that holds `text`, or "".
  std::string log_line(const std::string& text) {
    std::istringstream lines(agent_log());
    for (std::string line; std::getline(lines, line);)
      if (line.find(text) != std::string::npos) return line;
    return "";
  }

  std::vector<Receipt> add(std::vector<Receipt> receipts) {
    Json jobs = Json::array();
    for (auto& r : receipts) jobs.push_back({{"id", r.id}, {"amount", r.amount}, {"description", r.name}});
    sandbox.add_receipts(jobs);
    return receipts;
  }
  int requests(const Json& state, const char* endpoint) { return state["requests"].value(endpoint, 0); }
  // The first income request's answer is lost after «Мой налог» registered it.
  void lose_first_income_answer() { sandbox.fault("income", {{"kind", "drop"}, {"after", true}}); }
  // Clears the faults a second after the first income request went out.
  void after_first_income_clear_faults() {
    ASSERT_TRUE(test::eventually([&] { return requests(sandbox.state(), "income") >= 1; }, 30s, 20ms));
    std::this_thread::sleep_for(1s);
    sandbox.post("/_sandbox/faults", {{"clear", true}});
  }

  // How many requests the armed fault of `endpoint` (with that `match`, when given: one job's) has
  // spoiled; 0 when none is armed.
  static int fault_hits(const Json& state, const char* endpoint, const std::string& match = "") {
    for (const auto& f : state["faults"])
      if (f["endpoint"] == endpoint && (match.empty() || f.value("match", "") == match)) return f["hits"].get<int>();
    return 0;
  }
  // The cabinet asks for the receipts' annulments, in their order, each with the income reported.
  void ask_annulments(const std::vector<Receipt>& receipts) {
    const Json state = sandbox.state();
    Json list = Json::array();
    for (const auto& r : receipts) list.push_back({{"id", r.id}, {"provider_id", taken(state, r.id)["provider_id"]}});
    sandbox.post("/_sandbox/cancellations", list);
  }

  // The report the service took for a receipt (answered 200), or null; `of` "cancel_results" for
  // its annulment's.
  static Json taken(const Json& state, const std::string& id, const char* of = "results") {
    auto it = state[of].find(id);
    if (it == state[of].end()) return Json();
    for (std::size_t i = 0; i < (*it)["statuses"].size(); ++i)
      if ((*it)["statuses"][i] == 200) return (*it)["bodies"][i];
    return Json();
  }
  bool all_reported(const std::vector<Receipt>& receipts) {
    Json state = sandbox.state();
    for (const auto& r : receipts)
      if (taken(state, r.id).is_null()) return false;
    return true;
  }
  bool wait_reported(const std::vector<Receipt>& receipts, std::chrono::seconds limit) {
    return test::eventually([&] { return all_reported(receipts); }, limit, 200ms);
  }

  // Every receipt ended as it must: registered with exactly one income of its own, which is the
  // one reported, or failed with the given error and no income at all; every report it sent said
  // the same; no other income exists. `settle` is how long to watch for a late second income.
  void expect_outcomes(const std::vector<Receipt>& receipts, std::chrono::milliseconds settle = 3000ms) {
    std::this_thread::sleep_for(settle);
    Json state = sandbox.state();
    EXPECT_EQ(state["incomes_waiting"], 0) << "an income still to come";
    std::size_t registered = 0;
    for (const auto& r : receipts) {
      SCOPED_TRACE("receipt " + r.id);
      std::vector<std::string> incomes;
      for (const auto& i : state["incomes"])
        if (i["body"]["services"][0]["name"] == r.name) incomes.push_back(i["uuid"]);
      Json report = taken(state, r.id);
      ASSERT_FALSE(report.is_null()) << "never reported";
      for (const auto& body : state["results"][r.id]["bodies"]) EXPECT_EQ(body, report) << "reported two ways";
      if (r.outcome == "registered") {
        ++registered;
        ASSERT_EQ(incomes.size(), 1u) << "incomes in «Мой налог»";
        EXPECT_EQ(report["status"], "registered") << report;
        EXPECT_EQ(report["provider_id"], incomes[0]);
      } else {
        EXPECT_TRUE(incomes.empty()) << incomes.size() << " incomes";
        EXPECT_EQ(report, (Json{{"status", "failed"}, {"error", r.outcome.substr(7)}}));
      }
    }
    EXPECT_EQ(state["incomes"].size(), registered) << "an income no receipt reported";
  }
};

}  // namespace

// The request goes out, «Мой налог» registers it 4 s later and lists it 36 s after that; the
// seller closes the agent a second after the request and opens it again at once. The look-ups
// after the restart see nothing for a while: the agent must wait for its proof, not send again.
TEST_F(RoughServices, SlowServiceAndARestartIssueOnce) {
  test::ScopedEnv proof_waits("KVITOR_WAIT_SCALE", std::string("0.1"));
  sandbox.config({{"register_delay_ms", 4000}, {"list_lag_ms", 36000}});
  auto receipts = add({{"slow-1", "Консультация (медленный сервис)", 1500}});
  start_agent();
  ASSERT_TRUE(test::eventually([&] { return requests(sandbox.state(), "income") >= 1; }, 30s, 20ms))
      << "no income request";
  std::this_thread::sleep_for(1s);
  stop_agent();
  // From now on a request would be registered at once: a second one could not hide.
  sandbox.config({{"register_delay_ms", 0}});
  start_agent();
  ASSERT_TRUE(wait_reported(receipts, 120s));
  expect_outcomes(receipts);
  EXPECT_EQ(requests(sandbox.state(), "income"), 1);
}

// A 200 without a receipt id, and a connection dropped once the request was read, while the list
// shows new incomes 40 s late: both were registered, both are reported so, neither is sent again.
TEST_F(RoughServices, SuccessWithoutIdAndALostAnswerAreFoundInTheLaggingList) {
  test::ScopedEnv proof_waits("KVITOR_WAIT_SCALE", std::string("0.1"));
  sandbox.config({{"list_lag_ms", 40000}});
  sandbox.fault("income", {{"status", 200}, {"body", {{"message", "Чек сформирован"}}}, {"after", true}});
  sandbox.fault("income", {{"kind", "drop"}, {"after", true}});
  auto receipts = add({{"lost-1", "Разработка лендинга (без номера)", 2500},
                       {"lost-2", "Фотосессия (обрыв связи)", 990}});
  start_agent();
  ASSERT_TRUE(wait_reported(receipts, 120s));
  expect_outcomes(receipts);
}

// Killed while its claim waited for an answer (the service took the claim): after the restart the
// claim is repeated and answered 409, which does not say whose the claim is, so the receipt is
// reported failed "claim_unknown" and never issued. The same when another agent with the same
// token took the receipt while this one's claim got no answer; the rest of the queue goes on.
TEST_F(RoughServices, AClaimNotKnownToBeOursIsNeverIssued) {
  sandbox.fault("claim", {{"kind", "delay"}, {"delay_ms", 60000}, {"after", true}});
  auto killed = add({{"claim-1", "Перевод договора (убит при взятии)", 3200, "failed:claim_unknown"}});
  start_agent();
  ASSERT_TRUE(test::eventually([&] { return !sandbox.state()["claimed"].empty(); }, 30s, 20ms));
  std::this_thread::sleep_for(300ms);
  stop_agent();
  sandbox.post("/_sandbox/faults", {{"clear", true}});
  start_agent();
  ASSERT_TRUE(wait_reported(killed, 30s));

  // Claims get no answer for 3 s and change nothing; meanwhile another agent takes one receipt.
  sandbox.fault("claim", {{"kind", "drop"}, {"for_ms", 3000}});
  int claims = requests(sandbox.state(), "claim");
  auto more = add({{"claim-2", "Урок английского (взят другим агентом)", 750.25, "failed:claim_unknown"},
                   {"claim-3", "Ремонт ноутбука", 12000}});
  ASSERT_TRUE(test::eventually([&] { return requests(sandbox.state(), "claim") > claims; }, 30s, 20ms));
  sandbox.post("/_sandbox/claim", {{"id", "claim-2"}});
  ASSERT_TRUE(wait_reported(more, 60s));
  std::vector<Receipt> all = killed;
  all.insert(all.end(), more.begin(), more.end());
  expect_outcomes(all);
}

// The cabinet takes a claim and the connection drops before its answer. A claim sent again by
// the transport on a new connection would be answered 409 and the receipt forgotten: never
// issued, never reported. The agent learns of the drop and claims again itself; that 409 does
// not say whose the claim is, so the receipt is reported failed "claim_unknown", without an income.
TEST_F(RoughServices, AClaimWhoseAnswerIsLostIsReported) {
  sandbox.fault("claim", {{"kind", "drop"}, {"after", true}});
  auto receipts = add({{"drop-1", "Консультация (обрыв после взятия)", 1500, "failed:claim_unknown"}});
  start_agent();
  ASSERT_TRUE(wait_reported(receipts, 30s));
  expect_outcomes(receipts);
  EXPECT_EQ(sandbox.state()["claimed"], Json::array({"drop-1"}));
}

// Regions 01–09 have INNs that begin with a zero. A cabinet that sends its INN as a JSON number has
// lost it (20304050607 for 020304050607): that is still the session's INN, so every receipt is
// issued, none fails "inn_mismatch", and the print link names the INN with its zero.
class ZeroLedInn : public RoughServices {
 protected:
  ZeroLedInn() : RoughServices({"--inn", "020304050607"}) {}
};

TEST_F(ZeroLedInn, GivenAsANumberIsTheSameInn) {
  ASSERT_EQ(sandbox.session()["inn"], "020304050607");
  sandbox.config({{"inn", 20304050607LL}});
  auto receipts = add({{"inn-1", "Консультация (ИНН с нулём) 1", 1500}, {"inn-2", "Консультация (ИНН с нулём) 2", 2500}});
  start_agent();
  ASSERT_TRUE(wait_reported(receipts, 30s));
  expect_outcomes(receipts);
  const Json state = sandbox.state();
  for (const auto& r : receipts) {
    const std::string url = json::text(taken(state, r.id), "receipt_url");
    EXPECT_NE(url.find("/api/v1/receipt/020304050607/"), std::string::npos) << url;
  }
}

// Two computers with one token: a second agent, with its own data directory and session, works
// the same queue, and every claim is answered late. Each receipt is issued by the agent whose
// claim was answered 200, once; the other one's 409 to a fresh claim only skips it.
TEST_F(RoughServices, TwoAgentsWithOneTokenIssueEachReceiptOnce) {
  const std::filesystem::path second = test::make_temp_dir("kvitor-second-agent");
  {
    test::ScopedEnv other_home("KVITOR_AGENT_HOME", test::utf8(second));
    vault::save(vault::AGENT_TOKEN, sandbox.token());
    vault::save(vault::SESSION, sandbox.session("device-second"));
  }
  sandbox.fault("claim", {{"kind", "delay"}, {"delay_ms", 200}, {"after", true}, {"for_ms", 600000}});
  std::vector<Receipt> receipts;
  for (int i = 1; i <= 8; ++i)
    receipts.push_back({"two-" + std::to_string(i), "Услуга двух агентов " + std::to_string(i), 100.0 * i});
  add(receipts);
  start_agent();
  pid_t other = launch(test::utf8(second));
  ASSERT_GT(other, 0);
  bool reported = wait_reported(receipts, 60s);
  expect_outcomes(receipts);
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);
  std::error_code ec;
  std::filesystem::remove_all(second, ec);
  ASSERT_TRUE(reported);
  Json state = sandbox.state();
  EXPECT_EQ(state["claimed"].size(), receipts.size()) << "a claim answered 200 twice";
  EXPECT_GT(requests(state, "claim"), static_cast<int>(receipts.size())) << "the agents never met on a receipt";
}

// The service cannot take results for 4 s and, as a receipt without a result is still open, offers
// the claimed receipt again and again, taking each repeated claim: it is issued once, claimed once.
TEST_F(RoughServices, AReceiptOfferedAgainIsIssuedOnce) {
  sandbox.config({{"reoffer_claimed", true}, {"reclaim_ok", true}});
  sandbox.fault("result", {{"status", 503}, {"for_ms", 4000}});
  auto receipts = add({{"again-1", "Консультация (предложена снова)", 1500}});
  start_agent();
  ASSERT_TRUE(wait_reported(receipts, 40s));
  expect_outcomes(receipts);
  Json state = sandbox.state();
  EXPECT_EQ(state["claimed"], Json::array({"again-1"})) << "claimed again while its result waited";
  EXPECT_GT(requests(state, "pending"), 3) << "the receipt was not offered again: the case proves nothing";
}

// «Мой налог» not listening for 8 s: nothing fails, at most the first receipt is claimed while it is
// away, no income request gets through, the session stays; once it listens all go out once.
TEST_F(RoughServices, AnOutageFailsNothing) {
  start_agent();
  ASSERT_TRUE(test::eventually([&] { return requests(sandbox.state(), "pending") >= 1; }, 30s, 20ms));
  sandbox.post("/_sandbox/npd-listener", {{"listening", false}, {"for_ms", 8000}});
  auto receipts = add({{"down-1", "Урок (сервис недоступен) 1", 100},
                       {"down-2", "Урок (сервис недоступен) 2", 200},
                       {"down-3", "Урок (сервис недоступен) 3", 300}});
  std::this_thread::sleep_for(6s);
  Json state = sandbox.state();
  ASSERT_FALSE(state["npd_listening"].get<bool>());
  EXPECT_LE(state["claimed"].size(), 1u) << "claimed more receipts while «Мой налог» was away";
  EXPECT_TRUE(state["results"].empty()) << "reported during the outage";
  EXPECT_TRUE(vault::load(vault::SESSION)) << "the session was given up";
  ASSERT_TRUE(wait_reported(receipts, 60s));
  expect_outcomes(receipts);
  state = sandbox.state();
  EXPECT_TRUE(vault::load(vault::SESSION));
  for (const auto& beat : state["heartbeats"]) EXPECT_NE(beat["mode"], "login_required");
}

// A 429 with Retry-After: 2 fails nothing, and the next income request waits at least that long.
TEST_F(RoughServices, TooManyRequestsWaitsAsTold) {
  sandbox.fault("income", {{"status", 429},
                           {"headers", {{"Retry-After", 2}}},
                           {"body", {{"code", "too.many.requests"}, {"message", "Слишком много запросов"}}}});
  auto receipts = add({{"busy-1", "Консультация (429) 1", 1100}, {"busy-2", "Консультация (429) 2", 1200}});
  start_agent();
  std::chrono::steady_clock::time_point first, second;
  ASSERT_TRUE(test::eventually([&] { return requests(sandbox.state(), "income") >= 1; }, 30s, 10ms));
  first = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::eventually([&] { return requests(sandbox.state(), "income") >= 2; }, 30s, 10ms));
  second = std::chrono::steady_clock::now();
  EXPECT_GE(second - first, 1800ms) << "Retry-After ignored";
  ASSERT_TRUE(wait_reported(receipts, 40s));
  expect_outcomes(receipts);
}

// The laptop shut while the income request was under way: «Мой налог» registered it, the answer
// never came, and the agent was started again "two days" later (waits ten thousand times shorter:
// two days are 17 s). Days the agent did not run count for nothing, and no limit ends a record
// before a look-up: it is found and reported registered, never failed.
TEST_F(RoughServices, ShutMidRequestAndOpenedDaysLater) {
  test::ScopedEnv days("KVITOR_WAIT_SCALE", std::string("0.0001"));
  sandbox.fault("income", {{"kind", "delay"}, {"delay_ms", 60000}, {"after", true}});
  auto receipts = add({{"shut-1", "Консультация (крышка закрыта)", 1800}});
  start_agent();
  ASSERT_TRUE(test::eventually([&] { return sandbox.state()["incomes"].size() == 1; }, 30s, 20ms));
  stop_agent();
  sandbox.post("/_sandbox/faults", {{"clear", true}});
  std::this_thread::sleep_for(1.1 * UNSETTLED_LIMIT * 0.0001 * 1s);  // past the two-day limit
  start_agent();
  ASSERT_TRUE(wait_reported(receipts, 30s));
  expect_outcomes(receipts);
  EXPECT_EQ(requests(sandbox.state(), "income"), 1);
}

// Claimed while «Мой налог» refused every income with 429 (nothing registered), the agent closed
// and opened "a day" later (8.6 s here), «Мой налог» answering again: the receipt goes out; it is
// not reported failed without one more try.
TEST_F(RoughServices, ClaimedInAnOutageAndOpenedADayLater) {
  test::ScopedEnv days("KVITOR_WAIT_SCALE", std::string("0.0001"));
  sandbox.fault("income", {{"status", 429}, {"for_ms", 600000}, {"body", {{"message", "Слишком много запросов"}}}});
  auto receipts = add({{"outage-1", "Консультация (после выходных)", 2100}});
  start_agent();
  ASSERT_TRUE(test::eventually([&] { return requests(sandbox.state(), "income") >= 1; }, 30s, 20ms));
  stop_agent();
  sandbox.post("/_sandbox/faults", {{"clear", true}});
  std::this_thread::sleep_for(1.2 * DAY_LIMIT * 0.0001 * 1s);  // past the day limit
  start_agent();
  ASSERT_TRUE(wait_reported(receipts, 30s));
  expect_outcomes(receipts);
}

// «Мой налог» answers 500 to every income and lists none: each proven absence could send it
// again, for ever. It is sent three times in all, then reported failed with the last error, and
// every send is logged with its count.
TEST_F(RoughServices, AnIncomeIsSentThreeTimesAtMost) {
  test::ScopedEnv waits("KVITOR_WAIT_SCALE", std::string("0.001"));
  sandbox.fault("income", {{"status", 500}, {"for_ms", 600000}});
  auto receipts = add({{"five-1", "Консультация (500 без конца)", 1300, "failed:Внутренняя ошибка сервиса"}});
  start_agent();
  ASSERT_TRUE(wait_reported(receipts, 120s));
  expect_outcomes(receipts);
  EXPECT_EQ(requests(sandbox.state(), "income"), SENDS_MAX);
  // The tries are named from the second on: a first try is no news.
  std::string log = agent_log();
  EXPECT_EQ(log.find("попытка 1"), std::string::npos);
  for (int n = 2; n <= SENDS_MAX; ++n)
    EXPECT_NE(log.find("ещё раз, попытка " + std::to_string(n)), std::string::npos) << n;
}

// A service that forgets: it offers a receipt again after taking its result and takes its claim
// again with 200. What was reported is remembered: the receipt is never claimed again, and its
// income exists once.
TEST_F(RoughServices, AReportedReceiptIsNeverClaimedAgain) {
  sandbox.config({{"reoffer_taken", true}});
  auto receipts = add({{"again-2", "Консультация (сервис забыл)", 1700}});
  start_agent();
  ASSERT_TRUE(wait_reported(receipts, 30s));
  int pending = requests(sandbox.state(), "pending");
  ASSERT_TRUE(test::eventually([&] { return requests(sandbox.state(), "pending") > pending + 3; }, 30s, 100ms));
  stop_agent();
  start_agent();  // the memory outlives a restart
  pending = requests(sandbox.state(), "pending");
  ASSERT_TRUE(test::eventually([&] { return requests(sandbox.state(), "pending") > pending + 3; }, 30s, 100ms));
  expect_outcomes(receipts);
  EXPECT_EQ(sandbox.state()["claimed"], Json::array({"again-2"}));
}

// A refresh refused in «Мой налог»'s own words (a JSON error, or a 200 without a usable token)
// ends the session: the seller is asked to log in, nothing more is claimed, no income goes out.
// Anything else (a 5xx, 429, someone else's HTML page) is an outage: the session stays, nothing
// fails, and every receipt goes out once the refresh works again.
struct RefreshCase {
  std::string name;
  Json fault;
  bool refusal;
};

void PrintTo(const RefreshCase& c, std::ostream* os) { *os << c.name; }

class RefreshVerdicts : public RoughServices, public ::testing::WithParamInterface<RefreshCase> {};

TEST_P(RefreshVerdicts, WhoSpeaksDecides) {
  const RefreshCase& c = GetParam();
  Json fault = c.fault;
  if (!c.refusal) fault["for_ms"] = 3000;
  else fault["times"] = 1000;
  sandbox.expire_tokens();
  sandbox.fault("refresh", fault);
  auto receipts = add({{"refresh-1", "Перевод (обновление сессии) 1", 500}, {"refresh-2", "Перевод (обновление сессии) 2", 600}});
  start_agent();
  if (c.refusal) {
    ASSERT_TRUE(test::eventually([&] { return !vault::load(vault::SESSION); }, 30s, 100ms)) << "the session stayed";
    ASSERT_TRUE(test::eventually(
        [&] {
          const Json state = sandbox.state();
          for (const auto& beat : state["heartbeats"])
            if (beat["mode"] == "login_required") return true;
          return false;
        },
        30s, 100ms));
    std::this_thread::sleep_for(3s);
    Json state = sandbox.state();
    EXPECT_TRUE(state["incomes"].empty());
    EXPECT_LE(state["claimed"].size(), 1u);
    // The receipt whose income met the expired token is the one the session's end reports.
    for (const auto& id : state["claimed"]) {
      Json report = taken(state, id);
      if (!report.is_null()) { EXPECT_EQ(report, (Json{{"status", "failed"}, {"error", "token_expired"}})); }
    }
    EXPECT_EQ(state["logins"], 0);
  } else {
    ASSERT_TRUE(wait_reported(receipts, 60s));
    expect_outcomes(receipts);
    Json state = sandbox.state();
    EXPECT_TRUE(vault::load(vault::SESSION));
    EXPECT_GE(state["refreshes"].get<int>(), 1);
    for (const auto& beat : state["heartbeats"]) EXPECT_NE(beat["mode"], "login_required");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RefreshVerdicts,
    ::testing::Values(
        RefreshCase{"auth_failed_401",
                    {{"status", 401},
                     {"body", {{"code", "authentication.failed"}, {"message", "Сессия недействительна"}}}},
                    true},
        RefreshCase{"auth_failed_400",
                    {{"status", 400},
                     {"body", {{"code", "authentication.failed.device"}, {"message", "Устройство заблокировано"}}}},
                    true},
        RefreshCase{"ok_without_token", {{"status", 200}, {"body", {{"refreshToken", "r"}, {"token", ""}}}}, true},
        RefreshCase{"internal_error_400",
                    {{"status", 400},
                     {"body", {{"code", "internal.error"}, {"message", "Внутренняя ошибка. Попробуйте еще раз"}}}},
                    false},
        RefreshCase{"json_404", {{"status", 404}, {"body", {{"code", "not.found"}, {"message", "Не найдено"}}}}, false},
        RefreshCase{"json_422",
                    {{"status", 422}, {"body", {{"code", "validation.failed"}, {"message", "Неверный токен"}}}},
                    false},
        RefreshCase{"geo_block_html_403", {{"kind", "page"}, {"status", 403}}, false},
        RefreshCase{"json_503", {{"status", 503}}, false},
        RefreshCase{"too_many_429", {{"status", 429}, {"headers", {{"Retry-After", 1}}}}, false},
        RefreshCase{"proxy_html_502",
                    {{"status", 502}, {"body", "<html><body>502 Bad Gateway</body></html>"},
                     {"content_type", "text/html"}},
                    false},
        RefreshCase{"no_answer", {{"kind", "drop"}}, false}),
    [](const ::testing::TestParamInfo<RefreshCase>& info) { return info.param.name; });

// «Мой налог» refuses an income whose request time falls in the same second as another's: a queue
// waiting at once goes out one income a second, each once, none failed.
TEST_F(RoughServices, RequestTimesNeverShareASecond) {
  sandbox.config({{"repeat_refusal", "request_time"}});
  auto receipts = add({{"second-1", "Урок (очередь) 1", 100},
                       {"second-2", "Урок (очередь) 2", 200},
                       {"second-3", "Урок (очередь) 3", 300},
                       {"second-4", "Урок (очередь) 4", 400}});
  start_agent();
  ASSERT_TRUE(wait_reported(receipts, 60s));
  expect_outcomes(receipts);
  std::set<std::string> seconds;
  const Json state = sandbox.state();
  for (const auto& i : state["incomes"]) seconds.insert(i["body"]["requestTime"].get<std::string>());
  EXPECT_EQ(seconds.size(), receipts.size());
}

// The answer is lost after «Мой налог» registered the income, and its list shows it only 45 s
// later, after the absence was "proven" (about 30 s after the request here): the income sent again is refused as a repeat
// ("receipt.duplication"). That refusal is looked up, not reported: the income is found and reported.
TEST_F(RoughServices, ARepeatRefusalIsLookedUpNotFailed) {
  sandbox.config({{"repeat_refusal", "income"}, {"list_lag_ms", 45000}});
  lose_first_income_answer();
  auto receipts = add({{"repeat-1", "Консультация (повтор)", 1800}});
  start_agent();
  after_first_income_clear_faults();
  ASSERT_TRUE(wait_reported(receipts, 90s));
  expect_outcomes(receipts);
  EXPECT_GE(requests(sandbox.state(), "income"), 2) << "never sent again: the case proves nothing";
  EXPECT_NE(agent_log().find("принял его за повтор"), std::string::npos);
}

// The cabinet asks for 1234.225 ₽; «Мой налог» keeps kopecks and would register 1234.23. Were it
// sent and its answer lost, the look-up would search for what was asked, find nothing, prove
// absence and send it again. An amount that is not a whole number of kopecks is claimed and
// reported failed "bad_amount" without anything sent to «Мой налог».
TEST_F(RoughServices, AFractionOfAKopeckIsNeverSent) {
  lose_first_income_answer();
  auto receipts = add({{"kopeck-1", "Консультация (доля копейки)", 1234.225, "failed:bad_amount"}});
  start_agent();
  ASSERT_TRUE(wait_reported(receipts, 120s));
  expect_outcomes(receipts);
  EXPECT_EQ(requests(sandbox.state(), "income"), 0);
}

// Somebody else's page answers the income for 4 s: an access-denied page, a redirect to a
// maintenance page, a maintenance page with 200. Nothing is failed, the session stays, and each
// receipt is issued once; the 200, which may have reached «Мой налог», is looked up first.
class ForeignPages : public RoughServices, public ::testing::WithParamInterface<int> {};

TEST_P(ForeignPages, FailNothing) {
  sandbox.config({{"repeat_refusal", "both"}});
  sandbox.fault("income", {{"kind", "page"}, {"status", GetParam()}, {"for_ms", 4000}});
  auto receipts = add({{"page-1", "Перевод (чужая страница) 1", 1100}, {"page-2", "Перевод (чужая страница) 2", 1200}});
  start_agent();
  ASSERT_TRUE(wait_reported(receipts, 90s));
  expect_outcomes(receipts);
  EXPECT_TRUE(vault::load(vault::SESSION));
}

INSTANTIATE_TEST_SUITE_P(Statuses, ForeignPages, ::testing::Values(403, 302, 200));

// The list gives 50 a page with hasMore; 60 incomes are newer than the one whose answer was lost:
// it is on the second page, found there, and never sent again.
TEST_F(RoughServices, AShortPageIsNotTheLast) {
  sandbox.config({{"list_page_max", 50}});
  Json session = sandbox.session("device-shop");
  http::Session h;
  const long long now = std::time(nullptr);
  for (int i = 0; i < 60; ++i) {
    Json body{{"operationTime", msk_time(now - 60 * i)},
              {"requestTime", msk_time(now - 60 * i)},
              {"services", Json::array({Json{{"name", "Продажа в магазине " + std::to_string(i)}, {"amount", 10.0}, {"quantity", 1}}})},
              {"totalAmount", 10.0},
              {"client", Json{{"incomeType", "FROM_INDIVIDUAL"}}},
              {"paymentType", "WIRE"},
              {"ignoreMaxTotalIncomeRestriction", false}};
    auto answer = h.request("POST", sandbox.npd_url() + "/api/v1/income",
                            {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + session["token"].get<std::string>()}},
                            body.dump(), std::chrono::seconds(10));
    ASSERT_EQ(answer.status, 200) << answer.body;
  }
  const int before = requests(sandbox.state(), "income");
  lose_first_income_answer();
  sandbox.add_receipts(Json::array(
      {Json{{"id", "page2-1"}, {"amount", 2500}, {"description", "Разработка сайта (вторая страница)"},
            {"paid_at", msk_time(now - 7200)}}}));
  start_agent();
  after_first_income_clear_faults();
  ASSERT_TRUE(test::eventually([&] { return !taken(sandbox.state(), "page2-1").is_null(); }, 90s, 200ms));
  std::this_thread::sleep_for(3s);
  Json state = sandbox.state();
  std::vector<std::string> mine;
  for (const auto& i : state["incomes"])
    if (i["body"]["services"][0]["name"] == "Разработка сайта (вторая страница)") mine.push_back(i["uuid"]);
  ASSERT_EQ(mine.size(), 1u) << "incomes in «Мой налог»";
  EXPECT_EQ(taken(state, "page2-1")["provider_id"], mine[0]);
  EXPECT_EQ(requests(state, "income"), before + 1);
}

// A paid_at without an offset, which «Мой налог» reads as UTC: the income whose answer was lost is
// found under that reading and never sent again; the log says which reading matched.
TEST_F(RoughServices, ANaivePaidAtIsFoundInEitherReading) {
  sandbox.config({{"naive_times", "utc"}});
  lose_first_income_answer();
  std::string paid_at = msk_time(std::time(nullptr) - 3600).substr(0, 19);  // the digits, no offset
  sandbox.add_receipts(Json::array(
      {Json{{"id", "naive-1"}, {"amount", 700}, {"description", "Урок (время без пояса)"}, {"paid_at", paid_at}}}));
  std::vector<Receipt> receipts{{"naive-1", "Урок (время без пояса)", 700}};
  start_agent();
  after_first_income_clear_faults();
  ASSERT_TRUE(wait_reported(receipts, 90s));
  expect_outcomes(receipts);
  EXPECT_EQ(requests(sandbox.state(), "income"), 1);
  EXPECT_NE(agent_log().find("прочитанное как UTC"), std::string::npos);
}

// Annulments asked while «Мой налог» is away (no connection, 503, 429, somebody else's page): none
// is reported failed; each is annulled once it answers again, and reported annulled once.
struct AnnulCase {
  std::string name;
  Json fault;  // on the cancel endpoint; null: «Мой налог» not listening
};

void PrintTo(const AnnulCase& c, std::ostream* os) { *os << c.name; }

class AnnulmentOutages : public RoughServices, public ::testing::WithParamInterface<AnnulCase> {};

TEST_P(AnnulmentOutages, RideItOut) {
  auto receipts = add({{"annul-1", "Возврат (сбой) 1", 300}, {"annul-2", "Возврат (сбой) 2", 400}});
  start_agent();
  ASSERT_TRUE(wait_reported(receipts, 30s));
  const AnnulCase& c = GetParam();
  if (c.fault.is_null()) {
    sandbox.post("/_sandbox/npd-listener", {{"listening", false}, {"for_ms", 4000}});
  } else {
    Json fault = c.fault;
    fault["for_ms"] = 4000;
    sandbox.fault("cancel", fault);
  }
  Json state = sandbox.state();
  for (const auto& r : receipts)
    sandbox.post("/_sandbox/cancellations", Json{{"id", r.id}, {"provider_id", taken(state, r.id)["provider_id"]}});
  auto annulled = [&] {
    Json s = sandbox.state();
    for (const auto& r : receipts) {
      auto it = s["cancel_results"].find(r.id);
      if (it == s["cancel_results"].end()) return false;
      bool ok = false;
      for (std::size_t i = 0; i < (*it)["statuses"].size(); ++i) ok = ok || (*it)["statuses"][i] == 200;
      if (!ok) return false;
    }
    return true;
  };
  ASSERT_TRUE(test::eventually(annulled, 60s, 200ms));
  state = sandbox.state();
  for (const auto& r : receipts) {
    SCOPED_TRACE(r.id);
    for (const auto& body : state["cancel_results"][r.id]["bodies"]) EXPECT_EQ(body, (Json{{"status", "canceled"}}));
  }
  for (const auto& i : state["incomes"]) EXPECT_TRUE(i["annulled"].get<bool>()) << i["uuid"];
  EXPECT_TRUE(vault::load(vault::SESSION));
}

INSTANTIATE_TEST_SUITE_P(
    Outages, AnnulmentOutages,
    ::testing::Values(AnnulCase{"no_connection", Json()},
                      AnnulCase{"unavailable_503", {{"status", 503}}},
                      AnnulCase{"too_many_429", {{"status", 429}, {"body", {{"code", "too.many.requests"}}}}},
                      AnnulCase{"geo_block_html_403", {{"kind", "page"}, {"status", 403}}}),
    [](const ::testing::TestParamInfo<AnnulCase>& info) { return info.param.name; });

// Annulments that «Мой налог» keeps answering with its JSON 500 «Внутренняя ошибка» (which it also
// answers to some client errors) among four, each its own: the others are annulled and reported
// in the cycle that is asked them; each poisoned one is asked again, and looked for among the
// annulled incomes, only as often as its own ladder allows, and is not given up early. «Мой налог»
// answers everything else, so it is never taken for down: an answer that says something of its
// job (an annulment done, a list read) comes between any two that say nothing.
struct PoisonedCase {
  std::string name;
  std::vector<int> poisoned;  // positions among the four
};

void PrintTo(const PoisonedCase& c, std::ostream* os) { *os << c.name; }

class PoisonedAnnulments : public RoughServices, public ::testing::WithParamInterface<PoisonedCase> {};

TEST_P(PoisonedAnnulments, HoldUpNoOther) {
  auto receipts = add({{"refund-1", "Возврат (отказ 500) 1", 510}, {"refund-2", "Возврат (отказ 500) 2", 520},
                       {"refund-3", "Возврат (отказ 500) 3", 530}, {"refund-4", "Возврат (отказ 500) 4", 540}});
  start_agent();
  ASSERT_TRUE(wait_reported(receipts, 30s));
  std::vector<Receipt> poisoned, others;
  std::vector<std::string> uuids;
  for (std::size_t i = 0; i < receipts.size(); ++i) {
    const bool bad = std::count(GetParam().poisoned.begin(), GetParam().poisoned.end(), static_cast<int>(i)) > 0;
    (bad ? poisoned : others).push_back(receipts[i]);
    if (bad) uuids.push_back(taken(sandbox.state(), receipts[i].id)["provider_id"]);
  }
  for (const auto& uuid : uuids)
    sandbox.fault("cancel", {{"status", 500},
                             {"body", {{"code", "internal.error"}, {"message", "Внутренняя ошибка. Попробуйте еще раз"}}},
                             {"match", uuid},
                             {"times", 1000000}});
  const Json before = sandbox.state();
  const auto asked_at = std::chrono::steady_clock::now();
  ask_annulments(receipts);
  Json done;
  ASSERT_TRUE(test::eventually(
      [&] {
        done = sandbox.state();
        return std::all_of(others.begin(), others.end(),
                           [&](const Receipt& r) { return !taken(done, r.id, "cancel_results").is_null(); });
      },
      30s, 20ms))
      << "the others were never annulled";
  EXPECT_LE(requests(done, "pending"), requests(before, "pending") + 2) << "the others waited for cycles";
  for (const auto& r : others) EXPECT_EQ(taken(done, r.id, "cancel_results"), (Json{{"status", "canceled"}})) << r.id;

  const auto window = 20s;
  std::this_thread::sleep_until(asked_at + window);
  const Json after = sandbox.state();
  const int list_reads = requests(after, "incomes") - requests(before, "incomes");
  const int cycles = requests(after, "pending") - requests(before, "pending");
  for (std::size_t i = 0; i < poisoned.size(); ++i) {
    SCOPED_TRACE(poisoned[i].id);
    const int tries = fault_hits(after, "cancel", uuids[i]);
    EXPECT_GE(tries, 2) << "never asked again";
    EXPECT_LE(tries, ladder_allows(window)) << "cancel requests over " << cycles << " cycles";
    EXPECT_TRUE(after["cancel_results"].find(poisoned[i].id) == after["cancel_results"].end())
        << "given up long before its bound: " << after["cancel_results"][poisoned[i].id];
  }
  EXPECT_LE(list_reads, static_cast<int>(poisoned.size()) * ladder_allows(window))
      << "list reads over " << cycles << " cycles";
  for (const auto& i : after["incomes"])
    EXPECT_EQ(i["annulled"].get<bool>(), std::find(uuids.begin(), uuids.end(), i["uuid"]) == uuids.end()) << i["uuid"];
  EXPECT_EQ(log_line("не отвечает"), "") << "«Мой налог» was said not to answer";
}

INSTANTIATE_TEST_SUITE_P(Among4, PoisonedAnnulments,
                         ::testing::Values(PoisonedCase{"the_first", {0}}, PoisonedCase{"the_first_and_the_third", {0, 2}}),
                         [](const ::testing::TestParamInfo<PoisonedCase>& info) { return info.param.name; });

// One receipt whose income a filter in front of «Мой налог» answers with an HTML 403 every time
// (it trips on the description), first of four: the other three are issued and reported in the
// first cycle; the blocked one is sent again only as often as its own ladder allows, and the
// income list is not read for it each cycle.
TEST_F(RoughServices, OneReceiptBlockedByAPageHoldsUpNoOther) {
  sandbox.fault("income", {{"kind", "page"}, {"status", 403}, {"match", "Курс «Стоп»"}, {"for_ms", 600000}});
  auto receipts = add({{"blocked-1", "Курс «Стоп» (фильтр)", 990},
                       {"blocked-2", "Курс английского 2", 1010},
                       {"blocked-3", "Курс английского 3", 1020},
                       {"blocked-4", "Курс английского 4", 1030}});
  const std::vector<Receipt> others(receipts.begin() + 1, receipts.end());
  const auto started = std::chrono::steady_clock::now();
  start_agent();
  Json done;
  ASSERT_TRUE(test::eventually(
      [&] {
        done = sandbox.state();
        return std::all_of(others.begin(), others.end(), [&](const Receipt& r) { return !taken(done, r.id).is_null(); });
      },
      30s, 20ms))
      << "the others were never issued";
  EXPECT_LE(requests(done, "pending"), 2) << "the others waited for cycles";

  const auto window = 20s;
  std::this_thread::sleep_until(started + window);
  const Json after = sandbox.state();
  const int tries = fault_hits(after, "income"), cycles = requests(after, "pending");
  EXPECT_GE(tries, 2) << "never sent again";
  EXPECT_LE(tries, ladder_allows(window)) << "income requests over " << cycles << " cycles";
  EXPECT_LE(requests(after, "incomes"), ladder_allows(window)) << "list reads over " << cycles << " cycles";
  EXPECT_TRUE(taken(after, "blocked-1").is_null()) << "given up long before its bound";
  expect_outcomes(others, 0ms);
  EXPECT_EQ(log_line("не отвечает"), "") << "«Мой налог» was said not to answer";
}

// An annulment carried out whose answer never came back (the connection dropped, the answer came
// after the time-out, a gateway's 502), or one the seller made in «Мой налог» by hand first: asked
// again, «Мой налог» refuses it with the code "receipt.already.canceled" and a message without
// «аннул» («Чек с таким ID уже сторнирован»). It is reported canceled, never failed.
struct LostAnnulment {
  std::string name;
  Json fault;  // on the cancel endpoint; null: annulled by hand before the cabinet asks
};

void PrintTo(const LostAnnulment& c, std::ostream* os) { *os << c.name; }

class AnnulmentAnswers : public RoughServices, public ::testing::WithParamInterface<LostAnnulment> {};

TEST_P(AnnulmentAnswers, AnAnnulledReceiptIsReportedCanceled) {
  auto receipts = add({{"gone-1", "Возврат (ответ потерян)", 640}});
  start_agent();
  ASSERT_TRUE(wait_reported(receipts, 30s));
  const std::string uuid = taken(sandbox.state(), "gone-1")["provider_id"];
  if (GetParam().fault.is_null()) {
    const Json session = sandbox.session("device-by-hand");
    http::Session h;
    const Json body{{"operationTime", msk_now()}, {"requestTime", msk_now()}, {"receiptUuid", uuid},
                    {"comment", "Возврат средств"}, {"partnerCode", nullptr}};
    auto answer = h.request("POST", sandbox.npd_url() + "/api/v1/cancel",
                            {{"Content-Type", "application/json"},
                             {"Authorization", "Bearer " + session["token"].get<std::string>()}},
                            body.dump(), std::chrono::seconds(10));
    ASSERT_EQ(answer.status, 200) << answer.body;
  } else {
    sandbox.fault("cancel", GetParam().fault);
  }
  ask_annulments(receipts);
  ASSERT_TRUE(test::eventually([&] { return !taken(sandbox.state(), "gone-1", "cancel_results").is_null(); }, 60s, 100ms));
  std::this_thread::sleep_for(2s);  // a second report would come meanwhile
  const Json state = sandbox.state();
  for (const auto& body : state["cancel_results"]["gone-1"]["bodies"]) EXPECT_EQ(body, (Json{{"status", "canceled"}}));
  EXPECT_GE(requests(state, "cancel"), 1) << "never asked: the case proves nothing";
  ASSERT_EQ(state["incomes"].size(), 1u);
  EXPECT_TRUE(state["incomes"][0]["annulled"].get<bool>());
}

INSTANTIATE_TEST_SUITE_P(
    Lost, AnnulmentAnswers,
    ::testing::Values(LostAnnulment{"dropped_after", {{"kind", "drop"}, {"after", true}}},
                      LostAnnulment{"answered_after_the_timeout", {{"kind", "delay"}, {"after", true}, {"delay_ms", 20000}}},
                      LostAnnulment{"gateway_502_after",
                                    {{"status", 502}, {"after", true}, {"content_type", "text/html"},
                                     {"body", "<html><body>502 Bad Gateway</body></html>"}}},
                      LostAnnulment{"annulled_by_hand", Json()}),
    [](const ::testing::TestParamInfo<LostAnnulment>& info) { return info.param.name; });

// A maintenance: «Мой налог» answers every income for 5 s in its JSON with something that is no
// refusal of the receipt («Не найдено» with a 404, as it has answered in production; a notice of
// works; a status its table does not name). No receipt fails; afterwards each is issued once.
struct Maintenance {
  std::string name;
  Json fault;  // on the income endpoint, for a while
};

void PrintTo(const Maintenance& c, std::ostream* os) { *os << c.name; }

class MaintenanceAnswers : public RoughServices, public ::testing::WithParamInterface<Maintenance> {};

TEST_P(MaintenanceAnswers, FailNoSale) {
  Json fault = GetParam().fault;
  fault["for_ms"] = 5000;
  sandbox.fault("income", fault);
  auto receipts = add({{"works-1", "Урок (техработы) 1", 310}, {"works-2", "Урок (техработы) 2", 320},
                       {"works-3", "Урок (техработы) 3", 330}});
  start_agent();
  ASSERT_TRUE(test::eventually([&] { return requests(sandbox.state(), "income") >= 1; }, 30s, 20ms));
  ASSERT_GE(fault_hits(sandbox.state(), "income"), 1) << "the first income came after the maintenance";
  ASSERT_TRUE(wait_reported(receipts, 120s));
  expect_outcomes(receipts);
}

INSTANTIATE_TEST_SUITE_P(
    Works, MaintenanceAnswers,
    ::testing::Values(
        Maintenance{"not_found_404", {{"status", 404}, {"body", {{"code", "not.found"}, {"message", "Не найдено"}}}}},
        Maintenance{"works_notice_400",
                    {{"status", 400},
                     {"body", {{"code", "maintenance"}, {"message", "Ведутся технические работы, попробуйте позже"}}}}},
        Maintenance{"not_allowed_405",
                    {{"status", 405}, {"body", {{"code", "method.not.allowed"}, {"message", "Method Not Allowed"}}}}},
        Maintenance{"gone_410", {{"status", 410}, {"body", {{"code", "gone"}, {"message", "Ресурс недоступен"}}}}}),
    [](const ::testing::TestParamInfo<Maintenance>& info) { return info.param.name; });
