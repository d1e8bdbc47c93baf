#include "support/logind.h"

#include "agent/spawn.h"
#include "platform/http.h"

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

namespace kvitor::test {
namespace {

constexpr const char* NAME = "org.freedesktop.login1";
constexpr const char* PATH = "/org/freedesktop/login1";
constexpr const char* INTERFACE = "org.freedesktop.login1.Manager";

struct Held {
  Inhibitor record;
  int watch = -1;  // the pipe's read end
};

// The stand-in's state, only touched on its own thread.
struct State {
  std::vector<Held> held;
};

// The read end goes into `held` only after the reply was accepted for sending, so a failed reply
// leaves no entry behind. The four strings point into `m`; the record keeps copies that outlive
// it.
int inhibit(sd_bus_message* m, void* data, sd_bus_error* error) {
  auto* state = static_cast<State*>(data);
  const char *what, *who, *why, *mode;
  int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
  if (r < 0) return r;
  Held h{{what, who, why, mode, 0, 0}, -1};
  sd_bus_creds* creds = nullptr;
  // AUGMENT lets sd-bus fill in from /proc what the bus did not supply. The credentials are best
  // effort: when the query or a getter fails, that number stays 0 and the inhibitor is still
  // granted.
  if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_PID | SD_BUS_CREDS_EUID | SD_BUS_CREDS_AUGMENT, &creds) >= 0) {
    pid_t pid = 0;
    uid_t uid = 0;
    if (sd_bus_creds_get_pid(creds, &pid) >= 0) h.record.pid = static_cast<unsigned>(pid);
    if (sd_bus_creds_get_euid(creds, &uid) >= 0) h.record.uid = static_cast<unsigned>(uid);
    sd_bus_creds_unref(creds);
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sd_bus_error_set_errno(error, errno);
  h.watch = fds[0];
  // The local write end is closed right after this, whatever the result: while it stayed open, the
  // read end would never report a hang-up.
  r = sd_bus_reply_method_return(m, "h", fds[1]);  // the message carries its own copy
  ::close(fds[1]);
  if (r < 0) {
    ::close(fds[0]);
    return r;
  }
  state->held.push_back(h);
  return 0;
}

int list_inhibitors(sd_bus_message* m, void* data, sd_bus_error*) {
  auto* state = static_cast<State*>(data);
  sd_bus_message* reply = nullptr;
  // From here `r` carries the first failure to the end: the remaining steps are skipped, but the
  // reply is still unreferenced. With nothing held, the array goes out empty.
  int r = sd_bus_message_new_method_return(m, &reply);
  if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ssssuu)");
  for (const Held& h : state->held) {
    if (r < 0) break;
    const Inhibitor& i = h.record;
    r = sd_bus_message_append(reply, "(ssssuu)", i.what.c_str(), i.who.c_str(), i.why.c_str(), i.mode.c_str(), i.uid,
                              i.pid);
  }
  if (r >= 0) r = sd_bus_message_close_container(reply);
  // With a null bus the message leaves on the connection it was created for, which is that of the
  // request.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

const sd_bus_vtable VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListInhibitors", "", "a(ssssuu)", list_inhibitors, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Returns a started connection that the caller must release, or null. Client mode makes sd-bus
// introduce itself to the daemon with Hello; passing descriptors has to be requested before the
// start, or Inhibit could not hand over its pipe end.
sd_bus* connect(const std::string& address) {
  sd_bus* bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
      sd_bus_negotiate_fds(bus, 1) < 0 || sd_bus_start(bus) < 0) {
    sd_bus_unref(bus);
    return nullptr;
  }
  return bus;
}

}  // namespace

Logind::Logind(const std::filesystem::path& dir, bool serve_logind) {
  std::filesystem::path socket = dir / "system_bus_socket";
  // Any byte of an address value may be %-escaped: the URL path escaping serves.
  address_ = "unix:path=" + http::path_segment(socket.string());
  std::filesystem::path config = dir / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig>\n"
                           "  <type>system</type>\n"
                           "  <listen>" << address_ << "</listen>\n"
                           "  <auth>EXTERNAL</auth>\n"
                           "  <policy context=\"default\">\n"
                           "    <allow user=\"*\"/>\n"
                           "    <allow own=\"*\"/>\n"
                           "    <allow send_destination=\"*\"/>\n"
                           "    <allow receive_sender=\"*\"/>\n"
                           "  </policy>\n"
                           "</busconfig>\n";
  daemon_ = spawn::start({"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile",
                          "--nosyslog"});
  // Ready once a client gets through (the socket file appears a moment before the daemon listens).
  bool up = false;
  // Up to 1000 tries with 10 ms between them, so roughly ten seconds before giving up.
  for (int i = 0; i < 1000 && !up; ++i) {
    if (sd_bus* probe = connect(address_)) {
      sd_bus_flush_close_unref(probe);
      up = true;
    } else {
      ::usleep(10'000);
    }
  }
  if (!up) {
    spawn::stop(daemon_);
    throw std::runtime_error("dbus-daemon did not start");
  }
  if (!serve_logind) return;
  server_ = std::thread([this] { serve(); });
  for (int i = 0; i < 1000 && !ready_; ++i) ::usleep(10'000);
  // A constructor that throws gets no destructor call, and destroying a joinable std::thread
  // terminates the program, so the thread is joined and the daemon stopped here. A serve() that
  // gave up early shows only as ready_ staying false until the wait runs out.
  if (!ready_) {
    stop_ = true;
    server_.join();
    spawn::stop(daemon_);
    throw std::runtime_error("the logind stand-in did not start");
  }
}

Logind::~Logind() {
  stop_ = true;
  if (server_.joinable()) server_.join();
  spawn::stop(daemon_);
}

void Logind::serve() {
  // Both handlers get this object's address through the vtable registration. They run inside
  // sd_bus_process on this thread, and the slot is released before `state` goes out of scope.
  State state;
  sd_bus* bus = connect(address_);
  sd_bus_slot* slot = nullptr;
  if (!bus || sd_bus_add_object_vtable(bus, &slot, PATH, INTERFACE, VTABLE, &state) < 0 ||
      sd_bus_request_name(bus, NAME, 0) < 0) {
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
    return;
  }
  // Set only after the object and the name are in place, so a test finds both as soon as the
  // constructor returns.
  ready_ = true;
  while (!stop_) {
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    // Hang-ups first, so ListInhibitors never reports an inhibitor whose holder is gone.
    for (auto it = state.held.begin(); it != state.held.end();) {
      // POLLHUP is reported even though no events are requested, and the time-out of 0 makes this
      // a mere look at each pipe.
      pollfd p{it->watch, 0, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP)) {
        ::close(it->watch);
        it = state.held.erase(it);
      } else {
        ++it;
      }
    }
    // The limit is in microseconds: 10 ms. Neither a closed pipe nor stop_ wakes this wait, so the
    // limit bounds how late they are noticed.
    sd_bus_wait(bus, 10'000);
  }
  for (Held& h : state.held) ::close(h.watch);
  sd_bus_slot_unref(slot);
  sd_bus_flush_close_unref(bus);
}

std::vector<Inhibitor> Logind::inhibitors() const {
  sd_bus* bus = connect(address_);
  if (!bus) throw std::runtime_error("cannot reach the test bus");
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  std::vector<Inhibitor> out;
  int r = sd_bus_call_method(bus, NAME, PATH, INTERFACE, "ListInhibitors", &error, &reply, "");
  if (r >= 0) r = sd_bus_message_enter_container(reply, 'a', "(ssssuu)");
  while (r >= 0) {
    const char *what, *who, *why, *mode;
    unsigned uid, pid;
    // Gives a positive value for each entry, 0 at the end of the array and a negative one on
    // failure; only the last makes the function throw. The strings point into `reply`, so they are
    // copied before it is released.
    r = sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid);
    if (r <= 0) break;
    out.push_back({what, who, why, mode, uid, pid});
  }
  // Copied before the error is freed. It stays empty when the call succeeded but reading the reply
  // failed.
  std::string message = error.message ? error.message : "";
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  if (r < 0) throw std::runtime_error("ListInhibitors failed: " + message);
  return out;
}

// Asks anew about every 10 ms and wants exactly `n`: with three held, waiting for two goes on. The
// count is looked at before the clock, so even a zero limit gets one look. An unreachable bus
// throws instead of giving false.
bool Logind::wait_for(std::size_t n, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (inhibitors().size() != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(10'000);
  }
  return true;
}

}  // namespace kvitor::test
