// The login's traffic observers on their own: which requests give the device id and which
// responses give the session.
#include "agent/login.h"
#include "agent/paths.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using namespace kvitor;
using namespace kvitor::browser_login;
using json::Json;

namespace {

const char* BASE = "https://npd.example.test";
const std::string VERIFY = std::string(BASE) + "/api/v1/auth/challenge/sms/verify";
const std::string JSON_TYPE = "application/json";
// The answer spells it refreshToken, while the captured Auth has refresh_token.
const std::string ANSWER = R"({"token": "t1", "refreshToken": "r1", "profile": {"inn": "770000000001"}})";

// Holds NPD_BASE_URL at BASE for the length of one test. The observers judge URLs against this
// setting, so a test of them without the fixture would see its requests refused.
struct NpdEnv : ::testing::Test {
  test::ScopedEnv npd{"NPD_BASE_URL", std::string(BASE)};
};

struct RequestCase {
  const char* name;
  std::string url;
  std::string body;
  // The observer changes the device in place. "before" as the expected value therefore means the
  // request was ignored and the id known so far was kept.
  std::string expected;  // device after the request, starting from "before"
};

using RequestObserver = NpdEnv;

// A request counts only if scheme and host match the base URL and the path lies under /api/. The
// id is then taken from deviceInfo, or from deviceData when deviceInfo is absent or empty; it must
// be a string with something left after trimming. So "  dev-2 \t" gives "dev-2", while 42 and "
// " change nothing.
TEST_F(RequestObserver, PicksTheDeviceIdOnlyFromTheTaxServiceApi) {
  const std::vector<RequestCase> cases = {
      {"deviceInfo", VERIFY, R"({"deviceInfo": {"sourceDeviceId": "dev-1"}})", "dev-1"},
      {"trimmed", VERIFY, R"({"deviceInfo": {"sourceDeviceId": "  dev-2 \t"}})", "dev-2"},
      {"deviceData when deviceInfo absent", VERIFY, R"({"deviceData": {"sourceDeviceId": "dev-3"}})", "dev-3"},
      {"deviceData when deviceInfo empty", VERIFY,
       R"({"deviceInfo": {}, "deviceData": {"sourceDeviceId": "dev-4"}})", "dev-4"},
      {"deviceInfo wins over deviceData", VERIFY,
       R"({"deviceInfo": {"sourceDeviceId": "dev-5"}, "deviceData": {"sourceDeviceId": "other"}})", "dev-5"},
      {"blank id ignored", VERIFY, R"({"deviceInfo": {"sourceDeviceId": "   "}})", "before"},
      {"empty id ignored", VERIFY, R"({"deviceInfo": {"sourceDeviceId": ""}})", "before"},
      {"number id ignored", VERIFY, R"({"deviceInfo": {"sourceDeviceId": 42}})", "before"},
      {"deviceInfo not an object", VERIFY, R"({"deviceInfo": "dev-6"})", "before"},
      {"no body", VERIFY, "", "before"},
      {"body not JSON", VERIFY, "phone=79000000000", "before"},
      {"body an array", VERIFY, R"([{"deviceInfo": {"sourceDeviceId": "dev-7"}}])", "before"},
      {"outside /api/", std::string(BASE) + "/auth/session", R"({"deviceInfo": {"sourceDeviceId": "decoy"}})",
       "before"},
      {"another origin", "https://evil.example.test/api/v1/auth/challenge/sms/verify",
       R"({"deviceInfo": {"sourceDeviceId": "decoy"}})", "before"},
      {"another scheme", "http://npd.example.test/api/v1/auth/challenge/sms/verify",
       R"({"deviceInfo": {"sourceDeviceId": "decoy"}})", "before"},
  };
  for (const auto& c : cases) {
    std::string device = "before";
    observe_request(c.url, c.body, device);
    EXPECT_EQ(device, c.expected) << c.name;
  }
}

// The two requests go to different paths of the API, and both share one device variable: the id
// last sent is the one that stays.
TEST_F(RequestObserver, ALaterRequestOverwritesAnEarlierOne) {
  std::string device;
  observe_request(VERIFY, R"({"deviceInfo": {"sourceDeviceId": "first"}})", device);
  observe_request(std::string(BASE) + "/api/v1/auth/token", R"({"deviceInfo": {"sourceDeviceId": "second"}})", device);
  EXPECT_EQ(device, "second");
}

struct ResponseCase {
  const char* name;
  std::string url;
  int status;
  std::string content_type;
  std::string body;
  bool captured;
};

using ResponseObserver = NpdEnv;

// The refresh token decides whether an answer is a session. It must be non-empty, in a JSON
// object, with status exactly 200: even 201 is passed over. The content type may carry parameters
// or be a vendor type ending in +json, but JSON text sent as text/plain is not taken.
TEST_F(ResponseObserver, TakesOnlyJsonAnswersOfTheTaxServiceApiWithARefreshToken) {
  const std::vector<ResponseCase> cases = {
      {"plain json", VERIFY, 200, JSON_TYPE, ANSWER, true},
      {"json with charset", VERIFY, 200, "application/json; charset=utf-8", ANSWER, true},
      {"vendor json type", VERIFY, 200, "application/vnd.api+json", ANSWER, true},
      {"status 201", VERIFY, 201, JSON_TYPE, ANSWER, false},
      {"status 400", VERIFY, 400, JSON_TYPE, ANSWER, false},
      {"text/plain", VERIFY, 200, "text/plain", ANSWER, false},
      {"no content type", VERIFY, 200, "", ANSWER, false},
      {"outside /api/", std::string(BASE) + "/auth/session", 200, JSON_TYPE, ANSWER, false},
      {"another origin", "https://evil.example.test/api/v1/auth/challenge/sms/verify", 200, JSON_TYPE, ANSWER, false},
      {"body not JSON", VERIFY, 200, JSON_TYPE, "{\"refreshToken\": ", false},
      {"body an array", VERIFY, 200, JSON_TYPE, "[" + ANSWER + "]", false},
      {"no refreshToken", VERIFY, 200, JSON_TYPE, R"({"token": "t1", "profile": {"inn": "1"}})", false},
      {"empty refreshToken", VERIFY, 200, JSON_TYPE, R"({"token": "t1", "refreshToken": ""})", false},
  };
  for (const auto& c : cases) {
    // Starts empty for each case, so a capture in one cannot pass for a capture in the next.
    std::optional<Auth> auth;
    observe_response(c.url, c.status, c.content_type, c.body, auth);
    EXPECT_EQ(auth.has_value(), c.captured) << c.name;
    if (auth && c.captured) {
      EXPECT_EQ(auth->token, "t1") << c.name;
      EXPECT_EQ(auth->refresh_token, "r1") << c.name;
      EXPECT_EQ(json::text(auth->profile, "inn"), "770000000001") << c.name;
    }
  }
}

// Only the refresh token is required. A missing access token becomes an empty string, and a
// profile that is absent or null becomes an empty object, so code that reads the profile always
// has an object to look in.
TEST_F(ResponseObserver, ProfileAndTokenDefaults) {
  struct Case {
    const char* name;
    std::string body;
    std::string token;
    Json profile;
  };
  const std::vector<Case> cases = {
      {"profile absent", R"({"token": "t", "refreshToken": "r"})", "t", Json::object()},
      {"profile null", R"({"token": "t", "refreshToken": "r", "profile": null})", "t", Json::object()},
      {"profile empty", R"({"token": "t", "refreshToken": "r", "profile": {}})", "t", Json::object()},
      {"profile without inn", R"({"token": "t", "refreshToken": "r", "profile": {"displayName": "А"}})", "t",
       Json{{"displayName", "А"}}},
      {"token absent", R"({"refreshToken": "r"})", "", Json::object()},
  };
  for (const auto& c : cases) {
    std::optional<Auth> auth;
    observe_response(VERIFY, 200, JSON_TYPE, c.body, auth);
    // Stops here if nothing was captured, since the lines below dereference auth.
    ASSERT_TRUE(auth.has_value()) << c.name;
    EXPECT_EQ(auth->token, c.token) << c.name;
    EXPECT_EQ(auth->refresh_token, "r") << c.name;
    EXPECT_EQ(auth->profile, c.profile) << c.name;
  }
}

// An accepted answer replaces the whole Auth, so the inn from the first answer is gone after the
// second. An answer that is passed over must not clear it either: the one from outside /api/
// leaves "t2" in place.
TEST_F(ResponseObserver, ALaterAnswerOverwritesAndAnIgnoredOneKeepsTheEarlier) {
  std::optional<Auth> auth;
  observe_response(VERIFY, 200, JSON_TYPE, ANSWER, auth);
  observe_response(std::string(BASE) + "/api/v1/auth/token", 200, JSON_TYPE,
                   R"({"token": "t2", "refreshToken": "r2"})", auth);
  ASSERT_TRUE(auth);
  EXPECT_EQ(auth->token, "t2");
  EXPECT_EQ(auth->refresh_token, "r2");
  EXPECT_EQ(auth->profile, Json::object());  // the later answer has no profile: not merged
  observe_response(std::string(BASE) + "/auth/session", 200, JSON_TYPE,
                   R"({"token": "decoy", "refreshToken": "decoy"})", auth);
  EXPECT_EQ(auth->token, "t2");
}

// Only «Мой налог»'s own traffic: its API, asked by script of a page on its origin.
TEST_F(RequestObserver, OwnTrafficIsScriptOfTheTaxServicesPages) {
  const std::string page = std::string(BASE) + "/";
  struct Case { const char* name; std::string url, document, type; bool own; } cases[] = {
      {"fetch from the cabinet", VERIFY, page, "Fetch", true},
      {"XHR from a cabinet page deeper in", VERIFY, std::string(BASE) + "/auth/login?x=1", "XHR", true},
      {"fetch from another origin", VERIFY, "https://evil.example.test/", "Fetch", false},
      {"XHR from another port", VERIFY, "https://npd.example.test:8443/", "XHR", false},
      {"fetch from plain http", VERIFY, "http://npd.example.test/", "Fetch", false},
      {"a form posted there (a document)", VERIFY, VERIFY, "Document", false},
      {"a script file", VERIFY, page, "Script", false},
      {"a beacon or other", VERIFY, page, "Ping", false},
      {"no document known", VERIFY, "", "Fetch", false},
      {"no type known", VERIFY, page, "", false},
      {"outside /api/", std::string(BASE) + "/auth/session", page, "Fetch", false},
  };
  for (const auto& c : cases) EXPECT_EQ(own_traffic(c.url, c.document, c.type), c.own) << c.name;
}

// The whole list is compared, so adding, dropping or moving a channel fails here. Chromium comes
// last on every system; only the first two change places.
TEST(LoginChannels, OrderOfThisSystem) {
  // Windows always has Edge: it goes first there.
  EXPECT_EQ(_channels(), (IS_WINDOWS ? std::vector<std::string>{"msedge", "chrome", "chromium"}
                                     : std::vector<std::string>{"chrome", "msedge", "chromium"}));
}

}  // namespace
