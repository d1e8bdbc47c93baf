// Incomes whose answer was lost. Before a receipt is claimed, what its income request will carry
// is written to a file of its own; it goes away once the result report is in the outbox. A
// record still there after a failed answer (or found at start: the agent stopped mid-request)
// is settled by looking the income up in «Мой налог»'s income list, never by sending it again
// blind.
#pragma once

#include "agent/fns.h"
#include "platform/json.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kvitor {

// An income is looked up no sooner than this many seconds after its request: a look-up that
// finds nothing is taken as proof that it was not registered only then.
inline constexpr double LOOKUP_AFTER = 30;
// The look-up period reaches this far beyond the times that were sent, for a seller's clock
// that is off and for whichever time the list filters on.
inline constexpr long long LOOKUP_MARGIN_MS = 24LL * 3600 * 1000;
// When no operation time was sent, the income's request time may differ this much from ours.
inline constexpr long long REQUEST_TIME_SLACK_MS = 5LL * 60 * 1000;
// How long the ids of incomes already reported are remembered, so that an identical income of
// another receipt is never taken for a lost one.
inline constexpr double TAKEN_KEEP = 7 * 24 * 3600;

// One income request that may be under way or whose answer was lost.
struct InFlight {
  std::string job;   // the receipt job's id
  std::string path;  // where its result report goes
  std::string inn;   // the session's INN the request was made with
  std::optional<double> amount;  // nothing: the job's amount was unusable, nothing is sent
  std::string amount_text;       // the amount as the service sent it, for the log
  std::string name;
  json::Json operation_time;  // as sent (null when absent)
  std::string request_time;   // as sent
  double sent_at = 0;         // when the record was written, just before the request
  std::string error;          // "" until the request ended without a certain answer

  // The income to send for this record; nothing when it has no amount.
  std::optional<Income> income() const;
  json::Ordered to_json() const;
  static std::optional<InFlight> from_json(const json::Ordered& doc);
};

// The record for a receipt job about to be issued with the session's INN, its request time now.
InFlight record_for(const std::string& job_id, const std::string& path, const std::string& inn,
                   const json::Json& job, double now);

// The period [from, to] in Unix milliseconds whose incomes must be read to settle the records
// (those with an amount); nothing when none has one.
std::optional<std::pair<long long, long long>> lookup_window(const std::vector<InFlight>& records);

// Whether an income of the list is the record's: the same service name, the same amount to the
// kopeck, and the operation time sent as the same instant; when no usable operation time was
// sent, a request time within REQUEST_TIME_SLACK_MS of the one sent.
bool matches(const InFlight& record, const json::Json& income);
// The income of `incomes` to take for the record: a match whose id is not in `taken`; of
// several (identical incomes are interchangeable) the last registered. Nothing when none.
std::optional<std::size_t> match_income(const InFlight& record, const std::vector<json::Json>& incomes,
                                        const std::set<std::string>& taken);

// The file of records, "in-flight.json" in the data directory: {"records": [...], "taken":
// [{"uuid", "at"}...]}. Written by atomic replace, owner-only. A file that cannot be read is set
// aside under another name, never overwritten. Only one agent writes it (the instance lock), so
// an object reads the file once and then keeps what it wrote.
class InFlightFile {
 public:
  explicit InFlightFile(std::filesystem::path file = {});  // default: in_flight_file()

  std::vector<InFlight> records();
  // Ids of incomes already reported, remembered for TAKEN_KEEP.
  std::set<std::string> taken();
  int size();
  bool holds(const std::string& path);
  // Adds the record, replacing one for the same report path.
  void put(const InFlight& record);
  // The request ended without a certain answer: remember why.
  void mark(const std::string& path, const std::string& error);
  // The report is in the outbox: the record goes; a registered income's id is remembered.
  void remove(const std::string& path, const std::string& taken_uuid = "");

  std::filesystem::path path;

 private:
  struct Doc {
    std::vector<InFlight> records;
    std::vector<std::pair<std::string, double>> taken;  // uuid, when reported
  };
  Doc _read();
  void _write(Doc doc);

  std::mutex lock_;
  std::optional<Doc> known_;  // the file's content once read or written
  // The "taken" list as written, kept to append to: it holds days of ids and changes by one.
  std::string taken_text_;
  std::size_t taken_written_ = 0;  // entries of known_->taken that taken_text_ holds
};

}  // namespace kvitor
