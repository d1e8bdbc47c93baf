// Letter case of UTF-8 text beyond ASCII.
#pragma once

#include <string>
#include <string_view>

namespace kvitor::unicode {

// Lower-cases Latin (ASCII, Latin-1, Latin Extended-A and Additional), Greek, Cyrillic
// (Ё and the other letters of U+0400..U+052F) and Armenian capitals; everything else,
// broken sequences included, passes through unchanged. İ becomes "i" + U+0307 as in
// Unicode's full mapping.
std::string lower(std::string_view utf8);

}  // namespace kvitor::unicode
