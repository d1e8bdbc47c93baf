// Stores the agent token and a «Мой налог» session the way the agent itself does, through its
// vault (on Windows: DPAPI files, unless KVITOR_AGENT_STORE says otherwise), for scripts that
// start the shipped program with its secrets in place.
//   put-secrets <agent token> <file with the session record as JSON>
#include "agent/vault.h"
#include "platform/files.h"

#include <cstdio>
#include <exception>

using namespace kvitor;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: put-secrets <agent token> <session.json>\n");
    return 2;
  }
  auto text = files::read(argv[2]);
  auto session = text ? json::parse(*text) : std::nullopt;
  if (!session || !session->is_object()) {
    std::fprintf(stderr, "put-secrets: %s holds no session record\n", argv[2]);
    return 2;
  }
  try {
    vault::save(vault::AGENT_TOKEN, argv[1]);
    vault::save(vault::SESSION, *session);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "put-secrets: %s\n", e.what());
    return 1;
  }
  std::printf("put-secrets: both secrets stored (%s)\n", vault::_backend().c_str());
  return 0;
}
