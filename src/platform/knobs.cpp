/*
 * Reads a knob as a multiplier, using 1 for anything outside (0, 1].
 */
#include "platform/knobs.h"

#include "platform/text.h"

namespace kvitor::knobs {

double factor(const char* name) {
  auto v = get(name);
  if (!v) return 1.0;
  auto d = text::to_double(*v);
  return d && *d > 0 && *d <= 1 ? *d : 1.0;
}

}  // namespace kvitor::knobs
