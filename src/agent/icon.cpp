#include "agent/icon.h"

#include <string>

namespace kvitor {

void set_window_icon(tk::Interp& interp) {
  std::vector<std::string> words{"wm", "iconphoto", ".", "-default"};
  for (const IconImage& image : icon_images()) {
    std::string name = "kvitor_icon_" + std::to_string(image.size);
    interp.create_photo(name, image.png, image.length);
    words.push_back(name);
  }
  interp.eval(words);
  // Tk keeps its own copy of the pixels for the window manager, now and for later windows.
  for (std::size_t i = 4; i < words.size(); ++i) interp.eval({"image", "delete", words[i]});
}

}  // namespace kvitor
