// A real Tcl interpreter with Tk under the test display (xvfb-run).
#include "platform/log.h"
#include "platform/tk.h"
#include "support/temp_home.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tcl.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

using namespace kvitor;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fs = std::filesystem;

namespace {

// Runs Tcl events until `done` holds; false after the time-out.
template <class Pred>
bool pump_until(Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Texts that would run a command, read a variable or break a script if spliced into one.
const std::vector<std::string> HOSTILE = {
    "[set ::spliced 1]",
    "[exec ls]",
    "$x",
    "$::env(HOME)",
    "{",
    "} {",
    "\"quoted\" \\ backslash\\",
    "a;set ::spliced 2",
    "Ошибка: «Мой налог» ответил 500 — ₽ №",
    "",
};

class TkTest : public ::testing::Test {
 protected:
  std::unique_ptr<tk::Interp> interp = tk::Interp::create(true, "kvitor-tk-test");

  bool spliced() { return interp->eval({"info", "exists", "::spliced"}) == "1"; }
};

}  // namespace

TEST_F(TkTest, WordsStayLiteralInLabelsTextsAndCommands) {
  interp->eval({"text", ".log"});
  for (std::size_t i = 0; i < HOSTILE.size(); ++i) {
    const std::string& t = HOSTILE[i];
    std::string label = ".l" + std::to_string(i);
    interp->eval({"ttk::label", label, "-text", t});
    interp->eval({"update"});
    EXPECT_EQ(interp->eval({label, "cget", "-text"}), t);
    interp->eval({label, "configure", "-text", t + t});
    EXPECT_EQ(interp->eval({label, "cget", "-text"}), t + t);
    interp->eval({".log", "delete", "1.0", "end"});
    interp->eval({".log", "insert", "end", t});
    EXPECT_EQ(interp->eval({".log", "get", "1.0", "end-1c"}), t);
  }
  EXPECT_FALSE(spliced());
}

TEST_F(TkTest, BoundCommandGetsEachArgumentAsOneWord) {
  std::vector<std::vector<std::string>> calls;
  interp->command("cpp_record", [&](const std::vector<std::string>& args) {
    calls.push_back(args);
    return "n=" + std::to_string(args.size());
  });
  EXPECT_EQ(interp->eval_script("cpp_record {a b} c"), "n=2");
  EXPECT_EQ(interp->eval({"cpp_record"}), "n=0");
  // A button's -command with arguments, built as a list.
  std::vector<std::string> words = {"cpp_record"};
  words.insert(words.end(), HOSTILE.begin(), HOSTILE.end());
  interp->eval({"ttk::button", ".b", "-command", tk::list(words)});
  EXPECT_EQ(interp->eval({".b", "invoke"}), "n=" + std::to_string(HOSTILE.size()));
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"a b", "c"}));
  EXPECT_TRUE(calls[1].empty());
  EXPECT_EQ(calls[2], HOSTILE);
  EXPECT_FALSE(spliced());
}

TEST_F(TkTest, ExceptionsBecomeTclErrors) {
  interp->command("cpp_throw", [](const std::vector<std::string>& args) -> std::string {
    if (args.empty()) throw std::runtime_error("сервер недоступен");
    throw 42;
  });
  struct Case {
    std::vector<std::string> call;
    std::string message;
  } cases[] = {
      {{"cpp_throw"}, "сервер недоступен"},
      {{"cpp_throw", "x"}, "unexpected C++ exception"},
      {{"no_such_command"}, "invalid command name \"no_such_command\""},
  };
  for (const Case& c : cases) {
    try {
      interp->eval(c.call);
      ADD_FAILURE() << "no error from " << c.call[0];
    } catch (const tk::TkError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Caught inside Tcl like any other error; the interpreter goes on working.
  EXPECT_EQ(interp->eval_script("catch {cpp_throw} m; set m"), "сервер недоступен");
  EXPECT_THROW(interp->eval_script("error {script error}"), tk::TkError);
  EXPECT_EQ(interp->eval({"expr", "1+1"}), "2");
}

TEST_F(TkTest, CommandMayDeleteItselfWhileRunning) {
  std::string kept = "still here";
  interp->command("cpp_once", [this, kept](const std::vector<std::string>&) {
    interp->eval({"rename", "cpp_once", ""});
    return kept;  // the callable's own state, read after its command was deleted
  });
  EXPECT_EQ(interp->eval({"cpp_once"}), "still here");
  EXPECT_EQ(interp->eval({"info", "commands", "cpp_once"}), "");
}

TEST_F(TkTest, TimersFireCancelAndRepeat) {
  bool once = false, cancelled = false, reference = false;
  int repeats = 0, throwing = 0;
  interp->after(30, [&] { once = true; });
  int c = interp->after(30, [&] { cancelled = true; });
  interp->cancel(c);
  int r = 0;
  r = interp->repeat(10, [&] {
    if (++repeats == 3) interp->cancel(r);
  });
  // A throwing callback is a background error and does not stop its repetition.
  interp->eval_script("proc record_bg {msg opts} {lappend ::bg $msg}; interp bgerror {} record_bg");
  int t = interp->repeat(10, [&] {
    ++throwing;
    throw std::runtime_error("сбой таймера");
  });
  ASSERT_TRUE(pump_until([&] { return once && repeats >= 3 && throwing >= 3; }));
  interp->cancel(t);
  interp->after(300, [&] { reference = true; });
  ASSERT_TRUE(pump_until([&] { return reference; }));
  EXPECT_FALSE(cancelled);
  EXPECT_EQ(repeats, 3);
  EXPECT_THAT(interp->eval_script("lindex $::bg 0"), "сбой таймера");
}

// A modal dialog runs a nested event loop; the pump inside it must not run again until it returns.
TEST_F(TkTest, RepeatingPumpIsNotReenteredByAModalDialog) {
  interp->eval_script(R"(
    set ::ticks 0
    proc tick {} { incr ::ticks; after 20 tick }
    tick
    proc answer_when_open {} {
      if {[winfo exists .__tk__messagebox.ok]} { after 500 {.__tk__messagebox.ok invoke}; return }
      after 20 answer_when_open
    }
    after 15000 {set ::tk::Priv(button) watchdog}
  )");
  int runs = 0, depth = 0, max_depth = 0, runs_in_dialog = 0, ticks_in_dialog = 0;
  bool in_dialog = false;
  std::string answer;
  interp->repeat(20, [&] {
    ++runs;
    max_depth = std::max(max_depth, ++depth);
    if (in_dialog) ++runs_in_dialog;
    if (runs == 1) {
      in_dialog = true;
      int before = std::stoi(interp->eval({"set", "::ticks"}));
      interp->eval({"answer_when_open"});
      answer = interp->eval({"tk_messageBox", "-message", "Проверка", "-type", "ok"});
      ticks_in_dialog = std::stoi(interp->eval({"set", "::ticks"})) - before;
      in_dialog = false;
    }
    --depth;
  });
  ASSERT_TRUE(pump_until([&] { return runs >= 3; }, std::chrono::seconds(30)));
  EXPECT_EQ(answer, "ok");
  EXPECT_GE(ticks_in_dialog, 10);  // other timers did run inside the dialog's loop
  EXPECT_EQ(runs_in_dialog, 0);
  EXPECT_EQ(max_depth, 1);
}

// Another thread wakes the interpreter's thread out of a blocking wait, with no timer to poll:
// calls before a run coalesce into it, a call during a run brings another (also inside the
// nested loop of a modal wait), a throwing run is a background error, a cancelled waker is
// silent and its queued run never comes.
TEST_F(TkTest, WakerRunsOnItsThreadWhenAnyThreadAsks) {
  interp->eval_script("proc record_bg {msg opts} {lappend ::bg $msg}; interp bgerror {} record_bg");
  const auto window_thread = std::this_thread::get_id();
  std::atomic<int> runs{0};
  int depth = 0, max_depth = 0;
  bool throw_next = false;
  std::vector<std::thread::id> ran_on;
  tk::Interp::Waker w = interp->waker([&] {
    ran_on.push_back(std::this_thread::get_id());
    max_depth = std::max(max_depth, ++depth);
    ++runs;
    if (throw_next) {
      throw_next = false;
      --depth;
      throw std::runtime_error("сбой пробуждения");
    }
    --depth;
  });
  EXPECT_EQ(interp->eval({"after", "info"}), "");

  // Many calls from another thread before the loop serves its queue: one run.
  std::thread([&] {
    for (int i = 0; i < 100; ++i) w.wake();
  }).join();
  while (Tcl_DoOneEvent(TCL_ALL_EVENTS | TCL_DONT_WAIT)) {
  }
  EXPECT_EQ(runs, 1);

  // The loop blocks with nothing to do; a call from another thread wakes it for one run.
  for (int round = 0; round < 3; ++round) {
    int before = runs;
    std::thread caller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      w.wake();
    });
    // Blocks until something is served (on a loaded machine that may be another event first).
    while (runs == before) Tcl_DoOneEvent(TCL_ALL_EVENTS);
    caller.join();
    EXPECT_EQ(runs, before + 1);
  }
  for (auto id : ran_on) EXPECT_EQ(id, window_thread);

  // A call made during a run brings another, served by a nested loop inside the first.
  bool first_returned = false;
  tk::Interp::Waker inner{0, nullptr};
  int inner_runs = 0;
  inner = interp->waker([&] {
    if (++inner_runs == 1) {
      inner.wake();
      interp->eval_script("after 5000 {set ::nested timeout}");
      interp->eval({"vwait", "::nested"});
      first_returned = true;
    } else {
      interp->eval({"set", "::nested", "second run"});
    }
  });
  inner.wake();
  ASSERT_TRUE(pump_until([&] { return first_returned; }, std::chrono::seconds(10)));
  EXPECT_EQ(interp->eval({"set", "::nested"}), "second run");
  EXPECT_EQ(inner_runs, 2);
  interp->eval_script("foreach id [after info] {after cancel $id}");

  // A throwing run is a background error.
  throw_next = true;
  w.wake();
  ASSERT_TRUE(pump_until([&] { return interp->eval({"info", "exists", "::bg"}) == "1"; }));
  EXPECT_EQ(interp->eval_script("lindex $::bg 0"), "сбой пробуждения");

  // Cancelled with a run queued: it never comes, and later calls do nothing.
  int after_cancel = runs;
  w.wake();
  interp->cancel(w.id);
  w.wake();
  bool reference = false;
  interp->after(100, [&] { reference = true; });
  ASSERT_TRUE(pump_until([&] { return reference; }));
  EXPECT_EQ(runs, after_cancel);
  EXPECT_EQ(max_depth, 1);
}

// Calls racing with the end of the interpreter: it cancels its wakers, and later calls do nothing.
TEST(TkLifetime, WakersOutliveTheirInterpreterSafely) {
  for (int i = 0; i < 20; ++i) {
    auto interp = tk::Interp::create(true, "kvitor-waker");
    std::atomic<int> runs{0};
    auto w = interp->waker([&runs] { ++runs; });
    std::atomic<bool> stop{false};
    std::thread caller([&] {
      while (!stop) w.wake();
    });
    pump_until([&] { return runs > 0; }, std::chrono::seconds(5));
    interp.reset();
    stop = true;
    caller.join();
    w.wake();
  }
  auto interp = tk::Interp::create(true, "kvitor-waker");
  bool reference = false;
  interp->after(100, [&] { reference = true; });
  ASSERT_TRUE(pump_until([&] { return reference; }));  // nothing left behind from the others
}

TEST_F(TkTest, MainLoopReturnsWhenTheWindowIsDestroyed) {
  interp->eval({"wm", "title", ".", "Квитор — агент"});
  interp->after(50, [&] { interp->eval({"destroy", "."}); });
  interp->main_loop();
  EXPECT_THAT(interp->eval_script("catch {winfo exists .} m; set m"), HasSubstr("destroyed"));
}

TEST_F(TkTest, ApplicationIsNamedAfterArgv0) {
  EXPECT_THAT(interp->eval({"tk", "appname"}), StartsWith("kvitor-tk-test"));
  EXPECT_EQ(interp->eval({"info", "commands", "::ttk::button"}), "::ttk::button");
}

// Tk on macOS would run the script of an Apple Event "do script" that any program of the session
// sends; every interpreter with Tk refuses it from its start (a message box before the window
// included), and says so in the log.
TEST(TkAppleEvents, EveryInterpreterWithTkRefusesSentScripts) {
  std::vector<std::string> logged;
  int sink = log::add_sink([&](const std::string& line) { logged.push_back(line); });
  auto script = fs::temp_directory_path() / ("kvitor-sent-" + std::to_string(::getpid()) + ".tcl");
  std::ofstream(script) << "set ::ran file\n";
  for (int i = 0; i < 2; ++i) {
    auto interp = tk::Interp::create(true, "kvitor-agent");
    interp->eval({"wm", "withdraw", "."});
    EXPECT_EQ(interp->eval({"::tk::mac::DoScriptText", "set ::ran text"}), "");
    EXPECT_EQ(interp->eval({"::tk::mac::DoScriptFile", script.string()}), "");
    EXPECT_EQ(interp->eval({"info", "exists", "::ran"}), "0");
  }
  log::remove_sink(sink);
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_THAT(logged[0], HasSubstr("Сценарий, присланный через Apple Events, не выполнен"));
  fs::remove(script);
}

// Interpreters come and go; their pending timers and bound commands go with them.
TEST(TkLifetime, CreateDestroyCyclesLeaveNothingBehind) {
  int late = 0;
  for (int i = 0; i < 20; ++i) {
    auto interp = tk::Interp::create(true, "kvitor-cycle");
    interp->command("cpp_cmd", [&late](const std::vector<std::string>&) { ++late; return std::string(); });
    interp->eval({"ttk::button", ".b", "-text", "Сохранить токен", "-command", "cpp_cmd"});
    interp->eval({"ttk::label", ".l", "-text", std::to_string(i)});
    interp->eval({"pack", ".b", ".l"});
    interp->eval({"update"});
    interp->after(10, [&late] { ++late; });
    interp->repeat(10, [&late] { ++late; });
    interp->eval_script("after 10 cpp_cmd");  // a Tcl timer dies with its interpreter too
  }
  auto interp = tk::Interp::create(true, "kvitor-cycle");
  bool reference = false;
  interp->after(300, [&] { reference = true; });
  ASSERT_TRUE(pump_until([&] { return reference; }));
  EXPECT_EQ(late, 0);
}

TEST(TkStart, WithoutADisplayTkFailsClearlyButTclStillWorks) {
  struct Case {
    std::optional<std::string> display;
    std::string message_start;
  } cases[] = {
      {std::nullopt, "no display name and no $DISPLAY environment variable"},
      {std::string(":9999"), "couldn't connect to display \":9999\""},
  };
  for (const Case& c : cases) {
    test::ScopedEnv display("DISPLAY", c.display);
    try {
      tk::Interp::create(true, "kvitor-agent");
      ADD_FAILURE() << "Tk started without a display";
    } catch (const tk::TkError& e) {
      EXPECT_THAT(std::string(e.what()), StartsWith(c.message_start));
    }
    auto tcl = tk::Interp::create(false, "kvitor-agent");
    EXPECT_EQ(tcl->eval({"expr", "6*7"}), "42");
    EXPECT_THROW(tcl->main_loop(), std::logic_error);
  }
}

TEST(TkStart, PatchLevelOfAFreshInterpreter) {
  test::ScopedEnv display("DISPLAY", std::nullopt);  // no window is involved
  std::string level = tk::patchlevel();
  EXPECT_THAT(level, ::testing::MatchesRegex(R"(8\.6\.[0-9]+)"));
  EXPECT_EQ(level, TCL_PATCH_LEVEL);  // the library we build against: 8.6.13 on Debian 12
}

// The process ends at once with the status, keeping what was written but not yet flushed,
// even with a background thread still running. Tcl's own `exit` takes the same way.
TEST(ExitNow, FlushesAndEndsWithTheStatus) {
  // A death test's child runs this body again: the folder must be the same for both.
  fs::path dir = fs::temp_directory_path() / ("kvitor-exit-now-" + std::to_string(::getuid()));
  struct Case {
    const char* name;
    int status;
    bool through_tcl;
  } cases[] = {{"direct", 3, false}, {"tcl", 4, true}};
  for (const Case& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    EXPECT_EXIT(
        {
          std::FILE* f = std::fopen((dir / "stdio.txt").c_str(), "w");
          std::fputs("unflushed", f);
          log::add_rotating_file(dir / "agent.log");
          log::info("последняя запись");
          std::thread([] {
            for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }).detach();
          if (c.through_tcl) tk::Interp::create(false, "")->eval({"exit", std::to_string(c.status)});
          tk::exit_now(c.status);
        },
        ::testing::ExitedWithCode(c.status), "")
        << c.name;
    EXPECT_EQ(read_file(dir / "stdio.txt"), "unflushed") << c.name;
    EXPECT_THAT(read_file(dir / "agent.log"), HasSubstr("  последняя запись\n")) << c.name;
  }
  fs::remove_all(dir);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  tk::find_executable(argv[0]);
  return RUN_ALL_TESTS();
}
