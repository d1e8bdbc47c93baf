/*
 * Imitates a small part of Core Foundation, the Keychain and dyld in memory, so that code written
 * for those calls can be run and checked. The Core Foundation references handed out are plain
 * Object pointers under another type, made by make() or constant() and counted by CFRetain and
 * CFRelease. The SecItem calls share one path: record the dictionary, answer with the refusal if
 * one is set, parse the query, reject unsupported combinations, then work on the items map. Wrong
 * uses that are noticed go to a list instead of crashing, so a test has to read misuse() to learn
 * of them. The state is global and survives from one test to the next until reset() clears it.
 */
#include "fake_frameworks.h"

#include <Security/Security.h>

#include <cstring>
#include <mutex>

namespace kvitor::fake_mac {
namespace {

enum class Kind { string, data, dictionary, boolean };

// One layout serves the four kinds; which fields mean something depends on kind. A new object
// starts with the single reference its creator owns.
struct Object {
  Kind kind;
  long refs = 1;
  bool immortal = false;  // the framework's constants
  std::string bytes;      // a string's UTF-8 or a data object's bytes
  std::vector<std::pair<const Object*, const Object*>> members;  // a dictionary's, retained
  bool retains = false;   // a dictionary made with the CFType callbacks retains its members
};

// Recursive because locked code calls locked code: the last CFRelease of a dictionary releases its
// members through CFRelease, and SecItemCopyMatching creates its answer through make() while
// holding the lock.
std::recursive_mutex lock;
// Raised in make() and lowered at the last release, so a test can compare the count before and
// after to find a leak.
long live = 0;
std::vector<std::string> wrong;
Items items;
std::optional<OSStatus> refusal;
std::vector<std::string> seen;
std::string exe_path = "/Applications/KvitorAgent.app/Contents/MacOS/KvitorAgent";
// Released objects are kept (reachable, so leak checkers stay quiet), so that a use after the
// last release reads "(released)" instead of freed memory. The list itself is never destroyed:
// the leak check runs after static destructors.
std::vector<Object*>& released = *new std::vector<Object*>;

// The caller receives the object with one reference and must release it, or it stays in the live
// count.
Object* make(Kind kind, std::string bytes = {}) {
  std::lock_guard<std::recursive_mutex> g(lock);
  ++live;
  auto* o = new Object();
  o->kind = kind;
  o->bytes = std::move(bytes);
  return o;
}

// Constants bypass make(), so they never enter the live count, and CFRetain and CFRelease leave
// their reference count alone.
Object* constant(Kind kind, const char* text) {
  auto* o = new Object();
  o->kind = kind;
  o->bytes = text;
  o->immortal = true;
  return o;
}

const Object* obj(const void* ref) { return static_cast<const Object*>(ref); }
Object* mut(const void* ref) { return const_cast<Object*>(obj(ref)); }

// Reads each character's length from its lead byte, then checks that the following bytes have the
// form 10xxxxxx. For example 0xD0 >> 5 is 6, so two bytes are expected; a lone 0x80 fits no lead
// pattern, gives n = 0 and fails.
bool valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length test must come before the inner loop, which would otherwise index past the end of
    // a sequence cut short.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

// Strings, data and booleans compare by kind and content, so a key built at run time finds the
// entry stored under a constant with the same text. Dictionaries are equal only to themselves.
bool equal(const Object* a, const Object* b) {
  return a == b || (a && b && a->kind == b->kind && a->kind != Kind::dictionary && a->bytes == b->bytes);
}

// Checks an argument's kind for the calls above it. A null or wrong object is noted under the
// call's name and comes back as null, which callers turn into a neutral result such as 0, false or
// nullptr.
const Object* expect(const void* ref, Kind kind, const char* call) {
  const Object* o = obj(ref);
  if (!o || o->kind != kind) {
    std::lock_guard<std::recursive_mutex> g(lock);
    wrong.push_back(std::string(call) + ": wrong object");
    return nullptr;
  }
  return o;
}

}  // namespace

long live_objects() {
  std::lock_guard<std::recursive_mutex> g(lock);
  return live;
}
std::vector<std::string> misuse() {
  std::lock_guard<std::recursive_mutex> g(lock);
  return wrong;
}
Items& keychain() { return items; }
void refuse_with(std::optional<OSStatus> status) { refusal = status; }
std::vector<std::string>& calls() { return seen; }
void set_executable_path(const std::string& path) { exe_path = path; }
// The path given to set_executable_path also stays as it was, so a test that changes it must set
// it back itself.
void reset() {
  std::lock_guard<std::recursive_mutex> g(lock);
  items.clear();
  seen.clear();
  wrong.clear();
  refusal.reset();
}

}  // namespace kvitor::fake_mac

using namespace kvitor::fake_mac;

extern "C" {

const CFBooleanRef kCFBooleanTrue = reinterpret_cast<CFBooleanRef>(constant(Kind::boolean, "true"));
const CFBooleanRef kCFBooleanFalse = reinterpret_cast<CFBooleanRef>(constant(Kind::boolean, "false"));
// The contents of these two tables are not read here; CFDictionaryCreateMutable only compares
// their addresses.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks{};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks{};

// Each constant's text is its own name, which is why recorded calls read like
// "kSecClass=kSecClassGenericPassword".
#define KEY(name) const CFStringRef name = reinterpret_cast<CFStringRef>(constant(Kind::string, #name));
KEY(kSecClass)
KEY(kSecClassGenericPassword)
KEY(kSecAttrService)
KEY(kSecAttrAccount)
KEY(kSecValueData)
KEY(kSecReturnData)
KEY(kSecMatchLimit)
KEY(kSecMatchLimitOne)
KEY(kSecMatchLimitAll)
#undef KEY

CFTypeRef CFRetain(CFTypeRef cf) {
  std::lock_guard<std::recursive_mutex> g(lock);
  if (!cf) {
    wrong.push_back("CFRetain(NULL)");
    return cf;
  }
  if (!obj(cf)->immortal) ++mut(cf)->refs;
  return cf;
}

void CFRelease(CFTypeRef cf) {
  std::lock_guard<std::recursive_mutex> g(lock);
  if (!cf) {
    wrong.push_back("CFRelease(NULL)");  // the real one crashes
    return;
  }
  Object* o = mut(cf);
  if (o->immortal) return;
  // Works because a released object is kept with its count at 0 rather than freed, so a second
  // release can still read it.
  if (o->refs <= 0) {
    wrong.push_back("CFRelease of a released object");
    return;
  }
  if (--o->refs > 0) return;
  // Members are given back before the list is cleared. A member whose last reference was the
  // dictionary's goes through this same path in the nested call.
  if (o->retains)
    for (auto& [k, v] : o->members) {
      CFRelease(k);
      CFRelease(v);
    }
  --live;
  o->members.clear();
  o->bytes = "(released)";
  released.push_back(o);
}

// The kind's position plus one, so no type has the ID 0. The object is read without a check, so cf
// must not be null.
CFTypeID CFGetTypeID(CFTypeRef cf) { return static_cast<CFTypeID>(obj(cf)->kind) + 1; }
CFTypeID CFStringGetTypeID(void) { return static_cast<CFTypeID>(Kind::string) + 1; }
CFTypeID CFDataGetTypeID(void) { return static_cast<CFTypeID>(Kind::data) + 1; }
CFTypeID CFDictionaryGetTypeID(void) { return static_cast<CFTypeID>(Kind::dictionary) + 1; }

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex numBytes,
                                    CFStringEncoding encoding, Boolean) {
  std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(numBytes));
  // Refused before make(), so a failed creation leaves nothing to release and the live count
  // unchanged.
  if (encoding != kCFStringEncodingUTF8 || !valid_utf8(text)) return nullptr;  // as CF does
  return reinterpret_cast<CFStringRef>(make(Kind::string, text));
}

// Counts lead bytes and skips continuation bytes. A two-byte Cyrillic letter adds 1, while a
// four-byte character (lead 0xF0, and 0xF0 >> 3 is 30) adds 2, as it takes a surrogate pair in
// UTF-16.
CFIndex CFStringGetLength(CFStringRef s) {
  const Object* o = expect(s, Kind::string, "CFStringGetLength");
  if (!o) return 0;
  CFIndex units = 0;  // UTF-16 code units
  for (std::size_t i = 0; i < o->bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(o->bytes[i]);
    if ((c >> 6) != 2) units += (c >> 3) == 30 ? 2 : 1;
  }
  return units;
}

// Three bytes per UTF-16 unit is enough for UTF-8: a single unit needs at most 3, and a pair needs
// 4 of its 6. The terminating NUL is not included, so a buffer for CFStringGetCString needs one
// more.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding) { return length * 3; }

Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  const Object* o = expect(s, Kind::string, "CFStringGetCString");
  if (!o || encoding != kCFStringEncodingUTF8) return false;
  // Room for the NUL is required: a 5-byte text needs a buffer of 6, and with 5 nothing is
  // written.
  if (static_cast<CFIndex>(o->bytes.size()) + 1 > bufferSize) return false;
  std::memcpy(buffer, o->bytes.c_str(), o->bytes.size() + 1);
  return true;
}

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
  return reinterpret_cast<CFDataRef>(
      make(Kind::data, std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length))));
}

// The pointer is borrowed from the object and stays good only until its last release, which
// overwrites the bytes.
const UInt8* CFDataGetBytePtr(CFDataRef d) {
  const Object* o = expect(d, Kind::data, "CFDataGetBytePtr");
  return o ? reinterpret_cast<const UInt8*>(o->bytes.data()) : nullptr;
}

CFIndex CFDataGetLength(CFDataRef d) {
  const Object* o = expect(d, Kind::data, "CFDataGetLength");
  return o ? static_cast<CFIndex>(o->bytes.size()) : 0;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks* keys,
                                                 const CFDictionaryValueCallBacks* values) {
  Object* o = make(Kind::dictionary);
  // Both tables must be the CFType ones. Otherwise the dictionary holds bare pointers, and the
  // caller has to keep the members alive.
  o->retains = keys == &kCFTypeDictionaryKeyCallBacks && values == &kCFTypeDictionaryValueCallBacks;
  return reinterpret_cast<CFMutableDictionaryRef>(o);
}

void CFDictionarySetValue(CFMutableDictionaryRef d, const void* key, const void* value) {
  Object* o = const_cast<Object*>(expect(d, Kind::dictionary, "CFDictionarySetValue"));
  if (!o) return;
  if (!key || !value) {
    std::lock_guard<std::recursive_mutex> g(lock);
    wrong.push_back("CFDictionarySetValue with NULL");  // CFRetain(NULL) crashes on a Mac
    return;
  }
  if (o->retains) {
    // Retaining comes before the old value is released below, so setting the same value again
    // cannot drop its last reference in between.
    CFRetain(key);
    CFRetain(value);
  }
  for (auto& [k, v] : o->members) {
    if (equal(k, obj(key))) {
      if (o->retains) {
        CFRelease(key);  // the dictionary keeps its first key object
        CFRelease(v);
      }
      v = obj(value);
      return;
    }
  }
  o->members.emplace_back(obj(key), obj(value));
}

// Returns the member without retaining it, so the caller must not release it unless it calls
// CFRetain first.
const void* CFDictionaryGetValue(CFDictionaryRef d, const void* key) {
  const Object* o = expect(d, Kind::dictionary, "CFDictionaryGetValue");
  if (!o) return nullptr;
  for (auto& [k, v] : o->members)
    if (equal(k, obj(key))) return v;
  return nullptr;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef d) {
  const Object* o = expect(d, Kind::dictionary, "CFDictionaryGetCount");
  return o ? static_cast<CFIndex>(o->members.size()) : 0;
}

}  // extern "C"

namespace {

// "call: key=value, ..." with the members in key order, values as text.
void record(const char* call, CFDictionaryRef d) {
  // The sorted map makes the line independent of the order in which members were set. The
  // dictionary is read without a check and must not be null.
  std::map<std::string, std::string> members;
  for (auto& [k, v] : obj(d)->members) {
    // Only the size of a data object is recorded, so a 5-byte password appears as "<5 bytes>" and
    // not as its content.
    std::string value = v->kind == Kind::data ? "<" + std::to_string(v->bytes.size()) + " bytes>" : v->bytes;
    members[k->bytes] = value;
  }
  std::string line = call;
  line += ":";
  for (auto& [k, v] : members) line += " " + k + "=" + v;
  seen.push_back(line);
}

const Object* member(CFDictionaryRef d, CFStringRef key) { return obj(CFDictionaryGetValue(d, key)); }

// A generic-password query's service and account; nothing for "any".
struct Query {
  // Turns false when the class is missing or not generic password, or when service or account is
  // not a string. The SecItem calls then answer errSecParam.
  bool ok = true;
  std::optional<std::string> service, account;
  // Both record only that the key is present; its value is not looked at.
  bool returns = false, limited = false;
};

Query parse(CFDictionaryRef d) {
  Query q;
  const Object* cls = member(d, kSecClass);
  if (!cls || !equal(cls, obj(kSecClassGenericPassword))) q.ok = false;
  for (auto [key, field] : {std::pair{kSecAttrService, &q.service}, std::pair{kSecAttrAccount, &q.account}}) {
    if (const Object* v = member(d, key)) {
      if (v->kind != Kind::string) q.ok = false;
      *field = v->bytes;
    }
  }
  q.returns = member(d, kSecReturnData) != nullptr;
  q.limited = member(d, kSecMatchLimit) != nullptr;
  return q;
}

// An absent field matches anything, so a query with only a service matches each account under it,
// and one with neither matches the whole map.
bool matches(const Query& q, const std::pair<std::string, std::string>& key) {
  return (!q.service || *q.service == key.first) && (!q.account || *q.account == key.second);
}

}  // namespace

extern "C" {

OSStatus SecItemAdd(CFDictionaryRef attributes, CFTypeRef* result) {
  std::lock_guard<std::recursive_mutex> g(lock);
  record("SecItemAdd", attributes);
  // Comes after recording, so refused calls still show up in calls(), and before anything touches
  // the items.
  if (refusal) return *refusal;
  Query q = parse(attributes);
  const Object* data = member(attributes, kSecValueData);
  if (!q.ok || q.returns || q.limited || result || (data && data->kind != Kind::data)) return errSecParam;
  // An item added without a service or account is stored under an empty string for that part.
  auto key = std::pair{q.service.value_or(""), q.account.value_or("")};
  // An existing password is not overwritten by an add; changing it takes SecItemUpdate.
  if (items.count(key)) return errSecDuplicateItem;
  items[key] = data ? data->bytes : "";
  return errSecSuccess;
}

OSStatus SecItemCopyMatching(CFDictionaryRef query, CFTypeRef* result) {
  std::lock_guard<std::recursive_mutex> g(lock);
  record("SecItemCopyMatching", query);
  // Cleared first, so that each failure below leaves the caller with null rather than an old
  // pointer.
  if (result) *result = nullptr;
  if (refusal) return *refusal;
  Query q = parse(query);
  const Object* limit = member(query, kSecMatchLimit);
  bool one = limit && equal(limit, obj(kSecMatchLimitOne));
  if (!q.ok || member(query, kSecValueData)) return errSecParam;
  if (q.returns && (!result || !one)) return errSecParam;  // several items come as an array: unsupported
  // The map is walked in (service, account) order and the first match answers. With accounts "a"
  // and "b" under one service, a query by service alone gets the password of "a".
  for (auto& [key, password] : items) {
    if (!matches(q, key)) continue;
    // The new data object belongs to the caller, who must release it. Without kSecReturnData the
    // result stays null and the status only tells that an item exists.
    if (q.returns) *result = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(password.data()),
                                          static_cast<CFIndex>(password.size()));
    return errSecSuccess;
  }
  return errSecItemNotFound;
}

OSStatus SecItemUpdate(CFDictionaryRef query, CFDictionaryRef attributesToUpdate) {
  std::lock_guard<std::recursive_mutex> g(lock);
  record("SecItemUpdate query", query);
  record("SecItemUpdate attributes", attributesToUpdate);
  if (refusal) return *refusal;
  Query q = parse(query);
  const Object* data = member(attributesToUpdate, kSecValueData);
  // The attributes may not carry the class, a return request or a limit; those belong to a query.
  if (!q.ok || q.returns || member(attributesToUpdate, kSecClass) || member(attributesToUpdate, kSecReturnData) ||
      member(attributesToUpdate, kSecMatchLimit) || (data && data->kind != Kind::data))
    return errSecParam;
  bool found = false;
  for (auto& [key, password] : items) {
    if (!matches(q, key)) continue;
    found = true;
    // Each match is changed, not just the first. Without kSecValueData the call changes nothing
    // and only reports whether an item was found.
    if (data) password = data->bytes;
  }
  return found ? errSecSuccess : errSecItemNotFound;
}

OSStatus SecItemDelete(CFDictionaryRef query) {
  std::lock_guard<std::recursive_mutex> g(lock);
  record("SecItemDelete", query);
  if (refusal) return *refusal;
  Query q = parse(query);
  if (!q.ok || q.returns || q.limited) return errSecParam;
  std::size_t before = items.size();
  // Removes each match, so a query by service alone deletes its accounts together; the size
  // comparison below then tells success from errSecItemNotFound.
  std::erase_if(items, [&](const auto& item) { return matches(q, item.first); });
  return items.size() < before ? errSecSuccess : errSecItemNotFound;
}

// The caller owns the returned string and must release it, and must be ready for null on a status
// not listed here.
CFStringRef SecCopyErrorMessageString(OSStatus status, void*) {
  const char* text = nullptr;
  switch (status) {
    case errSecInteractionNotAllowed: text = "interaction with the user is not allowed"; break;
    case errSecAuthFailed: text = "authorisation failed"; break;
    case errSecUserCanceled: text = "cancelled by the user"; break;
    case errSecParam: text = "bad parameter"; break;
    default: return nullptr;  // the real one may also have no text
  }
  return CFStringCreateWithBytes(nullptr, reinterpret_cast<const UInt8*>(text), static_cast<CFIndex>(std::strlen(text)),
                                 kCFStringEncodingUTF8, false);
}

int _NSGetExecutablePath(char* buf, uint32_t* bufsize) {
  // dyld's contract: -1 and the size needed (NUL included) when the buffer is too small.
  std::uint32_t need = static_cast<std::uint32_t>(exe_path.size() + 1);
  // With the path "/a/b" the size needed is 5: a buffer of 4 is left untouched and *bufsize
  // becomes 5, so the caller can allocate that much and call again.
  if (*bufsize < need) {
    *bufsize = need;
    return -1;
  }
  std::memcpy(buf, exe_path.c_str(), need);
  return 0;
}

}  // extern "C"
