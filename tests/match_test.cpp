// Which income of the list is a record's: the rule, look-alikes, windows, names. Linked with the
// road's pure library alone.
#include "agent/match.h"
#include "agent/road.h"
#include "support/listed.h"

#include <gtest/gtest.h>

using namespace kvitor;
using json::Json;
using test::income;
using test::PAID_MS;
using test::record;

// The same name, the same amount to the kopeck (integers made from decimal digits), the same
// operation time as an instant; decoys that share two of the three are never taken.
TEST(Match, MatchingRule) {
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

TEST(Match, TakesAnIncomeNoOtherReceiptHas) {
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
TEST(Match, LookAlikeIncomes) {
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
TEST(Match, InDoubtAnIncomeFromBeforeTheDamageMayBeTheRecords) {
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
TEST(Match, WithoutAnOperationTimeTheIncomeOfAnotherIsNeverTaken) {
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

TEST(Match, EachRecordHasItsOwnWindowMergedOnlyWhereTheyOverlap) {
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

TEST(Match, NamesTrimmedAndBlanksCollapsed) {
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

// A match whose times all lie before an id was forgotten may be that id: never taken, only alike
// (no re-send, the seller looks). One asked for later, with the same old payment time, is taken.
TEST(Match, AMatchFromBeforeTheForgottenIdsIsOnlyAlike) {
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
