// What every secret store does, whichever keeps the secrets: the plain files, DPAPI files, the
// Keychain. Included by one test file per store, which instantiates it with that store:
//   INSTANTIATE_TEST_SUITE_P(Plain, VaultContract, ::testing::Values(test::Store{"plain", put}));
#pragma once

#include "agent/vault.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <string>

namespace kvitor::test {

struct Store {
  const char* backend;  // KVITOR_AGENT_STORE's value
  // Puts `text` where the store keeps secret `name`, as its own save would but unchecked.
  void (*put_text)(const std::string& name, const std::string& text);
};
inline void PrintTo(const Store& s, std::ostream* os) { *os << s.backend; }

inline const char* const CONTRACT_TOKEN = "tok-1234567890abcdef-~Zz";

}  // namespace kvitor::test

// GoogleTest wants the suite's name unqualified where it is instantiated: it lives outside.
class VaultContract : public ::testing::TestWithParam<kvitor::test::Store> {
 protected:
  kvitor::test::TempHome home;
  kvitor::test::ScopedEnv store{"KVITOR_AGENT_STORE", std::string(GetParam().backend)};
};

TEST_P(VaultContract, RoundTripsBothSecretsKeepingTheirTypes) {
  kvitor::json::Json session{{"token", "a"},      {"refresh_token", "r"}, {"device_id", "d"},
                     {"inn", "770123456789"}, {"created_at", 1765800000}, {"имя", "Иван"}};
  kvitor::vault::save(kvitor::vault::AGENT_TOKEN, kvitor::test::CONTRACT_TOKEN);
  kvitor::vault::save(kvitor::vault::SESSION, session);
  EXPECT_EQ(kvitor::vault::load(kvitor::vault::AGENT_TOKEN), kvitor::json::Json(kvitor::test::CONTRACT_TOKEN));
  EXPECT_EQ(kvitor::vault::load(kvitor::vault::SESSION), session);
  EXPECT_TRUE(kvitor::vault::load(kvitor::vault::SESSION)->at("created_at").is_number_integer());
}

TEST_P(VaultContract, SavingAgainReplacesTheValue) {
  kvitor::vault::save(kvitor::vault::AGENT_TOKEN, "first-token-0123456789");
  kvitor::vault::save(kvitor::vault::AGENT_TOKEN, kvitor::test::CONTRACT_TOKEN);
  EXPECT_EQ(kvitor::vault::load(kvitor::vault::AGENT_TOKEN), kvitor::json::Json(kvitor::test::CONTRACT_TOKEN));
}

TEST_P(VaultContract, DeletingTwiceOrWhatWasNeverSavedIsSilent) {
  kvitor::vault::remove(kvitor::vault::SESSION);  // never saved
  kvitor::vault::save(kvitor::vault::SESSION, kvitor::json::Json{{"token", "a"}});
  kvitor::vault::save(kvitor::vault::AGENT_TOKEN, kvitor::test::CONTRACT_TOKEN);
  kvitor::vault::remove(kvitor::vault::SESSION);
  kvitor::vault::remove(kvitor::vault::SESSION);
  EXPECT_EQ(kvitor::vault::load(kvitor::vault::SESSION), std::nullopt);
  EXPECT_EQ(kvitor::vault::load(kvitor::vault::AGENT_TOKEN), kvitor::json::Json(kvitor::test::CONTRACT_TOKEN));  // the other one stays
}

TEST_P(VaultContract, StoredTextThatIsNotJsonLoadsAsNothing) {
  for (std::string text : {std::string(), std::string("{not json"), std::string("\"\xff\xfe\""),
                           std::string("\"unterminated")}) {
    SCOPED_TRACE(text);
    GetParam().put_text(kvitor::vault::AGENT_TOKEN, text);
    EXPECT_EQ(kvitor::vault::load(kvitor::vault::AGENT_TOKEN), std::nullopt);
  }
}
