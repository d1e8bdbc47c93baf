// Квитор — агент: entry point.
#include "agent/app.h"
#include "agent/cli.h"
#include "agent/icon.h"
#include "agent/paths.h"
#include "agent/self_test.h"
#include "agent/system.h"
#include "platform/browser.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/tk.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// stdio, not iostreams: the streams' set-up would keep locale pages in an idle agent's memory.
void say(std::FILE* to, const std::string& text) { std::fputs(text.c_str(), to); }

// A message box over a hidden main window, for the moments before the agent's own window.
// Throws tk::TkError without a display.
void message_box(const char* icon, const std::string& message) {
  auto interp = kvitor::tk::Interp::create(true, "kvitor-agent");
  interp->dialog_locale("ru");
  kvitor::set_window_icon(*interp);  // the message box's own window and taskbar button
  interp->eval({"wm", "withdraw", "."});
  interp->eval({"tk_messageBox", "-icon", icon, "-type", "ok", "-title", "Квитор — агент", "-message", message});
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  std::signal(SIGPIPE, SIG_IGN);  // a browser that goes away must not take the agent with it
#endif
  kvitor::http::global_init();
  std::vector<std::string> args(argv + 1, argv + argc);
  kvitor::Options options = kvitor::parse_command_line(args);
  std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "kvitor-agent";
  if (options.help) {
    say(stdout, kvitor::usage_text(program));
    return 0;
  }
  if (!options.error.empty()) {
    say(stderr, kvitor::usage_text(program) + program + ": error: " + options.error + "\n");
    return 2;
  }

  kvitor::browser::apply_browsers_location();
  kvitor::tk::find_executable(argc > 0 ? argv[0] : "kvitor-agent");

  if (options.self_test) {
    try {
      kvitor::tk::exit_now(kvitor::self_test());
    } catch (const std::exception& e) {
      say(stderr, std::string("self-test: ") + e.what() + "\n");
      kvitor::tk::exit_now(1);
    }
  }

  // Refused like a usage error: on standard error, and in a box where there is no console.
  if (std::string problem = kvitor::unsafe_address(options); !problem.empty()) {
    say(stderr, program + ": " + problem + "\n");
    try {
      message_box("error", problem);
    } catch (const kvitor::tk::TkError&) {
      // No display: standard error has it.
    }
    kvitor::tk::exit_now(2);
  }

  try {
    if (!kvitor::single_instance()) {
      message_box("info", "Агент уже запущен. Его окно открывается по значку в Dock / на панели задач.");
      kvitor::tk::exit_now(0);
    }
    // Only the instance holding the lock may touch it: a browser profile left by a crash or by
    // closing during a login still holds «Мой налог»'s cookies.
    kvitor::files::remove_tree(kvitor::browser_profile_dir());
    kvitor::mac_clear_quarantine();
    kvitor::App app(options.minimized, kvitor::configured_server(options));
    app.run();
    // The window is gone: end now, without waiting for a cycle or a login in progress (the
    // worker and the login thread hold no state that a later start cannot take up again).
    kvitor::tk::exit_now(0);
  } catch (const kvitor::tk::TkError& e) {
    say(stderr, std::string("kvitor-agent: ") + e.what() + "\n");
    kvitor::tk::exit_now(1);
  } catch (const std::exception& e) {
    kvitor::log::error("Агент не запустился", kvitor::text::one_line(e.what()));
    say(stderr, std::string("kvitor-agent: ") + e.what() + "\n");
    // Started from a shortcut or at login (on Windows always, it has no console), nobody reads
    // standard error: the seller learns why in a box.
    bool told = dynamic_cast<const kvitor::UnusableDataDir*>(&e) != nullptr;
    try {
      message_box("error", told ? e.what() : "Агент не запустился: " + kvitor::text::one_line(e.what()));
    } catch (const std::exception&) {
      // No display: standard error has it.
    }
    kvitor::tk::exit_now(1);
  }
}
