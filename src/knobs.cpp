// Whether the program reads the test knobs (platform/knobs.h): compiled twice, with
// KVITOR_KNOBS 1 and 0, and one of the two linked into each program.
#include "platform/knobs.h"

#include <cstdlib>
#include <cstring>

namespace kvitor::knobs {

#if KVITOR_KNOBS
// Carried in the bytes of every program that reads the knobs, and of no other: a packaging step
// tells such a program by it (scripts/windows-installer refuses one), whatever it is named.
extern const char READS_TEST_KNOBS[];
const char READS_TEST_KNOBS[] = "kvitor: this program reads the test knobs and must not ship";

// Read through a volatile pointer, so that no optimiser or linker drops the mark.
bool live() { return *static_cast<const volatile char*>(READS_TEST_KNOBS) != '\0'; }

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
