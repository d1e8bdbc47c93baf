/*
 * Checks the logger from the format of one entry up to file rotation under several threads. A
 * logging call stamps its message and hands the entry to the registered sinks; a rotating file can
 * be one of these or be written to directly, and the tests do both. The fixture gives each test
 * its own directory and a list of sink ids. A sink added by a test belongs in that list, or it
 * would go on receiving the entries of later tests.
 */
#include "platform/log.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using namespace kvitor;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Binary mode keeps "\n" one byte on Windows too; the rotation tests count bytes exactly.
void write_file(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Sinks added by a test are removed at its end: the logger is process-wide.
class LogTest : public ::testing::Test {
 protected:
  fs::path dir = test::make_temp_dir();
  std::vector<int> sinks;
  std::mutex seen_mutex;
  std::vector<std::string> seen;

  // The sink captures this, so its id goes into sinks and the destructor detaches it while seen
  // still exists.
  int collect() {
    int id = log::add_sink([this](const std::string& e) {
      std::lock_guard<std::mutex> g(seen_mutex);
      seen.push_back(e);
    });
    sinks.push_back(id);
    return id;
  }
  // Sinks go first: a rotating file among them writes into dir, which is deleted next.
  ~LogTest() override {
    for (int id : sinks) log::remove_sink(id);
    fs::remove_all(dir);
  }
};

// The stamp takes 16 bytes: 5 for day and month, a blank, 8 for the time, two blanks. Hence
// substr(16) wherever a test wants the bare message.
const std::regex STAMPED(R"(^\d\d\.\d\d \d\d:\d\d:\d\d  )");

}  // namespace

TEST(LogFormat, DayMonthTimeTwoBlanksMessage) {
  struct Case {
    const char* tz;
    std::time_t when;
    const char* message;
    const char* expected;
  } cases[] = {
      {"UTC", 1797336245, "Чек выпущен: 1500.0", "15.12 12:04:05  Чек выпущен: 1500.0"},
      {"MSK-3", 1797336245, "Агент 1.0.1 запущен", "15.12 15:04:05  Агент 1.0.1 запущен"},
      {"UTC", 1767582245, "x", "05.01 03:04:05  x"},                  // leading zeros
      {"MSK-3", 1798757999, "", "01.01 01:59:59  "},                  // local date, not UTC's
      {"UTC", 1767582245, "a\nb", "05.01 03:04:05  a\nb"},            // lines kept as they are
  };
  for (const Case& c : cases) {
    // POSIX offsets have the opposite sign: MSK-3 is three hours ahead of UTC, so 12:04:05 becomes
    // 15:04:05. The fourth case is 22:59:59 on 31 December in UTC, already 1 January locally.
    test::ScopedEnv tz("TZ", std::string(c.tz));
    tzset();
    EXPECT_EQ(log::format_line(c.when, c.message), c.expected) << c.tz << " " << c.when;
  }
  // The last override ended with its loop pass; the C library has to reread TZ before other tests
  // run.
  tzset();
}

// Outside text goes into a log line as one line of bounded length.
TEST(LogFormat, OutsideTextBecomesOneBoundedLine) {
  // Each control character becomes one blank, so "\r\n" leaves two. The limit counts characters
  // before the ellipsis: five letters cut to 3 give three letters plus "…". The case with a zero
  // byte passes its length, 9, because a C string would end at that byte.
  struct Case {
    std::string in;
    std::size_t max;
    std::string expected;
  } cases[] = {
      {"Чек не найден", 500, "Чек не найден"},
      {"a\nb\r\nc\td", 500, "a b  c d"},
      {std::string("x\0y\x1b[31m\x7f", 9), 500, "x y [31m "},
      {"a\u0085b\u2028c\u2029d", 500, "a b c d"},   // C1 and Unicode line breaks
      {"абвгд", 3, "абв…"},                           // characters, not bytes
      {"абв", 3, "абв"},
      {std::string(100000, 'z'), 500, std::string(500, 'z') + "…"},
  };
  for (const Case& c : cases) EXPECT_EQ(text::one_line(c.in, c.max), c.expected) << c.in.substr(0, 40);
}

TEST_F(LogTest, SinksGetFormattedEntriesAtInformationLevel) {
  collect();
  log::info("Агент запущен");
  log::warning("Предупреждение");
  log::debug("не должно попасть");
  log::error("Ошибка");
  ASSERT_EQ(seen.size(), 3u);
  const char* messages[] = {"Агент запущен", "Предупреждение", "Ошибка"};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(std::regex_search(seen[i], STAMPED)) << seen[i];
    EXPECT_EQ(seen[i].substr(16), messages[i]);
  }
}

TEST_F(LogTest, ErrorDescriptionFollowsOnItsOwnLines) {
  collect();
  log::error("Ошибка цикла", "Traceback:\n  at _work\nRequestError: timed out\n");
  log::error("Без описания", "");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].substr(16), "Ошибка цикла\nTraceback:\n  at _work\nRequestError: timed out");
  EXPECT_EQ(seen[1].substr(16), "Без описания");
}

// The destructor removes this id a second time, so removing an unknown id has to be harmless.
TEST_F(LogTest, RemovedSinkGetsNothingMore) {
  int id = collect();
  log::info("one");
  log::remove_sink(id);
  log::info("two");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].substr(16), "one");
}

TEST_F(LogTest, MisbehavingSinksNeitherBlockNorBreakLogging) {
  std::atomic<bool> refused{false};
  sinks.push_back(log::add_sink([](const std::string&) { throw std::runtime_error("disk full"); }));
  sinks.push_back(log::add_sink([&](const std::string& e) {
    log::info("from inside a sink: " + e);  // dropped, must not deadlock
    try {
      log::add_sink([](const std::string&) {});
    } catch (const std::logic_error&) {
      refused = true;
    }
  }));
  // One entry in seen shows two things: the exception did not stop delivery to the other sinks,
  // and the message logged from inside a sink was dropped.
  collect();
  log::info("still delivered");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].substr(16), "still delivered");
  EXPECT_TRUE(refused);
}

TEST_F(LogTest, FileAppendsUtf8LinesToExistingFile) {
  fs::path p = dir / "agent.log";
  write_file(p, "old line\n");
  {
    log::RotatingFile f(p);
    f.write("15.12 15:04:05  Чек выпущен: «Товар» ₽");
    f.write("two\nlines");
  }
  EXPECT_EQ(read_file(p), "old line\n15.12 15:04:05  Чек выпущен: «Товар» ₽\ntwo\nlines\n");
  EXPECT_EQ(names_in(dir), std::set<std::string>{"agent.log"});
}

// The size that counts is what the entry adds to the file: its bytes plus the line break.
TEST_F(LogTest, RotatesWhenTheEntryWouldReachTheLimit) {
  struct Case {
    std::string entry;  // written as entry + "\n"
    bool rotates;
  } cases[] = {
      {"123456789", true},    // 999,990 + 10 = 1,000,000: reaches the limit
      {"12345678", false},    // 999,990 + 9 = 999,999
      {"1234567890", true},   // beyond the limit
  };
  const std::string before = std::string(999'989, 'x') + "\n";
  for (const Case& c : cases) {
    // A backup left by the previous case would spoil the check that no agent.log.1 exists.
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::path p = dir / "agent.log";
    write_file(p, before);
    ASSERT_EQ(fs::file_size(p), 999'990u);
    {
      log::RotatingFile f(p, 1'000'000, 3);
      f.write(c.entry);
    }
    if (c.rotates) {
      EXPECT_EQ(read_file(p), c.entry + "\n") << c.entry;
      EXPECT_EQ(read_file(dir / "agent.log.1"), before) << c.entry;
    } else {
      EXPECT_EQ(read_file(p), before + c.entry + "\n") << c.entry;
      EXPECT_FALSE(fs::exists(dir / "agent.log.1")) << c.entry;
    }
  }
}

TEST_F(LogTest, KeepsThreeBackupsNewestFirstAndDropsTheOldest) {
  fs::path p = dir / "agent.log";
  // An entry is 59 bytes in the file, so a second one would make 118, past the limit of 100. The
  // first write finds an empty file; the other five rotate, which pushes entries 1 and 2 out. The
  // file is still open when it is read back, so a write may not linger in a buffer.
  log::RotatingFile f(p, 100, 3);
  // Each entry (60 bytes with its line break) fills the file past half: every write rotates.
  for (int i = 1; i <= 6; ++i) f.write("entry " + std::to_string(i) + std::string(51, '.'));
  auto entry = [](int i) { return "entry " + std::to_string(i) + std::string(51, '.') + "\n"; };
  EXPECT_EQ(read_file(p), entry(6));
  EXPECT_EQ(read_file(dir / "agent.log.1"), entry(5));
  EXPECT_EQ(read_file(dir / "agent.log.2"), entry(4));
  EXPECT_EQ(read_file(dir / "agent.log.3"), entry(3));
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"agent.log", "agent.log.1", "agent.log.2", "agent.log.3"}));
}

TEST_F(LogTest, OversizedEntryInAnEmptyFileDoesNotRotate) {
  fs::path p = dir / "agent.log";
  // Rotating an empty file would only produce an empty backup, so the 21 bytes go in despite the
  // limit of 10. The next write then moves them to agent.log.1.
  log::RotatingFile f(p, 10, 3);
  f.write(std::string(20, 'a'));
  EXPECT_EQ(names_in(dir), std::set<std::string>{"agent.log"});
  f.write("b");
  EXPECT_EQ(read_file(p), "b\n");
  EXPECT_EQ(read_file(dir / "agent.log.1"), std::string(20, 'a') + "\n");
}

// Several threads log at once, with the file rotating under them: every line arrives exactly
// once, whole, and the file and a queue sink see the same order.
TEST_F(LogTest, ConcurrentLoggingLosesNoLine) {
  const int THREADS = 6, EACH = 400;
  fs::path p = dir / "agent.log";
  // The 2400 lines come to about 110 KB, some seven files. With 1000 backups allowed none is
  // dropped, so every line can be found again.
  sinks.push_back(log::add_rotating_file(p, 16'000, 1000));
  Queue<std::pair<std::string, std::string>> events;
  sinks.push_back(log::add_sink([&events](const std::string& e) { events.put({"log", e}); }));

  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < EACH; ++i) log::info("поток " + std::to_string(t) + " запись " + std::to_string(i));
    });
  }
  for (auto& th : threads) th.join();
  log::flush();

  // Oldest file first: agent.log.N ... agent.log.1, agent.log.
  std::vector<std::string> file_lines;
  int backups = 0;
  while (fs::exists(dir / ("agent.log." + std::to_string(backups + 1)))) ++backups;
  EXPECT_GT(backups, 1);
  // The highest number is the oldest file; 0 stands for the current one, which has no suffix.
  for (int n = backups; n >= 0; --n) {
    fs::path f = n == 0 ? p : dir / ("agent.log." + std::to_string(n));
    EXPECT_LT(fs::file_size(f), 16'000u);
    for (auto& l : lines_of(read_file(f))) file_lines.push_back(l);
  }
  std::vector<std::string> queued;
  while (auto e = events.try_get()) queued.push_back(e->second);
  EXPECT_EQ(file_lines, queued);

  std::set<std::string> messages;
  const std::regex whole(R"(^\d\d\.\d\d \d\d:\d\d:\d\d  поток \d+ запись \d+$)");
  for (const std::string& l : file_lines) {
    EXPECT_TRUE(std::regex_match(l, whole)) << l;
    messages.insert(l.substr(16));
  }
  // Together with the lookups below this rules out duplicates: 2400 lines that contain 2400
  // different messages hold each just once.
  EXPECT_EQ(file_lines.size(), static_cast<std::size_t>(THREADS * EACH));
  for (int t = 0; t < THREADS; ++t)
    for (int i = 0; i < EACH; ++i)
      EXPECT_TRUE(messages.count("поток " + std::to_string(t) + " запись " + std::to_string(i))) << t << " " << i;
}

TEST_F(LogTest, FileWritesFromSeveralThreadsStayWhole) {
  fs::path p = dir / "agent.log";
  log::RotatingFile f(p, 10'000'000, 3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&f, t] {
      // Each thread writes only its own letter, 1 to 50 times. Two writes mixed in one line would
      // leave its first letter with a count below the line's length. No logger stands in between,
      // so the file object itself must keep writes apart.
      for (int i = 0; i < 500; ++i) f.write(std::string(1 + (i % 50), static_cast<char>('a' + t)));
    });
  }
  for (auto& th : threads) th.join();
  auto lines = lines_of(read_file(p));
  ASSERT_EQ(lines.size(), 2000u);
  for (const std::string& l : lines)
    EXPECT_EQ(std::count(l.begin(), l.end(), l[0]), static_cast<long>(l.size())) << l;
}
