#include "agent/paths.h"
#include "agent/reconcile.h"
#include "agent/road.h"
#include "platform/files.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>

using namespace kvitor;
using json::Json;

namespace {

// 2026-12-15T10:00:00+03:00, the operation time of the record below.
const long long PAID_MS = 1797318000000;

InFlight record(Json operation_time = "2026-12-15T10:00:00+03:00") {
  InFlight r;
  r.job = "r1";
  r.path = "/api/agent/receipts/r1/result";
  r.inn = "770000000001";
  r.amount = 1500.5;
  r.amount_text = "1500.50";
  r.name = "Урок английского";
  r.operation_time = std::move(operation_time);
  r.request_time = "2026-12-15T12:00:00+03:00";
  r.sent_at = 1797325200;
  return r;
}

Json income(const std::string& id, const std::string& name, double amount, const std::string& operation_time,
            const std::string& request_time = "2026-12-15T09:00:00Z", const std::string& registered = "") {
  Json i{{"approvedReceiptUuid", id},
         {"name", name},
         {"services", Json::array({Json{{"name", name}, {"quantity", 1}, {"serviceNumber", 0}, {"amount", amount}}})},
         {"totalAmount", amount},
         {"operationTime", operation_time},
         {"requestTime", request_time}};
  if (!registered.empty()) i["registerTime"] = registered;
  return i;
}

}  // namespace

// The same name, the same amount to the kopeck (integers made from decimal digits), the same
// operation time as an instant; decoys that share two of the three are never taken.
TEST(Reconcile, MatchingRule) {
  struct Case {
    const char* what;
    InFlight rec;
    Json income;
    bool match;
  } cases[] = {
      {"as sent", record(), income("u", "Урок английского", 1500.5, "2026-12-15T10:00:00+03:00"), true},
      {"given back in UTC", record(), income("u", "Урок английского", 1500.5, "2026-12-15T07:00:00Z"), true},
      {"with a fraction", record(), income("u", "Урок английского", 1500.5, "2026-12-15T07:00:00.000Z"), true},
      {"amount as text", record(), [] {
         Json i = income("u", "Урок английского", 0, "2026-12-15T07:00:00Z");
         i["totalAmount"] = "1500.50";
         return i;
       }(), true},
      {"another kopeck", record(), income("u", "Урок английского", 1500.51, "2026-12-15T07:00:00Z"), false},
      {"a fraction of a kopeck listed", record(), income("u", "Урок английского", 1500.505, "2026-12-15T07:00:00Z"),
       false},
      // Written by an earlier version, which sent what «Мой налог» rounds: found as it was kept.
      {"sent with a fraction of a kopeck", [] {
         InFlight r = record();
         r.amount = 1234.225;
         return r;
       }(), income("u", "Урок английского", 1234.23, "2026-12-15T07:00:00Z"), true},
      {"another rouble", record(), income("u", "Урок английского", 1501.5, "2026-12-15T07:00:00Z"), false},
      {"another name", record(), income("u", "Урок немецкого", 1500.5, "2026-12-15T07:00:00Z"), false},
      {"another second", record(), income("u", "Урок английского", 1500.5, "2026-12-15T07:00:01Z"), false},
      {"the same wall time in UTC", record(), income("u", "Урок английского", 1500.5, "2026-12-15T10:00:00Z"), false},
      {"no operation time given back", record(), [] {
         Json i = income("u", "Урок английского", 1500.5, "");
         i.erase("operationTime");
         return i;
       }(), false},
      // Sent without an operation time: the request time decides, within a few minutes.
      {"null, request time as sent", record(nullptr),
       income("u", "Урок английского", 1500.5, "2026-12-15T09:00:03Z", "2026-12-15T09:00:00Z"), true},
      {"null, request time 4 min off", record(nullptr),
       income("u", "Урок английского", 1500.5, "2026-12-15T09:04:00Z", "2026-12-15T09:04:00Z"), true},
      {"null, request time an hour off", record(nullptr),
       income("u", "Урок английского", 1500.5, "2026-12-15T10:00:00Z", "2026-12-15T10:00:00Z"), false},
      // What «Мой налог» fills in for none is unknown; a payment time far from the income's own
      // request and registration says it was sent with one: another receipt's.
      {"null, filled with the registration time", record(nullptr),
       income("u", "Урок английского", 1500.5, "2026-12-15T09:02:00.250Z", "2026-12-15T09:00:00Z",
              "2026-12-15T09:02:00.250Z"), true},
      {"null, the income carries a payment time of its own", record(nullptr),
       income("u", "Урок английского", 1500.5, "2026-12-13T07:00:00Z", "2026-12-15T09:00:01Z",
              "2026-12-15T09:00:01.300Z"), false},
      {"not a time sent: request time decides", record("вчера"),
       income("u", "Урок английского", 1500.5, "2026-12-15T09:00:00Z", "2026-12-15T09:00:01Z"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(c.rec, c.income), c.match) << c.what;

  // A paid_at without an offset: «Мой налог» may read its clock digits as Moscow time or as UTC.
  struct Naive { const char* listed; Reading reading; } naive[] = {
      {"2026-12-15T07:00:00Z", Reading::moscow},
      {"2026-12-15T10:00:00+03:00", Reading::moscow},
      {"2026-12-15T10:00:00", Reading::moscow},  // given back as sent
      {"2026-12-15T10:00:00Z", Reading::utc},
      {"2026-12-15T10:00:00.000000Z", Reading::utc},
      {"2026-12-15T13:00:00+03:00", Reading::utc},
      {"2026-12-15T08:00:00Z", Reading::none},
      {"2026-12-15T10:00:01Z", Reading::none},
  };
  for (const auto& c : naive) {
    EXPECT_EQ(match_reading(record("2026-12-15T10:00:00"), income("u", "Урок английского", 1500.5, c.listed)),
              c.reading)
        << c.listed;
  }
  EXPECT_EQ(match_reading(record(), income("u", "Урок английского", 1500.5, "2026-12-15T07:00:00Z")), Reading::stated);
  InFlight no_amount = record();
  no_amount.amount.reset();
  EXPECT_FALSE(matches(no_amount, income("u", "Урок английского", 1500.5, "2026-12-15T07:00:00Z")));
}

TEST(Reconcile, TakesAnIncomeNoOtherReceiptHas) {
  const std::string at = "2026-12-15T07:00:00Z";
  std::vector<Json> list = {
      income("decoy-name", "Урок", 1500.5, at),
      income("old", "Урок английского", 1500.5, at, "2026-12-15T08:00:00Z", "2026-12-15T08:00:01.500Z"),
      income("decoy-time", "Урок английского", 1500.5, "2026-12-15T07:00:05Z"),
      income("new", "Урок английского", 1500.5, at, "2026-12-15T09:00:00Z", "2026-12-15T09:00:00.250Z"),
      income("decoy-amount", "Урок английского", 1500.0, at),
  };
  // Identical incomes are interchangeable: the last registered goes first.
  EXPECT_EQ(match_income(record(), list, {}), 3u);
  // One already reported for another receipt is never taken again.
  EXPECT_EQ(match_income(record(), list, {"new"}), 1u);
  EXPECT_EQ(match_income(record(), list, {"new", "old"}), std::nullopt);
  EXPECT_EQ(match_income(record(), {}, {}), std::nullopt);
}

// An income the matcher does not take may still be the record's (a name or time «Мой налог»
// changed): the same amount, registered after the record's first request, reported for no
// receipt. Such a one stops a re-send.
TEST(Reconcile, LookAlikeIncomes) {
  InFlight r = record();  // first sent 2026-12-15T12:00:00+03:00 (09:00Z)
  r.first_sent_at = r.sent_at;
  const std::string at = "2026-12-15T07:00:00Z";
  Json annulled = income("annulled", "Другое", 1500.5, at, at, "2026-12-15T09:00:30Z");
  annulled["cancellationInfo"] = Json{{"comment", "Возврат средств"}};
  Json unregistered = income("no-time", "Другое", 1500.5, at);
  unregistered.erase("registerTime");
  struct Case {
    const char* what;
    Json income;
    std::set<std::string> taken;
    bool alike;
  } cases[] = {
      {"another name, registered after the request", income("u", "Другое", 1500.5, at, at, "2026-12-15T09:00:30Z"), {}, true},
      {"registered a minute before it (a clock off)", income("u", "Другое", 1500.5, at, at, "2026-12-15T08:59:00Z"), {}, true},
      {"registered the day before", income("u", "Урок английского", 1500.5, at, at, "2026-12-14T09:00:00Z"), {}, false},
      {"registered the day before, asked for at its request time (our clock a day ahead)",
       income("u", "Урок английского", 1500.5, at, "2026-12-15T09:00:00Z", "2026-12-14T09:00:00Z"), {}, true},
      {"another amount", income("u", "Другое", 1500.0, at, at, "2026-12-15T09:00:30Z"), {}, false},
      {"reported for another receipt", income("u", "Другое", 1500.5, at, at, "2026-12-15T09:00:30Z"), {"u"}, false},
      {"annulled", annulled, {}, false},
      {"no registration time", unregistered, {}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(look_alike(r, {c.income}, c.taken).has_value(), c.alike) << c.what;
}

// A receipt never sent, looked up first after a damaged file: an income of its own from a request
// the damage lost was asked for before the doubt began, possibly minutes before this record was
// made, and sent without a payment time nothing else ties it to the receipt. Such an income of
// the same name in the record's window may be it; one asked for after the damage is known.
TEST(Reconcile, InDoubtAnIncomeFromBeforeTheDamageMayBeTheRecords) {
  InFlight r = record(nullptr);  // made and asked for 2026-12-15T09:00:00Z, never sent
  r.sent_at = 0;
  r.created_at = 1797325200;
  const double doubt = r.created_at - 600;  // 08:50Z
  auto lost = [](const char* name, const char* asked, const char* registered) {
    return income("u", name, 1500.5, asked, asked, registered);
  };
  const Json before = lost("Урок английского", "2026-12-15T08:47:00Z", "2026-12-15T08:47:00.400Z");
  struct Case {
    const char* what;
    Json income;
    std::set<std::string> taken;
    bool alike;
  } cases[] = {
      {"asked for before the doubt, minutes before the record", before, {}, true},
      {"asked for before the doubt, listed late after it",
       lost("Урок английского", "2026-12-15T08:47:00Z", "2026-12-15T08:52:00Z"), {}, true},
      {"another name", lost("Другое", "2026-12-15T08:47:00Z", "2026-12-15T08:47:00.400Z"), {}, false},
      {"asked for and registered after the doubt began",
       lost("Урок английского", "2026-12-15T08:53:00Z", "2026-12-15T08:53:00.400Z"), {}, false},
      {"the day before, beyond the look-up window",
       lost("Урок английского", "2026-12-14T08:00:00Z", "2026-12-14T08:00:00.400Z"), {}, false},
      {"reported for another receipt since", before, {"u"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(look_alike(r, {c.income}, c.taken, 0, doubt).has_value(), c.alike) << c.what;
  // Out of doubt the same income is another receipt's, and the receipt goes out.
  EXPECT_FALSE(look_alike(r, {before}, {}).has_value());
  road::Event e = look_up_event(r, {before}, {}, r.created_at + 60, 0, Doubt{doubt, 0});
  EXPECT_EQ(e.what, road::Happened::list_missed);
  EXPECT_EQ(e.similar.value_or(""), "u");
}

// A receipt sent without a payment time, beside one sent a second later with its own: each takes
// its own income whichever was registered last, and one the list shows was sent with a payment
// time is never taken for it. Whatever «Мой налог» fills in, an income it does not take stops a
// re-send as a look-alike.
TEST(Reconcile, WithoutAnOperationTimeTheIncomeOfAnotherIsNeverTaken) {
  InFlight r = record(nullptr);  // asked for 2026-12-15T09:00:00Z
  r.first_sent_at = r.sent_at;
  Json own = income("own", "Урок английского", 1500.5, "2026-12-15T09:00:00Z", "2026-12-15T09:00:00Z",
                    "2026-12-15T09:00:00.400Z");
  Json other = income("other", "Урок английского", 1500.5, "2026-12-13T07:00:00+03:00", "2026-12-15T09:00:01Z",
                      "2026-12-15T09:00:01.300Z");
  Json odd_fill = income("odd", "Урок английского", 1500.5, "2026-12-15T00:00:00+03:00", "2026-12-15T09:00:00Z",
                         "2026-12-15T09:00:00.400Z");
  struct Case {
    const char* what;
    std::vector<Json> list;
    road::Happened verdict;
    std::string id;  // found: the income; missed: the look-alike
  } cases[] = {
      {"its own and another registered after it", {own, other}, road::Happened::list_found, "own"},
      {"only another's", {other}, road::Happened::list_missed, "other"},
      {"its own, filled with a time nobody expects", {odd_fill}, road::Happened::list_missed, "odd"},
  };
  for (const auto& c : cases) {
    road::Event e = look_up_event(r, c.list, {}, r.sent_at + 3600);
    EXPECT_EQ(e.what, c.verdict) << c.what;
    EXPECT_EQ(e.what == road::Happened::list_found ? e.id : e.similar.value_or(""), c.id) << c.what;
  }
  // The other receipt, sent with that payment time, takes its own.
  InFlight paid = record("2026-12-13T07:00:00+03:00");
  EXPECT_EQ(match_income(paid, {own, other}, {}), 1u);
}

TEST(Reconcile, EachRecordHasItsOwnWindowMergedOnlyWhereTheyOverlap) {
  InFlight a = record();                         // paid at 10:00, sent at 12:00 Moscow time
  InFlight b = record(nullptr);                  // no operation time
  b.request_time = "2026-12-16T12:00:00+03:00";  // a day later
  b.sent_at += 86400;
  InFlight c = record();
  c.amount.reset();  // nothing to look up
  c.operation_time = "2020-01-01T00:00:00+03:00";
  InFlight far = record();  // paid and sent a week later: a window of its own
  far.operation_time = "2026-12-22T10:00:00+03:00";
  far.request_time = "2026-12-22T12:00:00+03:00";
  far.sent_at += 7 * 86400;
  const long long SENT_MS = PAID_MS + 2 * 3600 * 1000LL, DAY = 86400 * 1000LL;
  EXPECT_EQ(lookup_window(a), (std::pair{PAID_MS - LOOKUP_MARGIN_MS, SENT_MS + LOOKUP_MARGIN_MS}));
  EXPECT_FALSE(lookup_window(c));
  auto windows = lookup_windows({far, a, b, c});
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0], (std::pair{PAID_MS - LOOKUP_MARGIN_MS, SENT_MS + DAY + LOOKUP_MARGIN_MS}));
  EXPECT_EQ(windows[1], (std::pair{PAID_MS + 7 * DAY - LOOKUP_MARGIN_MS, SENT_MS + 7 * DAY + LOOKUP_MARGIN_MS}));
  EXPECT_TRUE(lookup_windows({c}).empty());
  EXPECT_TRUE(lookup_windows({}).empty());
}

// Two look-ups both miss, the first 2 min and the second 10 min after the request's latest end
// (sent + the whole exchange: an attempt answered 401, a refresh and a second attempt, each up to
// twice the time-out), at least 5 min apart; nothing earlier counts.
TEST(Reconcile, AbsenceNeedsTwoLateLookUps) {
  const double T = 1797325200, END = T + 6 * npd_timeout();
  const double ONE_REQUEST_END = T + 2 * npd_timeout() - END;  // relative to END
  struct Case {
    const char* what;
    std::vector<double> misses;  // seconds after END
    Proof last;
  } cases[] = {
      {"one miss right after the request", {-6 * npd_timeout() + 35}, Proof::wait},
      // 2 and 10 min after one request's end, while a refresh and a second attempt may still run.
      {"counted from a single request's end", {ONE_REQUEST_END + 120, ONE_REQUEST_END + 600}, Proof::wait},
      {"misses inside the first two minutes", {10, 60, 119}, Proof::wait},
      {"one late miss", {120}, Proof::wait},
      {"2 and 10 minutes", {120, 600}, Proof::absent},
      {"second too soon after the end", {120, 599}, Proof::wait},
      {"second too soon after the first", {400, 650}, Proof::wait},
      {"then late enough", {400, 650, 700}, Proof::absent},
      {"the early ones do not count as first", {30, 100, 600}, Proof::wait},
      {"each 30 s from the end, short of 10 min", {0, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330, 360, 390, 420,
                                                   450, 480, 510, 540, 570}, Proof::wait},
      {"each 30 s from the end, to 10 min", {0, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330, 360, 390, 420, 450,
                                             480, 510, 540, 570, 600}, Proof::absent},
      {"each 30 s, to 10 min after the first", {120, 150, 420, 600}, Proof::absent},
  };
  for (const auto& c : cases) {
    InFlight r = record();
    r.sent_run = T;
    Proof p = Proof::wait;
    for (double at : c.misses) p = proof_after_miss(r, END + at);
    EXPECT_EQ(p, c.last) << c.what;
  }
  InFlight r = record();
  r.sent_run = T;
  EXPECT_EQ(r.latest_end(Waits::live()), END);
  proof_after_miss(r, END + 200);
  EXPECT_EQ(r.missed_run, END + 200);  // the first miss that counts is kept in the record
}

TEST(Reconcile, NamesTrimmedAndBlanksCollapsed) {
  struct Case { std::string in, out; } cases[] = {
      {"Урок английского", "Урок английского"}, {"  Урок   английского \n", "Урок английского"},
      {"Урок\tанглийского", "Урок английского"}, {"Урок\u00a0английского", "Урок английского"},
      {"", ""}, {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normal_name(c.in), c.out) << c.in;
  EXPECT_TRUE(matches(record(), income("u", " Урок  английского ", 1500.5, "2026-12-15T07:00:00Z")));
  EXPECT_FALSE(matches(record(), income("u", "Урокангличского", 1500.5, "2026-12-15T07:00:00Z")));
  // An annulled income is never taken, whatever the list's filter let through.
  Json annulled = income("u", "Урок английского", 1500.5, "2026-12-15T07:00:00Z");
  annulled["cancellationInfo"] = Json{{"operationTime", "2026-12-15T08:00:00Z"}, {"comment", "Возврат средств"}};
  EXPECT_FALSE(matches(record(), annulled));
  annulled["cancellationInfo"] = nullptr;
  EXPECT_TRUE(matches(record(), annulled));
}

TEST(Reconcile, TimesNeverLaterThanNow) {
  InFlight r = record();
  r.created_at = r.claimed_at = r.sent_at = 2000;
  r.sent_run = 5000;
  EXPECT_FALSE(r.clamp_times(3000));
  EXPECT_TRUE(r.clamp_times(1800));  // the clock was set back
  EXPECT_EQ(r.sent_at, 1800);
  EXPECT_EQ(r.created_at, 1800);
  EXPECT_EQ(r.claimed_at, 1800);
  EXPECT_EQ(r.sent_run, 5000);  // running time knows nothing of the wall clock
}

TEST(Reconcile, FileKeepsRecordsAndTakenIds) {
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
TEST(Reconcile, RecordWithoutStageIsClaimedFirst) {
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
TEST(Reconcile, TakenIdsStayWhileAnOpenWindowCoversThem) {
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
TEST(Reconcile, TakenIdsAgeInRunningTimeToo) {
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
TEST(Reconcile, AReportedJobIsRememberedWhileTheCabinetOffersIt) {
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

// A match whose times all lie before an id was forgotten may be that id: never taken, only alike
// (no re-send, the seller looks). One asked for later, with the same old payment time, is taken.
TEST(Reconcile, AMatchFromBeforeTheForgottenIdsIsOnlyAlike) {
  InFlight r = record();  // paid 2026-12-15T07:00:00Z, asked for 09:00:00Z
  r.first_sent_at = r.sent_at;
  const long long forgotten = PAID_MS + 3600 * 1000LL;  // 08:00Z
  Json old_one = income("old", "Урок английского", 1500.5, "2026-12-15T07:00:00Z", "2026-12-15T07:30:00Z",
                        "2026-12-15T07:30:00.500Z");
  Json own = income("own", "Урок английского", 1500.5, "2026-12-15T07:00:00Z", "2026-12-15T09:00:00Z",
                    "2026-12-15T09:00:00.500Z");
  EXPECT_EQ(match_income(r, {old_one}, {}), 0u);  // nothing forgotten: taken as before
  EXPECT_EQ(match_income(r, {old_one}, {}, forgotten), std::nullopt);
  EXPECT_EQ(look_alike(r, {old_one}, {}, forgotten), 0u);
  EXPECT_EQ(match_income(r, {old_one, own}, {}, forgotten), 1u);
  road::Event e = look_up_event(r, {old_one}, {}, r.sent_at + 3600, forgotten);
  EXPECT_EQ(e.what, road::Happened::list_missed);
  EXPECT_EQ(e.similar, "old");
}
