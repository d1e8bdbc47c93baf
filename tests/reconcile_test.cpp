#include "agent/paths.h"
#include "agent/reconcile.h"
#include "platform/files.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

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

// The same name, the same amount to the kopeck, the same operation time as an instant; decoys that
// share two of the three are never taken.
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
      {"not a time sent: request time decides", record("вчера"),
       income("u", "Урок английского", 1500.5, "2026-12-15T09:00:00Z", "2026-12-15T09:00:01Z"), true},
  };
  for (const auto& c : cases) EXPECT_EQ(matches(c.rec, c.income), c.match) << c.what;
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

TEST(Reconcile, WindowCoversBothTimesWithAMargin) {
  InFlight a = record();                         // paid at 10:00, sent at 12:00 Moscow time
  InFlight b = record(nullptr);                  // no operation time
  b.request_time = "2026-12-16T12:00:00+03:00";  // a day later
  b.sent_at += 86400;
  InFlight c = record();
  c.amount.reset();  // nothing to look up
  c.operation_time = "2020-01-01T00:00:00+03:00";
  auto w = lookup_window({a, b, c});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->first, PAID_MS - LOOKUP_MARGIN_MS);
  EXPECT_EQ(w->second, PAID_MS + (2 + 24) * 3600 * 1000LL + LOOKUP_MARGIN_MS);
  EXPECT_FALSE(lookup_window({c}));
  EXPECT_FALSE(lookup_window({}));
}

TEST(Reconcile, FileKeepsRecordsAndTakenIds) {
  test::TempHome home;
  InFlightFile file(home.path() / "in-flight.json");
  EXPECT_TRUE(file.records().empty());
  InFlight a = record(), b = record(nullptr);
  b.job = "r2";
  b.path = "/api/agent/receipts/r2/result";
  b.operation_time = Json{{"odd", 1}};
  file.put(a);
  file.put(b);
  file.put(a);  // the same path replaces
  file.mark(b.path, "fns_502");
  auto records = file.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].job, "r2");
  EXPECT_EQ(records[0].error, "fns_502");
  EXPECT_EQ(records[0].operation_time, (Json{{"odd", 1}}));
  EXPECT_EQ(records[1].amount, 1500.5);
  EXPECT_EQ(records[1].amount_text, "1500.50");
  EXPECT_EQ(records[1].request_time, a.request_time);
  EXPECT_EQ(records[1].sent_at, a.sent_at);
  EXPECT_EQ(records[1].error, "");
  EXPECT_TRUE(file.holds(a.path));
  file.remove(a.path, "u-1");
  EXPECT_FALSE(file.holds(a.path));
  EXPECT_EQ(file.size(), 1);
  EXPECT_EQ(file.taken(), std::set<std::string>{"u-1"});
  if (!IS_WINDOWS) {  // Windows has no modes: the profile folder's ACL keeps the file private
    EXPECT_EQ(std::filesystem::status(file.path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // What the next start finds is what was written.
  EXPECT_EQ(InFlightFile(file.path).records().size(), 1u);
  EXPECT_EQ(InFlightFile(file.path).taken(), std::set<std::string>{"u-1"});
  // Unreadable at the next start: set aside, a fresh list started.
  files::atomic_replace(file.path, home.path() / "x.tmp", "{\"records\": [");
  EXPECT_EQ(InFlightFile(file.path).size(), 0);
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(home.path()))
    if (e.path().filename().string().rfind("in-flight.broken-", 0) == 0) ++aside;
  EXPECT_EQ(aside, 1);
}
