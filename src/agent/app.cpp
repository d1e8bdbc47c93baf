#include "agent/app.h"

#include "agent/icon.h"
#include "agent/login.h"
#include "agent/paths.h"
#include "agent/secret_check.h"
#include "agent/server.h"
#include "agent/vault.h"
#include "platform/desktop.h"
#include "platform/log.h"
#include "platform/text.h"

#include <ctime>
#include <mutex>
#include <thread>
#include <typeinfo>

#if defined(__GNUC__)
#include <cxxabi.h>
#endif
#ifdef __linux__
#include <pthread.h>
#endif

namespace kvitor {

namespace {

using text::local_time;
using text::one_line;
using text::trim;

}  // namespace

StateText SERVER_TEXT(const std::string& value) {
  if (value == "ok") return {"Связь с Квитор есть", "green"};
  if (value == "offline") return {"Нет связи с " + service_host() + " — чеки подождут в очереди", "#b26a00"};
  if (value == "bad_token") return {"Токен агента не принят — получите новый в кабинете", "#b00020"};
  if (value == "inactive") return {"Доступ к сервису не активен", "#b00020"};
  if (value == "no_token") return {"Вставьте токен агента из кабинета", "#b26a00"};
  return {"Проверяю связь…", "gray"};
}

StateText FNS_TEXT(const std::string& value) {
  if (value == "ok") return {"Вход выполнен", "green"};
  if (value == "login_required") return {"Нужно войти в «Мой налог»", "#b26a00"};
  if (value == "paused") return {"Идёт вход…", "gray"};
  // An outage of «Мой налог»: the session is kept, nothing for the seller to do.
  if (value == "offline") return {"«Мой налог» не отвечает — вход сохранён, чеки подождут", "#b26a00"};
  return {"—", "gray"};
}

std::string error_kind(const std::exception& e) {
  std::string name = typeid(e).name();
#if defined(__GNUC__)
  int status = 0;
  if (char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status)) {
    name = d;
    std::free(d);
  }
#endif
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string App::tcl(std::initializer_list<std::string> words) { return interp->eval(words); }

App::App(bool minimized, const std::string& srv, bool start_worker, LoginFn login_fn)
    : server(strip_slashes(srv)), login_(login_fn ? std::move(login_fn) : LoginFn([](Event& c, std::function<void(const std::string&)> p) { return login(c, std::move(p)); })) {
  // 1. State.
  sent_status_ = std::make_shared<SentStatus>();
  settings = load_settings();
  // 2. The main window; its close button only hides it.
  interp = tk::Interp::create(true, "kvitor-agent");
  interp->on_background_error([this](const std::string& message) { _background_error(message); });
  // The event pump: whoever puts an event wakes the window's thread, which drains the queue.
  // Nothing runs while the queue stays empty.
  tk::Interp::Waker pump = interp->waker([this] { _drain(); });
  pump_ = pump.id;
  events->on_put(std::move(pump.wake));
  _bind_commands();
  tcl({"wm", "title", ".", "Квитор — агент"});
  set_window_icon(*interp);
  tcl({"wm", "minsize", ".", "520", "560"});
  tcl({"wm", "protocol", ".", "WM_DELETE_WINDOW", "kvitor_hide"});
  // 3. The Dock icon and the application menu's Quit on macOS.
  if (IS_MAC) {
    tcl({"proc", "::tk::mac::ReopenApplication", "", "kvitor_show"});
    tcl({"proc", "::tk::mac::Quit", "", "kvitor_quit"});
    // Scripts sent by Apple Events are refused by every interpreter from its start (tk::Interp).
  }
  // 4-5.
  _setup_logging();
  _build();
  // 6. The worker; its status records reach the window through the queue.
  worker = std::make_shared<Worker>(server, status_sender());
  // A libcurl that cannot verify certificates or keep to http(s) carries no request: the window
  // says so instead of a worker that would only ever fail.
  if (std::string refused = http::library_problem(); !refused.empty()) {
    start_worker = false;
    log::error("Агент не может работать в этой системе", refused);
    Status stopped;
    stopped.message = LIBRARY_UNSAFE_TEXT;
    status_sender()(stopped);
  }
  // 7.
  if (start_worker) worker->start();
  try {
    if (start_worker) {
      const json::Json* no_sleep = json::member(settings, "no_sleep");
      _set_sleep_guard(!(no_sleep && no_sleep->is_boolean() && !no_sleep->get<bool>()));
    }
    // 8. The event pump runs whenever an event is put (set up with the interpreter).
    // 9.
    if (minimized && vault::load(vault::AGENT_TOKEN) && vault::load(vault::SESSION)) hide();
    // 10-11.
    log::info(std::string("Агент ") + AGENT_VERSION + " запущен");
    std::string problem = mac_location_problem();
    if (!problem.empty()) log::warning(problem);
  } catch (...) {
    // A failed start ends the process; destroying the running worker here would first wait
    // for its cycle. Its thread keeps the object until then.
    if (start_worker) new std::shared_ptr<Worker>(worker);
    throw;
  }
}

App::~App() {
  for (int id : sinks_) log::remove_sink(id);
  if (interp) interp->cancel(pump_);
  // The agent never gets here: its process ends with the window (main), since destroying a
  // started worker waits for its cycle. The login thread keeps what it uses.
}

void App::_background_error(const std::string& message) {
  log::error("Ошибка в окне агента", one_line(message));
  if (showing_error_) return;  // one dialog at a time; the log has every error
  showing_error_ = true;
  try {
    _warning("Квитор — агент", "Произошла внутренняя ошибка. Подробности — в журнале агента.");
  } catch (const std::exception&) {
    // The window is going away.
  }
  showing_error_ = false;
}

// A record equal to the last one sent would change nothing on screen, yet wake the window's
// thread: the worker publishes a few a cycle, most of them alike when there is nothing to do.
// A login's progress text stands in the «Мой налог» line until the next record, so after one
// the next record is sent in any case. Records and progress texts are queued under one lock,
// so the queue's order is the order in which that was decided.
struct App::SentStatus {
  std::mutex mutex;
  std::optional<Status> last;
};

std::function<void(const Status&)> App::status_sender() {
  return [queue = events, sent = sent_status_](const Status& s) {
    std::lock_guard<std::mutex> g(sent->mutex);
    if (sent->last == s) return;
    sent->last = s;
    queue->put({"status", s, ""});
  };
}

void App::_setup_logging() {
  try {
    sinks_.push_back(log::add_rotating_file(log_file()));
  } catch (const std::exception&) {
    // Without a log file the window still shows the log.
  }
  auto queue = events;
  sinks_.push_back(log::add_sink([queue](const std::string& entry) { queue->put({"log", std::nullopt, entry}); }));
}

void App::_bind_commands() {
  auto bind = [this](const char* name, std::function<void()> fn) {
    interp->command(name, [fn](const std::vector<std::string>&) {
      fn();
      return std::string();
    });
  };
  bind("kvitor_hide", [this] { hide(); });
  bind("kvitor_show", [this] { show(); });
  bind("kvitor_save_token", [this] { save_token(); });
  bind("kvitor_worker_check", [this] { worker_check(); });
  bind("kvitor_open_update", [this] { open_update(); });
  bind("kvitor_open_cabinet", [this] { desktop::open_url(server + "/app"); });
  bind("kvitor_start_login", [this] { start_login(); });
  bind("kvitor_logout", [this] { logout(); });
  bind("kvitor_toggle_autostart", [this] { toggle_autostart(); });
  bind("kvitor_toggle_no_sleep", [this] { toggle_no_sleep(); });
  bind("kvitor_quit", [this] { quit(); });
}

void App::_build() {
  const std::string outer_x = "14", outer_y = "6";
  tcl({"ttk::frame", ".f", "-padding", "6"});
  tcl({"pack", ".f", "-fill", "both", "-expand", "1"});
  // 1. Title.
  tcl({"ttk::label", ".f.title", "-text", "Квитор — агент", "-font", "TkDefaultFont 16 bold"});
  tcl({"pack", ".f.title", "-anchor", "w", "-padx", outer_x, "-pady", outer_y});
  // 2. What the agent does.
  tcl({"ttk::label", intro, "-text",
       "Выпускает чеки в «Мой налог» с этого компьютера. Вход в «Мой налог» хранится только здесь и на "
       "сервер не передаётся.",
       "-wraplength", "480", "-foreground", "gray"});
  tcl({"pack", intro, "-anchor", "w", "-padx", outer_x});
  // 3. The update notice, shown once a newer version is found.
  tcl({"frame", update_box, "-background", "#fff4d6", "-padx", "10", "-pady", "6"});
  tcl({"label", update_label, "-text", "", "-background", "#fff4d6", "-foreground", "#5c4400", "-justify", "left",
       "-anchor", "w", "-wraplength", "360"});
  tcl({"pack", update_label, "-side", "left", "-fill", "both", "-expand", "1"});
  tcl({"ttk::button", ".f.update.download", "-text", "Скачать", "-command", "kvitor_open_update"});
  tcl({"pack", ".f.update.download", "-side", "right"});
  // 4. The service connection.
  tcl({"ttk::labelframe", ".f.conn", "-text", "1. Подключение к кабинету Квитор", "-padding", "10"});
  tcl({"pack", ".f.conn", "-fill", "x", "-padx", outer_x, "-pady", outer_y});
  tcl({"ttk::label", server_label, "-text", "", "-anchor", "w"});
  tcl({"pack", server_label, "-anchor", "w"});
  tcl({"ttk::frame", ".f.conn.row"});
  tcl({"pack", ".f.conn.row", "-fill", "x", "-pady", "6 0"});
  tcl({"ttk::entry", token_entry, "-show", "•"});
  tcl({"pack", token_entry, "-side", "left", "-fill", "x", "-expand", "1"});
  tcl({"ttk::button", ".f.conn.row.save", "-text", "Сохранить токен", "-command", "kvitor_save_token"});
  tcl({"pack", ".f.conn.row.save", "-side", "left", "-padx", "6 0"});
  tcl({"ttk::label", ".f.conn.link", "-text", "Где взять токен: кабинет " + service_host() + "/app → «Получить токен»",
       "-foreground", "#1a5fb4", "-cursor", "hand2"});
  tcl({"pack", ".f.conn.link", "-anchor", "w", "-pady", "4 0"});
  tcl({"bind", ".f.conn.link", "<Button-1>", "kvitor_open_cabinet"});
  // 5. «Мой налог».
  tcl({"ttk::labelframe", ".f.npd", "-text", "2. Вход в «Мой налог»", "-padding", "10"});
  tcl({"pack", ".f.npd", "-fill", "x", "-padx", outer_x, "-pady", outer_y});
  tcl({"ttk::label", fns_label, "-text", "", "-anchor", "w"});
  tcl({"pack", fns_label, "-anchor", "w"});
  tcl({"ttk::frame", ".f.npd.row"});
  tcl({"pack", ".f.npd.row", "-fill", "x", "-pady", "6 0"});
  tcl({"ttk::button", login_button, "-text", "Войти в «Мой налог»", "-command", "kvitor_start_login"});
  tcl({"pack", login_button, "-side", "left"});
  tcl({"ttk::button", logout_button, "-text", "Выйти и удалить сессию", "-command", "kvitor_logout"});
  tcl({"pack", logout_button, "-side", "left", "-padx", "6 0"});
  // 6. The work.
  tcl({"ttk::labelframe", ".f.work", "-text", "3. Работа", "-padding", "10"});
  tcl({"pack", ".f.work", "-fill", "x", "-padx", outer_x, "-pady", outer_y});
  if (tcl({"tk", "windowingsystem"}) == "x11") {
    // This text changes every cycle. On X11 the themed label lays it out five times per change,
    // and Tk's text measuring ends with a round trip to the X server about every tenth call: two
    // sleeps and wake-ups of this thread per cycle. A message widget lays it out once, and draws
    // straight into its window (the classic label copies from a pixmap, and the server answers
    // every copy with a NoExpose event: one more wake-up). Dressed in the theme's colours and
    // font it looks the same; its width never wraps these lines. (Elsewhere there is no server.)
    std::vector<std::string> words{"message", work_label, "-text", "—", "-justify", "left", "-anchor", "w",
                                   "-font", "TkDefaultFont", "-borderwidth", "0", "-highlightthickness", "0",
                                   "-padx", "0", "-pady", "0", "-width", "2000"};
    for (const auto& [option, style] : {std::pair{"-background", "TLabelframe"}, std::pair{"-foreground", "TLabel"}}) {
      std::string value = tcl({"ttk::style", "lookup", style, option});
      if (!value.empty()) words.insert(words.end(), {option, value});
    }
    interp->eval(words);
  } else {
    tcl({"ttk::label", work_label, "-text", "—", "-justify", "left", "-anchor", "w"});
  }
  tcl({"pack", work_label, "-anchor", "w"});
  tcl({"ttk::frame", ".f.work.row"});
  tcl({"pack", ".f.work.row", "-fill", "x", "-pady", "6 0"});
  tcl({"ttk::button", ".f.work.row.check", "-text", "Проверить очередь сейчас", "-command", "kvitor_worker_check"});
  tcl({"pack", ".f.work.row.check", "-side", "left"});
  tcl({"set", autostart_var, autostart_enabled() ? "1" : "0"});
  tcl({"ttk::checkbutton", ".f.work.autostart", "-text", "Запускать при входе в систему", "-variable",
       autostart_var, "-command", "kvitor_toggle_autostart"});
  tcl({"pack", ".f.work.autostart", "-anchor", "w", "-pady", "6 0"});
  const json::Json* no_sleep = json::member(settings, "no_sleep");
  bool sleep_on = !(no_sleep && no_sleep->is_boolean() && !no_sleep->get<bool>());
  tcl({"set", no_sleep_var, sleep_on ? "1" : "0"});
  tcl({"ttk::checkbutton", ".f.work.nosleep", "-text",
       IS_MAC ? "Не давать Mac засыпать, пока агент работает (крышку ноутбука не закрывать)"
              : "Не давать компьютеру засыпать, пока агент работает",
       "-variable", no_sleep_var, "-command", "kvitor_toggle_no_sleep"});
  tcl({"pack", ".f.work.nosleep", "-anchor", "w"});
  // 8 is packed before 7 so the growing log never pushes the bottom row out of the window.
  tcl({"ttk::frame", ".f.bottom"});
  tcl({"pack", ".f.bottom", "-side", "bottom", "-fill", "x", "-padx", outer_x, "-pady", "0 8"});
  tcl({"ttk::label", ".f.bottom.version", "-text", std::string("Версия ") + AGENT_VERSION, "-foreground", "gray"});
  tcl({"pack", ".f.bottom.version", "-side", "left"});
  tcl({"ttk::button", ".f.bottom.close", "-text", "Закрыть программу", "-command", "kvitor_quit"});
  tcl({"pack", ".f.bottom.close", "-side", "right"});
  tcl({"ttk::button", ".f.bottom.hide", "-text", "Свернуть", "-command", "kvitor_hide"});
  tcl({"pack", ".f.bottom.hide", "-side", "right", "-padx", "0 6"});
  // 7. The log.
  tcl({"ttk::labelframe", ".f.log", "-text", "Журнал", "-padding", "6"});
  tcl({"pack", ".f.log", "-fill", "both", "-expand", "1", "-padx", outer_x, "-pady", outer_y});
  // A read-only pane shows no insertion cursor, so it need not blink one (a timer) when focused.
  tcl({"text", log_text, "-height", "8", "-state", "disabled", "-wrap", "word", "-font", "TkFixedFont 10",
       "-insertofftime", "0"});
  tcl({"pack", log_text, "-fill", "both", "-expand", "1"});

  _render(Status{});
}

void App::_render(const Status& status) {
  if (status.update && update_page.empty()) {
    update_page = status.update->page;
    std::string text = "Доступна новая версия " + status.update->version +
                       ". Скачайте и установите её поверх текущей — токен и вход в «Мой налог» сохранятся.";
    if (!status.update->notes.empty()) text += "\n" + status.update->notes;
    tcl({update_label, "configure", "-text", text});
    tcl({"pack", update_box, "-after", intro, "-fill", "x", "-padx", "14", "-pady", "8 0"});
  }
  StateText srv = SERVER_TEXT(status.server);
  _configure(server_label, {{"-text", "● " + srv.text}, {"-foreground", srv.colour}});
  StateText npd = FNS_TEXT(status.fns);
  std::string npd_text = npd.text;
  // During an outage of «Мой налог» the session is still there, as are the ways to replace it.
  const bool has_session = status.fns == "ok" || status.fns == "offline";
  if (status.fns == "ok" && !status.inn.empty()) npd_text += ", ИНН " + status.inn;
  _configure(fns_label, {{"-text", "● " + npd_text}, {"-foreground", npd.colour}});
  if ((tcl({logout_button, "instate", "disabled"}) == "1") == has_session)
    tcl({logout_button, "state", has_session ? "!disabled" : "disabled"});
  if (!login_cancel)
    _configure(login_button, {{"-text", has_session ? "Войти заново" : "Войти в «Мой налог»"}});
  std::string work = "Последняя проверка: " + (status.last_check == 0 ? "—" : local_time(status.last_check, "%H:%M:%S"));
  work += "\nВыпущено сегодня: " + std::to_string(status.issued_today);
  work += "\nПоследний чек: " + (status.last_receipt.empty() ? "—" : status.last_receipt);
  if (status.reconcile > 0) work += "\nОжидают сверки с «Мой налог»: " + std::to_string(status.reconcile);
  if (status.claims > 0) work += "\nЖдут подтверждения кабинета Квитор: " + std::to_string(status.claims);
  if (status.outbox > 0) work += "\nЖдут отправки на сервер: " + std::to_string(status.outbox);
  if (!status.message.empty()) work += "\n" + status.message;
  if (!status.check.empty()) {
    work += "\nПроверьте в «Мой налог» чеки: ";
    // Each names amount, time and name ("1500 ₽, 15.12 10:00, «Урок»"): "; " between them.
    for (std::size_t i = 0; i < status.check.size(); ++i) work += (i ? "; " : "") + text::one_line(status.check[i], 120);
  }
  _configure(work_label, {{"-text", work}});
}

// A configure redraws the widget even when its values stay the same, and each redraw costs
// round trips to the X server (the window's thread sleeps and wakes for each): only what
// changed is configured.
void App::_configure(const char* widget, std::initializer_list<std::pair<std::string, std::string>> options) {
  std::vector<std::string> words{widget, "configure"};
  for (const auto& [option, value] : options) {
    if (tcl({widget, "cget", option}) == value) continue;
    words.push_back(option);
    words.push_back(value);
  }
  if (words.size() > 2) interp->eval(words);
}

void App::_append_log(const std::string& text) {
  tcl({log_text, "configure", "-state", "normal"});
  tcl({log_text, "insert", "end", text + "\n"});
  // "end-1c" sits on the empty line after the last line break: its number is the line count + 1.
  std::string index = tcl({log_text, "index", "end-1c"});
  long lines = std::stol(index.substr(0, index.find('.'))) - 1;
  if (lines >= 300) tcl({log_text, "delete", "1.0", "50.0"});
  tcl({log_text, "see", "end"});
  tcl({log_text, "configure", "-state", "disabled"});
}

void App::_drain() {
  bool drew = false;
  while (auto ev = events->try_get()) {
    drew = true;
    if (ev->kind == "status" && ev->status) {
      _render(*ev->status);
    } else if (ev->kind == "log") {
      _append_log(ev->text);
    } else if (ev->kind == "login_done") {
      _login_finished(ev->text);
    } else if (ev->kind == "progress") {
      tcl({fns_label, "configure", "-text", "● " + ev->text, "-foreground", "gray"});
    }
  }
  // Redrawn now: left to the event loop, the idle redraw first has Tcl's notifier thread poll
  // for other events, one more wake-up of both threads. Not `update idletasks`: it ends with a
  // round trip to the X server, one more sleep and wake-up of this thread.
  if (drew) interp->run_idle();
}

void App::run() {
  interp->main_loop();
  _end_login();  // however the window went
}

void App::hide() {
  // The token entry's cursor blinks on a timer while it has the focus, seen or not.
  tcl({"focus", "."});
  tcl({"wm", IS_MAC ? "withdraw" : "iconify", "."});
}

void App::show() {
  tcl({"wm", "deiconify", "."});
  tcl({"raise", "."});
}

std::string App::_message_box(const std::string& icon, const std::string& type, const std::string& title,
                              const std::string& message) {
  // Russian buttons whatever the system's locale; the catalogue is loaded with the first box,
  // so an agent that never shows one does not carry it.
  if (!russian_dialogs_) {
    interp->dialog_locale("ru");
    russian_dialogs_ = true;
  }
  return tcl({"tk_messageBox", "-parent", ".", "-icon", icon, "-type", type, "-title", title, "-message", message});
}

void App::_warning(const std::string& title, const std::string& message) {
  _message_box("warning", "ok", title, message);
}

bool App::_ask(const std::string& title, const std::string& message) {
  return _message_box("question", "yesno", title, message) == "yes";
}

void App::save_token() {
  std::string token = trim(tcl({token_entry, "get"}));
  if (json::char_count(token) < 16) {
    _warning("Токен", "Вставьте токен агента целиком из кабинета Квитор.");
    return;
  }
  if (!secret_check::token(token)) {  // it goes into a header as "Bearer " + token
    _warning("Токен", "Токен агента содержит недопустимые символы");
    return;
  }
  try {
    vault::save(vault::AGENT_TOKEN, token);
  } catch (const std::exception& e) {
    log::error("Не удалось сохранить токен агента", one_line(e.what()));
    _warning("Токен", std::string("Не удалось сохранить токен: ") + e.what());
    return;
  }
  tcl({token_entry, "delete", "0", "end"});
  log::info("Токен агента сохранён");
  worker->check_now();
}

void App::worker_check() { worker->check_now(); }

void App::open_update() {
  if (!update_page.empty()) desktop::open_url(update_page);
}

void App::start_login() {
  if (login_cancel) {
    login_cancel->set();
    return;
  }
  if (!vault::load(vault::AGENT_TOKEN)) {
    _message_box("info", "ok", "Сначала токен", "Сначала сохраните токен агента из кабинета Квитор.");
    return;
  }
  auto cancel = std::make_shared<Event>();
  auto ended = std::make_shared<Event>();
  login_cancel = cancel;
  login_ended = ended;
  tcl({login_button, "configure", "-text", "Отменить вход"});
  // The login thread holds its own references: it may outlive a window that was closed.
  std::thread([cancel, ended, queue = events, sent = sent_status_, w = worker, fn = login_] {
#ifdef __linux__
    pthread_setname_np(pthread_self(), "npd-login");
#endif
    w->pause();
    try {
      if (cancel->is_set()) throw LoginError("Вход отменён");  // while the cycle ended
      json::Json session = fn(*cancel, [queue, sent](const std::string& text) {
        std::lock_guard<std::mutex> g(sent->mutex);
        queue->put({"progress", std::nullopt, text});
        sent->last.reset();
      });
      w->store_session(session);
      log::info("Вход в «Мой налог» выполнен, ИНН " + one_line(json::text(session, "inn")));
      queue->put({"login_done", std::nullopt, ""});
    } catch (const LoginError& e) {
      log::warning("Вход не выполнен: " + one_line(e.what()));
      queue->put({"login_done", std::nullopt, e.what()});
    } catch (const std::exception& e) {
      log::error("Ошибка входа", one_line(e.what()));
      queue->put({"login_done", std::nullopt, "Ошибка входа: " + error_kind(e)});
    } catch (...) {
      log::error("Ошибка входа", "unknown error");
      queue->put({"login_done", std::nullopt, "Ошибка входа: unknown"});
    }
    ended->set();
    w->resume();
  }).detach();
}

void App::_end_login(std::chrono::milliseconds limit) {
  if (!login_cancel) return;
  login_cancel->set();
  if (login_ended && !login_ended->wait(limit))
    log::warning("Вход в «Мой налог» не завершился вовремя; папка профиля браузера будет удалена при следующем запуске");
  login_cancel.reset();  // waited for once: the window is going
  login_ended.reset();
}

void App::_login_finished(const std::string& error) {
  login_cancel.reset();
  login_ended.reset();
  tcl({login_button, "configure", "-text", "Войти в «Мой налог»"});
  if (!error.empty() && error != "Вход отменён") _warning("Вход в «Мой налог»", error);
  show();
}

void App::logout() {
  if (!_ask("Выйти", "Удалить сессию «Мой налог» с этого компьютера? Чеки перестанут выпускаться до следующего входа."))
    return;
  worker->forget_session();
  log::info("Сессия «Мой налог» удалена");
  worker->check_now();
}

void App::toggle_autostart() {
  bool enabled = tcl({"set", autostart_var}) == "1";
  try {
    set_autostart(enabled);
  } catch (const std::exception& e) {
    _warning("Автозапуск", std::string("Не удалось изменить автозапуск: ") + e.what());
    tcl({"set", autostart_var, autostart_enabled() ? "1" : "0"});
  }
}

void App::toggle_no_sleep() {
  bool enabled = tcl({"set", no_sleep_var}) == "1";
  json::Json before = settings;
  settings["no_sleep"] = enabled;
  try {
    save_settings(settings);
  } catch (const std::exception& e) {
    // The guard keeps its state; so do the box and the settings, or they would show a lie.
    settings = before;
    tcl({"set", no_sleep_var, sleep_guard.active ? "1" : "0"});
    log::error("Не удалось сохранить настройки", one_line(e.what()));
    return;
  }
  _set_sleep_guard(enabled);
}

// Where the system has no sleep guard to give, the box says so instead of showing a wish as fact.
void App::_set_sleep_guard(bool enabled) {
  try {
    sleep_guard.set(enabled);
  } catch (const std::exception& e) {
    log::warning(one_line(e.what()));
    tcl({"set", no_sleep_var, "0"});
    tcl({".f.work.nosleep", "configure", "-text",
         "Не давать компьютеру засыпать — недоступно в этой системе (причина в журнале)"});
    tcl({".f.work.nosleep", "state", "disabled"});
  }
}

void App::quit() {
  if (!_ask("Закрыть", "Закрыть агента? Пока он закрыт, чеки не выпускаются (они подождут в очереди)."))
    return;
  if (login_cancel) login_cancel->set();
  worker->stop();
  sleep_guard.set(false);
  interp->cancel(pump_);
  _end_login();
  tcl({"destroy", "."});
}

}  // namespace kvitor
