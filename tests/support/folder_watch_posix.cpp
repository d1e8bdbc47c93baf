/*
 * Turns the queue inotify keeps for one folder into a list of events and a count of writes per
 * file. The constructor sets the watch and take() empties the queue, so an event is reported by
 * one take() only. While draining, it pairs the two halves of a rename to move a temp file's
 * writes to its target; summary() then words the result. Without Linux the constructor throws.
 */
#include "support/folder_watch.h"

#include <cerrno>
#include <cstring>
#include <set>
#include <stdexcept>
#include <unistd.h>

#ifdef __linux__
#include <sys/inotify.h>
#endif

namespace kvitor::test {

int FolderChanges::total_writes() const {
  int n = 0;
  for (const auto& [name, count] : writes) n += count;
  return n;
}

std::string FolderChanges::summary() const {
  std::string out;
  for (const auto& [name, count] : writes) out += (out.empty() ? "" : ", ") + name + " " + std::to_string(count);
  std::set<std::string> written;  // names that were written: their rights, set as they were made, are part of it
  // The suffix ": written" has 9 characters: "a.json: written" yields "a.json".
  for (const auto& e : events)
    if (e.size() > 9 && e.compare(e.size() - 9, 9, ": written") == 0) written.insert(e.substr(0, e.size() - 9));
  for (const auto& e : events) {
    // The last ": " is the separator, so a name that contains one stays whole.
    const std::string name = e.substr(0, e.rfind(": "));
    // Already told by the counts: a.tmp created, given rights, written and renamed to a.json comes
    // out as just "a.json 1". A rename without a write adds no text, so "nothing" does not imply
    // none().
    if (e.find(": written") != std::string::npos || e.find(": renamed") != std::string::npos ||
        e.find(": created") != std::string::npos || (written.count(name) && e.find(": rights") != std::string::npos))
      continue;
    out += (out.empty() ? "" : ", ") + e;  // what the writes do not tell (a removal, rights)
  }
  return out.empty() ? "nothing" : out;
}

bool agent_log_name(const std::string& name) {
  if (name == "agent.log") return true;
  // "agent." and ".log" make 10 characters, so a longer name has something in between.
  if (name.rfind("agent.", 0) != 0 || name.size() <= 10 || name.substr(name.size() - 4) != ".log") return false;
  // The first non-digit after "agent." must be the dot of ".log": in "agent.12.log" it is at 8,
  // which is 12 - 4; in "agent.x.log" it is at 6, not 7.
  return name.find_first_not_of("0123456789", 6) == name.size() - 4;
}

#ifdef __linux__

FolderWatch::FolderWatch(const std::filesystem::path& folder) {
  // Non-blocking, so that take() ends on an empty queue instead of waiting for the next event.
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(std::string("inotify: ") + std::strerror(errno));
  const uint32_t mask = IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_ATTRIB;
  if (inotify_add_watch(fd_, folder.c_str(), mask) < 0) {
    // close() may overwrite errno.
    int e = errno;
    ::close(fd_);
    throw std::runtime_error("inotify " + folder.string() + ": " + std::strerror(e));
  }
}

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

FolderChanges FolderWatch::take(const std::function<bool(const std::string&)>& ignore) {
  FolderChanges out;
  // Lives for one take() only: a file closed before a take and renamed after it is counted under
  // its old name.
  std::map<std::string, int> closed;           // writes of a name not (yet) renamed
  std::map<uint32_t, std::string> moved_from;  // a rename's first half, by its cookie
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EAGAIN: nothing more queued
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      // Stepped over before the ignore test, whose continue would otherwise read the same event
      // forever. len includes the padding after the name.
      p += sizeof(inotify_event) + e->len;
      // An event on the folder itself carries no name.
      const std::string name = e->len ? e->name : ".";
      if (ignore && ignore(name)) continue;
      if (e->mask & IN_CLOSE_WRITE) {
        out.events.push_back(name + ": written");
        ++closed[name];
      }
      if (e->mask & IN_CREATE) out.events.push_back(name + ": created");
      if (e->mask & IN_MOVED_FROM) {
        out.events.push_back(name + ": renamed away");
        moved_from[e->cookie] = name;
      }
      if (e->mask & IN_MOVED_TO) {
        out.events.push_back(name + ": renamed here");
        auto from = moved_from.find(e->cookie);
        // No first half is known for a file moved in from another folder, or whose old name was
        // ignored; it gets the event but no writes.
        if (from != moved_from.end()) {
          auto it = closed.find(from->second);
          if (it != closed.end()) {
            // Two writes of a.tmp followed by a rename to a.json add 2 to a.json. Erasing the
            // entry keeps them from being counted again below and lets a new a.tmp start from
            // zero.
            out.writes[name] += it->second;
            closed.erase(it);
          }
          moved_from.erase(from);
        }
      }
      if (e->mask & IN_DELETE) out.events.push_back(name + ": removed");
      if (e->mask & IN_ATTRIB) out.events.push_back(name + ": rights changed");
    }
  }
  // Added, not assigned: a name may have writes of its own besides those a rename brought.
  for (const auto& [name, count] : closed) out.writes[name] += count;
  return out;
}

#else

FolderWatch::FolderWatch(const std::filesystem::path&) { throw std::runtime_error("FolderWatch: Linux only (inotify)"); }
FolderWatch::~FolderWatch() = default;
FolderChanges FolderWatch::take(const std::function<bool(const std::string&)>&) { return {}; }

#endif

}  // namespace kvitor::test
