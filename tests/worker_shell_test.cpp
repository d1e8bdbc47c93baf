// The worker as the road's shell: it drives the road through a scripted port in memory, writing
// each record before the step it guards.
#include "agent/worker.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

using namespace kvitor;
using road::Do;
using road::Happened;

namespace {

// A world in memory: the cabinet offers one receipt until its result is delivered, «Мой налог»
// answers as scripted, the files are maps, and every durable write and request is logged in order.
class ScriptedPort : public Port {
 public:
  std::vector<std::string> ops;     // "put r1 claiming", "claim r1", "income r1", ...
  std::vector<long> claims;         // the answers to come, in order (200 once they run out)
  std::vector<IssueResult> incomes_;  // likewise (registered once they run out); a lost one registered nothing
  std::map<std::string, InFlight> files;
  std::vector<std::string> reports;  // report paths in the outbox
  bool delivered = false;
  bool doubt_ = false;
  double clock = 1797325200;  // the wall clock, which the seller may set
  double tick = 1797325200;   // the monotonic one, which only moves forward
  int registered = 0;

  std::string token() override { return "t"; }
  std::optional<json::Json> session() override { return json::Json{{"inn", "770000000001"}}; }
  void save_session(const json::Json&) override { ops.push_back("session"); }
  void remove_session() override { ops.push_back("session"); }
  void connect(const std::string&) override {}
  json::Json pending() override {
    json::Json receipts = json::Json::array();
    if (!delivered) receipts.push_back({{"id", "r1"}, {"amount", "100"}, {"name", "Урок"}});
    return {{"inn", "770000000001"}, {"receipts", receipts}};
  }
  std::vector<json::Json> cancellations() override { return {}; }
  http::Response claim(const std::string& job) override {
    ops.push_back("claim " + job);
    long s = claims.empty() ? 200 : claims.front();
    if (!claims.empty()) claims.erase(claims.begin());
    if (s == 0) throw http::RequestError("lost", true);
    http::Response answer;
    answer.status = s;
    answer.body = R"({"detail": ""})";
    answer.headers["content-type"] = "application/json";
    return answer;
  }
  void heartbeat(const std::string&) override {}
  int flush() override {
    ops.push_back("flush");
    if (!reports.empty()) delivered = true;
    reports.clear();
    return 0;
  }
  void sign_in(json::Json&, std::function<void(const json::Json&)>) override {}
  IssueResult income(const Income&) override {
    ops.push_back("income r1");
    IssueResult r;
    if (!incomes_.empty()) {
      r = incomes_.front();
      incomes_.erase(incomes_.begin());
    } else {
      r.ok = true, r.provider_id = "u" + std::to_string(registered + 1);
    }
    if (r.ok) ++registered;
    return r;
  }
  IncomeList incomes(long long, long long, ReceiptType) override {
    ops.push_back("list");
    return {};  // nothing registered shows: every look-up misses
  }
  IssueResult cancel(const json::Json&) override { return {}; }
  void outbox_add(const std::string& path, const json::Ordered&, const std::string&) override {
    ops.push_back("report");
    reports.push_back(path);
  }
  int outbox_size() override { return static_cast<int>(reports.size()); }
  std::map<std::string, Outbox::Reported> outbox_reported() override { return {}; }
  bool outbox_set_aside() override { return false; }
  std::vector<InFlight> records() override {
    std::vector<InFlight> out;
    for (const auto& [path, r] : files) out.push_back(r);
    return out;
  }
  std::set<std::string> taken() override { return {}; }
  long long forgotten() override { return 0; }
  bool holds(const std::string& path) override { return files.count(path) > 0; }
  std::optional<Memory> memory(const std::string&) override { return std::nullopt; }
  void offered(const std::set<std::string>&, double) override {}
  void delivered_again(const std::string&, double) override {}
  void report_refused(const std::string&) override {}
  std::vector<std::string> outbox_refused() override { return {}; }
  void probe_folder() override {}
  long long last_request() override { return 0; }
  std::optional<Doubt> in_doubt() override {
    // A day before the first cycle, long before in running time too.
    return doubt_ ? std::optional<Doubt>(Doubt{1797325200 - 86400, -86400}) : std::nullopt;
  }
  void put(const InFlight& r) override {
    ops.push_back("put " + r.job + " " + std::string(r.stage.name()) + " " + std::to_string(r.sends));
    files[r.path] = r;
  }
  void remove(const std::string& path) override {
    ops.push_back("remove");
    files.erase(path);
  }
  void settle(const InFlight& r, const std::string&, const std::string&, const json::Ordered&) override {
    ops.push_back("settle");
    files.erase(r.path);
  }
  void add_running(double seconds) override {
    ran += seconds;
    for (auto& [path, r] : files) r.ran += seconds;
  }
  double running() override { return ran; }
  void doubt(double, double) override {}
  std::vector<Annulment> annulments() override { return {}; }
  void put_annulment(const Annulment&) override {}
  void drop_annulment(const std::string&) override {}
  double ran = 0;
  double now() override { return clock; }
  double ticks() override { return tick; }
  double request_clock() override { return clock; }
  void sleep(double seconds) override { clock += seconds, tick += seconds; }
};

IssueResult lost() {
  IssueResult r;
  r.uncertain = r.unreachable = true;
  r.error = "network";
  return r;
}

}  // namespace

// The stage is on disk before the step it guards: before every claim the record was last
// written "claiming", before every income request "posting" with that send counted.
TEST(Road, TheStageIsWrittenBeforeTheStepItGuards) {
  struct Case {
    const char* what;
    std::vector<long> claims;  // 0: the answer lost
    std::vector<IssueResult> incomes;
    bool doubt;
    int cycles;
  } cases[] = {
      {"claimed and registered", {}, {}, false, 1},
      {"the claim's answer lost, claimed again", {0, 200}, {}, false, 2},
      {"the claim failing, then ours", {503, 200}, {}, false, 2},
      {"the income's answer lost, proven absent, sent again", {}, {lost()}, false, 6},
      {"«Мой налог» down before it arrived, sent later", {}, {[] {
         IssueResult r;
         r.unreachable = true;
         r.error = "fns_503";
         return r;
       }()},
       false, 3},
      {"what was reported may be forgotten: looked up twice first", {}, {}, true, 2},
  };
  for (const auto& c : cases) {
    auto port = std::make_shared<ScriptedPort>();
    port->claims = c.claims;
    port->incomes_ = c.incomes;
    port->doubt_ = c.doubt;
    Worker w(port);
    for (int i = 0; i < c.cycles; ++i) {
      w.cycle();
      port->clock += 3600;  // an hour between cycles: past every proof's wait
      port->tick += 3600;
    }
    std::string stage;  // as the record was last written
    int sends = 0, claims = 0, incomes = 0;
    for (const auto& op : port->ops) {
      if (op.rfind("put r1 ", 0) == 0) {
        std::istringstream in(op.substr(7));
        in >> stage >> sends;
      } else if (op == "claim r1") {
        ++claims;
        EXPECT_EQ(stage, "claiming") << c.what;
      } else if (op == "income r1") {
        ++incomes;
        EXPECT_EQ(stage, "posting") << c.what;
        EXPECT_GE(sends, 1) << c.what << ": the send counted before it leaves";
      }
    }
    EXPECT_EQ(claims, c.claims.empty() ? 1 : static_cast<int>(c.claims.size())) << c.what;
    EXPECT_GE(incomes, 1) << c.what;
    EXPECT_TRUE(port->files.empty()) << c.what << ": settled in the end";
    EXPECT_EQ(port->registered, 1) << c.what << ": one income for one receipt";
  }
}

// A clock set back while «Мой налог» was down does not hold the receipts until it comes back.
TEST(Road, AClockSetBackDoesNotProlongTheWaitForMojNalog) {
  for (double back : {0.0, 3 * 86400.0}) {
    auto port = std::make_shared<ScriptedPort>();
    IssueResult down;
    down.unreachable = true;
    down.error = "network";
    port->incomes_ = {down};
    Worker w(port);
    w.cycle();  // claimed; «Мой налог» down before the income arrived
    port->clock += 3600 - back;
    port->tick += 3600;
    w.cycle();
    EXPECT_EQ(port->registered, 1) << "set back by " << back << " s";
  }
}
