// The simulator's own checks: the world and the file layer under its faults,
// the checker catching unsound agents with a seed that replays, and bounded
// runs of the sound one.
#include "sim/model_agent.h"
#include "sim/run.h"
#include "sim/worker_agent.h"

#include "platform/files.h"

#include <gtest/gtest.h>

namespace kvitor::sim {
namespace {

TEST(SimRng, SameNumbersForTheSameSeedOnEveryLibrary) {
  // xoshiro256** seeded by splitmix64 from 42, as an independent implementation
  // computes it: a seed means one run on every machine.
  Rng a(42);
  EXPECT_EQ(a.next(), 0x15780b2e0c2ec716ULL);
  EXPECT_EQ(a.next(), 0x6104d9866d113a7eULL);
  for (int i = 0; i < 1000; ++i) EXPECT_LT(a.below(7), 7u);
}

TEST(SimDisk, TornWriteIsSetAsideAndTheRestartReadsNoRecord) {
  World world({}, {{Kind::crash_torn, 2}});
  Disk disk(world, scratch("torn"));
  disk.counting = true;
  InFlight r;
  r.job = "r1";
  r.path = "/api/agent/receipts/r1/result";
  r.stamp = "s1";
  disk.in_flight().put(r);
  EXPECT_EQ(disk.in_flight().size(), 1);
  r.stage = "claimed";
  EXPECT_THROW(disk.in_flight().put(r), Crash);
  disk.reopen();
  EXPECT_EQ(disk.in_flight().size(),
            0);  // the damaged file is set aside, not read as records
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(disk.folder))
    aside += e.path().filename().string().rfind("in-flight.broken-", 0) == 0;
  EXPECT_EQ(aside, 1);
}

TEST(SimDisk, CrashBeforeAWriteLeavesTheFileBeforeIt) {
  World world({}, {{Kind::crash, 3}});
  Disk disk(world, scratch("crash"));
  disk.counting = true;
  InFlight r;
  r.job = "r1";
  r.path = "/api/agent/receipts/r1/result";
  disk.in_flight().put(r);
  disk.outbox().add(r.path, json::Ordered{{"status", "failed"}}, r.stamp);
  EXPECT_THROW(disk.in_flight().settle(r, "failed"), Crash);
  disk.reopen();
  EXPECT_TRUE(disk.in_flight().holds(r.path));
  EXPECT_EQ(disk.outbox().size(), 1);
}

TEST(SimWorld, AnswersFollowTheFaultsAndKeepTheTruth) {
  World world({.repeat_by_second = true}, {{Kind::income_lost_after, 1}, {Kind::income_lost_before, 2}});
  Income inc{"Урок", 100, json::Json("2026-06-09T10:00:00+03:00"), "2026-06-09T12:00:00+03:00"};
  IssueResult lost = world.income(inc, world.inn);
  EXPECT_TRUE(lost.uncertain && lost.unreachable);
  EXPECT_EQ(world.registered().size(), 1u);
  inc.request_time = "2026-06-09T12:00:01+03:00";
  EXPECT_TRUE(world.income(inc, world.inn).uncertain);
  EXPECT_EQ(world.registered().size(), 1u);  // lost before: nothing registered
  IssueResult repeat =
      world.income(inc = Income{"Урок", 100, inc.operation_time, "2026-06-09T12:00:00+03:00"}, world.inn);
  EXPECT_TRUE(repeat.repeat);  // the request time's second was taken
  inc.request_time = "2026-06-09T12:00:02+03:00";
  IssueResult ok = world.income(inc, world.inn);
  ASSERT_TRUE(ok.ok);
  EXPECT_EQ(ok.provider_id, "u2");
  IncomeList list = world.incomes(0, 4'000'000'000'000LL);
  EXPECT_EQ(list.items.size(), 2u);
}

// Each unsound way of treating a lost income answer breaks its own rule, and
// the failure names a seed whose replay gives the same trace.
TEST(SimChecker, CatchesUnsoundAgentsWithAReplayableSeed) {
  struct Case {
    Flaw flaw;
    Kind fault;
    const char* rule;
  } cases[] = {
      {Flaw::resend, Kind::income_lost_after, "more live incomes than receipts held"},
      {Flaw::fail, Kind::income_5xx_after, "a failed report for an income that exists"},
      {Flaw::drop, Kind::income_lost_before, "a receipt held and never reported"},
  };
  const auto folder = scratch("checker");
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c.fault));
    Plan plan = pair_plan({{c.fault, 1}});
    Outcome bad = run(plan, model_agent(c.flaw), folder);
    ASSERT_FALSE(bad.ok);
    EXPECT_NE(bad.broken.find(c.rule), std::string::npos) << bad.broken;
    EXPECT_TRUE(run(plan, model_agent(), folder).ok);  // the same faults, a sound agent
  }
  // Swarm: some drawn seed catches the resending agent; its replay is the same
  // run, and its shrunk plan still fails with no more faults.
  std::optional<Plan> caught;
  Outcome first;
  for (std::uint64_t seed = 1; seed <= 400 && !caught; ++seed) {
    Plan p = draw(seed);
    first = run(p, model_agent(Flaw::resend), folder);
    if (!first.ok) caught = p;
  }
  ASSERT_TRUE(caught) << "no seed in 1..400 caught the resending agent";
  Outcome again = run(draw(caught->seed), model_agent(Flaw::resend), folder);
  EXPECT_EQ(again.broken, first.broken);
  EXPECT_EQ(again.trace, first.trace);
  Plan small = shrink(*caught, model_agent(Flaw::resend), folder);
  EXPECT_LE(small.faults.size(), caught->faults.size());
  Outcome shrunk = run(small, model_agent(Flaw::resend), folder);
  EXPECT_FALSE(shrunk.ok);
  const std::string text = explain(small, shrunk, "resend");
  EXPECT_NE(text.find("--seed " + std::to_string(caught->seed)), std::string::npos);
  EXPECT_NE(text.find("--agent resend"), std::string::npos);
  std::cout << text.substr(0, text.find("trace:")) << "\n";
}

// The shipped work cycle over drawn seeds (kvitor-sim --minutes N runs on from here).
TEST(SimRandom, WorkerHoldsOverDrawnSeeds) {
  const auto folder = scratch("random");
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    Plan p = draw(seed);
    if (Outcome o = run(p, worker_agent(), folder); !o.ok) {
      Plan small = shrink(p, worker_agent(), folder);
      FAIL() << explain(small, run(small, worker_agent(), folder));
    }
  }
}

// Faults the simulator found in the shipped work cycle, each kept as the plan that showed it:
// faults over the look-alike pair, or a drawn seed with its shortest fault list.
TEST(SimFound, TheWorkerHoldsWhereItOnceBroke) {
  struct Case {
    const char* what;
    std::uint64_t seed;  // 0: the look-alike pair
    const char* faults;
    // Nothing the agent still holds lets one income stand for two receipts. (Where the file
    // was torn after a report was delivered, nothing left ties that income to its receipt.)
    bool one_each = false;
  } cases[] = {
      // The file torn after an income listed late: the receipt, offered again, was sent again
      // after one miss; a receipt never sent waits for two misses spread over minutes.
      {"listed late, then the file torn", 0, "income_late@1:6,crash@4:0,crash_torn@5:0"},
      {"a 5xx after registering, then the file torn", 1002323, "income_5xx_after@2:0,crash_torn@13:0"},
      {"answers without an id, then the file torn", 2004863,
       "income_lost_before@1:0,income_no_id@3:0,income_no_id@2:0,crash_torn@43:0"},
      {"5xx after registering twice, then the file torn", 2005593,
       "income_5xx_after@2:0,income_5xx_after@1:0,crash_torn@17:0"},
      {"annulments beside a 5xx after registering, then the file torn", 2001717,
       "income_5xx_before@2:0,income_5xx_after@3:0,income_5xx_after@4:0,job_gone@1:0,annul@11527:0,"
       "annul@2171:0,crash_torn@56:0"},
      // The clock set back while «Мой налог» was down: no receipt was tried again until the
      // clock came back, and one whose record the tear took was never reported.
      {"the clock set back in an outage", 1004307, "npd_outage@237:1540,clock_jump@1037:-4156,crash_torn@294:0"},
      {"the clock set back twice in an outage", 2003733,
       "npd_outage@156:686,clock_jump@1030:-2575,clock_jump@1179:-2247,crash_torn@233:0"},
      // The file torn while a registered report still waited in the outbox: the look-alike
      // receipt took that report's income for its own.
      {"torn with a report still in the outbox", 0, "income_lost_before@2:0,income_lost_after@1:0,crash_torn@7:0",
       true},
      // The clock set forward: a reported id forgotten early, taken again by a look-alike.
      {"the clock set forward", 100397, "clock_jump@18468:3276"},
      {"the clock set forward in one step", 1001885, "clock_jump@10269:4314"},
      {"the clock set forward and back", 200184,
       "npd_outage@1997:1748,clock_jump@6615:3766,clock_jump@5212:-704,clock_jump@4810:4307,"
       "clock_jump@4953:1812"},
      {"the clock set forward among refusals", 2000090,
       "income_not_sent@2:0,income_not_sent@3:0,income_not_sent@4:0,income_foreign@9:0,income_foreign@6:0,"
       "claim_held@4:0,job_gone@6:0,clock_jump@11417:3563"},
      {"a look-alike with the same payment time a week later: the first one's id forgotten", 300282,
       "pending_outage@17675:1244,pending_outage@19163:1160,pending_outage@15950:905"},
      // Sent without a payment time: it took the income of one sent with its own.
      {"sent without a payment time", 300606,
       "income_429@7:0,income_no_id@12:0,income_no_id@11:0,npd_outage@752:700,off@3105:6,off@2877:44,crash@97:0,"
       "crash@121:0,crash@86:0"},
      {"sent without a payment time, its own request never registered", 2000828,
       "income_lost_after@4:0,income_lost_after@3:0,income_5xx_before@1:0,pending_outage@1390:1363"},
      // Sent without a payment time, its answer lost, then the file torn: the receipt offered
      // again was looked up minutes later, its income not taken for it, and sent again; held
      // instead, it was reported failed when the list did not settle it in a day.
      {"sent without a payment time, then the file torn", 555,
       "income_no_id@3:0,list_outage@26:0,npd_outage@3426:403,crash@82:0,crash_torn@121:0,crash_torn@21:0"},
      // A report lost on its way or refused, then the outbox torn: the receipt, offered again,
      // was skipped as reported and never reported.
      {"a lost report, then the outbox torn", 0, "report_lost_before@1:0,off@1:30,crash_torn@9:0"},
      {"a refused report, then the outbox torn", 0, "report_5xx@2:0,annul@3:0,crash_torn@12:0"},
      // Kept past its limit while the cabinet was down: the limits ran only after it answered.
      {"claimed while the cabinet was down", 300049,
       "pending_outage@2226:1437,pending_outage@4965:720,pending_outage@6081:923,npd_outage@543:898"},
      {"claiming while the cabinet was down", 1008642,
       "claim_lost_before@2:0,job_gone@3:0,pending_outage@7734:451,pending_outage@3730:1354,"
       "pending_outage@6406:827"},
  };
  const auto folder = scratch("found");
  for (const Case& c : cases) {
    Plan p = c.seed ? draw(c.seed) : pair_plan({});
    p.faults = parse_faults(c.faults);
    Outcome o = run(p, worker_agent(), folder);
    EXPECT_TRUE(o.ok) << c.what << "\n" << explain(p, o);
    if (c.one_each) {
      EXPECT_EQ(o.shared, "") << c.what;
    }
  }
}

// Every placement of up to two faults, each at one of its first two counts, over two
// look-alike receipts, against the shipped work cycle; kvitor-sim --exhaustive runs three
// faults at three counts.
TEST(SimExhaustive, TwoFaultsOverTwoLookAlikes) {
  const auto folder = scratch("exhaustive");
  long long failed = 0;
  each_placement(2, 2, [&](const Plan& p) {
    Outcome o = run(p, worker_agent(), folder);
    if (!o.ok && failed++ == 0) ADD_FAILURE() << explain(p, o);
    return failed < 5;
  });
  EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace kvitor::sim
