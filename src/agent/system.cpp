// The platform-independent parts of the operating-system integration.
#include "agent/system.h"

#include "agent/paths.h"
#include "agent/server.h"

#include <map>

namespace kvitor {
namespace {

// Copied byte by byte, which works whether u8string yields char or char8_t.
std::string utf8(const fs::path& p) {
  auto u8 = p.u8string();
  return std::string(u8.begin(), u8.end());
}

// As Core Foundation's writer escapes: only these three, quotes and non-ASCII as they are.
std::string xml_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string string_element(const std::string& text, const std::string& indent) {
  return indent + "<string>" + xml_escape(text) + "</string>\n";
}

}  // namespace

std::vector<std::string> executable_command() { return {utf8(executable_path()), "--minimized"}; }

std::string launch_label(const std::string& host) {
  std::vector<std::string> parts;
  // Setting dot to the size at the last part makes start size + 1, which ends the loop. For
  // "kvitor.ru", start goes 0, 7, 10. Empty parts are skipped, so a trailing or doubled dot leaves
  // no gap in the label.
  for (std::size_t start = 0; start <= host.size();) {
    std::size_t dot = host.find('.', start);
    if (dot == std::string::npos) dot = host.size();
    if (dot > start) parts.push_back(host.substr(start, dot - start));
    start = dot + 1;
  }
  std::string label;
  // Each part brings its own dot, so an empty host gives plain "agent".
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) label += *it + ".";
  return label + "agent";
}

std::string LABEL() { return launch_label(service_host()); }

fs::path _mac_plist() { return home_dir() / "Library" / "LaunchAgents" / utf8_path(LABEL() + ".plist"); }

// The layout of Core Foundation's XML writer: one element a line, a tab per level, keys in
// code-unit order (std::map's order for these ASCII keys).
std::string mac_plist(const std::string& label, const std::vector<std::string>& program_arguments) {
  // The values are finished XML with indent and line break, already escaped by string_element; the
  // loop below must not escape them again.
  std::map<std::string, std::string> dict;
  dict["Label"] = string_element(label, "\t");
  dict["ProcessType"] = string_element("Interactive", "\t");
  std::string array;
  if (program_arguments.empty()) {
    array = "\t<array/>\n";
  } else {
    array = "\t<array>\n";
    for (const auto& a : program_arguments) array += string_element(a, "\t\t");
    array += "\t</array>\n";
  }
  dict["ProgramArguments"] = array;
  dict["RunAtLoad"] = "\t<true/>\n";

  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  for (const auto& [key, value] : dict) out += "\t<key>" + xml_escape(key) + "</key>\n" + value;
  out += "</dict>\n</plist>\n";
  return out;
}

std::string run_value(const std::vector<std::string>& command) {
  std::string out;
  for (const auto& part : command) {
    if (!out.empty()) out += ' ';
    // The quotes keep a path with blanks together as one argument.
    out += '"' + part + '"';
  }
  return out;
}

// Writing, deleting and checking the entry all take the path from here, so they act on the same
// file.
fs::path _autostart_file() {
  fs::path config;
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && utf8_path(*xdg).is_absolute()) {
    config = utf8_path(*xdg);  // the base directory rules: a relative value is ignored
  } else {
    config = home_dir() / ".config";
  }
  return config / "autostart" / utf8_path(LABEL() + ".desktop");
}

// Works in two layers, and their order matters: first each argument is quoted, then the joined
// line is escaped as a key-file value. A backslash in an argument therefore becomes two inside the
// quotes and four in the result, and a dollar sign ends up behind two backslashes.
std::string desktop_exec(const std::vector<std::string>& command) {
  static const char* const reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string line;
  for (const auto& part : command) {
    std::string arg;
    for (char c : part) arg += c == '%' ? std::string("%%") : std::string(1, c);  // not a field code
    // "%" is not in the reserved set, so "50%" becomes 50%% without quotes. An empty argument must
    // be quoted or it would vanish from the line.
    if (arg.empty() || arg.find_first_of(reserved) != std::string::npos) {
      std::string quoted = "\"";
      for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
      }
      arg = quoted + '"';
    }
    if (!line.empty()) line += ' ';
    line += arg;
  }
  // The key file's own escapes come on top of the quoting: a value is one line.
  std::string value;
  for (char c : line) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

// desktop_exec leaves no raw line break in its value, so a command cannot add keys of its own to
// the entry.
std::string autostart_entry(const std::vector<std::string>& command) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Квитор — агент\n"
         "Comment=Выпускает чеки в «Мой налог» с этого компьютера\n"
         "Exec=" + desktop_exec(command) + "\n"
         "Icon=" + LABEL() + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// Reads line by line and looks for a reason to say no; text without one, even empty text, counts
// as enabled. A missing file is for the caller to handle.
bool autostart_entry_enabled(const std::string& text) {
  bool in_entry = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      // Each group header sets this afresh, so a Hidden key in another group, such as an action's,
      // has no effect.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    auto eq = line.find('=');
    // Blank lines end here. A comment like "#Hidden=true" passes, but its key keeps the "#" and
    // matches nothing.
    if (eq == std::string::npos) continue;
    // Blanks around "=" are dropped below, so "Hidden = true" reads like "Hidden=true".
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    while (!key.empty() && key.back() == ' ') key.pop_back();
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return true;
}

std::string location_problem(const std::string& program_path) {
  // The slashes on both sides limit the match to a whole folder name: "/MyVolumes/" does not
  // count.
  if (program_path.find("/AppTranslocation/") != std::string::npos ||
      program_path.find("/Volumes/") != std::string::npos)
    return LOCATION_PROBLEM;
  return "";
}

fs::path mac_app_folder(const fs::path& program) {
  fs::path app = program.parent_path().parent_path().parent_path();
  std::string name = utf8(app.filename());
  // The length test must come first: for a name like "bin", size() - 4 would wrap around and
  // compare would throw. The empty result makes mac_clear_quarantine stop before it runs xattr
  // recursively on an unrelated folder.
  if (name.size() < 4 || name.compare(name.size() - 4, 4, ".app") != 0) return {};
  return app;
}

}  // namespace kvitor
