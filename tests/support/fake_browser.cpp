/*
 * Serves NUL-terminated JSON commands from descriptor 3 with answers on descriptor 4, in one loop
 * on one thread. Bytes gather in a buffer, each complete message is cut off and answered under its
 * own id, and only then do closing or going deaf take effect. The result is 0 for a normal end and
 * 3 when an answer can't be written.
 */
#include "support/fake_browser.h"

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kvitor::test {
namespace {

long read_commands(char* buffer, unsigned size) {
#ifdef _WIN32
  return ::_read(3, buffer, size);
#else
  return static_cast<long>(::read(3, buffer, size));
#endif
}

bool write_answer(std::string_view text) {
  // A pipe may accept only part of a large answer, so the rest is offered again until nothing
  // remains.
  while (!text.empty()) {
#ifdef _WIN32
    long n = ::_write(4, text.data(), static_cast<unsigned>(text.size()));
#else
    long n = static_cast<long>(::write(4, text.data(), text.size()));
#endif
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Staying alive keeps descriptor 3 open, so a writer meets a full pipe instead of a broken one.
[[noreturn]] void stop_reading() {
  for (;;) {
#ifdef _WIN32
    ::Sleep(INFINITE);
#else
    ::pause();
#endif
  }
}

std::string answer(const std::string& method, const std::string& id) {
  std::string result = "{}";
  if (method == "Browser.getVersion") result = R"({"product":"Fake/1.0"})";
  if (method == "Test.huge") result = R"({"pad":")" + std::string(20 << 20, 'x') + "\"}";
  if (method == "Test.deep") result = std::string(1000, '[') + std::string(1000, ']');
  return "{\"id\":" + id + ",\"result\":" + result + "}" + '\0';
}

}  // namespace

int play_browser() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    long n = read_commands(chunk, sizeof chunk);
    if (n <= 0) return 0;  // our command pipe closed: quit like the browser does
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t nul;
    // One read may bring several commands or a fraction of one; an unfinished tail waits in buf
    // for its NUL.
    while ((nul = buf.find('\0')) != std::string::npos) {
      auto msg = nlohmann::json::parse(buf.substr(0, nul), nullptr, false);
      buf.erase(0, nul + 1);
      const std::string method = msg.value("method", "");
      if (!write_answer(answer(method, std::to_string(msg.value("id", 0L))))) return 3;
      if (method == "Browser.close") return 0;
      if (method == "Test.deaf") stop_reading();
    }
  }
}

}  // namespace kvitor::test
