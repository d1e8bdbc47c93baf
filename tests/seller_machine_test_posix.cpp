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
#include "support/folder_watch.h"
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
#include <map>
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
  // Waits until the agent has asked the cabinet `n` more times: that many cycles went by. A cycle
  // that can keep nothing sends its heartbeat alone.
  void cycles(int n, const char* endpoint = "pending") {
    const int from = requests(sandbox.state(), endpoint);
    ASSERT_TRUE(test::eventually([&] { return requests(sandbox.state(), endpoint) >= from + n; }, 30s, 50ms));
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

// The power goes while the income request waits for its answer («Мой налог» registered it), and
// the rename of in-flight.json had reached the disk but not its data: the file is empty. The
// cabinet offers the receipt again and takes its claim again. The empty file is damaged, not
// absent: it is set aside, and the receipt is found in the list, never sent again.
TEST_F(SellerMachine, AnEmptyInFlightFileIsDamagedNotAbsent) {
  sandbox.config({{"reoffer_claimed", true}, {"reclaim_ok", true}});
  sandbox.fault("income", lost_answer());
  auto receipts = add({{"cut-1", "Консультация (отключение питания)", 2400}});
  start_agent();
  ASSERT_TRUE(test::eventually([&] { return sandbox.state()["incomes"].size() == 1 && posting("cut-1"); }, 30s, 10ms));
  power_cut();
  sandbox.post("/_sandbox/faults", {{"clear", true}});
  empty_file("in-flight.json");
  start_agent();
  ASSERT_TRUE(wait_reported(receipts, 60s));
  expect_issued_once(receipts);
  auto aside = set_aside("in-flight");
  ASSERT_EQ(aside.size(), 1u) << "the empty file was not set aside";
  EXPECT_EQ(std::filesystem::file_size(aside[0]), 0u);
}

// A registered report waits in the outbox (the cabinet's result endpoint failing) when the power
// goes, and outbox.json is left empty. The cabinet, which has no result, offers the job again:
// the empty outbox is set aside and the report reaches the cabinet, with the one income's id.
TEST_F(SellerMachine, AnEmptyOutboxIsDamagedNotAbsent) {
  sandbox.config({{"reoffer_claimed", true}});
  sandbox.fault("result", {{"status", 500}, {"for_ms", 600000}});
  auto receipts = add({{"box-1", "Разработка логотипа (отчёт в очереди)", 5100}});
  start_agent();
  ASSERT_TRUE(test::eventually(
      [&] {
        return requests(sandbox.state(), "result") >= 1 && !remembered("box-1").is_null() &&
               files::read(data("outbox.json")).value_or("").find("box-1") != std::string::npos;
      },
      30s, 20ms));
  power_cut();
  sandbox.post("/_sandbox/faults", {{"clear", true}});
  empty_file("outbox.json");
  start_agent();
  EXPECT_TRUE(wait_reported(receipts, 30s)) << "the report never reached the cabinet";
  expect_issued_once(receipts);
  auto aside = set_aside("outbox");
  ASSERT_EQ(aside.size(), 1u) << "the empty outbox was not set aside";
  EXPECT_EQ(std::filesystem::file_size(aside[0]), 0u);
}

// The wall clock jumps right after an income request whose answer was lost, while «Мой налог»
// lists the income only 55 s after registering it. Forward an hour, the proof of absence must not
// pass at once; back a day, it must not wait for the clock to come back: one income, reported.
struct ClockJump {
  std::string name;
  double seconds;
};

void PrintTo(const ClockJump& c, std::ostream* os) { *os << c.name; }

class ClockSetByHand : public SellerMachine, public ::testing::WithParamInterface<ClockJump> {};

TEST_P(ClockSetByHand, ProvesAbsenceInRunningTime) {
  test::ScopedEnv proof_waits("KVITOR_WAIT_SCALE", std::string("0.1"));
  sandbox.config({{"list_lag_ms", 55000}});
  sandbox.fault("income", lost_answer());
  auto receipts = add({{"clock-1", "Урок гитары (часы переведены)", 1750}});
  start_agent();
  ASSERT_TRUE(test::eventually([&] { return requests(sandbox.state(), "income") >= 1; }, 30s, 5ms));
  shim.set_clock_offset(GetParam().seconds);
  ASSERT_TRUE(wait_reported(receipts, 180s));
  expect_issued_once(receipts);
  EXPECT_EQ(requests(sandbox.state(), "income"), 1) << "sent again";
}

INSTANTIATE_TEST_SUITE_P(Jumps, ClockSetByHand,
                         ::testing::Values(ClockJump{"forward_an_hour", HOUR}, ClockJump{"back_a_day", -DAY}),
                         [](const ::testing::TestParamInfo<ClockJump>& info) { return info.param.name; });

// The cabinet refused a registered report (422), so the outbox dropped it, and it keeps offering
// the job and taking its claim. A week and a day later (the memory of the report aged by hand,
// by the wall clock and in running time) the job is still not sent again: the report goes to
// the cabinet once more and the job is named in the log for the seller.
TEST_F(SellerMachine, AJobOfferedIsRememberedBeyondAWeek) {
  sandbox.config({{"reoffer_claimed", true}, {"reclaim_ok", true}});
  sandbox.fault("result", {{"status", 422}, {"for_ms", 600000}});
  auto week = add({{"week-1", "Аренда площадки (отчёт отклонён)", 8800}});
  start_agent();
  ASSERT_TRUE(test::eventually(
      [&] { return requests(sandbox.state(), "result") >= 1 && !remembered("week-1").is_null(); }, 30s, 20ms));
  cycles(3);  // offered again and again
  power_cut();
  sandbox.post("/_sandbox/faults", {{"clear", true}});
  // Eight days ago, by the wall clock and by the agent's running count.
  Json doc = file_json("in-flight.json");
  const double age = 8 * DAY;
  for (const char* list : {"reported", "taken"})
    for (auto& entry : doc[list]) {
      entry["at"] = entry["at"].get<double>() - age;
      for (const char* run : {"ran", "again"})  // the report last sent again, eight days ago too
        if (entry.contains(run)) entry[run] = entry[run].get<double>() - age;
    }
  files::write_in_place(data("in-flight.json"), doc.dump());
  const std::size_t log_at_restart = agent_log().size();
  start_agent();
  // Other sales go on meanwhile, and with them the agent's writes of its file.
  auto other = add({{"week-2", "Аренда площадки (новая продажа)", 4400}});
  ASSERT_TRUE(wait_reported(other, 30s));
  EXPECT_TRUE(wait_reported(week, 30s)) << "the report never reached the cabinet again";
  std::vector<Receipt> all = week;
  all.insert(all.end(), other.begin(), other.end());
  expect_issued_once(all);
  bool named = false;  // in a line of its own, not the one that sends its income
  std::istringstream lines(agent_log().substr(log_at_restart));
  for (std::string line; std::getline(lines, line);)
    named = named || (line.find("week-1") != std::string::npos && line.find("доход отправлен") == std::string::npos);
  EXPECT_TRUE(named) << "the job is not named for the seller";
}

// The access token expired and «Мой налог» rotates refresh tokens (the old one dies), while the
// vault's session file cannot be written. A receipt makes the agent refresh: the refreshed session
// is kept and used, the retired refresh token never goes out, the seller is never asked to log
// in, and once the disk has room the vault holds the rotated refresh token.
TEST_F(SellerMachine, AFullDiskNeverCostsTheSession) {
  start_agent();
  cycles(1);
  shim.set_disk_full(true, vault::SESSION);
  sandbox.expire_tokens();
  auto receipts = add({{"token-1", "Перевод текста (диск полон)", 3300}});
  ASSERT_TRUE(test::eventually([&] { return sandbox.state()["refreshes"].get<int>() >= 1; }, 30s, 50ms));
  EXPECT_TRUE(wait_reported(receipts, 60s)) << "work stopped with the session file";
  Json state = sandbox.state();
  EXPECT_FALSE(login_asked(state)) << "the seller was asked to log in";
  EXPECT_EQ(state["retired_refreshes"], 0) << "a retired refresh token went out";
  EXPECT_TRUE(vault::load(vault::SESSION)) << "the session was deleted";
  shim.set_disk_full(false);
  EXPECT_TRUE(test::eventually(
      [&] {
        auto session = vault::load(vault::SESSION);
        Json last = sandbox.state()["last_refresh"];
        return session && last.is_object() && json::text(*session, "refresh_token") == last["refresh_token"];
      },
      30s, 200ms))
      << "the vault does not hold the rotated refresh token";
  expect_issued_once(receipts, 0ms);
  state = sandbox.state();
  EXPECT_FALSE(login_asked(state));
  EXPECT_EQ(state["retired_refreshes"], 0);
}

// The whole data folder is full: no claim is made on a record that never reached the disk,
// nothing is sent or reported, and the log tells the seller in Russian which file could not be
// written and why (no room). An annulment asked for once the disk is full reaches «Мой налог»
// once, before the agent can know: its result cannot be kept, and until the folder takes a write
// again nothing more is asked of «Мой налог». Each line about it is logged once, and so is its
// end; once there is room again the annulment is reported and every receipt is issued exactly once.
TEST_F(SellerMachine, AFullDataFolderSendsNothingUntilThereIsRoom) {
  auto sold = add({{"full-0", "Печать баннера (до заполнения диска)", 1100}});
  start_agent();
  ASSERT_TRUE(wait_reported(sold, 30s));
  cycles(1);
  shim.set_disk_full(true);
  const std::size_t log_from = agent_log().size();
  const Json before = sandbox.state();
  sandbox.post("/_sandbox/cancellations", Json{{"id", "full-0"}, {"provider_id", taken(before, "full-0")["provider_id"]}});
  ASSERT_TRUE(test::eventually([&] { return requests(sandbox.state(), "cancel") > requests(before, "cancel"); }, 30s, 20ms));
  cycles(3, "heartbeat");
  auto receipts = add({{"full-1", "Печать баннера (диск полон) 1", 1200}, {"full-2", "Печать баннера (диск полон) 2", 1300}});
  cycles(6, "heartbeat");
  Json state = sandbox.state();
  EXPECT_EQ(state["claimed"], Json::array({"full-0"})) << "claimed on a record not on the disk";
  EXPECT_EQ(state["incomes"].size(), 1u);
  EXPECT_EQ(state["results"].size(), 1u);
  EXPECT_TRUE(state["cancel_results"].empty());
  for (const char* endpoint : {"cancel", "income", "incomes"}) {
    SCOPED_TRACE(endpoint);
    EXPECT_EQ(requests(state, endpoint) - requests(before, endpoint), endpoint == std::string("cancel") ? 1 : 0)
        << "asked of «Мой налог» while nothing could be kept";
  }
  bool told = false;
  std::map<std::string, int> said;  // the lines without their time
  std::istringstream lines(agent_log().substr(log_from));
  for (std::string line; std::getline(lines, line);) {
    const bool file = line.find("in-flight.json") != std::string::npos || line.find("outbox.json") != std::string::npos;
    told = told || (file && line.find("мест") != std::string::npos);
    ++said[line.substr(std::min<std::size_t>(16, line.size()))];
  }
  EXPECT_TRUE(told) << "no line names the file (in-flight.json, outbox.json) and the lack of space («места»)";
  int held = 0;
  for (const auto& [text, times] : said) {
    EXPECT_EQ(times, 1) << "logged again and again: " << text;
    held += text.find("чеки и аннулирования подождут") != std::string::npos;
  }
  EXPECT_EQ(held, 1) << "the log never says that «Мой налог» waits for the disk";
  shim.set_disk_full(false);
  ASSERT_TRUE(wait_reported(receipts, 60s));
  expect_issued_once(receipts);
  state = sandbox.state();
  EXPECT_EQ(state["cancel_results"]["full-0"]["bodies"][0], (Json{{"status", "canceled"}}));
  const std::string after = agent_log().substr(log_from);
  std::size_t again = 0;
  for (std::size_t at = after.find("снова записываются"); at != std::string::npos; at = after.find("снова записываются", at + 1))
    ++again;
  EXPECT_EQ(again, 1u) << "the end of the trouble is not logged once";
}

// Two sales of the same name and amount, paid three hours apart at times without an offset
// ("10:00" and "13:00"): the first's UTC reading is the second's Moscow reading, the sandbox's
// own. Both answers are lost, and «Мой налог» registers the first income only after the second.
// Each receipt is reported with its own income, and no income is sent twice.
TEST_F(SellerMachine, TwoReadingsOfANaiveTimeNeverSwapIncomes) {
  sandbox.fault("income", lost_answer(20000));
  sandbox.fault("income", lost_answer());
  const std::string day = msk_time(static_cast<long long>(real_now() - DAY)).substr(0, 10);
  const std::string name = "Урок рисования (время без пояса)";
  auto receipts = add({{"read-1", name, 900, day + "T10:00:00"}, {"read-2", name, 900, day + "T13:00:00"}});
  start_agent();
  EXPECT_TRUE(wait_reported(receipts, 60s));
  std::this_thread::sleep_for(3s);
  Json state = sandbox.state();
  EXPECT_EQ(incomes_named(state, name).size(), 2u) << "incomes in «Мой налог»";
  for (const auto& r : receipts) {
    SCOPED_TRACE("receipt " + r.id);
    std::string own;
    for (const auto& i : state["incomes"])
      if (i["body"]["operationTime"] == r.paid_at) own = i["uuid"];
    ASSERT_FALSE(own.empty()) << "its income was never registered";
    Json report = taken(state, r.id);
    EXPECT_EQ(report["status"], "registered") << report;
    EXPECT_EQ(report["provider_id"], own) << "reported with another receipt's income";
  }
}

namespace {

// Nothing in the data folder was written, made, renamed or removed, and the folder itself (".")
// did not change either: setting its rights again, even to the same ones, rewrites its inode.
void expect_untouched(const test::FolderChanges& changes, const std::string& when) {
  std::vector<std::string> files, folder;
  for (const auto& e : changes.events) (e.rfind(".: ", 0) == 0 ? folder : files).push_back(e);
  EXPECT_TRUE(files.empty()) << when << " wrote: " << changes.summary();
  EXPECT_TRUE(folder.empty()) << when << " changed the data folder itself: " << changes.summary();
}

}  // namespace

// Idle means idle: with a session and nothing to do, cycle after cycle leaves the data folder as it
// is (no outbox, in-flight, settings or vault file written, created, renamed or removed), before
// the first receipt and after it, when the in-flight file remembers what was reported. The watch
// sees the agent's own writes: the receipt's are counted.
TEST_F(SellerMachine, AnIdleCycleWritesNothing) {
  start_agent();
  cycles(2);  // the start's own writes are done
  test::FolderWatch watch(home.home());
  cycles(10);
  expect_untouched(watch.take(test::agent_log_name), "10 idle cycles");

  auto receipts = add({{"idle-1", "Консультация (между простоями)", 1900}});
  ASSERT_TRUE(wait_reported(receipts, 30s));
  cycles(2);
  test::FolderChanges receipt = watch.take(test::agent_log_name);
  RecordProperty("receipt_writes", receipt.summary());
  EXPECT_GE(receipt.writes["in-flight.json"], 1) << receipt.summary();
  EXPECT_GE(receipt.writes["outbox.json"], 1) << receipt.summary();

  cycles(10);
  expect_untouched(watch.take(test::agent_log_name), "10 idle cycles after a receipt");
  expect_issued_once(receipts, 0ms);
}
