// Whether the program reads the test knobs (platform/knobs.h): compiled twice, with
// KVITOR_KNOBS 1 and 0, and one of the two linked into each program.
#include "platform/knobs.h"

#include <cstdlib>
#include <cstring>

namespace kvitor::knobs {

#if KVITOR_KNOBS
bool live() { return true; }

std::optional<std::string> get(const char* name) {
  for (const char* knob : ALL) {
    if (std::strcmp(knob, name) != 0) continue;
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}
#else
bool live() { return false; }

std::optional<std::string> get(const char*) { return std::nullopt; }
#endif

}  // namespace kvitor::knobs
