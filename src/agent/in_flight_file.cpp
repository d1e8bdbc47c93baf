#include "agent/in_flight_file.h"

#include "agent/match.h"
#include "agent/paths.h"
#include "agent/server.h"
#include "platform/files.h"
#include "platform/log.h"

#include <algorithm>
#include <cmath>

namespace kvitor {
namespace {

// Raises `last` to the request time of a record whose request may have gone, in whole Unix seconds.
void note_request(long long& last, const InFlight& r) {
  if (r.stage != Stage::posting && !r.maybe_sent) return;
  if (auto t = parse_instant(r.request_time)) last = std::max(last, *t / 1000);
}

std::optional<double> number_of(const json::Ordered& o, const char* key) {
  auto it = o.find(key);
  if (it != o.end() && it->is_number()) return it->get<double>();
  return std::nullopt;
}

bool archive_usable(const json::Ordered& d) {
  auto it = d.is_object() ? d.find("reported") : d.end();
  return it != d.end() && it->is_array();
}

std::size_t id_hash(const std::string& job) { return std::hash<std::string>{}(job); }

}  // namespace

// The whole file replaced durably beside a temporary one; a failure names the file.
void InFlightFile::_replace(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::path temp = file;
  temp.replace_extension(".tmp");
  if (before_write) before_write(file);
  try {
    files::atomic_replace(file, temp, text, true);
  } catch (const std::system_error& e) {
    throw files::WriteFailure(e, file);
  }
}

InFlightFile::InFlightFile(std::filesystem::path file)
    : path(file.empty() ? in_flight_file() : std::move(file)), archive(path.parent_path() / "reported.json") {}

std::optional<InFlightFile::Reported> InFlightFile::_entry(const json::Ordered& e) {
  if (!e.is_object()) return std::nullopt;
  auto job = e.find("job"), status = e.find("status");
  auto at = number_of(e, "at");
  if (job == e.end() || !job->is_string() || status == e.end() || !status->is_string() || !at) return std::nullopt;
  Reported entry{job->get<std::string>(), status->get<std::string>(), *at};
  entry.ran = number_of(e, "ran");
  auto report = e.find("report");
  if (report != e.end() && report->is_object()) entry.report = *report;
  auto refused = e.find("refused");
  entry.refused = refused != e.end() && refused->is_boolean() && refused->get<bool>();
  entry.again = number_of(e, "again");
  return entry;
}

InFlightFile::Doc& InFlightFile::_read() {
  if (known_) return *known_;
  Doc doc;
  const bool existed = files::exists(path);
  auto parsed = read_work_file(path, [](const json::Ordered& d) {
    auto it = d.is_object() ? d.find("records") : d.end();
    return it != d.end() && it->is_array();
  });
  if (!parsed) {
    known_ = doc;
    if (existed && !files::exists(path)) {
      // Set aside: what was reported is forgotten, so new receipts are looked up before sending.
      // Should this write fail, the doubt stays known and goes out with the next one.
      known_->doubt = Doubt{clock(), 0};
      Doc written = *known_;
      try {
        _write(written);
      } catch (...) {
        known_ = written;
        throw;
      }
    }
    return *known_;
  }
  doc.ran = std::max(0.0, number_of(*parsed, "ran").value_or(0));
  doc.ran_written = doc.ran;
  const json::Ordered& records = parsed->at("records");
  for (const auto& r : records) {
    if (auto record = InFlight::from_json(r, doc.ran))
      doc.records.push_back(std::move(*record));
    else
      log::warning("Пропущена повреждённая запись о чеке в " + path.filename().string());
  }
  auto taken = parsed->find("taken");
  if (taken != parsed->end() && taken->is_array()) {
    for (const auto& t : *taken) {
      if (!t.is_object()) continue;
      auto uuid = t.find("uuid");
      auto at = number_of(t, "at");
      if (uuid == t.end() || !uuid->is_string() || !at) continue;
      Taken entry{uuid->get<std::string>(), *at};
      auto from = t.find("from"), to = t.find("to");
      if (from != t.end() && from->is_number_integer() && to != t.end() && to->is_number_integer()) {
        entry.from = from->get<long long>();
        entry.to = to->get<long long>();
      }
      entry.ran = number_of(t, "ran");
      doc.taken.push_back(std::move(entry));
    }
  }
  auto last = parsed->find("last_request");
  if (last != parsed->end() && last->is_number_integer()) doc.last_request = last->get<long long>();
  for (const auto& r : doc.records) note_request(doc.last_request, r);
  auto reported = parsed->find("reported");
  if (reported != parsed->end() && reported->is_array()) {
    for (const auto& e : *reported) {
      auto entry = _entry(e);
      if (!entry) continue;
      // An entry of an earlier version, which kept no such stamp: offered as of the file's count.
      entry->offered = std::min(number_of(e, "offered").value_or(doc.ran), doc.ran);
      doc.reported.push_back(std::move(*entry));
    }
  }
  auto annulments = parsed->find("annulments");
  if (annulments != parsed->end() && annulments->is_array())
    for (const auto& a : *annulments)
      if (auto annulment = Annulment::from_json(a)) doc.annulments.push_back(std::move(*annulment));
  auto doubt_wall = number_of(*parsed, "doubt_wall");
  auto doubt_run = number_of(*parsed, "doubt_run");
  if (doubt_wall && doubt_run) {
    doc.doubt = Doubt{*doubt_wall, std::min(*doubt_run, doc.ran)};
  } else if (auto until = number_of(*parsed, "doubt_until"); until && clock() < *until) {
    // An earlier version's doubt, kept until a wall-clock date: a whole period from here.
    doc.doubt = Doubt{*until - TAKEN_KEEP, doc.ran};
  }
  auto forgotten = parsed->find("forgotten");
  if (forgotten != parsed->end() && forgotten->is_number_integer()) doc.forgotten = forgotten->get<long long>();
  known_ = std::move(doc);
  return *known_;
}

void InFlightFile::_write(Doc doc) {
  // What is kept may have been changed in place or moved into `doc`: should anything below fail,
  // the file is read again.
  const bool known = known_.has_value();
  known_.reset();
  // An id goes once it is old and no open record's window covers the times it was taken for. Old
  // by the wall clock and in running time: a clock set forward ages nothing early, and days the
  // agent was off only keep it longer.
  const double oldest = clock() - TAKEN_KEEP;
  auto old = [&](double at, const std::optional<double>& ran) {
    return at < oldest && (!ran || doc.ran - *ran >= TAKEN_KEEP);
  };
  auto windows = lookup_windows(doc.records);
  auto covered = [&](const Taken& t) {
    for (const auto& [from, to] : windows)
      if (t.from <= to && from <= t.to) return true;
    return false;
  };
  std::size_t before = doc.taken.size();
  std::erase_if(doc.taken, [&](const Taken& t) {
    if (!old(t.at, t.ran) || covered(t)) return false;
    // What goes is remembered as a time before which a matching income may be another's: the
    // latest of its record's times (of an entry without them, its report's).
    doc.forgotten = std::max(doc.forgotten, t.to > 0 ? t.to : std::llround(t.at * 1000));
    return true;
  });
  bool pruned = doc.taken.size() != before;
  // The taken ids are in the order they came: append the new ones to what was written before.
  if (pruned || !known || taken_written_ > doc.taken.size()) {
    taken_text_.clear();
    taken_written_ = 0;
  }
  auto number = [](double v) { return json::dump(json::Json(v)); };
  for (; taken_written_ < doc.taken.size(); ++taken_written_) {
    const Taken& t = doc.taken[taken_written_];
    if (!taken_text_.empty()) taken_text_ += ", ";
    taken_text_ += "{\"uuid\": " + json::dump(json::Json(t.uuid)) + ", \"at\": " + number(t.at) +
                   ", \"from\": " + std::to_string(t.from) + ", \"to\": " + std::to_string(t.to) +
                   (t.ran ? ", \"ran\": " + number(*t.ran) : std::string()) + "}";
  }
  std::string text = "{\"records\": [";
  for (std::size_t i = 0; i < doc.records.size(); ++i) text += (i ? ", " : "") + json::dump(doc.records[i].to_json());
  text += "], \"taken\": [" + taken_text_ + "], \"reported\": [";
  for (std::size_t i = 0; i < doc.reported.size(); ++i) {
    const Reported& r = doc.reported[i];
    text += std::string(i ? ", " : "") + "{\"job\": " + json::dump(json::Json(r.job)) +
            ", \"status\": " + json::dump(json::Json(r.status)) + ", \"at\": " + number(r.at) +
            (r.ran ? ", \"ran\": " + number(*r.ran) : std::string()) +
            (r.report.is_object() ? ", \"report\": " + json::dump(r.report) : std::string()) +
            ", \"offered\": " + number(r.offered) + (r.refused ? ", \"refused\": true" : "") +
            (r.again ? ", \"again\": " + number(*r.again) : std::string()) + "}";
  }
  text += "]";
  if (!doc.annulments.empty()) {
    text += ", \"annulments\": [";
    for (std::size_t i = 0; i < doc.annulments.size(); ++i)
      text += (i ? ", " : "") + json::dump(doc.annulments[i].to_json());
    text += "]";
  }
  if (doc.doubt) text += ", \"doubt_wall\": " + number(doc.doubt->wall) + ", \"doubt_run\": " + number(doc.doubt->run);
  if (doc.last_request > 0) text += ", \"last_request\": " + std::to_string(doc.last_request);
  if (doc.ran > 0) text += ", \"ran\": " + number(doc.ran);
  if (doc.forgotten > 0) text += ", \"forgotten\": " + std::to_string(doc.forgotten);
  text += "}";
  _replace(path, text);
  doc.ran_written = doc.ran;
  known_ = std::move(doc);
}

std::vector<InFlight> InFlightFile::records() {
  std::lock_guard<std::mutex> g(lock_);
  return _read().records;
}

std::set<std::string> InFlightFile::taken() {
  std::lock_guard<std::mutex> g(lock_);
  std::set<std::string> ids;
  for (const auto& t : _read().taken) ids.insert(t.uuid);
  return ids;
}

long long InFlightFile::forgotten() {
  std::lock_guard<std::mutex> g(lock_);
  return _read().forgotten;
}

int InFlightFile::size() {
  std::lock_guard<std::mutex> g(lock_);
  return static_cast<int>(_read().records.size());
}

bool InFlightFile::holds(const std::string& report_path) {
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& r : _read().records)
    if (r.path == report_path) return true;
  return false;
}

void InFlightFile::put(const InFlight& record) {
  std::lock_guard<std::mutex> g(lock_);
  Doc& doc = _read();  // changed in place: a failed write reads the file again
  std::erase_if(doc.records, [&](const InFlight& r) { return r.path == record.path; });
  doc.records.push_back(record);
  note_request(doc.last_request, record);
  _write(std::move(doc));
}

long long InFlightFile::last_request() {
  std::lock_guard<std::mutex> g(lock_);
  return _read().last_request;
}

void InFlightFile::remove(const std::string& report_path) {
  std::lock_guard<std::mutex> g(lock_);
  Doc& doc = _read();  // changed in place: a failed write reads the file again
  std::erase_if(doc.records, [&](const InFlight& r) { return r.path == report_path; });
  _write(std::move(doc));
}

void InFlightFile::settle(const InFlight& record, const std::string& status, const std::string& taken_uuid,
                          const json::Ordered& report) {
  std::lock_guard<std::mutex> g(lock_);
  Doc& doc = _read();  // changed in place: a failed write reads the file again
  std::optional<std::pair<long long, long long>> span;
  for (const auto& r : doc.records)
    if (r.path == record.path) span = span_of(r);
  if (!span) span = span_of(record);
  std::erase_if(doc.records, [&](const InFlight& r) { return r.path == record.path; });
  const double now = clock();
  if (!taken_uuid.empty()) {
    Taken t{taken_uuid, now};
    if (span) t.from = span->first, t.to = span->second;
    t.ran = doc.ran;
    doc.taken.push_back(std::move(t));
  }
  std::erase_if(doc.reported, [&](const Reported& r) { return r.job == record.job; });
  Reported entry{record.job, status, now, doc.ran, report.is_object() ? report : json::Ordered()};
  entry.offered = doc.ran;
  doc.reported.push_back(std::move(entry));
  _write(std::move(doc));
}

std::vector<InFlightFile::Reported> InFlightFile::_archived() {
  std::vector<Reported> entries;
  const bool existed = files::exists(archive);
  auto parsed = read_work_file(archive, archive_usable);
  std::vector<std::size_t> ids;
  if (parsed) {
    for (const auto& e : parsed->at("reported"))
      if (auto entry = _entry(e)) {
        ids.push_back(id_hash(entry->job));
        entries.push_back(std::move(*entry));
      }
  }
  std::sort(ids.begin(), ids.end());
  archived_ = std::move(ids);
  if (!parsed && existed && !files::exists(archive)) {
    // Set aside: a job reported long ago, offered again, could be taken for a new one. Should this
    // write fail, the doubt stays known and goes out with the next one.
    Doc& doc = _read();
    doc.doubt = Doubt{clock(), doc.ran};
    Doc written = doc;
    try {
      _write(std::move(doc));
    } catch (...) {
      known_ = std::move(written);
      throw;
    }
  }
  return entries;
}

bool InFlightFile::_maybe_archived(const std::string& job) {
  if (!archived_) _archived();
  return std::binary_search(archived_->begin(), archived_->end(), id_hash(job));
}

std::optional<InFlightFile::Reported> InFlightFile::_archived(const std::string& job) {
  if (!_maybe_archived(job)) return std::nullopt;
  for (auto& r : _archived())
    if (r.job == job) return std::move(r);
  return std::nullopt;
}

void InFlightFile::_archive(const std::vector<Reported>& gone) {
  std::vector<Reported> kept = _archived();
  std::set<std::string> going;
  for (const auto& r : gone) going.insert(r.job);
  std::erase_if(kept, [&](const Reported& r) { return going.count(r.job) > 0; });
  kept.insert(kept.end(), gone.begin(), gone.end());
  if (kept.size() > archive_max) kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(archive_max));
  std::string text = "{\"reported\": [";
  std::vector<std::size_t> ids;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const Reported& r = kept[i];
    text += std::string(i ? ", " : "") + "{\"job\": " + json::dump(json::Json(r.job)) +
            ", \"status\": " + json::dump(json::Json(r.status)) + ", \"at\": " + json::dump(json::Json(r.at)) +
            (r.report.is_object() ? ", \"report\": " + json::dump(r.report) : std::string()) +
            (r.refused ? ", \"refused\": true" : "") + "}";
    ids.push_back(id_hash(r.job));
  }
  text += "]}";
  _replace(archive, text);
  std::sort(ids.begin(), ids.end());
  archived_ = std::move(ids);
}

std::optional<std::string> InFlightFile::reported(const std::string& job) {
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& r : _read().reported)
    if (r.job == job) return r.status;
  return std::nullopt;
}

std::optional<json::Ordered> InFlightFile::report_of(const std::string& job) {
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& r : _read().reported)
    if (r.job == job && r.report.is_object()) return r.report;
  return std::nullopt;
}

std::optional<Memory> InFlightFile::memory(const std::string& job) {
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& r : _read().reported)
    if (r.job == job) return Memory{r.status, r.report, r.refused, r.again};
  if (auto r = _archived(job)) return Memory{r->status, r->report, r->refused, std::nullopt};
  return std::nullopt;
}

void InFlightFile::offered(const std::set<std::string>& jobs, double run) {
  std::lock_guard<std::mutex> g(lock_);
  bool renew = false, prune = false;
  for (const auto& r : _read().reported) {
    if (jobs.count(r.job))
      renew = renew || run - r.offered >= OFFERED_MARK;
    else
      prune = prune || run - r.offered >= TAKEN_KEEP + OFFERED_MARK;
  }
  if (!renew && !prune) return;
  // Not offered for a keep time (its stamp may lag a mark behind): the cabinet has its report.
  // Once one is that old, every one not offered for a keep time goes with it, so the archive
  // changes once a day at most.
  auto going = [&](const Reported& r) { return prune && !jobs.count(r.job) && run - r.offered >= TAKEN_KEEP; };
  std::vector<Reported> gone;
  for (const auto& r : _read().reported)
    if (going(r)) gone.push_back(r);
  if (!gone.empty()) _archive(gone);  // before they leave this file: a power cut between keeps them twice
  Doc& doc = _read();
  for (auto& r : doc.reported)
    if (jobs.count(r.job) && run - r.offered >= OFFERED_MARK) r.offered = run;
  std::erase_if(doc.reported, going);
  _write(std::move(doc));
}

void InFlightFile::delivered_again(const std::string& job, double run) {
  std::lock_guard<std::mutex> g(lock_);
  auto of_job = [&](const Reported& r) { return r.job == job; };
  if (std::none_of(_read().reported.begin(), _read().reported.end(), of_job)) {
    auto back = _archived(job);
    if (!back) return;
    // Remembered here again while the cabinet offers it; the archive keeps it as it was.
    back->offered = run;
    back->ran = _read().ran;
    _read().reported.push_back(std::move(*back));
  }
  Doc& doc = _read();  // changed in place: a failed write reads the file again
  for (auto& r : doc.reported)
    if (of_job(r)) r.again = run;
  _write(std::move(doc));
}

void InFlightFile::refused(const std::string& report_path) {
  std::lock_guard<std::mutex> g(lock_);
  Doc& known = _read();
  auto of_path = [&](const Reported& r) { return AgentApi::receipt_path(r.job, "/result") == report_path; };
  auto it = std::find_if(known.reported.begin(), known.reported.end(), of_path);
  if (it == known.reported.end() || it->refused) return;
  Doc& doc = known;
  for (auto& r : doc.reported)
    if (of_path(r)) r.refused = true;
  _write(std::move(doc));
}

void InFlightFile::add_running(double seconds) {
  std::lock_guard<std::mutex> g(lock_);
  if (!(seconds > 0)) return;
  Doc& doc = _read();
  doc.ran += seconds;
  for (auto& r : doc.records) r.ran += seconds;
  // Nothing open: no write of its own; the count goes out with the next one. Records open: written
  // now and then, so that a stop loses little of their limits' count.
  if (doc.records.empty() || doc.ran - doc.ran_written < save_every) return;
  _write(std::move(doc));
}

double InFlightFile::running() {
  std::lock_guard<std::mutex> g(lock_);
  return _read().ran;
}

void InFlightFile::doubt(double wall, double run) {
  std::lock_guard<std::mutex> g(lock_);
  Doc& doc = _read();  // changed in place: a failed write reads the file again
  doc.doubt = Doubt{wall, std::min(run, doc.ran)};
  _write(std::move(doc));
}

std::optional<Doubt> InFlightFile::in_doubt() {
  std::lock_guard<std::mutex> g(lock_);
  const Doc& doc = _read();
  if (!doc.doubt || doc.ran - doc.doubt->run >= TAKEN_KEEP) return std::nullopt;
  return doc.doubt;
}

std::vector<Annulment> InFlightFile::annulments() {
  std::lock_guard<std::mutex> g(lock_);
  return _read().annulments;
}

void InFlightFile::put_annulment(const Annulment& annulment) {
  std::lock_guard<std::mutex> g(lock_);
  Doc& doc = _read();  // changed in place: a failed write reads the file again
  std::erase_if(doc.annulments, [&](const Annulment& a) { return a.job == annulment.job; });
  doc.annulments.push_back(annulment);
  _write(std::move(doc));
}

void InFlightFile::drop_annulment(const std::string& job) {
  std::lock_guard<std::mutex> g(lock_);
  Doc& known = _read();
  if (std::none_of(known.annulments.begin(), known.annulments.end(), [&](const Annulment& a) { return a.job == job; }))
    return;
  Doc& doc = known;
  std::erase_if(doc.annulments, [&](const Annulment& a) { return a.job == job; });
  _write(std::move(doc));
}

}  // namespace kvitor
