// The Keychain store (keychain_mac.cpp) through the vault, against the in-memory Keychain.
#include "agent/paths.h"
#include "agent/vault.h"
#include "fake_frameworks.h"
#include "support/temp_home.h"
#include "support/vault_contract.h"

#include <Security/Security.h>
#include <gtest/gtest.h>

using namespace kvitor;
using test::ScopedEnv;

namespace {

// The length matters: 24 characters, so its JSON text with the two quotes is the 26 bytes expected
// in the call log below.
constexpr const char* TOKEN = "tok-1234567890abcdef-~Zz";

// Each test starts with a reset fake Keychain, a temporary home and the store chosen through the
// environment. The object count is taken after the reset, so TearDown measures only what the test
// itself left behind.
struct KeychainStore : ::testing::Test {
  test::TempHome home;
  ScopedEnv store{"KVITOR_AGENT_STORE", std::string("keychain")};
  long objects_before = 0;

  void SetUp() override {
    fake_mac::reset();
    objects_before = fake_mac::live_objects();
  }
  void TearDown() override {
    // Every object the store created or was handed is released, once.
    EXPECT_EQ(fake_mac::live_objects(), objects_before);
    // The fake collects wrong uses in a list instead of failing at the call, so a test that passes
    // its own checks can still fail here.
    EXPECT_EQ(fake_mac::misuse(), std::vector<std::string>{});
  }
  // Reads the fake directly, so a check does not depend on vault::load being right. It uses find,
  // since operator[] would insert an empty item and upset the size checks. "(none)" is not valid
  // JSON, so it cannot be mistaken for a saved value.
  static std::string item(const std::string& account) {
    auto& items = fake_mac::keychain();
    auto it = items.find({vault::SERVICE, account});
    return it == items.end() ? "(none)" : it->second;
  }
};

}  // namespace

TEST_F(KeychainStore, RoundTripsBothSecretsAsJsonTextInItemsOfTheService) {
  json::Json session{{"token", "a"},      {"refresh_token", "r"}, {"device_id", "d"},
                     {"inn", "770123456789"}, {"created_at", 1765800000}, {"имя", "Иван"}};
  vault::save(vault::AGENT_TOKEN, TOKEN);
  vault::save(vault::SESSION, session);
  EXPECT_EQ(item("agent-token"), "\"tok-1234567890abcdef-~Zz\"");
  EXPECT_NE(item("npd-session").find("\"имя\": \"Иван\""), std::string::npos) << item("npd-session");
  EXPECT_EQ(fake_mac::keychain().size(), 2u);
  EXPECT_EQ(vault::load(vault::AGENT_TOKEN), json::Json(TOKEN));
  EXPECT_EQ(vault::load(vault::SESSION), session);
  EXPECT_FALSE(fs::exists(secret_file("agent-token")));  // nothing on disk
  EXPECT_FALSE(fs::exists(secret_file("npd-session")));
}

// Pins the exact sequence of Security calls. A save tries SecItemUpdate first and calls SecItemAdd
// only when there was nothing to update, so two saves make three calls and leave one item.
TEST_F(KeychainStore, AsksForOneGenericPasswordByServiceAndAccount) {
  vault::save(vault::AGENT_TOKEN, "first-token-0123456789");
  vault::save(vault::AGENT_TOKEN, TOKEN);  // an update in place, no second item
  EXPECT_EQ(fake_mac::keychain().size(), 1u);
  EXPECT_EQ(item("agent-token"), "\"tok-1234567890abcdef-~Zz\"");
  // The result is not checked here; the call is made for its line in the log.
  vault::load(vault::AGENT_TOKEN);
  vault::remove(vault::AGENT_TOKEN);
  const std::string base = "kSecAttrAccount=agent-token kSecAttrService=KvitorAgent kSecClass=kSecClassGenericPassword";
  // The first value has 22 characters, which gives 24 bytes with its quotes. Keys within a line
  // stand in alphabetical order.
  std::vector<std::string> expected{
      // first save: no item to update, so it is added (no return or match keys in either)
      "SecItemUpdate query: " + base,
      "SecItemUpdate attributes: kSecValueData=<24 bytes>",
      "SecItemAdd: " + base + " kSecValueData=<24 bytes>",
      // second save: updated
      "SecItemUpdate query: " + base,
      "SecItemUpdate attributes: kSecValueData=<26 bytes>",  // the JSON text's bytes
      "SecItemCopyMatching: " + base + " kSecMatchLimit=kSecMatchLimitOne kSecReturnData=true",
      "SecItemDelete: " + base,
  };
  EXPECT_EQ(fake_mac::calls(), expected);
}

// Each case plants a single item that differs from the wanted one in either service or account, so
// a query that dropped one of the two attributes would find it.
TEST_F(KeychainStore, OnlyTheItemOfTheServiceAndAccountIsRead) {
  struct Case {
    std::string service, account;
  } cases[] = {
      {"OtherAgent", vault::AGENT_TOKEN},
      {vault::SERVICE, "agent-token-old"},
      {vault::SERVICE, vault::SESSION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + "/" + c.account);
    fake_mac::keychain().clear();
    // The planted text is a valid JSON string, so an empty result means the item was not matched,
    // not that it failed to parse.
    fake_mac::keychain()[{c.service, c.account}] = "\"tok-1234567890abcdef\"";
    EXPECT_EQ(vault::load(vault::AGENT_TOKEN), std::nullopt);
  }
}

// The token is saved before the refusals begin, so the empty loads come from the refusal and not
// from a missing item. Saving must throw, while loading and removing must not: an exception from
// either would end the test.
TEST_F(KeychainStore, ARefusingKeychainFailsSavesWithItsCodeAndLoadsNothing) {
  vault::save(vault::AGENT_TOKEN, TOKEN);
  struct Case {
    OSStatus status;
    const char* message;
  } cases[] = {
      {errSecInteractionNotAllowed, "Keychain error -25308: interaction with the user is not allowed"},
      {errSecUserCanceled, "Keychain error -128: cancelled by the user"},
      {errSecAuthFailed, "Keychain error -25293: authorisation failed"},
      {errSecMissingEntitlement, "Keychain error -34018"},  // no text from the system: the number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fake_mac::refuse_with(c.status);
    try {
      vault::save(vault::SESSION, json::Json{{"token", "a"}});
      ADD_FAILURE() << "saved into a refusing keychain";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(vault::load(vault::AGENT_TOKEN), std::nullopt);
    vault::remove(vault::AGENT_TOKEN);  // ignored
  }
  // Lifts the refusal. The token must still be there although remove was called once for each
  // status.
  fake_mac::refuse_with(std::nullopt);
  EXPECT_EQ(vault::load(vault::AGENT_TOKEN), json::Json(TOKEN));  // untouched by the refusals
}

TEST_F(KeychainStore, ForcedPlainStoreLeavesTheKeychainAlone) {
  // Takes the place of the fixture's "keychain" value for the length of this test.
  ScopedEnv plain("KVITOR_AGENT_STORE", std::string("plain"));
  vault::save(vault::AGENT_TOKEN, TOKEN);
  EXPECT_TRUE(fs::exists(secret_file("agent-token")));
  EXPECT_TRUE(fake_mac::keychain().empty());
  EXPECT_TRUE(fake_mac::calls().empty());
  EXPECT_EQ(vault::load(vault::AGENT_TOKEN), json::Json(TOKEN));
}

// The tests every store passes, here against the Keychain (the item's password is the text).
namespace {
// Plants text without going through vault::save, so a contract test can also store text that a
// save would not write. An existing item of that name is overwritten.
void put_item(const std::string& name, const std::string& text) {
  fake_mac::keychain()[{vault::SERVICE, name}] = text;
}
}  // namespace
INSTANTIATE_TEST_SUITE_P(Keychain, VaultContract, ::testing::Values(test::Store{"keychain", put_item}));
