// After a whole run through the worker and the vault (token saved, receipts issued, a token
// refresh, an annulment, an expired session, a new login, a logout) no secret is anywhere but
// in the secret files: not in "agent.log", not in any other file of the data directory, not on
// standard output or error. The secret files and the data directory are the owner's alone.
#include "agent/paths.h"
#include "agent/vault.h"
#include "agent/worker.h"
#include "platform/files.h"
#include "platform/log.h"
#include "support/sandbox.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <set>

using namespace kvitor;
using json::Json;
namespace fs = std::filesystem;

namespace {

// Sends file descriptors 1 and 2 to a file until destroyed.
class CapturedOutput {
 public:
  explicit CapturedOutput(fs::path file) : file_(std::move(file)) {
    std::fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    out_ = ::dup(1);
    err_ = ::dup(2);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedOutput() { restore(); }
  std::string restore() {
    if (out_ >= 0) {
      std::fflush(nullptr);
      std::cout.flush();
      std::cerr.flush();
      ::dup2(out_, 1);
      ::dup2(err_, 2);
      ::close(out_);
      ::close(err_);
      out_ = err_ = -1;
    }
    return files::read(file_).value_or("");
  }

 private:
  fs::path file_;
  int out_ = -1, err_ = -1;
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

void add_session_secrets(std::set<std::string>& secrets, const std::optional<Json>& session) {
  ASSERT_TRUE(session);
  for (const char* key : {"token", "refresh_token"}) {
    std::string value = json::text(*session, key);
    ASSERT_FALSE(value.empty()) << key;
    secrets.insert(value);
  }
}

}  // namespace

TEST(SecretHygiene, SecretsStayInTheSecretFiles) {
  test::TempHome home;
  test::Sandbox sandbox;
  test::ScopedEnv npd("NPD_BASE_URL", sandbox.npd_url());
  fs::path captured_file = home.path() / "captured.txt";
  CapturedOutput output(captured_file);
  int file_sink = log::add_rotating_file(log_file());

  std::set<std::string> secrets{sandbox.token()};
  vault::save(vault::AGENT_TOKEN, sandbox.token());
  Worker w(sandbox.agent_url());
  w.updates->checked_at = now_seconds();
  w.store_session(sandbox.session("device-hygiene"));
  add_session_secrets(secrets, vault::load(vault::SESSION));
  EXPECT_EQ(mode_of(secret_file(vault::SESSION)), 0600u);

  // Receipts issued.
  auto ids = sandbox.add_receipts(2);
  w.cycle();
  ASSERT_EQ(w.status.issued_today, 2);

  // The access token expires: refreshed and stored.
  sandbox.expire_tokens();
  sandbox.add_receipts(1);
  w.cycle();
  add_session_secrets(secrets, vault::load(vault::SESSION));
  ASSERT_EQ(w.status.issued_today, 3);
  EXPECT_EQ(mode_of(secret_file(vault::SESSION)), 0600u);

  // An annulment.
  sandbox.post("/_sandbox/cancellations", Json{{"id", ids[0]}});
  w.cycle();
  Json state = sandbox.state();
  ASSERT_EQ(state["cancel_results"][ids[0]]["bodies"][0]["status"], "canceled");

  // Both tokens expire: the session is deleted; the seller logs in again, then logs out.
  sandbox.expire_tokens(true);
  sandbox.add_receipts(1);
  w.cycle();
  EXPECT_EQ(w.status.fns, "login_required");
  w.store_session(sandbox.session("device-hygiene-2"));
  add_session_secrets(secrets, vault::load(vault::SESSION));
  sandbox.add_receipts(1);
  w.cycle();
  ASSERT_EQ(w.status.issued_today, 4);
  w.forget_session();
  w.cycle();
  EXPECT_EQ(w.status.fns, "login_required");

  log::remove_sink(file_sink);
  std::string printed = output.restore();

  const fs::path dir = data_dir();
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(secret_file(vault::AGENT_TOKEN)), 0600u);
  EXPECT_FALSE(vault::load(vault::SESSION));
  EXPECT_FALSE(fs::exists(browser_profile_dir()));

  auto log_text = files::read(log_file());
  ASSERT_TRUE(log_text);
  EXPECT_NE(log_text->find("Чек выпущен: "), std::string::npos);  // the log did record the run

  const std::set<fs::path> secret_files{secret_file(vault::AGENT_TOKEN), secret_file(vault::SESSION)};
  int files_seen = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file() || secret_files.count(entry.path())) continue;
    ++files_seen;
    std::string text = files::read(entry.path()).value_or("");
    for (const auto& secret : secrets)
      EXPECT_EQ(text.find(secret), std::string::npos) << entry.path() << " holds a secret";
  }
  EXPECT_GE(files_seen, 2);  // at least agent.log and outbox.json
  for (const auto& secret : secrets) EXPECT_EQ(printed.find(secret), std::string::npos) << "printed a secret";
  EXPECT_EQ(secrets.size(), 7u);  // the agent token and three distinct pairs of session tokens
}
