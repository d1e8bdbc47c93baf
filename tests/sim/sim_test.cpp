// The simulator's own checks: the world, the wire and the disk under their faults,
// the checker catching unsound agents with a seed that replays, and bounded
// runs of the sound one.
#include "sim/model_agent.h"
#include "sim/run.h"
#include "sim/worker_agent.h"

#include "agent/fns.h"
#include "agent/server.h"
#include "platform/files.h"
#include "sim/wire.h"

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

InFlight record_of(const std::string& job) {
  InFlight r;
  r.job = job;
  r.path = "/api/agent/receipts/" + job + "/result";
  r.stamp = "s-" + job;
  return r;
}

int set_aside(const Computer& computer, const std::string& stem) {
  int n = 0;
  for (const auto& [path, data] : computer.disk.files)
    n += std::filesystem::path(path).filename().string().rfind(stem + ".broken-", 0) == 0;
  return n;
}

// A power cut at the second durable write of the in-flight file: what the restarted agent reads,
// and whether it sets the file aside (a damaged file is never read as records or written over).
TEST(SimDisk, PowerCutsLeaveWhatARealDiskLeaves) {
  struct Case {
    Kind end;
    const char* stage;  // of the one record read after the restart; nullptr: none
    bool aside;
  } cases[] = {
      {Kind::crash, "claiming", false},
      {Kind::crash_kept, "claimed", false},
      {Kind::crash_torn, nullptr, true},
      {Kind::crash_empty, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(name_of(c.end));
    World world({}, {{c.end, 2}});
    Computer computer(world, scratch("cut"));
    computer.disk.counting = true;
    InFlight r = record_of("r1");
    computer.in_flight().put(r);
    r.stage = "claimed";
    EXPECT_THROW(computer.in_flight().put(r), Crash);
    computer.reopen();
    const auto records = computer.in_flight().records();
    ASSERT_EQ(records.size(), c.stage ? 1u : 0u);
    if (c.stage) {
      EXPECT_EQ(records[0].stage, c.stage);
    }
    EXPECT_EQ(set_aside(computer, "in-flight"), c.aside ? 1 : 0);
    // A file set aside starts the doubt: what was reported may be forgotten.
    EXPECT_EQ(computer.in_flight().in_doubt().has_value(), c.aside);
  }
}

// A full disk or a folder made read-only fails every write while it lasts, as the system does,
// leaving the file as it was; the writes after it go through.
TEST(SimDisk, FullDiskAndReadOnlyFolderFailWritesWhileTheyLast) {
  for (Kind kind : {Kind::disk_full, Kind::read_only}) {
    SCOPED_TRACE(name_of(kind));
    World world({}, {{kind, 2, 10}});
    Computer computer(world, scratch("full"));
    computer.disk.counting = true;
    computer.outbox().add("/api/agent/receipts/r1/result", json::Ordered{{"status", "failed"}}, "s1");
    try {
      computer.outbox().add("/api/agent/receipts/r2/result", json::Ordered{{"status", "failed"}}, "s2");
      ADD_FAILURE() << "the write went through";
    } catch (const files::WriteFailure& e) {
      EXPECT_EQ(files::failure_text(e),
                kind == Kind::disk_full ? "на диске нет места" : "диск или папка доступны только для чтения");
    }
    EXPECT_EQ(computer.outbox().size(), 1);
    world.pass(11 * 60);
    computer.outbox().add("/api/agent/receipts/r2/result", json::Ordered{{"status", "failed"}}, "s2");
    EXPECT_EQ(computer.outbox().size(), 2);
  }
}

// The world speaks HTTP: the real Fns against it registers, loses answers as the plan says,
// refreshes an expired token (the old refresh token retired), reads the list page by page and
// never sees a request carried out twice unless the session allowed it to be sent again.
TEST(SimWorld, AnswersTheRealClientsAsThePlanSays) {
  Habits habits;
  habits.repeat_by_second = true;
  habits.token_ttl = 600;
  habits.rotate = true;
  habits.page_size = 2;
  World world(habits, {{Kind::income_lost_after, 1},
                       {Kind::income_lost_before, 2},
                       {Kind::cut_after, 1, 0, Counter::list},
                       {Kind::cut_after, 6, 0, Counter::income}});
  Computer computer(world, scratch("world"));
  auto http = std::make_shared<http::Session>(std::make_unique<Wire>(world));
  json::Json session = world.login();
  int saved = 0;
  Fns fns(
      session, [&](const json::Json&) { ++saved; }, http);
  Income inc{"Урок", 100.1, json::Json("2026-06-09T10:00:00+03:00"), "2026-06-09T12:00:00+03:00"};
  IssueResult lost = fns.issue_income(inc);
  EXPECT_TRUE(lost.uncertain && lost.unreachable);
  EXPECT_EQ(world.registered().size(), 1u);
  EXPECT_EQ(world.registered()[0].kopecks, 10010);  // 100.1 is no double: kept to the kopeck
  inc.request_time = "2026-06-09T12:00:01+03:00";
  EXPECT_TRUE(fns.issue_income(inc).uncertain);
  EXPECT_EQ(world.registered().size(), 1u);  // lost before: nothing registered
  inc.request_time = "2026-06-09T12:00:00+03:00";
  EXPECT_TRUE(fns.issue_income(inc).repeat);  // the request time's second was taken
  // The access token expires: a 401, a refresh, the second attempt.
  const json::Json before = session;
  world.pass(601);
  inc.request_time = "2026-06-09T12:10:02+03:00";
  IssueResult ok = fns.issue_income(inc);
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.provider_id, "u2");
  EXPECT_EQ(saved, 1);
  EXPECT_NE(json::text(session, "refresh_token"), json::text(before, "refresh_token"));
  json::Json old = before;
  Fns stale(old, {}, http);
  EXPECT_EQ(stale._refresh(), "token_expired");  // a rotated refresh token is refused
  // An income whose answer was cut after it was carried out is not sent again by the transport.
  inc.request_time = "2026-06-09T12:10:03+03:00";
  IssueResult cut = fns.issue_income(inc);
  EXPECT_TRUE(cut.uncertain) << cut.error;
  EXPECT_EQ(world.carried_out[static_cast<int>(Counter::income)], 3);
  EXPECT_EQ(world.registered().size(), 3u);
  // Three incomes, two a page; the first reading was cut after it was carried out and read
  // again by the transport.
  IncomeList list = fns.incomes(0, 4'000'000'000'000LL);
  EXPECT_EQ(list.error, "");
  EXPECT_EQ(list.items.size(), 3u);
  EXPECT_EQ(world.carried_out[static_cast<int>(Counter::list)], 3);
}

// A claim is a POST without a body, which libcurl could send again without rewinding anything:
// the session never lets the transport do so, whether the kept connection died before the
// cabinet took the claim or after.
TEST(SimWorld, AClaimIsNeverSentAgainByTheTransport) {
  for (Kind cut : {Kind::cut_before, Kind::cut_after}) {
    SCOPED_TRACE(name_of(cut));
    World world({}, {{cut, 1, 0, Counter::claim}});
    Job job;
    job.id = "r1";
    job.amount = 100;
    job.name = "Урок";
    world.offer(job);
    AgentApi api(world.agent_token(), service_origin(), std::make_shared<http::Session>(std::make_unique<Wire>(world)));
    try {
      api.request(AgentApi::receipt_path("r1", "/claim"), "POST");
      ADD_FAILURE() << "the cut went unnoticed";
    } catch (const http::RequestError& e) {
      EXPECT_TRUE(e.sent);
      EXPECT_EQ(e.kind, http::RequestError::Kind::cut);
    }
    EXPECT_EQ(world.carried_out[static_cast<int>(Counter::claim)], cut == Kind::cut_after ? 1 : 0);
    EXPECT_EQ(world.jobs()[0].owner == Job::Owner::us, cut == Kind::cut_after);
  }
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
  // Swarm: some drawn seed catches the resending agent by the rule it breaks; its replay is the
  // same run, and its shrunk plan still fails with no more faults.
  std::optional<Plan> caught;
  Outcome first;
  for (std::uint64_t seed = 1; seed <= 400 && !caught; ++seed) {
    Plan p = draw(seed);
    first = run(p, model_agent(Flaw::resend), folder);
    if (first.broken.rfind("more live incomes than receipts held", 0) == 0) caught = p;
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
      // The same token on a second computer: a receipt every send of which «Мой налог» refused as
      // a repeat took the twin's income of the same content for its own.
      {"a twin's income taken by a receipt refused as a repeat", 12, "twin@4110:0"},
      // An annulment answered while the data folder took no writes: its result could not be kept,
      // and «Мой налог» was asked for it again every cycle.
      {"annulled while the disk was full", 0, "annul@6:0,disk_full@13:60"},
      {"annulled while the folder was read-only", 0, "annul@6:0,read_only@13:60"},
      // Offered again after its memory lapsed (more than a week not offered): claimed and sent again.
      {"a reported job offered again nine days later", 0, "offer_again@3:200"},
      // A proxy's page answered a claim with 200: the receipt, never given to the agent, was issued.
      {"a claim answered 200 by a page in front of the cabinet", 0, "page.claim@1:0"},
      // The file emptied while the receipt was held, and the cabinet answered every claim of its
      // holder 409: the receipt was forgotten, never reported.
      {"held by us before an emptied file, its claims answered 409", 31,
       "npd_outage@1493:1341,crash_torn@62:0,crash_empty@45:0"},
      // A receipt whose amount is not one «Мой налог» can take, held by another computer after a
      // damaged file: waiting for the list to tell, which cannot look for it, it never ended.
      {"an amount nobody sends, held after a damaged file", 862,
       "income_lost_after@2:0,claim_held@7:0,claim_lost_before@4:0,off@388:59,crash_empty@29:0,crash_empty@231:0,"
       "disk_full@125:414,disk_full@9:4"},
      // The same, its claim repeated every cycle and forgotten each time: never reported.
      {"an amount nobody sends, held after a torn file", 51003276,
       "claim_held@7:0,job_gone@1:0,job_gone@6:1,off@11376:17,off@1340:19,off@9225:51,crash_torn@31:0,"
       "report_refused@1:405"},
      // Held by another agent after a torn file, it took the income of a look-alike receipt of ours,
      // which was then sent again and failed beside its own income.
      {"held after a torn file, a look-alike's income taken", 52003479,
       "income_5xx_after@1:0,income_429@2:0,claim_held@7:0,claim_5xx_before@5:0,claim_5xx_before@3:0,"
       "pending_outage@2124:1211,npd_outage@21:631,crash_torn@36:0,stuck_page@4:226,refused.claim@1:0,slow.income@3:0"},
      // Sent without a payment time, its record emptied by a power cut, then held: the list could
      // not tell its income (a new record has new times), and it was reported failed beside it.
      {"sent without a payment time, emptied, then held", 62001907,
       "crash_empty@269:0,crash_empty@270:0,read_only@4:593"},
      // A proxy's page answered a report with 200: taken for delivered, the report was dropped and
      // the receipt never reported.
      {"reports answered 200 by a page in front of the cabinet", 72007581,
       "page.report@2:0,page.report@3:0,empty.claim@2:0"},
      // Held after a torn file, it took the income of a receipt of ours claimed again and waiting for
      // its look-up, which then sent its income again.
      {"held after a torn file, the income of one waiting for its look-up taken", 120089801,
       "income_lost_after@4:0,claim_held@4:0,off@2344:24,crash_torn@15:0,redirect.refresh@2:0"},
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

// The shipped work cycle against every placement over two look-alike receipts and an annulment
// (kvitor-sim --exhaustive runs up to three faults at three counts): every fault kind alone at
// each of its first three counts, and every pair of the first simulator's kinds at two.
void placements(int most, int places, int kinds) {
  const auto folder = scratch("exhaustive");
  long long failed = 0;
  each_placement(
      most, places,
      [&](const Plan& p) {
        Outcome o = run(p, worker_agent(), folder);
        if (!o.ok && failed++ == 0) ADD_FAILURE() << explain(p, o);
        return failed < 5;
      },
      kinds);
  EXPECT_EQ(failed, 0);
}

TEST(SimExhaustive, EveryKindAloneAtThreeCounts) { placements(1, 3, KIND_COUNT); }

TEST(SimExhaustive, TwoOfTheFirstKindsAtTwoCounts) { placements(2, 2, OLD_KIND_COUNT); }

}  // namespace
}  // namespace kvitor::sim
