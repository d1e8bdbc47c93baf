// The DevTools protocol over the browser's pipe: one reader thread dispatches replies and
// events; commands wait for their replies with a time-out; observer events are queued for
// pump() on the caller's thread.
#include "platform/browser.h"

#include "platform/browser_process.h"
#include "platform/files.h"
#include "platform/knobs.h"
#include "platform/json.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>
#include <variant>

namespace kvitor::browser {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

// Upper bounds for the steps of shut_down(). The wait for the answer to Browser.close is also
// capped by the launch time-out, so a launch with a 2 s time-out waits 2 s here, not 5 s.
constexpr milliseconds CLOSE_ANSWER_WAIT{5000};
constexpr milliseconds CLOSE_EXIT_WAIT{5000};
constexpr milliseconds EOF_EXIT_WAIT{2000};
// navigate() looks its loader id up in this history, so the limit must leave room for the
// documents a page can load between a navigation and the moment its caller checks.
constexpr std::size_t LOADERS_KEPT = 64;
constexpr std::size_t DETAIL_CHARS = 200;
// The longest message read from the browser. Bodies the observers get are far smaller
// (LaunchOptions::max_body, escaped); anything longer is skipped, and a command whose answer
// it was fails.
constexpr std::size_t MAX_MESSAGE = 16 * 1024 * 1024;
// The reading buffer is given back after a message longer than this.
constexpr std::size_t BUFFER_KEPT = 1024 * 1024;

// Whole seconds are shown as seconds and anything else in milliseconds: 30000 gives "30 s", 1500
// gives "1500 ms", and 0 gives "0 s".
std::string duration_text(milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Changes ASCII letters alone, whatever the locale; other bytes, including those of UTF-8 text,
// pass through as they are.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Keys are lower-cased because ResponseEvent::header() compares them exactly with a lower-case
// name. Names that differ only in case fall together and the later one wins. A value that is not a
// string is kept as its JSON text, and anything but an object gives an empty map.
Headers headers_of(const json& object) {
  Headers out;
  if (!object.is_object()) return out;
  for (auto it = object.begin(); it != object.end(); ++it)
    out[lower(it.key())] = it->is_string() ? it->get<std::string>() : it->dump();
  return out;
}

// Missing, of another type, or looked up in something that is not an object: all give "", since
// find() on a non-object returns end(). Callers therefore cannot tell an absent field from an
// empty one.
std::string str(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// The text of a getRequestPostData / getResponseBody answer.
std::string payload(const json& result, const char* key) {
  // The browser says in base64Encoded whether the text is encoded. Text that does not decode
  // becomes an empty body instead of an error.
  std::string text = str(result, key);
  if (!flag(result, "base64Encoded")) return text;
  return detail::base64_decode(text).value_or(std::string());
}

// The id a reply starts with ({"id":12,...}, as the browser writes them), or 0.
long leading_id(std::string_view text) {
  // Works on text that cannot be parsed, because it is cut off or malformed, so that the waiting
  // command can still be failed. For {"id":12,"result" it reads 1, then 12, and stops at the
  // comma.
  constexpr std::string_view prefix = "{\"id\":";
  if (text.substr(0, prefix.size()) != prefix) return 0;
  long id = 0;
  // The number counts once a non-digit ends it. If the text or the 18-character limit runs out
  // first, the result is 0, so a number cut in the middle is not taken for another command's id. 0
  // is free to mean "none" because next_id starts at 1.
  for (std::size_t i = prefix.size(); i < text.size() && i < prefix.size() + 18; ++i) {
    if (text[i] < '0' || text[i] > '9') return id;
    id = id * 10 + (text[i] - '0');
  }
  return 0;
}

// The last line with something in it, cut to a readable length.
std::string last_line(const std::string& text) {
  // Walks backwards a line at a time, with `end` just past the line looked at. For "a\nb\n\n" it
  // meets two empty lines, with end at 5 and 4, and then returns "b" with end at 3.
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = text.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) return line.size() > DETAIL_CHARS ? line.substr(0, DETAIL_CHARS) + "…" : line;
    // The text's first line was blank too; going on would make start - 1 wrap round.
    if (start == 0) break;
    end = start - 1;
  }
  return "";
}

fs::path make_temp_profile() {
  std::random_device rd;
  const char* hex = "0123456789abcdef";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = "kvitor-browser-";
    for (int i = 0; i < 12; ++i) name += hex[rd() % 16];
    fs::path p = fs::temp_directory_path() / name;
    // create_directory returns false when the name already exists, so a folder that belongs to
    // someone else is not taken over and another random name is tried. Other failures throw from
    // here.
    if (fs::create_directory(p)) return p;
  }
  throw BrowserError("cannot create a temporary browser profile");
}

// How a command ended. closed means the connection was gone, failed carries the browser's own
// error or the reason given to fail(), and timed_out is made by call() alone, so callbacks passed
// to send() do not receive it.
struct Reply {
  enum Kind { ok, failed, closed, timed_out } kind = ok;
  json result;
  std::string error;  // the protocol's message when failed
};

using Callback = std::function<void(Reply)>;
using Delivery = std::variant<RequestEvent, ResponseEvent>;

// What is known of an open page. An entry appears with whichever comes first, the target's
// creation or its attachment, and until `ready` is set ready_session() holds callers back. A page
// whose set-up failed is also ready, with setup_error telling why.
struct Page {
  long seq = 0;
  std::string session;  // "" until attached
  bool ready = false;   // its session is set up and running
  std::string setup_error;
  std::deque<std::string> loaded;  // loader ids that reached DOMContentLoaded
};

// A response held between its headers and the end of its loading, when the body can be asked for.
struct Exchange {
  ResponseEvent response;
  bool have_response = false;
};

}  // namespace

std::string ResponseEvent::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// The state shared by the caller's threads and the reader thread. The reader alone takes messages
// in and runs the filters and most callbacks, so nothing running there may use call(): the reply
// it would wait for is dispatched by that same thread. Work started on the reader is chained
// through send() callbacks instead.
class Browser::Impl {
 public:
  LaunchOptions options;
  std::unique_ptr<detail::Process> process;
  fs::path profile;
  bool temp_profile = false;
  std::string product;
  std::thread reader;

  std::mutex mu;  // guards everything below up to the observers
  // One condition for every kind of change: replies, pages, loads, queued events and the end of
  // the connection. Waiters differ in what they wait for, so changes are announced with notify_all
  // and each waiter checks its own condition.
  std::condition_variable cv;
  bool eof = false;
  long next_id = 1;
  // Commands awaiting an answer. Whoever takes an entry out under `mu` owns the right to run its
  // callback, which is how a reply, a failed write and the end of the connection cannot both end
  // the same command.
  std::map<long, Callback> pending;
  std::map<std::string, Page> pages;                 // target id -> page
  std::map<std::string, std::string> session_page;   // session id -> target id
  std::map<std::string, Exchange> exchanges;         // session id + request id
  // Who made each request the response observer may yet see: session id + request id ->
  // document URL and resource type (a response does not carry the document).
  std::map<std::string, std::pair<std::string, std::string>> origins;
  // Kept when the connection ends, unlike the maps above, so pump() can still hand out what had
  // arrived.
  std::deque<Delivery> events;
  long page_seq = 0;

  // Set by on_request() and on_response() and read on the reader thread without `mu`, so traffic
  // nobody observes costs no filtering, copying or fetching of bodies.
  std::atomic<bool> want_requests{false}, want_responses{false};
  std::function<void(const RequestEvent&)> request_observer;   // caller's thread only
  std::function<void(const ResponseEvent&)> response_observer;
  // Which traffic the observers get; asked on the reader thread, replaced under `mu`.
  std::shared_ptr<const RequestFilter> request_filter;
  std::shared_ptr<const ResponseFilter> response_filter;

  // Separate from `mu`, so a write that waits for the browser to read does not block the reader
  // while it looks up and completes replies.
  std::mutex write_mu;
  // Held for the whole of shut_down(): a second caller returns only after the first has finished.
  // It is taken before `mu` and `write_mu`, and no path takes them the other way round.
  std::mutex close_mu;
  std::atomic<bool> closed{false};

  ~Impl() { shut_down(); }

  // ---- sending ----

  // Registers the callback before writing, so a quick reply always finds it. Callbacks run
  // on the reader thread (or right here when the browser has gone) without `mu` held. Writing
  // may take `write_limit` at most (zero: the launch time-out).
  long send(const std::string& method, const json& params, const std::string& session, Callback cb,
            milliseconds write_limit = milliseconds(0)) {
    long id;
    {
      std::lock_guard<std::mutex> g(mu);
      // Checked under the same lock that registers the command. on_eof() sets eof and takes the
      // pending commands in one locked step, so a command is either registered in time to be ended
      // there or sees eof here; none is left waiting.
      if (eof) id = 0;
      else {
        id = next_id++;
        pending[id] = cb;
      }
    }
    if (!id) {
      cb(Reply{Reply::closed, {}, {}});
      return 0;
    }
    // A null params is sent as an empty object, which lets callers pass {} for commands without
    // parameters.
    json msg = {{"id", id}, {"method", method}, {"params", params.is_null() ? json::object() : params}};
    if (!session.empty()) msg["sessionId"] = session;
    // With the default handler, text that is not valid UTF-8 would make dump() throw after the
    // command was registered; here the bad bytes are replaced.
    std::string text = msg.dump(-1, ' ', false, json::error_handler_t::replace);
    // Messages on the pipe end with a NUL. It cannot occur inside one, since JSON writes control
    // characters in strings as escapes.
    text += '\0';
    using Written = detail::Process::Written;
    Written written;
    {
      // Whole messages go out one at a time; two threads writing at once could mix their bytes.
      std::lock_guard<std::mutex> g(write_mu);
      written = process->write(text, write_limit.count() > 0 ? write_limit : options.timeout);
      // Part of a message may have gone out: nothing written after it could be read as meant.
      // Without commands the browser quits, which ends the connection for good.
      if (written == Written::stuck) process->close_input();
    }
    // The reader may have seen the end of the connection first and ended this command already;
    // end() then finds nothing and the callback does not run twice.
    if (written == Written::gone) end(id, Reply{Reply::closed, {}, {}});
    if (written == Written::stuck) fail(id, "the browser does not read its commands");
    return id;
  }

  // Ends a command with `reply` instead of the browser's.
  void end(long id, Reply reply) {
    Callback taken;
    {
      std::lock_guard<std::mutex> g(mu);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      taken = std::move(it->second);
      pending.erase(it);
    }
    // Run after `mu` is released, because callbacks lock it themselves and the mutex is not
    // recursive.
    taken(std::move(reply));
  }

  // Ends a command that will get no usable answer.
  void fail(long id, const std::string& why) { end(id, Reply{Reply::failed, {}, why}); }

  // Turns the callback into a blocking wait. The deadline is fixed before sending, so the time
  // spent writing counts against the time-out.
  Reply call(const std::string& method, const json& params, const std::string& session, milliseconds timeout) {
    struct Slot {
      bool done = false;
      Reply reply;
    };
    // Shared with the callback, because the reader may have taken the callback out of `pending`
    // just before the time-out. It then runs after this function has returned and must still find
    // a slot to write to.
    auto slot = std::make_shared<Slot>();
    const auto deadline = Clock::now() + timeout;
    long id = send(
        method, params, session,
        [this, slot](Reply r) {
          {
            std::lock_guard<std::mutex> g(mu);
            slot->reply = std::move(r);
            slot->done = true;
          }
          cv.notify_all();
        },
        timeout);
    std::unique_lock<std::mutex> l(mu);
    if (!cv.wait_until(l, deadline, [&] { return slot->done; })) {
      pending.erase(id);  // a late reply is dropped
      return Reply{Reply::timed_out, {}, {}};
    }
    return slot->reply;
  }

  // `stated` is the time-out the caller gave, for the message; `timeout` what is left of it.
  json checked(const std::string& method, const json& params, const std::string& session, milliseconds timeout,
               milliseconds stated = milliseconds(0)) {
    // Gives back the bare result and turns the other endings into a BrowserError, so callers need
    // not look at Reply::kind.
    Reply r = call(method, params, session, timeout);
    switch (r.kind) {
      case Reply::ok:
        return r.result;
      case Reply::failed:
        throw BrowserError(method + ": " + r.error);
      case Reply::closed:
        throw BrowserError("browser closed the connection");
      case Reply::timed_out:
        break;
    }
    throw BrowserError("no answer to " + method + " within " +
                       duration_text(stated.count() > 0 ? stated : timeout));
  }

  // ---- reading ----

  void read_loop() {
    std::string message;    // the message read so far: no NUL in it
    bool skipping = false;  // in a message over MAX_MESSAGE: dropped up to its NUL
    // One read may hold several messages or a fragment of one. For a chunk "A\0B" the inner loop
    // dispatches A and leaves B in `message`, to be continued by the next read.
    std::vector<char> chunk(1 << 16);
    for (;;) {
      std::size_t n = process->read(chunk.data(), chunk.size());
      if (n == 0) break;
      std::string_view data(chunk.data(), n);
      while (!data.empty()) {
        const std::size_t nul = data.find('\0');
        const std::string_view piece = data.substr(0, nul);
        // Tested before appending, so `message` does not grow past the limit, even for a message
        // whose end has not been seen.
        if (!skipping && message.size() + piece.size() > MAX_MESSAGE) {
          // The id stands at the start, which may lie partly in `message` and partly in this
          // piece; 32 characters of the two together are enough for leading_id(). The command
          // fails now, without waiting for the rest of its answer to arrive.
          std::string head = message.substr(0, 32);
          head.append(piece.substr(0, 32 - head.size()));
          if (long id = leading_id(head)) fail(id, "answer too large");
          skipping = true;
          std::string().swap(message);
        }
        if (!skipping) message.append(piece);
        if (nul == std::string_view::npos) break;
        if (!skipping) dispatch(message);
        // The NUL ends the oversized message too, so reading resumes with the one after it.
        skipping = false;
        message.clear();
        // clear() keeps the allocation; without this one large body would hold its memory for as
        // long as the browser runs.
        if (message.capacity() > BUFFER_KEPT) std::string().swap(message);
        data.remove_prefix(nul + 1);
      }
    }
    on_eof();
  }

  void on_eof() {
    std::map<long, Callback> failed;
    {
      std::lock_guard<std::mutex> g(mu);
      eof = true;
      // Taken out under the lock and ended after it, since the callbacks need `mu`. Clearing the
      // pages makes waiters on a page wake up; they test eof before the page, so they report the
      // lost connection.
      failed.swap(pending);
      pages.clear();
      session_page.clear();
      exchanges.clear();
    }
    cv.notify_all();
    for (auto& [id, cb] : failed) cb(Reply{Reply::closed, {}, {}});
  }

  void dispatch(std::string_view text) {
    // Read with the same depth guard as every other outside JSON.
    auto parsed = kvitor::json::parse(text);
    if (!parsed || !parsed->is_object()) {
      // Failing the command by its id spares the caller the full time-out for an answer that has
      // already come.
      if (long id = leading_id(text)) fail(id, "unreadable answer");
      return;
    }
    const json& msg = *parsed;
    try {
      if (auto id = msg.find("id"); id != msg.end() && id->is_number_integer()) {
        Callback cb;
        {
          std::lock_guard<std::mutex> g(mu);
          auto it = pending.find(id->get<long>());
          // A reply to a command that timed out or was already failed is dropped.
          if (it == pending.end()) return;
          cb = std::move(it->second);
          pending.erase(it);
        }
        // An answer with neither "error" nor "result" counts as success with a null result.
        Reply r;
        if (auto err = msg.find("error"); err != msg.end()) {
          r.kind = Reply::failed;
          r.error = err->is_object() ? str(*err, "message") : err->dump();
        } else if (auto res = msg.find("result"); res != msg.end()) {
          r.result = *res;
        }
        cb(std::move(r));
        return;
      }
      static const json empty = json::object();
      auto params = msg.find("params");
      handle_event(str(msg, "method"), params != msg.end() && params->is_object() ? *params : empty,
                   str(msg, "sessionId"));
    } catch (const json::exception&) {
      // A message of an unexpected shape is skipped; the protocol goes on.
    }
  }

  void handle_event(const std::string& method, const json& p, const std::string& session) {
    if (method.rfind("Network.", 0) == 0) return handle_network(method, p, session);
    if (method == "Target.targetCreated") {
      const json& info = p.at("targetInfo");
      if (str(info, "type") != "page") return;
      {
        std::lock_guard<std::mutex> g(mu);
        // The attachment may have been seen first; try_emplace then keeps that entry, its session
        // and its place in the order.
        auto [it, fresh] = pages.try_emplace(str(info, "targetId"));
        if (fresh) it->second.seq = page_seq++;
      }
      cv.notify_all();
    } else if (method == "Target.targetDestroyed") {
      forget_page(str(p, "targetId"));
    } else if (method == "Target.detachedFromTarget") {
      // Copied out so that the lock is released before forget_page() takes it.
      std::string target;
      {
        std::lock_guard<std::mutex> g(mu);
        auto it = session_page.find(str(p, "sessionId"));
        if (it != session_page.end()) target = it->second;
      }
      if (!target.empty()) forget_page(target);
    } else if (method == "Target.attachedToTarget") {
      attached(p);
    } else if (method == "Page.lifecycleEvent") {
      if (str(p, "name") != "DOMContentLoaded") return;
      {
        std::lock_guard<std::mutex> g(mu);
        auto s = session_page.find(session);
        if (s == session_page.end()) return;
        auto page = pages.find(s->second);
        if (page == pages.end()) return;
        auto& loaded = page->second.loaded;
        // Recorded whether or not anyone is waiting: the event can arrive before navigate() has
        // learnt its loader id from the reply.
        loaded.push_back(str(p, "loaderId"));
        if (loaded.size() > LOADERS_KEPT) loaded.pop_front();
      }
      cv.notify_all();
    }
  }

  void forget_page(const std::string& target) {
    {
      std::lock_guard<std::mutex> g(mu);
      auto it = pages.find(target);
      if (it == pages.end()) return;
      const std::string session = it->second.session;
      pages.erase(it);
      if (!session.empty()) {
        session_page.erase(session);
        // The separator keeps sessions apart: "S1\n" matches the key "S1\n42" but not "S10\n42".
        // The map is sorted, so the session's exchanges lie together from lower_bound on.
        const std::string prefix = session + '\n';
        for (auto e = exchanges.lower_bound(prefix); e != exchanges.end() && e->first.rfind(prefix, 0) == 0;)
          e = exchanges.erase(e);
      }
    }
    cv.notify_all();
  }

  // A page's session: enable what we watch, wait for all the answers, then let it run.
  // Navigating before the answers are in loses network events.
  void attached(const json& p) {
    const std::string session = str(p, "sessionId");
    const json& info = p.at("targetInfo");
    const bool waiting = flag(p, "waitingForDebugger");
    // Targets other than pages get no set-up, but one that was paused at its start must be
    // released or it would stay paused.
    if (str(info, "type") != "page") {
      if (waiting) send("Runtime.runIfWaitingForDebugger", {}, session, [](Reply) {});
      return;
    }
    const std::string target = str(info, "targetId");
    {
      std::lock_guard<std::mutex> g(mu);
      auto [it, fresh] = pages.try_emplace(target);
      if (fresh) it->second.seq = page_seq++;
      // Registered before the set-up commands go out, because events of this session are dropped
      // while session_page does not know it.
      it->second.session = session;
      session_page[session] = target;
    }
    std::vector<std::pair<std::string, json>> setup = {
        // Longer request bodies are left out of the events (and fetched only when wanted).
        {"Network.enable", {{"maxPostDataSize", options.max_body}}},
        {"Page.enable", json::object()},
        {"Page.setLifecycleEventsEnabled", {{"enabled", true}}},
    };
    if (!options.locale.empty())
      setup.push_back({"Emulation.setLocaleOverride", {{"locale", options.locale}}});
    if (!options.timezone_id.empty())
      setup.push_back({"Emulation.setTimezoneOverride", {{"timezoneId", options.timezone_id}}});

    // Shared by the callbacks of the set-up commands, which run after attached() has returned.
    struct Progress {
      std::size_t left;
      std::string error;
    };
    auto progress = std::make_shared<Progress>(Progress{setup.size(), {}});
    auto mark_ready = [this, target](const std::string& error) {
      {
        std::lock_guard<std::mutex> g(mu);
        auto it = pages.find(target);
        // The page may have closed during its set-up; it must not be put back into the map.
        if (it == pages.end()) return;
        it->second.ready = true;
        it->second.setup_error = error;
      }
      cv.notify_all();
    };
    for (const auto& [method, params] : setup) {
      // The commands are sent one after another without waiting in between, since this is the
      // reader thread. The callback that brings `left` to 0 finishes the job: with both overrides
      // set there are five commands, so the fifth answer does it.
      send(method, params, session, [this, method = method, progress, waiting, session, mark_ready](Reply r) {
        bool last;
        std::string error;
        {
          std::lock_guard<std::mutex> g(mu);
          // The first failure is the one reported; later ones do not replace it.
          if (r.kind != Reply::ok && progress->error.empty())
            progress->error = method + ": " + (r.kind == Reply::failed ? r.error : "no answer");
          last = --progress->left == 0;
          error = progress->error;
        }
        if (!last) return;
        // After a failure, or when the page was not paused, nothing has to be resumed. The error
        // is stored with the page, and ready_session() throws it to whoever uses the page.
        if (!error.empty() || !waiting) return mark_ready(error);
        send("Runtime.runIfWaitingForDebugger", {}, session, [mark_ready](Reply run) {
          mark_ready(run.kind == Reply::ok ? "" : "Runtime.runIfWaitingForDebugger: " + run.error);
        });
      });
    }
  }

  // A body for an observer, or "" when it is longer than max_body.
  std::string bounded(std::string body) const { return body.size() > options.max_body ? std::string() : body; }

  // Whether a filter set by the caller lets `arg` through (no filter: everything).
  template <class Filter, class Arg>
  bool passes(const std::shared_ptr<const Filter>& slot, const Arg& arg) {
    // The filter is copied under the lock and asked outside it. It may then take its time or be
    // replaced meanwhile, and the copy keeps it alive until it returns.
    std::shared_ptr<const Filter> filter;
    {
      std::lock_guard<std::mutex> g(mu);
      filter = slot;
    }
    return !filter || !*filter || (*filter)(arg);
  }
  bool wanted(const RequestEvent& ev) { return passes(request_filter, ev); }
  bool wanted(const ResponseEvent& ev) { return passes(response_filter, ev); }

  void handle_network(const std::string& method, const json& p, const std::string& session) {
    const std::string request_id = str(p, "requestId");
    // The session is part of the key so that equal request ids in two sessions do not meet, and it
    // comes first so that forget_page() can remove a session's entries as one range.
    const std::string key = session + '\n' + request_id;
    std::string target;
    {
      std::lock_guard<std::mutex> g(mu);
      auto s = session_page.find(session);
      if (s == session_page.end()) return;
      target = s->second;
    }

    if (method == "Network.requestWillBeSent") {
      const std::string document_url = str(p, "documentURL"), type = str(p, "type");
      if (want_responses) {
        // A redirect has no responseReceived of its own: its response comes with the next request,
        // under the same request id. It is delivered at once, without a body.
        if (auto redirect = p.find("redirectResponse"); redirect != p.end() && redirect->is_object()) {
          ResponseEvent ev = response_of(*redirect, target);
          ev.document_url = document_url;
          ev.resource_type = type;
          if (wanted(ev)) deliver(std::move(ev));
        }
        std::lock_guard<std::mutex> g(mu);
        // After a redirect this replaces the entry of the earlier hop, so the response is matched
        // with the latest request.
        origins[key] = {document_url, type};
      }
      if (!want_requests) return;
      const json& req = p.at("request");
      RequestEvent ev{target, str(req, "url"), str(req, "method"), headers_of(req.value("headers", json())), {},
                      document_url, type};
      // Asked before the body is filled in, so a request filter sees an empty post_data and must
      // decide by address, method, headers, document or type. A refused request costs no fetch.
      if (!wanted(ev)) return;
      if (auto data = req.find("postData"); data != req.end() && data->is_string()) {
        ev.post_data = bounded(data->get<std::string>());
      } else if (flag(req, "hasPostData")) {
        // The body exists but was left out of the event. The request is delivered when the answer
        // comes, so it may be queued after traffic that followed it.
        send("Network.getRequestPostData", {{"requestId", request_id}}, session,
             [this, ev = std::move(ev)](Reply r) mutable {
               if (r.kind == Reply::closed || r.kind == Reply::timed_out) return;
               // If the browser refuses the body, the request is still delivered, with post_data
               // empty; if the connection has gone, it is dropped.
               if (r.kind == Reply::ok) ev.post_data = bounded(payload(r.result, "postData"));
               deliver(std::move(ev));
             });
        return;
      }
      deliver(std::move(ev));
    } else if (method == "Network.responseReceived") {
      if (!want_responses) return;
      ResponseEvent ev = response_of(p.at("response"), target);
      ev.resource_type = str(p, "type");
      {
        std::lock_guard<std::mutex> g(mu);
        // The event's own resource type is preferred and the remembered one fills in when it is
        // missing. The entry is used up here.
        if (auto o = origins.find(key); o != origins.end()) {
          ev.document_url = o->second.first;
          if (ev.resource_type.empty()) ev.resource_type = o->second.second;
          origins.erase(o);
        }
      }
      if (!wanted(ev)) return;  // neither kept nor its body fetched
      std::lock_guard<std::mutex> g(mu);
      // Held until loading ends, since the body is not complete yet.
      exchanges[key] = Exchange{std::move(ev), true};
    } else if (method == "Network.loadingFinished" || method == "Network.loadingFailed") {
      Exchange ex;
      {
        std::lock_guard<std::mutex> g(mu);
        // Also covers requests that failed before any response came; their entries would otherwise
        // stay.
        origins.erase(key);
        auto it = exchanges.find(key);
        if (it == exchanges.end()) return;
        ex = std::move(it->second);
        exchanges.erase(it);
      }
      if (!ex.have_response) return;
      // A response whose loading broke off is delivered with its status and headers but no body.
      if (method == "Network.loadingFailed") return deliver(std::move(ex.response));
      // What came over the network; a body that long is not fetched at all.
      if (auto length = p.find("encodedDataLength");
          length != p.end() && length->is_number() && length->get<double>() > static_cast<double>(options.max_body))
        return deliver(std::move(ex.response));
      // At once: after the page moves on the browser forgets the body.
      send("Network.getResponseBody", {{"requestId", request_id}}, session,
           [this, ev = std::move(ex.response)](Reply r) mutable {
             if (r.kind == Reply::closed || r.kind == Reply::timed_out) return;
             // bounded() is needed although the transfer size was checked: that counted bytes on
             // the network, and a compressed body can unpack to far more than max_body.
             if (r.kind == Reply::ok) ev.body = bounded(payload(r.result, "body"));
             deliver(std::move(ev));
           });
    }
  }

  static ResponseEvent response_of(const json& r, const std::string& target) {
    ResponseEvent ev;
    ev.page = target;
    ev.url = str(r, "url");
    // A missing or non-numeric status leaves the event's default value.
    if (auto s = r.find("status"); s != r.end() && s->is_number()) ev.status = s->get<int>();
    ev.headers = headers_of(r.value("headers", json()));
    ev.mime_type = str(r, "mimeType");
    return ev;
  }

  void deliver(Delivery d) {
    {
      std::lock_guard<std::mutex> g(mu);
      events.push_back(std::move(d));
    }
    cv.notify_all();
  }

  // ---- pages ----

  // The page's session once it is set up; throws when it is gone or does not get ready.
  std::string ready_session(const std::string& page, Clock::time_point deadline) {
    std::unique_lock<std::mutex> l(mu);
    // Also wakes when the page is gone or the connection ends, so a caller does not sit out the
    // deadline for a page that cannot become ready.
    cv.wait_until(l, deadline, [&] {
      auto it = pages.find(page);
      return eof || it == pages.end() || it->second.ready;
    });
    // Tested before the look-up: on_eof() empties the page map, and a lost browser would otherwise
    // be reported as a closed page.
    if (eof) throw BrowserError("browser closed the connection");
    auto it = pages.find(page);
    if (it == pages.end()) throw BrowserError("the page is closed");
    if (!it->second.ready) throw BrowserError("the page did not get ready within " + duration_text(options.timeout));
    if (!it->second.setup_error.empty()) throw BrowserError(it->second.setup_error);
    return it->second.session;
  }

  milliseconds left(Clock::time_point deadline) const {
    auto d = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    // At least 1 ms, even when the deadline has passed. send() takes a write limit of zero or less
    // to mean the full launch time-out, so an exhausted deadline would otherwise allow a long
    // write.
    return std::max(d, milliseconds(1));
  }

  // ---- ending ----

  std::string startup_failure() {
    // The connection can end a little before the process does; waiting gives its exit status and
    // last output time to appear.
    process->wait_exit(EOF_EXIT_WAIT);
    std::string text = "browser exited during start-up";
    if (auto status = process->exit_description(); !status.empty()) text += " (" + status + ")";
    if (auto line = last_line(process->output_tail()); !line.empty()) text += ": " + line;
    return text;
  }

  // Goes from the gentle to the forcible: ask the browser to quit, close its command pipe, then
  // terminate it. A browser that left Browser.close unanswered until the time-out skips the middle
  // step. Each later call returns at once because of `closed`.
  void shut_down() noexcept {
    std::lock_guard<std::mutex> g(close_mu);
    if (closed.exchange(true)) return;
    try {
      if (process) {
        bool connected;
        {
          std::lock_guard<std::mutex> l(mu);
          connected = !eof;
        }
        auto answer = Reply::closed;
        if (connected)
          answer = call("Browser.close", json::object(), "", std::min(options.timeout, CLOSE_ANSWER_WAIT)).kind;
        // A browser that answered quits on its own; one that did not is stuck: no point waiting.
        bool exited = process->wait_exit(answer == Reply::ok ? CLOSE_EXIT_WAIT : milliseconds(0));
        if (!exited && answer != Reply::timed_out) {
          {
            // Keeps the pipe from being closed in the middle of another thread's write.
            std::lock_guard<std::mutex> w(write_mu);
            process->close_input();
          }
          process->wait_exit(EOF_EXIT_WAIT);
        }
        process->terminate();
        process->interrupt();
      }
      // The reader uses this object until its loop ends, so it must be joined before the object is
      // destroyed.
      if (reader.joinable()) reader.join();
    } catch (...) {
      // Closing ignores its own failures.
    }
    // Last, when the browser has been told to end and no longer needs its files. A profile folder
    // given by the caller stays.
    if (temp_profile) files::remove_tree(profile);
  }
};

Browser::Browser(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Browser::~Browser() { close(); }

std::unique_ptr<Browser> Browser::launch(const LaunchOptions& options) {
  fs::path exe = options.executable;
  if (exe.empty()) {
    const auto& o = options.channel;
    if (o != "chrome" && o != "msedge" && o != "chromium")
      throw BrowserError("unknown browser channel: " + options.channel);
    auto found = find_channel(options.channel);
    if (!found) throw BrowserError("browser not found: " + options.channel);
    exe = *found;
  } else if (!detail::is_executable(exe)) {
    throw BrowserError("browser not found: " + exe.string());
  }

  auto impl = std::make_unique<Impl>();
  impl->options = options;
  if (options.user_data_dir.empty()) {
    impl->profile = make_temp_profile();
    impl->temp_profile = true;
  } else {
    impl->profile = options.user_data_dir;
    std::error_code ec;
    fs::create_directories(impl->profile, ec);
    if (ec) throw BrowserError("cannot create the browser profile folder: " + ec.message());
  }
  auto args = launch_args(options, impl->profile, detail::running_as_root(),
                          knobs::get(knobs::BROWSER_TEST_FLAGS) == "1");
  try {
    impl->process = detail::spawn(exe, args);
  } catch (...) {
    if (impl->temp_profile) files::remove_tree(impl->profile);
    throw;
  }
  // The reader keeps this pointer. Moving the unique_ptr into the Browser below leaves the object
  // itself where it is, so the pointer stays valid.
  Impl* p = impl.get();
  p->reader = std::thread([p] { p->read_loop(); });
  std::unique_ptr<Browser> browser(new Browser(std::move(impl)));

  try {
    // The first command doubles as the start-up check: a closed connection means the browser quit,
    // and the error then carries its exit status and last line of output.
    Reply r = p->call("Browser.getVersion", json::object(), "", options.timeout);
    if (r.kind == Reply::closed) throw BrowserError(p->startup_failure());
    if (r.kind == Reply::timed_out)
      throw BrowserError("browser did not answer within " + duration_text(options.timeout));
    if (r.kind == Reply::failed) throw BrowserError("Browser.getVersion: " + r.error);
    p->product = str(r.result, "product");
    // Discovery and attachment are limited to pages. With waitForDebuggerOnStart a new page is
    // held until attached() has set it up, so its first requests are observed; with flatten its
    // messages share this pipe, told apart by sessionId.
    const json pages_only = json::array({{{"type", "page"}}});
    p->checked("Target.setDiscoverTargets", {{"discover", true}, {"filter", pages_only}}, "", options.timeout);
    p->checked("Target.setAutoAttach",
               {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}, {"filter", pages_only}},
               "", options.timeout);
  } catch (const BrowserError&) {
    browser->close();
    throw;
  }
  return browser;
}

std::vector<std::string> Browser::pages() {
  std::lock_guard<std::mutex> g(impl_->mu);
  // The map is sorted by target id, which says nothing of age; sorting by seq gives the pages in
  // the order they were first seen.
  std::vector<std::pair<long, std::string>> ordered;
  for (const auto& [id, page] : impl_->pages) ordered.emplace_back(page.seq, id);
  std::sort(ordered.begin(), ordered.end());
  std::vector<std::string> out;
  for (auto& [seq, id] : ordered) out.push_back(std::move(id));
  return out;
}

std::string Browser::new_page() {
  const auto deadline = Clock::now() + impl_->options.timeout;
  json r = impl_->checked("Target.createTarget", {{"url", "about:blank"}}, "", impl_->options.timeout);
  std::string target = str(r, "targetId");
  // ready_session() treats an unknown target as closed, so this relies on the browser announcing
  // the target before it answers createTarget. Set-up shares the deadline of the creation.
  impl_->ready_session(target, deadline);
  return target;
}

void Browser::navigate(const std::string& page, const std::string& url) {
  const auto deadline = Clock::now() + impl_->options.timeout;
  const std::string session = impl_->ready_session(page, deadline);
  // The time used up while the page got ready is taken off. With a 10 s time-out of which 4 s are
  // gone, the call waits 6 s but an error still says 10 s.
  json r = impl_->checked("Page.navigate", {{"url", url}}, session, impl_->left(deadline), impl_->options.timeout);
  if (auto error = str(r, "errorText"); !error.empty()) throw BrowserError("navigation failed: " + error);
  const std::string loader = str(r, "loaderId");
  if (loader.empty()) return;  // same-document navigation: nothing to load

  std::unique_lock<std::mutex> l(impl_->mu);
  // Waits for this loader's DOMContentLoaded, not for images or later requests. The id may already
  // be in the history, in which case there is no wait; matching by id keeps an earlier document's
  // event from counting.
  bool done = impl_->cv.wait_until(l, deadline, [&] {
    auto it = impl_->pages.find(page);
    if (impl_->eof || it == impl_->pages.end()) return true;
    const auto& loaded = it->second.loaded;
    return std::find(loaded.begin(), loaded.end(), loader) != loaded.end();
  });
  // Both checks come before `done`, because the wait also ends successfully when the page or the
  // connection has gone.
  if (impl_->eof) throw BrowserError("browser closed the connection");
  if (impl_->pages.find(page) == impl_->pages.end()) throw BrowserError("the page closed while loading");
  if (!done) throw BrowserError("the page did not load within " + duration_text(impl_->options.timeout));
}

std::string Browser::title(const std::string& page) {
  json r = command("Runtime.evaluate", {{"expression", "document.title"}, {"returnByValue", true}}, page);
  // An answer without a string value, such as one where the evaluation failed, gives an empty
  // title.
  return str(r.value("result", json::object()), "value");
}

json Browser::command(const std::string& method, const json& params, const std::string& page,
                      milliseconds timeout) {
  if (timeout.count() <= 0) timeout = impl_->options.timeout;
  const auto deadline = Clock::now() + timeout;
  std::string session;
  // Without a page the command goes to the browser itself, with no sessionId.
  if (!page.empty()) session = impl_->ready_session(page, deadline);
  return impl_->checked(method, params, session, impl_->left(deadline), timeout);
}

void Browser::on_request(std::function<void(const RequestEvent&)> observer, RequestFilter filter) {
  {
    // The filter goes in before the flag is raised, so when observing starts, the first request is
    // already filtered. The observer is not guarded by `mu`; it must be set on the thread that
    // calls pump().
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->request_filter = std::make_shared<const RequestFilter>(std::move(filter));
  }
  impl_->request_observer = std::move(observer);
  impl_->want_requests = static_cast<bool>(impl_->request_observer);
}

void Browser::on_response(std::function<void(const ResponseEvent&)> observer, ResponseFilter filter) {
  {
    std::lock_guard<std::mutex> g(impl_->mu);
    impl_->response_filter = std::make_shared<const ResponseFilter>(std::move(filter));
  }
  impl_->response_observer = std::move(observer);
  impl_->want_responses = static_cast<bool>(impl_->response_observer);
}

int Browser::pump(milliseconds max_wait) {
  const auto deadline = Clock::now() + max_wait;
  int run = 0;
  for (;;) {
    Delivery d;
    {
      std::unique_lock<std::mutex> l(impl_->mu);
      // The deadline is set once for the whole call. After it the wait returns immediately but
      // events already queued are still taken, so pump(0) with three events queued delivers all
      // three. At the end of the connection it stops as soon as the queue is empty.
      impl_->cv.wait_until(l, deadline, [&] { return !impl_->events.empty() || impl_->eof; });
      if (impl_->events.empty()) return run;
      d = std::move(impl_->events.front());
      impl_->events.pop_front();
    }
    // The event has left the queue and `mu` is free, so an observer may itself send commands and
    // wait for their answers.
    if (auto* req = std::get_if<RequestEvent>(&d)) {
      if (impl_->request_observer) impl_->request_observer(*req);
    } else if (impl_->response_observer) {
      impl_->response_observer(std::get<ResponseEvent>(d));
    }
    // Counts events taken from the queue, including those whose observer has since been removed.
    ++run;
  }
}

void Browser::close() noexcept { impl_->shut_down(); }

bool Browser::alive() {
  // Turns false as soon as closing begins, even while the browser is still connected and answering
  // Browser.close.
  if (impl_->closed) return false;
  std::lock_guard<std::mutex> g(impl_->mu);
  return !impl_->eof;
}

std::string Browser::product() const { return impl_->product; }

fs::path Browser::profile() const { return impl_->profile; }

long Browser::pid() const { return impl_->process ? impl_->process->pid() : 0; }

}  // namespace kvitor::browser
