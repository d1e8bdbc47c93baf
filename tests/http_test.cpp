#include "platform/http.h"
#include "support/fake_server.h"
#include "support/loopback.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace kvitor;
using namespace std::chrono_literals;
using test::FakeServer;

TEST(Http, SendsMethodHeadersBodyAndReadsLowercasedHeaders) {
  FakeServer srv;
  srv.handle([](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Trace-Id", "abc");
    test::reply(res, 201, R"({"ok": true})");
  });
  http::Session s;
  auto r = s.request("POST", srv.url() + "/api/x?y=1", {{"Authorization", "Bearer t"}}, std::string(2000, 'a'));
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"ok": true})");
  EXPECT_EQ(r.header("x-trace-id"), "abc");
  EXPECT_EQ(r.header("content-type"), "application/json");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/api/x?y=1");
  EXPECT_EQ(reqs[0].body.size(), 2000u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer t");
  EXPECT_EQ(reqs[0].header("Expect"), "");      // no 100-continue detour
  EXPECT_EQ(reqs[0].header("User-Agent"), "");  // none unless asked for
}

TEST(Http, AnyStatusIsAnAnswer) {
  FakeServer srv;
  srv.handle([](const httplib::Request&, httplib::Response& res) { test::reply(res, 503, "busy", "text/plain"); });
  http::Session s;
  auto r = s.request("GET", srv.url() + "/");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "busy");
}

// Each failure is a RequestError that tells whether the request may have reached the server:
// an income is looked up afterwards exactly when it may have.
TEST(Http, TransportFailuresAreRequestErrorsThatTellWhetherAnythingWentOut) {
  auto sent = [](const std::function<void()>& call) -> std::optional<bool> {
    try {
      call();
    } catch (const http::RequestError& e) {
      return e.sent;
    }
    return std::nullopt;
  };
  http::Session s;
  FakeServer srv;
  srv.handle([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/stall") std::this_thread::sleep_for(2500ms);
    test::drop(res);
  });
  const std::string body = R"({"n": 1})";
  // After the request went out: a dropped answer, a read time-out.
  EXPECT_EQ(sent([&] { s.request("GET", srv.url() + "/"); }), true);
  EXPECT_EQ(sent([&] { s.request("POST", srv.url() + "/drop", {}, body); }), true);
  EXPECT_EQ(sent([&] { s.request("POST", srv.url() + "/stall", {}, body, 1000ms); }), true);
  // Before anything went out: nobody listening, a name that does not resolve, a scheme refused.
  std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_port());
  EXPECT_EQ(sent([&] { s.request("POST", closed + "/", {}, body); }), false);
  EXPECT_EQ(sent([&] { s.request("POST", "http://name-that-does-not-resolve.invalid/", {}, body); }), false);
  EXPECT_EQ(sent([&] { s.request("GET", "ftp://127.0.0.1/"); }), false);  // only http(s)
}

TEST(Http, TimeOutBoundsEachWaitAndTwiceItTheWholeExchange) {
  FakeServer srv;
  srv.handle([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/stall") {
      std::this_thread::sleep_for(2500ms);
      test::reply(res, 200, "late");
      return;
    }
    if (req.path == "/endless") {
      // A byte every 200 ms for as long as anyone listens: never idle, never done.
      res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
        std::this_thread::sleep_for(200ms);
        return sink.write("x", 1);
      });
      return;
    }
    // Trickles 8 chunks over ~3.2 s: longer than the time-out in total, never idle that long.
    res.set_chunked_content_provider("text/plain", [n = 0](size_t, httplib::DataSink& sink) mutable {
      if (n++ < 8) {
        std::this_thread::sleep_for(400ms);
        sink.write("x", 1);
      } else {
        sink.done();
      }
      return true;
    });
  });
  http::Session s;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_THROW(s.request("GET", srv.url() + "/stall", {}, std::nullopt, 1000ms), http::RequestError);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2400ms);
  // Longer than the time-out in total, but within twice it: read to the end.
  auto r = s.request("GET", srv.url() + "/trickle", {}, std::nullopt, 2000ms);
  EXPECT_EQ(r.body, "xxxxxxxx");
  // A trickle without end is abandoned at twice the time-out, after its request went out.
  t0 = std::chrono::steady_clock::now();
  try {
    s.request("GET", srv.url() + "/endless", {}, std::nullopt, 1000ms);
    ADD_FAILURE() << "an endless trickle was read to its end";
  } catch (const http::RequestError& e) {
    EXPECT_TRUE(e.sent);
  }
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3000ms);
}

// An answer longer than the cap is cut off where it passes it, whether or not its length was
// announced, and counts as a transport failure after the request went out.
TEST(Http, AnswerBodyIsCapped) {
  FakeServer srv;
  srv.handle([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/exact") return test::reply(res, 200, std::string(1000, 'x'), "text/plain");
    if (req.path == "/declared") return test::reply(res, 200, std::string(1001, 'x'), "text/plain");
    // No length announced, and no end: only the cap stops it.
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      static const std::string block(64 * 1024, ' ');
      return sink.write(block.data(), block.size());
    });
  });
  http::Session s;
  auto answer = [&](const std::string& path, std::size_t cap) {
    try {
      auto r = s.request("GET", srv.url() + path, {}, std::nullopt, 10s, cap);
      return "read " + std::to_string(r.body.size());
    } catch (const http::RequestError& e) {
      return std::string(e.sent ? "sent: " : "not sent: ") + e.what();
    }
  };
  struct Case { std::string path; std::size_t cap; std::string outcome; } cases[] = {
      {"/exact", 1000, "read 1000"},
      {"/declared", 1000, "sent: answer larger than 1000 bytes, not read"},
      {"/endless", 64 * 1024, "sent: answer larger than 64 KiB, not read"},
      {"/endless", http::DEFAULT_MAX_BODY, "sent: answer larger than 4 MiB, not read"},
  };
  for (const auto& c : cases) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(answer(c.path, c.cap), c.outcome) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << c.path << ": stopped at the cap, not at a time-out";
  }
  // The session goes on as before.
  EXPECT_EQ(answer("/exact", 1000), "read 1000");
}

TEST(Http, ConnectionIsReused) {
  // A bare listening socket that counts accepted connections and answers keep-alive.
  test::Listener listener;
  std::atomic<int> accepted{0};
  std::thread t([&] {
    test::Connection c = listener.accept();
    ++accepted;
    char buf[4096];
    for (int i = 0; i < 3; ++i) {
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        std::size_t n = c.read(buf, sizeof buf);
        if (n == 0) return;
        got.append(buf, n);
      }
      c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  http::Session s;
  std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.request("GET", url).body, "ok");
  t.join();
  EXPECT_EQ(accepted.load(), 1);
}

namespace {

// Reads one whole request (headers and a Content-Length body) from a socket; false on EOF.
bool read_request(test::Connection& c, std::string& pending) {
  char buf[4096];
  for (;;) {
    auto end = pending.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      auto at = pending.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::stoul(pending.substr(at + 16));
      if (pending.size() >= end + 4 + length) {
        pending.erase(0, end + 4 + length);
        return true;
      }
    }
    std::size_t n = c.read(buf, sizeof buf);
    if (n == 0) return false;
    pending.append(buf, n);
  }
}

}  // namespace

// The server carries out the second request of a kept-alive connection, then closes it without
// a word, as an overloaded service may. A request that changes something (an income, a claim,
// which is a POST without a body) fails as sent and was carried out once: a silent resend on a
// new connection would carry it out twice. A GET changes nothing: it is sent again and answered.
TEST(Http, NothingThatChangesSomethingIsSentTwiceWhenAKeptConnectionDies) {
  struct Case {
    const char* name;
    const char* method;
    std::optional<std::string> body;
    bool resent;
  };
  const Case cases[] = {
      {"POST with a body (an income)", "POST", std::string(R"({"n": 1})"), false},
      {"POST without a body (a claim)", "POST", std::nullopt, false},
      {"GET (a list)", "GET", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Listener listener;
    std::atomic<int> carried_out{0}, connections{0};
    std::thread t([&] {
      for (;;) {
        test::Connection conn = listener.accept();
        if (!conn.valid()) return;
        ++connections;
        std::string pending;
        while (read_request(conn, pending)) {
          if (++carried_out == 2) break;  // close without answering
          conn.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
      }
    });
    {
      http::Session s;
      std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/api/agent/receipts/r1/claim";
      EXPECT_EQ(s.request(c.method, url, {}, c.body).status, 200);
      if (c.resent) {
        EXPECT_EQ(s.request(c.method, url, {}, c.body).status, 200);
        EXPECT_EQ(carried_out.load(), 3);
        EXPECT_EQ(connections.load(), 2);
      } else {
        try {
          s.request(c.method, url, {}, c.body);
          ADD_FAILURE() << "the dead connection went unnoticed";
        } catch (const http::RequestError& e) {
          EXPECT_TRUE(e.sent);  // carried out, answer lost: the caller must not take it as not sent
        }
        EXPECT_EQ(carried_out.load(), 2) << "sent again behind the caller's back";
        EXPECT_EQ(connections.load(), 1);
        // The session is still usable afterwards, on a new connection.
        EXPECT_EQ(s.request(c.method, url, {}, c.body).status, 200);
        EXPECT_EQ(carried_out.load(), 3);
      }
    }  // closing the session ends the server's last connection
    listener.close();
    t.join();
  }
}

TEST(Http, PathSegmentAndHost) {
  EXPECT_EQ(http::path_segment("rcpt-42_A"), "rcpt-42_A");
  EXPECT_EQ(http::path_segment("../x/y?z#w"), "%2E%2E%2Fx%2Fy%3Fz%23w");
  EXPECT_EQ(http::path_segment("a b\nc"), "a%20b%0Ac");
  EXPECT_EQ(http::path_segment("чек"), "%D1%87%D0%B5%D0%BA");
  EXPECT_EQ(http::query_value("2026-12-15T00:00:00.000+03:00"), "2026-12-15T00%3A00%3A00.000%2B03%3A00");
  EXPECT_EQ(http::query_value("a b&c=d~e"), "a%20b%26c%3Dd~e");
  EXPECT_EQ(http::host_of("https://kvitor.ru"), "kvitor.ru");
  EXPECT_EQ(http::host_of("http://user@127.0.0.1:8080/api"), "127.0.0.1");
  EXPECT_EQ(http::host_of("http://[::1]:80/"), "[::1]");
}

TEST(Http, CredentialsGoOverHttpsOrToThisComputer) {
  struct Case { const char* url; bool safe; } cases[] = {
      {"https://kvitor.ru", true},
      {"HTTPS://kvitor.ru/", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.1.2.3/", true},
      {"http://localhost:9", true},
      {"http://LocalHost", true},
      {"http://[::1]:8080/x", true},
      {"http://kvitor.ru", false},
      {"http://192.168.1.10:8080", false},
      {"http://127.0.0.1.example.com/", false},
      {"http://localhost.example.com/", false},
      {"http://127.0.0.1@example.com/", false},
      {"http://127.0.0.256/", false},
      {"http://127.0.0/", false},
      {"ftp://127.0.0.1/", false},
      {"kvitor.ru", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::credentials_safe(c.url), c.safe) << '"' << c.url << '"';
}

namespace {

// A proxy that answers nothing useful: it records the first line of every request it is given
// (a forwarded "GET http://…" or an https "CONNECT host:port") and answers 502.
class RecordingProxy {
 public:
  RecordingProxy() {
    thread_ = std::thread([this] {
      for (;;) {
        test::Connection c = listener_.accept();
        if (!c.valid()) return;
        std::string got;
        char buf[4096];
        while (got.find("\r\n\r\n") == std::string::npos) {
          std::size_t n = c.read(buf, sizeof buf);
          if (n == 0) break;
          got.append(buf, n);
        }
        {
          std::lock_guard<std::mutex> g(mutex_);
          lines_.push_back(got.substr(0, got.find("\r\n")));
        }
        c.write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      }
    });
  }
  ~RecordingProxy() {
    listener_.close();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(mutex_);
    return lines_;
  }

 private:
  test::Listener listener_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace

// A plain-http request goes only to this computer: straight to the server, bearer token and all,
// whatever proxy the environment names. https keeps the proxy (it sees only a tunnel).
TEST(Http, PlainHttpNeverGoesThroughAProxyHttpsDoes) {
  RecordingProxy proxy;
  FakeServer srv;
  srv.handle([](const httplib::Request&, httplib::Response& res) { test::reply(res, 200, R"({"ok": true})"); });
  for (const char* variable : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
    test::ScopedEnv via(variable, proxy.url());
    test::ScopedEnv no_exemption("NO_PROXY", std::nullopt);
    test::ScopedEnv no_exemption_lower("no_proxy", std::nullopt);
    srv.clear();
    http::Session s;
    auto r = s.request("GET", srv.url() + "/api/agent/pending", {{"Authorization", "Bearer secret-token"}});
    EXPECT_EQ(r.status, 200) << variable;
    ASSERT_EQ(srv.requests().size(), 1u) << variable;
    EXPECT_EQ(srv.requests()[0].header("Authorization"), "Bearer secret-token") << variable;
    EXPECT_TRUE(proxy.lines().empty()) << variable << ": " << proxy.lines().front();
  }
  // The same proxy is asked for a tunnel to an https address (nobody answers TLS here: the
  // request fails at the proxy's 502).
  test::ScopedEnv via("https_proxy", proxy.url());
  http::Session s;
  EXPECT_THROW(s.request("GET", "https://127.0.0.1:" + std::to_string(test::closed_port()) + "/", {}, std::nullopt, 5s),
               http::RequestError);
  ASSERT_EQ(proxy.lines().size(), 1u);
  EXPECT_EQ(proxy.lines()[0].rfind("CONNECT 127.0.0.1:", 0), 0u) << proxy.lines()[0];
}

// An option libcurl refuses is not dropped silently: the request does not go out at all
// (here a method longer than libcurl takes, which would otherwise go out as a plain POST).
TEST(Http, AnOptionLibcurlRefusesStopsTheRequest) {
  FakeServer srv;
  http::Session s;
  try {
    s.request(std::string(9'000'000, 'X'), srv.url() + "/x", {}, std::string("{}"));
    ADD_FAILURE() << "sent";
  } catch (const http::RequestError& e) {
    EXPECT_FALSE(e.sent);
    EXPECT_NE(std::string(e.what()).find("libcurl refused an option"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(srv.requests().empty());
  EXPECT_EQ(s.request("GET", srv.url() + "/").status, 404);  // the session goes on
}

// A TLS key log named in the environment is gone before libcurl (or a browser started later)
// could open it.
TEST(Http, StartingForgetsTheTlsKeyLog) {
  test::ScopedEnv keylog("SSLKEYLOGFILE", std::string("/tmp/kvitor-keys.log"));
  http::global_init();
  EXPECT_EQ(std::getenv("SSLKEYLOGFILE"), nullptr);
}

// A transport failure names its kind: what the seller's log can say was seen.
TEST(Http, ATransportFailureNamesItsKind) {
  using Kind = http::RequestError::Kind;
  FakeServer srv;
  srv.handle([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/stall") std::this_thread::sleep_for(2500ms);
    if (req.path == "/big") return test::reply(res, 200, std::string(2000, 'x'), "text/plain");
    test::drop(res);
  });
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_port());
  // A peer that answers the TLS handshake with plain text at once: every TLS library fails the
  // handshake on it (a plain HTTP server would wait for a request line, and some libraries for it).
  test::Listener plain;
  std::thread answers_plain([&] {
    for (;;) {
      test::Connection c = plain.accept();
      if (!c.valid()) return;
      c.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
  });
  const std::string tls = "https://127.0.0.1:" + std::to_string(plain.port());
  struct Case { std::string url; std::chrono::milliseconds timeout; Kind kind; } cases[] = {
      {"http://name-that-does-not-resolve.invalid/", 5s, Kind::dns},
      {closed + "/", 5s, Kind::connect},
      {srv.url() + "/stall", 1000ms, Kind::timeout},
      {tls + "/", 5s, Kind::tls},
      {srv.url() + "/drop", 5s, Kind::cut},
      {srv.url() + "/big", 5s, Kind::too_large},
      {"ftp://127.0.0.1/", 5s, Kind::other},
  };
  test::ScopedEnv no_proxy("https_proxy", std::nullopt);
  test::ScopedEnv no_proxy_upper("HTTPS_PROXY", std::nullopt);
  test::ScopedEnv no_proxy_all("ALL_PROXY", std::nullopt);
  test::ScopedEnv no_proxy_all_lower("all_proxy", std::nullopt);
  for (const auto& c : cases) {
    http::Session s;
    try {
      s.request("POST", c.url, {}, std::string("{}"), c.timeout, 1000);
      ADD_FAILURE() << c.url << ": answered";
    } catch (const http::RequestError& e) {
      EXPECT_EQ(e.kind, c.kind) << c.url << ": " << e.what();
    }
  }
  plain.close();
  answers_plain.join();
}
