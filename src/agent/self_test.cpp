/*
 * Probes each browser channel by launching it headless, and reports the results as JSON with the
 * versions and the secret store in use. self_test_report gathers the report and decides whether it
 * passed; self_test prints or saves it and turns that verdict into the exit code.
 */
#include "agent/self_test.h"

#include "agent/login.h"
#include "agent/paths.h"
#include "agent/server.h"
#include "agent/vault.h"
#include "platform/browser.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/tk.h"

#include <cstdio>
#include <set>

namespace kvitor {
namespace {

std::string trim(const std::string& s) {
  const char* blanks = " \t\r\n\v\f";
  auto b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace

// The error's text without surrounding blanks, only its first line, at most 160 characters.
// Trimmed first, so a text that begins with a line break still shows its first real line.
std::string short_error(const std::string& text) {
  std::string trimmed = trim(text);
  // The second trim drops blanks left before the break: "Timeout \r\nat x" gives "Timeout".
  // Without a break, find returns npos and the whole text is kept.
  return json::cut_chars(trim(trimmed.substr(0, trimmed.find('\n'))), 160);
}

namespace {

std::string probe(const std::string& channel) {
  try {
    browser::LaunchOptions options;
    options.channel = channel;
    options.headless = true;
    auto b = browser::Browser::launch(options);
    std::string page = b->new_page();
    // A data: address needs no network, so a wrong title points at the browser and not at the
    // connection.
    b->navigate(page, "data:text/html,<title>ok</title>");
    std::string result = b->title(page) == "ok" ? "ok" : "bad page";
    b->close();
    return result;
  } catch (const std::exception& e) {
    // A failed launch becomes this channel's result, so the remaining channels are still probed.
    return short_error(e.what());
  }
}

}  // namespace

json::Ordered self_test_report() {
  json::Ordered report = json::Ordered::object();
  report["tk"] = tk::patchlevel();
  report["version"] = AGENT_VERSION;
  std::string store = vault::_backend();
  report["store"] = store;
  if (store == "keychain") report["keyring"] = keychain::implementation();

  json::Ordered browsers = json::Ordered::object();
  bool any_ok = false;
  for (const auto& channel : browser_login::_channels()) {
    std::string result = probe(channel);
    any_ok = any_ok || result == "ok";
    browsers[channel] = result;
  }
  report["browsers"] = browsers;

  // One working channel is enough unless the variable names some. Required names can only turn the
  // verdict to false, and a name that was not probed counts as failed.
  bool passed = any_ok;
  if (auto required = env("KVITOR_SELFTEST_REQUIRE")) {
    std::string list = *required;
    std::size_t start = 0;
    // After a trailing comma start equals the size: substr then gives an empty name, which is
    // skipped, and the missing comma ends the loop.
    while (start <= list.size()) {
      std::size_t comma = list.find(',', start);
      std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      // Names are taken as they are: " chromium" is not a channel and so is not "ok".
      if (!name.empty()) {
        auto it = browsers.find(name);
        if (it == browsers.end() || *it != "ok") passed = false;
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  report["passed"] = passed;
  return report;
}

int self_test() {
  json::Ordered report = self_test_report();
  std::string text = json::dump(report);
  if (desktop::has_stdout()) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
  } else {
    std::filesystem::path target = self_test_file();
    files::atomic_replace(target, target.parent_path() / "self-test.tmp", text);
  }
  return report["passed"].get<bool>() ? 0 : 1;
}

}  // namespace kvitor
