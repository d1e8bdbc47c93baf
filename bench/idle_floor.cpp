// The floor that idle_bench compares the agent with: the least a program of this design can
// hold while idle. It initialises Debian's libcurl, starts one thread that only waits, and shows
// through platform/tk a Tk window with the agent's widgets and texts, then sits in Tk's event
// loop. It has no worker, no event pump, no logging and no vault. Prints "ready" once the window
// is drawn; ends on SIGTERM. It links only the platform library, so it loads the same shared
// libraries as the agent and nothing else.
#include "platform/http.h"
#include "platform/sync.h"
#include "platform/tk.h"

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

using namespace kvitor;

namespace {

void build(tk::Interp& tk) {
  auto tcl = [&](std::initializer_list<std::string> words) { tk.eval(words); };
  const std::string x = "14", y = "6";
  tcl({"wm", "title", ".", "Квитор — агент"});
  tcl({"wm", "minsize", ".", "520", "560"});
  tcl({"ttk::frame", ".f", "-padding", "6"});
  tcl({"pack", ".f", "-fill", "both", "-expand", "1"});
  tcl({"ttk::label", ".f.title", "-text", "Квитор — агент", "-font", "TkDefaultFont 16 bold"});
  tcl({"pack", ".f.title", "-anchor", "w", "-padx", x, "-pady", y});
  tcl({"ttk::label", ".f.intro", "-text",
       "Выпускает чеки в «Мой налог» с этого компьютера. Вход в «Мой налог» хранится только здесь и на "
       "сервер не передаётся.",
       "-wraplength", "480", "-foreground", "gray"});
  tcl({"pack", ".f.intro", "-anchor", "w", "-padx", x});
  // The update notice exists but is not shown, as in the agent.
  tcl({"frame", ".f.update", "-background", "#fff4d6", "-padx", "10", "-pady", "6"});
  tcl({"label", ".f.update.text", "-text", "", "-background", "#fff4d6", "-foreground", "#5c4400", "-justify",
       "left", "-anchor", "w", "-wraplength", "360"});
  tcl({"pack", ".f.update.text", "-side", "left", "-fill", "both", "-expand", "1"});
  tcl({"ttk::button", ".f.update.download", "-text", "Скачать"});
  tcl({"pack", ".f.update.download", "-side", "right"});

  tcl({"ttk::labelframe", ".f.conn", "-text", "1. Подключение к кабинету Квитор", "-padding", "10"});
  tcl({"pack", ".f.conn", "-fill", "x", "-padx", x, "-pady", y});
  tcl({"ttk::label", ".f.conn.status", "-text", "● Связь с Квитор есть", "-foreground", "green", "-anchor", "w"});
  tcl({"pack", ".f.conn.status", "-anchor", "w"});
  tcl({"ttk::frame", ".f.conn.row"});
  tcl({"pack", ".f.conn.row", "-fill", "x", "-pady", "6 0"});
  tcl({"ttk::entry", ".f.conn.row.token", "-show", "•"});
  tcl({"pack", ".f.conn.row.token", "-side", "left", "-fill", "x", "-expand", "1"});
  tcl({"ttk::button", ".f.conn.row.save", "-text", "Сохранить токен"});
  tcl({"pack", ".f.conn.row.save", "-side", "left", "-padx", "6 0"});
  tcl({"ttk::label", ".f.conn.link", "-text", "Где взять токен: кабинет kvitor.ru/app → «Получить токен»",
       "-foreground", "#1a5fb4", "-cursor", "hand2"});
  tcl({"pack", ".f.conn.link", "-anchor", "w", "-pady", "4 0"});

  tcl({"ttk::labelframe", ".f.npd", "-text", "2. Вход в «Мой налог»", "-padding", "10"});
  tcl({"pack", ".f.npd", "-fill", "x", "-padx", x, "-pady", y});
  tcl({"ttk::label", ".f.npd.status", "-text", "● Вход выполнен, ИНН 770000000001", "-foreground", "green",
       "-anchor", "w"});
  tcl({"pack", ".f.npd.status", "-anchor", "w"});
  tcl({"ttk::frame", ".f.npd.row"});
  tcl({"pack", ".f.npd.row", "-fill", "x", "-pady", "6 0"});
  tcl({"ttk::button", ".f.npd.row.login", "-text", "Войти заново"});
  tcl({"pack", ".f.npd.row.login", "-side", "left"});
  tcl({"ttk::button", ".f.npd.row.logout", "-text", "Выйти и удалить сессию"});
  tcl({"pack", ".f.npd.row.logout", "-side", "left", "-padx", "6 0"});

  tcl({"ttk::labelframe", ".f.work", "-text", "3. Работа", "-padding", "10"});
  tcl({"pack", ".f.work", "-fill", "x", "-padx", x, "-pady", y});
  tcl({"ttk::label", ".f.work.status", "-text",
       "Последняя проверка: 12:00:00\nВыпущено сегодня: 3\nПоследний чек: 1500.0 ₽ в 12:00", "-justify", "left",
       "-anchor", "w"});
  tcl({"pack", ".f.work.status", "-anchor", "w"});
  tcl({"ttk::frame", ".f.work.row"});
  tcl({"pack", ".f.work.row", "-fill", "x", "-pady", "6 0"});
  tcl({"ttk::button", ".f.work.row.check", "-text", "Проверить очередь сейчас"});
  tcl({"pack", ".f.work.row.check", "-side", "left"});
  tcl({"set", "::autostart", "0"});
  tcl({"ttk::checkbutton", ".f.work.autostart", "-text", "Запускать при входе в систему", "-variable",
       "::autostart"});
  tcl({"pack", ".f.work.autostart", "-anchor", "w", "-pady", "6 0"});
  tcl({"set", "::no_sleep", "1"});
  tcl({"ttk::checkbutton", ".f.work.nosleep", "-text", "Не давать компьютеру засыпать, пока агент работает",
       "-variable", "::no_sleep"});
  tcl({"pack", ".f.work.nosleep", "-anchor", "w"});

  tcl({"ttk::frame", ".f.bottom"});
  tcl({"pack", ".f.bottom", "-side", "bottom", "-fill", "x", "-padx", x, "-pady", "0 8"});
  tcl({"ttk::label", ".f.bottom.version", "-text", "Версия 1.0.1", "-foreground", "gray"});
  tcl({"pack", ".f.bottom.version", "-side", "left"});
  tcl({"ttk::button", ".f.bottom.close", "-text", "Закрыть программу"});
  tcl({"pack", ".f.bottom.close", "-side", "right"});
  tcl({"ttk::button", ".f.bottom.hide", "-text", "Свернуть"});
  tcl({"pack", ".f.bottom.hide", "-side", "right", "-padx", "0 6"});

  tcl({"ttk::labelframe", ".f.log", "-text", "Журнал", "-padding", "6"});
  tcl({"pack", ".f.log", "-fill", "both", "-expand", "1", "-padx", x, "-pady", y});
  tcl({"text", ".f.log.text", "-height", "8", "-wrap", "word", "-font", "TkFixedFont 10"});
  tcl({"pack", ".f.log.text", "-fill", "both", "-expand", "1"});
  tcl({".f.log.text", "insert", "end", "01.01 12:00:00  Агент 1.0.1 запущен\n"});
  tcl({".f.log.text", "configure", "-state", "disabled"});
}

}  // namespace

int main(int, char** argv) {
  http::global_init();
  // One thread that waits, as the agent's worker does between cycles.
  auto never = std::make_shared<Event>();
  std::thread([never] { never->wait(); }).detach();
  tk::find_executable(argv[0]);
  try {
    auto interp = tk::Interp::create(true, "idle-floor");
    build(*interp);
    interp->eval({"update"});
    std::printf("ready\n");
    std::fflush(stdout);
    interp->main_loop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "idle_floor: %s\n", e.what());
    tk::exit_now(1);
  }
  tk::exit_now(0);
}
