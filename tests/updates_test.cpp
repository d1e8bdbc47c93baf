/*
 * Checks the path from a published manifest to an update notice: parsing and comparing versions,
 * vetting the page address, then the HTTP request and the daily limit. The version and page tests
 * call static functions and need no server. The fixture tests script a loopback server through
 * manifest(), run check() against it and compare the notice or the request that arrived. Time
 * comes from the fixture's own clock value, so a day passes by adding seconds.
 */
#include "agent/updates.h"
#include "support/fake_server.h"

#include <gtest/gtest.h>

#include <strings.h>

using namespace kvitor;
using test::FakeServer;
using test::reply;

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A checker on a loopback server whose clock the test moves.
struct UpdateFixture : ::testing::Test {
  // Must stay above checker: members are built in declaration order, and checker's initializer
  // already asks this server for its address.
  FakeServer srv;
  // Seconds. checked_at starts at 0, so with this value a new checker is due at once.
  double now = 1.8e9;
  // The clock lambda holds this, not a copy of the time, so a test that changes now moves the
  // checker's clock too.
  UpdateChecker checker{srv.url() + "/", nullptr, [this] { return now; }};

  // The handler copies status and body because it runs later, when a request arrives, after these
  // parameters are gone. A further call replaces the answer.
  void manifest(int status, std::string body) {
    srv.handle([=](const httplib::Request&, httplib::Response& res) { reply(res, status, body); });
  }
};

}  // namespace

TEST(Versions, Parse) {
  using V = std::vector<int>;
  // A version has two to four parts of one to four digits. Leading zeros vanish in the number
  // ("0001" gives 1), but the digit limit counts them, so "1.00000" is refused. Whitespace is
  // dropped around the text, not inside it.
  struct Case { const char* text; std::optional<V> parts; } cases[] = {
      {"1.0", V{1, 0}},
      {"1.0.1", V{1, 0, 1}},
      {"10.1.2.3", V{10, 1, 2, 3}},
      {"9999.0.0001", V{9999, 0, 1}},
      {" 1.1 ", V{1, 1}},
      {"\t2.0\n", V{2, 0}},
      {"1", std::nullopt},
      {"1.0.0.0.0", std::nullopt},
      {"v1.0", std::nullopt},
      {"1.0-beta", std::nullopt},
      {"10000.0", std::nullopt},
      {"1.00000", std::nullopt},
      {"1..0", std::nullopt},
      {"1.0.", std::nullopt},
      {".1.0", std::nullopt},
      {"1 .0", std::nullopt},
      {"+1.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(UpdateChecker::parse(c.text), c.parts) << '"' << c.text << '"';
}

TEST(Versions, IsNewer) {
  struct Case { const char* candidate; const char* current; bool newer; } cases[] = {
      {"1.0.2", "1.0.1", true},
      {"1.1", "1.0.1", true},
      {"2.0", "1.9.9.9", true},
      {"1.0.10", "1.0.9", true},  // numbers, not text
      {"1.0.1.0", "1.0.1", true},
      {"1.0.1", "1.0.1.0", false},
      {"1.0", "1.0.0", false},
      {"1.0.1", "1.0.1", false},
      {"1.0.0", "1.0.1", false},
      {"banana", "1.0.1", false},
      {"2.0", "weird", false},
      {"", "1.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(UpdateChecker::is_newer(c.candidate, c.current), c.newer) << c.candidate << " vs " << c.current;
  // The one-argument calls below compare with this built-in version, and the manifest table
  // further down also counts on 1.0.1 being current. Raising AGENT_VERSION means revising them
  // together.
  EXPECT_EQ(std::string(AGENT_VERSION), "1.0.1");
  EXPECT_TRUE(UpdateChecker::is_newer("1.0.1.0"));
  EXPECT_FALSE(UpdateChecker::is_newer("1.0.1"));
}

TEST(Versions, DownloadPageAndVetting) {
  EXPECT_EQ(DOWNLOAD_PAGE(), service_origin() + "/agent/");
  std::string site = service_origin();
  // Several refused rows begin with the site's own text but lead to another host or port, as with
  // ".evil.com", "@evil.com" and ":8443", so the match has to include the slash after the origin.
  // The last row gives its length, 9, because a plain literal would end at the zero byte and
  // become a harmless "/agent/".
  struct Case { std::string page; bool kept; } cases[] = {
      {site + "/agent/1.1", true},
      {site + "/", true},
      {site, false},
      {site + ".evil.com/agent/", false},
      {site + "@evil.com/agent/", false},
      {site + ":8443/agent/", false},
      {"https://evil.com/agent/", false},
      {"https://evil.com/" + site + "/", false},
      {"http" + site.substr(site.find(':')) + "/agent/", site.rfind("http:", 0) == 0},  // other scheme
      {"javascript:alert(1)", false},
      // Under the site, but with characters a URL does not have: the system's URL opener (a
      // shell on some systems) gets only what RFC 3986 allows.
      {site + "/agent/?v=1.1&os=win#notes", true},
      {site + "/agent/%D0%B0-1_1.~!$'()*+,;=:@", true},
      {site + "/agent/ 1.1", false},
      {site + "/agent/\"&calc", false},
      {site + "/agent/\\..\\x", false},
      {site + "/agent/<x>", false},
      {site + "/agent/{x}|^`", false},
      {site + "/agent/\n1.1", false},
      {site + "/agent/\t", false},
      {site + "/агент/", false},
      {site + "/agent/%zz", false},
      {site + "/agent/%4", false},
      {site + std::string("/agent/\0x", 9), false},
  };
  // A refused page is replaced by the standard download page, not by an empty string or an error.
  for (const auto& c : cases) EXPECT_EQ(UpdateChecker::vet_page(c.page), c.kept ? c.page : DOWNLOAD_PAGE()) << c.page;
}

TEST_F(UpdateFixture, ManifestsToNotices) {
  std::string site = service_origin();
  // The text has 7 characters but 12 bytes, since each Cyrillic letter takes two in UTF-8. The
  // first 300 characters are 42 whole repeats and 6 characters more, 515 bytes, so a limit counted
  // in bytes would give a different result.
  std::string notes = repeat("Новое: ", 143);  // 1001 characters
  struct Case { int status; std::string body; std::optional<UpdateNotice> notice; } cases[] = {
      {200, R"({"version": "1.0.1"})", std::nullopt},
      {200, R"({"version": "1.0.0", "page": "https://kvitor.example/"})", std::nullopt},
      {200, R"({"version": "1.0"})", std::nullopt},
      {200, R"({"version": "v2.0"})", std::nullopt},
      {200, R"({"page": "x"})", std::nullopt},
      {200, R"(["1.1"])", std::nullopt},
      {200, "not json", std::nullopt},
      {404, R"({"version": "9.9"})", std::nullopt},  // not 200: an empty manifest
      {500, "", std::nullopt},
      {200, R"({"version": " 1.1 "})", UpdateNotice{"1.1", DOWNLOAD_PAGE(), ""}},
      {200, R"({"version": "1.0.1.0", "page": ""})", UpdateNotice{"1.0.1.0", DOWNLOAD_PAGE(), ""}},
      {200, R"({"version": "1.2", "page": ")" + site + R"(/agent/1.2", "notes": "Быстрее"})",
       UpdateNotice{"1.2", site + "/agent/1.2", "Быстрее"}},
      {200, R"({"version": "1.2", "page": "https://evil.example/agent/"})", UpdateNotice{"1.2", DOWNLOAD_PAGE(), ""}},
      {200, R"({"version": "1.2", "page": ")" + site + R"(.evil.com/"})", UpdateNotice{"1.2", DOWNLOAD_PAGE(), ""}},
      {200, R"({"version": "1.2", "notes": ")" + notes + R"("})",
       UpdateNotice{"1.2", DOWNLOAD_PAGE(), json::cut_chars(notes, 300)}},
      {200, R"({"version": "1.2", "notes": null})", UpdateNotice{"1.2", DOWNLOAD_PAGE(), ""}},
  };
  for (const auto& c : cases) {
    // Each row needs its own checker: a notice once found outlives later manifests, so a shared
    // one would carry a result into the following rows.
    UpdateChecker fresh(srv.url(), nullptr, [this] { return now; });
    manifest(c.status, c.body);
    EXPECT_EQ(fresh.check(), c.notice) << c.body;
    EXPECT_EQ(fresh.available, c.notice) << c.body;
  }
  // The expected notes in the table come from cut_chars itself; this line pins their length
  // separately.
  EXPECT_EQ(json::char_count(json::cut_chars(notes, 300)), 300u);
}

TEST_F(UpdateFixture, RequestCarriesOurUserAgentAndNoToken) {
  manifest(200, R"({"version": "1.1"})");
  ASSERT_TRUE(checker.check());
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/downloads/latest.json");  // one "/" after a server given with a trailing one
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].header("User-Agent"), user_agent());
  // Header names are case-insensitive in HTTP, so an exact comparison could overlook
  // "authorization".
  for (const auto& [name, value] : reqs[0].headers) EXPECT_NE(strcasecmp(name.c_str(), "Authorization"), 0);
}

TEST_F(UpdateFixture, OneCheckADayEvenAfterAFailure) {
  manifest(404, "{}");
  EXPECT_TRUE(checker.due());
  EXPECT_EQ(checker.check(), std::nullopt);
  // The time is recorded although the answer was a 404. Otherwise a failing server would be asked
  // again on every cycle.
  EXPECT_EQ(checker.checked_at, now);
  EXPECT_EQ(srv.requests().size(), 1u);
  now += CHECK_EVERY - 1;
  EXPECT_FALSE(checker.due());
  now += 1;  // exactly a day after the check
  EXPECT_TRUE(checker.due());
  EXPECT_EQ(srv.requests().size(), 1u);  // due() itself asks nothing
}

TEST_F(UpdateFixture, NoticeSurvivesLaterManifests) {
  manifest(200, R"({"version": "1.1", "notes": "Новое"})");
  UpdateNotice found{"1.1", DOWNLOAD_PAGE(), "Новое"};
  EXPECT_EQ(checker.check(), found);
  struct Case { int status; std::string body; } later[] = {
      {200, R"({"version": "1.0.1"})"}, {200, "{}"}, {404, ""}, {500, "oops"}, {200, "not json"}, {200, "[]"},
  };
  for (const auto& c : later) {
    manifest(c.status, c.body);
    EXPECT_EQ(checker.check(), found) << c.body;
  }
  // Only the address changes, so the same checker still holds the 1.1 notice when the connection
  // fails.
  checker.url = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/downloads/latest.json";
  EXPECT_EQ(checker.check(), found);  // a network failure as well
  // A still newer version replaces it.
  checker.url = srv.url() + "/downloads/latest.json";
  manifest(200, R"({"version": "1.2"})");
  // The notice is replaced as a whole: the 1.2 manifest has no notes, and those of 1.1 are not
  // carried over.
  EXPECT_EQ(checker.check(), (UpdateNotice{"1.2", DOWNLOAD_PAGE(), ""}));
}

TEST(UpdateClock, WallClockByDefault) {
  UpdateChecker checker("http://127.0.0.1:1");
  EXPECT_TRUE(checker.due());  // checked_at starts at 0
  EXPECT_EQ(checker.url, "http://127.0.0.1:1/downloads/latest.json");
  double t = checker.clock();
  // The bounds prove the unit is seconds since 1970: 1.7e9 falls in late 2023, while a clock in
  // milliseconds would read above 1.7e12 and break the upper one.
  EXPECT_GT(t, 1.7e9);
  EXPECT_LT(t, 1e11);
}
