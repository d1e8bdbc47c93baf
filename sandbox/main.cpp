// kvitor-sandbox: local stand-ins for the Kvitor agent API and for «Мой налог», on two
// loopback origins, for the demo, the end-to-end tests and the benchmarks.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "origin.h"
#include "routes.h"
#include "state.h"

using namespace kvitor::sandbox;

namespace {

const char* USAGE =
    "Usage: kvitor-sandbox [--agent-port N] [--npd-port N] [--token T] [--inn INN] [--receipts N] [--verbose]\n"
    "Prints one line {\"agent\": URL, \"npd\": URL, \"pid\": N} and serves until SIGTERM, SIGINT\n"
    "or POST /_sandbox/shutdown. The state page is at <agent>/_sandbox/.\n";

struct Options {
  // Port 0 lets the system choose, which is why the real addresses are printed at startup.
  int agent_port = 0;
  int npd_port = 0;
  std::string token = "sandbox-agent-token-0001";
  std::string inn = "770000000001";
  int receipts = 0;
  bool verbose = false;
};

// Accepts a whole decimal number within min..max and leaves `out` alone otherwise. "80x" fails
// because parsing stops at the x; an empty string needs its own test, since there the end pointer
// already sits on the terminator. A number too big for long is returned as the limit and fails the
// range check.
bool to_int(const std::string& text, int min, int max, int& out) {
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || v < min || v > max) return false;
  out = static_cast<int>(v);
  return true;
}

// Exit status 2 with the usage on a bad command line.
Options parse(int argc, char** argv) {
  Options o;
  // std::exit does not return, so the code after a call to fail can rely on the check having
  // passed.
  auto fail = [](const std::string& why) {
    std::cerr << "kvitor-sandbox: " << why << "\n" << USAGE;
    std::exit(2);
  };
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << USAGE;
      std::exit(0);
    }
    if (a == "--verbose") {
      o.verbose = true;
      continue;
    }
    // From here on each option takes a value, and this is tested before the name is looked up: an
    // unknown option in last place is reported as missing its value.
    if (i + 1 >= argc) fail("missing value for " + a);
    std::string v = argv[++i];
    if (a == "--agent-port") {
      if (!to_int(v, 0, 65535, o.agent_port)) fail("bad port " + v);
    } else if (a == "--npd-port") {
      if (!to_int(v, 0, 65535, o.npd_port)) fail("bad port " + v);
    } else if (a == "--receipts") {
      if (!to_int(v, 0, 100000, o.receipts)) fail("bad receipt count " + v);
    } else if (a == "--token") {
      if (v.empty()) fail("empty token");
      o.token = v;
    } else if (a == "--inn") {
      o.inn = v;
    } else {
      fail("unknown option " + a);
    }
  }
  return o;
}

void log_requests(httplib::Server& server, const std::string& origin) {
  // Method, path without the query, status: never headers or bodies, which carry tokens.
  server.set_logger([origin](const httplib::Request& req, const httplib::Response& res) {
    std::fprintf(stderr, "sandbox %s %s %s %d\n", origin.c_str(), req.method.c_str(), req.path.c_str(), res.status);
  });
}

}  // namespace

int main(int argc, char** argv) {
  Options opt = parse(argc, argv);

  // Every thread inherits this mask: the stop signals are taken only by sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // writes to dropped connections must fail, not kill us

  // Declared before both origins, because their routes and connection callbacks hold references to
  // it and locals are destroyed in reverse order.
  State state(opt.token, opt.inn);
  // The agent's routes need the listener below before the npd origin exists, so it captures this
  // pointer by reference and the pointer is filled in once npd is built, before any request can be
  // served.
  Origin* npd_origin = nullptr;
  // «Мой налог» stops listening on command, for a while or until told to listen again.
  auto npd_listener = [&npd_origin](const Ordered& body) -> Reply {
    // For a body that is not an object the iterator is only a placeholder; the next test rejects
    // such a body before looking at it.
    auto listening = body.is_object() ? body.find("listening") : body.end();
    if (!body.is_object() || listening == body.end() || !listening->is_boolean())
      return detail_reply(400, "listening: ожидается true или false");
    long long ms = 0;
    if (auto f = body.find("for_ms"); f != body.end()) {
      if (!f->is_number_integer() || f->get<long long>() < 0)
        return detail_reply(400, "for_ms: ожидается целое число не меньше 0");
      ms = f->get<long long>();
    }
    if (listening->get<bool>()) {
      if (!npd_origin->reopen()) return detail_reply(400, "Порт «Мой налог» занят");
    } else {
      // Zero, also the value when for_ms is absent, keeps the port closed until a request with
      // listening true. This request came in on the agent's port, so its own connection is not
      // among those shut.
      npd_origin->close_for(ms);
    }
    return json_reply(200, Ordered{{"listening", npd_origin->listening()}});
  };
  Origin agent([&state] { state.count_connection("agent"); },
               [&](httplib::Server& s) {
                 // Shutdown by request takes the same path as a signal from outside. The signal is
                 // blocked in every thread, so it stays pending until sigwait collects it.
                 install_agent_routes(s, state, [] { ::kill(::getpid(), SIGTERM); }, npd_listener);
                 if (opt.verbose) log_requests(s, "agent");
               });
  Origin npd([&state] { state.count_connection("npd"); },
             [&](httplib::Server& s) {
               // Runs again for the new server each time the port is reopened, so routes must be
               // installable repeatedly and lasting data belongs in `state`.
               install_npd_routes(s, state);
               if (opt.verbose) log_requests(s, "npd");
             });
  npd_origin = &npd;
  state.set_npd_listening([&npd] { return npd.listening(); });
  // Both ports are bound before either origin starts: a busy port ends the program with nothing
  // served, and the URLs are known even when the system picked the ports.
  if (!agent.bind(opt.agent_port)) {
    std::cerr << "kvitor-sandbox: cannot listen on 127.0.0.1:" << opt.agent_port << "\n";
    return 1;
  }
  if (!npd.bind(opt.npd_port)) {
    std::cerr << "kvitor-sandbox: cannot listen on 127.0.0.1:" << opt.npd_port << "\n";
    return 1;
  }
  // The addresses and demo receipts go in before start, so the first request already finds them.
  state.set_origins(agent.url(), npd.url());
  if (opt.receipts > 0) state.add_demo_receipts(opt.receipts);
  agent.start();
  npd.start();

  Ordered line;
  line["agent"] = agent.url();
  line["npd"] = npd.url();
  line["pid"] = static_cast<long long>(::getpid());
  // Printed only after both origins have started, so a parent process can connect as soon as it
  // reads the line; endl flushes it through a pipe.
  std::cout << kvitor::json::dump(line) << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  // Must come before the stops, which join the connection threads: a request in a 60000 ms delay
  // would otherwise hold up the exit for the rest of its wait.
  begin_stopping();
  agent.stop();
  npd.stop();
  return 0;
}
