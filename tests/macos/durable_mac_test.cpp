// The durable writes of the macOS build (files_posix.cpp with durable_mac.cpp) on the fake disk
// of fake_disk.cpp: what a power cut right after a write leaves of the file.
#include "fake_disk.h"
#include "platform/files.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

using namespace kvitor;
namespace fs = std::filesystem;

namespace {

struct MacDisk : ::testing::Test {
  fs::path dir = fs::canonical(test::make_temp_dir("kvitor-mac-disk"));
  fs::path file = dir / "in-flight.json";
  fs::path temp = dir / "in-flight.tmp";
  void SetUp() override { fake_mac::reset_disk(); }
  ~MacDisk() override {
    fake_mac::reset_disk();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

}  // namespace

// A receipt's record goes from "claimed" to "sent" before its income request leaves: after a
// power cut the disk must hold "sent", or the receipt would be sent again.
TEST_F(MacDisk, AReplacedFileSurvivesAPowerCut) {
  const std::string f = file.string(), t = temp.string(), d = dir.string();
  struct Case {
    const char* name;
    fake_mac::Disk disk;
    std::vector<std::string> flushes;
  } cases[] = {
      {"a Mac's own disk: F_FULLFSYNC, fsync would leave it in the drive's cache", {},
       {"F_FULLFSYNC " + t, "F_FULLFSYNC " + d}},
      {"a volume that refuses F_FULLFSYNC: fsync, the most it has", {ENOTSUP, 0},
       {"F_FULLFSYNC " + t, "fsync " + t, "F_FULLFSYNC " + d, "fsync " + d}},
      {"one that answers EINVAL to it", {EINVAL, 0},
       {"F_FULLFSYNC " + t, "fsync " + t, "F_FULLFSYNC " + d, "fsync " + d}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_mac::reset_disk();
    fs::remove(file);
    fake_mac::set_disk(c.disk);
    files::atomic_replace(file, temp, R"([{"stage": "claimed"}])");
    fake_mac::flushes().clear();
    files::atomic_replace(file, temp, R"([{"stage": "sent"}])");
    EXPECT_EQ(fake_mac::flushes(), c.flushes);
    EXPECT_EQ(fake_mac::after_power_cut(f), R"([{"stage": "sent"}])");
    EXPECT_EQ(files::read(file), R"([{"stage": "sent"}])");
  }
}

// A disk that cannot flush at all fails the write: the old file stays, the temporary one goes.
TEST_F(MacDisk, ADiskThatCannotFlushFailsTheWrite) {
  files::atomic_replace(file, temp, "old");
  fake_mac::set_disk({EIO, EIO});
  try {
    files::atomic_replace(file, temp, "new");
    ADD_FAILURE() << "the write passed for durable";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EIO) << e.what();
  }
  EXPECT_EQ(files::read(file), "old");
  EXPECT_FALSE(fs::exists(temp));
}
