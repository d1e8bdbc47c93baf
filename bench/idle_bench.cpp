// What an idle agent costs, beside the floor of its design and a Python/tkinter window of the
// same shape, all in one run under the caller's X display:
// - start to first request: build/kvitor-agent is spawned against kvitor-sandbox with an agent
//   token and a «Мой налог» session already in a fresh data directory; the time from the spawn
//   to the first request its server origin receives;
// - after its first cycle (a few receipts issued and reported) has settled: RSS (VmRSS), the
//   CPU (utime + stime) each program uses over an idle window, as % of one core, and its
//   wake-ups a second of the window's thread and of all threads (voluntary context switches
//   from /proc: sleeps ended; preemptions by other work depend on the load, printed beside them);
// - the floor: bench/idle_floor (libcurl initialised, one waiting thread, the agent's widgets);
// - bench/idle_window.py under python3: tkinter with the same widgets, one waiting thread and
//   urllib.request loaded (the floor's shape), and once more "--bare" (tkinter and the thread
//   only) for reference; both skipped when python3 or its tkinter is missing.
// Medians of the rounds. The agent starts alone; then all of them idle side by side during the
// same window, so they share the machine's load.
// Usage: xvfb-run -a -s "-screen 0 1280x1024x24" build/bench/idle_bench [rounds = 5] [idle seconds = 30]
//        [agent program = build/kvitor-agent, e.g. build-release/kvitor-agent]
// (30 s spans one of the worker's 30-second cycles.)
#include "agent/vault.h"
#include "platform/http.h"
#include "support/sandbox.h"
#include "support/temp_home.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace kvitor;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int RECEIPTS = 3;  // issued by the agent's first cycle, so the idle agent has done real work
constexpr auto SETTLE = std::chrono::seconds(2);

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "RssAnon", "RssFile", "RssShmem"); -1 if absent.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// utime + stime of the whole process (dead threads included) in clock ticks; -1 when gone.
// The kernel scales the two so that their sum is the scheduler's exact run time, so the only
// error is the truncation to whole ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream rest(text.substr(paren + 2));
  std::vector<std::string> fields;
  std::string f;
  while (rest >> f) fields.push_back(f);
  if (fields.size() < 13) return -1;
  return std::atol(fields[11].c_str()) + std::atol(fields[12].c_str());  // fields 14 and 15 of stat
}

// On-CPU milliseconds of each live thread from /proc/<pid>/task/*/schedstat (the scheduler's
// exact figure), summed by thread name; the main thread is "main". It tells where the idle CPU
// goes: the window's thread, the worker, Tcl's notifier thread.
std::map<std::string, double> thread_ms(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = task.path().filename() == std::to_string(pid) ? "main" : "";
    if (name.empty()) {
      std::ifstream comm(task.path() / "comm");
      std::getline(comm, name);
    }
    std::ifstream sched(task.path() / "schedstat");
    double ns = 0;
    if (sched >> ns) out[name] += ns / 1e6;
  }
  return out;
}

// Context switches of each live thread (voluntary and not) from /proc/<pid>/task/*/status, by
// thread id. An idle thread is switched out only when it goes to sleep, so each one is a
// wake-up that ended in sleep again: what a timer or a poll costs. Threads that end between
// two readings take their count with them (the agent's stay for its life).
// A thread's context switches: voluntary ones are sleeps, each ended by a wake-up; involuntary
// ones are preemptions of a running thread by the machine's other work (load, not wake-ups).
struct Switches {
  long slept = 0, preempted = 0;
};

std::map<std::string, Switches> switches_by_thread(pid_t pid) {
  std::map<std::string, Switches> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "status");
    std::string line;
    Switches n;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) n.slept = std::atol(line.c_str() + line.find(':') + 1);
      if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) n.preempted = std::atol(line.c_str() + line.find(':') + 1);
    }
    out[task.path().filename().string()] = n;
  }
  return out;
}

// A child process, killed and reaped when this goes out of scope, whatever happened meanwhile.
class Child {
 public:
  // Starts argv (searched on PATH) with its standard output on a pipe (read with read_line) and
  // its standard error in `errors`.
  Child(const std::vector<std::string>& argv, const std::filesystem::path& errors) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args = argv;
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    std::string err = errors.string();
    started = Clock::now();
    pid_ = ::fork();
    if (pid_ < 0) {
      ::close(out[0]);
      ::close(out[1]);
      throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // ends with the bench even when the bench crashes
      ::dup2(out[1], STDOUT_FILENO);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (e >= 0) ::dup2(e, STDERR_FILENO);
      ::execvp(raw[0], raw.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (out_ >= 0) ::close(out_);
    if (pid_ <= 0 || !running()) return;
    ::kill(pid_, SIGTERM);
    if (!reaped(std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      reaped(std::chrono::seconds(10));
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (exited_) return false;
    if (::waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return !exited_;
  }
  // The exit status once it has ended (127: it could not be started), else -1.
  int exit_status() { return !running() && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

  // One line of the child's standard output within `timeout`; nothing on time-out or end.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    std::string line;
    auto deadline = Clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return std::nullopt;
      char c;
      ssize_t n = ::read(out_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
  }

  Clock::time_point started;

 private:
  bool reaped(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
      pid_t r = ::waitpid(pid_, &status_, WNOHANG);
      if (r == pid_ || r < 0) return exited_ = true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// A loopback TCP relay in front of the sandbox's agent origin that notes when the end of the
// first request's header arrives. Polling the sandbox's request counters would put the polling
// interval (and the sandbox's own answer time) into the figure; here the relay's thread is
// blocked in poll() on the connection and takes the time the moment the bytes are read, so the
// error is a thread wake-up. It relays every byte both ways, so the agent works as usual.
class FirstRequestRelay {
 public:
  explicit FirstRequestRelay(int target_port) : target_port_(target_port) {
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("relay: cannot listen");
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~FirstRequestRelay() {
    char c = 0;
    [[maybe_unused]] ssize_t n = ::write(stop_[1], &c, 1);
    acceptor_.join();
    for (auto& t : connections_) t.join();
    ::close(listen_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  FirstRequestRelay(const FirstRequestRelay&) = delete;
  FirstRequestRelay& operator=(const FirstRequestRelay&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // When the first request's header had fully arrived, and its request line.
  std::optional<std::pair<Clock::time_point, std::string>> wait_first(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> g(m_);
    if (!cv_.wait_for(g, timeout, [this] { return first_.has_value(); })) return std::nullopt;
    return first_;
  }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void accept_loop() {
    while (true) {
      pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents) return;
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      connections_.emplace_back([this, client] { relay(client); });
    }
  }

  static bool send_all(int fd, const char* data, ssize_t n) {
    while (n > 0) {
      ssize_t w = ::send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data += w;
      n -= w;
    }
    return true;
  }

  void relay(int client) {
    int upstream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(target_port_);
    if (upstream < 0 || ::connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (upstream >= 0) ::close(upstream);
      ::close(client);
      return;
    }
    std::string head;  // this connection's bytes up to the end of its first request header
    bool head_done = false;
    char buf[16384];
    while (true) {
      pollfd p[3] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[2].revents) break;
      if (p[0].revents) {
        ssize_t n = ::recv(client, buf, sizeof buf, 0);
        auto at = Clock::now();
        if (n <= 0) break;
        if (!head_done) {
          head.append(buf, static_cast<size_t>(n));
          if (head.find("\r\n\r\n") != std::string::npos) {
            head_done = true;
            std::lock_guard<std::mutex> g(m_);
            if (!first_ || at < first_->first) first_ = {{at, head.substr(0, head.find("\r\n"))}};
            cv_.notify_all();
          }
        }
        if (!send_all(upstream, buf, n)) break;
      }
      if (p[1].revents) {
        ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
        if (n <= 0 || !send_all(client, buf, n)) break;
      }
    }
    ::close(upstream);
    ::close(client);
  }

  int target_port_;
  int listen_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor only, joined after it ends
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<std::pair<Clock::time_point, std::string>> first_;
};

int port_of(const std::string& url) { return std::atoi(url.substr(url.rfind(':') + 1).c_str()); }

// True when every receipt has a delivered report and a heartbeat has closed the cycle.
bool first_cycle_done(test::Sandbox& sandbox, const std::vector<std::string>& ids) {
  json::Json state = sandbox.state();
  if (state["heartbeats"].empty()) return false;
  for (const auto& id : ids) {
    if (!state["results"].contains(id)) return false;
    bool delivered = false;
    for (const auto& s : state["results"][id]["statuses"]) delivered = delivered || s == 200;
    if (!delivered) return false;
  }
  return true;
}

struct Sample {
  long rss = -1, anon = -1, file = -1, shmem = -1;  // KiB at the end of the idle window
  long rss_before = -1;                             // KiB at its start
  double cpu_percent = -1;
  std::map<std::string, double> threads_before, threads;  // thread_ms at the start and the end
  std::map<std::string, Switches> switches_before, switches;  // switches_by_thread at the start and the end
  std::string window_thread;                                  // its id: the main thread's, the process id
  double seconds = 0;                                         // the idle window's length

  // Per second over the window, of the window's thread or of all threads together: wake-ups
  // (voluntary switches), or preemptions when `preempted`.
  double window_rate(bool preempted) const {
    auto a = switches.find(window_thread), b = switches_before.find(window_thread);
    if (a == switches.end() || b == switches_before.end()) return -1;
    return static_cast<double>(count(a->second, preempted) - count(b->second, preempted)) / seconds;
  }
  double all_rate(bool preempted) const {
    long n = 0;
    for (const auto& [tid, c] : switches) {
      auto before = switches_before.find(tid);
      n += count(c, preempted) - (before == switches_before.end() ? 0 : count(before->second, preempted));
    }
    return static_cast<double>(n) / seconds;
  }
  double window_wakeups() const { return window_rate(false); }
  double all_wakeups() const { return all_rate(false); }

 private:
  static long count(const Switches& s, bool preempted) { return preempted ? s.preempted : s.slept; }
};

struct Figures {
  std::vector<double> rss, rss_before, anon, file, shmem, cpu, window_wakeups, all_wakeups, window_preempted,
      all_preempted;
  std::map<std::string, std::vector<double>> thread_ms;  // used during the window, by thread
  void add(const Sample& s) {
    rss.push_back(s.rss / 1024.0);
    rss_before.push_back(s.rss_before / 1024.0);
    anon.push_back(s.anon / 1024.0);
    file.push_back(s.file / 1024.0);
    shmem.push_back(s.shmem / 1024.0);
    cpu.push_back(s.cpu_percent);
    window_wakeups.push_back(s.window_wakeups());
    all_wakeups.push_back(s.all_wakeups());
    window_preempted.push_back(s.window_rate(true));
    all_preempted.push_back(s.all_rate(true));
    for (const auto& [name, ms] : s.threads) {
      auto before = s.threads_before.find(name);
      thread_ms[name].push_back(ms - (before == s.threads_before.end() ? 0 : before->second));
    }
  }
};

std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits for a child's "ready" line and returns the ms from its spawn; throws with its error
// output when the line does not come.
double wait_ready(Child& child, const std::string& name, const std::filesystem::path& errors) {
  auto line = child.read_line(std::chrono::seconds(60));
  if (line && *line == "ready") return ms_between(child.started, Clock::now());
  throw std::runtime_error(name + " did not get ready: " + read_text(errors));
}

// The python3 on PATH ("/usr/bin/python3 3.11.2"), or why the Python windows cannot run.
struct Python {
  std::string which, missing;
};

Python find_python(const std::filesystem::path& dir) {
  Child probe({"python3", "-c", "import sys, tkinter; print(sys.executable, sys.version.split()[0])"},
              dir / "python-probe.err");
  auto line = probe.read_line(std::chrono::seconds(30));
  for (int i = 0; i < 500 && probe.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string text = read_text(dir / "python-probe.err");
  if (probe.running()) return {"", "python3 did not finish its start"};
  if (probe.exit_status() == 127 && text.empty()) return {"", "no python3 on PATH"};
  if (probe.exit_status() == 0 && line) return {*line, ""};
  if (text.find("No module named") != std::string::npos)
    return {"", "python3 has no tkinter (Debian's package python3-tk)"};
  return {"", "python3 or its tkinter does not start: " + text.substr(0, text.find('\n'))};
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int idle_seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  const std::string agent = argc > 3 ? argv[3] : KVITOR_BUILD_DIR "/kvitor-agent";
  const std::string floor = KVITOR_BUILD_DIR "/bench/idle_floor";
  const std::string script = KVITOR_SOURCE_DIR "/bench/idle_window.py";
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "idle_bench needs an X display: run it under xvfb-run -a\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  http::global_init();
  const long ticks_per_second = ::sysconf(_SC_CLK_TCK);

  std::printf("idle_bench: %s; %d rounds, idle window %d s, %d receipts in the first cycle; load average %s\n",
              agent.c_str(), rounds, idle_seconds, RECEIPTS, load_average().c_str());
  Python python;
  {
    auto dir = test::make_temp_dir("kvitor-idle");
    python = find_python(dir);
    std::filesystem::remove_all(dir);
  }
  const std::string& skip_python = python.missing;
  if (skip_python.empty()) std::printf("python: %s\n", python.which.c_str());
  else std::printf("python/tkinter windows skipped: %s\n", skip_python.c_str());

  // What idles beside the agent: name, command line, its "ready" times.
  struct Peer {
    std::string name;
    std::vector<std::string> argv;
    std::vector<double> ready_ms;
    Figures figures;
  };
  std::vector<Peer> peers = {{"floor", {floor}, {}, {}}};
  if (skip_python.empty()) {
    peers.push_back({"python", {"python3", script}, {}, {}});
    peers.push_back({"py-bare", {"python3", script, "--bare"}, {}, {}});
  }

  std::vector<double> first_ms;
  Figures agent_f;
  int failures = 0;
  for (int round = 1; round <= rounds; ++round) {
    try {
      test::TempHome home;
      test::Sandbox sandbox;
      test::ScopedEnv npd("NPD_BASE_URL", sandbox.npd_url());
      vault::save(vault::AGENT_TOKEN, sandbox.token());
      vault::save(vault::SESSION, sandbox.session("device-idle"));
      std::vector<std::string> ids = sandbox.add_receipts(RECEIPTS);
      FirstRequestRelay relay(port_of(sandbox.agent_url()));

      // 1. The agent alone: spawn to first request, then its first cycle.
      Child agent_p({agent, "--server", relay.url()}, home.path() / "agent.err");
      // The relay takes the time itself; waiting in slices only notices an agent that died.
      std::optional<std::pair<Clock::time_point, std::string>> first;
      for (auto give_up = Clock::now() + std::chrono::seconds(60); !first && Clock::now() < give_up;) {
        first = relay.wait_first(std::chrono::milliseconds(200));
        if (!first && !agent_p.running())
          throw std::runtime_error("the agent ended before its first request (status " +
                                   std::to_string(agent_p.exit_status()) + "): " + read_text(home.path() / "agent.err"));
      }
      if (!first) throw std::runtime_error("the agent sent no request within 60 s");
      double ms = ms_between(agent_p.started, first->first);
      auto cycle_deadline = Clock::now() + std::chrono::seconds(120);
      while (!first_cycle_done(sandbox, ids)) {
        if (!agent_p.running())
          throw std::runtime_error("the agent ended during its first cycle: " + read_text(home.path() / "agent.err"));
        if (Clock::now() > cycle_deadline) throw std::runtime_error("the agent's first cycle did not finish in 120 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }

      // 2. The others join it, one after the other.
      std::vector<std::unique_ptr<Child>> children;
      std::vector<double> ready(peers.size());
      for (std::size_t i = 0; i < peers.size(); ++i) {
        auto errors = home.path() / (peers[i].name + ".err");
        children.push_back(std::make_unique<Child>(peers[i].argv, errors));
        ready[i] = wait_ready(*children.back(), peers[i].name, errors);
      }
      std::this_thread::sleep_for(SETTLE);

      // 3. One idle window for all.
      std::vector<Child*> all = {&agent_p};
      for (auto& c : children) all.push_back(c.get());
      std::vector<Sample> samples(all.size());
      std::vector<long> ticks0(all.size());
      for (std::size_t i = 0; i < all.size(); ++i) {
        samples[i].rss_before = status_kib(all[i]->pid(), "VmRSS");
        samples[i].threads_before = thread_ms(all[i]->pid());
        samples[i].switches_before = switches_by_thread(all[i]->pid());
        samples[i].window_thread = std::to_string(all[i]->pid());
        ticks0[i] = cpu_ticks(all[i]->pid());
      }
      auto t0 = Clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
      double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      for (std::size_t i = 0; i < all.size(); ++i) {
        pid_t pid = all[i]->pid();
        if (!all[i]->running()) throw std::runtime_error("a program ended during the idle window");
        long ticks = cpu_ticks(pid) - ticks0[i];
        samples[i].threads = thread_ms(pid);
        samples[i].switches = switches_by_thread(pid);
        samples[i].seconds = seconds;
        samples[i].cpu_percent = 100.0 * static_cast<double>(ticks) / static_cast<double>(ticks_per_second) / seconds;
        samples[i].rss = status_kib(pid, "VmRSS");
        samples[i].anon = status_kib(pid, "RssAnon");
        samples[i].file = status_kib(pid, "RssFile");
        samples[i].shmem = status_kib(pid, "RssShmem");
      }

      // Only complete rounds count.
      first_ms.push_back(ms);
      agent_f.add(samples[0]);
      for (std::size_t i = 0; i < peers.size(); ++i) {
        peers[i].ready_ms.push_back(ready[i]);
        peers[i].figures.add(samples[i + 1]);
      }
      std::printf("round %d: first request %.1f ms (%s); RSS MiB / CPU %% / wake-ups a second (window's "
                  "thread, all): agent %.1f / %.3f / %.2f, %.2f",
                  round, ms, first->second.c_str(), samples[0].rss / 1024.0, samples[0].cpu_percent,
                  samples[0].window_wakeups(), samples[0].all_wakeups());
      for (std::size_t i = 0; i < peers.size(); ++i)
        std::printf("; %s %.1f / %.3f / %.2f, %.2f", peers[i].name.c_str(), samples[i + 1].rss / 1024.0,
                    samples[i + 1].cpu_percent, samples[i + 1].window_wakeups(), samples[i + 1].all_wakeups());
      std::printf("\n");
      std::fflush(stdout);
    } catch (const std::exception& e) {
      ++failures;
      std::printf("round %d failed: %s\n", round, e.what());
      std::fflush(stdout);
    }
  }
  if (first_ms.empty()) {
    std::printf("no round completed\n");
    return 1;
  }

  std::printf("\nstart to first request (ms):");
  for (double v : first_ms) std::printf(" %.1f", v);
  double first_median = median(first_ms);
  std::printf("; median %.1f (goal under 150: %s)\n", first_median, first_median < 150 ? "met" : "missed");
  // For scale: how long the others take from spawn to their window drawn.
  std::printf("spawn to window drawn (ms, median):");
  for (const auto& p : peers) std::printf(" %s %.1f", p.name.c_str(), median(p.ready_ms));
  std::printf("\n");

  auto line = [](const std::string& name, const Figures& f) {
    std::printf("  %-7s RSS %5.1f MiB (%.1f at the window's start; anon %.1f, file %.1f, shmem %.1f); CPU %.3f %%; "
                "wake-ups a second: window's thread %.2f, all threads %.2f (preempted a second: %.2f, %.2f)\n",
                name.c_str(), median(f.rss), median(f.rss_before), median(f.anon), median(f.file), median(f.shmem),
                median(f.cpu), median(f.window_wakeups), median(f.all_wakeups), median(f.window_preempted),
                median(f.all_preempted));
    std::printf("          CPU ms by thread:");
    for (const auto& [thread, ms] : f.thread_ms) std::printf(" %s %.1f;", thread.c_str(), median(ms));
    std::printf("\n");
  };
  std::printf("medians over the idle window (RSS at its end; CPU as %% of one core, resolution %.3f %%):\n",
              100.0 / static_cast<double>(ticks_per_second) / idle_seconds);
  line("agent", agent_f);
  for (const auto& p : peers) line(p.name, p.figures);

  double agent_rss = median(agent_f.rss);
  for (const auto& p : peers) {
    double ratio = agent_rss / median(p.figures.rss);
    if (p.name == "floor")
      std::printf("agent/floor RSS: %.3f (goal at most 1.1: %s)\n", ratio, ratio <= 1.1 ? "met" : "missed");
    else if (p.name == "python")
      std::printf("agent/python RSS: %.3f (goal under 0.75: %s)\n", ratio, ratio < 0.75 ? "met" : "missed");
    else
      std::printf("agent/%s RSS: %.3f (for reference: tkinter without the HTTP client)\n", p.name.c_str(), ratio);
  }
  if (!skip_python.empty()) std::printf("agent/python RSS: skipped (%s)\n", skip_python.c_str());
  // Wake-ups beside the Tk window that does nothing (the floor): the window's thread may wake at
  // most 0.1 times a second more, all threads together at most once more (a cycle every 30 s).
  for (const auto& p : peers) {
    double window = median(agent_f.window_wakeups) - median(p.figures.window_wakeups);
    double all = median(agent_f.all_wakeups) - median(p.figures.all_wakeups);
    if (p.name == "floor")
      std::printf("agent - floor wake-ups a second: window's thread %+.2f (goal at most +0.1: %s), all threads %+.2f "
                  "(goal at most +1: %s)\n",
                  window, window <= 0.1 ? "met" : "missed", all, all <= 1 ? "met" : "missed");
    else
      std::printf("agent - %s wake-ups a second: window's thread %+.2f, all threads %+.2f (for reference)\n",
                  p.name.c_str(), window, all);
  }
  double cpu = median(agent_f.cpu);
  std::printf("agent idle CPU: %.3f %% of one core (goal under 0.2: %s)\n", cpu, cpu < 0.2 ? "met" : "missed");
  std::printf("load average at the end: %s\n", load_average().c_str());
  return failures == 0 ? 0 : 1;
}
