// Finding a channel's browser and building its command line, for every system, without
// starting anything.
#include "platform/browser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

using namespace kvitor::browser;

namespace {

// A system with the given environment variables and App Paths entries.
SearchEnv fake(Os os, std::map<std::string, std::string> vars, fs::path program_dir = "/prog",
               std::map<std::string, std::vector<fs::path>> registry = {}) {
  // The environment and registry lookups are replaced by maps, so a test gives the same result on
  // any machine, whatever browsers or variables that machine has.
  SearchEnv e;
  e.os = os;
  // The map is captured by value because the callback outlives this call: it travels inside the
  // returned SearchEnv into the case tables.
  e.env = [vars](const char* name) -> std::optional<fs::path> {
    auto it = vars.find(name);
    // An absent name gives nullopt, while a variable present as "" gives an empty path. The table
    // needs both forms, since it checks that the search treats them alike.
    if (it == vars.end()) return std::nullopt;
    return fs::path(it->second);
  };
  e.program_dir = std::move(program_dir);
  // An executable without an entry gives an empty list, so a Windows search then adds nothing
  // after the folders it built from variables.
  e.app_paths = [registry](const std::string& exe) {
    auto it = registry.find(exe);
    return it == registry.end() ? std::vector<fs::path>{} : it->second;
  };
  return e;
}

}  // namespace

// Each row states the whole candidate list in search order. Comparing vectors makes a missing,
// extra or reordered path fail, and order matters because find_channel takes the first usable one.
TEST(BrowserFind, CandidatesPerSystemAndChannel) {
  // These roots need not exist, as nothing here looks at the disk. Forward slashes split into path
  // elements on every system, so the Windows rows can also run on Linux.
  const fs::path pf = "C:/PF", pf86 = "C:/PF86", local = "C:/Users/u/AppData/Local";
  const std::map<std::string, std::string> win_vars = {
      {"ProgramFiles", pf.string()}, {"ProgramFiles(x86)", pf86.string()}, {"LOCALAPPDATA", local.string()}};
  // The same tail is appended to each root. With pf, for example, it gives
  // C:/PF/Google/Chrome/Application/chrome.exe.
  const fs::path chrome_rest = fs::path("Google") / "Chrome" / "Application" / "chrome.exe";
  const fs::path edge_rest = fs::path("Microsoft") / "Edge" / "Application" / "msedge.exe";
  const fs::path mac_chrome = fs::path("Google Chrome.app") / "Contents" / "MacOS" / "Google Chrome";
  const fs::path mac_chromium = fs::path("Chromium.app") / "Contents" / "MacOS" / "Chromium";

  struct Case {
    const char* name;
    SearchEnv env;
    std::string channel;
    std::vector<fs::path> expected;
  };
  // Rows that leave program_dir out get fake()'s "/prog", which is where /prog/browsers/... comes
  // from. An unsupported channel name gives an empty list, not an error.
  const std::vector<Case> cases = {
      {"linux chrome", fake(Os::other, {}), "chrome", {"/opt/google/chrome/chrome"}},
      {"linux msedge", fake(Os::other, {}), "msedge", {"/opt/microsoft/msedge/msedge"}},
      {"linux chromium, variable unset: own folder, then Debian's",
       fake(Os::other, {}),
       "chromium",
       {"/prog/browsers/chromium/chromium", "/prog/browsers/chromium/chrome", "/prog/browsers/chrome-linux/chrome",
        "/usr/lib/chromium/chromium"}},
      {"linux chromium, variable \"0\" is the same as unset",
       fake(Os::other, {{BROWSERS_PATH_ENV, "0"}}),
       "chromium",
       {"/prog/browsers/chromium/chromium", "/prog/browsers/chromium/chrome", "/prog/browsers/chrome-linux/chrome",
        "/usr/lib/chromium/chromium"}},
      {"linux chromium, empty variable is the same as unset",
       fake(Os::other, {{BROWSERS_PATH_ENV, ""}}),
       "chromium",
       {"/prog/browsers/chromium/chromium", "/prog/browsers/chromium/chrome", "/prog/browsers/chrome-linux/chrome",
        "/usr/lib/chromium/chromium"}},
      {"linux chromium, a folder: only that folder",
       fake(Os::other, {{BROWSERS_PATH_ENV, "/opt/b"}}),
       "chromium",
       {"/opt/b/chromium/chromium", "/opt/b/chromium/chrome", "/opt/b/chrome-linux/chrome"}},
      {"mac chrome, system then user Applications",
       fake(Os::mac, {{"HOME", "/Users/u"}}),
       "chrome",
       {fs::path("/Applications") / mac_chrome, fs::path("/Users/u/Applications") / mac_chrome}},
      {"mac msedge",
       fake(Os::mac, {{"HOME", "/Users/u"}}),
       "msedge",
       {"/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge"}},
      {"mac chromium from the package's Resources folder",
       fake(Os::mac, {{BROWSERS_PATH_ENV, "/A.app/Contents/Resources/browsers"}}),
       "chromium",
       {fs::path("/A.app/Contents/Resources/browsers/chromium") / mac_chromium,
        fs::path("/A.app/Contents/Resources/browsers/chrome-mac") / mac_chromium}},
      {"mac chromium, variable \"0\": beside the program, no system Chromium",
       fake(Os::mac, {{BROWSERS_PATH_ENV, "0"}}, "/A.app/Contents/MacOS"),
       "chromium",
       {fs::path("/A.app/Contents/MacOS/browsers/chromium") / mac_chromium,
        fs::path("/A.app/Contents/MacOS/browsers/chrome-mac") / mac_chromium}},
      {"windows chrome: Program Files, x86, per-user, then App Paths",
       fake(Os::windows, win_vars, "C:/Kvitor", {{"chrome.exe", {"D:/Chrome/chrome.exe"}}}),
       "chrome",
       {pf / chrome_rest, pf86 / chrome_rest, local / chrome_rest, "D:/Chrome/chrome.exe"}},
      {"windows msedge: x86 first, then App Paths",
       fake(Os::windows, win_vars, "C:/Kvitor", {{"msedge.exe", {"E:/Edge/msedge.exe"}}}),
       "msedge",
       {pf86 / edge_rest, pf / edge_rest, "E:/Edge/msedge.exe"}},
      {"windows without the variables: only App Paths",
       fake(Os::windows, {}, "C:/Kvitor", {{"msedge.exe", {"E:/Edge/msedge.exe"}}}),
       "msedge",
       {"E:/Edge/msedge.exe"}},
      {"windows chromium, variable \"0\": beside the program",
       fake(Os::windows, {{BROWSERS_PATH_ENV, "0"}}, "C:/Kvitor"),
       "chromium",
       {fs::path("C:/Kvitor/browsers/chromium/chrome.exe"), fs::path("C:/Kvitor/browsers/chrome-win/chrome.exe")}},
      {"unknown channel", fake(Os::other, {}), "firefox", {}},
      {"channel names are exact", fake(Os::other, {}), "Chrome", {}},
  };
  for (const auto& c : cases) {
    // The row's name is added to a failure message. EXPECT_EQ does not stop the loop, so one run
    // reports every row that differs.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(channel_candidates(c.channel, c.env), c.expected);
  }
}

TEST(BrowserFind, FirstUsableCandidateWins) {
  auto env = fake(Os::other, {});
  // These are the third and fourth of the four Linux chromium candidates, so the search has to
  // pass over two absent paths before it finds one.
  std::set<fs::path> present = {"/prog/browsers/chrome-linux/chrome", "/usr/lib/chromium/chromium"};
  // The set is captured by reference, so the erase below changes what the same predicate answers.
  auto usable = [&](const fs::path& p) { return present.count(p) > 0; };
  EXPECT_EQ(find_channel("chromium", env, usable), fs::path("/prog/browsers/chrome-linux/chrome"));
  present.erase("/prog/browsers/chrome-linux/chrome");
  // With the third candidate erased, the search goes on to the fourth instead of giving up.
  EXPECT_EQ(find_channel("chromium", env, usable), fs::path("/usr/lib/chromium/chromium"));
  // Chrome's one Linux candidate is /opt/google/chrome/chrome, which is not in the set. The result
  // is nullopt although a Chromium is present: one channel does not stand in for another.
  EXPECT_EQ(find_channel("chrome", env, usable), std::nullopt);

  // A folder of its own hides Debian's Chromium.
  auto own = fake(Os::other, {{BROWSERS_PATH_ENV, "/nowhere"}});
  EXPECT_EQ(find_channel("chromium", own, usable), std::nullopt);
}

TEST(BrowserFind, LocationSetAtStart) {
  // The expected folder is found from the program's own path: Contents/MacOS/kvitor-agent leads to
  // Contents/Resources/browsers in the same package.
  const fs::path mac_program = "/Applications/Kvitor.app/Contents/MacOS/kvitor-agent";
  const fs::path resources = "/Applications/Kvitor.app/Contents/Resources/browsers";
  // Builds a directory check that accepts exactly one path. The inner lambda copies dir because it
  // is stored in the table after this call has ended.
  auto only = [](fs::path dir) { return [dir](const fs::path& p) { return p == dir; }; };
  // An expected nullopt means that the environment is left alone; a path is the value to put into
  // the variable, with "0" standing for the program's own installation.
  struct Case {
    const char* name;
    Os os;
    fs::path program;
    bool already_set;
    std::function<bool(const fs::path&)> is_directory;
    std::optional<fs::path> expected;
  };
  // The third row differs from the first only in already_set, which shows that an existing value
  // wins even when the package has its own browsers folder.
  const std::vector<Case> cases = {
      {"mac package with its Chromium", Os::mac, mac_program, false, only(resources), resources},
      {"mac package without one", Os::mac, mac_program, false, only("/elsewhere"), fs::path("0")},
      {"a value in the environment stays", Os::mac, mac_program, true, only(resources), std::nullopt},
      {"windows: own installation", Os::windows, "C:/Kvitor/kvitor-agent.exe", false, only(resources), fs::path("0")},
      {"other systems: own installation", Os::other, "/usr/bin/kvitor-agent", false, only(resources), fs::path("0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(browsers_location(c.os, c.program, c.already_set, c.is_directory), c.expected);
  }
}

TEST(BrowserArgs, CommandLine) {
  // Every expected command line starts with these five flags in this order; the pipe flag comes
  // first and the profile folder is the one passed to launch_args.
  const std::vector<std::string> base = {"--remote-debugging-pipe", "--user-data-dir=/p/prof", "--no-first-run",
                                         "--no-default-browser-check", "--hide-crash-restore-bubble"};
  const std::vector<std::string> offline = {"--disable-background-networking", "--disable-component-update",
                                            "--disable-sync", "--disable-quic"};
  // Concatenates the parts in the order given, so each row reads as the sequence of the command
  // line.
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };

  // The locale produces both --lang and --accept-lang. The headless options set no locale, and
  // neither flag appears in their rows.
  LaunchOptions visible;
  visible.locale = "ru-RU";
  // The first two flags are already in base, so just --window-size=800,600 is expected to be added
  // from this list.
  visible.args = {"--no-first-run", "--no-default-browser-check", "--window-size=800,600"};
  LaunchOptions headless;
  headless.headless = true;

  struct Case {
    const char* name;
    LaunchOptions options;
    bool root, test_flags;
    std::vector<std::string> expected;
  };
  // The optional parts have fixed places: headless, sandbox and offline flags follow base, and
  // about:blank stays last, after the extra flags too.
  const std::vector<Case> cases = {
      {"seller: no sandbox or network flags; repeated extra flags once",
       visible, false, false,
       join({base, {"--lang=ru-RU", "--accept-lang=ru-RU", "--window-size=800,600", "about:blank"}})},
      {"root gets --no-sandbox", headless, true, false, join({base, {"--headless=new", "--no-sandbox", "about:blank"}})},
      {"test flags keep it off the network", headless, false, true,
       join({base, {"--headless=new"}, offline, {"about:blank"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(launch_args(c.options, "/p/prof", c.root, c.test_flags), c.expected);
  }
}
