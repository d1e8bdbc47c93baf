// A receipt's record between its claim and its report, and what it is made of: the income it
// carries (its amount in kopecks, its times as «Мой налог» writes them), its stage, and the other
// things the in-flight file keeps (an annulment waiting, the memory of a reported job). Values
// only: no clock, no file, no environment; every time comes in as an argument.
#pragma once

#include "platform/json.h"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace kvitor {

// ---- times as «Мой налог» writes them

// A Unix time in the fixed offset UTC+03:00, whatever the local zone: "2026-12-15T15:04:05+03:00".
std::string msk_time(long long unix_seconds);
// With milliseconds, as the income list wants its bounds: "2026-12-15T15:04:05.000+03:00".
std::string msk_time_ms(long long unix_ms);
// An ISO 8601 date-time ("2026-12-15T15:04:05+03:00", "…T12:04:05.123Z", "…+0300"; a time
// without an offset counts as Moscow time, a bare date as its Moscow midnight) as Unix
// milliseconds; nothing for any other text.
std::optional<long long> parse_instant(std::string_view text);
// The same, reading a time without an offset in the given offset (minutes east of UTC).
std::optional<long long> parse_instant(std::string_view text, int naive_offset_min);
// True for a date-time that parses but names no offset of its own.
bool naive_time(std::string_view text);

// ---- amounts

// The largest amount in kopecks: 9 999 999 999 999.99 ₽. Up to 15 digits every amount in whole
// kopecks survives the trip through a double and back (the JSON number sent, the list's
// totalAmount read) as itself; beyond, two amounts can become one double.
inline constexpr long long KOPECKS_MAX = 999'999'999'999'999;

// An amount in kopecks, an integer made from decimal digits: a numeric text (surrounding blanks
// allowed) as written, a JSON number as the decimal that reads back as exactly its double.
// Nothing when it is not a whole number of kopecks (1234.225, "1234.225"), beyond KOPECKS_MAX
// either way, absent, or not a number.
std::optional<long long> kopecks(const json::Json* value);
// What «Мой налог» keeps of an amount sent: its kopecks rounded half away from zero on its
// decimal digits (1234.225 keeps 123423). For an amount in whole kopecks, those kopecks.
std::optional<long long> kept_kopecks(double amount);

// A receipt job's amount: a JSON number, or a string holding a decimal number (surrounding
// blanks allowed). Nothing when absent, unparseable, infinite, not a number, or not a whole
// number of kopecks up to KOPECKS_MAX (see kopecks).
std::optional<double> parse_amount(const json::Json* value);

// ---- the income

// What an income request carries, as sent: the service line's name (cut to 128 characters),
// the amount, the job's paid_at as received (null when absent) and the request time.
struct Income {
  std::string name;
  double amount = 0;
  json::Json operation_time;
  std::string request_time;
};

// The income of a receipt job (any JSON) asked for at `request_time`; nothing when its amount
// gives "bad_amount".
std::optional<Income> income_of(const json::Json& job, const std::string& request_time);

// ---- the record

// A record's stage, written and read as its name. A name that is no stage reads as "claiming":
// claiming again is the step that is safe whatever came before.
class Stage {
 public:
  enum Value : unsigned char { claiming, claimed, posting };
  constexpr Stage(Value v = claiming) : value_(v) {}
  Stage(std::string_view name) : value_(of(name).value_or(claiming)) {}
  Stage(const std::string& name) : Stage(std::string_view(name)) {}
  Stage(const char* name) : Stage(std::string_view(name)) {}
  constexpr operator Value() const { return value_; }
  std::string_view name() const;
  static std::optional<Value> of(std::string_view name);
  friend bool operator==(Stage a, Stage b) { return a.value_ == b.value_; }
  friend bool operator==(Stage a, Value b) { return a.value_ == b; }
  friend bool operator==(Stage a, std::string_view b) { return a.name() == b; }
  friend bool operator==(Stage a, const char* b) { return a.name() == b; }
  friend std::ostream& operator<<(std::ostream& out, Stage s) { return out << s.name(); }

 private:
  Value value_;
};

// One receipt between its claim and its report. Its stage, written before the step it guards,
// alone decides what happens after a stop:
//   "claiming": the claim may or may not have been taken: claim again;
//   "claimed":  ours, the income request has not left: send it;
//   "posting":  the income request may have reached «Мой налог»: only its income list settles it.
struct InFlight {
  std::string job;    // the receipt job's id
  std::string path;   // where its result report goes
  std::string stamp;  // this record's own mark, kept beside its report in the outbox
  Stage stage;
  std::string inn;               // the session's INN the request was made with
  std::optional<double> amount;  // nothing: the job's amount was unusable, nothing is sent
  std::string amount_text;       // the amount as the service sent it, for the log
  std::string name;
  json::Json operation_time;  // as sent (null when absent)
  std::string request_time;   // as sent
  // Wall-clock times, for the look-up window and the seller's texts only.
  double created_at = 0;  // written before the claim
  double claimed_at = 0;  // the claim was answered 200
  double sent_at = 0;     // the posting stage was written, just before the income request
  // Running-time stamps (the agent's running count, see waits.h), for every wait.
  double sent_run = 0;                // the posting stage was written
  std::optional<double> missed_run;   // the first look-up late enough to count missed it
  std::optional<double> refused_run;  // a re-claim has been answered 404/410 since
  // Its own back-off: after an answer that said nothing of it, it is not tried (sent, claimed or
  // looked up) before `retry_run`; `retry_step` indexes LADDER.
  std::optional<double> retry_run;
  int retry_step = 0;
  int silent = 0;      // income requests answered with nothing said of it
  bool no_id = false;  // answered 2xx without a receipt id: never sent again
  int repeats = 0;     // times its income was refused as a repeat
  std::string error;   // the last error met: why it waits
  // Limits count running time: the seconds the agent ran with this record open (kept with it, so
  // a restart keeps the count and days the agent did not run add nothing), and that count when
  // the claim was answered 200.
  double ran = 0;
  double ran_claimed = 0;
  int sends = 0;             // income requests that may have left
  double first_sent_at = 0;  // when the first of them left (0: none yet)
  // Written by the version before stages: its income may have gone out before any claim was
  // confirmed, so after the claim only the list settles it.
  bool maybe_sent = false;
  // Such a record whose claim was answered 409: unless the list shows its income it is not ours.
  bool held = false;

  double since_claim() const { return ran - ran_claimed; }

  // The income to send for this record; nothing when it has no amount.
  std::optional<Income> income() const;
  json::Ordered to_json() const;
  // `run`: the running count to take for a stamp the record lacks (written by an earlier version):
  // the file's own, so that its waits count again from there, never shorter.
  static std::optional<InFlight> from_json(const json::Ordered& doc, double run = 0);
  // Its wall-clock times made no later than now (a clock set back); true when one changed.
  bool clamp_times(double now);
  // Whether its back-off lets it be tried at running count `run`.
  bool due(double run) const { return !retry_run || run >= *retry_run; }
};

// The record for a receipt job about to be issued with the session's INN: its request time
// `request_time` (as «Мой налог» reads it), made at `now` by the wall clock.
InFlight record_for(const std::string& job_id, const std::string& path, const std::string& inn, const json::Json& job,
                    const std::string& request_time, double now);

// What was reported may be forgotten since a damaged file was set aside: when that began, by the
// wall clock (to compare with the times «Мой налог» lists) and in running time (for the waits).
struct Doubt {
  double wall = 0;
  double run = 0;
};

// An annulment that met an answer saying nothing of it, waiting on its own ladder: kept in the
// in-flight file so that its back-off and its bounds hold across restarts.
struct Annulment {
  std::string job;                  // the cancellation job's id
  std::string receipt;              // the «Мой налог» receipt id it annuls
  int tries = 0;                    // requests that met such an answer
  double first_run = 0;             // the running count at the first of them
  std::optional<double> retry_run;  // not tried again before this running count
  bool maybe = false;               // one of them may have been carried out: look in the list before sending again
  std::string error;                // the last error met
  json::Ordered to_json() const;
  static std::optional<Annulment> from_json(const json::Ordered& doc);
};

// What the in-flight file remembers of a job it reported.
struct Memory {
  std::string status;           // the report's status
  json::Ordered report;         // the body sent (null when reported before reports were kept)
  bool refused = false;         // the cabinet refused that report
  std::optional<double> again;  // the running count when it was last delivered again
};

}  // namespace kvitor
