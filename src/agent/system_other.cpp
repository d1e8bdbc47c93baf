// Linux and other freedesktop systems: autostart through the autostart desktop entry, the sleep
// guard through a systemd-logind inhibitor.
#include "agent/system.h"

#include "platform/files.h"

#include <systemd/sd-bus.h>

#include <dlfcn.h>

#include <cerrno>
#include <filesystem>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace kvitor {

namespace fs = std::filesystem;
namespace {

// How long logind may take to answer; the window waits for it at start.
constexpr std::uint64_t LOGIND_TIMEOUT_US = 5'000'000;

[[noreturn]] void unavailable(const std::string& why) { throw std::runtime_error("Запрет сна недоступен: " + why); }

// libsystemd and what it pulls in (compression and crypto libraries) are needed for one call at
// start: loaded for that call and unloaded after it, they cost the idle agent nothing. The
// inhibitor is the pipe logind hands over, not the bus connection.
class SdBus {
 public:
  SdBus() : lib_(::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL)) {
    if (!lib_) unavailable(std::string("нет библиотеки libsystemd (") + ::dlerror() + ")");
  }
  ~SdBus() { ::dlclose(lib_); }
  SdBus(const SdBus&) = delete;
  SdBus& operator=(const SdBus&) = delete;

  template <class F>
  F* get(const char* name) {
    void* f = ::dlsym(lib_, name);
    if (!f) unavailable(std::string("в libsystemd нет ") + name);
    return reinterpret_cast<F*>(f);
  }

 private:
  void* lib_;
};

// Asks logind for an "idle:sleep" block inhibitor. Its answer is the write end of a pipe whose
// other end logind watches: the inhibitor lasts exactly as long as a copy of it stays open.
int take_inhibitor() {
  SdBus lib;
  auto open_system = lib.get<decltype(sd_bus_open_system)>("sd_bus_open_system");
  auto set_timeout = lib.get<decltype(sd_bus_set_method_call_timeout)>("sd_bus_set_method_call_timeout");
  auto call_method = lib.get<decltype(sd_bus_call_method)>("sd_bus_call_method");
  auto has_name = lib.get<decltype(sd_bus_error_has_name)>("sd_bus_error_has_name");
  auto read = lib.get<decltype(sd_bus_message_read)>("sd_bus_message_read");
  auto error_free = lib.get<decltype(sd_bus_error_free)>("sd_bus_error_free");
  auto message_unref = lib.get<decltype(sd_bus_message_unref)>("sd_bus_message_unref");
  auto close_unref = lib.get<decltype(sd_bus_flush_close_unref)>("sd_bus_flush_close_unref");

  // Frees the sd-bus objects on every way out, before the library goes.
  struct Bus {
    decltype(error_free) free_error;
    decltype(message_unref) unref_message;
    decltype(close_unref) close;
    sd_bus* bus = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~Bus() {
      free_error(&error);
      unref_message(reply);
      close(bus);
    }
  } b{error_free, message_unref, close_unref};

  int r = open_system(&b.bus);
  if (r < 0) unavailable(std::string("нет системной шины D-Bus (") + std::strerror(-r) + ")");
  set_timeout(b.bus, LOGIND_TIMEOUT_US);
  r = call_method(b.bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                  "Inhibit", &b.error, &b.reply, "ssss", "idle:sleep", "Квитор — агент",
                  "Агент выпускает чеки, пока компьютер не спит", "block");
  if (r < 0) {
    std::string message = b.error.message ? b.error.message : std::strerror(-r);
    if (has_name(&b.error, SD_BUS_ERROR_SERVICE_UNKNOWN) || has_name(&b.error, SD_BUS_ERROR_NAME_HAS_NO_OWNER))
      unavailable("нет службы systemd-logind (" + message + ")");
    unavailable("systemd-logind отказал (" + message + ")");
  }
  int fd = -1;
  r = read(b.reply, "h", &fd);
  if (r < 0) unavailable(std::string("непонятный ответ systemd-logind (") + std::strerror(-r) + ")");
  // The message owns `fd`; our own copy is close-on-exec, so no browser or helper keeps it.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) unavailable(std::strerror(errno));
  return own;
}

}  // namespace

// Linux names the running program's file here, with every link resolved.
std::filesystem::path executable_path() { return std::filesystem::read_symlink("/proc/self/exe"); }

bool autostart_enabled() {
  auto text = files::read(_autostart_file());
  return text && autostart_entry_enabled(*text);
}

void set_autostart(bool enabled) {
  fs::path file = _autostart_file();
  if (!enabled) {
    files::remove_file(file);
    return;
  }
  fs::create_directories(file.parent_path());
  fs::path temp = file;
  temp += ".tmp";
  files::atomic_replace(file, temp, autostart_entry(executable_command()));
}

std::string mac_location_problem() { return ""; }

void mac_clear_quarantine() {}

void SleepGuard::set(bool enabled) {
  if (enabled == active) return;
  if (enabled) {
    inhibitor = take_inhibitor();
  } else if (inhibitor >= 0) {
    ::close(inhibitor);
    inhibitor = -1;
  }
  active = enabled;
}

}  // namespace kvitor
