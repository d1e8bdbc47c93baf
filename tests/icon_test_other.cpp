// The agent's icon as the window manager receives it: the _NET_WM_ICON property of the real
// window under the test display, read back with xprop and compared pixel by pixel with the
// images rendered from the SVG at build time. Also the macOS icon file built with Debian's tool.
#include "agent/app.h"
#include "agent/icon.h"
#include "platform/tk.h"
#include "support/shell.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sstream>

using namespace kvitor;

namespace {

using test::output_of;

std::string rendered(int size) { return KVITOR_BUILD_DIR "/icon/kvitor-agent-" + std::to_string(size) + ".png"; }

// The images in the window's _NET_WM_ICON, by size: ARGB pixels, row by row.
std::map<int, std::vector<std::uint32_t>> window_icons(const std::string& window) {
  std::string out = output_of("xprop -id " + window + " -notype 32c _NET_WM_ICON 2>&1");
  std::map<int, std::vector<std::uint32_t>> icons;
  auto eq = out.find('=');
  if (eq == std::string::npos) {
    ADD_FAILURE() << "no _NET_WM_ICON on " << window << ": " << out;
    return icons;
  }
  std::vector<std::uint32_t> values;
  std::istringstream in(out.substr(eq + 1));
  std::string item;
  while (std::getline(in, item, ',')) values.push_back(static_cast<std::uint32_t>(std::stoul(item)));
  for (std::size_t i = 0; i + 2 <= values.size();) {
    std::uint32_t w = values[i], h = values[i + 1];
    EXPECT_EQ(w, h);
    i += 2;
    if (i + w * h > values.size()) {
      ADD_FAILURE() << "a cut-off image in _NET_WM_ICON";
      break;
    }
    icons[static_cast<int>(w)].assign(values.begin() + static_cast<long>(i), values.begin() + static_cast<long>(i + w * h));
    i += w * h;
  }
  return icons;
}

// The X window that carries a toplevel's window-manager properties: Tk's wrapper, the parent of
// the toplevel's own window (there is no window manager to reparent it under the test display).
std::string wrapper(tk::Interp& interp, const std::string& path) {
  std::string tree = output_of("xwininfo -id " + interp.eval({"wm", "frame", path}) + " -tree 2>&1");
  const std::string label = "Parent window id: ";
  auto at = tree.find(label);
  if (at == std::string::npos) return "";
  at += label.size();
  return tree.substr(at, tree.find_first_of(" \n", at) - at);
}

// Every size the program embeds reaches the window manager with the pixels of its PNG.
void expect_agent_icon(tk::Interp& interp, const std::string& path) {
  auto icons = window_icons(wrapper(interp, path));
  std::vector<int> expected;
  for (const IconImage& image : icon_images()) expected.push_back(image.size);
  std::vector<int> got;
  for (const auto& [size, pixels] : icons) got.push_back(size);
  EXPECT_EQ(got, expected);
  for (const auto& [size, pixels] : icons) {
    interp.eval({"image", "create", "photo", "reference", "-file", rendered(size)});
    int differing = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        std::uint32_t argb = pixels[static_cast<std::size_t>(y * size + x)];
        std::string xs = std::to_string(x), ys = std::to_string(y);
        bool clear = interp.eval({"reference", "transparency", "get", xs, ys}) == "1";
        if ((argb >> 24) == 0) {
          differing += !clear;
          continue;
        }
        std::ostringstream rgb;
        rgb << ((argb >> 16) & 255) << ' ' << ((argb >> 8) & 255) << ' ' << (argb & 255);
        differing += clear || interp.eval({"reference", "get", xs, ys}) != rgb.str();
      }
    }
    EXPECT_EQ(differing, 0) << size << "x" << size;
    interp.eval({"image", "delete", "reference"});
  }
}

}  // namespace

TEST(Icon, EmbeddedImagesAreTheRenderedSizesSmallestFirst) {
  auto interp = tk::Interp::create(true, "icon-test");
  int previous = 0;
  ASSERT_FALSE(icon_images().empty());
  for (const IconImage& image : icon_images()) {
    EXPECT_GT(image.size, previous);
    previous = image.size;
    std::string name = "embedded" + std::to_string(image.size);
    interp->create_photo(name, image.png, image.length);
    EXPECT_EQ(interp->eval({"image", "width", name}), std::to_string(image.size));
    EXPECT_EQ(interp->eval({"image", "height", name}), std::to_string(image.size));
  }
  EXPECT_THROW(interp->create_photo("broken", icon_images()[0].png, 20), tk::TkError);  // a cut-off PNG
}

TEST(Icon, TheAgentWindowHandsItsIconToTheWindowManager) {
  test::TempHome home;
  test::ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (home.path() / "no-bus").string());
  App app(false, "http://127.0.0.1:9", false);
  app.interp->eval({"update"});
  expect_agent_icon(*app.interp, ".");
  // Dialogs and other later windows get it too.
  app.interp->eval({"toplevel", ".later"});
  app.interp->eval({"update"});
  expect_agent_icon(*app.interp, ".later");
}

TEST(Icon, MacIconFileHoldsTheBundleSizes) {
  std::string listing = output_of("icns2png -l " KVITOR_BUILD_DIR "/icon/kvitor-agent.icns 2>&1");
  for (const char* size : {"16x16", "32x32", "48x48", "128x128", "256x256", "512x512"})
    EXPECT_NE(listing.find(size), std::string::npos) << size << " missing:\n" << listing;
}

int main(int argc, char** argv) {
  tk::find_executable(argv[0]);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
