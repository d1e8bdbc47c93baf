/*
 * Exercises the POSIX side of the file helpers on real files: contents read back, mode bits, and
 * what is left after success or failure. The fixture gives each test its own temporary folder and
 * removes it at the end. Files are mostly set up through atomic_replace itself, so it and read
 * check each other.
 */
#include "platform/files.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace kvitor;
namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  fs::path dir = test::make_temp_dir();
  ~FilesTest() override { fs::remove_all(dir); }
};

TEST_F(FilesTest, AtomicReplaceWritesAndLeavesNoTemp) {
  fs::path target = dir / "outbox.json", temp = dir / "outbox.tmp";
  files::atomic_replace(target, temp, "[1]");
  files::atomic_replace(target, temp, "[1, 2]");
  EXPECT_EQ(files::read(target), "[1, 2]");
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(FilesTest, OwnerOnlyFileIsNeverWiderEvenUnderOpenUmask) {
  // The umask belongs to the whole process, so the old one is put back before the assertions,
  // which may leave the test early.
  mode_t old = ::umask(0);
  fs::path target = dir / "s.bin", temp = dir / "s.tmp";
  // A leftover temp file from a crash, world-readable, must not lend its mode.
  { FILE* f = fopen(temp.c_str(), "w"); fputs("old", f); fclose(f); ::chmod(temp.c_str(), 0666); }
  files::atomic_replace(target, temp, "\"secret\"", true);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(FilesTest, FailedReplaceKeepsTheOldFile) {
  fs::path target = dir / "t.json";
  files::atomic_replace(target, dir / "t.tmp", "old");
  // The temp path lies in a folder that does not exist, so the new contents cannot even be
  // written.
  EXPECT_THROW(files::atomic_replace(target, dir / "missing" / "t.tmp", "new"), std::system_error);
  EXPECT_EQ(files::read(target), "old");
}

TEST_F(FilesTest, ReadAndRemoveToleratesAbsence) {
  EXPECT_FALSE(files::read(dir / "nope"));
  EXPECT_FALSE(files::read(dir));  // a folder is no file, not an empty one
  // Whole, with zero bytes and past any one read's size.
  std::string big(100000, 'a');
  big[5] = '\0';
  big.back() = 'z';
  files::atomic_replace(dir / "big", dir / "big.tmp", big);
  EXPECT_EQ(files::read(dir / "big"), big);
  files::remove_file(dir / "nope");
  fs::create_directories(dir / "tree" / "deep");
  files::atomic_replace(dir / "tree" / "deep" / "f", dir / "tree" / "deep" / "f.tmp", "x");
  files::remove_tree(dir / "tree");
  EXPECT_FALSE(fs::exists(dir / "tree"));
  // The tree is already gone: a second removal must pass without an exception.
  files::remove_tree(dir / "tree");
}
