// The agent's window: status of both connections and of the work, the log, and the seller's
// actions. Only the window's thread touches widgets; other threads reach it through `events`.
#pragma once

#include "agent/system.h"
#include "agent/worker.h"
#include "platform/json.h"
#include "platform/sync.h"
#include "platform/tk.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kvitor {

struct AppEvent {
  std::string kind;  // "status", "log", "login_done", "progress"
  std::optional<Status> status;
  std::string text;
};

struct StateText {
  std::string text;
  std::string colour;
};
// Display texts by the status record's `server` and `fns`; unknown values show as "unknown".
StateText SERVER_TEXT(const std::string& value);
StateText FNS_TEXT(const std::string& value);

// Shown in the window instead of any work when this system's libcurl cannot carry a request
// safely (http::library_problem()).
inline constexpr const char* LIBRARY_UNSAFE_TEXT =
    "Агент не может работать в этой системе: её сетевая библиотека (libcurl) не умеет проверять "
    "сертификаты или ограничивать запросы протоколами http и https, поэтому агент ничего не "
    "отправляет. Обновите систему и запустите агент снова.";

// A short name of an error's kind, for "Ошибка входа: …".
std::string error_kind(const std::exception& e);

class App {
 public:
  using LoginFn = std::function<json::Json(Event& cancel, std::function<void(const std::string&)> on_progress)>;

  // `login` replaces the browser login (tests); `interp` an existing Tk interpreter (tests).
  explicit App(bool minimized = false, const std::string& server = DEFAULT_SERVER(), bool start_worker = true,
               LoginFn login = nullptr);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  void run();
  void hide();
  void show();

  void _render(const Status& status);
  void _append_log(const std::string& text);
  void _drain();

  // Actions behind the controls.
  void save_token();
  void worker_check();
  void open_update();
  void start_login();
  void _login_finished(const std::string& error);
  void logout();
  void toggle_autostart();
  void toggle_no_sleep();
  void quit();
  // Cancels a login in progress and waits, at most `limit`, until its thread has closed the
  // browser and removed the profile: a logged-in cabinet's cookies must not outlive the agent.
  void _end_login(std::chrono::milliseconds limit = LOGIN_END_WAIT);
  static constexpr std::chrono::milliseconds LOGIN_END_WAIT{5000};

  // An error that reached the event loop: logged, and a Russian dialog instead of Tk's own.
  void _background_error(const std::string& message);

  std::string update_page;
  std::shared_ptr<Queue<AppEvent>> events = std::make_shared<Queue<AppEvent>>();
  json::Json settings;
  SleepGuard sleep_guard;
  std::shared_ptr<Event> login_cancel;
  std::shared_ptr<Event> login_ended;  // set by the login thread when it is done with the browser
  std::unique_ptr<tk::Interp> interp;
  std::shared_ptr<Worker> worker;
  std::string server;

  // Widget paths.
  static constexpr const char* root = ".";
  static constexpr const char* intro = ".f.intro";
  static constexpr const char* update_box = ".f.update";
  static constexpr const char* update_label = ".f.update.label";
  static constexpr const char* server_label = ".f.conn.status";
  static constexpr const char* token_entry = ".f.conn.row.token";
  static constexpr const char* fns_label = ".f.npd.status";
  static constexpr const char* login_button = ".f.npd.row.login";
  static constexpr const char* logout_button = ".f.npd.row.logout";
  static constexpr const char* work_label = ".f.work.status";
  static constexpr const char* autostart_var = "::kvitor_autostart";
  static constexpr const char* no_sleep_var = "::kvitor_no_sleep";
  static constexpr const char* log_text = ".f.log.text";

 private:
  void _setup_logging();
  void _build();
  void _bind_commands();
  std::string tcl(std::initializer_list<std::string> words);
  void _configure(const char* widget, std::initializer_list<std::pair<std::string, std::string>> options);
  void _set_sleep_guard(bool enabled);
  // Tk's standard box over the window; returns the button pressed.
  std::string _message_box(const std::string& icon, const std::string& type, const std::string& title,
                           const std::string& message);
  void _warning(const std::string& title, const std::string& message);
  bool _ask(const std::string& title, const std::string& message);

  // What the worker calls with each status record: queues it unless it repeats the last one.
  std::function<void(const Status&)> status_sender();

  LoginFn login_;
  // The last status record queued; a login's progress text clears it.
  struct SentStatus;
  std::shared_ptr<SentStatus> sent_status_;
  std::vector<int> sinks_;
  int pump_ = 0;
  bool showing_error_ = false;
  bool russian_dialogs_ = false;
};

}  // namespace kvitor
