/*
 * Checks the secret store through its public calls, save, load and remove, and through the files
 * they leave in a temporary home. KVITOR_AGENT_STORE selects the backend, and each test that sets
 * it does so through a scoped object that ends with its block. Two rules run through the tests: a
 * failed save throws, while a secret that is absent or unreadable loads as nothing. The last line
 * also runs the shared contract tests on plain files.
 */
#include "agent/paths.h"
#include "agent/vault.h"
#include "platform/files.h"
#include "support/temp_home.h"
#include "support/vault_contract.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace kvitor;
using test::ScopedEnv;

namespace {
// Binary mode keeps line endings as they are on disk. A file that cannot be opened gives an empty
// string, not an error.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
}  // namespace

TEST(Vault, BackendChoice) {
  {
    ScopedEnv e("KVITOR_AGENT_STORE", std::nullopt);
    EXPECT_EQ(vault::_backend(), IS_MAC ? "keychain" : IS_WINDOWS ? "dpapi" : "plain");
  }
  {
    ScopedEnv e("KVITOR_AGENT_STORE", std::string(""));
    EXPECT_EQ(vault::_backend(), IS_MAC ? "keychain" : IS_WINDOWS ? "dpapi" : "plain");
  }
  ScopedEnv e("KVITOR_AGENT_STORE", std::string("custom"));
  // The name comes back as given, without a check that such a backend exists.
  EXPECT_EQ(vault::_backend(), "custom");
}

TEST(Vault, PlainTokenIsAJsonStringLiteralInAnOwnerOnlyFile) {
  test::TempHome h;
  vault::save(vault::AGENT_TOKEN, "tok-1234567890abcdef");
  fs::path f = secret_file("agent-token");
  // The quotes belong to the file: the token is stored as a JSON value, like the session.
  EXPECT_EQ(read_all(f), "\"tok-1234567890abcdef\"");
  if (!IS_WINDOWS) {  // Windows has no modes: the profile folder's ACL keeps the file private
    // Equality, not a test for two bits: any permission for group or others fails it.
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(fs::exists(h.home() / "agent-token.tmp"));
  auto back = vault::load(vault::AGENT_TOKEN);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "tok-1234567890abcdef");
}

TEST(Vault, SessionRoundTripKeepsTypes) {
  test::TempHome h;
  json::Json session{{"token", "a"}, {"refresh_token", "r"}, {"device_id", "d"}, {"inn", "770123456789"},
                     {"created_at", 1765800000}, {"имя", "Иван"}};
  vault::save(vault::SESSION, session);
  // Comparing whole values also compares types: the INN must stay a string of digits and
  // created_at a number.
  EXPECT_EQ(vault::load(vault::SESSION), session);
  EXPECT_NE(read_all(secret_file("npd-session")).find("Иван"), std::string::npos);  // unescaped
}

TEST(Vault, DeleteIsSilentAndUnreadableLoadsAsNothing) {
  test::TempHome h;
  vault::remove(vault::SESSION);  // never saved
  vault::save(vault::SESSION, json::Json{{"token", "a"}});
  vault::remove(vault::SESSION);
  vault::remove(vault::SESSION);
  EXPECT_FALSE(vault::load(vault::SESSION));
  EXPECT_FALSE(fs::exists(secret_file("npd-session")));

  std::ofstream(secret_file("agent-token")) << "{not json";
  EXPECT_FALSE(vault::load(vault::AGENT_TOKEN));
  fs::remove(secret_file("agent-token"));
  // The path exists here but cannot be read as a file, a different failure from a missing one. The
  // broken file is removed first to free the name.
  fs::create_directory(secret_file("agent-token"));  // a folder where the file should be
  EXPECT_FALSE(vault::load(vault::AGENT_TOKEN));
}

TEST(Vault, ForcedForeignBackendsFailToSaveAndLoadNothing) {
  test::TempHome h;
  if (IS_WINDOWS || IS_MAC) GTEST_SKIP() << "native store present";
  {
    ScopedEnv e("KVITOR_AGENT_STORE", std::string("dpapi"));
    try {
      vault::save(vault::AGENT_TOKEN, "x");
      FAIL() << "saved without DPAPI";
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "DPAPI доступен только в Windows");
    }
    EXPECT_FALSE(vault::load(vault::AGENT_TOKEN));
    // No assertion is needed: an exception from remove would fail the test by itself.
    vault::remove(vault::AGENT_TOKEN);
  }
  ScopedEnv e("KVITOR_AGENT_STORE", std::string("keychain"));
  EXPECT_THROW(vault::save(vault::AGENT_TOKEN, "x"), std::exception);
  EXPECT_FALSE(vault::load(vault::AGENT_TOKEN));
}

// The tests every store passes, here against the plain files.
namespace {
// Plants any text under a secret's name without going through vault::save, so contract tests can
// supply contents that save would not write.
void put_file(const std::string& name, const std::string& text) {
  files::atomic_replace(secret_file(name), secret_file(name + ".put"), text);
}
}  // namespace
INSTANTIATE_TEST_SUITE_P(Plain, VaultContract, ::testing::Values(test::Store{"plain", put_file}));
