/*
 * Turns JSON definitions into faults for the sandbox's endpoints and spoils HTTP answers
 * accordingly. A definition passes through parse_fault, which checks it in full before a Fault
 * exists; to_json reports one back. For each request serve gets at most one fault, already chosen:
 * it does not look at times, skip, match or for_ms itself. It then decides whether the endpoint's
 * own work runs, waits if asked, and sends the real, altered or made-up reply. While that work
 * runs, a thread-local pointer lets it see the fault. Long waits go through pause_for, so they end
 * early when the sandbox stops.
 */
#include "faults.h"

#include <algorithm>
#include <memory>

#include "origin.h"

namespace kvitor::sandbox {

// A function-local static is built on first use, so other static initialisers may call this, and
// the reference stays valid for callers that keep it.
const std::vector<std::string>& agent_endpoints() {
  static const std::vector<std::string> names = {"pending",       "claim",     "result",  "cancellations",
                                                 "cancel-result", "heartbeat", "manifest"};
  return names;
}

const std::vector<std::string>& npd_endpoints() {
  static const std::vector<std::string> names = {"income", "cancel",     "refresh", "taxpayer",   "user",  "incomes",
                                                 "sms-start", "sms-verify", "print", "login-page", "decoy"};
  return names;
}

bool is_endpoint(const std::string& name) {
  for (const auto* list : {&agent_endpoints(), &npd_endpoints()})
    if (std::find(list->begin(), list->end(), name) != list->end()) return true;
  return false;
}

// Optional settings are left out while they hold their default, so a short fault reads short. The
// result is a report, not a definition: it carries hits, which parse_fault rejects as an unknown
// field.
Ordered Fault::to_json() const {
  Ordered j;
  j["endpoint"] = endpoint;
  j["kind"] = kind;
  j["times"] = times;
  j["skip"] = skip;
  if (status) j["status"] = status;
  if (body) j["body"] = *body;
  if (content_type != JSON_TYPE) j["content_type"] = content_type;
  if (delay_ms) j["delay_ms"] = delay_ms;
  j["after"] = after;
  if (for_ms) j["for_ms"] = for_ms;
  if (register_after_ms) j["register_after_ms"] = register_after_ms;
  if (!headers.empty()) j["headers"] = headers;
  if (!match.empty()) j["match"] = match;
  j["hits"] = hits;
  if (kind == "huge") j["bytes"] = bytes;
  if (kind == "trickle") {
    j["chunk"] = chunk;
    j["interval_ms"] = interval_ms;
  }
  return j;
}

namespace {

// A missing key counts as success and leaves out untouched, so the caller must put the default
// there first. Only JSON integers pass: 2.0 is refused just like "2".
bool read_int(const Ordered& def, const char* key, long long min, long long& out, std::string& error) {
  auto it = def.find(key);
  if (it == def.end()) return true;
  if (!it->is_number_integer() || it->get<long long>() < min) {
    error = std::string(key) + ": ожидается целое число не меньше " + std::to_string(min);
    return false;
  }
  out = it->get<long long>();
  return true;
}

}  // namespace

// Stops at the first problem, and error is written only then. Settings that the chosen kind does
// not use are still accepted, as long as they are well formed.
std::optional<Fault> parse_fault(const Ordered& def, std::string& error) {
  static const std::vector<std::string> kinds = {"status", "delay", "drop", "trickle", "invalid_json", "huge", "page"};
  static const std::vector<std::string> keys = {"endpoint", "kind",  "times", "skip",  "status",      "body",
                                                "delay_ms", "after", "bytes", "chunk", "interval_ms", "content_type",
                                                "for_ms",   "register_after_ms", "headers", "match"};
  if (!def.is_object()) {
    error = "ожидается объект";
    return std::nullopt;
  }
  // Unknown names are refused, so a misspelt option is reported instead of quietly leaving its
  // default in force.
  for (auto it = def.begin(); it != def.end(); ++it)
    if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) {
      error = "неизвестное поле " + it.key();
      return std::nullopt;
    }
  Fault f;
  auto endpoint = def.find("endpoint");
  if (endpoint == def.end() || !endpoint->is_string() || !is_endpoint(endpoint->get<std::string>())) {
    error = "endpoint: неизвестная точка";
    return std::nullopt;
  }
  f.endpoint = endpoint->get<std::string>();
  if (auto k = def.find("kind"); k != def.end()) {
    if (!k->is_string() || std::find(kinds.begin(), kinds.end(), k->get<std::string>()) == kinds.end()) {
      error = "kind: неизвестный вид сбоя";
      return std::nullopt;
    }
    f.kind = k->get<std::string>();
  }
  // These start at the defaults because read_int skips absent keys. The minimum of 1 for chunk
  // matters: with 0 a trickled body would never advance.
  long long times = 1, skip = 0, status = 0, delay = 0, bytes = static_cast<long long>(f.bytes), chunk = 1,
            interval = f.interval_ms, for_ms = 0, register_after = 0;
  if (!read_int(def, "times", 1, times, error) || !read_int(def, "skip", 0, skip, error) ||
      !read_int(def, "status", 0, status, error) || !read_int(def, "delay_ms", 0, delay, error) ||
      !read_int(def, "bytes", 0, bytes, error) || !read_int(def, "chunk", 1, chunk, error) ||
      !read_int(def, "interval_ms", 0, interval, error) || !read_int(def, "for_ms", 0, for_ms, error) ||
      !read_int(def, "register_after_ms", 0, register_after, error))
    return std::nullopt;
  // Zero passes because it means the kind's own default; any other value must lie in 100 to 599.
  if (status != 0 && (status < 100 || status > 599)) {
    error = "status: ожидается код HTTP";
    return std::nullopt;
  }
  // Capped before narrowing so that the value fits an int: 5000000000 becomes 1000000000 instead
  // of wrapping.
  f.times = static_cast<int>(std::min<long long>(times, 1000000000));
  f.skip = static_cast<int>(std::min<long long>(skip, 1000000000));
  f.status = static_cast<int>(status);
  f.delay_ms = static_cast<long>(delay);
  f.bytes = static_cast<std::size_t>(bytes);
  f.chunk = static_cast<std::size_t>(chunk);
  f.interval_ms = static_cast<long>(interval);
  f.for_ms = for_ms;
  f.register_after_ms = register_after;
  if (auto h = def.find("headers"); h != def.end()) {
    if (!h->is_object()) {
      error = "headers: ожидается объект";
      return std::nullopt;
    }
    for (auto it = h->begin(); it != h->end(); ++it) {
      if (!it->is_string() && !it->is_number_integer()) {
        error = "headers: значение " + it.key() + " должно быть строкой или числом";
        return std::nullopt;
      }
      f.headers[it.key()] = json::text_of(*it);
    }
  }
  // An empty string is refused because an empty match already stands for "every request" in Fault.
  if (auto m = def.find("match"); m != def.end()) {
    if (!m->is_string() || m->get<std::string>().empty()) {
      error = "match: ожидается непустая строка";
      return std::nullopt;
    }
    f.match = m->get<std::string>();
  }
  // Any JSON value will do. An explicit null still counts as a body and goes out as JSON, unlike a
  // missing key.
  if (auto b = def.find("body"); b != def.end()) f.body = *b;
  if (auto t = def.find("content_type"); t != def.end()) {
    if (!t->is_string()) {
      error = "content_type: ожидается строка";
      return std::nullopt;
    }
    f.content_type = t->get<std::string>();
  }
  if (auto a = def.find("after"); a != def.end()) {
    if (!a->is_boolean()) {
      error = "after: ожидается true или false";
      return std::nullopt;
    }
    f.after = a->get<bool>();
  }
  return f;
}

void put(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  res.set_content(reply.body, reply.type);
}

namespace {

// Thread-local, so requests faulted at the same time on other threads do not see each other's
// fault. It borrows the object passed to serve and must not be kept past the handler.
thread_local const Fault* in_hand = nullptr;

// Runs the endpoint's work with the fault in hand.
Reply handle_under(const Fault& f, const std::function<Reply()>& handle) {
  in_hand = &f;
  // A destructor does the clearing so that the pointer is also reset when handle throws; otherwise
  // the thread's next request could see a dead fault.
  struct Reset {
    ~Reset() { in_hand = nullptr; }
  } reset;
  return handle();
}

// A string is sent without quotes or escaping, which lets a definition supply HTML or deliberately
// broken JSON.
std::string body_text(const Ordered& body) { return body.is_string() ? body.get<std::string>() : json::dump(body); }

// Sends `data` `chunk` bytes at a time with a pause between writes.
void trickle(httplib::Response& res, const Reply& reply, std::size_t chunk, long interval_ms) {
  res.status = reply.status;
  // The provider runs after this function has returned, so it shares ownership of a copy of the
  // body.
  auto data = std::make_shared<std::string>(reply.body);
  res.set_content_provider(data->size(), reply.type,
                           [data, chunk, interval_ms](size_t offset, size_t length, httplib::DataSink& sink) {
                             // No pause comes before the first piece: 10 bytes with a chunk of 4
                             // go out as 4, 4 and 2, with pauses at offsets 4 and 8. Returning
                             // false on shutdown breaks off the transfer.
                             if (offset > 0 && !pause_for(interval_ms)) return false;
                             return sink.write(data->data() + offset, std::min(chunk, length));
                           });
}

// A valid JSON object of exactly `bytes` bytes (at least its frame), made as it is sent.
void huge(httplib::Response& res, int status, std::size_t bytes) {
  // The frame is 13 + 2 = 15 bytes. For bytes = 20 the tail starts at 18, leaving 5 bytes of
  // padding from 13 to 18; for 0 the answer is the bare 15-byte object.
  static const std::string head = "{\"padding\": \"", tail = "\"}";
  const std::size_t frame = head.size() + tail.size();
  const std::size_t total = std::max(bytes, frame);
  res.status = status;
  res.set_content_provider(total, JSON_TYPE, [total](size_t offset, size_t length, httplib::DataSink& sink) {
    static const std::string fill(64 * 1024, 'a');
    if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
    std::size_t tail_at = total - tail.size();
    if (offset >= tail_at) return sink.write(tail.data() + (offset - tail_at), total - offset);
    // Bounding by tail_at - offset keeps the padding from overrunning the tail. One shared 64 KiB
    // block serves any size, so the body is never held in memory whole.
    return sink.write(fill.data(), std::min({fill.size(), length, tail_at - offset}));
  });
}

}  // namespace

const Fault* fault_in_hand() { return in_hand; }

void serve(const httplib::Request& req, httplib::Response& res, const std::optional<Fault>& fault,
           const std::function<Reply()>& handle, const Reply& default_error) {
  if (!fault) {
    put(res, handle());
    return;
  }
  const Fault& f = *fault;
  // "delay" and a trickled real answer need the normal answer; "after" runs it for every kind.
  const bool needs_answer = f.kind == "delay" || (f.kind == "trickle" && !f.body);
  std::optional<Reply> answer;
  for (const auto& [name, value] : f.headers) res.set_header(name, value);
  // Running the work before the wait means its effects stand even if the client gives up or gets
  // an error.
  if (f.after) answer = handle_under(f, handle);
  if (f.delay_ms > 0 && !pause_for(f.delay_ms)) {
    drop_connection(req);  // shutting down
    return;
  }
  // The check on answer keeps the work from running twice when after has already run it.
  if (needs_answer && !answer) answer = handle_under(f, handle);

  if (f.kind == "delay") {
    put(res, *answer);
  } else if (f.kind == "status") {
    // A status alone keeps the default error's body and type; a body replaces both but keeps
    // whichever status was settled.
    Reply r = default_error;
    if (f.status) r.status = f.status;
    if (f.body) r = {r.status, body_text(*f.body), f.content_type};
    put(res, r);
  } else if (f.kind == "page") {
    // Somebody else's page: a filter, a geo-block, a proxy or a maintenance notice.
    int status = f.status ? f.status : 403;
    // A redirect needs a target for a client to follow, so one is supplied unless the fault's
    // headers name it.
    if (status >= 300 && status < 400 && !f.headers.count("Location")) res.set_header("Location", "/maintenance.html");
    std::string page = "<!doctype html><html><head><title>Технические работы</title></head><body>"
                       "<h1>Доступ ограничен</h1><p>Сервис временно недоступен.</p></body></html>";
    // Goes out as HTML even with a custom body; content_type is not consulted for this kind.
    put(res, {status, f.body ? body_text(*f.body) : page, HTML_TYPE});
  } else if (f.kind == "drop") {
    drop_connection(req);
    res.status = 500;  // never sent: the connection is gone
  } else if (f.kind == "trickle") {
    // Dereferencing answer relies on needs_answer: without a body of its own, a trickle has always
    // run the work by now.
    Reply r = f.body ? Reply{f.status ? f.status : 200, body_text(*f.body), f.content_type} : *answer;
    if (f.status) r.status = f.status;
    trickle(res, r, f.chunk, f.interval_ms);
  } else if (f.kind == "invalid_json") {
    // The text stops in the middle of an object, under a success status by default, so a client
    // finds the damage only when it parses the body.
    put(res, {f.status ? f.status : 200, "{\"receipts\": [{\"id\": \"1\", \"amount\": ", JSON_TYPE});
  } else if (f.kind == "huge") {
    huge(res, f.status ? f.status : 200, f.bytes);
  }
}

}  // namespace kvitor::sandbox
