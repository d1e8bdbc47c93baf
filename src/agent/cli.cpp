#include "agent/cli.h"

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
      o.server = args[++i];
    } else if (a.rfind("--server=", 0) == 0) {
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

}  // namespace kvitor
