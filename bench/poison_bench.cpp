// Prints what one poisoned job costs the others and how often it is asked about, against
// kvitor-sandbox with the worker's own loop: one receipt among 50 whose income a filter in front
// of «Мой налог» answers with an HTML 403 every time, and one annulment among 10 that «Мой налог»
// answers with its JSON 500 «Внутренняя ошибка» every time (each first in its list). For each, the
// time until the others are done beside the same run without the poison (medians over rounds,
// side by side), then the poisoned job alone over its whole life: its requests to «Мой налог» per
// hour of the agent's running time until it ends in a result. The worker's waits are shrunk a
// thousandfold (KVITOR_WAIT_SCALE: a cycle is 30 ms, an hour 3.6 s) and times are converted back;
// the one income a second is the real one. Usage: poison_bench [rounds = 3]
#include "agent/fns.h"
#include "agent/vault.h"
#include "agent/worker.h"
#include "support/sandbox.h"
#include "support/temp_home.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace kvitor;
using json::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr double SCALE = 0.001;
const char* const BLOCKED = "Курс «Стоп»";  // the description a filter trips on

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The report the service took for a job (answered 200) from `of` ("results", "cancel_results").
Json taken(const Json& state, const std::string& id, const char* of) {
  auto it = state[of].find(id);
  if (it == state[of].end()) return Json();
  for (std::size_t i = 0; i < (*it)["statuses"].size(); ++i)
    if ((*it)["statuses"][i] == 200) return (*it)["bodies"][i];
  return Json();
}

long long requests(const Json& state, const char* endpoint) { return state["requests"].value(endpoint, 0LL); }

long long hits(const Json& state, const char* endpoint) {
  for (const auto& f : state["faults"])
    if (f["endpoint"] == endpoint) return f["hits"].get<long long>();
  return 0;
}

long long npd_requests(const Json& state) {
  long long n = 0;
  for (const char* e : {"income", "cancel", "incomes", "refresh", "taxpayer", "user"}) n += requests(state, e);
  return n;
}

// One run: a fresh data folder and sandbox, the agent signed in, its worker looping.
struct Setup {
  test::TempHome home;
  test::Sandbox sb;
  test::ScopedEnv npd{"NPD_BASE_URL", sb.npd_url()};
  Json session;
  Setup() {
    vault::save(vault::AGENT_TOKEN, sb.token());
    session = sb.session("bench-device");
    vault::save(vault::SESSION, session);
  }
  // `n` incomes registered in «Мой налог» directly, for annulments to name: their ids.
  std::vector<std::string> incomes(int n) {
    http::Session h;
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      Json body{{"operationTime", msk_now()},
                {"requestTime", msk_now()},
                {"services", Json::array({Json{{"name", "Урок " + std::to_string(i)}, {"amount", 100.0 + i}, {"quantity", 1}}})},
                {"totalAmount", 100.0 + i},
                {"client", Json{{"incomeType", "FROM_INDIVIDUAL"}}},
                {"paymentType", "WIRE"},
                {"ignoreMaxTotalIncomeRestriction", false}};
      auto answer = h.request("POST", sb.npd_url() + "/api/v1/income",
                              {{"Content-Type", "application/json"},
                               {"Authorization", "Bearer " + session["token"].get<std::string>()}},
                              body.dump(), std::chrono::seconds(10));
      ids.push_back(json::text(*json::parse(answer.body), "approvedReceiptUuid"));
    }
    return ids;
  }
  void poison_receipt() {
    sb.fault("income", {{"kind", "page"}, {"status", 403}, {"match", BLOCKED}, {"for_ms", 24LL * 3600 * 1000}});
  }
  void poison_annulment(const std::string& uuid) {
    sb.fault("cancel", {{"status", 500},
                        {"body", {{"code", "internal.error"}, {"message", "Внутренняя ошибка. Попробуйте еще раз"}}},
                        {"match", uuid},
                        {"times", 1000000000}});
  }
};

// Seconds from the worker's start until every job of `ids` has a report taken in `of`.
double until_done(Setup& s, const std::vector<std::string>& ids, const char* of) {
  Worker w(s.sb.agent_url());
  w.updates->checked_at = now_seconds();
  // Incomes go one a second by the wall clock: every run starts at the same point of a second.
  const double wall = now_seconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(std::floor(wall) + 1.05 - wall));
  const auto start = Clock::now();
  w.start();
  for (;;) {
    const Json state = s.sb.state();
    if (std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return !taken(state, id, of).is_null(); }))
      break;
    if (Clock::now() - start > 600s) return -1;
    std::this_thread::sleep_for(5ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  w.stop();
  return seconds;
}

// 50 receipts, the first one poisoned or not: the time until the other 49 are reported.
double receipts_round(bool poison) {
  Setup s;
  if (poison) s.poison_receipt();
  Json jobs = Json::array();
  std::vector<std::string> others;
  for (int i = 0; i < 50; ++i) {
    const std::string id = "r-" + std::to_string(i);
    jobs.push_back({{"id", id}, {"amount", 100 + i}, {"description", i == 0 ? std::string(BLOCKED) : "Урок " + std::to_string(i)}});
    if (i > 0) others.push_back(id);
  }
  s.sb.add_receipts(jobs);
  return until_done(s, others, "results");
}

// 10 annulments, the first one poisoned or not: the time until the other 9 are reported.
double annulments_round(bool poison) {
  Setup s;
  const std::vector<std::string> uuids = s.incomes(10);
  if (poison) s.poison_annulment(uuids[0]);
  Json asked = Json::array();
  std::vector<std::string> others;
  for (std::size_t i = 0; i < uuids.size(); ++i) {
    asked.push_back({{"id", "a-" + std::to_string(i)}, {"provider_id", uuids[i]}});
    if (i > 0) others.push_back("a-" + std::to_string(i));
  }
  s.sb.post("/_sandbox/cancellations", asked);
  return until_done(s, others, "cancel_results");
}

// The poisoned job alone until it is reported: its requests per hour of running time.
void life(bool receipt) {
  Setup s;
  std::string id;
  const char* endpoint = receipt ? "income" : "cancel";
  if (receipt) {
    s.poison_receipt();
    id = "r-0";
    s.sb.add_receipts(Json::array({Json{{"id", id}, {"amount", 100}, {"description", BLOCKED}}}));
  } else {
    const std::string uuid = s.incomes(1)[0];
    s.poison_annulment(uuid);
    id = "a-0";
    s.sb.post("/_sandbox/cancellations", Json{{"id", id}, {"provider_id", uuid}});
  }
  const Json before = s.sb.state();
  const char* of = receipt ? "results" : "cancel_results";
  Worker w(s.sb.agent_url());
  w.updates->checked_at = now_seconds();
  w.start();
  Json state, report, first_hour;
  const double cap = 2 * 24 * 3600 * SCALE;  // two days of running time: surely past any bound
  for (;;) {
    std::this_thread::sleep_for(100ms);
    state = s.sb.state();
    if (first_hour.is_null() && w.in_flight->running() >= 3600 * SCALE) first_hour = state;
    report = taken(state, id, of);
    if (!report.is_null() || w.in_flight->running() > cap) break;
  }
  const double hours = w.in_flight->running() / SCALE / 3600;
  w.stop();
  const long long asked = hits(state, endpoint), lists = requests(state, "incomes") - requests(before, "incomes");
  const long long npd = npd_requests(state) - npd_requests(before);
  std::printf("  poisoned %s: %lld %s requests (%lld in the first hour), %lld list reads, %lld «Мой налог» requests in "
              "all over %.1f h of running time: %.2f an hour; then %s\n",
              receipt ? "receipt (an HTML 403 to its income)" : "annulment (a JSON 500 to its cancel)", asked, endpoint,
              first_hour.is_null() ? asked : hits(first_hour, endpoint), lists, npd, hours, npd / hours,
              report.is_null() ? "not reported yet" : ("reported " + report.dump()).c_str());
}

void side_by_side(const char* what, int others, const std::vector<double>& with, const std::vector<double>& without) {
  const double a = median(with), b = median(without);
  std::printf("  %s: the other %d done in %.3f s with the poison, %.3f s without (%+.3f s, %+.1f cycles of %.0f ms)\n",
              what, others, a, b, a - b, (a - b) / (INTERVAL * SCALE), 1000 * INTERVAL * SCALE);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  if (rounds < 1) return 2;
  setenv("KVITOR_WAIT_SCALE", std::to_string(SCALE).c_str(), 1);  // before the worker reads it
  http::global_init();

  std::vector<double> receipts_with, receipts_without, annul_with, annul_without;
  for (int round = 0; round < rounds; ++round) {
    // Alternated, so that a drift of the machine weighs on both alike.
    receipts_with.push_back(receipts_round(true));
    receipts_without.push_back(receipts_round(false));
    annul_with.push_back(annulments_round(true));
    annul_without.push_back(annulments_round(false));
  }
  std::printf("one poisoned job among many (waits shrunk x%g: a cycle is %.0f ms; medians of %d rounds):\n", SCALE,
              1000 * INTERVAL * SCALE, rounds);
  side_by_side("receipts (1 poisoned among 50)", 49, receipts_with, receipts_without);
  side_by_side("annulments (1 poisoned among 10)", 9, annul_with, annul_without);
  life(true);
  life(false);
  return 0;
}
