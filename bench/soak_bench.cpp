// A long run of the worker against kvitor-sandbox: a receipt every second, an annulment now
// and then, random faults (seeded) on random endpoints, the access token expiring now and then.
// After a final drain it prints receipts issued, reports delivered, reports lost (claimed
// receipts without a delivered report; goal 0), incomes in «Мой налог» without a registered
// report (goal 0), peak RSS, RSS growth after the first minute
// and open descriptors at the end versus the start.
// Usage: soak_bench [seconds = 600] [seed = 1] [trim] [no-annul]
// The bench shares the process (and its RSS) with the agent. "trim": at each minute the
// allocator hands its free pages back (malloc_trim) and RSS is read again; RSS that stays flat
// then shows the growth was freed memory kept for reuse, not a leak (run it beside a plain run:
// trimming changes the RSS that follows). "no-annul": the bench asks for no annulments, so it
// never reads the service's growing state during the run (its parse is the bench's memory).
#include "agent/paths.h"
#include "agent/vault.h"
#include "agent/worker.h"
#include "platform/log.h"
#include "support/sandbox.h"
#include "support/temp_home.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <map>
#include <random>
#include <set>
#include <thread>

using namespace kvitor;
using json::Json;
using Clock = std::chrono::steady_clock;

namespace {

// VmRSS or VmHWM from /proc/self/status, in KiB.
long proc_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// Bytes the program holds on the heap, summed over all of glibc's arenas (the worker thread
// allocates in its own), without the free memory the allocator keeps for reuse: RSS alone
// cannot tell a leak from freed memory that was not handed back to the system.
long heap_in_use_kib() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

int open_fds() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 600;
  const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 1;
  bool trim = false, annul = true;
  for (int i = 3; i < argc; ++i) {
    std::string option = argv[i];
    if (option == "trim") trim = true;
    else if (option == "no-annul") annul = false;
    else {
      std::fprintf(stderr, "usage: soak_bench [seconds] [seed] [trim] [no-annul]\n");
      return 2;
    }
  }
  // Faults that wait past a time-out then cost 3 s, not 30 s.
  setenv("KVITOR_TIMEOUT_SCALE", "0.1", 1);
  http::global_init();
  test::TempHome home;
  test::Sandbox sandbox;
  test::ScopedEnv npd("NPD_BASE_URL", sandbox.npd_url());
  vault::save(vault::AGENT_TOKEN, sandbox.token());
  vault::save(vault::SESSION, sandbox.session("device-soak"));
  std::atomic<int> log_lines{0};
  int sink = log::add_sink([&](const std::string&) { ++log_lines; });

  std::mt19937 random(seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
  const std::vector<std::string> endpoints = {"pending", "claim", "cancellations", "heartbeat", "result",
                                              "cancel-result", "income", "cancel", "refresh"};
  auto random_fault = [&]() {
    Json def;
    switch (std::uniform_int_distribution<int>(0, 6)(random)) {
      case 0: def = {{"kind", "status"}, {"status", 500}}; break;
      case 1: def = {{"kind", "status"}, {"status", 503}}; break;
      case 2: def = {{"kind", "status"}, {"status", 429}}; break;
      case 3: def = {{"kind", "drop"}, {"times", 2}}; break;
      case 4: def = {{"kind", "delay"}, {"delay_ms", 4000}}; break;
      case 5: def = {{"kind", "trickle"}, {"chunk", 16}, {"interval_ms", 50}}; break;
      // A spoiled 200 after the work was done (without "after" the service would drop it unseen).
      default: def = {{"kind", "invalid_json"}, {"after", true}}; break;
    }
    return def;
  };

  const int fds_start = open_fds();
  Worker worker(sandbox.agent_url());
  worker.updates->checked_at = now_seconds();
  worker.start();

  const auto start = Clock::now();
  long rss_minute = -1, heap_minute = -1;
  std::vector<long> rss_by_minute, anon_by_minute, heap_by_minute, trimmed_by_minute;
  int issued = 0, faults = 0, annulments = 0, expiries = 0, relogins = 0;
  std::set<std::string> asked_to_annul;
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_until(start + std::chrono::seconds(s));
    sandbox.add_receipts(1);
    ++issued;
    if (chance(0.15)) {
      std::string e = endpoints[std::uniform_int_distribution<std::size_t>(0, endpoints.size() - 1)(random)];
      sandbox.fault(e, random_fault());
      ++faults;
    }
    if (chance(0.03)) {
      sandbox.expire_tokens();
      ++expiries;
    }
    if (annul && s % 10 == 0) {
      // Annul one receipt that was reported registered.
      Json state = sandbox.state();
      for (const auto& [id, r] : state["results"].items()) {
        if (asked_to_annul.count(id)) continue;
        bool registered = false;
        for (const auto& b : r["bodies"]) registered = registered || b["status"] == "registered";
        if (!registered) continue;
        sandbox.post("/_sandbox/cancellations", Json{{"id", id}});
        asked_to_annul.insert(id);
        ++annulments;
        break;
      }
    }
    if (!vault::load(vault::SESSION)) {  // a failed refresh logged the seller out: log in again
      worker.store_session(sandbox.session("device-soak"));
      ++relogins;
    }
    worker.check_now();
    if (s == 60) {
      rss_minute = proc_kib("VmRSS");
      heap_minute = heap_in_use_kib();
    }
    if (s % 60 == 0) {
      rss_by_minute.push_back(proc_kib("VmRSS"));
      anon_by_minute.push_back(proc_kib("RssAnon"));  // the rest are pages of mapped files (code)
      heap_by_minute.push_back(heap_in_use_kib());
      if (trim) {
        malloc_trim(0);
        trimmed_by_minute.push_back(proc_kib("VmRSS"));
      }
    }
  }

  // Read before the drain: the drain reads the service's whole state every second, and that
  // parse is the bench's memory, not the agent's.
  const long rss_end = proc_kib("VmRSS"), peak_run = proc_kib("VmHWM");

  // Drain: no more faults; wait until the queue, the outbox and the incomes waiting for a look-up
  // (half a minute after their request) are done.
  sandbox.post("/_sandbox/faults", Json{{"clear", true}});
  const auto drain_end = Clock::now() + std::chrono::seconds(180);
  Json state;
  while (Clock::now() < drain_end) {
    if (!vault::load(vault::SESSION)) worker.store_session(sandbox.session("device-soak"));
    worker.check_now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    state = sandbox.state();
    if (state["queue"].empty() && state["cancellations"].empty() && Outbox(outbox_file()).size() == 0 &&
        InFlightFile().size() == 0)
      break;
  }
  worker.stop();
  worker.wait_finished(std::chrono::seconds(60));
  state = sandbox.state();
  log::remove_sink(sink);

  int delivered = 0;
  std::map<std::string, int> reported;  // «Мой налог» id -> delivered registered reports
  std::map<std::string, int> failures;  // error -> delivered failure reports
  for (const char* list : {"results", "cancel_results"})
    for (const auto& [id, r] : state[list].items())
      for (std::size_t i = 0; i < r["bodies"].size(); ++i) {
        if (r["statuses"][i] != 200) continue;
        ++delivered;
        const Json& b = r["bodies"][i];
        if (b["status"] == "registered") ++reported[b["provider_id"].get<std::string>()];
        else if (b["status"] == "failed") ++failures[json::text_of(b["error"])];
      }
  // Lost: a claimed receipt whose report never reached the service.
  int lost = 0;
  for (const auto& id : state["claimed"]) {
    const Json& r = state["results"].contains(id.get<std::string>()) ? state["results"][id.get<std::string>()] : Json();
    bool got = false;
    if (r.is_object())
      for (const auto& st : r["statuses"]) got = got || st == 200;
    if (!got) ++lost;
  }
  // Incomes «Мой налог» holds without a registered report (goal 0): an answer lost after the
  // service had done the work must be found by the look-up, not reported failed.
  int unacknowledged = 0;
  for (const auto& income : state["incomes"])
    if (!reported.count(income["uuid"].get<std::string>())) ++unacknowledged;
  const std::size_t incomes = state["incomes"].size(), waiting = state["queue"].size();
  state = Json();  // the bench's own copy of the service's state is not the agent's memory
  const long heap_end = heap_in_use_kib();

  std::printf("soak: %d s, seed %u%s%s\n", seconds, seed, trim ? ", free heap pages handed back each minute" : "",
              annul ? "" : ", no annulments (the service's state is not read during the run)");
  std::printf("receipts issued: %d (incomes in «Мой налог»: %zu, waiting in queue: %zu)\n", issued,
              incomes, waiting);
  std::printf("reports delivered: %d; reports lost: %d; outbox left: %d\n", delivered, lost,
              Outbox(outbox_file()).size());
  std::printf("incomes without a registered report (goal 0): %d; receipts left waiting for a look-up: %d\n",
              unacknowledged, InFlightFile().size());
  std::printf("failure reports:");
  for (const auto& [error, n] : failures) std::printf(" %s %d;", error.c_str(), n);
  std::printf("\n");
  std::printf("faults armed: %d, token expiries: %d, annulments asked: %d, logins restored: %d, log lines: %d\n",
              faults, expiries, annulments, relogins, log_lines.load());
  std::printf("peak RSS during the run: %ld KiB (with the drain: %ld KiB); RSS at 60 s: %ld KiB, at the end of the "
              "run: %ld KiB, growth after the first minute: %ld KiB\n",
              peak_run, proc_kib("VmHWM"), rss_minute, rss_end, rss_minute < 0 ? 0 : rss_end - rss_minute);
  std::printf("RSS each minute (KiB):");
  for (long k : rss_by_minute) std::printf(" %ld", k);
  std::printf("\n");
  std::printf("of which anonymous memory (KiB):");
  for (long k : anon_by_minute) std::printf(" %ld", k);
  std::printf("\n");
  if (trim) {
    std::printf("RSS each minute after handing free heap pages back (malloc_trim) (KiB):");
    for (long k : trimmed_by_minute) std::printf(" %ld", k);
    std::printf("\n");
  }
  std::printf("heap in use at 60 s: %ld KiB, at end: %ld KiB, growth after the first minute: %ld KiB\n",
              heap_minute, heap_end, heap_minute < 0 ? 0 : heap_end - heap_minute);
  std::printf("heap in use each minute (KiB):");
  for (long k : heap_by_minute) std::printf(" %ld", k);
  std::printf("\n");
  std::printf("open fds: start %d, end %d\n", fds_start, open_fds());
  return lost == 0 && unacknowledged == 0 ? 0 : 1;
}
