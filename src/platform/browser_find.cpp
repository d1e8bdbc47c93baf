// Where each channel's browser lives, and the command line it is started with.
#include "platform/browser.h"
#include "platform/browser_process.h"

#include <algorithm>

namespace kvitor::browser {

namespace {

// Turns a channel name into an ordered list of possible browser paths, picks the first that passes
// a check, and builds the arguments the browser is started with. The searches take the system,
// environment and file checks as parameters, so they can be run for a system other than the
// current one; the one-argument find_channel supplies the real ones. browsers_location works out a
// value for the BROWSERS_PATH_ENV variable, which the chromium search later reads back, so it has
// to be applied before that search.
std::string utf8(const fs::path& p) {
  auto s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// The driver's own builds inside `folder`: "chromium/" holds an unpacked Chromium; the
// folder names of Chromium's snapshot archives are accepted as they unpack.
void own_builds(Os os, const fs::path& folder, std::vector<fs::path>& out) {
  switch (os) {
    case Os::windows:
      out.push_back(folder / "chromium" / "chrome.exe");
      out.push_back(folder / "chrome-win" / "chrome.exe");
      break;
    case Os::mac: {
      const fs::path app = fs::path("Chromium.app") / "Contents" / "MacOS" / "Chromium";
      out.push_back(folder / "chromium" / app);
      out.push_back(folder / "chrome-mac" / app);
      break;
    }
    case Os::other:
      out.push_back(folder / "chromium" / "chromium");
      out.push_back(folder / "chromium" / "chrome");
      out.push_back(folder / "chrome-linux" / "chrome");
      break;
  }
}

}  // namespace

std::vector<fs::path> channel_candidates(const std::string& channel, const SearchEnv& e) {
  std::vector<fs::path> out;
  // An empty variable counts as unset. Joined to an empty base, "Google/Chrome/..." would become a
  // relative path and be looked up in the current directory.
  auto var = [&](const char* name) -> std::optional<fs::path> {
    if (!e.env) return std::nullopt;
    auto v = e.env(name);
    if (v && v->empty()) return std::nullopt;
    return v;
  };
  auto under = [&](const char* name, const fs::path& rest) {
    if (auto base = var(name)) out.push_back(*base / rest);
  };
  auto registry = [&](const std::string& exe) {
    if (e.app_paths)
      for (const auto& p : e.app_paths(exe)) out.push_back(p);
  };

  if (channel == "chrome") {
    switch (e.os) {
      case Os::windows: {
        const fs::path rest = fs::path("Google") / "Chrome" / "Application" / "chrome.exe";
        under("ProgramFiles", rest);
        under("ProgramFiles(x86)", rest);
        under("LOCALAPPDATA", rest);
        // Comes last, as the list order is the preference: an entry from the registry wins only
        // when the standard folders hold no usable browser.
        registry("chrome.exe");
        break;
      }
      case Os::mac: {
        const fs::path app = fs::path("Google Chrome.app") / "Contents" / "MacOS" / "Google Chrome";
        out.push_back(fs::path("/Applications") / app);
        under("HOME", fs::path("Applications") / app);
        break;
      }
      case Os::other:
        out.push_back("/opt/google/chrome/chrome");
        break;
    }
  } else if (channel == "msedge") {
    switch (e.os) {
      case Os::windows: {
        const fs::path rest = fs::path("Microsoft") / "Edge" / "Application" / "msedge.exe";
        under("ProgramFiles(x86)", rest);
        under("ProgramFiles", rest);
        registry("msedge.exe");
        break;
      }
      case Os::mac:
        out.push_back("/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge");
        break;
      case Os::other:
        out.push_back("/opt/microsoft/msedge/msedge");
        break;
    }
  } else if (channel == "chromium") {
    auto folder = var(BROWSERS_PATH_ENV);
    // Unset and "0" both mean the builds kept in "browsers" beside the program. Another value
    // names the folder itself: with /data/b on Linux the candidates start at
    // /data/b/chromium/chromium, and neither the program's folder nor /usr/lib/chromium is tried.
    const bool own_installation = !folder || *folder == "0";
    if (own_installation) {
      if (!e.program_dir.empty()) own_builds(e.os, e.program_dir / "browsers", out);
      if (e.os == Os::other) out.push_back("/usr/lib/chromium/chromium");
    } else {
      own_builds(e.os, *folder, out);
    }
  }
  return out;
}

std::optional<fs::path> find_channel(const std::string& channel, const SearchEnv& env,
                                     const std::function<bool(const fs::path&)>& usable) {
  for (const auto& p : channel_candidates(channel, env))
    if (usable(p)) return p;
  // Also the result for an unknown channel, whose candidate list is empty.
  return std::nullopt;
}

std::optional<fs::path> find_channel(const std::string& channel) {
  return find_channel(channel, current_search_env(), detail::is_executable);
}

std::optional<fs::path> browsers_location(Os os, const fs::path& program, bool already_set,
                                          const std::function<bool(const fs::path&)>& is_directory) {
  if (already_set) return std::nullopt;
  if (os == Os::mac) {
    // /Applications/A.app/Contents/MacOS/a gives /Applications/A.app/Contents/Resources/browsers.
    // Returned as a full path because "0" would point at Contents/MacOS/browsers instead.
    const fs::path folder = program.parent_path().parent_path() / "Resources" / "browsers";
    if (is_directory(folder)) return folder;
  }
  return fs::path("0");
}

std::vector<std::string> launch_args(const LaunchOptions& o, const fs::path& profile, bool as_root,
                                     bool test_flags) {
  // The program itself is not in this list; spawn() puts it in front. The pipe switch makes the
  // browser talk on descriptors 3 and 4, which spawn() sets up.
  std::vector<std::string> a = {
      "--remote-debugging-pipe",     "--user-data-dir=" + utf8(profile), "--no-first-run",
      "--no-default-browser-check", "--hide-crash-restore-bubble",
  };
  if (o.headless) a.push_back("--headless=new");
  // The sandbox cannot start as root; sellers do not run the agent as root.
  if (as_root) a.push_back("--no-sandbox");
  if (test_flags)
    for (const char* f : {"--disable-background-networking", "--disable-component-update",
                          "--disable-sync", "--disable-quic"})
      a.push_back(f);
  if (!o.locale.empty()) {
    a.push_back("--lang=" + o.locale);  // the browser's own language (Windows, macOS)
    // What pages see (navigator.language, Accept-Language); --lang alone leaves it alone on Linux.
    a.push_back("--accept-lang=" + o.locale);
  }
  // Only an exact repeat is dropped: with locale "de", an extra "--lang=de" is skipped, but
  // "--lang=fr" is added after it.
  for (const auto& extra : o.args)
    if (std::find(a.begin(), a.end(), extra) == a.end()) a.push_back(extra);
  a.push_back("about:blank");
  return a;
}

}  // namespace kvitor::browser
