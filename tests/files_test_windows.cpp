#include "platform/files.h"
#include "support/files_windows.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <system_error>
#include <thread>

using namespace kvitor;
namespace fs = std::filesystem;

namespace {

void put(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
  ASSERT_TRUE(out.good());
}

struct FilesWindows : ::testing::Test {
  // A folder whose name the ANSI code page cannot spell: every path must go through the wide API.
  fs::path root = test::make_temp_dir();
  fs::path dir = root / u8"Тест Пользователь" / u8"данные";
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { files::remove_tree(root); }
};

}  // namespace

TEST_F(FilesWindows, AtomicReplaceWritesANewFileOverTheTarget) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nothing: the target does not exist yet
    std::string data;
  } cases[] = {
      {"new target", std::nullopt, "{\"a\": 1}"},
      {"longer old file", std::string(5000, 'x'), "short"},
      {"shorter old file", std::string("old"), std::string(70000, 'y')},
      {"empty data", std::string("old"), ""},
      {"Cyrillic text", std::string("old"), "{\"имя\": \"Тест\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path target = dir / u8"секрет.bin", temp = dir / u8"секрет.bin.tmp";
    files::remove_file(target);
    std::uint64_t old_id = 0;
    if (c.before) {
      put(target, *c.before);
      old_id = test::file_id(target);
    }
    files::atomic_replace(target, temp, c.data, true);
    EXPECT_EQ(files::read(target), c.data);
    EXPECT_FALSE(fs::exists(temp));
    if (c.before) {
      EXPECT_NE(test::file_id(target), old_id) << "rewritten in place, not replaced";
    }
  }
}

TEST_F(FilesWindows, AFailedReplaceKeepsTheOldFileAndRemovesTheTemp) {
  fs::path target = dir / "npd-session.bin", temp = dir / "npd-session.bin.tmp";
  put(target, "old");
  {
    // Another program holds the target without allowing deletion: the rename must fail.
    test::OpenFile holder(target, FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_THROW(files::atomic_replace(target, temp, "new"), std::system_error);
    EXPECT_FALSE(fs::exists(temp));
  }
  EXPECT_EQ(files::read(target), "old");

  // The temp name taken by a folder: nothing can be written, the target stays as it was.
  fs::create_directory(temp);
  EXPECT_THROW(files::atomic_replace(target, temp, "new"), std::system_error);
  EXPECT_EQ(files::read(target), "old");
  EXPECT_TRUE(fs::is_directory(temp));
}

TEST_F(FilesWindows, WriteInPlaceKeepsTheSameFile) {
  fs::path target = dir / "settings.json";
  put(target, std::string(300, 'x'));
  auto id = test::file_id(target);
  files::write_in_place(target, "{\"no_sleep\": false, \"имя\": \"Тест\"}");
  EXPECT_EQ(files::read(target), "{\"no_sleep\": false, \"имя\": \"Тест\"}");
  EXPECT_EQ(test::file_id(target), id);
  files::write_in_place(dir / "new.json", "{}");
  EXPECT_EQ(files::read(dir / "new.json"), "{}");
}

TEST_F(FilesWindows, ReadAndRemoveWithCyrillicNames) {
  EXPECT_FALSE(files::read(dir / u8"нет.json"));
  put(dir / u8"файл.txt", std::string("a\0b\r\nc", 6));
  EXPECT_EQ(files::read(dir / u8"файл.txt"), std::string("a\0b\r\nc", 6));  // bytes as they are, no CRLF change
  files::remove_file(dir / u8"файл.txt");
  files::remove_file(dir / u8"файл.txt");  // absent now: ignored
  EXPECT_FALSE(fs::exists(dir / u8"файл.txt"));
  put(dir / u8"вложенная.txt", "x");
  files::remove_tree(root / u8"Тест Пользователь");
  EXPECT_FALSE(fs::exists(root / u8"Тест Пользователь"));
}

// A reader must not stand in the way of a writer replacing the file (the window reads the
// settings while the worker saves them): read opens the file sharing delete, so the rename
// goes through and the reader sees the old or the new contents, whole.
TEST_F(FilesWindows, ReadingDoesNotBlockAnAtomicReplace) {
  fs::path target = dir / u8"сеанс.bin", temp = dir / u8"сеанс.bin.tmp";
  const std::string a(1 << 18, 'a'), b(1 << 18, 'b');
  files::atomic_replace(target, temp, a);
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0}, missing{0};
  std::thread reader([&] {
    while (!done) {
      auto data = files::read(target);
      if (!data) {
        ++missing;
      } else if (*data != a && *data != b) {
        ++torn;
      }
      ++reads;
    }
  });
  int failures = 0;
  std::string first_error;
  // Enough replacements that many land while the reader holds the file open.
  for (int i = 0; i < 200 || reads < 50; ++i) {
    try {
      files::atomic_replace(target, temp, i % 2 ? a : b);
    } catch (const std::system_error& e) {
      if (failures++ == 0) first_error = e.what();
    }
    if (i > 5000) break;
  }
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0) << first_error;
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(missing.load(), 0);
  EXPECT_GE(reads.load(), 50);
}

// The same without timing luck: a holder that lets go after a moment delays the replace,
// which then succeeds; one that never lets go makes it fail (see AFailedReplace… above).
TEST_F(FilesWindows, AReplaceWaitsForAShortHolder) {
  fs::path target = dir / "outbox.json", temp = dir / "outbox.json.tmp";
  put(target, "old");
  test::OpenFile holder(target, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.close();
  });
  EXPECT_NO_THROW(files::atomic_replace(target, temp, "new"));
  release.join();
  EXPECT_EQ(files::read(target), "new");
  EXPECT_FALSE(fs::exists(temp));
}
