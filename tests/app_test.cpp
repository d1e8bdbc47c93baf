// The real window under the test display, driven through its widgets and Tcl commands.
#include "agent/app.h"
#include "agent/login.h"
#include "agent/paths.h"
#include "agent/vault.h"
#include "platform/log.h"
#include "platform/tk.h"
#include "support/curl_shim_posix.h"
#include "support/eventually.h"
#include "support/logind.h"
#include "support/processes.h"
#include "support/sandbox.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <tcl.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvitor;
using namespace std::chrono_literals;

namespace {

template <class Pred>
bool pump_until(Pred done, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Answers the next message box with `button` and records its title and message.
const char* DIALOG_HELPER = R"(
  proc answer_dialog {button} {
    set ::dialog_title ""
    set ::dialog_message ""
    after 20 [list poll_dialog $button]
  }
  proc poll_dialog {button} {
    if {[winfo exists .__tk__messagebox.$button]} {
      set ::dialog_title [wm title .__tk__messagebox]
      set ::dialog_message [.__tk__messagebox.msg cget -text]
      set ::dialog_button [.__tk__messagebox.$button cget -text]
      after 50 [list .__tk__messagebox.$button invoke]
      return
    }
    after 20 [list poll_dialog $button]
  }
  after 15000 {set ::tk::Priv(button) watchdog}
)";

// An X server of one test's own. The tests share one, and their windows all open at the top
// left: another test's window covering and uncovering this one wakes its loop with exposures,
// which is not the loop polling.
class OwnDisplay {
 public:
  OwnDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x900x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // Xvfb writes its display number and a line break once it takes clients.
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
      stop();
      throw std::runtime_error("Xvfb did not start");
    }
    display_.emplace("DISPLAY", ":" + number);
  }
  ~OwnDisplay() { stop(); }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  pid_t pid_ = -1;
  std::optional<test::ScopedEnv> display_;
};

class AppTest : public ::testing::Test {
 protected:
  std::optional<OwnDisplay> own_display;  // before `app`: the window goes before its server
  test::TempHome home;
  test::ScopedEnv url{"KVITOR_URL", std::string("http://127.0.0.1:9")};
  // The desktop's autostart folder and system bus of this test only (no logind unless a test adds it).
  test::ScopedEnv config{"XDG_CONFIG_HOME", (home.path() / "config").string()};
  test::ScopedEnv bus{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string()};
  std::unique_ptr<App> app;
  std::atomic<int> logins{0};

  void make(bool minimized = false, App::LoginFn login = nullptr) {
    app = std::make_unique<App>(minimized, "http://127.0.0.1:9", false, std::move(login));
    app->interp->eval_script(DIALOG_HELPER);
  }
  std::string get(const char* widget, const char* option = "-text") { return app->interp->eval({widget, "cget", option}); }
  std::string var(const char* name) { return app->interp->eval({"set", name}); }
  void update() { app->interp->eval({"update"}); }
  void update_idletasks() { app->interp->eval({"update", "idletasks"}); }
  // Serves what comes until the loop has had nothing to do for 200 ms: the X server's late
  // answers to earlier drawing (slow under the sanitizers) are not the loop polling.
  void settle() {
    for (int quiet = 0, rounds = 0; quiet < 2 && rounds < 50; ++rounds) {
      update();
      std::this_thread::sleep_for(100ms);
      quiet = Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT) ? 0 : quiet + 1;
    }
  }
  // Runs `action` while the helper answers the dialog it opens.
  void with_dialog(const std::string& button, const std::function<void()>& action) {
    app->interp->eval({"answer_dialog", button});
    action();
  }
  std::string dialog_message() { return var("::dialog_message"); }
  std::string dialog_title() { return var("::dialog_title"); }
  std::string dialog_button() { return var("::dialog_button"); }
  int log_lines() {
    std::string index = app->interp->eval({App::log_text, "index", "end-1c"});
    return std::stoi(index.substr(0, index.find('.'))) - 1;
  }
  std::string log_line(int n) {
    return app->interp->eval({App::log_text, "get", std::to_string(n) + ".0", std::to_string(n) + ".end"});
  }
};

}  // namespace

TEST_F(AppTest, FreshWindowShowsUnknownStates) {
  make();
  update();
  EXPECT_EQ(app->interp->eval({"wm", "title", "."}), "Квитор — агент");
  EXPECT_EQ(app->interp->eval({"wm", "minsize", "."}), "520 560");
  EXPECT_EQ(get(App::server_label), "● Проверяю связь…");
  EXPECT_EQ(get(App::server_label, "-foreground"), "gray");
  EXPECT_EQ(get(App::fns_label), "● —");
  EXPECT_EQ(get(App::login_button), "Войти в «Мой налог»");
  EXPECT_EQ(app->interp->eval({App::logout_button, "instate", "disabled"}), "1");
  EXPECT_EQ(get(App::work_label), "Последняя проверка: —\nВыпущено сегодня: 0\nПоследний чек: —");
  EXPECT_EQ(app->interp->eval({"winfo", "ismapped", App::update_box}), "0");
  EXPECT_EQ(app->interp->eval({"winfo", "ismapped", "."}), "1");
  EXPECT_EQ(var(App::no_sleep_var), "1");   // absent setting means on
  EXPECT_EQ(var(App::autostart_var), "0");  // no autostart entry yet
}

TEST_F(AppTest, EachStateRendersItsTextAndColour) {
  make();
  struct Case { std::string value; std::string text; std::string colour; } servers[] = {
      {"ok", "● Связь с Квитор есть", "green"},
      {"offline", "● Нет связи с kvitor.ru — чеки подождут в очереди", "#b26a00"},
      {"bad_token", "● Токен агента не принят — получите новый в кабинете", "#b00020"},
      {"inactive", "● Доступ к сервису не активен", "#b00020"},
      {"no_token", "● Вставьте токен агента из кабинета", "#b26a00"},
      {"unknown", "● Проверяю связь…", "gray"},
      {"something_new", "● Проверяю связь…", "gray"},
  };
  for (const auto& c : servers) {
    Status s;
    s.server = c.value;
    app->_render(s);
    EXPECT_EQ(get(App::server_label), c.text) << c.value;
    EXPECT_EQ(get(App::server_label, "-foreground"), c.colour) << c.value;
  }
  struct FnsCase { std::string value; std::string inn; std::string text; std::string colour; bool logout; std::string login; } fns[] = {
      {"ok", "770000000001", "● Вход выполнен, ИНН 770000000001", "green", true, "Войти заново"},
      {"ok", "", "● Вход выполнен", "green", true, "Войти заново"},
      {"login_required", "770000000001", "● Нужно войти в «Мой налог»", "#b26a00", false, "Войти в «Мой налог»"},
      {"paused", "", "● Идёт вход…", "gray", false, "Войти в «Мой налог»"},
      // An outage: the session is kept and can still be replaced or removed.
      {"offline", "770000000001", "● «Мой налог» не отвечает — вход сохранён, чеки подождут", "#b26a00", true,
       "Войти заново"},
      {"unknown", "", "● —", "gray", false, "Войти в «Мой налог»"},
      {"odd", "", "● —", "gray", false, "Войти в «Мой налог»"},
  };
  for (const auto& c : fns) {
    Status s;
    s.fns = c.value;
    s.inn = c.inn;
    app->_render(s);
    EXPECT_EQ(get(App::fns_label), c.text) << c.value;
    EXPECT_EQ(get(App::fns_label, "-foreground"), c.colour) << c.value;
    EXPECT_EQ(app->interp->eval({App::logout_button, "instate", "disabled"}), c.logout ? "0" : "1") << c.value;
    EXPECT_EQ(get(App::login_button), c.login) << c.value;
  }
}

TEST_F(AppTest, WorkLinesAndOutsideTextShownLiterally) {
  make();
  Status s;
  s.last_check = 1765800000;  // some moment; shown as local HH:MM:SS
  s.issued_today = 3;
  s.last_receipt = "1500 ₽ — 12:30";
  s.outbox = 2;
  s.reconcile = 1;
  s.claims = 4;
  s.message = "[exec touch /tmp/kvitor-spliced] $x {";
  s.check = {"100 ₽, 15.12 10:00, «Урок»", "[r2]\nx"};
  app->_render(s);
  std::string text = get(App::work_label);
  EXPECT_NE(text.find("Последняя проверка: "), std::string::npos);
  EXPECT_EQ(text.find("Последняя проверка: —"), std::string::npos);
  EXPECT_NE(text.find("\nВыпущено сегодня: 3\nПоследний чек: 1500 ₽ — 12:30\nОжидают сверки с «Мой налог»: 1\n"
                      "Ждут подтверждения кабинета Квитор: 4\n"
                      "Ждут отправки на сервер: 2\n[exec touch /tmp/kvitor-spliced] $x {\n"
                      "Проверьте в «Мой налог» чеки: 100 ₽, 15.12 10:00, «Урок»; [r2] x"),
            std::string::npos)
      << text;
  EXPECT_FALSE(std::filesystem::exists("/tmp/kvitor-spliced"));
  app->_append_log("15.12 10:00:00  Ошибка [exec touch /tmp/kvitor-spliced] $env(HOME) }");
  EXPECT_EQ(log_line(log_lines()), "15.12 10:00:00  Ошибка [exec touch /tmp/kvitor-spliced] $env(HOME) }");
  EXPECT_FALSE(std::filesystem::exists("/tmp/kvitor-spliced"));
}

TEST_F(AppTest, LogPaneKeepsTheNewestLines) {
  make();
  app->interp->eval({App::log_text, "configure", "-state", "normal"});
  app->interp->eval({App::log_text, "delete", "1.0", "end"});
  for (int i = 1; i <= 300; ++i) app->_append_log("entry " + std::to_string(i));
  EXPECT_EQ(log_lines(), 251);
  EXPECT_EQ(log_line(1), "entry 50");
  EXPECT_EQ(log_line(251), "entry 300");
  EXPECT_EQ(get(App::log_text, "-state"), "disabled");
  // An entry with a trace counts each of its lines.
  app->_append_log("a\nb\nc");
  EXPECT_EQ(log_lines(), 254);
}

TEST_F(AppTest, EventsAreHandledInOrderByThePump) {
  make();
  Status s;
  s.fns = "ok";
  s.inn = "7701";
  app->events->put({"progress", std::nullopt, "Войдите в «Мой налог» в открывшемся окне"});
  app->events->put({"status", s, ""});
  log::info("Запись из другого потока");
  ASSERT_TRUE(pump_until([&] { return app->events->size() == 0; }));
  EXPECT_EQ(get(App::fns_label), "● Вход выполнен, ИНН 7701");
  EXPECT_NE(log_line(log_lines()).find("Запись из другого потока"), std::string::npos);
  app->events->put({"progress", std::nullopt, "Идёт вход"});
  ASSERT_TRUE(pump_until([&] { return app->events->size() == 0; }));
  EXPECT_EQ(get(App::fns_label), "● Идёт вход");
  EXPECT_EQ(get(App::fns_label, "-foreground"), "gray");
}

TEST_F(AppTest, UpdateNoticeIsShownOnceAndNeverReplaced) {
  make();
  Status s;
  s.update = UpdateNotice{"1.2.0", "https://kvitor.ru/agent/", "Исправления"};
  app->_render(s);
  update();
  EXPECT_EQ(app->interp->eval({"winfo", "ismapped", App::update_box}), "1");
  EXPECT_EQ(get(App::update_label), "Доступна новая версия 1.2.0. Скачайте и установите её поверх текущей — токен и "
                                    "вход в «Мой налог» сохранятся.\nИсправления");
  EXPECT_EQ(app->update_page, "https://kvitor.ru/agent/");
  s.update = UpdateNotice{"1.3.0", "https://kvitor.ru/agent/new", ""};
  app->_render(s);
  EXPECT_NE(get(App::update_label).find("1.2.0"), std::string::npos);
  EXPECT_EQ(app->update_page, "https://kvitor.ru/agent/");
}

TEST_F(AppTest, TokenIsTrimmedAndShortOnesRefused) {
  make();
  app->interp->eval({App::token_entry, "insert", "0", "  short-token \n"});
  with_dialog("ok", [&] { app->save_token(); });
  EXPECT_EQ(dialog_title(), "Токен");
  EXPECT_EQ(dialog_message(), "Вставьте токен агента целиком из кабинета Квитор.");
  EXPECT_FALSE(vault::load(vault::AGENT_TOKEN));
  EXPECT_EQ(app->interp->eval({App::token_entry, "get"}), "  short-token \n");  // not cleared

  app->interp->eval({App::token_entry, "delete", "0", "end"});
  app->interp->eval({App::token_entry, "insert", "0", " \n agent-token-0123456789\n\t "});
  app->save_token();
  EXPECT_EQ(vault::load(vault::AGENT_TOKEN), json::Json("agent-token-0123456789"));
  EXPECT_EQ(app->interp->eval({App::token_entry, "get"}), "");
  EXPECT_TRUE(app->worker->wake.is_set());
  ASSERT_TRUE(pump_until([&] { return log_line(log_lines()).find("Токен агента сохранён") != std::string::npos; }));
}

// Only printable ASCII without blanks goes into the header that carries the token.
TEST_F(AppTest, TokenWithOtherCharactersIsRefused) {
  make();
  struct Case { std::string pasted; bool stored; } cases[] = {
      {"агент-токен-0123456789", false},
      {"agent-token\t0123456789", false},
      {"agent-token\r\nX-Other: 0123456789", false},
      {"agent-token-\x7f" "0123456789", false},
      {"agent-token-\u200b0123456789", false},  // zero-width space, invisible in the entry
      {"agent token ~0123456789", false},  // a blank inside: no token has one
      {"agent-token~0123456789", true},
  };
  for (const auto& c : cases) {
    vault::remove(vault::AGENT_TOKEN);
    app->interp->eval({App::token_entry, "delete", "0", "end"});
    app->interp->eval({App::token_entry, "insert", "0", c.pasted});
    if (c.stored) {
      app->save_token();
      EXPECT_EQ(vault::load(vault::AGENT_TOKEN), json::Json(c.pasted));
      continue;
    }
    with_dialog("ok", [&] { app->save_token(); });
    EXPECT_EQ(dialog_title(), "Токен") << c.pasted;
    EXPECT_EQ(dialog_message(), "Токен агента содержит недопустимые символы") << c.pasted;
    EXPECT_FALSE(vault::load(vault::AGENT_TOKEN)) << c.pasted;
    EXPECT_EQ(app->interp->eval({App::token_entry, "get"}), c.pasted);  // left for the seller to fix
  }
}

// An error in a button's action or a timer never brings up Tk's English error box: it is
// logged on one line, and a Russian dialog with Russian buttons says where to look.
TEST_F(AppTest, ErrorsInActionsAndTimersShowARussianDialog) {
  make();
  std::vector<std::string> entries;
  int sink = log::add_sink([&](const std::string& e) { entries.push_back(e); });
  app->interp->command("kvitor_test_broken", [](const std::vector<std::string>&) -> std::string {
    throw std::runtime_error("cannot do it:\nsecond line");
  });
  app->interp->eval({"ttk::button", ".f.broken", "-command", "kvitor_test_broken"});
  struct Case { std::string name; std::function<void()> cause; std::string logged; } cases[] = {
      {"button", [&] { app->interp->eval_script("after 0 {.f.broken invoke}"); }, "cannot do it: second line"},
      {"binding", [&] {
         app->interp->eval_script("bind .f.broken <<Boom>> {error {no such thing}}; after 0 {event generate .f.broken <<Boom>>}");
       }, "no such thing"},
      {"timer", [&] { app->interp->after(0, [] { throw std::runtime_error("timer broke"); }); }, "timer broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    entries.clear();
    app->interp->eval({"set", "::dialog_title", ""});
    app->interp->eval({"answer_dialog", "ok"});
    c.cause();
    ASSERT_TRUE(pump_until([&] { return !dialog_title().empty(); }, 10s));
    EXPECT_EQ(dialog_title(), "Квитор — агент");
    EXPECT_EQ(dialog_message(), "Произошла внутренняя ошибка. Подробности — в журнале агента.");
    EXPECT_EQ(dialog_button(), "ОК");
    EXPECT_EQ(app->interp->eval({"winfo", "exists", ".bgerrorDialog"}), "0");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].find("Ошибка в окне агента\n" + c.logged), std::string::npos) << entries[0];
  }
  log::remove_sink(sink);
  // The window's own questions have Russian buttons too.
  with_dialog("no", [&] { app->quit(); });
  EXPECT_EQ(dialog_button(), "Нет");
}

// Tk would run the script of an Apple Event "do script" (macOS); the window refuses it.
TEST_F(AppTest, ScriptsSentByAppleEventsAreRefused) {
  make();
  auto script = test::make_temp_dir() / "script.tcl";
  std::ofstream(script) << "set ::ran file\n";
  app->interp->eval({"::tk::mac::DoScriptText", "set ::ran text"});
  app->interp->eval({"::tk::mac::DoScriptFile", script.string()});
  EXPECT_EQ(app->interp->eval({"info", "exists", "::ran"}), "0");
  std::filesystem::remove_all(script.parent_path());
}

TEST_F(AppTest, LoginWithoutTokenAsksForTheTokenFirst) {
  make(false, [&](Event&, std::function<void(const std::string&)>) -> json::Json {
    ++logins;
    return json::Json::object();
  });
  with_dialog("ok", [&] { app->start_login(); });
  EXPECT_EQ(dialog_title(), "Сначала токен");
  EXPECT_EQ(dialog_message(), "Сначала сохраните токен агента из кабинета Квитор.");
  EXPECT_EQ(logins, 0);
  EXPECT_FALSE(app->login_cancel);
}

TEST_F(AppTest, LoginStartThenCancelRestoresTheButtonSilently) {
  vault::save(vault::AGENT_TOKEN, "agent-token-0123456789");
  make(false, [&](Event& cancel, std::function<void(const std::string&)> progress) -> json::Json {
    ++logins;
    progress("Войдите в «Мой налог» в открывшемся окне браузера: телефон, капча, код из SMS.");
    while (!cancel.wait(50ms)) {
    }
    throw LoginError("Вход отменён");
  });
  app->hide();
  app->interp->eval({App::login_button, "invoke"});
  EXPECT_EQ(get(App::login_button), "Отменить вход");
  ASSERT_TRUE(pump_until([&] { return get(App::fns_label).find("Войдите в «Мой налог»") != std::string::npos; }));
  EXPECT_TRUE(app->worker->paused.is_set());
  // A status record during the login leaves the button alone.
  Status s;
  s.fns = "paused";
  app->_render(s);
  EXPECT_EQ(get(App::login_button), "Отменить вход");

  app->interp->eval({App::login_button, "invoke"});  // the second press cancels
  ASSERT_TRUE(pump_until([&] { return !app->login_cancel; }));
  EXPECT_EQ(get(App::login_button), "Войти в «Мой налог»");
  EXPECT_EQ(app->interp->eval({"winfo", "exists", ".__tk__messagebox"}), "0");  // no dialog
  update();
  EXPECT_EQ(app->interp->eval({"wm", "state", "."}), "normal");  // raised again
  EXPECT_EQ(logins, 1);
  ASSERT_TRUE(pump_until([&] { return !app->worker->paused.is_set(); }));
  EXPECT_TRUE(app->worker->wake.is_set());
}

TEST_F(AppTest, LoginFailuresShowTheirText) {
  vault::save(vault::AGENT_TOKEN, "agent-token-0123456789");
  struct Case { std::function<void()> fail; std::string message; } cases[] = {
      {[] { throw LoginError("Окно браузера закрыто до завершения входа"); }, "Окно браузера закрыто до завершения входа"},
      {[] { throw std::system_error(std::make_error_code(std::errc::permission_denied)); }, "Ошибка входа: system_error"},
  };
  for (const auto& c : cases) {
    make(false, [&](Event&, std::function<void(const std::string&)>) -> json::Json {
      c.fail();
      return {};
    });
    app->interp->eval({"answer_dialog", "ok"});
    app->start_login();
    ASSERT_TRUE(pump_until([&] { return !app->login_cancel; }));
    EXPECT_EQ(dialog_title(), "Вход в «Мой налог»");
    EXPECT_EQ(dialog_message(), c.message);
    ASSERT_TRUE(pump_until([&] { return !app->worker->paused.is_set(); }));
    app.reset();
  }
}

TEST_F(AppTest, SuccessfulLoginStoresTheSession) {
  vault::save(vault::AGENT_TOKEN, "agent-token-0123456789");
  make(false, [&](Event&, std::function<void(const std::string&)>) -> json::Json {
    return json::Json{{"token", "t"}, {"refresh_token", "r"}, {"device_id", "d"}, {"inn", "770100000001"}, {"created_at", 1}};
  });
  app->start_login();
  ASSERT_TRUE(pump_until([&] { return !app->login_cancel; }));
  auto session = vault::load(vault::SESSION);
  ASSERT_TRUE(session);
  EXPECT_EQ((*session)["inn"], "770100000001");
  EXPECT_EQ(app->interp->eval({"winfo", "exists", ".__tk__messagebox"}), "0");
  ASSERT_TRUE(pump_until([&] { return log_line(log_lines()).find("Вход в «Мой налог» выполнен, ИНН 770100000001") != std::string::npos; }));
}

// With its worker running: the worker's status records reach the window through the queue, a
// login pauses the worker, and its end wakes the worker for a cycle at once (ThreadSanitizer
// watches the three threads meet).
TEST_F(AppTest, RunningWorkerAndLoginMeetTheWindowThroughItsQueue) {
  test::FakeServer service;
  service.handle([](const httplib::Request&, httplib::Response& res) { test::reply(res, 503, "{}"); });
  auto pending = [&] { return service.requests("GET", "/api/agent/pending").size(); };
  vault::save(vault::AGENT_TOKEN, "agent-token-0123456789");
  std::atomic<bool> paused_during_login{false};
  app = std::make_unique<App>(false, service.url(), true, [&](Event&, std::function<void(const std::string&)>) {
    ++logins;
    paused_during_login = app->worker->paused.is_set();
    return json::Json{{"token", "t"}, {"refresh_token", "r"}, {"device_id", "d"}, {"inn", "770100000001"}, {"created_at", 1}};
  });
  // No session yet: the first cycle only sends its heartbeat.
  ASSERT_TRUE(pump_until([&] { return get(App::fns_label) == "● Нужно войти в «Мой налог»"; }));
  EXPECT_EQ(pending(), 0u);
  app->start_login();
  ASSERT_TRUE(pump_until([&] { return !app->login_cancel; }));
  EXPECT_EQ(logins, 1);
  EXPECT_TRUE(paused_during_login);
  EXPECT_TRUE(vault::load(vault::SESSION));
  // Well before the 30 s interval, the cycle that resume() asked for uses the new session.
  EXPECT_TRUE(pump_until([&] { return get(App::work_label).find("Сервер ответил 503") != std::string::npos; }, 20s));
  EXPECT_GE(pending(), 1u);
}

// A libcurl that cannot verify certificates: the agent starts, its window says why it does no
// work, and nothing goes out (the worker's first cycle would have asked for the pending list).
TEST_F(AppTest, AnUnsafeLibcurlIsShownInTheWindowAndCarriesNothing) {
  test::FakeServer service;
  service.handle([](const httplib::Request&, httplib::Response& res) { test::reply(res, 200, "{}"); });
  vault::save(vault::AGENT_TOKEN, "agent-token-0123456789");
  test::curl_shim::Refuse unsafe({CURLOPT_SSL_VERIFYPEER});
  ASSERT_NE(http::library_problem(), "");
  ASSERT_NO_THROW(app = std::make_unique<App>(false, service.url(), true));
  EXPECT_TRUE(pump_until([&] { return get(App::work_label).find(LIBRARY_UNSAFE_TEXT) != std::string::npos; }, 5s))
      << get(App::work_label);
  settle();
  EXPECT_TRUE(service.requests().empty());
}

// The window's thread sleeps while the queue is empty (no Tcl timer, and its event loop serves
// nothing at all) and an event put from another thread is on screen at once; a burst of
// entries from another thread arrives whole and in order.
TEST_F(AppTest, AnEventFromAnotherThreadIsOnScreenAtOnceWithNothingPolling) {
  own_display.emplace();
  app = std::make_unique<App>(false, "http://127.0.0.1:9", false);  // without the dialog helper's timer
  settle();  // the X server's late answers to the window's first mapping
  EXPECT_EQ(app->interp->eval({"after", "info"}), "");
  const Tcl_ThreadId window_thread = Tcl_GetCurrentThread();
  std::vector<double> delays;
  for (int round = 0; round < 5; ++round) {
    const bool ok = round % 2 == 0;
    const std::string expected = ok ? "● Связь с Квитор есть" : "● Нет связи с kvitor.ru — чеки подождут в очереди";
    std::atomic<bool> put{false}, shown{false};
    std::chrono::steady_clock::time_point put_at;
    int served_before_put = 0;
    std::thread other([&] {
      std::this_thread::sleep_for(round == 0 ? 500ms : 50ms);
      Status s;
      s.server = ok ? "ok" : "offline";
      put_at = std::chrono::steady_clock::now();
      put = true;
      app->events->put({"status", s, ""});
      // Should the put not wake the loop, this does after 5 s: the test then fails, not hangs.
      for (int i = 0; i < 100 && !shown; ++i) std::this_thread::sleep_for(50ms);
      if (shown) return;
      auto* nudge = static_cast<Tcl_Event*>(static_cast<void*>(ckalloc(sizeof(Tcl_Event))));
      nudge->proc = [](Tcl_Event*, int) { return 1; };
      Tcl_ThreadQueueEvent(window_thread, nudge, TCL_QUEUE_TAIL);
      Tcl_ThreadAlert(window_thread);
    });
    while (get(App::server_label) != expected) {
      Tcl_DoOneEvent(TCL_ALL_EVENTS);  // as the main loop: blocks until it has served something
      if (!put) ++served_before_put;
    }
    update_idletasks();  // drawn
    auto at = std::chrono::steady_clock::now();
    shown = true;
    other.join();
    delays.push_back(std::chrono::duration<double, std::milli>(at - put_at).count());
    EXPECT_EQ(served_before_put, 0) << "round " << round;
    settle();  // the X server's answers to this round's drawing, before the next quiet time
  }
  std::vector<double> sorted = delays;
  std::sort(sorted.begin(), sorted.end());
  // ThreadSanitizer slows every step several times over (its run shares the machine with the
  // background builds): there the bound only catches a wake-up that never comes.
#ifdef __SANITIZE_THREAD__
  constexpr double bound_ms = 250.0;
#else
  constexpr double bound_ms = 50.0;
#endif
  EXPECT_LE(sorted[sorted.size() / 2], bound_ms) << "delays (ms): " << ::testing::PrintToString(delays);

  std::thread([] {
    for (int i = 1; i <= 100; ++i) log::info("Запись " + std::to_string(i));
  }).join();
  ASSERT_TRUE(pump_until([&] { return log_line(log_lines()) .find("Запись 100") != std::string::npos; }));
  int last = log_lines();
  for (int i = 1; i <= 100; ++i)
    EXPECT_NE(log_line(last - 100 + i).find("Запись " + std::to_string(i)), std::string::npos) << i;
}

// A modal dialog runs a nested event loop; events put meanwhile still reach the window, whether a
// button opened the dialog or the queue's own handling did (a failed login's warning).
TEST_F(AppTest, EventsReachTheWindowWhileAModalDialogIsOpen) {
  struct Case {
    const char* name;
    const char* button;
    std::function<void()> open;
  } cases[] = {
      {"the close question", "no", [&] { app->interp->eval_script("after 0 kvitor_quit"); }},
      {"a failed login's warning", "ok",
       [&] { app->events->put({"login_done", std::nullopt, "Окно браузера закрыто до завершения входа"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    std::atomic<bool> dialog_open{false};
    app->interp->command("note_dialog_open", [&](const std::vector<std::string>&) {
      dialog_open = true;
      return std::string();
    });
    // Answers the dialog once the status put from another thread shows behind it.
    app->interp->eval_script(R"(
      proc watch_dialog {button expected} {
        if {[winfo exists .__tk__messagebox.$button]} {
          note_dialog_open
          if {[.f.conn.status cget -text] eq $expected} {
            set ::seen_in_dialog 1
            .__tk__messagebox.$button invoke
            return
          }
        }
        after 20 [list watch_dialog $button $expected]
      }
      set ::seen_in_dialog 0
    )");
    app->interp->eval({"watch_dialog", c.button, "● Связь с Квитор есть"});
    std::thread other([&] {
      for (int i = 0; i < 500 && !dialog_open; ++i) std::this_thread::sleep_for(20ms);
      Status s;
      s.server = "ok";
      app->events->put({"status", s, ""});
    });
    c.open();
    bool seen = pump_until([&] { return var("::seen_in_dialog") == "1"; });
    other.join();
    EXPECT_TRUE(dialog_open);
    EXPECT_TRUE(seen);
    ASSERT_TRUE(pump_until([&] { return app->interp->eval({"winfo", "exists", ".__tk__messagebox"}) == "0"; }));
    EXPECT_EQ(app->interp->eval({"winfo", "exists", "."}), "1");  // "no" to the close question
    app.reset();
  }
}

// A status record that repeats the last one changes nothing on screen and is not queued, as it
// would only wake the window; after a login's progress text it is, as it replaces that text.
TEST_F(AppTest, RepeatedStatusRecordsAreQueuedOnlyToReplaceAProgressText) {
  vault::save(vault::AGENT_TOKEN, "agent-token-0123456789");
  make(false, [&](Event& cancel, std::function<void(const std::string&)> progress) -> json::Json {
    progress("Войдите в «Мой налог» в открывшемся окне браузера");
    while (!cancel.wait(50ms)) {
    }
    throw LoginError("Вход отменён");
  });
  ASSERT_TRUE(pump_until([&] { return app->events->size() == 0; }));  // the start's log line
  Status s;
  s.server = "ok";
  s.fns = "ok";
  s.inn = "7701";
  app->worker->on_status(s);
  app->worker->on_status(s);
  EXPECT_EQ(app->events->size(), 1u);
  s.last_check = 1000;
  app->worker->on_status(s);
  EXPECT_EQ(app->events->size(), 2u);
  ASSERT_TRUE(pump_until([&] { return app->events->size() == 0; }));
  EXPECT_EQ(get(App::fns_label), "● Вход выполнен, ИНН 7701");

  app->start_login();
  ASSERT_TRUE(pump_until([&] { return get(App::fns_label).find("Войдите в «Мой налог»") != std::string::npos; }));
  app->worker->on_status(s);  // the same record as before the login
  ASSERT_TRUE(pump_until([&] { return get(App::fns_label) == "● Вход выполнен, ИНН 7701"; }));
  app->worker->on_status(s);
  EXPECT_EQ(app->events->size(), 0u);
  app->login_cancel->set();
  ASSERT_TRUE(pump_until([&] { return !app->login_cancel; }));
}

TEST_F(AppTest, LogoutAsksFirst) {
  vault::save(vault::SESSION, json::Json{{"token", "t"}, {"refresh_token", "r"}, {"device_id", "d"}, {"inn", "770100000001"}});
  make();
  with_dialog("no", [&] { app->logout(); });
  EXPECT_EQ(dialog_title(), "Выйти");
  EXPECT_TRUE(vault::load(vault::SESSION));
  EXPECT_FALSE(app->worker->wake.is_set());
  with_dialog("yes", [&] { app->logout(); });
  EXPECT_FALSE(vault::load(vault::SESSION));
  EXPECT_TRUE(app->worker->wake.is_set());
}

TEST_F(AppTest, MinimizedHidesOnlyWhenSetUp) {
  // Read before the first update: without a window manager the X server ignores iconify and
  // Tk would soon report the window as mapped anyway.
  make(true);
  EXPECT_EQ(app->interp->eval({"wm", "state", "."}), "normal");
  app.reset();
  vault::save(vault::AGENT_TOKEN, "agent-token-0123456789");
  make(true);
  EXPECT_EQ(app->interp->eval({"wm", "state", "."}), "normal");  // no session yet
  app.reset();
  json::Json session{{"token", "t"}, {"refresh_token", "r"}, {"device_id", "d"}, {"inn", "770100000001"}};
  vault::save(vault::SESSION, json::Json{{"token", "t\r\nX-Injected: 1"}, {"refresh_token", "r"}, {"device_id", "d"},
                                         {"inn", "770100000001"}});
  make(true);
  EXPECT_EQ(app->interp->eval({"wm", "state", "."}), "normal");  // a session that fails its checks is none
  app.reset();
  vault::save(vault::SESSION, session);
  make(true);
  EXPECT_EQ(app->interp->eval({"wm", "state", "."}), "iconic");
  app->show();
  EXPECT_EQ(app->interp->eval({"wm", "state", "."}), "normal");
}

TEST_F(AppTest, SleepSettingIsSavedAndAppliedOrLeftAlone) {
  test::Logind logind(home.path());
  test::ScopedEnv with_logind("DBUS_SYSTEM_BUS_ADDRESS", logind.address());
  make();
  app->interp->eval({".f.work.nosleep", "invoke"});  // untick
  EXPECT_EQ(load_settings()["no_sleep"], false);
  EXPECT_FALSE(app->sleep_guard.active);
  EXPECT_TRUE(logind.wait_for(0));
  app->interp->eval({".f.work.nosleep", "invoke"});
  EXPECT_EQ(load_settings()["no_sleep"], true);
  EXPECT_TRUE(app->sleep_guard.active);
  EXPECT_TRUE(logind.wait_for(1));
  // A settings file that cannot be written: the guard and the box keep their state.
  std::filesystem::remove(settings_file());
  std::filesystem::create_directory(settings_file());
  app->interp->eval({".f.work.nosleep", "invoke"});
  EXPECT_TRUE(app->sleep_guard.active);
  EXPECT_EQ(var(App::no_sleep_var), "1");
  EXPECT_EQ(logind.inhibitors().size(), 1u);
}

// Without systemd-logind the box does not pretend: unticked, greyed out, and saying why.
TEST_F(AppTest, SleepBoxSaysSoWhenTheSystemHasNoGuard) {
  save_settings(json::Json{{"no_sleep", false}});
  make();
  EXPECT_EQ(var(App::no_sleep_var), "0");
  app->interp->eval({".f.work.nosleep", "invoke"});  // tick: this test's system bus does not exist
  EXPECT_FALSE(app->sleep_guard.active);
  EXPECT_EQ(var(App::no_sleep_var), "0");
  EXPECT_EQ(app->interp->eval({".f.work.nosleep", "instate", "disabled"}), "1");
  EXPECT_EQ(get(".f.work.nosleep"), "Не давать компьютеру засыпать — недоступно в этой системе (причина в журнале)");
  app->_drain();
  std::string log = app->interp->eval({App::log_text, "get", "1.0", "end"});
  EXPECT_NE(log.find("Запрет сна недоступен: нет системной шины D-Bus"), std::string::npos) << log;
}

TEST_F(AppTest, AutostartBoxWritesAndRemovesTheDesktopEntry) {
  std::filesystem::path entry = _autostart_file();
  make();
  EXPECT_EQ(var(App::autostart_var), "0");
  app->interp->eval({".f.work.autostart", "invoke"});
  EXPECT_EQ(var(App::autostart_var), "1");
  EXPECT_TRUE(std::filesystem::exists(entry));
  app->interp->eval({".f.work.autostart", "invoke"});
  EXPECT_EQ(var(App::autostart_var), "0");
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Where it cannot be written, a warning, and the box shows what the system has.
  std::filesystem::create_directories(entry.parent_path().parent_path());
  std::filesystem::remove_all(entry.parent_path());
  std::ofstream(entry.parent_path()) << "a file where the folder should be";
  with_dialog("ok", [&] { app->interp->eval({".f.work.autostart", "invoke"}); });
  EXPECT_EQ(dialog_title(), "Автозапуск");
  EXPECT_EQ(dialog_message().rfind("Не удалось изменить автозапуск: ", 0), 0u) << dialog_message();
  EXPECT_EQ(var(App::autostart_var), "0");
}

TEST_F(AppTest, QuitAsksThenStopsEverything) {
  make();
  with_dialog("no", [&] { app->quit(); });
  EXPECT_EQ(dialog_title(), "Закрыть");
  EXPECT_EQ(app->interp->eval({"winfo", "exists", "."}), "1");
  EXPECT_FALSE(app->worker->stopped.is_set());
  with_dialog("yes", [&] { app->quit(); });
  EXPECT_TRUE(app->worker->stopped.is_set());
  EXPECT_FALSE(app->sleep_guard.active);
  EXPECT_EQ(app->interp->eval({"info", "commands", "."}), "");  // the main window is gone
}

// Closing the agent while the seller logs in: the browser (Debian's Chromium, visible) is closed
// and its profile, with the cabinet's cookies, removed before the window goes.
TEST_F(AppTest, ClosingDuringALoginLeavesNoProfileBehind) {
  test::ScopedEnv browsers{"KVITOR_BROWSERS_PATH", std::string("0")};
  test::ScopedEnv flags{"KVITOR_BROWSER_TEST_FLAGS", std::string("1")};
  test::Sandbox sandbox;
  test::ScopedEnv npd{"NPD_BASE_URL", sandbox.npd_url()};
  const auto profile = browser_profile_dir();
  auto browsers_running = [&] {
    int n = 0;
    for (const auto& p : test::processes())
      if (p.cmdline.find(profile.string()) != std::string::npos && p.state != 'Z') ++n;
    return n;
  };
  vault::save(vault::AGENT_TOKEN, "agent-token-0123456789");
  make();  // the real browser login
  app->start_login();
  ASSERT_TRUE(pump_until([&] { return get(App::fns_label).find("Войдите в «Мой налог»") != std::string::npos; }, 90s))
      << get(App::fns_label);
  ASSERT_TRUE(std::filesystem::exists(profile));
  ASSERT_GT(browsers_running(), 0);

  auto asked = std::chrono::steady_clock::now();
  with_dialog("yes", [&] { app->quit(); });
  EXPECT_LT(std::chrono::steady_clock::now() - asked, App::LOGIN_END_WAIT + 15s);  // the answer and the wait
  EXPECT_EQ(app->interp->eval({"info", "commands", "."}), "");
  EXPECT_FALSE(std::filesystem::exists(profile)) << "the login profile outlived the agent";
  EXPECT_TRUE(test::eventually([&] { return browsers_running() == 0; }, 10s)) << "a browser process survived";
  EXPECT_EQ(sandbox.state()["logins"], 0);
}

int main(int argc, char** argv) {
  tk::find_executable(argv[0]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
