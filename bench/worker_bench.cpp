// Prints, for N receipts waiting at once, issued in one cycle against kvitor-sandbox: requests per
// receipt, new TCP connections per origin, and the cycle's time beside its floor. No two income
// requests share a request time's second, so the last of N incomes cannot go before the (N-1)th
// second after the one the cycle started in; the floor is that moment plus one receipt's three
// exchanges as a bare libcurl loop makes them in the same run. Then the data folder's writes (a
// file opened for writing and closed, counted for the file a rename put it in place of, as
// support/folder_watch.h counts them): per receipt, and per idle cycle over a day of idle cycles
// (30 s apart by the worker's clocks, run back to back), whose goal is 0.
// Usage: worker_bench [receipts] [rounds]
#include "agent/paths.h"
#include "agent/vault.h"
#include "agent/worker.h"
#include "support/folder_watch.h"
#include "support/sandbox.h"
#include "support/temp_home.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>

using namespace kvitor;
using json::Json;
using Clock = std::chrono::steady_clock;

namespace {

long long total(const Json& counts) {
  long long n = 0;
  for (const auto& [k, v] : counts.items()) n += v.get<long long>();
  return n;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The same three exchanges per receipt, through one bare libcurl handle per origin.
double bare_loop(test::Sandbox& sb, const std::vector<std::string>& ids, const std::string& token) {
  CURL* agent = curl_easy_init();
  CURL* npd = curl_easy_init();
  std::string auth = "Authorization: Bearer " + sb.token();
  std::string npd_auth = "Authorization: Bearer " + token;
  curl_slist* agent_headers = curl_slist_append(nullptr, auth.c_str());
  agent_headers = curl_slist_append(agent_headers, "Content-Type: application/json");
  curl_slist* npd_headers = curl_slist_append(nullptr, npd_auth.c_str());
  npd_headers = curl_slist_append(npd_headers, "Content-Type: application/json");
  auto post = [](CURL* h, curl_slist* headers, const std::string& url, const std::string& body) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_perform(h);
  };
  std::string income = R"({"operationTime": "2026-12-15T10:00:00+03:00", "requestTime": "2026-12-15T10:00:01+03:00", )"
                       R"("services": [{"name": "Оплата услуги", "amount": 100.0, "quantity": 1}], "totalAmount": 100.0, )"
                       R"("client": {"contactPhone": null, "displayName": null, "inn": null, "email": null, )"
                       R"("incomeType": "FROM_INDIVIDUAL"}, "paymentType": "WIRE", "ignoreMaxTotalIncomeRestriction": false})";
  auto start = Clock::now();
  for (const auto& id : ids) {
    post(agent, agent_headers, sb.agent_url() + "/api/agent/receipts/" + id + "/claim", "");
    post(npd, npd_headers, sb.npd_url() + "/api/v1/income", income);
    post(agent, agent_headers, sb.agent_url() + "/api/agent/receipts/" + id + "/result",
         R"({"status": "registered", "provider_id": "x", "receipt_url": "y"})");
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  curl_slist_free_all(agent_headers);
  curl_slist_free_all(npd_headers);
  curl_easy_cleanup(agent);
  curl_easy_cleanup(npd);
  return seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// "3.00 (in-flight.json 2.00, outbox.json 1.00)": writes per `per`, in all and per file.
std::string per_file(const std::map<std::string, long long>& writes, double per) {
  long long all = 0;
  std::string files;
  for (const auto& [name, n] : writes) {
    all += n;
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s%s %.2f", files.empty() ? "" : ", ", name.c_str(), n / per);
    files += buf;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", all / per);
  return std::string(buf) + (files.empty() ? "" : " (" + files + ")");
}

}  // namespace

int main(int argc, char** argv) {
  int receipts = argc > 1 ? std::atoi(argv[1]) : 100;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
  if (receipts < 1 || rounds < 1) return 2;
  http::global_init();
  test::TempHome home;
  test::Sandbox sb;
  test::ScopedEnv npd("NPD_BASE_URL", sb.npd_url());
  vault::save(vault::AGENT_TOKEN, sb.token());
  Json session = sb.session("bench-device");
  vault::save(vault::SESSION, session);

  std::vector<double> agent_times, bare_times, per_receipt, paced_floors;
  std::vector<long long> agent_conns, npd_conns, service_requests, npd_requests;
  test::FolderWatch watch(home.home());
  std::map<std::string, long long> receipt_writes;
  for (int round = 0; round < rounds; ++round) {
    sb.add_receipts(receipts);
    Json before = sb.state();
    Worker w(sb.agent_url());
    w.updates->checked_at = now_seconds();
    const double wall = now_seconds();
    watch.take();
    auto start = Clock::now();
    w.cycle();
    for (const auto& [name, n] : watch.take(test::agent_log_name).writes) receipt_writes[name] += n;
    paced_floors.push_back(std::floor(wall) + (receipts - 1) - wall);
    agent_times.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    Json after = sb.state();
    // A cycle's fixed requests: pending, cancellations, heartbeat.
    long long requests = total(after["requests"]) - total(before["requests"]) - 3;
    per_receipt.push_back(static_cast<double>(requests) / receipts);
    long long npd = 0, service = 0;
    for (const auto& [name, n] : after["requests"].items()) {
      long long d = n.get<long long>() - before["requests"][name].get<long long>();
      bool is_npd = name == "income" || name == "cancel" || name == "refresh" || name == "incomes" ||
                    name == "taxpayer" || name == "user";
      (is_npd ? npd : service) += d;
    }
    service_requests.push_back(service);
    npd_requests.push_back(npd);
    agent_conns.push_back(after["connections"]["agent"].get<long long>() - before["connections"]["agent"].get<long long>());
    npd_conns.push_back(after["connections"]["npd"].get<long long>() - before["connections"]["npd"].get<long long>());

    auto ids = sb.add_receipts(receipts);
    bare_times.push_back(bare_loop(sb, ids, session["token"]));
  }
  double agent = median(agent_times), bare = median(bare_times);
  std::printf("receipts per cycle: %d, rounds: %d\n", receipts, rounds);
  std::printf("requests per receipt: %.3f (goal 3)\n", median(per_receipt));
  // Per cycle of N receipts: claim and result each, plus pending, cancellations and heartbeat;
  // one income each; the look-up of lost answers costs nothing when none was lost.
  std::printf("service requests per cycle: %lld (goal 2N+3 = %d), «Мой налог» requests: %lld (goal N = %d)\n",
              *std::max_element(service_requests.begin(), service_requests.end()), 2 * receipts + 3,
              *std::max_element(npd_requests.begin(), npd_requests.end()), receipts);
  std::printf("new connections per cycle: agent origin %lld, npd origin %lld (goal 1 each)\n",
              *std::max_element(agent_conns.begin(), agent_conns.end()),
              *std::max_element(npd_conns.begin(), npd_conns.end()));
  const double pacing = median(paced_floors), floor = pacing + bare / receipts;
  std::printf("time to issue %d waiting receipts: agent %.3f s, floor %.3f s (%.3f s of one income a second + "
              "one receipt's exchanges by bare libcurl, %.1f ms; all %d: %.3f s), beyond the floor %.3f s\n",
              receipts, agent, floor, pacing, 1000 * bare / receipts, receipts, bare, agent - floor);
  std::printf("writes per receipt: %s\n", per_file(receipt_writes, static_cast<double>(receipts) * rounds).c_str());

  // A day of idle cycles: a session, nothing queued, nothing waiting.
  {
    Worker w(sb.agent_url());
    w.updates->checked_at = now_seconds();
    double ticks = steady_seconds(), wall = now_seconds();
    w.ticks = [&] { return ticks; };
    w.clock = [&] { return wall; };
    for (int i = 0; i < 2; ++i) w.cycle();  // a worker's first reading of its files
    watch.take();
    const int cycles = 24 * 3600 / INTERVAL;
    for (int i = 0; i < cycles; ++i) {
      ticks += INTERVAL;
      wall += INTERVAL;
      w.cycle();
    }
    test::FolderChanges idle = watch.take(test::agent_log_name);
    std::map<std::string, long long> writes(idle.writes.begin(), idle.writes.end());
    // Changes that are no write (rights set, a file removed): inotify folds repeats of one into one.
    std::set<std::string> other;
    for (const auto& e : idle.events)
      if (e.find(": written") == std::string::npos && e.find(": created") == std::string::npos &&
          e.find(": renamed") == std::string::npos)
        other.insert(e);
    std::string others;
    for (const auto& e : other) others += (others.empty() ? "" : ", ") + e;
    std::printf("writes per idle cycle: %s over %d cycles (a day of %d s cycles; goal 0); other changes: %s\n",
                per_file(writes, cycles).c_str(), cycles, INTERVAL, others.empty() ? "none" : others.c_str());
  }
  return 0;
}
