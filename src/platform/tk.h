// A Tcl interpreter (with Tk when asked) driven from C++. Outside text reaches Tcl only as
// separate words, never spliced into a script; Tcl commands can be bound to C++ callables.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct Tcl_Event;
struct Tcl_Interp;

namespace kvitor::tk {

// A Tcl error, or a failed start of Tcl or Tk; what() is the interpreter's result, such as
// "no display name and no $DISPLAY environment variable".
struct TkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Call once at start, before the first interpreter, with the program's argv[0]: Tcl finds its
// script library from it. Also routes Tcl's own `exit` command through exit_now, so no path
// ends the process through Tcl_Finalize and the C library's exit(). Later calls do nothing.
void find_executable(const char* argv0);

// Ends the process at once with `status`: flushes the log and stdio, then std::_Exit. Static
// destructors do not run, so a detached background thread cannot trip over them.
[[noreturn]] void exit_now(int status);

// One Tcl list from separate words (for a -command with arguments: each stays one word).
std::string list(const std::vector<std::string>& words);

// Receives the words after the command's name; the returned text becomes the command's
// result. Any exception becomes a Tcl error whose message is the exception's what().
using Command = std::function<std::string(const std::vector<std::string>& args)>;

// One interpreter, used only on the thread that created it (Tk only on the main thread).
// Never calls Tcl_Finalize.
class Interp {
 public:
  // Tcl_CreateInterp, argv0 = app_name (Tk's application name is its base name), Tcl_Init and,
  // when with_tk, Tk_Init (with ttk). Throws TkError with the interpreter's result on failure.
  static std::unique_ptr<Interp> create(bool with_tk, const std::string& app_name);
  // Cancels this interpreter's timers, destroys "." when Tk is loaded, deletes the interpreter.
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  // Runs one command, each word a separate Tcl_Obj (metacharacters stay literal); returns the
  // result. Throws TkError with the error message.
  std::string eval(std::initializer_list<std::string> words);
  std::string eval(const std::vector<std::string>& words);
  // A script of our own, never containing outside text. Throws TkError.
  std::string eval_script(const std::string& trusted_script);

  // Creates (or replaces) the photo image `name` from image file bytes in a format Tk reads
  // (PNG, GIF), passed as a byte array, never as text. Throws TkError.
  void create_photo(const std::string& name, const unsigned char* data, std::size_t size);

  // Binds the Tcl command `name` to `fn` (replacing any command of that name).
  void command(const std::string& name, Command fn);

  // Runs `fn` once after `ms` milliseconds from the event loop. Returns an id for cancel().
  int after(int ms, std::function<void()> fn);
  // Runs `fn` every `ms` milliseconds; the next run is scheduled when `fn` returns, so a nested
  // event loop inside `fn` (a modal dialog) never runs it again before it has finished.
  int repeat(int ms, std::function<void()> fn);
  // Cancels a pending timer (also from inside its own callback) or a waker; unknown ids are
  // ignored.
  void cancel(int id);
  // An exception thrown by a timer callback is reported as a Tcl background error. A timer
  // callback must not destroy the Interp that runs it.

  // Lets any thread have `fn` run on this interpreter's thread at once: `wake` puts an event in
  // Tcl's queue for that thread and alerts its notifier, so an event loop asleep with nothing to
  // do wakes for it, and nothing polls while nobody calls. Calls made before a run has begun are
  // served by that one run; a call made during a run brings another. A run also happens inside
  // a nested event loop (a modal dialog), an earlier run's included. `wake` never blocks for
  // long and may be called from any thread at any time: after cancel(id) or the interpreter's
  // end it does nothing. Exceptions from `fn` are background errors, as for timers.
  struct Waker {
    int id;
    std::function<void()> wake;
  };
  Waker waker(std::function<void()> fn);

  // Tk's event loop; returns when "." is destroyed. Throws std::logic_error without Tk.
  void main_loop();
  // Runs the idle handlers now (Tk's redraws and geometry), as `update idletasks` does but
  // without its round trip to the X server: the event loop flushes the drawing before it sleeps.
  void run_idle();

  // An error that reaches the event loop (a widget's -command, a binding, an `after` script,
  // a timer callback that throws) goes to `handler` with its message, instead of Tk's own
  // error dialog.
  void on_background_error(std::function<void(const std::string& message)> handler);
  // The language of the buttons and texts of Tk's own dialogs ("ru"), whatever the system's
  // locale says. Throws TkError without Tk.
  void dialog_locale(const std::string& locale);

  Tcl_Interp* raw() const { return interp_; }
  bool has_tk() const { return with_tk_; }

 private:
  struct Timer;
  struct WakeState;
  Interp(Tcl_Interp* interp, bool with_tk);
  int add_timer(int ms, bool repeat, std::function<void()> fn);
  static void fire(void* timer);
  static int run_waker(Tcl_Event* event, int flags);
  static int drop_waker_event(Tcl_Event* event, void* state);

  Tcl_Interp* interp_;
  bool with_tk_;
  std::map<int, std::unique_ptr<Timer>> timers_;
  std::map<int, std::shared_ptr<WakeState>> wakers_;
  int next_timer_ = 1;
};

// Tcl's patch level ("8.6.13") as `info patchlevel` gives it in a fresh interpreter without Tk.
// Throws TkError when Tcl cannot start.
std::string patchlevel();

}  // namespace kvitor::tk
