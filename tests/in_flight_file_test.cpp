#include "agent/in_flight_file.h"
#include "agent/paths.h"
#include "platform/files.h"
#include "support/listed.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>

using namespace kvitor;
using json::Json;
using test::PAID_MS;
using test::record;

TEST(InFlightFile, FileKeepsRecordsAndTakenIds) {
  test::TempHome home;
  InFlightFile file(home.path() / "in-flight.json");
  EXPECT_TRUE(file.records().empty());
  InFlight a = record(), b = record(nullptr);
  b.job = "r2";
  b.path = "/api/agent/receipts/r2/result";
  b.operation_time = Json{{"odd", 1}};
  b.stage = "posting";
  b.stamp = "r2@1";
  b.created_at = 10, b.claimed_at = 11, b.missed_run = 12, b.refused_run = 13;
  b.sent_run = 7, b.retry_run = 15, b.retry_step = 3, b.silent = 1;
  b.no_id = true;
  b.repeats = 2;
  b.ran = 500, b.ran_claimed = 20, b.sends = 2, b.first_sent_at = 14;
  b.maybe_sent = b.held = true;
  file.put(a);
  file.put(b);
  file.put(a);  // the same path replaces
  b.error = "fns_502";
  file.put(b);
  auto records = file.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].job, "r2");
  EXPECT_EQ(records[1].error, "fns_502");
  EXPECT_EQ(records[1].operation_time, (Json{{"odd", 1}}));
  EXPECT_EQ(records[1].stage, "posting");
  EXPECT_EQ(records[1].stamp, "r2@1");
  EXPECT_EQ(records[1].created_at, 10);
  EXPECT_EQ(records[1].claimed_at, 11);
  EXPECT_EQ(records[1].missed_run, 12);
  EXPECT_EQ(records[1].refused_run, 13);
  EXPECT_EQ(records[1].sent_run, 7);
  EXPECT_EQ(records[1].retry_run, 15);
  EXPECT_EQ(records[1].retry_step, 3);
  EXPECT_EQ(records[1].silent, 1);
  EXPECT_TRUE(records[1].no_id);
  EXPECT_EQ(records[1].repeats, 2);
  EXPECT_EQ(records[1].ran, 500);
  EXPECT_EQ(records[1].ran_claimed, 20);
  EXPECT_EQ(records[1].sends, 2);
  EXPECT_EQ(records[1].first_sent_at, 14);
  EXPECT_TRUE(records[1].maybe_sent);
  EXPECT_TRUE(records[1].held);
  std::swap(records[0], records[1]);
  EXPECT_EQ(records[1].amount, 1500.5);
  EXPECT_EQ(records[1].amount_text, "1500.50");
  EXPECT_EQ(records[1].request_time, a.request_time);
  EXPECT_EQ(records[1].sent_at, a.sent_at);
  EXPECT_EQ(records[1].error, "");
  EXPECT_TRUE(file.holds(a.path));
  file.add_running(30);
  EXPECT_EQ(file.records().at(1).ran, 530);
  // The report itself is kept with the job: a damaged outbox may lose it.
  json::Ordered sent = json::Ordered::object();
  sent["status"] = "registered";
  sent["provider_id"] = "u-1";
  sent["receipt_url"] = "https://lknpd.nalog.ru/api/v1/receipt/500100732259/u-1/print";
  file.settle(a, "registered", "u-1", sent);
  EXPECT_FALSE(file.holds(a.path));
  EXPECT_EQ(file.size(), 1);
  EXPECT_EQ(file.taken(), std::set<std::string>{"u-1"});
  EXPECT_EQ(file.reported("r1"), "registered");
  EXPECT_EQ(file.reported("r2"), std::nullopt);
  if (!IS_WINDOWS) {  // Windows has no modes: the profile folder's ACL keeps the file private
    EXPECT_EQ(std::filesystem::status(file.path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // What the next start finds is what was written.
  EXPECT_EQ(InFlightFile(file.path).records().size(), 1u);
  EXPECT_EQ(InFlightFile(file.path).taken(), std::set<std::string>{"u-1"});
  // The latest request time of a record whose request may have gone outlives the record: no later
  // request repeats its second after a restart. One not yet sent ("claiming") does not count.
  EXPECT_EQ(file.last_request(), 1797325200);
  file.remove(b.path);
  EXPECT_EQ(InFlightFile(file.path).last_request(), 1797325200);
  InFlight later = record();
  later.job = "r3", later.path = "/api/agent/receipts/r3/result", later.request_time = "2026-12-15T13:00:00+03:00";
  file.put(later);
  EXPECT_EQ(InFlightFile(file.path).last_request(), 1797325200);
  EXPECT_EQ(InFlightFile(file.path).reported("r1"), "registered");
  EXPECT_EQ(InFlightFile(file.path).report_of("r1"), sent);
  EXPECT_EQ(InFlightFile(file.path).report_of("r3"), std::nullopt);
  EXPECT_FALSE(InFlightFile(file.path).in_doubt().has_value());
  // Unreadable at the next start, or left empty or blank by a power cut: set aside, a fresh list
  // started, and what was reported is in doubt for as long as it would have been remembered, in
  // running time: the wall clock, set either way, changes nothing.
  for (std::string damaged : {"{\"records\": [", "", " \n"}) {
    SCOPED_TRACE("damaged file: [" + damaged + "]");
    files::atomic_replace(file.path, home.path() / "x.tmp", damaged);
    const double now = static_cast<double>(std::time(nullptr));
    InFlightFile fresh(file.path);
    EXPECT_EQ(fresh.size(), 0);
    auto doubt = fresh.in_doubt();
    ASSERT_TRUE(doubt);
    EXPECT_NEAR(doubt->wall, now, 2);
    EXPECT_EQ(doubt->run, 0);
    InFlightFile later(file.path);
    later.clock = [now] { return now + 30 * 86400; };
    later.add_running(TAKEN_KEEP - 60);
    later.put(record());  // written with the running count
    EXPECT_TRUE(InFlightFile(file.path).in_doubt().has_value());
    InFlightFile last(file.path);
    last.add_running(120);
    last.remove(record().path);
    EXPECT_FALSE(InFlightFile(file.path).in_doubt().has_value());
  }
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.path()))
    if (e.path().filename().string().rfind("in-flight.broken-", 0) == 0) ++aside;
  EXPECT_EQ(aside, 3);
}

// A record written by the earlier version (before its claim, no stage) may have had its income
// sent, and is not known to be ours: it is claimed first ("claiming"), and marked so that only
// the list settles it after that. The files of that version load as they are.
TEST(InFlightFile, RecordWithoutStageIsClaimedFirst) {
  test::TempHome home;
  files::atomic_replace(home.path() / "in-flight.json", home.path() / "x.tmp",
                        R"({"records": [{"job": "r1", "path": "/api/agent/receipts/r1/result", "inn": "1", )"
                        R"("amount": 100.0, "amount_text": "100", "name": "Урок", "operationTime": null, )"
                        R"("requestTime": "2026-12-15T12:00:00+03:00", "sent_at": 1797325200}], "taken": []})");
  auto records = InFlightFile(home.path() / "in-flight.json").records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].stage, "claiming");
  EXPECT_TRUE(records[0].maybe_sent);
  EXPECT_EQ(records[0].sends, 1);
  EXPECT_EQ(records[0].ran, 0);
  EXPECT_EQ(records[0].stamp, "");
  EXPECT_EQ(records[0].sent_at, 1797325200);
  EXPECT_EQ(records[0].created_at, 1797325200);
  EXPECT_EQ(records[0].claimed_at, 1797325200);
  EXPECT_FALSE(records[0].no_id);
  EXPECT_EQ(InFlightFile(home.path() / "in-flight.json").last_request(), 1797325200);
  // One whose request was answered 2xx without an id is never sent again.
  files::atomic_replace(home.path() / "in-flight.json", home.path() / "x.tmp",
                        R"({"records": [{"job": "r1", "path": "/api/agent/receipts/r1/result", "inn": "1", )"
                        R"("amount": 100.0, "sent_at": 1797325200, "error": "no_receipt"}], "taken": []})");
  EXPECT_TRUE(InFlightFile(home.path() / "in-flight.json").records().at(0).no_id);
}

// An id taken for one receipt is remembered while an open record's window covers the times it was
// taken for, however long ago by the wall clock; an old one no open window covers goes.
TEST(InFlightFile, TakenIdsStayWhileAnOpenWindowCoversThem) {
  test::TempHome home;
  const double long_ago = static_cast<double>(std::time(nullptr)) - 30 * 86400;
  const long long SENT_MS = PAID_MS + 2 * 3600 * 1000LL;
  Json taken = Json::array({
      Json{{"uuid", "covered"}, {"at", long_ago}, {"from", PAID_MS}, {"to", SENT_MS}},
      Json{{"uuid", "far"}, {"at", long_ago}, {"from", PAID_MS - 10 * 86400000LL}, {"to", PAID_MS - 9 * 86400000LL}},
      Json{{"uuid", "recent"}, {"at", long_ago + 29 * 86400}, {"from", 0}, {"to", 0}},
  });
  InFlight open = record();
  files::atomic_replace(home.path() / "in-flight.json", home.path() / "x.tmp",
                        R"({"records": [)" + json::dump(open.to_json()) + R"(], "taken": )" + taken.dump() + "}");
  InFlightFile file(home.path() / "in-flight.json");
  EXPECT_EQ(file.taken(), (std::set<std::string>{"covered", "far", "recent"}));
  InFlight other = record();
  other.job = "r2";
  other.path = "/api/agent/receipts/r2/result";
  file.put(other);  // any write prunes
  EXPECT_EQ(file.taken(), (std::set<std::string>{"covered", "recent"}));
  // Both records reported: nothing open covers "covered" any more.
  file.settle(open, "registered", "u-1");
  file.settle(other, "registered", "u-2");
  EXPECT_EQ(InFlightFile(file.path).taken(), (std::set<std::string>{"recent", "u-1", "u-2"}));
}

// Reported ids age by the wall clock and in running time: a clock set forward forgets nothing
// early, and the running count outlives a restart.
TEST(InFlightFile, TakenIdsAgeInRunningTimeToo) {
  test::TempHome home;
  double now = 1797325200;
  auto open = [&] {
    auto file = std::make_unique<InFlightFile>(home.path() / "in-flight.json");
    file->clock = [&] { return now; };
    return file;
  };
  auto file = open();
  InFlight a = record();
  file->put(a);
  file->settle(a, "registered", "u-1");
  // A record without an amount has no look-up window to cover anything: its writes prune.
  InFlight unrelated = record();
  unrelated.job = "r9", unrelated.path = "/api/agent/receipts/r9/result", unrelated.amount.reset();
  auto write = [&] {
    file->put(unrelated);
    file->remove(unrelated.path);
  };
  now += 14 * 86400;  // the clock set a fortnight forward, the agent ran minutes
  file->add_running(600);
  write();
  EXPECT_EQ(file->taken(), std::set<std::string>{"u-1"});
  EXPECT_EQ(file->reported("r1"), "registered");
  EXPECT_EQ(file->forgotten(), 0);
  for (int h = 0; h < 6 * 24; ++h) file->add_running(3600);
  write();  // the count goes out with a write
  file = open();
  for (int h = 0; h < 24; ++h) file->add_running(3600);
  write();
  EXPECT_EQ(file->taken(), std::set<std::string>{});
  // What went is remembered as a time: a matching income from before it may be another receipt's.
  EXPECT_EQ(file->forgotten(), 1797325200000);
  EXPECT_EQ(open()->forgotten(), 1797325200000);
}

// A reported job is remembered for as long as the cabinet offers it, however long that is; it is
// forgotten only once the cabinet has not offered it for the keep time (of running time). What the
// cabinet made of its report is remembered with it.
TEST(InFlightFile, AReportedJobIsRememberedWhileTheCabinetOffersIt) {
  test::TempHome home;
  auto file = std::make_unique<InFlightFile>(home.path() / "in-flight.json");
  InFlight a = record(), b = record();
  b.job = "r2", b.path = "/api/agent/receipts/r2/result";
  file->settle(a, "registered", "u-1", json::Ordered{{"status", "registered"}});
  file->settle(b, "failed", "", json::Ordered{{"status", "failed"}});
  file->refused("/api/agent/receipts/r1/result");
  file->delivered_again("r1", 5);
  const auto memory = InFlightFile(file->path).memory("r1");
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->status, "registered");
  EXPECT_TRUE(memory->refused);
  EXPECT_EQ(memory->again, 5);
  EXPECT_FALSE(file->memory("r2")->refused);
  // r1 offered every day for a month; r2 not at all.
  for (int day = 0; day < 30; ++day) {
    for (int h = 0; h < 24; ++h) file->add_running(3600);
    file->offered({"r1"}, file->running());
    file = std::make_unique<InFlightFile>(home.path() / "in-flight.json");  // restarts keep it too
  }
  EXPECT_EQ(file->reported("r1"), "registered");
  EXPECT_EQ(file->reported("r2"), std::nullopt);
  // No longer offered: gone after the keep time and the day its stamp may lag.
  for (int h = 0; h < (TAKEN_KEEP + OFFERED_MARK) / 3600 - 1; ++h) file->add_running(3600);
  file->offered({}, file->running());
  EXPECT_EQ(file->reported("r1"), "registered");
  file->add_running(3600);
  file->offered({}, file->running());
  EXPECT_EQ(file->reported("r1"), std::nullopt);
}

namespace {

// How many entries of the archive beside `in_flight` are for `job`.
int archived_entries(const std::filesystem::path& in_flight, const std::string& job) {
  auto text = files::read(in_flight.parent_path() / "reported.json");
  if (!text) return 0;
  int n = 0;
  const Json doc = Json::parse(*text);
  for (const auto& e : doc.at("reported"))
    if (e.at("job") == job) ++n;
  return n;
}

}  // namespace

// A job the cabinet stops offering goes from the in-flight file to the archive, and stays known
// there however long the cabinet is silent: offered again, its own report is what it gets back.
// The archive is written by the daily prune alone, at most once a day, whatever the number of jobs.
TEST(InFlightFile, AnUnofferedJobGoesToTheArchiveAndIsNeverForgotten) {
  test::TempHome home;
  const auto path = home.path() / "in-flight.json";
  // r1 as the version before the archive wrote it.
  files::atomic_replace(path, home.path() / "x.tmp",
                        R"({"records": [], "taken": [], "reported": [{"job": "r1", "status": "registered", )"
                        R"("at": 1797325200, "ran": 0, "report": {"status": "registered", "provider_id": "u-1"}, )"
                        R"("offered": 0}], "ran": 0})");
  int archive_writes = 0, writes = 0;
  std::vector<std::string> written;
  auto open = [&] {
    auto file = std::make_unique<InFlightFile>(path);
    file->before_write = [&](const std::filesystem::path& p) {
      written.push_back(p.filename().string());
      ++(p.filename() == "reported.json" ? archive_writes : writes);
    };
    return file;
  };
  auto file = open();
  auto hours = [&](int n, const std::set<std::string>& offered) {
    for (int h = 0; h < n; ++h) {
      file->add_running(3600);
      file->offered(offered, file->running());
    }
  };
  hours(12, {});
  InFlight b = record(), c = record();
  b.job = "r2", b.path = "/api/agent/receipts/r2/result";
  c.job = "r3", c.path = "/api/agent/receipts/r3/result";
  file->settle(b, "failed", "", json::Ordered{{"status", "failed"}, {"error", "validation_failed"}});
  file->refused(b.path);
  hours(6 * 24, {});
  file->settle(c, "registered", "u-3", json::Ordered{{"status", "registered"}});
  written.clear();
  // Past a week and a day since r1 was reported: r1 goes, and r2 (a week) with it; r3 stays. What
  // leaves the in-flight file is in the archive first: a power cut between keeps it twice.
  hours(36, {});
  EXPECT_EQ(written, (std::vector<std::string>{"reported.json", "in-flight.json"}));
  EXPECT_EQ(file->reported("r1"), std::nullopt);
  EXPECT_EQ(file->reported("r2"), std::nullopt);
  EXPECT_EQ(file->reported("r3"), "registered");
  file = open();  // a restart reads the archive
  auto r1 = file->memory("r1");
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, "registered");
  EXPECT_EQ(r1->report, (json::Ordered{{"status", "registered"}, {"provider_id", "u-1"}}));
  EXPECT_EQ(r1->again, std::nullopt);  // due to go again at once
  ASSERT_TRUE(file->memory("r2"));
  EXPECT_EQ(file->memory("r2")->report.at("error"), "validation_failed");
  EXPECT_TRUE(file->memory("r2")->refused);
  EXPECT_EQ(file->memory("r9"), std::nullopt);
  // A month on, r3 gone too: the archive was written once more in all.
  hours(30 * 24, {});
  EXPECT_EQ(archive_writes, 2);
  EXPECT_EQ(file->reported("r3"), std::nullopt);
  EXPECT_EQ(file->memory("r3")->status, "registered");
  // Offered again and its report delivered again: remembered in the in-flight file once more, so
  // it is delivered again no more than once a day; the archive is not rewritten for it.
  file->delivered_again("r1", file->running());
  EXPECT_EQ(archive_writes, 2);
  EXPECT_EQ(open()->reported("r1"), "registered");
  EXPECT_EQ(open()->memory("r1")->again, file->running());
  hours(3 * 24, {"r1"});
  EXPECT_EQ(file->reported("r1"), "registered");
  // Silent again for over a week: back in the archive, once.
  hours(9 * 24, {});
  EXPECT_EQ(file->reported("r1"), std::nullopt);
  EXPECT_TRUE(open()->memory("r1"));
  EXPECT_EQ(archived_entries(path, "r1"), 1);
  // Delivered again for a job remembered nowhere: nothing to note, nothing written.
  writes = 0;
  file->delivered_again("r9", file->running());
  EXPECT_EQ(writes, 0);
}

// Past its cap the archive lets its oldest entries go; a job archived again counts as new.
TEST(InFlightFile, TheArchiveDropsItsOldestPastItsCap) {
  test::TempHome home;
  auto file = std::make_unique<InFlightFile>(home.path() / "in-flight.json");
  file->archive_max = 3;
  auto report = [&](const std::string& job) {
    InFlight r = record();
    r.job = job, r.path = "/api/agent/receipts/" + job + "/result";
    file->settle(r, "registered", "", json::Ordered{{"status", "registered"}, {"provider_id", "u-" + job}});
  };
  auto week = [&](const std::set<std::string>& offered) {
    for (int d = 0; d < 9; ++d) {
      file->add_running(86400);
      file->offered(offered, file->running());
    }
  };
  report("a"), report("b");
  week({});  // archive: a b
  file->delivered_again("a", file->running());
  report("c"), report("d");
  week({});  // a comes back, last: b c d a, and b is the oldest
  struct Case {
    const char* job;
    bool known;
  } cases[] = {{"a", true}, {"b", false}, {"c", true}, {"d", true}};
  for (int restart = 0; restart < 2; ++restart) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(k.job) + (restart ? " after a restart" : ""));
      EXPECT_EQ(file->memory(k.job).has_value(), k.known);
      if (k.known) {
        EXPECT_EQ(file->memory(k.job)->report.at("provider_id"), std::string("u-") + k.job);
      }
    }
    file = std::make_unique<InFlightFile>(home.path() / "in-flight.json");
  }
}

// A damaged archive is set aside, never written over, and the doubt begins: a job reported long ago
// may come back unrecognised, so new receipts are looked up before their incomes are sent.
TEST(InFlightFile, ADamagedArchiveIsSetAsideInDoubt) {
  for (std::string damaged : {"{\"reported\": [", "", " \n", "[]"}) {
    SCOPED_TRACE("damaged archive: [" + damaged + "]");
    test::TempHome home;
    InFlightFile file(home.path() / "in-flight.json");
    file.add_running(500);
    file.put(record());  // the count written
    files::atomic_replace(file.archive, home.path() / "x.tmp", damaged);
    InFlightFile fresh(file.path);
    EXPECT_EQ(fresh.memory("r9"), std::nullopt);
    auto doubt = fresh.in_doubt();
    ASSERT_TRUE(doubt);
    EXPECT_EQ(doubt->run, 500);
    EXPECT_TRUE(InFlightFile(file.path).in_doubt().has_value());  // written down
    EXPECT_EQ(InFlightFile(file.path).records().size(), 1u);
    EXPECT_FALSE(files::exists(file.archive));
    int aside = 0;
    for (const auto& e : std::filesystem::directory_iterator(home.path()))
      if (e.path().filename().string().rfind("reported.broken-", 0) == 0) ++aside;
    EXPECT_EQ(aside, 1);
  }
}
