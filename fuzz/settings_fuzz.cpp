// The settings file as found on disk: loading never fails and gives an object (the file's when
// it holds one, else empty), and what the window writes back loads the same.
#include "agent/paths.h"
#include "support.h"

#include <cstdlib>

using namespace kvitor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool home = (setenv("KVITOR_AGENT_HOME", fuzz::scratch_dir().c_str(), 1), true);
  (void)home;
  std::string_view text = fuzz::as_text(data, size);
  fuzz::put_file(settings_file(), text);

  json::Json settings = load_settings();
  KVITOR_CHECK(settings.is_object());
  auto doc = json::parse(text);
  if (doc && doc->is_object()) KVITOR_CHECK(settings == *doc);
  else KVITOR_CHECK(settings.empty());

  // Saved on one line, other keys carried along, and loaded back unchanged.
  settings["no_sleep"] = false;
  save_settings(settings);
  KVITOR_CHECK(load_settings() == settings);
  return 0;
}
