// What the packages are made of, read back with the tools that judge them: the desktop entry
// that the .deb installs (desktop-file-validate) and the macOS bundle's Info.plist (xmllint),
// both naming the program by its launch-agent label. The bundle itself is only built on a Mac.
#include "agent/paths.h"
#include "agent/server.h"
#include "agent/system.h"
#include "support/shell.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>
#include <sstream>

using namespace kvitor;
namespace fs = std::filesystem;

namespace {

const std::string BUILD = KVITOR_BUILD_DIR;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The value of `key` in a <dict> of the property list.
std::string plist_value(const std::string& file, const std::string& key) {
  return test::xpath(file, "string(/plist/dict/key[.=\"" + key + "\"]/following-sibling::*[1])");
}

}  // namespace

TEST(DesktopEntry, ValidAndNamedAfterTheProgramsLabel) {
  fs::path entry = BUILD + "/linux/" + LABEL() + ".desktop";
  ASSERT_TRUE(fs::exists(entry));
  std::string out;
  EXPECT_EQ(test::status_of("desktop-file-validate '" + entry.string() + "' 2>&1", &out), 0) << out;
  EXPECT_EQ(out, "");  // not even a hint
  std::string text = read_all(entry);
  EXPECT_NE(text.find("\nExec=kvitor-agent\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=" + LABEL() + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nName=Квитор — агент\n"), std::string::npos) << text;
  // The window's class, so a dock shows the window under this entry's icon.
  EXPECT_NE(text.find("\nStartupWMClass=Kvitor-agent\n"), std::string::npos) << text;
}

TEST(DesktopEntry, AutostartEntryIsValidToo) {
  fs::path file = fs::temp_directory_path() / ("kvitor-autostart-" + std::to_string(::getpid()) + ".desktop");
  std::ofstream(file) << autostart_entry({"/opt/Квитор агент/kvitor-agent", "--minimized"});
  std::string out;
  EXPECT_EQ(test::status_of("desktop-file-validate '" + file.string() + "' 2>&1", &out), 0) << out;
  EXPECT_EQ(out, "");
  fs::remove(file);
}

TEST(MacBundle, InfoPlistIdentifiesTheAgentAsItsLaunchAgentDoes) {
  std::string plist = BUILD + "/macos/Info.plist";
  std::string out;
  ASSERT_EQ(test::status_of("xmllint --noout '" + plist + "' 2>&1", &out), 0) << out;
  EXPECT_EQ(plist_value(plist, "CFBundleIdentifier"), LABEL());
  EXPECT_EQ(plist_value(plist, "CFBundleShortVersionString"), AGENT_VERSION);
  EXPECT_EQ(plist_value(plist, "CFBundleVersion"), AGENT_VERSION);
  EXPECT_EQ(plist_value(plist, "CFBundlePackageType"), "APPL");
  EXPECT_EQ(plist_value(plist, "CFBundleInfoDictionaryVersion"), "6.0");
  EXPECT_EQ(test::xpath(plist, "name(/plist/dict/key[.=\"NSHighResolutionCapable\"]/following-sibling::*[1])"), "true");
  EXPECT_NE(plist_value(plist, "LSMinimumSystemVersion"), "");
  // The Dock icon stays: it is how the seller brings the window back.
  EXPECT_EQ(test::xpath(plist, "count(/plist/dict/key[.=\"LSUIElement\" or .=\"LSBackgroundOnly\"])"), "0");
  // The program inside is where the placement check and the quarantine step look for the bundle.
  std::string program = "/Applications/KvitorAgent.app/Contents/MacOS/" + plist_value(plist, "CFBundleExecutable");
  EXPECT_EQ(mac_app_folder(program), fs::path("/Applications/KvitorAgent.app"));
  EXPECT_TRUE(fs::exists(BUILD + "/icon/" + plist_value(plist, "CFBundleIconFile")));
  // Keys of one dictionary are unique.
  EXPECT_EQ(test::xpath(plist, "count(/plist/dict/key)"),
            test::xpath(plist, "count(/plist/dict/key[not(. = preceding-sibling::key)])"));
}
