// The outbox file as found on disk (written by any earlier version, cut short, edited by hand):
// reading never fails, each report either goes somewhere or is dropped, what the agent writes
// back reads the same, and a flush that cannot reach the service keeps what it must.
#include "agent/server.h"
#include "agent/worker.h"
#include "platform/files.h"
#include "support.h"

using namespace kvitor;
using fuzz::valid_utf8;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);

  json::Ordered list = Outbox::parse_reports(text);
  KVITOR_CHECK(list.is_array());
  auto doc = json::parse(text);
  KVITOR_CHECK(list.empty() == (!doc || !doc->is_array() || doc->empty()));

  std::size_t first_deliverable = list.size();
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto delivery = Outbox::delivery_of(list[i]);
    if (!delivery) continue;
    if (first_deliverable == list.size()) first_deliverable = i;
    KVITOR_CHECK(!delivery->path.empty() && delivery->path == list[i]["path"]);
    std::string posted = json::dump(delivery->body);
    KVITOR_CHECK(valid_utf8(posted));
    KVITOR_CHECK(json::parse(posted).has_value());
  }

  // The file style round trip: what _write stores, _read gives back.
  KVITOR_CHECK(Outbox::parse_reports(json::dump(list)) == list);

  // Through the real file. The service address has a scheme the HTTP client refuses, so the
  // first report that has somewhere to go fails like a network failure, without any network:
  // the undeliverable reports before it are dropped, it and everything after it stay.
  std::filesystem::path file = fuzz::scratch_dir() / "outbox.json";
  fuzz::put_file(file, text);
  Outbox outbox(file);
  KVITOR_CHECK(outbox.size() == static_cast<int>(list.size()));
  // A file that is not a list is never lost: it is set aside as it was, an empty or blank one (a
  // power cut's) too.
  int aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(fuzz::scratch_dir())) {
    if (e.path().filename().string().rfind("outbox.broken-", 0) != 0) continue;
    ++aside;
    KVITOR_CHECK(*files::read(e.path()) == text);
    std::filesystem::remove(e.path());
  }
  KVITOR_CHECK(aside == (doc && doc->is_array() ? 0 : 1));
  static auto http = std::make_shared<http::Session>();
  AgentApi api("fuzz-agent-token-0123", "kvitor-fuzz://unreachable", http);
  int left = outbox.flush(api);
  std::size_t expected = first_deliverable == list.size() ? 0 : list.size() - first_deliverable;
  KVITOR_CHECK(left == static_cast<int>(expected));
  KVITOR_CHECK(outbox.size() == left);
  // A flush that changed nothing wrote nothing: a file set aside or never there stays away.
  auto after = files::read(file);
  KVITOR_CHECK(after || expected == 0);
  json::Ordered kept = after ? Outbox::parse_reports(*after) : json::Ordered::array();
  for (std::size_t i = 0; i < expected; ++i) KVITOR_CHECK(kept[i] == list[first_deliverable + i]);
  return 0;
}
