// Квитор — агент: entry point.
#include "agent/app.h"
#include "agent/cli.h"
#include "agent/icon.h"
#include "agent/paths.h"
#include "agent/self_test.h"
#include "agent/server.h"
#include "agent/system.h"
#include "platform/browser.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/tk.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);  // a browser that goes away must not take the agent with it
#endif
  kvitor::http::global_init();
  std::vector<std::string> args(argv + 1, argv + argc);
  kvitor::Options options = kvitor::parse_command_line(args);
  std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "kvitor-agent";
  if (options.help) {
    std::cout << kvitor::usage_text(program);
    return 0;
  }
  if (!options.error.empty()) {
    std::cerr << kvitor::usage_text(program) << program << ": error: " << options.error << "\n";
    return 2;
  }

  kvitor::browser::apply_browsers_location();
  kvitor::tk::find_executable(argc > 0 ? argv[0] : "kvitor-agent");

  if (options.self_test) {
    try {
      kvitor::tk::exit_now(kvitor::self_test());
    } catch (const std::exception& e) {
      std::cerr << "self-test: " << e.what() << "\n";
      kvitor::tk::exit_now(1);
    }
  }

  try {
    if (!kvitor::single_instance()) {
      auto interp = kvitor::tk::Interp::create(true, "kvitor-agent");
      kvitor::set_window_icon(*interp);  // the message box's own window and taskbar button
      interp->eval({"wm", "withdraw", "."});
      interp->eval({"tk_messageBox", "-icon", "info", "-type", "ok", "-title", "Квитор — агент", "-message",
                    "Агент уже запущен. Его окно открывается по значку в Dock / на панели задач."});
      kvitor::tk::exit_now(0);
    }
    kvitor::mac_clear_quarantine();
    std::string server = options.server && !options.server->empty() ? *options.server : kvitor::DEFAULT_SERVER();
    kvitor::App app(options.minimized, server);
    app.run();
  } catch (const kvitor::tk::TkError& e) {
    std::cerr << "kvitor-agent: " << e.what() << "\n";
    kvitor::tk::exit_now(1);
  } catch (const std::exception& e) {
    kvitor::log::error("Агент не запустился", e.what());
    std::cerr << "kvitor-agent: " << e.what() << "\n";
    kvitor::tk::exit_now(1);
  }
  // Background threads are not waited for: the process ends here.
  kvitor::tk::exit_now(0);
}
