// The agent's HTTP session on a libcurl older than the installed one: the oldest a supported
// system ships (macOS 11: 7.64.1), and one that refuses what keeps requests safe.
#include "platform/http.h"
#include "support/curl_shim_posix.h"
#include "support/fake_server.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

// CURLOPT_PROTOCOLS is the older form that libcurl now calls deprecated: these tests name it.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

using namespace kvitor;
using test::FakeServer;
namespace shim = test::curl_shim;

namespace {

constexpr unsigned version(unsigned major, unsigned minor, unsigned patch) {
  return major << 16 | minor << 8 | patch;
}

// The oldest libcurl a supported system ships: macOS 11's.
constexpr unsigned OLDEST = version(7, 64, 1);

// Every option the session may set, with the libcurl version that added it ("Added in" of
// libcurl's documentation; 0: in every release).
const std::map<int, unsigned> ADDED_IN = {
    {CURLOPT_NOSIGNAL, version(7, 10, 0)},
    {CURLOPT_SSL_VERIFYPEER, version(7, 4, 2)},
    {CURLOPT_SSL_VERIFYHOST, version(7, 8, 1)},
    {CURLOPT_PROTOCOLS_STR, version(7, 85, 0)},
    {CURLOPT_PROTOCOLS, version(7, 19, 4)},
    {CURLOPT_URL, 0},
    {CURLOPT_PROXY, 0},
    {CURLOPT_HTTPHEADER, 0},
    {CURLOPT_CONNECTTIMEOUT_MS, version(7, 16, 2)},
    {CURLOPT_LOW_SPEED_LIMIT, 0},
    {CURLOPT_LOW_SPEED_TIME, 0},
    {CURLOPT_TIMEOUT_MS, version(7, 16, 2)},
    {CURLOPT_MAXFILESIZE_LARGE, version(7, 11, 0)},
    {CURLOPT_WRITEFUNCTION, 0},
    {CURLOPT_WRITEDATA, version(7, 9, 7)},
    {CURLOPT_HEADERFUNCTION, 0},
    {CURLOPT_HEADERDATA, 0},
    {CURLOPT_HTTPGET, version(7, 8, 1)},
    {CURLOPT_POST, 0},
    {CURLOPT_POSTFIELDSIZE_LARGE, version(7, 11, 1)},
    {CURLOPT_READFUNCTION, 0},
    {CURLOPT_READDATA, version(7, 9, 7)},
    {CURLOPT_SEEKFUNCTION, version(7, 18, 0)},
    {CURLOPT_SEEKDATA, version(7, 18, 0)},
    {CURLOPT_CUSTOMREQUEST, 0},
    {CURLOPT_SOCKOPTFUNCTION, version(7, 16, 0)},
    {CURLOPT_SOCKOPTDATA, version(7, 16, 0)},
};

std::set<int> newer_than(unsigned v) {
  std::set<int> out;
  for (const auto& [option, added] : ADDED_IN)
    if (added > v) out.insert(option);
  return out;
}

// What a request does: its status, or the RequestError's `sent`.
struct Outcome {
  bool answered = false;
  long status = 0;
  bool sent = true;
  std::string error;
};

Outcome run(http::Session& s, const std::string& method, const std::string& url,
            const std::optional<std::string>& body = std::nullopt) {
  Outcome o;
  try {
    o.status = s.request(method, url, {}, body).status;
    o.answered = true;
  } catch (const http::RequestError& e) {
    o.sent = e.sent;
    o.error = e.what();
  }
  return o;
}

}  // namespace

TEST(OldLibcurl, TheOldestSupportedLibcurlCarriesEveryKindOfRequestAndStillOnlyHttp) {
  FakeServer srv;
  srv.handle([](const httplib::Request&, httplib::Response& res) { test::reply(res, 200, "{}"); });
  shim::Refuse older(newer_than(OLDEST));
  ASSERT_FALSE(shim::refused.empty());  // the table holds an option this library lacks

  EXPECT_EQ(http::library_problem(), "");
  http::Session s;
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    Outcome o = run(s, method, srv.url() + "/x", std::string(method) == "GET" ? std::nullopt
                                                                              : std::optional<std::string>("{}"));
    EXPECT_TRUE(o.answered) << method << ": " << o.error;
    EXPECT_EQ(o.status, 200) << method;
  }
  EXPECT_EQ(srv.requests().size(), 4u);
  // The older protocol option keeps other schemes out, as the newer one does.
  Outcome file = run(s, "GET", "file:///etc/hostname");
  EXPECT_FALSE(file.answered);
  EXPECT_FALSE(file.sent);

  // Each option set has its version in the table, so a new one is checked against the floor.
  std::lock_guard<std::mutex> g(shim::mutex);
  for (int option : shim::seen) EXPECT_TRUE(ADDED_IN.count(option)) << "option " << option << " needs its version";
}

// Certificates unchecked or any protocol allowed would weaken every request: such a library
// carries none, and says why, instead of ending the program.
TEST(OldLibcurl, ALibcurlThatCannotKeepRequestsSafeCarriesNone) {
  struct Case {
    const char* name;
    std::set<int> refused;
  };
  const Case cases[] = {
      {"no protocol list in either form", {CURLOPT_PROTOCOLS_STR, CURLOPT_PROTOCOLS}},
      {"no certificate check", {CURLOPT_SSL_VERIFYPEER}},
      {"no host name check", {CURLOPT_SSL_VERIFYHOST}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer srv;
    srv.handle([](const httplib::Request&, httplib::Response& res) { test::reply(res, 200, "{}"); });
    shim::Refuse older(c.refused);
    EXPECT_NE(http::library_problem(), "");
    std::optional<http::Session> s;
    ASSERT_NO_THROW(s.emplace());
    Outcome o = run(*s, "POST", srv.url() + "/x", std::string("{}"));
    EXPECT_FALSE(o.answered);
    EXPECT_FALSE(o.sent) << "nothing went out";
    EXPECT_NE(o.error.find("libcurl"), std::string::npos) << o.error;
    EXPECT_TRUE(srv.requests().empty());
  }
  EXPECT_EQ(http::library_problem(), "") << "the installed libcurl itself is fine";
}
