#include "platform/tk.h"

#include "platform/log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <tcl.h>
#include <tk.h>

namespace kvitor::tk {
namespace {

// Owns one reference to a Tcl_Obj.
class Obj {
 public:
  explicit Obj(const std::string& text) : obj_(Tcl_NewStringObj(text.data(), static_cast<int>(text.size()))) {
    Tcl_IncrRefCount(obj_);
  }
  ~Obj() { Tcl_DecrRefCount(obj_); }
  Obj(Obj&& other) noexcept : obj_(other.obj_) { Tcl_IncrRefCount(obj_); }
  Obj(const Obj&) = delete;
  Obj& operator=(const Obj&) = delete;
  Tcl_Obj* get() const { return obj_; }

 private:
  Tcl_Obj* obj_;
};

std::string text_of(Tcl_Obj* obj) {
  int length = 0;
  const char* s = Tcl_GetStringFromObj(obj, &length);
  return std::string(s, static_cast<std::size_t>(length));
}

std::string result_of(Tcl_Interp* interp) { return text_of(Tcl_GetObjResult(interp)); }

void set_result(Tcl_Interp* interp, const std::string& text) {
  Tcl_SetObjResult(interp, Tcl_NewStringObj(text.data(), static_cast<int>(text.size())));
}

void exit_through_us(ClientData status) { exit_now(static_cast<int>(reinterpret_cast<std::intptr_t>(status))); }

// Command data is kept alive while the command runs, even if the command deletes itself.
int call_command(ClientData data, Tcl_Interp* interp, int objc, Tcl_Obj* const objv[]) {
  Tcl_Preserve(data);
  int code = TCL_OK;
  try {
    std::vector<std::string> args;
    args.reserve(objc > 1 ? static_cast<std::size_t>(objc - 1) : 0);
    for (int i = 1; i < objc; ++i) args.push_back(text_of(objv[i]));
    set_result(interp, (*static_cast<Command*>(data))(args));
  } catch (const std::exception& e) {
    set_result(interp, e.what());
    code = TCL_ERROR;
  } catch (...) {
    set_result(interp, "unexpected C++ exception");
    code = TCL_ERROR;
  }
  Tcl_Release(data);
  return code;
}

void free_command_data(char* data) { delete reinterpret_cast<Command*>(data); }

void delete_command(ClientData data) { Tcl_EventuallyFree(data, free_command_data); }

}  // namespace

struct Interp::Timer {
  Interp* owner;
  int id;
  int ms;
  bool repeat;
  std::shared_ptr<std::function<void()>> fn;  // shared: it outlives a cancel from inside itself
  Tcl_TimerToken token = nullptr;
};

// A waker's state, shared by the interpreter and every thread holding its `wake`.
struct Interp::WakeState {
  std::mutex mutex;
  bool open = true;
  bool queued = false;  // an event is in the thread's queue and its run has not begun
  Tcl_ThreadId thread;
  Tcl_Interp* interp;
  std::shared_ptr<std::function<void()>> fn;  // shared: a run outlives a cancel from inside it
};

namespace {

// Tcl frees the event with ckfree, so it is plain data: the state it carries is a heap copy of
// the shared pointer, freed by whoever takes the event out of the queue.
struct WakeEvent {
  Tcl_Event header;
  void* state;  // a std::shared_ptr<Interp::WakeState>*
};

}  // namespace

void find_executable(const char* argv0) {
  static std::once_flag once;
  std::call_once(once, [argv0] {
    Tcl_FindExecutable(argv0);
    Tcl_SetExitProc(exit_through_us);
  });
}

void exit_now(int status) {
  try {
    log::flush();
  } catch (...) {
    // called from inside a log sink: the file sink flushes every entry anyway
  }
  std::fflush(nullptr);
  std::_Exit(status);
}

std::string list(const std::vector<std::string>& words) {
  Tcl_Obj* l = Tcl_NewListObj(0, nullptr);
  Tcl_IncrRefCount(l);
  for (const std::string& w : words) {
    Tcl_ListObjAppendElement(nullptr, l, Tcl_NewStringObj(w.data(), static_cast<int>(w.size())));
  }
  std::string text = text_of(l);
  Tcl_DecrRefCount(l);
  return text;
}

Interp::Interp(Tcl_Interp* interp, bool with_tk) : interp_(interp), with_tk_(with_tk) {}

std::unique_ptr<Interp> Interp::create(bool with_tk, const std::string& app_name) {
  Tcl_Interp* interp = Tcl_CreateInterp();
  if (!app_name.empty()) {
    // Tk names the application after argv0 (otherwise "tk").
    Tcl_SetVar2Ex(interp, "argv0", nullptr,
                  Tcl_NewStringObj(app_name.data(), static_cast<int>(app_name.size())), TCL_GLOBAL_ONLY);
  }
  if (Tcl_Init(interp) != TCL_OK || (with_tk && Tk_Init(interp) != TCL_OK)) {
    std::string message = result_of(interp);
    Tcl_DeleteInterp(interp);
    throw TkError(message);
  }
  std::unique_ptr<Interp> made(new Interp(interp, with_tk));
  if (with_tk) {
    // Tk on macOS runs the script of an Apple Event "do script", sent by any program of the
    // session, with the user's rights, unless these handlers take it: every interpreter with
    // Tk refuses them from its start, the early message boxes' too. Elsewhere the names are
    // never called.
    for (const char* name : {"::tk::mac::DoScriptText", "::tk::mac::DoScriptFile"}) {
      made->command(name, [](const std::vector<std::string>&) {
        log::warning("Сценарий, присланный через Apple Events, не выполнен");
        return std::string();
      });
    }
  }
  return made;
}

Interp::~Interp() {
  for (auto& [id, timer] : timers_) {
    if (timer->token) Tcl_DeleteTimerHandler(timer->token);
  }
  timers_.clear();
  while (!wakers_.empty()) cancel(wakers_.begin()->first);
  if (with_tk_) Tcl_EvalEx(interp_, "if {[winfo exists .]} {destroy .}", -1, TCL_EVAL_GLOBAL);
  Tcl_DeleteInterp(interp_);
}

std::string Interp::eval(std::initializer_list<std::string> words) {
  return eval(std::vector<std::string>(words));
}

std::string Interp::eval(const std::vector<std::string>& words) {
  if (words.empty()) return "";
  std::vector<Obj> objs;
  objs.reserve(words.size());
  std::vector<Tcl_Obj*> objv;
  objv.reserve(words.size());
  for (const std::string& w : words) {
    objs.emplace_back(w);
    objv.push_back(objs.back().get());
  }
  int code = Tcl_EvalObjv(interp_, static_cast<int>(objv.size()), objv.data(), TCL_EVAL_GLOBAL);
  std::string result = result_of(interp_);
  if (code != TCL_OK) throw TkError(result);
  return result;
}

std::string Interp::eval_script(const std::string& trusted_script) {
  int code = Tcl_EvalEx(interp_, trusted_script.data(), static_cast<int>(trusted_script.size()),
                        TCL_EVAL_GLOBAL);
  std::string result = result_of(interp_);
  if (code != TCL_OK) throw TkError(result);
  return result;
}

void Interp::create_photo(const std::string& name, const unsigned char* data, std::size_t size) {
  Obj image("image"), create("create"), photo("photo"), target(name), option("-data");
  Tcl_Obj* bytes = Tcl_NewByteArrayObj(data, static_cast<int>(size));
  Tcl_IncrRefCount(bytes);
  Tcl_Obj* objv[] = {image.get(), create.get(), photo.get(), target.get(), option.get(), bytes};
  int code = Tcl_EvalObjv(interp_, 6, objv, TCL_EVAL_GLOBAL);
  Tcl_DecrRefCount(bytes);
  if (code != TCL_OK) throw TkError(result_of(interp_));
}

void Interp::command(const std::string& name, Command fn) {
  Tcl_CreateObjCommand(interp_, name.c_str(), call_command, new Command(std::move(fn)), delete_command);
}

int Interp::after(int ms, std::function<void()> fn) { return add_timer(ms, false, std::move(fn)); }

int Interp::repeat(int ms, std::function<void()> fn) { return add_timer(ms, true, std::move(fn)); }

int Interp::add_timer(int ms, bool repeat, std::function<void()> fn) {
  int id = next_timer_++;
  auto timer = std::make_unique<Timer>(
      Timer{this, id, ms, repeat, std::make_shared<std::function<void()>>(std::move(fn))});
  timer->token = Tcl_CreateTimerHandler(ms, fire, timer.get());
  timers_.emplace(id, std::move(timer));
  return id;
}

void Interp::cancel(int id) {
  if (auto w = wakers_.find(id); w != wakers_.end()) {
    std::shared_ptr<WakeState> state = w->second;
    wakers_.erase(w);
    std::lock_guard<std::mutex> g(state->mutex);
    state->open = false;
    state->fn.reset();
    // A queued event would keep the state alive until this thread next serves its queue.
    Tcl_DeleteEvents(drop_waker_event, state.get());
    return;
  }
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  if (it->second->token) Tcl_DeleteTimerHandler(it->second->token);
  timers_.erase(it);
}

Interp::Waker Interp::waker(std::function<void()> fn) {
  auto state = std::make_shared<WakeState>();
  state->thread = Tcl_GetCurrentThread();
  state->interp = interp_;
  state->fn = std::make_shared<std::function<void()>>(std::move(fn));
  int id = next_timer_++;
  wakers_.emplace(id, state);
  std::weak_ptr<WakeState> weak = state;
  return {id, [weak] {
            std::shared_ptr<WakeState> s = weak.lock();
            if (!s) return;
            {
              std::lock_guard<std::mutex> g(s->mutex);
              if (!s->open || s->queued) return;
              s->queued = true;
              auto* event = reinterpret_cast<WakeEvent*>(ckalloc(sizeof(WakeEvent)));
              event->header.proc = run_waker;
              event->header.nextPtr = nullptr;
              event->state = new std::shared_ptr<WakeState>(s);  // freed by run_waker or drop_waker_event
              // Under the state's lock, so that a cancel on the interpreter's thread either sees
              // this event in the queue or keeps it from being queued.
              Tcl_ThreadQueueEvent(s->thread, &event->header, TCL_QUEUE_TAIL);
            }
            // Outside it: the woken thread takes the lock at once and would sleep again on it.
            // An alert after a cancel, or to a thread that has ended, is harmless.
            Tcl_ThreadAlert(s->thread);
          }};
}

namespace {

// Runs a callable from the event loop; a C++ exception becomes a Tcl background error.
void run_as_background(Tcl_Interp* interp, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    set_result(interp, e.what());
    Tcl_BackgroundException(interp, TCL_ERROR);
  } catch (...) {
    set_result(interp, "unexpected C++ exception");
    Tcl_BackgroundException(interp, TCL_ERROR);
  }
}

}  // namespace

int Interp::run_waker(Tcl_Event* event, int flags) {
  if (!(flags & TCL_WINDOW_EVENTS)) return 0;  // served with the window's events, not by `update idletasks`
  auto* wake = reinterpret_cast<WakeEvent*>(event);
  auto* held = static_cast<std::shared_ptr<WakeState>*>(wake->state);
  std::shared_ptr<WakeState> state = std::move(*held);
  delete held;
  wake->state = nullptr;
  std::shared_ptr<std::function<void()>> fn;
  {
    std::lock_guard<std::mutex> g(state->mutex);
    state->queued = false;  // a wake from here on brings another run
    if (!state->open) return 1;
    fn = state->fn;
  }
  run_as_background(state->interp, *fn);
  return 1;
}

int Interp::drop_waker_event(Tcl_Event* event, void* state) {
  if (event->proc != run_waker) return 0;  // not ours, or being run right now
  auto* wake = reinterpret_cast<WakeEvent*>(event);
  auto* held = static_cast<std::shared_ptr<WakeState>*>(wake->state);
  if (!held || held->get() != state) return 0;
  delete held;
  wake->state = nullptr;
  return 1;
}

void Interp::fire(void* data) {
  auto* timer = static_cast<Timer*>(data);
  Interp* owner = timer->owner;
  int id = timer->id;
  int ms = timer->ms;
  bool repeat = timer->repeat;
  std::shared_ptr<std::function<void()>> fn = timer->fn;
  timer->token = nullptr;
  if (!repeat) owner->timers_.erase(id);  // `timer` is gone from here on
  run_as_background(owner->interp_, *fn);
  if (!repeat) return;
  // Re-armed only now, and only if the callback did not cancel it.
  auto it = owner->timers_.find(id);
  if (it != owner->timers_.end() && !it->second->token) {
    it->second->token = Tcl_CreateTimerHandler(ms, fire, it->second.get());
  }
}

void Interp::main_loop() {
  if (!with_tk_) throw std::logic_error("main_loop needs an interpreter with Tk");
  Tk_MainLoop();
}

void Interp::run_idle() {
  // Idle events alone never look at the notifier.
  while (Tcl_DoOneEvent(TCL_IDLE_EVENTS) != 0) {
  }
}

void Interp::on_background_error(std::function<void(const std::string& message)> handler) {
  command("kvitor_background_error", [handler = std::move(handler)](const std::vector<std::string>& args) {
    handler(args.empty() ? std::string() : args[0]);
    return std::string();
  });
  eval({"interp", "bgerror", "", "kvitor_background_error"});
}

void Interp::dialog_locale(const std::string& locale) {
  if (!with_tk_) throw TkError("dialog_locale needs an interpreter with Tk");
  eval({"::msgcat::mclocale", locale});
  // Tk loaded its catalogue for the locale in force at its start; load the new one into its
  // namespace, where its dialogs look their texts up.
  eval_script("namespace eval ::tk {::msgcat::mcload [file join $::tk_library msgs]}");
}

std::string patchlevel() { return Interp::create(false, "")->eval({"info", "patchlevel"}); }

}  // namespace kvitor::tk
