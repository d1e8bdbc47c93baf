// The pure parts of the operating-system integration, checked on every platform.
#include "agent/server.h"
#include "agent/system.h"

#include <gtest/gtest.h>

using namespace kvitor;
namespace fs = std::filesystem;

// The parts of the host are reversed and "agent" is put last, so app.kvitor.ru becomes
// ru.kvitor.app.agent. Neither a trailing dot nor an empty host may leave an empty part, which
// would show up as a doubled or leading dot.
TEST(LaunchLabel, ReversesTheHostAndAddsAgent) {
  struct Case {
    const char* host;
    const char* label;
  } cases[] = {
      {"kvitor.ru", "ru.kvitor.agent"},
      {"app.kvitor.ru", "ru.kvitor.app.agent"},
      {"localhost", "localhost.agent"},
      {"kvitor.ru.", "ru.kvitor.agent"},  // a fully qualified name's trailing dot
      {"", "agent"},
  };
  for (const auto& c : cases) EXPECT_EQ(launch_label(c.host), c.label) << c.host;
}

TEST(LaunchLabel, ComesFromTheServiceOrigin) {
  EXPECT_EQ(LABEL(), launch_label(service_host()));
  // The literal label holds for this origin alone. With any other configured origin, the
  // comparison above is the whole test.
  if (service_origin() == "https://kvitor.ru") {
    EXPECT_EQ(LABEL(), "ru.kvitor.agent");
  }
}

// Compares the complete text, so tabs, line breaks and the order of the keys all count: Label,
// ProcessType, ProgramArguments, RunAtLoad. A new key has to go in at its sorted place here as
// well.
TEST(MacPlist, LayoutOfTheCoreFoundationWriterWithSortedKeys) {
  std::string expected =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "\t<key>Label</key>\n"
      "\t<string>ru.kvitor.agent</string>\n"
      "\t<key>ProcessType</key>\n"
      "\t<string>Interactive</string>\n"
      "\t<key>ProgramArguments</key>\n"
      "\t<array>\n"
      "\t\t<string>/Applications/KvitorAgent.app/Contents/MacOS/KvitorAgent</string>\n"
      "\t\t<string>--minimized</string>\n"
      "\t</array>\n"
      "\t<key>RunAtLoad</key>\n"
      "\t<true/>\n"
      "</dict>\n"
      "</plist>\n";
  EXPECT_EQ(mac_plist("ru.kvitor.agent", {"/Applications/KvitorAgent.app/Contents/MacOS/KvitorAgent", "--minimized"}),
            expected);
}

// As Core Foundation's writer does: &, < and > escaped in every string; quotes stay as they are.
TEST(MacPlist, EscapesEveryString) {
  // The label and the program path both carry special characters, so escaping only one of the two
  // would fail. The path also holds both kinds of quote, which must come through unchanged.
  std::string plist = mac_plist("a&b<c>", {"/Users/Tom & \"Jerry\"/<x>/it's/Квитор.app/Contents/MacOS/k"});
  EXPECT_NE(plist.find("\t<string>a&amp;b&lt;c&gt;</string>\n"), std::string::npos) << plist;
  EXPECT_NE(plist.find("\t\t<string>/Users/Tom &amp; \"Jerry\"/&lt;x&gt;/it's/Квитор.app/Contents/MacOS/k"
                       "</string>\n"),
            std::string::npos)
      << plist;
  // The searches above would still succeed if a raw copy stood elsewhere in the text; these two
  // rule that out.
  EXPECT_EQ(plist.find("<x>"), std::string::npos);
  EXPECT_EQ(plist.find("Tom & "), std::string::npos);
}

// The searched text includes the keys before and after, which shows that the empty list stays in
// place as one tag and is not dropped.
TEST(MacPlist, NoArgumentsGiveAnEmptyArray) {
  EXPECT_NE(mac_plist("l", {}).find("\t<key>ProgramArguments</key>\n\t<array/>\n\t<key>RunAtLoad</key>"),
            std::string::npos);
}

// Every element gets quotes, even one without blanks such as --minimized, and an empty command
// gives an empty value, not a pair of quotes. Backslashes are not doubled in the value; they are
// doubled here only because C++ literals need it.
TEST(RunValue, QuotesEveryElementAndJoinsWithOneBlank) {
  struct Case {
    std::vector<std::string> command;
    std::string value;
  } cases[] = {
      {{"C:\\Program Files\\KvitorAgent\\KvitorAgent.exe", "--minimized"},
       "\"C:\\Program Files\\KvitorAgent\\KvitorAgent.exe\" \"--minimized\""},
      {{"C:\\Users\\Иван Петров\\AppData\\Local\\Programs\\Квитор\\KvitorAgent.exe", "--minimized"},
       "\"C:\\Users\\Иван Петров\\AppData\\Local\\Programs\\Квитор\\KvitorAgent.exe\" \"--minimized\""},
      {{"C:\\a.exe"}, "\"C:\\a.exe\""},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(run_value(c.command), c.value);
}

// A folder name that merely begins like the refused one, as VolumesOld does, is no problem, nor is
// an Applications folder inside a user's home. An unknown, empty path is let through too.
TEST(LocationProblem, TemporaryCopyAndDiskImageAreRefused) {
  struct Case {
    const char* path;
    bool problem;
  } cases[] = {
      {"/private/var/folders/x/AppTranslocation/y/Kvitor.app/Contents/MacOS/kvitor", true},
      {"/private/var/folders/ab/T/AppTranslocation/1F2E/d/KvitorAgent.app/Contents/MacOS/KvitorAgent", true},
      {"/Volumes/Kvitor/Kvitor.app/Contents/MacOS/kvitor", true},
      {"/Applications/Kvitor.app/Contents/MacOS/kvitor", false},
      {"/Users/ivan/Applications/Kvitor.app/Contents/MacOS/kvitor", false},
      {"/Users/ivan/VolumesOld/Kvitor.app/Contents/MacOS/kvitor", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(location_problem(c.path), c.problem ? LOCATION_PROBLEM : "") << c.path;
  // The loop compares with the constant itself and would accept any wording, so the text is pinned
  // here.
  EXPECT_EQ(std::string(LOCATION_PROBLEM),
            "Перенесите «KvitorAgent» в папку «Программы» (Applications), запустите оттуда и включите "
            "автозапуск снова.");
}

// From Kvitor.app/Contents/MacOS/kvitor, three steps up reach Kvitor.app. For
// /usr/local/bin/kvitor they reach /usr, which is no .app folder, so the answer is empty. With
// Contents/kvitor the same three steps overshoot to /Applications.
TEST(MacAppFolder, ThreeLevelsUpWhenItIsAnAppFolder) {
  struct Case {
    const char* program;
    const char* app;
  } cases[] = {
      {"/Applications/Kvitor Agent.app/Contents/MacOS/kvitor", "/Applications/Kvitor Agent.app"},
      {"/Users/ivan/Программы/Квитор.app/Contents/MacOS/kvitor", "/Users/ivan/Программы/Квитор.app"},
      {"/usr/local/bin/kvitor", ""},
      {"/Applications/Kvitor.app/Contents/kvitor", ""},  // one level too shallow
      {"kvitor", ""},
  };
  for (const auto& c : cases) {
    // Going through char8_t makes the path read these bytes as UTF-8 on every platform; plain char
    // would use the code page on Windows and spoil the Cyrillic names.
    fs::path program(std::u8string(reinterpret_cast<const char8_t*>(c.program)));
    fs::path app(std::u8string(reinterpret_cast<const char8_t*>(c.app)));
    EXPECT_EQ(mac_app_folder(program), app) << c.program;
  }
}

TEST(ExecutableCommand, ResolvedProgramPathThenMinimized) {
  auto command = executable_command();
  // An assertion that stops the test, because the lines below index both elements.
  ASSERT_EQ(command.size(), 2u);
  EXPECT_EQ(command[1], "--minimized");
  fs::path program(std::u8string(command[0].begin(), command[0].end()));
  EXPECT_TRUE(program.is_absolute()) << command[0];
  EXPECT_EQ(program, executable_path());
  // stem() drops an .exe suffix, so one name fits all platforms. Renaming the test program means
  // changing it here.
  EXPECT_EQ(program.stem(), "system_test");
  EXPECT_TRUE(fs::is_regular_file(program));
}

// Two escapings stack up. A dollar sign first becomes \$ inside quotes, then the key file makes it
// \\$; a single backslash ends up as four. A line break or tab forces quotes, a carriage return
// alone does not. An empty argument must stay visible as a pair of quotes, or the program would
// get one argument fewer.
TEST(DesktopExec, QuotesOnlyWhatTheDesktopEntryRulesReserve) {
  struct Case {
    std::vector<std::string> command;
    std::string exec;
  } cases[] = {
      {{"/usr/bin/kvitor-agent", "--minimized"}, "/usr/bin/kvitor-agent --minimized"},
      {{"/opt/Квитор агент/kvitor-agent", "--minimized"}, "\"/opt/Квитор агент/kvitor-agent\" --minimized"},
      {{"/a/100%/b"}, "/a/100%%/b"},  // a lone % would be a field code
      {{"/a/100% off/b"}, "\"/a/100%% off/b\""},
      // Inside quotes \ " ` $ take a backslash; then the key file doubles every backslash.
      {{"/a/$x\"y`z\\w"}, "\"/a/\\\\$x\\\\\"y\\\\`z\\\\\\\\w\""},
      {{"/a'b", "x>y", "~u", "p|q", "r&s", "t;v", "w*", "q?", "#h", "(p)"},
       "\"/a'b\" \"x>y\" \"~u\" \"p|q\" \"r&s\" \"t;v\" \"w*\" \"q?\" \"#h\" \"(p)\""},
      {{"/a\nb", "c\td", "e\rf"}, "\"/a\\nb\" \"c\\td\" e\\rf"},  // a value stays on one line
      {{"/usr/bin/x", ""}, "/usr/bin/x \"\""},
      {{"/x=y", "--a=b"}, "/x=y --a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec(c.command), c.exec) << c.exec;
}

TEST(AutostartEntry, StartsTheCommandAndReadsBackAsEnabled) {
  std::string entry = autostart_entry({"/opt/k a/kvitor-agent", "--minimized"});
  // rfind with position 0 tests for a prefix: the group header has to open the file. The searches
  // below start and end with a line break so that they match whole lines only.
  EXPECT_EQ(entry.rfind("[Desktop Entry]\nType=Application\n", 0), 0u) << entry;
  EXPECT_NE(entry.find("\nName=Квитор — агент\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nExec=\"/opt/k a/kvitor-agent\" --minimized\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=" + LABEL() + "\n"), std::string::npos) << entry;
  // Writer and reader have to agree: a freshly written entry must count as switched on.
  EXPECT_TRUE(autostart_entry_enabled(entry));
}

// Only keys inside [Desktop Entry] count: Hidden=true in a later action group or in a comment
// leaves the entry on. Blanks around the equals sign and Windows line ends must not hide a key
// from the reader.
TEST(AutostartEntry, HiddenOrDisabledInTheEntryGroupIsOff) {
  struct Case {
    const char* text;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nExec=x\nHidden=true\n", false},
      {"[Desktop Entry]\r\nHidden = true\r\n", false},
      {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nHidden=false\nX-GNOME-Autostart-enabled=true\n", true},
      {"[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", true},
      {"# Hidden=true\n[Desktop Entry]\nExec=x\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(autostart_entry_enabled(c.text), c.enabled) << c.text;
}
