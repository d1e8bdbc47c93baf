// The simulator's long run and replays.
//   kvitor-sim --minutes N [--from SEED]      drawn seeds for N minutes; prints runs and steps
//                                             per second
//   kvitor-sim --seed N [--faults LIST]       one seed (with the faults of a shrunk plan), its
//                                             whole trace
//   kvitor-sim --pair LIST [--annul]          two look-alike receipts under the listed faults (and
//                                             the first annulled once reported)
//   kvitor-sim --exhaustive [--most 3] [--places 3] [--from N] [--until N]
//                                             every placement over two look-alike receipts and
//                                             an annulment
//                                             (placements N and on, before --until: one share
//                                             of the whole per process)
//   --agent model|resend|fail|drop            the agent driven (the unsound ones prove the
//                                             checker)
//   --without KIND[.ENDPOINT],...             drawn plans leave these faults out, and placements
//                                             with them are passed over (to explore on while a
//                                             fault found waits for its fix)
// A failure prints the seed, the shortest fault list found and the trace; the exit status is 1.
#include "sim/model_agent.h"
#include "sim/run.h"
#include "sim/worker_agent.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

using namespace kvitor::sim;

namespace {

MakeAgent agent_named(const std::string& name) {
  if (name == "resend") return model_agent(Flaw::resend);
  if (name == "fail") return model_agent(Flaw::fail);
  if (name == "drop") return model_agent(Flaw::drop);
  if (name == "model") return model_agent();
  if (name == "worker") return worker_agent();
  std::cerr << "unknown agent: " << name << "\n";
  std::exit(2);
}

int fail(const Plan& plan, const MakeAgent& make, const std::filesystem::path& folder, const std::string& agent) {
  Plan small = shrink(plan, make, folder);
  std::cout << explain(small, run(small, make, folder), agent);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 0;
  std::optional<std::uint64_t> seed;
  std::optional<std::uint64_t> from_arg, until;
  std::optional<std::string> faults, pair;
  std::vector<std::string> without;
  bool exhaustive = false, keep_going = false, annul = false;
  int most = 3, places = 3;
  std::string agent = "worker";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--minutes")
      minutes = std::stod(value());
    else if (a == "--seed")
      seed = std::stoull(value());
    else if (a == "--from")
      from_arg = std::stoull(value());
    else if (a == "--until")
      until = std::stoull(value());
    else if (a == "--faults")
      faults = value();
    else if (a == "--pair")
      pair = value();
    else if (a == "--annul")
      annul = true;
    else if (a == "--exhaustive")
      exhaustive = true;
    else if (a == "--most")
      most = std::stoi(value());
    else if (a == "--places")
      places = std::stoi(value());
    else if (a == "--agent")
      agent = value();
    else if (a == "--keep-going")
      keep_going = true;
    else if (a == "--without") {
      std::stringstream list(value());
      for (std::string item; std::getline(list, item, ',');) without.push_back(item);
    } else {
      std::cerr << "usage: kvitor-sim [--minutes N [--from SEED] [--keep-going] | --seed N "
                   "[--faults LIST] | --pair LIST [--annul] | --exhaustive "
                   "[--most K] [--places P] [--from N] [--until N]] [--agent worker|model|resend|fail|drop]\n";
      return 2;
    }
  }
  const MakeAgent make = agent_named(agent);
  auto left_out = [&](const Fault& f) {
    for (const std::string& w : without)
      if (w == name_of(f.kind) || (wire_kind(f.kind) && w == std::string(name_of(f.kind)) + "." + name_of(f.on)))
        return true;
    return false;
  };
  const auto folder = scratch("main");
  const auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  long long runs = 0, steps = 0, cycles = 0, shared = 0;
  std::string first_shared;
  auto tally = [&](const Plan& p, const Outcome& o) {
    ++runs;
    if (!o.shared.empty() && shared++ == 0)
      first_shared =
          p.pair ? "--pair '" + fault_list(p) + "'" + (p.annul ? " --annul" : "") : "--seed " + std::to_string(p.seed);
    steps += o.steps;
    cycles += o.cycles;
  };
  auto summary = [&] {
    const double s = elapsed();
    std::printf(
        "runs %lld, simulated steps %lld (%.0f per second), agent "
        "cycles %lld (%.0f per second), %.1f s\n",
        runs, steps, steps / s, cycles, cycles / s, s);
    if (shared > 0)
      std::printf("runs where a torn file let one income stand for two receipts: %lld (first: %s)\n", shared,
                  first_shared.c_str());
    std::fflush(stdout);
  };

  if (seed || pair) {
    Plan p = pair ? (annul ? annul_plan(parse_faults(*pair)) : pair_plan(parse_faults(*pair))) : draw(*seed);
    if (faults) p.faults = parse_faults(*faults);
    std::erase_if(p.faults, left_out);
    Outcome o = run(p, make, folder);
    std::cout << explain(p, o, agent);
    if (!o.shared.empty()) std::cout << "note: " << o.shared << "\n";
    std::cout << (o.ok ? "held\n" : "broken\n");
    return o.ok ? 0 : 1;
  }
  if (exhaustive) {
    int status = 0;
    // --from/--until: the share of placements this process runs (numbered from 0, as printed);
    // --keep-going: failures listed, not ended at.
    const std::uint64_t first = from_arg.value_or(0);
    const long long total = each_placement(most, places, [](const Plan&) { return true; });
    const std::uint64_t end = std::min<std::uint64_t>(until.value_or(total), total);
    std::printf("placements %llu to %llu of %lld\n", static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(end), total);
    std::vector<std::string> failed;
    each_placement(most, places, [&](const Plan& p) {
      if (p.seed >= end) return false;
      if (p.seed < first || std::any_of(p.faults.begin(), p.faults.end(), left_out)) return true;
      Outcome o = run(p, make, folder);
      tally(p, o);
      if (!o.ok && !keep_going) {
        status = fail(p, make, folder, agent);
        return false;
      }
      if (!o.ok) {
        failed.push_back("placement " + std::to_string(p.seed) + ": " + o.broken + " (--pair '" + fault_list(p) +
                         "' --annul)");
        std::printf("%s\n", failed.back().c_str());
      }
      if (runs % 10000 == 0) summary();
      return true;
    });
    summary();
    return failed.empty() ? status : 1;
  }
  if (minutes <= 0) minutes = 1;
  // With --keep-going: failures counted by the rule they break, the first seed of each kept.
  std::map<std::string, std::pair<long long, std::uint64_t>> broken;
  for (std::uint64_t s = from_arg.value_or(1); elapsed() < minutes * 60; ++s) {
    Plan p = draw(s);
    std::erase_if(p.faults, left_out);
    Outcome o = run(p, make, folder);
    tally(p, o);
    if (o.ok) continue;
    if (!keep_going) {
      summary();
      return fail(p, make, folder, agent);
    }
    auto& [count, first] = broken[o.broken.substr(0, o.broken.find(':'))];
    if (count++ == 0) first = s;
  }
  summary();
  for (const auto& [rule, seen] : broken)
    std::printf("broken %lld times: %s (first: --seed %llu%s)\n", seen.first, rule.c_str(),
                static_cast<unsigned long long>(seen.second),
                without.empty() ? ""
                                : (" --without " +
                                   [&] {
                                     std::string w;
                                     for (const auto& item : without) w += (w.empty() ? "" : ",") + item;
                                     return w;
                                   }())
                                      .c_str());
  return broken.empty() ? 0 : 1;
}
