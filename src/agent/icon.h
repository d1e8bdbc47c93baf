// The agent's own icon (packaging/icon/kvitor-agent.svg), compiled into the program at build
// time, so an installed program shows it wherever it was copied to.
#pragma once

#include "platform/tk.h"

#include <cstddef>
#include <vector>

namespace kvitor {

struct IconImage {
  int size;  // width and height in pixels
  const unsigned char* png;
  std::size_t length;
};

// The rendered sizes, smallest first (generated source: cmake/embed-icon.cmake).
const std::vector<IconImage>& icon_images();

// Gives "." and every later toplevel (dialogs too) the icon in all its sizes: the window
// manager picks the title bar's, the taskbar's and the task switcher's.
void set_window_icon(tk::Interp& interp);

}  // namespace kvitor
