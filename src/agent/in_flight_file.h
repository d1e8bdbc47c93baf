// The durable in-flight file: the open records, the ids of incomes already reported, the jobs
// reported and their reports, the annulments waiting, the doubt after a damaged file and the
// agent's running count. The one room of the road's wing that reads and writes a file.
#pragma once

#include "agent/record.h"
#include "agent/waits.h"
#include "platform/json.h"

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kvitor {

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
//
// A reported job's memory that the cabinet has not asked about for a week goes to an archive
// beside it, "reported.json": {"reported": [{"job", "status", "at", "report", "refused"}...]},
// oldest first, at most `archive_max` entries. It is large and rewritten only when the daily
// prune moves something there, so it is a file of its own: in-flight.json, rewritten at every
// step of a receipt, stays small. The archive keeps a job from ever being claimed again; a
// damaged one is set aside like the in-flight file, and the doubt begins.
inline constexpr std::size_t ARCHIVE_MAX = 20000;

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
  // The status a job was reported with; nothing when the in-flight file does not remember it
  // (the archive is not read).
  std::optional<std::string> reported(const std::string& job);
  // The report a job was reported with, when it was kept with it: a damaged outbox may have lost it.
  std::optional<json::Ordered> report_of(const std::string& job);
  // What is remembered of a reported job, in the in-flight file or else in the archive.
  std::optional<Memory> memory(const std::string& job);
  // The cabinet offers these reported jobs again (its pending list was read at running count
  // `run`): their memory is kept, however long that lasts. Once one has not been offered for
  // TAKEN_KEEP and a day, every one not offered for TAKEN_KEEP goes to the archive, so that this
  // happens at most once a day. Writes only when a stamp is a day old or something goes.
  void offered(const std::set<std::string>& jobs, double run);
  // A job's report was delivered again at running count `run`. An archived job's memory comes
  // back to the in-flight file with it, so it is delivered again once a day at most, as any.
  void delivered_again(const std::string& job, double run);
  // The cabinet refused the result report sent to `report_path` (a job's "/result" path).
  void refused(const std::string& report_path);
  // Adds running seconds to every open record and to the file's own count, which ages what is
  // kept. Written with the next change, or at the latest every `save_every` of running time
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
  std::filesystem::path archive;  // "reported.json" beside `path`
  std::size_t archive_max = ARCHIVE_MAX;
  // How often running time is written while records are open (RUN_SAVE_EVERY; the worker scales it
  // in tests).
  double save_every = RUN_SAVE_EVERY;
  // The wall clock, for naming when things were reported.
  std::function<double()> clock = [] { return static_cast<double>(std::time(nullptr)); };
  // Called just before each durable write of the file (a simulator counts them and ends the agent there).
  std::function<void(const std::filesystem::path&)> before_write;

 private:
  void _replace(const std::filesystem::path& file, const std::string& text);
  struct Taken {
    std::string uuid;
    double at = 0;                             // when reported
    long long from = 0, to = 0;                // the reported record's times
    std::optional<double> ran = std::nullopt;  // the file's running count then (absent in older files)
  };
  struct Reported {
    std::string job, status;
    double at = 0;
    std::optional<double> ran = std::nullopt;
    json::Ordered report = json::Ordered();  // the body sent (null in older files)
    double offered = 0;                      // the running count when last offered (or reported)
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
    double ran = 0;          // running seconds of the agent
    double ran_written = 0;  // as far as written
    long long forgotten = 0;
  };
  // A "reported" entry as either file holds it; its `offered` stamp is the caller's to set.
  static std::optional<Reported> _entry(const json::Ordered& e);
  Doc& _read();
  void _write(Doc doc);
  // The archive's entries, as in the file; nothing when it is missing or was damaged (the doubt
  // begins then).
  std::vector<Reported> _archived();
  bool _maybe_archived(const std::string& job);
  std::optional<Reported> _archived(const std::string& job);
  // Adds these to the archive (a job already there moves to the end), oldest out past the cap.
  void _archive(const std::vector<Reported>& gone);

  std::mutex lock_;
  std::optional<Doc> known_;  // the file's content once read or written
  // The "taken" list as written, kept to append to: it holds days of ids and changes by one.
  std::string taken_text_;
  std::size_t taken_written_ = 0;  // entries of known_->taken that taken_text_ holds
  // Hashes of the archived jobs' ids, sorted, once the archive was read: small beside the file,
  // which is read again only when one of them is offered.
  std::optional<std::vector<std::size_t>> archived_;
};

}  // namespace kvitor
