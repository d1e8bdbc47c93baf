// The macOS integration (system_mac.cpp) on Linux: the program's path comes from the fake
// _NSGetExecutablePath, xattr and caffeinate are the stand-ins in tests/macos/tools.
#include "agent/system.h"
#include "fake_frameworks.h"
#include "platform/files.h"
#include "support/eventually.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

using namespace kvitor;
using test::ScopedEnv;
namespace fs = std::filesystem;

namespace {

struct MacSystem : ::testing::Test {
  test::TempHome data;
  fs::path root = fs::canonical(test::make_temp_dir("kvitor-mac"));
  ScopedEnv home{"HOME", test::utf8(root / "Users" / "ivan")};
  ScopedEnv log{"KVITOR_TOOL_LOG", test::utf8(root / "tools.log")};

  ~MacSystem() override {
    fake_mac::set_executable_path("/Applications/KvitorAgent.app/Contents/MacOS/KvitorAgent");
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The program placed at root/relative; dyld reports that path.
  fs::path install(const std::string& relative) {
    fs::path exe = root / fs::u8path(relative);
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << "";
    fake_mac::set_executable_path(exe.string());
    return exe;
  }
  std::string tool_log() const { return files::read(root / "tools.log").value_or(""); }
  fs::path plist() const { return root / "Users" / "ivan" / "Library" / "LaunchAgents" / (LABEL() + ".plist"); }
};

const std::string APP = "KvitorAgent.app/Contents/MacOS/KvitorAgent";

}  // namespace

TEST_F(MacSystem, PlacementDecidesWhetherAutostartMayPointAtTheProgram) {
  struct Case {
    std::string where;
    bool problem;
  } cases[] = {
      {"Applications/" + APP, false},
      {"Users/ivan/Applications/" + APP, false},
      {"Users/ivan/Downloads/" + APP, false},
      {"private/var/folders/x1/y2/T/AppTranslocation/8A1F-44C2/d/" + APP, true},
      {"Volumes/KvitorAgent/" + APP, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    fs::remove_all(root / "Users" / "ivan" / "Library");
    fs::path exe = install(c.where);
    EXPECT_EQ(executable_path(), exe);
    EXPECT_EQ(mac_location_problem(), c.problem ? LOCATION_PROBLEM : "");
    if (c.problem) {
      try {
        set_autostart(true);
        ADD_FAILURE() << "autostart pointed at a copy that goes away";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), LOCATION_PROBLEM);
      }
      EXPECT_FALSE(fs::exists(plist()));
      EXPECT_FALSE(autostart_enabled());
    } else {
      set_autostart(true);
      EXPECT_TRUE(autostart_enabled());
      EXPECT_NE(files::read(plist()).value_or("").find("<string>" + exe.string() + "</string>"), std::string::npos);
    }
  }
}

TEST_F(MacSystem, TheProgramsPathIsResolvedAndMayBeLong) {
  // A link in /Applications to the program on a disk image is still the disk image.
  install("Volumes/Disk/" + APP);
  fs::create_directories(root / "Applications");
  fs::create_directory_symlink(root / "Volumes" / "Disk" / "KvitorAgent.app", root / "Applications" / "KvitorAgent.app");
  fake_mac::set_executable_path((root / "Applications" / APP).string());
  EXPECT_EQ(executable_path(), root / "Volumes" / "Disk" / APP);
  EXPECT_EQ(mac_location_problem(), LOCATION_PROBLEM);

  // Longer than the first buffer: dyld says how much it needs and is asked again.
  std::string deep = "Applications";
  while (deep.size() < 1500) deep += "/Очень длинная папка";
  fs::path exe = install(deep + "/" + APP);
  EXPECT_EQ(executable_path(), exe);
  EXPECT_EQ(mac_location_problem(), "");
}

TEST_F(MacSystem, LaunchAgentFileIsCoreFoundationsXmlByteForByte) {
  fs::path exe = install("Applications/Квитор & <Co>'s \"agent\".app/Contents/MacOS/KvitorAgent");
  set_autostart(true);
  std::string path = root.string() + "/Applications/Квитор &amp; &lt;Co&gt;'s \"agent\".app/Contents/MacOS/KvitorAgent";
  EXPECT_EQ(files::read(plist()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>" + LABEL() + "</string>\n"
            "\t<key>ProcessType</key>\n"
            "\t<string>Interactive</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>" + path + "</string>\n"
            "\t\t<string>--minimized</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "</dict>\n"
            "</plist>\n");
  EXPECT_EQ(LABEL(), "ru.kvitor.agent");
  // Owned by the user and not writable by others, or launchd ignores it.
  EXPECT_EQ(fs::status(plist()).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);

  set_autostart(true);  // again: replaced, one file, no temporary left
  EXPECT_EQ(std::distance(fs::directory_iterator(plist().parent_path()), fs::directory_iterator()), 1);
  set_autostart(false);
  EXPECT_FALSE(fs::exists(plist()));
  EXPECT_FALSE(autostart_enabled());
  set_autostart(false);  // already off: fine
}

TEST_F(MacSystem, QuarantineIsClearedFromTheApplicationFolderOnly) {
  struct Case {
    std::string where;
    std::string cleared;  // the folder xattr is given, relative to root; "" for no call
  } cases[] = {
      {"Applications/" + APP, "Applications/KvitorAgent.app"},
      {"Users/ivan/Загрузки/Квитор агент.app/Contents/MacOS/KvitorAgent", "Users/ivan/Загрузки/Квитор агент.app"},
      {"private/var/folders/x1/y2/T/AppTranslocation/8A1F/d/" + APP, ""},  // read-only copy
      {"Volumes/KvitorAgent/" + APP, ""},
      {"opt/kvitor/bin/kvitor-agent", ""},  // not inside an application folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    fs::remove(root / "tools.log");
    install(c.where);
    mac_clear_quarantine();  // waits for the tool
    EXPECT_EQ(tool_log(), c.cleared.empty() ? "" : "xattr\n-dr\ncom.apple.quarantine\n" + (root / fs::u8path(c.cleared)).string() + "\n");
  }
}

TEST_F(MacSystem, SleepGuardHoldsOneCaffeinateWatchingThisProcess) {
  SleepGuard guard;
  guard.set(true);
  ASSERT_TRUE(guard.active);
  int pid = guard.process;
  ASSERT_GT(pid, 0);
  std::string started = "caffeinate\n-i\n-w\n" + std::to_string(::getpid()) + "\n";
  EXPECT_TRUE(test::eventually([&] { return tool_log() == started; }, std::chrono::seconds(5))) << tool_log();
  guard.set(true);  // already on: no second one
  EXPECT_EQ(guard.process, pid);
  EXPECT_EQ(::kill(pid, 0), 0);  // still running: it waits for this process

  guard.set(false);
  EXPECT_FALSE(guard.active);
  EXPECT_EQ(guard.process, 0);
  EXPECT_EQ(tool_log(), started + "terminated\n");
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // reaped, no zombie left
  guard.set(false);  // already off: nothing
  EXPECT_EQ(tool_log(), started + "terminated\n");
}
