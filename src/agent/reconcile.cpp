/*
 * Works out whether an income request with a lost answer was registered after all, and keeps the
 * durable file that lets this survive a restart. A record made by record_for is stored with put;
 * look_up_event compares it with the listed incomes through match_income and, on a miss, through
 * the looser look_alike. proof_after_miss tells when repeated misses count as proof that nothing
 * was registered, and settle closes the record while remembering the income's id and the report.
 * The InFlightFile operations take lock_, get the document from _read, which caches it in known_,
 * and store changes through _write.
 */
#include "agent/reconcile.h"

#include "agent/paths.h"
#include "agent/road.h"
#include "agent/server.h"
#include "platform/http.h"
#include "platform/files.h"
#include "platform/knobs.h"
#include "platform/log.h"
#include "platform/text.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>

namespace kvitor {
namespace {

// Milliseconds since the Unix epoch, or nothing when the member is missing, is not text or does
// not parse. Callers pass the result of json::member straight in, null included.
std::optional<long long> instant_of(const json::Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return parse_instant(value->get_ref<const std::string&>());
}

// The income's total is the record's amount as «Мой налог» keeps it, to the kopeck: both
// integers made from decimal digits, never from a product of doubles.
bool same_amount(const InFlight& r, const json::Json& income) {
  // An amount missing on either side is no match, so two unknown amounts are not taken as equal.
  auto listed = kopecks(json::member(income, "totalAmount"));
  return r.amount && listed && *listed == kept_kopecks(*r.amount);
}

// A missing time is near nothing. The bound is inclusive: with a slack of 999 ms, times 999 ms
// apart match and times 1000 ms apart do not.
bool near(std::optional<long long> a, std::optional<long long> b, long long slack_ms) {
  return a && b && std::llabs(*a - *b) <= slack_ms;
}

// The operation time sent, when it reads as an instant.
std::optional<long long> sent_operation_time(const InFlight& r) {
  return r.operation_time.is_string() ? parse_instant(r.operation_time.get_ref<const std::string&>())
                                      : std::nullopt;
}

bool same_name(const InFlight& r, const json::Json& income) {
  const std::string name = normal_name(r.name);
  // Both sides are normalised, so differences in blanks do not hide a match. Failing the income's
  // own name, its service's name counts, but only when it lists exactly one service: with several,
  // one equal name would not describe the whole income.
  if (normal_name(json::text(income, "name")) == name) return true;
  const json::Json* services = json::member(income, "services");
  return services && services->is_array() && services->size() == 1 &&
         normal_name(json::text((*services)[0], "name")) == name;
}

// The record's own times in Unix milliseconds: [earliest, latest]; nothing without an amount.
std::optional<std::pair<long long, long long>> span_of(const InFlight& r) {
  if (!r.amount) return std::nullopt;
  std::optional<std::pair<long long, long long>> span;
  // Times read back from a damaged file may be anything; only sane seconds become milliseconds.
  auto ms = [](double seconds) {
    return seconds > 0 && seconds < 1e12 ? std::optional<long long>(std::llround(seconds * 1000)) : std::nullopt;
  };
  // The span stretches over whichever times are usable. A payment dated 10:00 and requested at
  // 12:05 gives 10:00 to 12:05, so the lookup covers both ways the service may list it. With no
  // usable time the result stays empty.
  for (auto t : {sent_operation_time(r), parse_instant(r.request_time), ms(r.sent_at), ms(r.created_at)}) {
    if (!t) continue;
    if (!span) span = std::pair{*t, *t};
    span->first = std::min(span->first, *t);
    span->second = std::max(span->second, *t);
  }
  return span;
}

// Raises `last` to the request time of a record whose request may have gone, in whole Unix seconds.
void note_request(long long& last, const InFlight& r) {
  // A record still being claimed, with no sign that its request went out, must not move the last
  // request time.
  if (r.stage != Stage::posting && !r.maybe_sent) return;
  if (auto t = parse_instant(r.request_time)) last = std::max(last, *t / 1000);
}

// An operation time far from both the income's own request and registration times: sent with
// the income, not filled in by «Мой налог». Without those times nothing tells.
bool own_payment_time(const json::Json& income) {
  auto listed = instant_of(json::member(income, "operationTime"));
  auto requested = instant_of(json::member(income, "requestTime"));
  auto registered = instant_of(json::member(income, "registerTime"));
  // Either of the two times is enough to compare with; one that is missing counts as not near in
  // the test below.
  if (!listed || (!requested && !registered)) return false;
  return !near(listed, requested, OPERATION_FILL_SLACK_MS) && !near(listed, registered, OPERATION_FILL_SLACK_MS);
}

// Whether an income's request and operation times (those it gives) lie at or before `forgotten`.
bool wholly_before(const json::Json& income, long long forgotten) {
  // Zero means that no taken id has been forgotten yet. Otherwise a time the income does not give
  // counts as before, so an income with neither time is treated as possibly another receipt's.
  if (forgotten <= 0) return false;
  auto listed = instant_of(json::member(income, "operationTime"));
  auto requested = instant_of(json::member(income, "requestTime"));
  return (!listed || *listed <= forgotten) && (!requested || *requested <= forgotten);
}

double number_or(const json::Json& d, const char* key, double fallback) {
  const json::Json* v = json::member(d, key);
  return v && v->is_number() ? v->get<double>() : fallback;
}

}  // namespace

double wait_scale() {
  // Read once per process; changing the knob later has no effect on a running agent.
  static const double scale = knobs::factor(knobs::WAIT_SCALE);
  return scale;
}

double scaled(double seconds) { return seconds * wait_scale(); }

// Trims blanks at both ends and turns each inner run of them into one space, so "  Tea \t cup "
// becomes "Tea cup". Letter case and all other bytes stay as they are.
std::string normal_name(std::string_view name) {
  std::string out;
  bool blank = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool space = c == ' ' || (c >= '\t' && c <= '\r');
    // U+00A0, the no-break space, as a form may put it in.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0xA0) {
      space = true;
      // The no-break space takes two bytes in UTF-8; the second is skipped here, or it would be
      // copied into the name as a stray byte.
      ++i;
    }
    if (space) {
      // A blank is only noted, and written when the next visible character comes. Leading blanks
      // are dropped because the output is still empty, trailing ones because nothing follows them.
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += static_cast<char>(c);
  }
  return out;
}

// The waits as the running agent uses them: the defaults multiplied by the wait scale. The
// exchange time is taken from npd_exchange_time as it is, without scaling it here.
Waits Waits::live() {
  Waits w;
  for (double* t : {&w.proof_first, &w.proof_second, &w.proof_gap, &w.day, &w.unsettled, &w.ladder_first, &w.ladder_max})
    *t = scaled(*t);
  w.exchange = npd_exchange_time();
  return w;
}

// Doubles the first wait once per step and caps the result. With a first wait of 60 and a cap of
// 300, steps 0 to 3 give 60, 120, 240 and 300. Doubling stops at the cap, so a large step cannot
// overflow.
double Waits::back_off(int step) const {
  double wait = ladder_first;
  for (int i = 0; i < step && wait < ladder_max; ++i) wait *= 2;
  return std::min(wait, ladder_max);
}

// These names are what the file stores and Stage::of reads back, so both must change together, and
// renaming one makes existing records read as having no known stage.
std::string_view Stage::name() const {
  switch (value_) {
    case claimed: return "claimed";
    case posting: return "posting";
    default: return "claiming";
  }
}

std::optional<Stage::Value> Stage::of(std::string_view name) {
  if (name == "claiming") return claiming;
  if (name == "claimed") return claimed;
  if (name == "posting") return posting;
  return std::nullopt;
}

// Pulls times that lie after now back to now, as happens when the clock was set back after they
// were written. Returns whether anything moved, so the caller can tell if the record needs saving.
bool InFlight::clamp_times(double now) {
  bool changed = false;
  for (double* t : {&created_at, &claimed_at, &sent_at, &first_sent_at}) {
    if (*t > now) {
      *t = now;
      changed = true;
    }
  }
  return changed;
}

// Calls an income absent only after two misses far enough apart, all in running seconds. With end
// 100, first 10, second 60 and gap 30: a miss at 105 is not counted, one at 112 is noted, one at
// 150 still waits because it is before 160, and one at 165 proves absence, being 53 after the
// noted one. missed_run keeps the first counted miss and is not moved by later ones.
Proof proof_of_absence(double end, std::optional<double>& missed_run, double run, const Waits& waits) {
  if (run < end + waits.proof_first) return Proof::wait;  // too soon to count
  // A first miss counted at a later running count than now belongs to another count (a file
  // started afresh): counted again from here.
  if (!missed_run || *missed_run > run) {
    missed_run = run;
    return Proof::wait;
  }
  if (run >= end + waits.proof_second && run - *missed_run >= waits.proof_gap) return Proof::absent;
  return Proof::wait;
}

Proof proof_after_miss(InFlight& r, double run, const Waits& waits) {
  // The count starts from the latest moment the request could still have been under way. The first
  // miss is written into the record, so it must be put back into the file for the proof to survive
  // a restart.
  return proof_of_absence(r.latest_end(waits), r.missed_run, run, waits);
}

Proof proof_after_miss(InFlight& r, double run) { return proof_after_miss(r, run, Waits::live()); }

// Rebuilds the request from the stored fields, request time included, so a repeated send carries
// the same data as the first. Nothing comes back when the job's amount could not be read.
std::optional<Income> InFlight::income() const {
  if (!amount) return std::nullopt;
  return Income{name, *amount, operation_time, request_time};
}

// Fields at their default are mostly left out, and from_json gives the same default when it misses
// them. A new field needs both sides.
json::Ordered InFlight::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["job"] = job;
  o["path"] = path;
  o["stamp"] = stamp;
  o["stage"] = std::string(stage.name());
  o["inn"] = inn;
  o["amount"] = amount ? json::Ordered(*amount) : json::Ordered(nullptr);
  o["amount_text"] = amount_text;
  o["name"] = name;
  // The operation time is held in the other JSON type, so it crosses over as text.
  o["operationTime"] = json::Ordered::parse(json::dump(operation_time));
  o["requestTime"] = request_time;
  o["created_at"] = created_at;
  o["claimed_at"] = claimed_at;
  o["sent_at"] = sent_at;
  o["sent_run"] = sent_run;
  if (missed_run) o["missed_run"] = *missed_run;
  if (repeats > 0) o["repeats"] = repeats;
  if (refused_run) o["refused_run"] = *refused_run;
  if (retry_run) o["retry_run"] = *retry_run;
  if (retry_step > 0) o["retry_step"] = retry_step;
  if (silent > 0) o["silent"] = silent;
  if (no_id) o["no_id"] = true;
  if (!error.empty()) o["error"] = error;
  o["ran"] = ran;
  o["ran_claimed"] = ran_claimed;
  o["sends"] = sends;
  if (first_sent_at > 0) o["first_sent_at"] = first_sent_at;
  if (maybe_sent) o["maybe_sent"] = true;
  if (held) o["held"] = true;
  return o;
}

// Reads a record leniently: a field that is missing or of the wrong type gets a default instead of
// spoiling the record. The run argument is the file's running count, used where a running stamp is
// absent.
std::optional<InFlight> InFlight::from_json(const json::Ordered& doc, double run) {
  if (!doc.is_object()) return std::nullopt;
  json::Json d = json::Json::parse(json::dump(doc));
  InFlight r;
  r.job = json::text(d, "job");
  r.path = json::text(d, "path");
  // Without these two the record could be neither claimed nor found again by path, so it is
  // dropped.
  if (r.job.empty() || r.path.empty()) return std::nullopt;
  r.inn = json::text(d, "inn");
  const json::Json* amount = json::member(d, "amount");
  if (amount && amount->is_number()) r.amount = amount->get<double>();
  r.amount_text = json::text(d, "amount_text");
  r.name = json::text(d, "name");
  const json::Json* op = json::member(d, "operationTime");
  r.operation_time = op ? *op : json::Json(nullptr);
  r.request_time = json::text(d, "requestTime");
  r.sent_at = number_or(d, "sent_at", 0);
  auto flag = [&](const char* key) {
    const json::Json* v = json::member(d, key);
    return v && v->is_boolean() && v->get<bool>();
  };
  // A record of the earlier version, written before its claim, has no stage: its request may
  // have gone out, but the receipt is not known to be ours. It is claimed again first, and then
  // only the list settles it.
  auto stage = Stage::of(json::text(d, "stage"));
  r.stage = stage.value_or(Stage::claiming);
  // A missing or unknown stage counts as possibly sent, the cautious reading, since taking it as
  // unsent could lead to a second income.
  r.maybe_sent = flag("maybe_sent") || !stage;
  r.held = flag("held");
  r.stamp = json::text(d, "stamp");  // "" in a record of the earlier version, as in its report
  // The defaults chain: without created_at the sending time stands in, and without claimed_at the
  // creation time does. The order of these reads therefore matters.
  r.created_at = number_or(d, "created_at", r.sent_at);
  r.claimed_at = number_or(d, "claimed_at", r.created_at);
  // Running stamps; an earlier version's wall-clock ones ("missed_at", "refused_since") count
  // again from the file's running count.
  r.sent_run = number_or(d, "sent_run", run);
  auto optional_number = [&](const char* key) -> std::optional<double> {
    const json::Json* v = json::member(d, key);
    if (v && v->is_number()) return v->get<double>();
    return std::nullopt;
  };
  r.missed_run = optional_number("missed_run");
  r.refused_run = optional_number("refused_run");
  // The old wall-clock stamp cannot be turned into running time, so only the fact of a refusal is
  // kept and its period starts over at the present count.
  if (!r.refused_run && number_or(d, "refused_since", 0) > 0) r.refused_run = run;
  r.retry_run = optional_number("retry_run");
  const json::Json* step = json::member(d, "retry_step");
  // Clamped while still a wide integer, so a huge or negative number from a damaged file cannot
  // overflow the int or upset the back-off.
  if (step && step->is_number_integer()) r.retry_step = static_cast<int>(std::clamp<long long>(step->get<long long>(), 0, 64));
  const json::Json* silent = json::member(d, "silent");
  if (silent && silent->is_number_integer()) r.silent = static_cast<int>(std::clamp<long long>(silent->get<long long>(), 0, 1000));
  const json::Json* no_id = json::member(d, "no_id");
  r.no_id = no_id && no_id->is_boolean() && no_id->get<bool>();
  const json::Json* repeats = json::member(d, "repeats");
  if (repeats && repeats->is_number_integer()) r.repeats = static_cast<int>(std::clamp<long long>(repeats->get<long long>(), 0, 1000));
  r.error = json::text(d, "error");
  // Absent in files of earlier versions: running time counts from now on.
  r.ran = number_or(d, "ran", 0);
  // The running time at the claim is part of the whole running time, so it is not allowed to
  // exceed it.
  r.ran_claimed = std::min(number_or(d, "ran_claimed", 0), r.ran);
  const json::Json* sends = json::member(d, "sends");
  // Without a count, a record that was posting or may have been sent is taken as sent once, any
  // other as not sent at all.
  r.sends = sends && sends->is_number_integer() ? std::max(0, sends->get<int>()) : (r.stage == Stage::posting || r.maybe_sent) ? 1 : 0;
  r.first_sent_at = number_or(d, "first_sent_at", r.sends > 0 ? r.created_at : 0);
  // The earlier version kept only the error: one of these was a 2xx, which is never sent again.
  if (!json::member(d, "stage") && (r.error == "no_receipt" || r.error == "bad_response")) r.no_id = true;
  return r;
}

// Makes a fresh record before anything is sent. The stamp ties the path to the moment in
// milliseconds: path p at 1700000000.5 gives p@1700000000500. A job without a readable income
// keeps its amount text but no amount, and such a record matches no listed income.
InFlight record_for(const std::string& job_id, const std::string& path, const std::string& inn,
                   const json::Json& job, double now) {
  InFlight r;
  r.job = job_id;
  r.path = path;
  r.inn = inn;
  r.amount_text = json::text(job, "amount");
  r.created_at = now;
  r.sent_at = now;
  r.stamp = path + "@" + std::to_string(std::llround(now * 1000));
  if (auto income = income_of(job)) {
    r.amount = income->amount;
    r.name = income->name;
    r.operation_time = income->operation_time;
    r.request_time = income->request_time;
  }
  return r;
}

// Widens the record's span at both ends, so an income listed with a slightly different time still
// falls inside the range asked for. Nothing comes back when the record has no amount or no usable
// time.
std::optional<std::pair<long long, long long>> lookup_window(const InFlight& record) {
  auto span = span_of(record);
  if (span) {
    span->first -= LOOKUP_MARGIN_MS;
    span->second += LOOKUP_MARGIN_MS;
  }
  return span;
}

// Joins overlapping or touching windows so that the same stretch is not asked for twice: [1,5],
// [4,9] and [12,15] become [1,9] and [12,15].
std::vector<std::pair<long long, long long>> lookup_windows(const std::vector<InFlight>& records) {
  std::vector<std::pair<long long, long long>> windows;
  for (const auto& r : records)
    if (auto w = lookup_window(r)) windows.push_back(*w);
  // Sorted by start, which is why comparing each window with the last merged one is enough.
  std::sort(windows.begin(), windows.end());
  std::vector<std::pair<long long, long long>> merged;
  for (const auto& w : windows) {
    if (!merged.empty() && w.first <= merged.back().second) merged.back().second = std::max(merged.back().second, w.second);
    else merged.push_back(w);
  }
  return merged;
}

// Tells whether a listed income is this record's, and by which reading of its operation time. Name
// and amount must agree and the income must not be cancelled; after that the time decides.
Reading match_reading(const InFlight& r, const json::Json& income) {
  if (!r.amount || !income.is_object() || !same_name(r, income)) return Reading::none;
  const json::Json* cancelled = json::member(income, "cancellationInfo");
  if (cancelled && !cancelled->is_null()) return Reading::none;  // annulled: never the record's
  if (!same_amount(r, income)) return Reading::none;
  auto listed = instant_of(json::member(income, "operationTime"));
  if (auto sent = sent_operation_time(r)) {
    const std::string& text = r.operation_time.get_ref<const std::string&>();
    // A time with its own offset has one meaning, so it either matches or not. One without an
    // offset may have been taken as Moscow time or as UTC: for 12:00 sent, a listing at 09:00 UTC
    // is the Moscow reading and one at 12:00 UTC is the UTC reading. Moscow is tried first.
    if (!naive_time(text)) return near(listed, sent, 999) ? Reading::stated : Reading::none;
    if (near(listed, sent, 999)) return Reading::moscow;
    return near(listed, parse_instant(text, 0), 999) ? Reading::utc : Reading::none;
  }
  // No operation time of ours: «Мой налог» put in one of its own, so the request time decides;
  // an income that carries a payment time was another receipt's.
  auto requested = parse_instant(r.request_time);
  if (own_payment_time(income)) return Reading::none;
  return near(instant_of(json::member(income, "requestTime")), requested, REQUEST_TIME_SLACK_MS) ||
                 near(listed, requested, REQUEST_TIME_SLACK_MS)
             ? Reading::stated
             : Reading::none;
}

bool matches(const InFlight& r, const json::Json& income) { return match_reading(r, income) != Reading::none; }
// Looks for an income that might be this record's although match_income would not claim it. Past
// the shared amount the tests are loose, and the last two ignore the name, so a hit is grounds for
// doubt and not proof. Gives the index of the first such income, leaving out taken and cancelled
// ones.
std::optional<std::size_t> look_alike(const InFlight& r, const std::vector<json::Json>& incomes,
                                      const std::set<std::string>& taken, long long forgotten,
                                      std::optional<double> doubt_since) {
  if (!r.amount) return std::nullopt;
  const double first = r.first_sent_at > 0 ? r.first_sent_at : r.created_at;
  // Counted from the first sending, not the latest, because any of the repeats may have registered
  // the income. The slack allows for clocks that differ a little.
  const long long after = std::llround(first * 1000) - REQUEST_TIME_SLACK_MS;
  const auto requested = parse_instant(r.request_time);
  // A request lost with the damaged file went out before the damage, maybe long before this
  // record was made, and without a payment time nothing else ties its income to this receipt.
  const auto window = lookup_window(r);
  // With the file's memory lost, an income of the same name and amount is suspect when it was
  // requested or registered between the start of this record's window and the moment the doubt
  // began.
  auto lost_before_doubt = [&](const json::Json& income) {
    if (!doubt_since || !window || !same_name(r, income)) return false;
    const long long doubt = std::llround(*doubt_since * 1000);
    for (const char* key : {"requestTime", "registerTime"}) {
      auto at = instant_of(json::member(income, key));
      if (at && *at <= doubt && *at >= window->first) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < incomes.size(); ++i) {
    const json::Json& income = incomes[i];
    if (!income.is_object() || taken.count(json::text(income, "approvedReceiptUuid"))) continue;
    const json::Json* cancelled = json::member(income, "cancellationInfo");
    if (cancelled && !cancelled->is_null()) continue;
    if (!same_amount(r, income)) continue;
    // match_income passes over incomes this old because they may belong to a forgotten receipt;
    // here they count as similar, so the match is not silently lost.
    if (wholly_before(income, forgotten) && matches(r, income)) return i;
    if (lost_before_doubt(income)) return i;
    auto registered = instant_of(json::member(income, "registerTime"));
    // An income without a registration time cannot be ruled out, so it counts. One registered
    // before the first sending cannot come from this record unless the request times agree, which
    // is tested next.
    if (!registered || *registered >= after) return i;
    if (near(instant_of(json::member(income, "requestTime")), requested, REQUEST_TIME_SLACK_MS)) return i;
  }
  return std::nullopt;
}

// Picks the income that is this record's own, in two passes: first by a stated or Moscow time,
// then by the UTC reading. The weaker reading is tried only when the stronger finds nothing in the
// whole list, so list order cannot make it win.
std::optional<std::size_t> match_income(const InFlight& record, const std::vector<json::Json>& incomes,
                                        const std::set<std::string>& taken, long long forgotten,
                                        const std::vector<InFlight>& others) {
  auto first_reading = [](Reading r) { return r == Reading::stated || r == Reading::moscow; };
  // Another open record's own income by its first reading is never this one's by the second.
  auto another_s = [&](const json::Json& income) {
    return std::any_of(others.begin(), others.end(), [&](const InFlight& o) {
      return o.path != record.path && first_reading(match_reading(o, income));
    });
  };
  for (bool second : {false, true}) {
    std::optional<std::size_t> best;
    std::optional<long long> best_registered;
    for (std::size_t i = 0; i < incomes.size(); ++i) {
      std::string id = json::text(incomes[i], "approvedReceiptUuid");
      // An income without an id could not be remembered as taken, so it is not matched. Ids
      // already taken belong to other receipts.
      if (id.empty() || taken.count(id) || wholly_before(incomes[i], forgotten)) continue;
      const Reading reading = match_reading(record, incomes[i]);
      // Keeps only the readings of the current pass: stated and Moscow when second is false, UTC
      // when it is true.
      if (reading == Reading::none || first_reading(reading) == second) continue;
      if (second && another_s(incomes[i])) continue;
      auto registered = instant_of(json::member(incomes[i], "registerTime"));
      // Among several matches the latest registered wins. One without a registration time holds
      // its place only until one with a time appears, and on equal times the earlier in the list
      // stays.
      if (!best || (registered && (!best_registered || *registered > *best_registered))) {
        best = i;
        best_registered = registered;
      }
    }
    if (best) return best;
  }
  return std::nullopt;
}

// Turns one lookup into an event for the road: found, with the reading, id and link, or missed,
// with the id of a similar income if there is one. looked_run is the running count at the lookup,
// handed on so that a miss can be timed.
road::Event look_up_event(const InFlight& r, const std::vector<json::Json>& incomes,
                          const std::set<std::string>& taken, double looked_run, long long forgotten,
                          std::optional<Doubt> doubt, const std::vector<InFlight>& others) {
  road::Event e;
  e.looked_run = looked_run;
  if (auto found = match_income(r, incomes, taken, forgotten, others)) {
    e.what = road::Happened::list_found;
    e.reading = match_reading(r, incomes[*found]);
    e.id = json::text(incomes[*found], "approvedReceiptUuid");
    e.url = receipt_url(r.inn, e.id);
    return e;
  }
  e.what = road::Happened::list_missed;
  std::optional<double> since;
  // look_alike compares with times listed by the service, so it needs the doubt's wall-clock
  // moment and not its running one.
  if (doubt) since = doubt->wall;
  if (auto similar = look_alike(r, incomes, taken, forgotten, since))
    e.similar = json::text(incomes[*similar], "approvedReceiptUuid");
  return e;
}

json::Ordered Annulment::to_json() const {
  json::Ordered o = json::Ordered::object();
  o["job"] = job;
  o["receipt"] = receipt;
  o["tries"] = tries;
  o["first_run"] = first_run;
  if (retry_run) o["retry_run"] = *retry_run;
  if (maybe) o["maybe"] = true;
  if (!error.empty()) o["error"] = error;
  return o;
}

// Only the job is required, since put_annulment and drop_annulment find entries by it. The number
// of tries is held between 0 and 1000, and other unreadable fields fall back to their defaults.
std::optional<Annulment> Annulment::from_json(const json::Ordered& doc) {
  if (!doc.is_object()) return std::nullopt;
  json::Json d = json::Json::parse(json::dump(doc));
  Annulment a;
  a.job = json::text(d, "job");
  a.receipt = json::text(d, "receipt");
  if (a.job.empty()) return std::nullopt;
  const json::Json* tries = json::member(d, "tries");
  if (tries && tries->is_number_integer()) a.tries = static_cast<int>(std::clamp<long long>(tries->get<long long>(), 0, 1000));
  a.first_run = number_or(d, "first_run", 0);
  const json::Json* retry = json::member(d, "retry_run");
  if (retry && retry->is_number()) a.retry_run = retry->get<double>();
  const json::Json* maybe = json::member(d, "maybe");
  a.maybe = maybe && maybe->is_boolean() && maybe->get<bool>();
  a.error = json::text(d, "error");
  return a;
}

// ---- the file ----

InFlightFile::InFlightFile(std::filesystem::path file) : path(file.empty() ? in_flight_file() : std::move(file)) {}

namespace {

std::optional<double> number_of(const json::Ordered& o, const char* key) {
  auto it = o.find(key);
  if (it != o.end() && it->is_number()) return it->get<double>();
  return std::nullopt;
}

}  // namespace

// Gives the cached document, reading the file when the cache is empty. The caller must hold lock_
// and must not use the reference after _write, which empties the cache.
InFlightFile::Doc& InFlightFile::_read() {
  if (known_) return *known_;
  Doc doc;
  std::error_code ec;
  // Noted before reading, because read_work_file may move a damaged file away. Present before and
  // gone after means it was set aside; absent from the start is a plain first run, with no doubt.
  const bool existed = std::filesystem::exists(path, ec);
  auto parsed = read_work_file(path, [](const json::Ordered& d) {
    auto it = d.is_object() ? d.find("records") : d.end();
    return it != d.end() && it->is_array();
  });
  if (!parsed) {
    known_ = doc;
    if (existed && !std::filesystem::exists(path, ec)) {
      // Set aside: what was reported is forgotten, so new receipts are looked up before sending.
      // Should this write fail, the doubt stays known and goes out with the next one.
      known_->doubt = Doubt{clock(), 0};
      // A copy is needed since _write drops known_ first. On failure the copy goes back into the
      // cache, or the next read would find no file and take it for a first run.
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
  // Nothing has run since the file was written, so the unsaved part of the count starts at zero.
  doc.ran_written = doc.ran;
  const json::Ordered& records = parsed->at("records");
  for (const auto& r : records) {
    if (auto record = InFlight::from_json(r, doc.ran)) doc.records.push_back(std::move(*record));
    else log::warning("Пропущена повреждённая запись о чеке в " + path.filename().string());
  }
  auto taken = parsed->find("taken");
  if (taken != parsed->end() && taken->is_array()) {
    for (const auto& t : *taken) {
      if (!t.is_object()) continue;
      auto uuid = t.find("uuid");
      auto at = number_of(t, "at");
      // An entry without an id or a time is skipped: the first could not be compared, the second
      // could not be aged.
      if (uuid == t.end() || !uuid->is_string() || !at) continue;
      Taken entry{uuid->get<std::string>(), *at};
      auto from = t.find("from"), to = t.find("to");
      // The two ends are taken only together. Otherwise both stay unset and _write falls back to
      // the entry's own time.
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
  // Raises the stored value from the open records too, which covers a file that has no
  // last_request of its own.
  for (const auto& r : doc.records) note_request(doc.last_request, r);
  auto reported = parsed->find("reported");
  if (reported != parsed->end() && reported->is_array()) {
    for (const auto& e : *reported) {
      if (!e.is_object()) continue;
      auto job = e.find("job"), status = e.find("status");
      auto at = number_of(e, "at");
      if (job == e.end() || !job->is_string() || status == e.end() || !status->is_string() || !at) continue;
      Reported entry{job->get<std::string>(), status->get<std::string>(), *at};
      entry.ran = number_of(e, "ran");
      auto report = e.find("report");
      // An offer stamped later than the running count would delay the entry's removal, so it is
      // cut to the count.
      if (report != e.end() && report->is_object()) entry.report = *report;
      // An entry of an earlier version, which kept no such stamp: offered as of the file's count.
      entry.offered = std::min(number_of(e, "offered").value_or(doc.ran), doc.ran);
      auto refused = e.find("refused");
      entry.refused = refused != e.end() && refused->is_boolean() && refused->get<bool>();
      entry.again = number_of(e, "again");
      doc.reported.push_back(std::move(entry));
    }
  }
  auto annulments = parsed->find("annulments");
  if (annulments != parsed->end() && annulments->is_array())
    for (const auto& a : *annulments)
      if (auto annulment = Annulment::from_json(a)) doc.annulments.push_back(std::move(*annulment));
  auto doubt_wall = number_of(*parsed, "doubt_wall");
  auto doubt_run = number_of(*parsed, "doubt_run");
  if (doubt_wall && doubt_run) {
    // A doubt cannot have begun after the present count; cutting it back keeps in_doubt from
    // lasting longer than the keep time.
    doc.doubt = Doubt{*doubt_wall, std::min(*doubt_run, doc.ran)};
  } else if (auto until = number_of(*parsed, "doubt_until"); until && clock() < *until) {
    // An earlier version's doubt, kept until a wall-clock date: a whole period from here.
    doc.doubt = Doubt{*until - TAKEN_KEEP, doc.ran};
  }
  auto forgotten = parsed->find("forgotten");
  if (forgotten != parsed->end() && forgotten->is_number_integer()) doc.forgotten = forgotten->get<long long>();
  // Cached only once the whole document is parsed, so an exception on the way leaves no half-read
  // state behind.
  known_ = std::move(doc);
  return *known_;
}

// Prunes the taken ids, builds the text by hand and replaces the file. The document comes by value
// because the cache it is usually copied from is emptied before the write. The caller must hold
// lock_.
void InFlightFile::_write(Doc doc) {
  // An id goes once it is old and no open record's window covers the times it was taken for. Old
  // by the wall clock and in running time: a clock set forward ages nothing early, and days the
  // agent was off only keep it longer.
  const double oldest = clock() - TAKEN_KEEP;
  auto old = [&](double at, const std::optional<double>& ran) {
    // Both clocks must agree when the entry has a running stamp; an older entry without one goes
    // by the wall clock alone.
    return at < oldest && (!ran || doc.ran - *ran >= TAKEN_KEEP);
  };
  // Built from the records about to be written, so a record that settle or remove has just taken
  // out no longer holds any id back.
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
  // Removing an entry leaves the joined text out of step with the list, so it has to be built
  // again from the start.
  bool pruned = doc.taken.size() != before;
  // The taken ids are in the order they came: append the new ones to what was written before.
  if (pruned || !known_ || taken_written_ > doc.taken.size()) {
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
  // The records array is written even when empty, because _read accepts the file only if it finds
  // one; without it the file would be set aside as damaged.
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
  // From here on, parts that are empty or zero are left out, and _read supplies the same value
  // when they are missing.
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
  std::filesystem::path temp = path;
  temp.replace_extension(".tmp");
  known_.reset();  // should the write fail, the file is read again
  // Called after the cache is dropped, so an exception from it also leads to a fresh read.
  if (before_write) before_write(path);
  try {
    files::atomic_replace(path, temp, text, true);
  } catch (const std::system_error& e) {
    throw files::WriteFailure(e, path);
  }
  // Counted as saved only now that the write has gone through. The cache gets the pruned document,
  // the same as on disk.
  doc.ran_written = doc.ran;
  known_ = std::move(doc);
}

// Returns copies, so the caller can work on them without the lock; a change counts only when it
// comes back through put.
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

// Replaces the record with the same path, or adds it, so a path has one open record at most. The
// copy is changed, not the cache, which keeps known_ true to the file until the write.
void InFlightFile::put(const InFlight& record) {
  std::lock_guard<std::mutex> g(lock_);
  Doc doc = _read();
  std::erase_if(doc.records, [&](const InFlight& r) { return r.path == record.path; });
  doc.records.push_back(record);
  // The request time goes out in the same write as the record, and it stays in the file after the
  // record is gone.
  note_request(doc.last_request, record);
  _write(std::move(doc));
}

long long InFlightFile::last_request() {
  std::lock_guard<std::mutex> g(lock_);
  return _read().last_request;
}

void InFlightFile::remove(const std::string& report_path) {
  std::lock_guard<std::mutex> g(lock_);
  Doc doc = _read();
  std::erase_if(doc.records, [&](const InFlight& r) { return r.path == report_path; });
  // Written even when no record had that path.
  _write(std::move(doc));
}

// Closes a record in a single write: the record goes, the income's id becomes taken and the report
// is remembered together. Split into several writes, a stop in between could lose the record while
// its id was still free for another to match. An empty id means that no income is taken.
void InFlightFile::settle(const InFlight& record, const std::string& status, const std::string& taken_uuid,
                          const json::Ordered& report) {
  std::lock_guard<std::mutex> g(lock_);
  Doc doc = _read();
  std::optional<std::pair<long long, long long>> span;
  // The stored record's times are preferred; the one passed in serves only when the file has none
  // for that path or its times give no span.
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
  // An earlier report for the same job is replaced, so a lookup by job finds the latest outcome.
  std::erase_if(doc.reported, [&](const Reported& r) { return r.job == record.job; });
  Reported entry{record.job, status, now, doc.ran, report.is_object() ? report : json::Ordered()};
  entry.offered = doc.ran;
  doc.reported.push_back(std::move(entry));
  _write(std::move(doc));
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

// What is known of a job already reported: its status, its report, whether the cabinet refused it
// and when it was last delivered again. Nothing for a job not reported or already dropped.
std::optional<Memory> InFlightFile::memory(const std::string& job) {
  std::lock_guard<std::mutex> g(lock_);
  for (const auto& r : _read().reported)
    if (r.job == job) return Memory{r.status, r.report, r.refused, r.again};
  return std::nullopt;
}

// Restamps the reports of jobs still being offered and drops those not offered for long. With a
// mark of 10 and a keep time of 100, an entry stamped 500 and offered at 505 causes no write, at
// 510 it is restamped, and if it is not offered again before 610 it is dropped.
void InFlightFile::offered(const std::set<std::string>& jobs, double run) {
  std::lock_guard<std::mutex> g(lock_);
  Doc& known = _read();
  bool change = false;
  for (const auto& r : known.reported) {
    // Looks first whether anything is due, so the frequent calls with nothing to change neither
    // copy the document nor touch the disk.
    if (jobs.count(r.job) ? run - r.offered >= OFFERED_MARK : run - r.offered >= TAKEN_KEEP + OFFERED_MARK) {
      change = true;
      break;
    }
  }
  if (!change) return;
  Doc doc = known;
  for (auto& r : doc.reported)
    if (jobs.count(r.job) && run - r.offered >= OFFERED_MARK) r.offered = run;
  // Not offered for a keep time (its stamp may lag a mark behind): the cabinet has its report.
  std::erase_if(doc.reported, [&](const Reported& r) { return run - r.offered >= TAKEN_KEEP + OFFERED_MARK; });
  _write(std::move(doc));
}

void InFlightFile::delivered_again(const std::string& job, double run) {
  std::lock_guard<std::mutex> g(lock_);
  Doc doc = _read();
  for (auto& r : doc.reported)
    if (r.job == job) r.again = run;
  _write(std::move(doc));
}

// Takes the report's path and finds the job by building each entry's path anew, since entries keep
// no path. An unknown path or an entry already marked causes no write.
void InFlightFile::refused(const std::string& report_path) {
  std::lock_guard<std::mutex> g(lock_);
  Doc& known = _read();
  auto of_path = [&](const Reported& r) { return AgentApi::receipt_path(r.job, "/result") == report_path; };
  auto it = std::find_if(known.reported.begin(), known.reported.end(), of_path);
  if (it == known.reported.end() || it->refused) return;
  Doc doc = known;
  for (auto& r : doc.reported)
    if (of_path(r)) r.refused = true;
  _write(std::move(doc));
}

void InFlightFile::add_running(double seconds) {
  std::lock_guard<std::mutex> g(lock_);
  // Written this way round so that NaN is turned away along with zero and negative values; once
  // added, it would spoil the count for good.
  if (!(seconds > 0)) return;
  Doc& doc = _read();
  // Changes the cache itself, so the unsaved seconds are part of the copy that any later operation
  // writes. Open records age by the same amount.
  doc.ran += seconds;
  for (auto& r : doc.records) r.ran += seconds;
  // Nothing open: no write of its own; the count goes out with the next one. Records open: written
  // now and then, so that a stop loses little of their limits' count.
  if (doc.records.empty() || doc.ran - doc.ran_written < scaled(RUN_SAVE_EVERY)) return;
  _write(doc);
}

double InFlightFile::running() {
  std::lock_guard<std::mutex> g(lock_);
  // Includes seconds counted since the last write.
  return _read().ran;
}

// Starts a doubt at the given moment, replacing an earlier one. The running stamp is cut to the
// file's count, as in _read.
void InFlightFile::doubt(double wall, double run) {
  std::lock_guard<std::mutex> g(lock_);
  Doc doc = _read();
  doc.doubt = Doubt{wall, std::min(run, doc.ran)};
  _write(std::move(doc));
}

std::optional<Doubt> InFlightFile::in_doubt() {
  std::lock_guard<std::mutex> g(lock_);
  const Doc& doc = _read();
  // Ends by running time alone, so setting the clock forward does not end the doubt early. An
  // expired one may stay in the file; it is just not reported.
  if (!doc.doubt || doc.ran - doc.doubt->run >= TAKEN_KEEP) return std::nullopt;
  return doc.doubt;
}

std::vector<Annulment> InFlightFile::annulments() {
  std::lock_guard<std::mutex> g(lock_);
  return _read().annulments;
}

// One entry per job: a new state, such as another try, replaces the old.
void InFlightFile::put_annulment(const Annulment& annulment) {
  std::lock_guard<std::mutex> g(lock_);
  Doc doc = _read();
  std::erase_if(doc.annulments, [&](const Annulment& a) { return a.job == annulment.job; });
  doc.annulments.push_back(annulment);
  _write(std::move(doc));
}

void InFlightFile::drop_annulment(const std::string& job) {
  std::lock_guard<std::mutex> g(lock_);
  Doc& known = _read();
  // An annulment not in the file needs no write, so this can be called for a job that never had
  // one.
  if (std::none_of(known.annulments.begin(), known.annulments.end(), [&](const Annulment& a) { return a.job == job; }))
    return;
  Doc doc = known;
  std::erase_if(doc.annulments, [&](const Annulment& a) { return a.job == job; });
  _write(std::move(doc));
}

}  // namespace kvitor
