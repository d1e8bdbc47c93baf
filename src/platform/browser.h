// Chromium-family browsers (Google Chrome, Microsoft Edge, Chromium) driven over the
// DevTools protocol on the --remote-debugging-pipe file descriptors: launch, pages,
// navigation, traffic observers, close.
#pragma once

#include "platform/knobs.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvitor::browser {

namespace fs = std::filesystem;

// Every failure of the driver: browser not found, spawn failure, the browser exiting or
// not answering, a protocol error. The message is a short English text.
struct BrowserError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The folder holding the driver's own browser builds. Unset, empty or "0": the "browsers"
// folder beside the running program (and, on Linux, Debian's Chromium as well).
inline constexpr const char* BROWSERS_PATH_ENV = "KVITOR_BROWSERS_PATH";
// "1" adds the flags that keep the browser off the network by itself (a test knob,
// platform/knobs.h: test machines only).
inline constexpr const char* TEST_FLAGS_ENV = knobs::BROWSER_TEST_FLAGS;

// Where and how to look for a channel's executable.
enum class Os { windows, mac, other };
struct SearchEnv {
  Os os = Os::other;
  // An environment variable as a path, or nothing when unset.
  std::function<std::optional<fs::path>(const char* name)> env;
  fs::path program_dir;  // the folder of the running program
  // Windows "App Paths" registry entries for an executable name (HKLM, then HKCU).
  std::function<std::vector<fs::path>(const std::string& exe_name)> app_paths;
};

// The running system, its environment and registry.
SearchEnv current_search_env();

// Candidate executables of "chrome", "msedge" or "chromium", in the order they are tried;
// empty for any other name.
std::vector<fs::path> channel_candidates(const std::string& channel, const SearchEnv& env);
// The first candidate for which `usable` is true.
std::optional<fs::path> find_channel(const std::string& channel, const SearchEnv& env,
                                     const std::function<bool(const fs::path&)>& usable);
// On this system: the first candidate that is an executable file.
std::optional<fs::path> find_channel(const std::string& channel);

// The value the browser-location variable gets at start, or nothing when it is already set
// (a value in the environment is never overridden). `program` is the running program's
// resolved path; a macOS package (…/Name.app/Contents/MacOS/program) that carries
// Contents/Resources/browsers points there, anything else gets "0".
std::optional<fs::path> browsers_location(Os os, const fs::path& program, bool already_set,
                                          const std::function<bool(const fs::path&)>& is_directory);
// Sets KVITOR_BROWSERS_PATH for this process accordingly. Call at start, before any thread.
void apply_browsers_location();

struct LaunchOptions {
  std::string channel;            // "chrome", "msedge" or "chromium"
  fs::path executable;            // when set, used instead of looking up the channel
  fs::path user_data_dir;         // empty: a temporary profile, deleted on close
  bool headless = false;
  std::string locale;             // "ru-RU": browser language, Accept-Language and Intl on every page
  std::string timezone_id;        // Emulation.setTimezoneOverride on every page when not empty
  std::vector<std::string> args;  // extra browser arguments
  std::chrono::milliseconds timeout{30000};  // each command, the start-up and each navigation
  // The longest request or response body given to an observer; longer ones come with "".
  std::size_t max_body = 1024 * 1024;
};

// The browser's command line after the executable. Pure: tests call it directly.
std::vector<std::string> launch_args(const LaunchOptions& options, const fs::path& profile,
                                     bool as_root, bool test_flags);

using Headers = std::map<std::string, std::string>;  // names lower-cased

struct RequestEvent {
  std::string page;  // target id of the page that sent it
  std::string url;
  std::string method;
  Headers headers;
  std::string post_data;  // "" when the request has no body, or one over max_body
  // The URL of the document that made it (for a navigation: the document it loads) and the
  // kind of resource as the browser names it ("Document", "XHR", "Fetch", "Script", …).
  std::string document_url;
  std::string resource_type;
};

struct ResponseEvent {
  std::string page;
  std::string url;
  int status = 0;
  Headers headers;
  std::string mime_type;
  std::string body;  // "" when the browser could not give it (failed load, redirect) or over max_body
  // As for the request this answers ("" when the browser did not say).
  std::string document_url;
  std::string resource_type;
  std::string header(const std::string& lower_name) const;
};

// Which traffic reaches an observer (see on_request, on_response). Asked on the driver's
// reader thread: quick, and touching nothing the caller changes meanwhile.
using RequestFilter = std::function<bool(const RequestEvent& without_body)>;
using ResponseFilter = std::function<bool(const ResponseEvent& without_body)>;

// One running browser. Call its members from one thread (the caller's); a reader thread of
// its own reads the pipe, and observer callbacks run only inside pump() on the caller's thread.
class Browser {
 public:
  // Finds the channel, starts the browser and waits until it answers. Throws BrowserError.
  static std::unique_ptr<Browser> launch(const LaunchOptions& options);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Target ids of the open pages, oldest first; empty once the browser has gone.
  std::vector<std::string> pages();
  // Opens a new tab and returns its target id once it can be driven.
  std::string new_page();
  // Navigates and waits for DOMContentLoaded of that navigation.
  void navigate(const std::string& page, const std::string& url);
  std::string title(const std::string& page);
  // Any protocol command; `page` empty sends it to the browser, else to that page's session.
  // The time-out bounds writing the command and waiting for its answer; zero means the
  // launch time-out. Returns the "result" object.
  nlohmann::json command(const std::string& method, const nlohmann::json& params = nlohmann::json::object(),
                         const std::string& page = "",
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // Observers see the traffic of every page; set them before the traffic of interest. With a
  // filter they see only what it lets through, and only those bodies are fetched from the
  // browser: a page's images, scripts and downloads then cost nothing.
  void on_request(std::function<void(const RequestEvent&)> observer, RequestFilter filter = {});
  void on_response(std::function<void(const ResponseEvent&)> observer, ResponseFilter filter = {});
  // Runs observer callbacks for events as they arrive, until max_wait has passed; returns
  // early once the browser has gone and nothing is left to deliver. Returns the number run.
  int pump(std::chrono::milliseconds max_wait);

  // Asks the browser to quit, then ends its whole process group and reaps it; deletes a
  // temporary profile. Never throws, never hangs, may be called again.
  void close() noexcept;
  // True while the browser is connected and not closed.
  bool alive();

  std::string product() const;  // "Chrome/156.0.8078.149" or the like
  long pid() const;             // the browser's main process (its process group on POSIX)
  fs::path profile() const;     // the user-data folder in use

  class Impl;

 private:
  explicit Browser(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvitor::browser
