// A seller's computer: power cuts, clocks set by hand, full disks, odd cabinets. The built
// kvitor-agent runs against kvitor-sandbox with the fault shim preloaded (support/fault_shim.h):
// the test sets its wall clock and fills its disk while it runs, and crafts its files between
// runs. Each case ends the way a seller needs it to: one income per receipt, each reported with
// its own income, nothing lost to a file or a clock.
//
// Time is shrunk as in rough_services: request time-outs tenfold (a request may still be working
// 18 s after it went out: three exchanges of twice the 3 s time-out), the agent's waits fiftyfold
// (the cycle is 0.6 s, the look-ups that prove an absence come 2.4 s and 12 s after a request's
// latest end) or, where a case needs the list to lag longer than a shortcut would trust, tenfold
// (12 s and 60 s).
#include "agent/fns.h"
#include "agent/paths.h"
#include "agent/vault.h"
#include "platform/files.h"
#include "support/eventually.h"
#include "support/fault_shim.h"
#include "support/sandbox.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

using namespace kvitor;
using namespace std::chrono_literals;
using json::Json;

namespace {

const std::string AGENT = KVITOR_BUILD_DIR "/kvitor-agent";
constexpr double HOUR = 3600, DAY = 24 * HOUR;

struct Receipt {
  std::string id, name;
  double amount;
  Json paid_at = Json();  // null: the sandbox's default, now with an offset
};

class SellerMachine : public ::testing::Test {
 protected:
  test::TempHome home;
  test::Sandbox sandbox;
  test::ScopedEnv url{"KVITOR_URL", sandbox.agent_url()};
  test::ScopedEnv npd{"NPD_BASE_URL", sandbox.npd_url()};
  test::ScopedEnv timeouts{"KVITOR_TIMEOUT_SCALE", std::string("0.1")};
  test::ScopedEnv waits{"KVITOR_WAIT_SCALE", std::string("0.02")};
  test::FaultShim shim{home.path() / "fault-shim", home.home()};
  pid_t agent = -1;
  int runs = 0;

  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    vault::save(vault::AGENT_TOKEN, sandbox.token());
    vault::save(vault::SESSION, sandbox.session("device-seller"));
  }
  void TearDown() override {
    power_cut();
    if (!HasFailure()) return;
    std::string files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home.home(), ec))
      files += e.path().filename().string() + " (" + std::to_string(e.is_regular_file() ? e.file_size() : 0) + ")\n";
    std::printf("--- agent.log ---\n%s\n--- data folder ---\n%s--- in-flight.json ---\n%s\n--- sandbox ---\n%s\n",
                agent_log().c_str(), files.c_str(), files::read(data("in-flight.json")).value_or("").c_str(),
                sandbox.state().dump(1).substr(0, 20000).c_str());
  }

  // The agent as a seller starts it, on the shim; its output goes to a file beside the data folder.
  void start_agent() {
    const std::string out = test::utf8(home.path() / ("agent-" + std::to_string(++runs) + ".out"));
    std::vector<std::string> env = shim.child_env();  // made before the fork: the child only puts them
    agent = fork();
    if (agent == 0) {
      int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 1);
      dup2(fd, 2);
      for (auto& e : env) putenv(e.data());
      execl(AGENT.c_str(), AGENT.c_str(), "--minimized", nullptr);
      _exit(127);
    }
    ASSERT_GT(agent, 0);
  }
  // The power goes: nothing of a stop is left to chance.
  void power_cut() {
    if (agent <= 0) return;
    kill(agent, SIGKILL);
    waitpid(agent, nullptr, 0);
    agent = -1;
  }

  std::filesystem::path data(const std::string& name) const { return home.home() / name; }
  std::string agent_log() { return files::read(log_file()).value_or(""); }
  Json file_json(const std::string& name) {
    auto text = files::read(data(name));
    auto doc = text ? json::parse(*text) : std::nullopt;
    return doc ? *doc : Json();
  }
  // What a power cut leaves when the rename reached the disk and the data did not.
  void empty_file(const std::string& name) {
    ASSERT_TRUE(std::filesystem::exists(data(name))) << name;
    std::filesystem::resize_file(data(name), 0);
  }
  // Files set aside beside `stem`.json: "<stem>.broken-<date>-<time>.json".
  std::vector<std::filesystem::path> set_aside(const std::string& stem) {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(home.home())) {
      const std::string name = e.path().filename().string();
      if (name.rfind(stem + ".broken-", 0) == 0 && e.path().extension() == ".json") found.push_back(e.path());
    }
    return found;
  }
  // The in-flight file's memory of `job` as a report: its entry in "reported", or null.
  Json remembered(const std::string& job) {
    Json doc = file_json("in-flight.json");
    if (doc.is_object() && doc.contains("reported"))
      for (const auto& r : doc["reported"])
        if (r.value("job", "") == job) return r;
    return Json();
  }
  bool posting(const std::string& job) {
    Json doc = file_json("in-flight.json");
    if (doc.is_object() && doc.contains("records"))
      for (const auto& r : doc["records"])
        if (r.value("job", "") == job && r.value("stage", "") == "posting") return true;
    return false;
  }

  std::vector<Receipt> add(std::vector<Receipt> receipts) {
    Json jobs = Json::array();
    for (const auto& r : receipts) {
      Json job{{"id", r.id}, {"amount", r.amount}, {"description", r.name}};
      if (!r.paid_at.is_null()) job["paid_at"] = r.paid_at;
      jobs.push_back(job);
    }
    sandbox.add_receipts(jobs);
    return receipts;
  }
  static int requests(const Json& state, const char* endpoint) { return state["requests"].value(endpoint, 0); }
  // Waits until the agent has asked the cabinet `n` more times: that many cycles went by.
  void cycles(int n) {
    const int from = requests(sandbox.state(), "pending");
    ASSERT_TRUE(test::eventually([&] { return requests(sandbox.state(), "pending") >= from + n; }, 30s, 50ms));
  }
  // «Мой налог» registers the income at once and answers long after the client gave up.
  static Json lost_answer(long long register_after_ms = 0) {
    Json fault{{"kind", "delay"}, {"after", true}, {"delay_ms", 20000}};
    if (register_after_ms) fault["register_after_ms"] = register_after_ms;
    return fault;
  }

  // The report the service took for a receipt (answered 200), or null.
  static Json taken(const Json& state, const std::string& id) {
    auto it = state["results"].find(id);
    if (it == state["results"].end()) return Json();
    for (std::size_t i = 0; i < (*it)["statuses"].size(); ++i)
      if ((*it)["statuses"][i] == 200) return (*it)["bodies"][i];
    return Json();
  }
  static std::vector<std::string> incomes_named(const Json& state, const std::string& name) {
    std::vector<std::string> ids;
    for (const auto& i : state["incomes"])
      if (i["body"]["services"][0]["name"] == name) ids.push_back(i["uuid"]);
    return ids;
  }
  bool wait_reported(const std::vector<Receipt>& receipts, std::chrono::seconds limit) {
    return test::eventually(
        [&] {
          Json state = sandbox.state();
          for (const auto& r : receipts)
            if (taken(state, r.id).is_null()) return false;
          return true;
        },
        limit, 200ms);
  }
  // Each receipt has exactly one income of its name in «Мой налог», reported registered with its
  // id, and every report for it said so; `settle` is how long to watch for a late second income.
  void expect_issued_once(const std::vector<Receipt>& receipts, std::chrono::milliseconds settle = 3000ms) {
    std::this_thread::sleep_for(settle);
    Json state = sandbox.state();
    EXPECT_EQ(state["incomes_waiting"], 0) << "an income still to come";
    for (const auto& r : receipts) {
      SCOPED_TRACE("receipt " + r.id);
      std::vector<std::string> incomes = incomes_named(state, r.name);
      EXPECT_EQ(incomes.size(), 1u) << "incomes in «Мой налог»";
      Json report = taken(state, r.id);
      ASSERT_FALSE(report.is_null()) << "never reported";
      EXPECT_EQ(report["status"], "registered") << report;
      if (!incomes.empty()) {
        EXPECT_EQ(report["provider_id"], incomes[0]);
      }
      for (const auto& body : state["results"][r.id]["bodies"]) EXPECT_EQ(body, report) << "reported two ways";
    }
  }
  bool login_asked(const Json& state) {
    for (const auto& beat : state["heartbeats"])
      if (beat["mode"] == "login_required") return true;
    return false;
  }
};

// "dd.mm HH:MM" of every minute from `from` to `to` (Unix seconds), in local time as the log writes it.
std::set<std::string> log_minutes(double from, double to) {
  std::set<std::string> out;
  for (double t = from - 60; t <= to + 60; t += 30) {
    std::time_t s = static_cast<std::time_t>(t);
    std::tm tm{};
    localtime_r(&s, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%d.%m %H:%M", &tm);
    out.insert(buf);
  }
  return out;
}

double real_now() { return static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count()); }

}  // namespace

// The shim reaches the agent, or no case below proves anything: a clock set two days and five
// hours back shows in the request time «Мой налог» receives (system_clock) and in the log's times
// (time()); a disk full for the in-flight file keeps the agent from claiming, until it is freed.
TEST_F(SellerMachine, TheShimReachesTheAgent) {
  const double offset = -(2 * DAY + 5 * HOUR);
  shim.set_clock_offset(offset);
  const double started = real_now();
  start_agent();
  auto first = add({{"shim-1", "Консультация (часы сдвинуты)", 1500}});
  ASSERT_TRUE(wait_reported(first, 30s));
  Json state = sandbox.state();
  ASSERT_EQ(state["incomes"].size(), 1u);
  auto requested = parse_instant(state["incomes"][0]["body"]["requestTime"].get<std::string>());
  ASSERT_TRUE(requested);
  EXPECT_NEAR(static_cast<double>(*requested) / 1000, real_now() + offset, 60) << "the agent's system_clock";
  const std::string log = agent_log();
  const auto minutes = log_minutes(started + offset, real_now() + offset);
  EXPECT_TRUE(minutes.count(log.substr(0, 11))) << "the log's time() reads " << log.substr(0, 11);

  shim.set_disk_full(true, "in-flight");
  const auto before = files::read(data("in-flight.json"));
  auto second = add({{"shim-2", "Консультация (диск полон)", 1600}});
  cycles(5);
  state = sandbox.state();
  EXPECT_EQ(state["claimed"], Json::array({"shim-1"})) << "claimed with no record on the disk";
  EXPECT_EQ(files::read(data("in-flight.json")), before);
  shim.set_disk_full(false);
  ASSERT_TRUE(wait_reported(second, 30s));
}
