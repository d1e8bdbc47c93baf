// Incomes whose answer was lost. Before a receipt is claimed, what its income request will carry
// is written to a file of its own; it goes away once the result report is in the outbox. A
// record still there after a failed answer (or found at start: the agent stopped mid-request)
// is settled by looking the income up in «Мой налог»'s income list, never by sending it again
// blind.
#pragma once

#include "agent/fns.h"
#include "platform/json.h"

#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvitor {
namespace road {
struct Event;
}

// Every wait on a receipt's road, in seconds. All of them (and the cycle interval) are multiplied
// by wait_scale(), except the request time-out: that one is the «Мой налог» client's
// (npd_timeout), what the HTTP layer really applies, so the latest end stays true.
//
// Every wait is measured in running time: the seconds the agent has run, counted on the
// monotonic clock and kept in the in-flight file ("ran"), never by comparing wall-clock stamps.
// The seller may set the wall clock (an NTP correction, a dead battery, a hand): a proof measured
// on it could pass at once or never. The wall clock only names times for «Мой налог» and the seller.
//
// The latest moment an income request can still be working: its posting time plus the whole
// exchange as the client runs it (npd_exchange_time).
// Absence is proven by two look-ups that both miss the income: the first at least PROOF_FIRST
// after that latest end, the second at least PROOF_SECOND after it and PROOF_GAP after the first.
inline constexpr double PROOF_FIRST = 2 * 60;
inline constexpr double PROOF_SECOND = 10 * 60;
inline constexpr double PROOF_GAP = 5 * 60;
// While «Мой налог» does not answer, the waits between tries, the last one repeating.
inline constexpr double BACKOFF[] = {30, 60, 2 * 60, 5 * 60, 10 * 60};
// A Retry-After is honoured up to this long (a longer one is taken as this).
inline constexpr double RETRY_AFTER_MAX = 60 * 60;
// A claimed receipt still waiting for «Мой налог» this long after its claim (running time) is
// reported failed with the last error, and an income proven absent is sent again only within it;
// a re-claim refused with 404/410 is retried this long, then dropped; a 2xx without a receipt id
// is reported failed "no_receipt" once look-ups have missed it this long.
inline constexpr double DAY_LIMIT = 24 * 3600;
// A record that cannot be settled this long after its claim (running time: another INN logged
// in, the list unreadable, a look-alike income) is reported failed "npd_check_needed"; a claim
// not confirmed this long after the record was made is given up.
inline constexpr double UNSETTLED_LIMIT = 48 * 3600;
// A record whose income is refused as a repeat this many times, though the list never shows it,
// is reported "npd_check_needed" for the seller to look at.
inline constexpr int REPEATS_MAX = 3;
// An income is sent at most this many times in all: the first and two after proven absence.
inline constexpr int SENDS_MAX = 3;
// A job (a receipt or an annulment) that meets an answer saying nothing of it (a page that is not
// «Мой налог»'s, a 5xx, a time-out after it was sent) backs off on its own ladder: the first wait,
// doubled at each try, up to the longest; every other job goes on meanwhile. Within the day
// limit that makes at most about 30 tries.
inline constexpr double LADDER_FIRST = 60;
inline constexpr double LADDER_MAX = 60 * 60;
// An annulment is tried at most this many times while «Мой налог» says nothing of it, and within
// the day limit of running time since its first try; then it is reported failed.
inline constexpr int ANNUL_TRIES_MAX = 30;
// How far back the annulled incomes are read to find one whose annulment's answer was lost: an
// income of an earlier month may still be annulled.
inline constexpr long long ANNULLED_LOOKBACK_MS = 400LL * 24 * 3600 * 1000;
// Running time counts the agent's cycles; a gap between two of them longer than this is a
// machine asleep or a clock that jumped, and counts as this much.
inline constexpr double RUN_STEP_MAX = 10 * 60;
// While records are open and nothing else changes, their running time is written this often: an
// idle cycle writes nothing, and a stop loses at most this much of a limit's count.
inline constexpr double RUN_SAVE_EVERY = 10 * 60;
// A reported job's memory notes that the cabinet offers it again at most this often (a write).
inline constexpr double OFFERED_MARK = 24 * 3600;

// The test knob KVITOR_WAIT_SCALE (platform/knobs.h), a factor in (0, 1] read once, for tests
// that cannot wait minutes;
// anything else (and unset) is 1.
double wait_scale();
// A wait of the table above, scaled.
double scaled(double seconds);

// The look-up period reaches this far beyond the times that were sent, for a seller's clock
// that is off and for whichever time the list filters on.
inline constexpr long long LOOKUP_MARGIN_MS = 24LL * 3600 * 1000;
// When no operation time was sent, the income's request time may differ this much from ours.
inline constexpr long long REQUEST_TIME_SLACK_MS = 5LL * 60 * 1000;
// The ids of incomes already reported are remembered at least this long, and beyond it while an
// open record's look-up window covers them, so that an identical income of another receipt is
// never taken for a lost one. Both by the wall clock and in running time: a clock set forward
// must not age them early.
inline constexpr double TAKEN_KEEP = 7 * 24 * 3600;
// An operation time «Мой налог» filled in itself lies this near the income's request or
// registration time; one further from both was sent with the income, a payment time of its own.
inline constexpr long long OPERATION_FILL_SLACK_MS = 60 * 1000;

// How long each wait on the road lasts, as the road's verdicts read them: the table above, scaled,
// and how long an income request can still be working. A simulator passes its own.
struct Waits {
  double proof_first = PROOF_FIRST;
  double proof_second = PROOF_SECOND;
  double proof_gap = PROOF_GAP;
  double day = DAY_LIMIT;
  double unsettled = UNSETTLED_LIMIT;
  double exchange = 0;  // npd_exchange_time()
  double ladder_first = LADDER_FIRST;
  double ladder_max = LADDER_MAX;
  // The wait after the `step`-th try (0 for the first) of a job's ladder.
  double back_off(int step) const;
  // The agent's own: scaled by wait_scale(), the exchange as the «Мой налог» client runs it.
  static Waits live();
};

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
  std::string job;   // the receipt job's id
  std::string path;  // where its result report goes
  std::string stamp;  // this record's own mark, kept beside its report in the outbox
  Stage stage;
  std::string inn;   // the session's INN the request was made with
  std::optional<double> amount;  // nothing: the job's amount was unusable, nothing is sent
  std::string amount_text;       // the amount as the service sent it, for the log
  std::string name;
  json::Json operation_time;  // as sent (null when absent)
  std::string request_time;   // as sent
  // Wall-clock times, for the look-up window and the seller's texts only.
  double created_at = 0;      // written before the claim
  double claimed_at = 0;      // the claim was answered 200
  double sent_at = 0;         // the posting stage was written, just before the income request
  // Running-time stamps (the agent's running count, see above), for every wait.
  double sent_run = 0;                  // the posting stage was written
  std::optional<double> missed_run;     // the first look-up late enough to count missed it
  std::optional<double> refused_run;    // a re-claim has been answered 404/410 since
  // Its own back-off: after an answer that said nothing of it, it is not tried (sent, claimed or
  // looked up) before `retry_run`; `retry_step` indexes LADDER.
  std::optional<double> retry_run;
  int retry_step = 0;
  int silent = 0;             // income requests answered with nothing said of it
  bool no_id = false;         // answered 2xx without a receipt id: never sent again
  int repeats = 0;            // times its income was refused as a repeat
  std::string error;          // the last error met: why it waits
  // Limits count running time: the seconds the agent ran with this record open (kept with it, so
  // a restart keeps the count and days the agent did not run add nothing), and that count when
  // the claim was answered 200.
  double ran = 0;
  double ran_claimed = 0;
  int sends = 0;              // income requests that may have left
  double first_sent_at = 0;   // when the first of them left (0: none yet)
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
  // The running count at which its income request can no longer be working.
  double latest_end(const Waits& waits) const { return sent_run + waits.exchange; }
  // Its wall-clock times made no later than now (a clock set back); true when one changed.
  bool clamp_times(double now);
  // Whether its back-off lets it be tried at running count `run`.
  bool due(double run) const { return !retry_run || run >= *retry_run; }
};

// The record for a receipt job about to be issued with the session's INN, its request time now.
InFlight record_for(const std::string& job_id, const std::string& path, const std::string& inn,
                   const json::Json& job, double now);

// The period [from, to] in Unix milliseconds whose incomes must be read to settle a record (one
// with an amount; nothing otherwise): its own times with LOOKUP_MARGIN_MS on either side.
std::optional<std::pair<long long, long long>> lookup_window(const InFlight& record);
// The records' windows, merged only where they overlap, in order.
std::vector<std::pair<long long, long long>> lookup_windows(const std::vector<InFlight>& records);

// What a look-up that missed a record's income proves, given the running count when it ran. It
// records the first miss that counts in `missed_run`.
enum class Proof { wait, absent };
Proof proof_after_miss(InFlight& record, double run, const Waits& waits);
Proof proof_after_miss(InFlight& record, double run);  // with Waits::live()
// The same proof for any request that could still be working until running count `latest_end`;
// the first miss that counts is kept in `missed_run`.
Proof proof_of_absence(double latest_end, std::optional<double>& missed_run, double run, const Waits& waits);

// Names as «Мой налог» may give them back: trimmed, inner white space collapsed to one blank.
std::string normal_name(std::string_view name);

// Whether an income of the list is the record's: not annulled (no cancellationInfo), the same
// service name as normal_name gives it, the same amount to the kopeck, and the operation time
// sent as the same instant; when no usable operation time was sent, a request time within
// REQUEST_TIME_SLACK_MS of the one sent, and no payment time of the income's own (what
// «Мой налог» fills in for none is unknown: an income of ours it is not taken for still stops a
// re-send as a look-alike). An operation time sent without an offset is the same instant read as
// Moscow time or as UTC: nobody knows which reading «Мой налог» takes.
bool matches(const InFlight& record, const json::Json& income);
// How a matching income's operation time was read: `none` (no match), `stated` (the time sent
// named its offset, or none was sent), `moscow` or `utc` (a time sent without an offset).
enum class Reading { none, stated, moscow, utc };
Reading match_reading(const InFlight& record, const json::Json& income);
// An income of the list that may be the record's although it does not match: not annulled, the
// same amount to the kopeck, registered after the record's first request (give or take
// REQUEST_TIME_SLACK_MS; one without a registration time counts) or asked for within
// REQUEST_TIME_SLACK_MS of its request time (a clock that was ahead), and not in `taken`.
// A match that lies wholly at or before `forgotten` (see InFlightFile::forgotten) is alike too.
// While in doubt (`doubt_since`: when it began, Unix seconds by the wall clock), so is one of the same name asked for
// or registered at or before the doubt began and within the record's look-up window: its request
// may have been lost with the damaged file.
std::optional<std::size_t> look_alike(const InFlight& record, const std::vector<json::Json>& incomes,
                                      const std::set<std::string>& taken, long long forgotten = 0,
                                      std::optional<double> doubt_since = std::nullopt);
// The income of `incomes` to take for the record: a match whose id is not in `taken`; of
// several (identical incomes are interchangeable) the last registered. One reading wins: a time
// sent without an offset is matched in the Moscow reading first, and in the UTC reading only when
// no Moscow-reading income matches; and an income that matches one of `others` (the other open
// records) under its stated or Moscow reading is that one's, never taken in the UTC reading.
// Nothing when none. A match whose request and operation times both lie at or before `forgotten`
// (Unix ms) may be one whose id was reported and forgotten since: never taken, only alike.
std::optional<std::size_t> match_income(const InFlight& record, const std::vector<json::Json>& incomes,
                                        const std::set<std::string>& taken, long long forgotten = 0,
                                        const std::vector<InFlight>& others = {});

// What was reported may be forgotten since a damaged file was set aside: when that began, by the
// wall clock (to compare with the times «Мой налог» lists) and in running time (for the waits).
struct Doubt {
  double wall = 0;
  double run = 0;
};

// What a read income list says of a posting record, as the road reads it: its income found
// (and how its time was read), or missed (and an income that may be it all the same), the list
// read at running count `looked_run`; `doubt` as for look_alike (its wall time), `others` as for
// match_income.
road::Event look_up_event(const InFlight& record, const std::vector<json::Json>& incomes,
                          const std::set<std::string>& taken, double looked_run, long long forgotten = 0,
                          std::optional<Doubt> doubt = std::nullopt, const std::vector<InFlight>& others = {});

// An annulment that met an answer saying nothing of it, waiting on its own ladder: kept in the
// in-flight file so that its back-off and its bounds hold across restarts.
struct Annulment {
  std::string job;      // the cancellation job's id
  std::string receipt;  // the «Мой налог» receipt id it annuls
  int tries = 0;        // requests that met such an answer
  double first_run = 0;  // the running count at the first of them
  std::optional<double> retry_run;  // not tried again before this running count
  bool maybe = false;   // one of them may have been carried out: look in the list before sending again
  std::string error;    // the last error met
  json::Ordered to_json() const;
  static std::optional<Annulment> from_json(const json::Ordered& doc);
};

// What the file remembers of a job it reported.
struct Memory {
  std::string status;          // the report's status
  json::Ordered report;        // the body sent (null when reported before reports were kept)
  bool refused = false;        // the cabinet refused that report
  std::optional<double> again;  // the running count when it was last delivered again
};

// The file of records, "in-flight.json" in the data directory: {"records": [...], "taken":
// [{"uuid", "at", "from", "to", "ran"}...], "reported": [{"job", "status", "at", "ran", "report",
// "offered", "refused", "again"}...], "annulments": [...], "doubt_wall", "doubt_run", "ran",
// "forgotten", "last_request"}: an income id, when it was reported, the reported record's times in
// Unix milliseconds and the running count then; the jobs reported, how, the report sent, the
// running count when the cabinet last offered the job again, whether it refused the report, and
// when it was delivered again; the annulments waiting; when the doubt after a damaged file
// began; the agent's running seconds; the latest time of a record whose id has gone. Taken entries
// without "ran" (older files) age by the wall clock alone. Written by atomic replace, owner-only. A
// file that cannot be read, or that is empty or blank (a power cut after its rename reached the
// disk and before its data did), is set aside under another name, never overwritten, and the doubt
// begins. Only one agent writes it (the instance lock), so an object reads the file once and then
// keeps what it wrote.
class InFlightFile {
 public:
  explicit InFlightFile(std::filesystem::path file = {});  // default: in_flight_file()

  std::vector<InFlight> records();
  // Ids of incomes already reported: kept for TAKEN_KEEP, by the wall clock and in running time,
  // and longer while an open record's look-up window covers the times of the record they were
  // reported for.
  std::set<std::string> taken();
  // The latest time (Unix ms) of a record whose taken id has gone: an income wholly before it may
  // have been reported for another receipt. 0 while none has gone.
  long long forgotten();
  int size();
  bool holds(const std::string& path);
  // Adds the record, replacing one for the same report path.
  void put(const InFlight& record);
  // The latest request time (Unix seconds) of any record ever put, kept after the record goes,
  // so that no later income request repeats its second, across restarts too; 0 for none.
  long long last_request();
  // The record goes without a report (the receipt is left to the service).
  void remove(const std::string& path);
  // The record's report is in the outbox: the record goes, its job is remembered with the
  // report's status (and the report itself, when given), and a registered income's id is
  // remembered.
  void settle(const InFlight& record, const std::string& status, const std::string& taken_uuid = "",
              const json::Ordered& report = json::Ordered());
  // The status a job was reported with; nothing when it is not remembered.
  std::optional<std::string> reported(const std::string& job);
  // The report a job was reported with, when it was kept with it: a damaged outbox may have lost it.
  std::optional<json::Ordered> report_of(const std::string& job);
  std::optional<Memory> memory(const std::string& job);
  // The cabinet offers these reported jobs again (its pending list was read at running count
  // `run`): their memory is kept, however long that lasts. What it has not offered for
  // TAKEN_KEEP of running time is forgotten. Writes only when a stamp is a day old or something goes.
  void offered(const std::set<std::string>& jobs, double run);
  // A job's report was delivered again at running count `run`.
  void delivered_again(const std::string& job, double run);
  // The cabinet refused the result report sent to `report_path` (a job's "/result" path).
  void refused(const std::string& report_path);
  // Adds running seconds to every open record and to the file's own count, which ages what is
  // kept. Written with the next change, or at the latest every RUN_SAVE_EVERY of running time
  // while records are open: what a stop loses only keeps things longer.
  void add_running(double seconds);
  // The agent's running count, as far as added.
  double running();
  // What was reported may be forgotten (a damaged file set aside at `wall`, running count `run`):
  // for TAKEN_KEEP of running time a newly claimed receipt is looked up before its income is sent.
  void doubt(double wall, double run);
  // While in doubt, when the doubt began (the latest damage): every request lost with what was
  // forgotten left before it.
  std::optional<Doubt> in_doubt();

  std::vector<Annulment> annulments();
  // Adds or replaces the annulment of the same job.
  void put_annulment(const Annulment& annulment);
  void drop_annulment(const std::string& job);

  std::filesystem::path path;
  // The wall clock, for naming when things were reported.
  std::function<double()> clock = [] { return static_cast<double>(std::time(nullptr)); };
  // Called just before each durable write of the file (a simulator counts them and ends the agent there).
  std::function<void(const std::filesystem::path&)> before_write;

 private:
  struct Taken {
    std::string uuid;
    double at = 0;             // when reported
    long long from = 0, to = 0;  // the reported record's times
    std::optional<double> ran = std::nullopt;  // the file's running count then (absent in older files)
  };
  struct Reported {
    std::string job, status;
    double at = 0;
    std::optional<double> ran = std::nullopt;
    json::Ordered report = json::Ordered();  // the body sent (null in older files)
    double offered = 0;   // the running count when last offered (or reported)
    bool refused = false;
    std::optional<double> again = std::nullopt;
  };
  struct Doc {
    std::vector<InFlight> records;
    std::vector<Taken> taken;
    long long last_request = 0;
    std::vector<Reported> reported;
    std::vector<Annulment> annulments;
    std::optional<Doubt> doubt;
    double ran = 0;  // running seconds of the agent
    double ran_written = 0;  // as far as written
    long long forgotten = 0;
  };
  Doc& _read();
  void _write(Doc doc);

  std::mutex lock_;
  std::optional<Doc> known_;  // the file's content once read or written
  // The "taken" list as written, kept to append to: it holds days of ids and changes by one.
  std::string taken_text_;
  std::size_t taken_written_ = 0;  // entries of known_->taken that taken_text_ holds
};

}  // namespace kvitor
