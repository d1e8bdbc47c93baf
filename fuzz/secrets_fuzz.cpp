// The plain secret files as found on disk: the input is what an "agent-token.bin" or
// "npd-session.bin" holds. Loading never fails, gives the file's JSON when it passes the secret
// checks or nothing, and the work cycle's reading of the token and the session never trips on
// its shape.
#include "agent/fns.h"
#include "agent/paths.h"
#include "agent/secret_check.h"
#include "agent/vault.h"
#include "support.h"

#include <cstdlib>
#include <string_view>

using namespace kvitor;
using fuzz::valid_utf8;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool home = (setenv("KVITOR_AGENT_HOME", fuzz::scratch_dir().c_str(), 1),
                            setenv("KVITOR_AGENT_STORE", "plain", 1), true);
  (void)home;
  std::string_view text = fuzz::as_text(data, size);
  auto doc = json::parse(text);

  for (const char* name : {vault::AGENT_TOKEN, vault::SESSION}) {
    fuzz::put_file(secret_file(name), text);
    auto loaded = vault::load(name);
    // Only a value that passes the secret checks is handed out.
    bool usable = doc && (std::string_view(name) == vault::AGENT_TOKEN
                              ? secret_check::agent_token(*doc)
                              : doc->is_object() && secret_check::session_fault(*doc).empty());
    KVITOR_CHECK(loaded.has_value() == usable);
    if (!loaded) continue;
    KVITOR_CHECK(*loaded == *doc);
    // Saved the way the agent saves it (atomic, owner-only), it loads back the same.
    vault::save(name, *loaded);
    KVITOR_CHECK(vault::load(name) == loaded);
  }
  if (!doc) return 0;

  // The cycle: the token is the text of whatever was stored; a session must be an object.
  std::string token = json::text_of(*doc);
  KVITOR_CHECK(valid_utf8(token));
  if (doc->is_object()) {
    KVITOR_CHECK(valid_utf8(json::text(*doc, "inn")));
    // What a refresh sends from the stored session.
    json::Ordered info = device_info(json::text(*doc, "device_id"));
    KVITOR_CHECK(valid_utf8(json::dump(info)));
    KVITOR_CHECK(valid_utf8(json::text(*doc, "refresh_token")));
  }
  return 0;
}
