/*
 * Turns the argument list into an Options record, then works out the service address of this run
 * and whether it and the NPD address may carry tokens. A usage error is not thrown: it ends
 * parsing and stays in `error`, so the caller has to look there before using the other fields.
 * Both address functions treat an empty "--server" as not given.
 */
#include "agent/cli.h"

#include "agent/fns.h"
#include "agent/paths.h"
#include "agent/server.h"
#include "platform/http.h"
#include "platform/text.h"

namespace kvitor {

Options parse_command_line(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--minimized") {
      o.minimized = true;
    } else if (a == "--self-test") {
      o.self_test = true;
    } else if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "--server") {
      // A following option is not an address: "--server --minimized" lacks its value.
      if (i + 1 >= args.size() || args[i + 1].rfind("--", 0) == 0) {
        o.error = "--server: нужен адрес сервера";
        return o;
      }
      // Stepping `i` here keeps the value from being read as an option in the next round. A
      // repeated "--server" overwrites the earlier one.
      o.server = args[++i];
    } else if (a.rfind("--server=", 0) == 0) {
      // Nine is the length of "--server=", so "--server=" alone gives an empty string, not a usage
      // error.
      o.server = a.substr(9);
    }
  }
  return o;
}

std::string usage_text(const std::string& program) {
  return "usage: " + program + " [-h] [--minimized] [--server SERVER] [--self-test]\n\n"
         "Квитор — агент\n\n"
         "options:\n"
         "  -h, --help         показать эту справку и выйти\n"
         "  --minimized        запуститься свёрнутым, если агент уже настроен\n"
         "  --server SERVER    адрес сервиса Квитор для этого запуска\n"
         "  --self-test        проверить Tcl/Tk, хранилище секретов и браузеры, вывести отчёт JSON\n";
}

std::string configured_server(const Options& options) {
  return options.server && !options.server->empty() ? *options.server : DEFAULT_SERVER();
}

std::string unsafe_address(const Options& options) {
  std::string server = configured_server(options);
  // The condition repeats configured_server()'s; if the two drift apart, the message blames the
  // wrong setting.
  std::string server_source = options.server && !options.server->empty() ? "--server"
                              : env("KVITOR_URL")                        ? "KVITOR_URL"
                                                                         : "KVITOR_SERVICE_ORIGIN";
  std::string npd = NPD();
  std::string npd_source = env("NPD_BASE_URL") ? "NPD_BASE_URL" : "KVITOR_NPD_ORIGIN";
  for (const auto& [url, source] : {std::pair{server, server_source}, std::pair{npd, npd_source}}) {
    if (http::credentials_safe(url)) continue;
    return "Адрес в " + source + " не подходит: «" + text::one_line(url, 200) +
           "». Токены передаются только по https:// или по http:// на этот же компьютер "
           "(localhost, 127.0.0.1, [::1]).";
  }
  return "";
}

}  // namespace kvitor
