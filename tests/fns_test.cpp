#include "agent/fns.h"
#include "agent/paths.h"
#include "agent/road.h"
#include "agent/secret_check.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <ctime>
#include <regex>
#include <strings.h>

using namespace kvitor;
using test::FakeServer;
using test::reply;
using test::ScopedEnv;

namespace {

// Whole seconds and a literal +03:00: a text with milliseconds, with Z or with another offset does
// not match.
const std::regex MSK_FORM(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\+03:00)");

// Names are compared without regard to case, as HTTP defines them, so a header sent in another
// spelling is still found.
bool has_header(const test::Recorded& r, const char* name) {
  for (const auto& [k, v] : r.headers)
    if (strcasecmp(k.c_str(), name) == 0) return true;
  return false;
}

// The clock the client stamps its times with (std::time reads a coarser one here, which can lag
// a second's turn by a few milliseconds).
long long unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// The value of `"member": "..."` in a raw body.
std::string raw_string_member(const std::string& body, const std::string& name) {
  // The pattern wants exactly one space after the colon and ends at the next quote, so it suits
  // values without escaped quotes. The name goes into the pattern as it is and must hold no regex
  // characters. A member that is absent or null gives an empty string, which then fails the time
  // check.
  std::smatch m;
  std::regex re("\"" + name + "\": \"([^\"]*)\"");
  return std::regex_search(body, m, re) ? m[1].str() : "";
}

// True when `text` is msk_time of a moment in [from, to].
bool msk_between(const std::string& text, long long from, long long to) {
  // The moment a call reads the clock cannot be known in advance, so callers read it before and
  // after, and each second between is tried, both ends included. If the call began at 100 and
  // ended at 101, the texts for 100 and 101 both pass.
  for (long long t = from; t <= to; ++t)
    if (text == msk_time(t)) return true;
  return false;
}

// A receipt job issued as the worker issues it: its income asked for now, "bad_amount" with nothing
// sent when it has none.
IssueResult issue_now(Fns& fns, const json::Json& job) {
  auto income = income_of(job, msk_now());
  if (!income) {
    IssueResult failed;
    failed.error = "bad_amount";
    return failed;
  }
  return fns.issue_income(*income);
}

// An annulment asked for now.
IssueResult cancel_now(Fns& fns, const json::Json& job) { return fns.cancel(job, msk_now()); }

// A session, an Fns on a loopback «Мой налог», and the sessions handed to the callback.
struct NpdFixture : ::testing::Test {
  // The server comes first because npd takes its address, and Fns comes last because it works on
  // the session declared above it. Members are destroyed in reverse order, so Fns is gone before
  // the session and the server.
  FakeServer srv;
  // The added slash is there to be trimmed: the print link is later compared with srv.url()
  // followed directly by /api.
  ScopedEnv npd{"NPD_BASE_URL", srv.url() + "/"};
  json::Json session{{"token", "tok-1"}, {"refresh_token", "ref-1"}, {"device_id", "dev-1"},
                     {"inn", "770123456789"}, {"created_at", 1700000000}};
  std::vector<json::Json> changes;
  // Fns changes this very session when a refresh succeeds, while changes keeps a copy of what the
  // callback was given; the tests look at both.
  Fns fns{session, [this](const json::Json& s) { changes.push_back(s); }};

  // Answers income and cancel with the next entry of `answers` (the last one repeats),
  // and the refresh with `refresh_status` / `refresh_body`.
  void serve(std::vector<std::pair<int, std::string>> answers, int refresh_status = 200,
             std::string refresh_body = R"({"token": "tok-2", "refreshToken": "ref-2"})") {
    // The counter is shared because the handler outlives this call and carries its captures with
    // it when copied, and an atomic cannot be copied. Each call of serve starts again at zero.
    auto n = std::make_shared<std::atomic<size_t>>(0);
    srv.handle([=](const httplib::Request& req, httplib::Response& res) {
      // A refresh takes no entry from answers, so a list of 401 and 200 describes two income posts
      // with the refresh between them.
      if (req.path == "/api/v1/auth/token") return reply(res, refresh_status, refresh_body);
      size_t i = (*n)++;
      // With two answers, calls 0, 1 and 2 get entries 0, 1 and 1. The list must not be empty, or
      // index 0 would read past its end.
      const auto& a = answers[std::min(i, answers.size() - 1)];
      reply(res, a.first, a.second);
    });
  }
  size_t count(const std::string& path) { return srv.requests("POST", path).size(); }
};

std::string expected_income(const std::string& operation_time, const std::string& request_time,
                            const std::string& name, const std::string& amount) {
  // Written out by hand, so member order, spaces and number forms are compared byte for byte.
  // operation_time goes in as raw JSON: the caller brings its quotes or passes null. The request
  // time and the name are quoted here and must need no escaping. The amount stands twice because
  // the quantity is fixed at 1.
  return R"({"operationTime": )" + operation_time + R"(, "requestTime": ")" + request_time +
         R"(", "services": [{"name": ")" + name + R"(", "amount": )" + amount +
         R"(, "quantity": 1}], "totalAmount": )" + amount +
         R"(, "client": {"contactPhone": null, "displayName": null, "inn": null, "email": null, )"
         R"("incomeType": "FROM_INDIVIDUAL"}, "paymentType": "WIRE", "ignoreMaxTotalIncomeRestriction": false})";
}

std::string repeat(const std::string& s, int n) {
  // n counts copies, not characters: seven characters repeated 40 times make 280.
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST(NpdConfig, OriginFromEnvironment) {
  {
    // nullopt takes the variable out of the environment. Absence brings in the built-in origin;
    // the empty value below does not.
    ScopedEnv e("NPD_BASE_URL", std::nullopt);
    EXPECT_EQ(NPD(), "https://lknpd.nalog.ru");
  }
  {
    ScopedEnv e("NPD_BASE_URL", std::string("http://127.0.0.1:8123//"));
    // Both trailing slashes go, so a path that starts with a slash can be added without doubling
    // it.
    EXPECT_EQ(NPD(), "http://127.0.0.1:8123");
  }
  {
    ScopedEnv e("NPD_BASE_URL", std::string(""));  // set, even empty, wins
    EXPECT_EQ(NPD(), "");
  }
}

TEST(NpdConfig, IsNpdApi) {
  ScopedEnv e("NPD_BASE_URL", std::string("https://lknpd.nalog.ru/"));
  struct Case { const char* url; bool api; } cases[] = {
      {"https://lknpd.nalog.ru/api/v1/auth/token", true},
      {"https://lknpd.nalog.ru/api/v2/auth/challenge/sms/start?x=1", true},
      {"https://lknpd.nalog.ru/api/", true},
      {"https://lknpd.nalog.ru/api", false},
      {"https://lknpd.nalog.ru/apix/v1", false},
      {"https://lknpd.nalog.ru/auth/login", false},
      {"https://lknpd.nalog.ru?/api/", false},
      {"http://lknpd.nalog.ru/api/v1/income", false},
      {"https://lknpd.nalog.ru:443/api/v1/income", false},  // authority compared as text
      {"https://user@lknpd.nalog.ru/api/v1/income", false},
      {"https://lknpd.nalog.ru.evil.com/api/v1/income", false},
      {"https://evil.com/https://lknpd.nalog.ru/api/", false},
      {"/api/v1/income", false},
      {"", false},
  };
  // The whole origin must match and be followed at once by /api/. The longer host name starts with
  // the same text, but a dot comes where /api/ is due, so it fails; the form with a query fails in
  // the same way at the question mark.
  for (const auto& c : cases) EXPECT_EQ(is_npd_api(c.url), c.api) << c.url;

  // The origin is read again at each call: once the variable changes, the earlier address is
  // refused and the local one passes, with the port as part of the match.
  ScopedEnv local("NPD_BASE_URL", std::string("http://127.0.0.1:8123"));
  EXPECT_TRUE(is_npd_api("http://127.0.0.1:8123/api/v1/taxpayer"));
  EXPECT_FALSE(is_npd_api("http://127.0.0.1:8124/api/v1/taxpayer"));
  EXPECT_FALSE(is_npd_api("https://lknpd.nalog.ru/api/v1/taxpayer"));
}

TEST(NpdConfig, DeviceInfoMembersInOrder) {
  EXPECT_EQ(npd_user_agent(), IS_MAC ? UA_MAC : UA_WIN);
  // Compared as text so that member order counts. The Cyrillic letter must come out as itself, not
  // as an escape.
  EXPECT_EQ(json::dump(device_info("dev-Ж")),
            std::string(R"({"sourceDeviceId": "dev-Ж", "sourceType": "WEB", "appVersion": "1.0.0", )") +
                R"("metaDetails": {"userAgent": ")" + npd_user_agent() + R"("}})");
}

TEST(MoscowTime, FixedOffsetWhateverTheZone) {
  EXPECT_EQ(msk_time(0), "1970-01-01T03:00:00+03:00");
  EXPECT_EQ(msk_time(1797336245), "2026-12-15T15:04:05+03:00");
  EXPECT_EQ(msk_time(1797372000), "2026-12-16T01:00:00+03:00");  // 22:00 UTC is already tomorrow
  EXPECT_EQ(msk_time(1709240399), "2024-02-29T23:59:59+03:00");  // a leap day
  // One second after the line above: day and month turn over together at Moscow midnight, which is
  // 21:00 UTC.
  EXPECT_EQ(msk_time(1709240400), "2024-03-01T00:00:00+03:00");

  for (const char* zone : {"UTC0", "XXX-10", "YYY+8", "EST5EDT"}) {
    ScopedEnv tz("TZ", std::string(zone));
    // libc may go on with the zone it read last, so the new TZ is made to count here. In POSIX
    // notation the sign is reversed: XXX-10 lies ten hours east of UTC and YYY+8 eight hours west.
    tzset();
    long long before = unix_now();
    std::string now = msk_now();
    long long after = unix_now();
    EXPECT_TRUE(std::regex_match(now, MSK_FORM)) << now;
    EXPECT_TRUE(msk_between(now, before, after)) << zone << ": " << now;
  }
  // The ScopedEnv of the last pass has ended by now; libc must read TZ again or it would go on
  // with the zone cached inside the loop.
  tzset();
}

TEST(MoscowTime, InstantsReadAsTheSameMomentWhateverTheForm) {
  const long long T = 1797336245000;  // 2026-12-15T15:04:05+03:00
  struct Case { const char* text; std::optional<long long> ms; } cases[] = {
      {"2026-12-15T15:04:05+03:00", T},
      {"2026-12-15T12:04:05Z", T},
      {"2026-12-15T12:04:05.250Z", T + 250},
      {"2026-12-15T12:04:05.25Z", T + 250},
      {"2026-12-15T12:04:05.123456Z", T + 123},
      {"2026-12-15T15:04:05+0300", T},
      {"2026-12-15T07:04:05-05:00", T},
      {"2026-12-15T15:04:05", T},        // no offset: Moscow time (see NaiveTimes for the other reading)
      {"2026-12-15 15:04:05", T},
      {"2026-12-15T15:04", T - 5000},
      {"2026-12-15", T - (15 * 3600 + 4 * 60 + 5) * 1000LL},  // Moscow midnight
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2026-02-30T00:00:00Z", std::nullopt},
      {"2026-12-15T25:00:00Z", std::nullopt},
      {"2026-12-15T15:04:05+03:00 ", std::nullopt},
      {"15.12.2026 15:04", std::nullopt},
      {"", std::nullopt},
      {"2026-12-15T15:04:05.Z", std::nullopt},
  };
  // Fraction digits are scaled and cut to milliseconds, so .25 gives 250 and .123456 gives 123.
  // Missing seconds count as zero, which puts 15:04 five seconds before T. A text that does not
  // fit whole gives nullopt: 30 February, hour 25, a trailing blank and a point without digits are
  // refused.
  for (const auto& c : cases) EXPECT_EQ(parse_instant(c.text), c.ms) << c.text;
  // A time without an offset of its own can be read in another; one with an offset cannot.
  struct Naive { const char* text; bool naive; std::optional<long long> utc_reading; } naive[] = {
      {"2026-12-15T12:04:05", true, T},
      {"2026-12-15 12:04:05.250", true, T + 250},
      {"2026-12-15", true, T - (12 * 3600 + 4 * 60 + 5) * 1000LL},
      {"2026-12-15T15:04:05+03:00", false, T},
      {"2026-12-15T12:04:05Z", false, T},
      {"15.12.2026 12:04", false, std::nullopt},
  };
  for (const auto& c : naive) {
    // The last entry shows that a text parse_instant cannot read is not called naive either.
    EXPECT_EQ(naive_time(c.text), c.naive) << c.text;
    // The second argument is the offset assumed for a text without one. Read as UTC, 12:04:05 is
    // the moment Moscow calls 15:04:05, hence T; the texts with their own offset give T under both
    // readings.
    EXPECT_EQ(parse_instant(c.text, 0), c.utc_reading) << c.text;
  }
  // Milliseconds are padded to three digits: 7 must give .007, since .7 would read back as 700.
  EXPECT_EQ(msk_time_ms(T + 7), "2026-12-15T15:04:05.007+03:00");
  EXPECT_EQ(msk_time_ms(T), "2026-12-15T15:04:05.000+03:00");
  // With 999 any rounding up would carry into the next second; the round trip must lose nothing.
  EXPECT_EQ(parse_instant(msk_time_ms(T + 999)), T + 999);
}

// «Мой налог» holds kopecks: an amount is taken only as a whole number of kopecks, an integer made
// from its decimal digits (a text as written, a number as the decimal its double reads back as),
// and up to 9 999 999 999 999.99 ₽, where every such amount survives a double as itself.
// `kept`: what «Мой налог» keeps of a number sent (rounded half away from zero to the kopeck).
TEST(Amounts, KopeckRules) {
  using K = std::optional<long long>;
  struct Case { json::Json value; K kopecks; K kept = std::nullopt; } cases[] = {
      {1500, 150000, 150000},
      {1500.5, 150050, 150050},
      {1234.23, 123423, 123423},
      {99.99, 9999, 9999},
      {0.01, 1, 1},
      {"1500.50", 150050},
      {" 1500.50\n", 150050},
      {"1234.2200", 123422},  // zeros after the kopecks are no fraction of one
      {"+12", 1200},
      {"1e3", 100000},
      {"12345e-2", 12345},
      {".5", 50},
      {"5.", 500},
      {"-5", -500},  // a number; the caller refuses it as not above zero
      {1234.225, std::nullopt, 123423},  // not a whole number of kopecks: «Мой налог» would keep 1234.23
      {"1234.225", std::nullopt},
      {"1234.2250", std::nullopt},
      {"0.001", std::nullopt},
      {0.1 + 0.2, std::nullopt, 30},  // 0.30000000000000004, not 0.3
      {1e-310, std::nullopt, 0},      // subnormal
      {9999999999999.99, 999999999999999, 999999999999999},  // the largest
      {"9999999999999.99", 999999999999999},
      {json::Json(9999999999999LL), 999999999999900, 999999999999900},
      {1e13, std::nullopt},  // beyond it two amounts can become one double
      {"10000000000000", std::nullopt},
      {json::Json(10000000000000LL), std::nullopt},
      {1e16, std::nullopt},
      {"1e999", std::nullopt},
      {"1e-999", std::nullopt},
      {"1500.50 руб", std::nullopt},
      {"1500,50", std::nullopt},
      {"0x10", std::nullopt},
      {"inf", std::nullopt},
      {"NaN", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {true, std::nullopt},
      {nullptr, std::nullopt},
      {json::Json::array({1}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    EXPECT_EQ(kopecks(&c.value), c.kopecks);
    // The amount sent is the double nearest to those kopecks; nothing else is sent at all.
    EXPECT_EQ(parse_amount(&c.value), c.kopecks ? std::optional<double>(static_cast<double>(*c.kopecks) / 100) : std::nullopt);
    if (c.value.is_number()) {
      EXPECT_EQ(kept_kopecks(c.value.get<double>()), c.kept);
    }
  }
  EXPECT_EQ(kopecks(nullptr), std::nullopt);
  EXPECT_EQ(parse_amount(nullptr), std::nullopt);
}

TEST_F(NpdFixture, IncomeBodyIsExact) {
  ScopedEnv tz("TZ", std::string("XXX-10"));  // the machine's zone must not matter
  tzset();
  std::string cut = repeat("Ж", 127) + "Я";
  struct Case { json::Json job; std::string operation_time, name, amount; } cases[] = {
      {{{"amount", 1500}, {"paid_at", "2026-12-15T10:00:00+03:00"}, {"description", "Консультация"}},
       R"("2026-12-15T10:00:00+03:00")", "Консультация", "1500.0"},
      {{{"amount", "1500.50"}, {"description", "Урок"}}, "null", "Урок", "1500.5"},
      {{{"amount", 0.1}, {"description", nullptr}, {"paid_at", nullptr}}, "null", "Оплата услуги", "0.1"},
      {{{"amount", 99.99}, {"description", ""}}, "null", "Оплата услуги", "99.99"},
      {{{"amount", "7"}}, "null", "Оплата услуги", "7.0"},
      {{{"amount", 9999999999999.99}, {"description", cut + "ЭЮ"}}, "null", cut, "9999999999999.99"},
      {{{"amount", 10}, {"paid_at", 1797336245}, {"description", 42}}, "1797336245", "42", "10.0"},
  };
  serve({{200, R"({"approvedReceiptUuid": "u-1"})"}});
  for (const auto& c : cases) {
    srv.clear();
    long long before = unix_now();
    IssueResult r = issue_now(fns, c.job);
    long long after = unix_now();
    EXPECT_TRUE(r.ok) << r.error;
    auto reqs = srv.requests("POST", "/api/v1/income");
    ASSERT_EQ(reqs.size(), 1u) << c.job.dump();
    const auto& req = reqs[0];
    std::string request_time = raw_string_member(req.body, "requestTime");
    EXPECT_TRUE(msk_between(request_time, before, after)) << request_time;
    EXPECT_EQ(req.body, expected_income(c.operation_time, request_time, c.name, c.amount));
    EXPECT_EQ(req.header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(req.header("Accept"), "application/json");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("User-Agent"), npd_user_agent());  // as the browser's own requests carry it
  }
  tzset();
  // The 128-character cut counts characters: 128 two-byte letters are 256 bytes.
  EXPECT_EQ(json::char_count(cut), 128u);
  EXPECT_EQ(cut.size(), 256u);
  EXPECT_TRUE(changes.empty());
}

TEST_F(NpdFixture, BadAmountSendsNothing) {
  serve({{200, R"({"approvedReceiptUuid": "u-1"})"}});
  json::Json amounts[] = {nullptr, 0,     -5,         0.0,        "0",  "-1.5", "abc", "1500abc", "", "inf", "nan",
                          "1e999", true, 1234.225, "1234.225", 1e13, 1e16};
  for (const auto& a : amounts) {
    IssueResult r = issue_now(fns, {{"id", "r1"}, {"amount", a}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "bad_amount") << a.dump();
  }
  EXPECT_EQ(issue_now(fns, {{"id", "r1"}}).error, "bad_amount");  // absent
  EXPECT_TRUE(srv.requests().empty());
}

// The answer table for the income, answer by answer, down to the road's event. Only «Мой налог»'s
// own refusal of the content (a 400 or 422 of its JSON that is no maintenance text; a second 401)
// fails the receipt. An answer that may follow a registration (a 2xx without a readable id) is
// looked up. 408 and 429 say «Мой налог» is down: nothing was registered, the receipt waits. Every
// other answer says nothing of the receipt (a 5xx, a page that is not its own on any status, a
// maintenance text, 404, 405, 409, 410, 501, …): it waits and is looked up before it goes again.
// The repeat refusal, on any status, may hide a registered income.
TEST_F(NpdFixture, IncomeAnswers) {
  using road::Happened;
  std::string long_message = repeat("ошибка ", 40);  // 280 characters
  const std::string repeat_refusal = R"({"code": "receipt.duplication", "message": "Такой чек уже зарегистрирован"})";
  // The flags as a verdict: what the result says and the road's event for it.
  struct Verdict {
    bool ok, uncertain, unreachable, silent, repeat, final_refusal;
    Happened what;
  };
  const Verdict ISSUED{true, false, false, false, false, false, Happened::income_registered};
  const Verdict NO_ID{false, true, false, false, false, false, Happened::income_no_id};
  // Nothing said of the receipt: it may have been carried out (a 5xx, a 2xx page that is not
  // «Мой налог»'s); a page in front of it stopped the request; its own word that names nothing.
  const Verdict MAYBE{false, true, true, true, false, false, Happened::income_maybe};
  const Verdict BLOCKED{false, false, true, true, false, false, Happened::income_blocked};
  const Verdict QUIET{false, false, true, true, false, false, Happened::income_silent};
  const Verdict DOWN{false, false, true, false, false, false, Happened::income_not_sent};
  const Verdict REPEAT{false, true, false, false, true, false, Happened::income_repeat};
  const Verdict REFUSED{false, false, false, false, false, true, Happened::income_refused};
  struct Case {
    int status;
    std::string body;
    Verdict verdict;
    std::string error, id = "";
  } cases[] = {
      {200, R"({"approvedReceiptUuid": "u-1", "receiptUuid": "other"})", ISSUED, "", "u-1"},
      {200, R"({"receiptUuid": "u-2"})", ISSUED, "", "u-2"},
      {200, R"({"approvedReceiptUuid": "", "receiptUuid": "u-3"})", ISSUED, "", "u-3"},
      {201, R"({"approvedReceiptUuid": null, "receiptUuid": "u-4"})", ISSUED, "", "u-4"},
      {200, R"({"approvedReceiptUuid": "a/b?c"})", ISSUED, "", "a/b?c"},
      {200, R"({"approvedReceiptUuid": ""})", NO_ID, "no_receipt"},
      {200, "{}", NO_ID, "no_receipt"},
      {200, R"("Чек сформирован")", NO_ID, "no_receipt"},
      // Pages that are not «Мой налог»'s own, on any status.
      {200, "[1, 2]", MAYBE, "bad_response"},
      {200, "<html>Технические работы</html>", MAYBE, "bad_response"},
      {200, "", MAYBE, "bad_response"},
      {204, "", MAYBE, "bad_response"},
      {302, "", BLOCKED, "bad_response"},
      {302, R"({"approvedReceiptUuid": "u-5"})", BLOCKED, "bad_response"},
      {403, "<html>Доступ ограничен</html>", BLOCKED, "fns_403"},
      {404, "", BLOCKED, "fns_404"},
      {401, "<html>Proxy authentication required</html>", BLOCKED, "fns_401"},
      {400, "<html>Bad Request</html>", BLOCKED, "fns_400"},
      // The repeat refusal, whatever the status.
      {400, repeat_refusal, REPEAT, "receipt.duplication"},
      {409, repeat_refusal, REPEAT, "receipt.duplication"},
      {500, R"({"code": "receipt.duplication"})", REPEAT, "receipt.duplication"},
      {200, repeat_refusal, REPEAT, "receipt.duplication"},
      // Its own refusals of the content.
      {400, R"({"code": "x", "message": "Сумма превышает лимит"})", REFUSED, "Сумма превышает лимит"},
      {400, R"({"code": "validation.failed", "message": "Некорректное время операции"})", REFUSED,
       "Некорректное время операции"},
      {422, R"({"message": "Налогоплательщик не является плательщиком НПД"})", REFUSED,
       "Налогоплательщик не является плательщиком НПД"},
      {422, R"({"message": ""})", REFUSED, "fns_422"},
      {400, R"("Неверное наименование")", REFUSED, "Неверное наименование"},
      {401, R"({"message": "Доступ запрещён"})", REFUSED, "Доступ запрещён"},  // again after a refresh
      {400, R"({"message": ")" + long_message + R"("})", REFUSED, json::cut_chars(long_message, 200)},
      // Maintenance texts, on a status that would otherwise refuse.
      {400, R"({"code": "internal.error", "message": "Внутренняя ошибка. Попробуйте еще раз"})", QUIET,
       "Внутренняя ошибка. Попробуйте еще раз"},
      {422, R"({"message": "На сайте ведутся работы"})", QUIET, "На сайте ведутся работы"},
      {400, R"({"exceptionMessage": "Технические работы до 06:00"})", QUIET, "Технические работы до 06:00"},
      {400, R"("Сервис временно недоступен")", QUIET, "Сервис временно недоступен"},
      {400, R"({"message": " Не найдено. "})", QUIET, " Не найдено. "},  // «Не найдено» said whole
      {400, R"({"message": "Не найдено значение поля services"})", REFUSED, "Не найдено значение поля services"},
      // Statuses the table names as no word of the receipt, in «Мой налог»'s own JSON too.
      {404, R"({"code": "not.found", "message": "Не найдено"})", QUIET, "Не найдено"},
      {404, R"({"message": "Чек не найден"})", QUIET, "Чек не найден"},
      {405, R"({"message": "Method Not Allowed"})", QUIET, "Method Not Allowed"},
      {410, R"({"code": "gone"})", QUIET, "gone"},
      {403, R"({"message": "Доступ ограничен"})", QUIET, "Доступ ограничен"},
      {409, R"({"message": "Конфликт"})", QUIET, "Конфликт"},
      {418, "{}", QUIET, "fns_418"},
      {501, R"({"message": "Not Implemented"})", MAYBE, "Not Implemented"},
      {500, "", MAYBE, "fns_500"},
      {502, "<html>Bad Gateway</html>", MAYBE, "fns_502"},
      {504, R"({"message": "Время ожидания истекло"})", MAYBE, "Время ожидания истекло"},
      {500, R"({"code": "internal.error", "message": "Внутренняя ошибка"})", MAYBE, "Внутренняя ошибка"},
      // Down for now: nothing was registered.
      {429, "", DOWN, "fns_429"},
      {429, "<html>Too Many Requests</html>", DOWN, "fns_429"},
      {408, "", DOWN, "fns_408"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 80));
    serve({{c.status, c.body}});
    IssueResult r = issue_now(fns, {{"id", "r1"}, {"amount", 100}});
    EXPECT_EQ(r.ok, c.verdict.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.uncertain, c.verdict.uncertain);
    EXPECT_EQ(r.unreachable, c.verdict.unreachable);
    EXPECT_EQ(r.silent, c.verdict.silent);
    EXPECT_EQ(r.repeat, c.verdict.repeat);
    EXPECT_EQ(r.final_refusal, c.verdict.final_refusal);
    EXPECT_EQ(income_event(r).what, c.verdict.what);
    EXPECT_EQ(income_event(r).error, c.error);
    EXPECT_EQ(r.provider_id, c.id);
    EXPECT_EQ(r.seen.empty(), r.ok);
  }
  EXPECT_EQ(json::char_count(json::cut_chars(long_message, 200)), 200u);
  EXPECT_EQ(count("/api/v1/auth/token"), 2u);  // each of the two 401s refreshed once, then read
  // The print link: each outside piece is one path segment.
  EXPECT_EQ(income_result({200, {}, R"({"approvedReceiptUuid": "u-1"})"}, "770123456789").receipt_url,
            srv.url() + "/api/v1/receipt/770123456789/u-1/print");
  EXPECT_EQ(income_result({200, {}, R"({"approvedReceiptUuid": "../x?y"})"}, "77/0").receipt_url,
            srv.url() + "/api/v1/receipt/77%2F0/%2E%2E%2Fx%3Fy/print");
}

// The service's text: message, exceptionMessage, code, a bare JSON string, else fns_ + status.
TEST(NpdText, ServiceTextShapes) {
  struct Case { int status; std::string body, text; } cases[] = {
      {400, R"({"code": "c", "message": "Сообщение", "exceptionMessage": "Исключение"})", "Сообщение"},
      {400, R"({"code": "c", "message": "", "exceptionMessage": "Исключение"})", "Исключение"},
      {400, R"({"code": "validation.failed", "message": null})", "validation.failed"},
      {500, R"("Внутренняя ошибка")", "Внутренняя ошибка"},
      {500, R"({"code": 42})", "42"},
      {503, R"({})", "fns_503"},
      {503, R"("")", "fns_503"},
      {404, "<html>Not Found</html>", "fns_404"},
      {400, "[\"a\"]", "fns_400"},
  };
  for (const auto& c : cases) EXPECT_EQ(service_text({c.status, {}, c.body}), c.text) << c.body;
  EXPECT_EQ(json::char_count(service_text({400, {}, "\"" + repeat("я", 300) + "\""})), 200u);
}

TEST_F(NpdFixture, RefreshAfter401ThenSuccess) {
  serve({{401, R"({"code": "authentication.failed.expired.token", "message": "Срок действия токена доступа истек"})"},
         {200, R"({"approvedReceiptUuid": "u-9"})"}});
  IssueResult r = issue_now(fns, {{"id", "r1"}, {"amount", 100}});
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.provider_id, "u-9");

  auto income = srv.requests("POST", "/api/v1/income");
  ASSERT_EQ(income.size(), 2u);
  EXPECT_EQ(income[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(income[1].header("Authorization"), "Bearer tok-2");
  EXPECT_EQ(income[0].body, income[1].body);  // the same body goes again

  auto refresh = srv.requests("POST", "/api/v1/auth/token");
  ASSERT_EQ(refresh.size(), 1u);
  EXPECT_EQ(refresh[0].body, R"({"refreshToken": "ref-1", "deviceInfo": )" + json::dump(device_info("dev-1")) + "}");
  EXPECT_FALSE(has_header(refresh[0], "Authorization"));
  EXPECT_EQ(refresh[0].header("User-Agent"), npd_user_agent());
  EXPECT_EQ(refresh[0].header("Accept"), "application/json");
  EXPECT_EQ(refresh[0].header("Content-Type"), "application/json");

  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0]["token"], "tok-2");
  EXPECT_EQ(changes[0]["refresh_token"], "ref-2");
  EXPECT_EQ(changes[0]["created_at"], 1700000000);  // untouched
  EXPECT_EQ(session["token"], "tok-2");             // changed in place
}

TEST_F(NpdFixture, RefreshWithoutNewRefreshTokenKeepsTheOld) {
  for (const char* body : {R"({"token": "tok-2"})", R"({"token": "tok-2", "refreshToken": ""})"}) {
    session["refresh_token"] = "ref-1";
    changes.clear();
    serve({{401, ""}, {200, R"({"approvedReceiptUuid": "u-9"})"}}, 200, body);
    EXPECT_TRUE(issue_now(fns, {{"amount", 1}}).ok) << body;
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0]["token"], "tok-2");
    EXPECT_EQ(changes[0]["refresh_token"], "ref-1");
  }
}

TEST_F(NpdFixture, Second401GivesTheServiceText) {
  struct Case { std::string body, error; } cases[] = {
      {"", "fns_401"},
      {R"({"message": "Доступ запрещён"})", "Доступ запрещён"},
  };
  for (const auto& c : cases) {
    srv.clear();
    serve({{401, c.body}});
    IssueResult r = issue_now(fns, {{"amount", 1}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(count("/api/v1/income"), 2u);
    EXPECT_EQ(count("/api/v1/auth/token"), 1u);  // one refresh, no loop
  }
}

// Who speaks decides, and what it says: «Мой налог»'s own 401 or 403, its JSON error naming
// authentication on any status, or its JSON 2xx without a usable token refuses the session; any
// other answer (its 400 or 500 «Внутренняя ошибка», 404, 422, 408, 429, 5xx, pages that are not
// JSON, redirects) is an outage that keeps the session, untouched, and says so.
TEST_F(NpdFixture, RefreshRefusalEndsTheSessionAnOutageDoesNot) {
  struct Case { int status; std::string body, error; } cases[] = {
      {400, R"({"token": "tok-2"})", "fns_400"},
      {400, R"({"code": "internal.error", "message": "Внутренняя ошибка. Попробуйте еще раз"})", "fns_400"},
      {500, R"({"code": "internal.error", "message": "Внутренняя ошибка. Попробуйте еще раз"})", "fns_500"},
      {400, R"({"code": "authentication.failed", "message": "Устройство заблокировано"})", "token_expired"},
      {500, R"({"code": "authentication.failed.refresh.token"})", "token_expired"},
      {401, R"({"code": "authentication.failed"})", "token_expired"},
      {403, R"({"message": "Доступ запрещён"})", "token_expired"},
      {404, R"({"code": "not.found", "message": "Устройство не найдено"})", "fns_404"},
      {422, R"("Неверный токен")", "fns_422"},
      {401, "{}", "token_expired"},
      {302, "", "fns_302"},
      {302, R"({"token": "tok-2"})", "fns_302"},
      {403, "", "fns_403"},
      {401, "<html>Proxy authentication required</html>", "fns_401"},
      {404, "<html>Not Found</html>", "fns_404"},
      {400, "[1]", "fns_400"},
      {408, R"({"message": "Request Timeout"})", "fns_408"},
      {429, R"({"message": "Слишком много запросов"})", "fns_429"},
      {500, "", "fns_500"},
      {503, "<html>down</html>", "fns_503"},
      {503, R"({"message": "Сервис недоступен"})", "fns_503"},
      {200, "not json", "bad_response"},
      {200, "<html>Технические работы</html>", "bad_response"},
      {200, "{}", "token_expired"},
      {200, "[]", "bad_response"},
      {200, R"({"token": ""})", "token_expired"},
      {200, R"({"token": null, "refreshToken": "ref-2"})", "token_expired"},
      {200, R"({"token": "tok 2"})", "token_expired"},
      {200, R"({"token": "tok-2\r\nX-Injected: 1"})", "token_expired"},
      {200, R"({"token": "токен"})", "token_expired"},
      {200, R"({"token": ")" + std::string(8193, 'a') + R"("})", "token_expired"},
  };
  for (const auto& c : cases) {
    srv.clear();
    serve({{401, ""}}, c.status, c.body);
    IssueResult r = issue_now(fns, {{"amount", 1}});
    EXPECT_EQ(r.error, c.error) << c.status << " " << c.body.substr(0, 80);
    EXPECT_FALSE(r.uncertain);  // the income got a 401: it was not registered
    EXPECT_EQ(r.unreachable, c.error != "token_expired") << c.status << " " << c.body.substr(0, 80);
    EXPECT_EQ(count("/api/v1/income"), 1u);
    EXPECT_EQ(session["token"], "tok-1");
    EXPECT_EQ(session["refresh_token"], "ref-1");
  }
  EXPECT_TRUE(changes.empty());
  srv.clear();
  serve({{401, ""}}, 401, R"({"code": "authentication.failed"})");
  EXPECT_EQ(cancel_now(fns, {{"provider_id", "p1"}}).error, "token_expired");
  serve({{401, ""}}, 502, "");
  EXPECT_EQ(cancel_now(fns, {{"provider_id", "p1"}}).error, "fns_502");
}

// The one rule for a token that comes from outside: 1 to 8192 printable ASCII characters, no blanks.
TEST(NpdTokens, UsableToken) {
  struct Case { std::string token; bool usable; } cases[] = {
      {"a", true}, {"eyJhbGciOiJIUzI1NiJ9.e30.sig-_~+/=", true}, {std::string(8192, 'x'), true},
      {"", false}, {std::string(8193, 'x'), false}, {"a b", false}, {"a\tb", false}, {"a\r\nb", false},
      {std::string("a\0b", 3), false}, {"a\x7f", false}, {"ключ", false},
  };
  // Both sides of the upper limit are tried, 8192 and 8193 characters. The NUL case in the table
  // needs an explicit length, as the string would otherwise end at the zero byte.
  for (const auto& c : cases) EXPECT_EQ(usable_token(c.token), c.usable) << c.token.substr(0, 20);
  // A refresh token that cannot be used keeps the one there was.
  json::Json session{{"token", "t"}, {"refresh_token", "r"}};
  // True says that the access token was taken; a refresh token with a blank in it does not fail
  // the whole answer.
  EXPECT_TRUE(take_refresh(session, {200, {}, R"({"token": "t2", "refreshToken": "bad one"})"}));
  EXPECT_EQ(session["token"], "t2");
  EXPECT_EQ(session["refresh_token"], "r");
}

// Retry-After: a number of seconds is honoured; a date or anything else leaves the back-off alone.
TEST_F(NpdFixture, RetryAfterIsCarriedToTheCaller) {
  struct Case { std::string header; double seconds; } cases[] = {
      {"120", 120}, {" 7 ", 7}, {"0", 0}, {"", 0}, {"Wed, 16 Dec 2026 10:00:00 GMT", 0}, {"-5", 0}, {"1e3", 0},
  };
  for (const auto& c : cases) {
    srv.handle([&](const httplib::Request& req, httplib::Response& res) {
      if (!c.header.empty()) res.set_header("Retry-After", c.header);
      reply(res, 429, R"({"message": "Слишком много запросов"})");
      (void)req;
    });
    IssueResult r = issue_now(fns, {{"amount", 1}});
    EXPECT_TRUE(r.unreachable);
    EXPECT_FALSE(r.uncertain);
    EXPECT_EQ(r.retry_after, c.seconds) << c.header;
    IncomeList list = fns.incomes(0, 1000);
    EXPECT_TRUE(list.unreachable);
    EXPECT_EQ(list.retry_after, c.seconds) << c.header;
  }
  // A refresh answered 429 with a wait: the income that met the 401 waits as long.
  srv.handle([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/v1/auth/token") {
      res.set_header("Retry-After", "90");
      return reply(res, 429, "{}");
    }
    reply(res, 401, "{}");
  });
  IssueResult r = issue_now(fns, {{"amount", 1}});
  EXPECT_EQ(r.error, "fns_429");
  EXPECT_TRUE(r.unreachable);
  EXPECT_EQ(r.retry_after, 90);
}

// A network failure before anything was sent is certain; one after the request went out may
// hide a registration.
TEST_F(NpdFixture, NetworkFailureIsUncertainOnlyAfterSending) {
  srv.handle([](const httplib::Request&, httplib::Response& res) { test::drop(res); });
  IssueResult dropped = issue_now(fns, {{"amount", 100}});
  EXPECT_EQ(dropped.error, "network");
  EXPECT_TRUE(dropped.uncertain);
  EXPECT_TRUE(dropped.unreachable);
  EXPECT_FALSE(cancel_now(fns, {{"provider_id", "p1"}}).ok);
}

// The income list as public clients read it: one sortBy with the order, no sortOrder, dates with
// milliseconds and the Moscow offset, 100 a page, paging with offset while hasMore.
TEST_F(NpdFixture, IncomeListReadsEveryPage) {
  // The bounds are in milliseconds: one hour is 3600 * 1000, which shows in the query as 15:04:05
  // and 16:04:05.
  const long long from = 1797336245000, to = from + 3600 * 1000;
  std::vector<std::string> queries;
  srv.handle([&](const httplib::Request& req, httplib::Response& res) {
    // The page is built from the offset in the request, so a client that repeated or skipped one
    // would fail the item count or the check of the last id.
    long long offset = std::stoll(req.get_param_value("offset"));
    json::Json content = json::Json::array();
    for (long long i = offset; i < std::min<long long>(offset + 100, 230); ++i)
      content.push_back({{"approvedReceiptUuid", "u" + std::to_string(i)}});
    // hasMore is true at offsets 0 and 100 and false at 200, where 300 is no longer below 230.
    // That makes three requests, with 100, 100 and 30 items.
    reply(res, 200, json::Json{{"content", content}, {"hasMore", offset + 100 < 230}}.dump());
  });
  IncomeList list = fns.incomes(from, to);
  EXPECT_EQ(list.error, "");
  ASSERT_EQ(list.items.size(), 230u);
  // Index and id number agree, so the pages were joined in the order they were read.
  EXPECT_EQ(list.items[229]["approvedReceiptUuid"], "u229");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "GET");
  // The path is compared as sent, still encoded. The plus of the Moscow offset must go as %2B,
  // since a bare plus in a query is commonly read as a blank.
  EXPECT_EQ(reqs[0].path,
            "/api/v1/incomes?from=2026-12-15T15%3A04%3A05.000%2B03%3A00&to=2026-12-15T16%3A04%3A05.000%2B03%3A00"
            "&offset=0&limit=100&sortBy=operation_time%3Adesc&receiptType=REGISTERED");
  EXPECT_NE(reqs[1].path.find("&offset=100&"), std::string::npos);
  EXPECT_NE(reqs[2].path.find("&offset=200&"), std::string::npos);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].header("User-Agent"), npd_user_agent());

  // The service may give fewer than asked: hasMore alone says whether to read on, and an empty
  // page ends the reading whatever it says. Pages of 50 over 120 incomes, 40 over 100 with a
  // last page that still says hasMore, and a page of 100 that says hasMore false.
  struct Paging { long long page, total; bool more_at_end; std::size_t items, requests; } pagings[] = {
      {50, 120, false, 120, 3},
      {40, 100, true, 100, 4},
      {100, 230, false, 100, 1},
  };
  // page is what the server gives, whatever limit was asked. With 50 over 120 the reads start at
  // 0, 50 and 100. With 40 over 100 they bring 40, 40 and 20 items and then an empty page, which
  // ends the reading though hasMore is still true.
  for (const auto& p : pagings) {
    srv.clear();
    srv.handle([&](const httplib::Request& req, httplib::Response& res) {
      long long offset = std::stoll(req.get_param_value("offset"));
      json::Json content = json::Json::array();
      for (long long i = offset; i < std::min(offset + p.page, p.total); ++i)
        content.push_back({{"approvedReceiptUuid", "v" + std::to_string(i)}});
      // The page of 100 says false with 130 incomes left, so one request is expected: a full page
      // alone must not make the client read on.
      bool more = p.page == 100 ? false : offset + p.page < p.total || p.more_at_end;
      reply(res, 200, json::Json{{"content", content}, {"hasMore", more}}.dump());
    });
    IncomeList paged = fns.incomes(from, to);
    EXPECT_EQ(paged.error, "");
    EXPECT_EQ(paged.items.size(), p.items) << p.page;
    EXPECT_EQ(srv.requests().size(), p.requests) << p.page;
    if (p.requests > 1) {
      // The next offset grows by the items received, 50 or 40, not by the 100 asked for.
      EXPECT_NE(srv.requests()[1].path.find("&offset=" + std::to_string(p.page) + "&"), std::string::npos);
    }
  }
}

// The list of each receipt type: REGISTERED (the default), CANCELLED, or all of them (no
// receiptType); paging alike for each.
TEST_F(NpdFixture, IncomeListOfEachReceiptType) {
  srv.handle([](const httplib::Request& req, httplib::Response& res) {
    long long offset = std::stoll(req.get_param_value("offset"));
    json::Json item{{"approvedReceiptUuid", "u" + std::to_string(offset)},
                    {"cancellationInfo", {{"comment", "Возврат средств"}}}};
    reply(res, 200, json::Json{{"content", {item}}, {"hasMore", offset == 0}}.dump());
  });
  struct Case { std::optional<ReceiptType> type; std::string type_member; } cases[] = {
      {std::nullopt, "&receiptType=REGISTERED"},
      {ReceiptType::registered, "&receiptType=REGISTERED"},
      {ReceiptType::cancelled, "&receiptType=CANCELLED"},
      {ReceiptType::all, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type_member);
    srv.clear();
    IncomeList list = c.type ? fns.incomes(0, 1000, *c.type) : fns.incomes(0, 1000);
    EXPECT_EQ(list.error, "");
    ASSERT_EQ(list.items.size(), 2u);
    EXPECT_EQ(list.items[1]["approvedReceiptUuid"], "u1");
    auto reqs = srv.requests();
    ASSERT_EQ(reqs.size(), 2u);
    for (const auto& r : reqs) {
      EXPECT_EQ(r.path.find("receiptType") == std::string::npos, c.type_member.empty()) << r.path;
      EXPECT_TRUE(r.path.ends_with("&sortBy=operation_time%3Adesc" + c.type_member)) << r.path;
    }
  }
}

// What was seen, for the seller's log: who answered and how, never a body or its message.
TEST_F(NpdFixture, WhatWasSeenSaysWhoAnsweredAndHow) {
  auto answer = [](long status, std::string body, std::string type) {
    http::Response r{status, {}, std::move(body)};
    if (!type.empty()) r.headers["content-type"] = type;
    return r;
  };
  struct Case { http::Response answer; std::string seen; } cases[] = {
      {answer(403, "<html>Доступ ограничен</html>", "text/html; charset=utf-8"),
       "страница не от «Мой налог» (403, text/html)"},
      {answer(200, "[1]", "application/json"), "страница не от «Мой налог» (200, application/json)"},
      {answer(302, "", ""), "страница не от «Мой налог» (302, перенаправление)"},
      {answer(502, "", "text/html"), "страница не от «Мой налог» (502, пустой ответ)"},
      {answer(403, "<p>x</p>", "text/html<script>"), "страница не от «Мой налог» (403)"},
      {answer(503, R"({"code": "internal.error", "message": "Внутренняя ошибка"})", "application/json"),
       "«Мой налог» ответил 503 (internal.error): технические работы или сбой"},
      {answer(404, R"({"code": "not.found", "message": "Не найдено"})", ""),
       "«Мой налог» ответил 404 (not.found): технические работы или сбой"},
      {answer(400, R"({"code": "validation.failed", "message": "Сумма превышает лимит"})", ""),
       "«Мой налог» ответил 400 (validation.failed)"},
      {answer(400, R"({"code": "a b: c", "message": "Сумма превышает лимит"})", ""), "«Мой налог» ответил 400"},
      {answer(500, R"("Технические работы")", ""), "«Мой налог» ответил 500: технические работы или сбой"},
  };
  for (const auto& c : cases) EXPECT_EQ(what_was_seen(c.answer), c.seen) << c.answer.body;

  // Through the client: the answer, a dropped one, and a refresh that met an outage.
  srv.handle([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/v1/income") return reply(res, 200, "{}");
    if (req.path == "/api/v1/cancel") return test::drop(res);
    if (req.path == "/api/v1/auth/token") return reply(res, 503, "<html>down</html>", "text/html");
    reply(res, 401, "{}");
  });
  EXPECT_EQ(issue_now(fns, {{"amount", 1}}).seen, "«Мой налог» ответил 200 без номера чека");
  IssueResult dropped = cancel_now(fns, {{"provider_id", "p-1"}});
  EXPECT_EQ(dropped.seen, "соединение прервано");
  EXPECT_TRUE(dropped.uncertain);  // the annulment may have been applied before the answer was lost
  EXPECT_TRUE(dropped.unreachable);
  EXPECT_EQ(fns.incomes(0, 1000).seen, "обновление входа: страница не от «Мой налог» (503, text/html)");
}

// The answer table for the income list. Only «Мой налог»'s own refusal of the request (a 400 or
// 422 of its JSON, no maintenance text) fails the reading; 408 and 429 say it is down; every other
// answer that is no list says nothing of it (a 5xx, a page not its own, a maintenance text, a 404,
// a 2xx of its own that holds no list).
TEST_F(NpdFixture, IncomeListFailures) {
  enum Verdict { FAILED, DOWN, SILENT };
  struct Case { int status; std::string body, error; Verdict verdict; } cases[] = {
      {400, R"({"message": "Требуется два параметра для сортировки"})", "Требуется два параметра для сортировки", FAILED},
      {422, R"({"code": "validation.failed"})", "validation.failed", FAILED},
      {429, "", "fns_429", DOWN},
      {408, "", "fns_408", DOWN},
      {500, R"({"message": "Внутренняя ошибка. Попробуйте еще раз"})", "Внутренняя ошибка. Попробуйте еще раз", SILENT},
      {400, R"({"message": "Внутренняя ошибка. Попробуйте еще раз"})", "Внутренняя ошибка. Попробуйте еще раз", SILENT},
      {503, "<html>Технические работы</html>", "fns_503", SILENT},
      {404, "<html>Not Found</html>", "fns_404", SILENT},
      {404, R"({"code": "not.found", "message": "Не найдено"})", "Не найдено", SILENT},
      {405, R"({"message": "Method Not Allowed"})", "Method Not Allowed", SILENT},
      {200, "not json", "bad_response", SILENT},
      {200, R"({"content": null})", "bad_response", SILENT},
      {200, "[]", "bad_response", SILENT},
      {302, "", "bad_response", SILENT},
      {403, "<html>Доступ ограничен</html>", "fns_403", SILENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    serve({{c.status, c.body}});
    IncomeList list = fns.incomes(0, 1000);
    EXPECT_EQ(list.error, c.error);
    EXPECT_EQ(list.unreachable, c.verdict != FAILED);
    EXPECT_EQ(list.silent, c.verdict == SILENT);
    EXPECT_EQ(list_event(list).what, c.verdict == FAILED ? road::Happened::list_failed : road::Happened::list_down);
    EXPECT_FALSE(list.seen.empty());
  }
  serve({{401, ""}}, 401, R"({"code": "authentication.failed"})");
  EXPECT_EQ(fns.incomes(0, 1000).error, "token_expired");
  EXPECT_FALSE(fns.incomes(0, 1000).unreachable);
  // A 401, a refresh and the list read with the new token.
  srv.clear();
  serve({{401, ""}, {200, R"({"content": [{"approvedReceiptUuid": "u"}], "hasMore": false})"}});
  IncomeList list = fns.incomes(0, 1000);
  EXPECT_EQ(list.error, "");
  EXPECT_EQ(list.items.size(), 1u);
  EXPECT_EQ(session["token"], "tok-2");
}

TEST(NpdNetwork, ClosedPortIsNetwork) {
  ScopedEnv npd("NPD_BASE_URL", "http://127.0.0.1:" + std::to_string(test::closed_port()));
  json::Json session{{"token", "t"}, {"refresh_token", "r"}, {"device_id", "d"}, {"inn", "1"}};
  int changed = 0;
  Fns fns(session, [&](const json::Json&) { ++changed; });
  IssueResult r = issue_now(fns, {{"amount", 100}});
  EXPECT_EQ(r.error, "network");
  EXPECT_FALSE(r.uncertain);  // nothing reached «Мой налог»
  EXPECT_TRUE(r.unreachable);
  EXPECT_FALSE(r.silent);  // no answer at all
  EXPECT_EQ(r.seen, "не удалось соединиться");
  IssueResult cancel = cancel_now(fns, {{"provider_id", "p1"}});
  EXPECT_EQ(cancel.error, "network");
  EXPECT_FALSE(cancel.uncertain);
  EXPECT_EQ(fns.incomes(0, 1000).seen, "не удалось соединиться");
  EXPECT_FALSE(fns._refresh().empty());
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(session["token"], "t");
}

TEST_F(NpdFixture, CancelBodyIsExact) {
  serve({{200, "{}"}});
  long long before = unix_now();
  IssueResult r = cancel_now(fns, {{"id", "c1"}, {"provider_id", "  p-1\n"}});
  long long after = unix_now();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.error, "");
  auto reqs = srv.requests("POST", "/api/v1/cancel");
  ASSERT_EQ(reqs.size(), 1u);
  std::string op = raw_string_member(reqs[0].body, "operationTime");
  std::string rq = raw_string_member(reqs[0].body, "requestTime");
  EXPECT_TRUE(msk_between(op, before, after)) << op;
  EXPECT_TRUE(msk_between(rq, before, after)) << rq;
  EXPECT_EQ(reqs[0].body, R"({"operationTime": ")" + op + R"(", "requestTime": ")" + rq +
                              R"(", "receiptUuid": "p-1", "comment": "Возврат средств", "partnerCode": null})");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(reqs[0].header("User-Agent"), npd_user_agent());
}

// The answer table for the cancel. Annulled before, by its code (any status, any message) or in
// its words (уже + аннул, already + cancel, any letter case), is success. "receipt.id.not.found"
// fails for good, with that code. Its own refusal of the content (a 400 or 422 of its JSON that is
// no maintenance text) fails with its text. Every other answer is no failure of the annulment: 408
// and 429 say «Мой налог» is down; the rest say nothing of it (a 5xx, a page not its own, a
// maintenance text, a 404 without that code, …) and it waits, uncertain where it may have been
// applied (a 5xx, a 2xx that is not «Мой налог»'s).
TEST_F(NpdFixture, CancelAnswers) {
  std::string long_message = repeat("Чек не найден. ", 20);
  struct Verdict {
    bool ok, unreachable, silent, uncertain, final_refusal;
  };
  const Verdict ANNULLED{true, false, false, false, false};
  const Verdict REFUSED{false, false, false, false, true};
  const Verdict DOWN{false, true, false, false, false};
  const Verdict SILENT{false, true, true, false, false};
  const Verdict MAYBE{false, true, true, true, false};  // silent, and it may have been applied
  struct Case { int status; std::string body; Verdict verdict; std::string error; } cases[] = {
      {200, "{}", ANNULLED, ""},
      {204, "", ANNULLED, ""},
      {200, R"({"incomeInfo": {"approvedReceiptUuid": "p-1"}})", ANNULLED, ""},
      // Annulled before: its code, whatever the status and the words.
      {400, R"({"code": "receipt.already.canceled", "message": "Чек с таким ID уже сторнирован"})", ANNULLED, ""},
      {409, R"({"code": "receipt.already.canceled"})", ANNULLED, ""},
      {500, R"({"code": "receipt.already.canceled", "message": "Внутренняя ошибка"})", ANNULLED, ""},
      {422, R"({"code": "receipt.already.cancelled", "message": "—"})", ANNULLED, ""},
      // … or its words.
      {400, R"({"message": "ЧЕК УЖЕ АННУЛИРОВАН"})", ANNULLED, ""},
      {400, R"({"message": "Чек уже аннулирован"})", ANNULLED, ""},
      {409, R"({"message": "Ёлочный чек Уже Аннулирован ранее"})", ANNULLED, ""},
      {400, R"({"message": "Receipt ALREADY Cancelled"})", ANNULLED, ""},
      {400, R"({"message": "receipt already canceled"})", ANNULLED, ""},
      {500, R"({"message": "Чек уже аннулирован"})", ANNULLED, ""},
      // No such receipt: for good, whatever the status and the words.
      {404, R"({"code": "receipt.id.not.found", "message": "Чек с таким ID не зарегистрирован"})", REFUSED,
       "receipt.id.not.found"},
      {400, R"({"code": "receipt.id.not.found"})", REFUSED, "receipt.id.not.found"},
      // Its own refusals of the content.
      {400, R"({"code": "validation.failed"})", REFUSED, "validation.failed"},
      {400, R"({"message": "Чек аннулирован быть не может"})", REFUSED, "Чек аннулирован быть не может"},
      {400, R"({"message": "already paid"})", REFUSED, "already paid"},
      {422, R"({"message": "Аннулирование чека прошлого налогового периода невозможно"})", REFUSED,
       "Аннулирование чека прошлого налогового периода невозможно"},
      {400, R"({"message": ")" + long_message + R"("})", REFUSED, json::cut_chars(long_message, 200)},
      // Down for now.
      {429, "", DOWN, "fns_429"},
      {408, R"({"message": "Request Timeout"})", DOWN, "Request Timeout"},
      // Nothing of the annulment.
      {404, R"({"code": "receipt.not.found", "message": "Чек не найден"})", SILENT, "Чек не найден"},
      {404, R"({"code": "not.found", "message": "Не найдено"})", SILENT, "Не найдено"},
      {400, R"({"code": "internal.error", "message": "Внутренняя ошибка. Попробуйте еще раз"})", SILENT,
       "Внутренняя ошибка. Попробуйте еще раз"},
      {400, "", SILENT, "fns_400"},
      {403, "<html>Доступ ограничен</html>", SILENT, "fns_403"},
      {403, R"({"message": "Доступ ограничен"})", SILENT, "Доступ ограничен"},
      {405, "{}", SILENT, "fns_405"},
      {302, "", SILENT, "bad_response"},
      {500, R"({"message": null})", MAYBE, "fns_500"},
      {503, R"({"code": "internal.error", "message": "Внутренняя ошибка. Попробуйте еще раз"})", MAYBE,
       "Внутренняя ошибка. Попробуйте еще раз"},
      {501, R"({"message": "Not Implemented"})", MAYBE, "Not Implemented"},
      {502, "<html>Bad Gateway</html>", MAYBE, "fns_502"},
      {200, "<html>Технические работы</html>", MAYBE, "bad_response"},
      {200, "not json", MAYBE, "bad_response"},
      {200, "", MAYBE, "bad_response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 80));
    serve({{c.status, c.body}});
    IssueResult r = cancel_now(fns, {{"id", "c1"}, {"provider_id", "p-1"}});
    EXPECT_EQ(r.ok, c.verdict.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.unreachable, c.verdict.unreachable);
    EXPECT_EQ(r.silent, c.verdict.silent);
    EXPECT_EQ(r.uncertain, c.verdict.uncertain);
    EXPECT_EQ(r.final_refusal, c.verdict.final_refusal);
    EXPECT_EQ(r.seen.empty(), r.ok);
    EXPECT_EQ(r.provider_id, "");
    EXPECT_EQ(r.receipt_url, "");
  }
}

TEST_F(NpdFixture, CancelWithoutReceiptIdSendsNothing) {
  serve({{200, "{}"}});
  json::Json jobs[] = {{{"id", "c1"}}, {{"provider_id", nullptr}}, {{"provider_id", ""}}, {{"provider_id", " \t\n"}}};
  for (const auto& job : jobs) EXPECT_EQ(cancel_now(fns, job).error, "no_receipt_id") << job.dump();
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_TRUE(cancel_now(fns, {{"provider_id", 12345}}).ok);  // a number is used as its digits
  auto reqs = srv.requests("POST", "/api/v1/cancel");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(json::Json::parse(reqs[0].body)["receiptUuid"], "12345");
}

// A refresh answer whose token would not pass as a header value is no token: nothing of it is
// kept, and the next request carries the old token and nothing that was smuggled in. A usable
// access token beside a refresh token that fails is taken alone: the old refresh token stays.
TEST_F(NpdFixture, ARefreshedTokenThatWouldAddAHeaderIsNeverTaken) {
  const std::string long_token(secret_check::TOKEN_MAX + 1, 'a');
  struct Case { const char* name; std::string body; bool access_taken; } cases[] = {
      {"line break and a header in the token", R"({"token": "tok-2\r\nX-Injected: 1", "refreshToken": "ref-2"})", false},
      {"bare line feed in the token", R"({"token": "tok-2\nX-Injected: 1"})", false},
      {"line break in the refresh token", R"({"token": "tok-2", "refreshToken": "ref-2\r\nX-Injected: 1"})", true},
      {"blank inside the token", R"({"token": "tok 2"})", false},
      {"NUL in the token", R"({"token": "tok-2\u0000X"})", false},
      {"non-ASCII token", R"({"token": "ток-2"})", false},
      {"token over 8192 characters", R"({"token": ")" + long_token + R"("})", false},
  };
  for (const auto& c : cases) {
    session["token"] = "tok-1";
    session["refresh_token"] = "ref-1";
    changes.clear();
    srv.clear();
    serve({{401, ""}}, 200, c.body);
    IssueResult r = issue_now(fns, {{"amount", 1}});
    const std::string token = c.access_taken ? "tok-2" : "tok-1";
    if (!c.access_taken) {
      EXPECT_FALSE(r.ok) << c.name;
    }
    EXPECT_EQ(session["token"], token) << c.name;
    EXPECT_EQ(session["refresh_token"], "ref-1") << c.name;
    EXPECT_EQ(changes.empty(), !c.access_taken) << c.name;  // only a usable token is handed on
    for (const auto& stored : changes) EXPECT_EQ(stored["refresh_token"], "ref-1") << c.name;

    serve({{200, R"({"approvedReceiptUuid": "u-1"})"}});
    EXPECT_TRUE(issue_now(fns, {{"amount", 1}}).ok) << c.name;
    for (const auto& sent : srv.requests()) {
      EXPECT_FALSE(has_header(sent, "X-Injected")) << c.name << ": " << sent.path;
    }
    auto last = srv.requests();
    ASSERT_FALSE(last.empty()) << c.name;
    EXPECT_EQ(last.back().header("Authorization"), "Bearer " + token) << c.name;
  }
  // The longest token allowed is taken as it is (a header that long is more than this test
  // server reads, so the answer is taken without an exchange).
  const std::string longest(secret_check::TOKEN_MAX, 'b');
  http::Response answer;
  answer.status = 200;
  answer.body = R"({"token": ")" + longest + R"(", "refreshToken": "ref-3"})";
  EXPECT_TRUE(take_refresh(session, answer));
  EXPECT_EQ(session["token"], longest);
  EXPECT_EQ(session["refresh_token"], "ref-3");
}
