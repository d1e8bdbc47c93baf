// The checks every secret value passes where it comes in, and the vault that hands out only
// values that pass them.
#include "agent/paths.h"
#include "agent/secret_check.h"
#include "agent/vault.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using namespace kvitor;
using json::Json;

namespace {

// A row gives one value and the verdicts of the three checks on it, so a value fit for one use and
// unfit for another shows up side by side: "ab cd" passes as a device id but not as a token.
struct Case {
  const char* name;
  std::string value;
  bool token, device_id, inn;
};

}  // namespace

// Rows sit on both sides of the limits: a token has 1 to 8192 characters, a device id 1 to 256,
// and an INN is exactly 10 or 12 ASCII digits, so 9, 11 and 13 digits fail.
TEST(SecretCheck, TokensDeviceIdsAndInns) {
  // The NUL row passes its length, 3, because a string built from the bare literal would end at
  // "a" and test nothing. The DEL row is written as two literals since "\x7fb" would be read as
  // one longer hex escape.
  const std::vector<Case> cases = {
      {"a usual token", "eyJhbGciOiJIUzI1NiJ9.e30.sig-_~+/=", true, true, false},
      {"one character", "t", true, true, false},
      {"empty", "", false, false, false},
      {"8192 characters", std::string(8192, 'a'), true, false, false},
      {"8193 characters", std::string(8193, 'a'), false, false, false},
      {"256 characters", std::string(256, 'd'), true, true, false},
      {"257 characters", std::string(257, 'd'), true, false, false},
      {"blank inside", "ab cd", false, true, false},
      {"line break and a header", "tok\r\nX-Injected: 1", false, false, false},
      {"line feed", "tok\nX", false, false, false},
      {"tab", "a\tb", false, false, false},
      {"NUL", std::string("a\0b", 3), false, false, false},
      {"DEL", "a\x7f" "b", false, false, false},
      {"non-ASCII", "токен", false, false, false},
      {"10 digits", "7701234567", true, true, true},
      {"12 digits", "770123456789", true, true, true},
      {"11 digits", "77012345678", true, true, false},
      {"9 digits", "770123456", true, true, false},
      {"13 digits", "7701234567890", true, true, false},
      {"digits and a letter", "77012345678a", true, true, false},
      {"digits with a blank", "770123456 89", false, true, false},
      {"digits with a line break", "7701234567\r\n", false, false, false},
      {"full-width digits", "７７０１２３４５６７", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(secret_check::token(c.value), c.token) << c.name;
    EXPECT_EQ(secret_check::device_id(c.value), c.device_id) << c.name;
    EXPECT_EQ(secret_check::inn(c.value), c.inn) << c.name;
  }
}

// INNs are compared as their 10 or 12 digits wherever they come from (the cabinet's pending list,
// the session, the login's profile and taxpayer answers). A number has lost the leading zero of
// regions 01–09, and gets it back; what cannot be an INN counts as not given.
TEST(SecretCheck, InnOfAValue) {
  struct Inn { Json value; std::string digits; } cases[] = {
      {"7701234567", "7701234567"},
      {"770123456789", "770123456789"},
      {"020304050607", "020304050607"},
      {"0203040506", "0203040506"},
      {7701234567LL, "7701234567"},
      {770123456789ULL, "770123456789"},
      {20304050607LL, "020304050607"},    // 12 digits with the zero lost
      {203040506LL, "0203040506"},        // 10 digits with the zero lost
      {Json(20304050607ULL), "020304050607"},
      {"20304050607", ""},                 // a text keeps its digits as given: 11 is no INN
      {"203040506", ""},
      {20304050LL, ""},                    // two zeros lost: no region starts 00
      {7701234567890LL, ""},
      {0, ""},
      {-7701234567LL, ""},
      {7701234567.0, ""},                  // a fraction-capable number is no INN
      {770123456.7, ""},
      {"77012345678a", ""},
      {" 7701234567", ""},
      {"+7701234567", ""},
      {"", ""},
      {nullptr, ""},
      {true, ""},
      {Json::array({7701234567LL}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(secret_check::inn_of(&c.value), c.digits) << c.value.dump();
  EXPECT_EQ(secret_check::inn_of(nullptr), "");
}

TEST(SecretCheck, SessionNamesTheFirstFaultyMember) {
  const Json good{{"token", "t"}, {"refresh_token", "r"}, {"device_id", "d e v"}, {"inn", "770123456789"},
                  {"created_at", 1}};
  EXPECT_EQ(secret_check::session_fault(good), "");
  Json inn_number = good;
  inn_number["inn"] = 770123456789ULL;  // the same digits as a number
  EXPECT_EQ(secret_check::session_fault(inn_number), "");
  inn_number["inn"] = 20304050607ULL;  // 020304050607, its zero lost
  EXPECT_EQ(secret_check::session_fault(inn_number), "");
  struct Change { const char* member; Json value; std::string fault; } changes[] = {
      {"token", "t\r\nX-Injected: 1", "токен"},
      {"token", nullptr, "токен"},
      {"token", 42, "токен"},
      {"refresh_token", "", "токен обновления"},
      {"refresh_token", "r r", "токен обновления"},
      {"device_id", std::string(300, 'd'), "идентификатор устройства"},
      {"device_id", "d\n", "идентификатор устройства"},
      {"inn", "7701", "ИНН"},
      {"inn", -7701234567LL, "ИНН"},
      {"inn", Json::array(), "ИНН"},
  };
  for (const auto& c : changes) {
    Json s = good;
    s[c.member] = c.value;
    EXPECT_EQ(secret_check::session_fault(s), c.fault) << c.member << " = " << c.value.dump();
  }
  Json without = good;
  without.erase("device_id");
  EXPECT_EQ(secret_check::session_fault(without), "идентификатор устройства");
}

// Whatever lies in the store (written by an older version, or by somebody else), the agent gets
// only values that pass: a session or agent token that fails is as good as none.
TEST(SecretCheck, TheVaultHandsOutOnlyValuesThatPass) {
  // Has to exist before the first vault call, so that the test's sessions go to a temporary store.
  test::TempHome home;
  const Json session{{"token", "t"}, {"refresh_token", "r"}, {"device_id", "d"}, {"inn", "770123456789"},
                     {"created_at", 1}};
  // The round trip of a good session comes first: it shows that the empty results below are due to
  // the values and not to a store that fails to work.
  vault::save(vault::SESSION, session);
  EXPECT_EQ(vault::load(vault::SESSION), session);
  for (const char* member : {"token", "refresh_token", "device_id"}) {
    Json bad = session;
    bad[member] = "v\r\nX-Injected: 1";
    // Saving a bad value raises no error; it is load that must come back empty, and without
    // falling back on the good session saved before.
    vault::save(vault::SESSION, bad);
    EXPECT_FALSE(vault::load(vault::SESSION)) << member;
  }
  // A valid session wrapped in an array is refused as well, because the stored value itself has to
  // be the object.
  vault::save(vault::SESSION, Json::array({session}));
  EXPECT_FALSE(vault::load(vault::SESSION));

  vault::save(vault::AGENT_TOKEN, "agent-token-0123456789");
  EXPECT_EQ(vault::load(vault::AGENT_TOKEN), "agent-token-0123456789");
  // Unlike an INN, an agent token must be a JSON string: the 17-digit number is refused although
  // its digits would make a valid token as text.
  for (const Json& bad : {Json("agent-token\r\nX-Injected: 1"), Json("agent token 0123456789"), Json(12345678901234567),
                          Json::object()}) {
    vault::save(vault::AGENT_TOKEN, bad);
    EXPECT_FALSE(vault::load(vault::AGENT_TOKEN)) << bad.dump();
  }
}
