/*
 * Checks the Windows store, where each secret is JSON text sealed by DPAPI in a .bin file. The
 * fixture gives each test a fresh data directory and clears KVITOR_AGENT_STORE so that the default
 * backend is used. Tests work at two levels: the vault calls, and the dpapi functions beneath
 * them, which reveal or plant what is on disk. The executable also plays a second process: main
 * hands a role name to load_token_role before GoogleTest starts. The shared contract tests run at
 * the end on sealed files.
 */
#include "agent/paths.h"
#include "agent/vault.h"
#include "platform/files.h"
#include "support/files_windows.h"
#include "support/process_windows.h"
#include "support/temp_home.h"
#include "support/vault_contract.h"

#include <gtest/gtest.h>

#include <system_error>

using namespace kvitor;
using test::ScopedEnv;

namespace {

// Tests below repeat this value as a quoted literal and search for its beginning, so a change here
// has to be made there too.
constexpr const char* TOKEN = "tok-1234567890abcdef-~Zz";

// The system's own backend: DPAPI, in a fresh data directory.
struct DpapiStore : ::testing::Test {
  test::TempHome home;
  ScopedEnv store{"KVITOR_AGENT_STORE", std::nullopt};
  fs::path token_file() const { return home.home() / "agent-token.bin"; }
};

// Started again as a second process: loads the token the first one saved.
int load_token_role() { return vault::load(vault::AGENT_TOKEN) == json::Json(TOKEN) ? 0 : 3; }

}  // namespace

TEST_F(DpapiStore, IsTheDefaultBackendAndRoundTripsBothSecrets) {
  EXPECT_EQ(vault::_backend(), "dpapi");
  json::Json session{{"token", "a"},      {"refresh_token", "r"}, {"device_id", "d"},
                     {"inn", "770123456789"}, {"created_at", 1765800000}, {"имя", "Иван"}};
  vault::save(vault::AGENT_TOKEN, TOKEN);
  vault::save(vault::SESSION, session);
  EXPECT_EQ(vault::load(vault::AGENT_TOKEN), json::Json(TOKEN));
  EXPECT_EQ(vault::load(vault::SESSION), session);

  // On disk: protected bytes, not the JSON text.
  auto bytes = files::read(token_file());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->find("tok-1234567890"), std::string::npos);
  // Unsealing gives the token with its JSON quotes, so serialization comes before protection.
  EXPECT_EQ(dpapi::unprotect(*bytes), "\"tok-1234567890abcdef-~Zz\"");
  EXPECT_TRUE(fs::exists(home.home() / "npd-session.bin"));
}

TEST_F(DpapiStore, AnotherProcessOfTheSameUserReadsTheSecret) {
  vault::save(vault::AGENT_TOKEN, TOKEN);
  // The exit code carries the result: 0 when the child loaded the same token, 3 when it got
  // anything else or nothing.
  EXPECT_EQ(test::run_self("load-token"), 0);
}

TEST_F(DpapiStore, ProtectRoundTripsAnyBytes) {
  // The second string states its length because it begins with a zero byte; without the 3 it would
  // be empty and test nothing new.
  for (std::string data : {std::string(), std::string("\0\xff\x01", 3), std::string("Чек ₽"), std::string(100000, 'z')}) {
    std::string sealed = dpapi::protect(data);
    EXPECT_NE(sealed, data);
    EXPECT_EQ(dpapi::unprotect(sealed), data);
  }
}

TEST_F(DpapiStore, AnotherEntropyCannotUnprotect) {
  std::string sealed = dpapi::protect("secret");
  EXPECT_THROW(dpapi::_unprotect(sealed, "KvitorAgent.v9.9x"), std::system_error);
  EXPECT_THROW(dpapi::_unprotect(sealed, ""), std::system_error);
  // The control case: with the same entropy on both sides the data opens, so the failures around
  // it come from the mismatch alone.
  EXPECT_EQ(dpapi::_unprotect(dpapi::_protect("secret", "other"), "other"), "secret");
  EXPECT_THROW(dpapi::unprotect(dpapi::_protect("secret", "other")), std::system_error);
}

TEST_F(DpapiStore, UnreadableFilesLoadAsNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // nothing: no file at all
  } cases[] = {
      {"missing file", std::nullopt},
      {"protected under another entropy", dpapi::_protect("\"tok-1234567890abcdef\"", "KvitorAgent.v0.0x")},
      {"not DPAPI data", std::string("\"tok-1234567890abcdef\"")},
      {"empty file", std::string()},
      {"truncated", dpapi::protect("\"tok-1234567890abcdef\"").substr(0, 40)},
      {"protected text that is not JSON", dpapi::protect("{not json")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's file; the missing-file row depends on there being none.
    files::remove_file(token_file());
    if (c.contents) files::atomic_replace(token_file(), home.path() / "write.tmp", *c.contents);
    // Both levels are checked: the sealed rows fail while unprotecting, the last row only when its
    // text is parsed, and neither kind of error may reach the caller.
    EXPECT_EQ(dpapi::load_json(token_file()), std::nullopt);
    EXPECT_EQ(vault::load(vault::AGENT_TOKEN), std::nullopt);
  }
}

TEST_F(DpapiStore, SaveWritesThroughTheTempNameAndReplacesTheTarget) {
  vault::save(vault::AGENT_TOKEN, "first-token-0123456789");
  auto first = test::file_id(token_file());
  vault::save(vault::AGENT_TOKEN, TOKEN);
  EXPECT_NE(test::file_id(token_file()), first);  // a new file renamed over the old one
  EXPECT_FALSE(fs::exists(home.home() / "agent-token.bin.tmp"));
  EXPECT_EQ(vault::load(vault::AGENT_TOKEN), json::Json(TOKEN));

  // With "agent-token.bin.tmp" taken, no write can happen and the old secret stays whole.
  fs::create_directory(home.home() / "agent-token.bin.tmp");
  EXPECT_THROW(vault::save(vault::AGENT_TOKEN, "third-token-0123456789"), std::system_error);
  // The target is touched only by the final rename, so a save that fails earlier cannot damage the
  // stored secret.
  EXPECT_EQ(vault::load(vault::AGENT_TOKEN), json::Json(TOKEN));
}

TEST_F(DpapiStore, WipeOverwritesThenDeletes) {
  vault::save(vault::SESSION, json::Json{{"token", "a"}, {"refresh_token", "r"}});
  fs::path file = home.home() / "npd-session.bin";
  // Copied before removal, as the comparison below needs the old bytes after they are overwritten.
  std::string before = *files::read(file);
  {
    // A reader that forbids deletion: the overwrite still happens, the deletion fails quietly.
    test::OpenFile reader(file, FILE_SHARE_READ | FILE_SHARE_WRITE);
    vault::remove(vault::SESSION);
    std::string after = reader.read_all();
    EXPECT_EQ(after.size(), before.size());
    EXPECT_NE(after, before);
    // Looks for the last 32 old bytes anywhere in the new contents, which would show a partial
    // overwrite. The old file must hold at least 32 bytes, or substr throws.
    EXPECT_EQ(after.find(before.substr(before.size() - 32)), std::string::npos);
  }
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(vault::load(vault::SESSION), std::nullopt);  // random bytes read as nothing

  // The reader closed with its block, so this second removal can delete the file that the first
  // could only overwrite.
  vault::remove(vault::SESSION);
  EXPECT_FALSE(fs::exists(file));
  vault::remove(vault::SESSION);      // absent now: fine
  vault::remove(vault::AGENT_TOKEN);  // never saved: fine
  EXPECT_FALSE(fs::exists(token_file()));
}

TEST_F(DpapiStore, ForcedPlainStoreUsesPlainFiles) {
  // Overrides the fixture's cleared variable until the end of the test.
  ScopedEnv plain("KVITOR_AGENT_STORE", std::string("plain"));
  vault::save(vault::AGENT_TOKEN, TOKEN);
  // The plain backend keeps the .bin name on Windows, so the name does not tell whether the
  // contents are sealed.
  EXPECT_EQ(files::read(token_file()), "\"tok-1234567890abcdef-~Zz\"");
  EXPECT_FALSE(fs::exists(home.home() / "agent-token.tmp"));
  EXPECT_EQ(vault::load(vault::AGENT_TOKEN), json::Json(TOKEN));
}

// The tests every store passes, here against the DPAPI files.
namespace {
// Seals the text before writing it, so the contract tests choose what unprotecting yields.
// Unsealed text would fail at DPAPI and never reach the JSON parser.
void put_protected(const std::string& name, const std::string& text) {
  files::atomic_replace(secret_file(name), secret_file(name + ".put"), dpapi::protect(text));
}
}  // namespace
INSTANTIATE_TEST_SUITE_P(Dpapi, VaultContract, ::testing::Values(test::Store{"dpapi", put_protected}));

int main(int argc, char** argv) {
  // Has to come before the tests: a child started by run_self would otherwise run the whole suite
  // and start children of its own. With no role given there is no status, and the normal run
  // follows.
  if (auto status = test::run_role(argc, argv, {{"load-token", load_token_role}})) return *status;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
