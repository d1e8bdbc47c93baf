// What settles an income whose answer was lost: «Мой налог»'s income list (any answer, any item
// shapes), the in-flight file as found on disk, and the times both carry. Reading never fails,
// an income is taken only when it truly matches and nobody has it, and what the agent writes
// reads back the same.
#include "agent/answers.h"
#include "agent/fns.h"
#include "agent/in_flight_file.h"
#include "agent/match.h"
#include "platform/files.h"
#include "support.h"

using namespace kvitor;

namespace {

InFlight fixed_record(json::Json operation_time) {
  InFlight r;
  r.job = "7";
  r.path = "/api/agent/receipts/7/result";
  r.inn = "770000000001";
  r.amount = 1500.5;
  r.amount_text = "1500.50";
  r.name = "Урок";
  r.operation_time = std::move(operation_time);
  r.request_time = "2026-12-15T12:00:00+03:00";
  r.sent_at = 1797325200;
  return r;
}

void check_list(std::string_view text) {
  auto page = income_page(http::Response{200, {}, std::string(text)});
  if (!page) return;
  for (const json::Json& operation_time : {json::Json("2026-12-15T10:00:00+03:00"), json::Json(nullptr)}) {
    InFlight r = fixed_record(operation_time);
    std::set<std::string> taken;
    // Taking incomes one after another never takes one twice and ends.
    for (std::size_t round = 0; round <= page->items.size(); ++round) {
      auto found = match_income(r, page->items, taken);
      if (!found) break;
      KVITOR_CHECK(*found < page->items.size());
      const json::Json& income = page->items[*found];
      KVITOR_CHECK(matches(r, income));
      std::string id = json::text(income, "approvedReceiptUuid");
      KVITOR_CHECK(!id.empty() && taken.insert(id).second);
    }
  }
}

void check_file(std::string_view text) {
  std::filesystem::path file = fuzz::scratch_dir() / "in-flight.json";
  fuzz::put_file(file, text);
  InFlightFile in_flight(file);
  std::vector<InFlight> records = in_flight.records();
  for (const auto& e : std::filesystem::directory_iterator(fuzz::scratch_dir()))
    if (e.path().filename().string().rfind("in-flight.broken-", 0) == 0) std::filesystem::remove(e.path());
  for (const InFlight& r : records) {
    KVITOR_CHECK(!r.job.empty() && !r.path.empty());
    // What put writes, records gives back.
    auto again = InFlight::from_json(json::Ordered::parse(json::dump(r.to_json())));
    KVITOR_CHECK(again && again->job == r.job && again->path == r.path && again->amount == r.amount);
    KVITOR_CHECK(again->operation_time == r.operation_time && again->error == r.error);
    if (auto income = r.income()) KVITOR_CHECK(json::dump(income_body(*income)).size() > 0);
  }
  // Merged windows stay ordered and apart, each one sound.
  auto windows = lookup_windows(records);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    KVITOR_CHECK(windows[i].first <= windows[i].second);
    if (i > 0) KVITOR_CHECK(windows[i - 1].second < windows[i].first);
  }
  if (!records.empty()) {
    in_flight.put(records.front());
    KVITOR_CHECK(in_flight.holds(records.front().path));
    in_flight.settle(records.front(), "registered", "taken-id");
    KVITOR_CHECK(in_flight.taken().count("taken-id") == 1);
    KVITOR_CHECK(in_flight.reported(records.front().job) == "registered");
  }
}

void check_time(std::string_view text) {
  auto ms = parse_instant(text);
  // Years 1000 to 8999 print back in the same four-digit form.
  if (ms && *ms > -30610224000000LL && *ms < 221845392000000LL) KVITOR_CHECK(parse_instant(msk_time_ms(*ms)) == ms);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  check_list(text);
  check_file(text);
  check_time(text);
  return 0;
}
