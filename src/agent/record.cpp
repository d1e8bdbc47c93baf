/*
 * Turns job data and clock readings into the values a receipt's record holds, and moves those
 * records to and from JSON. Amount checks go through decimal_kopecks, which works on decimal
 * digits rather than on the double, so the accepted range and the rounding are settled with
 * integers. A job's JSON passes through parse_amount and income_of into record_for, which builds
 * an InFlight; to_json writes it, and from_json rebuilds it with a fallback for keys that an older
 * file lacks. The functions share no mutable state, and current times are passed in. A key or
 * stage name changed on the writing side must change on the reading side too.
 */
#include "agent/record.h"
#include "agent/errors.h"

#include "platform/text.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace kvitor {
namespace {

constexpr std::size_t NAME_MAX_CHARS = 128;
// Stands in for a description that comes out empty, so that an income always has a name.
const char* const DEFAULT_SERVICE_NAME = "Оплата услуги";

// The JSON number grammar, loosened to allow a leading "+", "5." and ".5"; no "inf", "nan",
// hexadecimal, digit separators, decimal comma or trailing text.
bool is_decimal(std::string_view s) {
  std::size_t i = 0, n = s.size();
  // Moves i past a run of digits and returns its length. Zero is a valid answer here, and the
  // caller decides whether that is an error.
  auto digits = [&] {
    std::size_t start = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t whole = digits(), fraction = 0;
  if (i < n && s[i] == '.') {
    ++i;
    fraction = digits();
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, while "", "+" and "."
  // stop here.
  if (whole + fraction == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == n;
}

// A value of another type, such as a number in quotes, counts as absent and gives the fallback.
double number_or(const json::Json& d, const char* key, double fallback) {
  const json::Json* v = json::member(d, key);
  return v && v->is_number() ? v->get<double>() : fallback;
}

}  // namespace

// Adds three hours and formats the result as if it were UTC, with the offset as fixed text, so no
// time zone data is needed: 0 gives "1970-01-01T03:00:00+03:00".
std::string msk_time(long long unix_seconds) {
  using namespace std::chrono;
  sys_seconds t{seconds{unix_seconds + 3 * 3600}};
  // Rounding down instead of toward zero keeps the time of day non-negative before 1970: a shifted
  // time of -1 s falls on 1969-12-31 at 23:59:59.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d+03:00", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string msk_time_ms(long long unix_ms) {
  // Integer division rounds toward zero, so negative times are rounded down by hand to keep the
  // milliseconds within 0 to 999: -1 gives second -1 and 999 ms, -1000 gives second -1 and 0 ms.
  long long seconds = unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000);
  std::string t = msk_time(seconds);
  char ms[8];
  std::snprintf(ms, sizeof ms, ".%03lld", unix_ms - seconds * 1000);
  // Position 19 is the end of "YYYY-MM-DDTHH:MM:SS", so the milliseconds land before the offset.
  // This relies on a four-digit year.
  return t.insert(19, ms);
}

std::optional<long long> parse_instant(std::string_view s) { return parse_instant(s, 3 * 60); }

// Reads the text under two default offsets: the results differ exactly when the default was used,
// that is, when the text names no offset. A bare date therefore counts as naive too.
bool naive_time(std::string_view s) {
  auto a = parse_instant(s, 0);
  return a && a != parse_instant(s, 3 * 60);
}

// Reads from left to right with one shared position i, which number and take advance. For
// "1970-01-01T03:00:00.5+03:00" the local time is 10800 s, the offset takes 10800 s off again, and
// the result is 500 ms.
std::optional<long long> parse_instant(std::string_view s, int naive_offset_min) {
  using namespace std::chrono;
  std::size_t i = 0;
  // Wants exactly this many digits. After a failure i may stand in the middle of the number, so a
  // caller has to give up instead of trying another form.
  auto number = [&](std::size_t digits, int& out) {
    if (i + digits > s.size()) return false;
    out = 0;
    for (std::size_t k = 0; k < digits; ++k, ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  auto take = [&](char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  };
  int y, mo, d, h = 0, mi = 0, sec = 0, ms = 0;
  if (!number(4, y) || !take('-') || !number(2, mo) || !take('-') || !number(2, d)) return std::nullopt;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // Refuses days the calendar lacks, such as February 30.
  if (!ymd.ok()) return std::nullopt;
  long long offset_min = naive_offset_min;
  // A bare date skips this block and keeps 00:00:00 in the default offset.
  if (i < s.size()) {
    if (!(take('T') || take(' ')) || !number(2, h) || !take(':') || !number(2, mi)) return std::nullopt;
    // Seconds may be left out, but a colon after the minutes must be followed by two digits.
    if (take(':') && !number(2, sec)) return std::nullopt;
    if (take('.') || take(',')) {
      std::size_t start = i, digits = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Digits after the third are dropped, not rounded: ".1239" gives 123 ms. The loop still
        // steps over them so that an offset can follow.
        if (digits < 3) ms = ms * 10 + (s[i] - '0');
        ++digits, ++i;
      }
      if (i == start) return std::nullopt;
      // Pads a short fraction to thousandths: ".5" becomes 500.
      for (; digits < 3; ++digits) ms *= 10;
    }
    // Second 60 is let through for leap seconds; the sum below turns it into the first second of
    // the next minute.
    if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
    if (take('Z') || take('z')) {
      offset_min = 0;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      int sign = s[i++] == '-' ? -1 : 1, oh, om;
      if (!number(2, oh)) return std::nullopt;
      // The colon is optional, so "+03:00" and "+0300" read alike, but the minutes are required:
      // "+03" is refused.
      take(':');
      if (!number(2, om) || oh > 23 || om > 59) return std::nullopt;
      // The sign covers hours and minutes together: "-05:30" is -330, and subtracting it below
      // moves the instant later than the local reading.
      offset_min = sign * (oh * 60 + om);
    }
    if (i != s.size()) return std::nullopt;
  }
  long long days_since = sys_days{ymd}.time_since_epoch().count();
  long long local = ((days_since * 24 + h) * 60 + mi) * 60 + sec;
  return (local - offset_min * 60) * 1000 + ms;
}

namespace {

// A decimal text (is_decimal's grammar) in kopecks, an integer made from its digits: rounded half
// away from zero to the kopeck when `round`, else nothing when a fraction of a kopeck is left.
// Nothing beyond KOPECKS_MAX either way.
std::optional<long long> decimal_kopecks(std::string_view text, bool round) {
  // Expects text already in the decimal grammar: characters are not checked here, and anything but
  // the point and the exponent mark is taken as a digit.
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) ++i;
  std::string digits;
  long shift = 2;  // the kopecks are digits × 10^shift
  bool fraction = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      fraction = true;
      continue;
    }
    digits += text[i];
    // Each digit after the point lowers the power of ten: "1234.5" gives digits 12345 and shift 1,
    // which is 123450 kopecks.
    if (fraction) --shift;
  }
  if (i < text.size()) {
    std::size_t j = i + 1;
    const long sign = j < text.size() && text[j] == '-' ? -1 : 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    long exponent = 0;  // far beyond any sum of money it only has to stay beyond
    for (; j < text.size(); ++j) exponent = std::min<long>(exponent * 10 + (text[j] - '0'), 100000);
    shift += sign * exponent;
  }
  // Without leading zeros the length shows the size of the number. Zero in any spelling, such as
  // "0e999", leaves nothing and returns before the size check.
  digits.erase(0, digits.find_first_not_of('0'));
  if (digits.empty()) return 0;
  const long whole = static_cast<long>(digits.size()) + shift;  // digits of whole kopecks
  // More than 15 digits of kopecks is beyond KOPECKS_MAX. Stopping here also keeps the loop below
  // short and k far from overflow.
  if (whole > 15) return std::nullopt;
  long long k = 0;
  // Places past the last digit are filled with zeros: "5e1" has the single digit 5 and whole = 4,
  // giving 5000.
  for (long d = 0; d < whole; ++d) k = k * 10 + (d < static_cast<long>(digits.size()) ? digits[d] - '0' : 0);
  const std::size_t rest = whole > 0 ? static_cast<std::size_t>(whole) : 0;
  // Looks for a non-zero digit below the kopeck, so trailing zeros do no harm: "12.3400" is still
  // exactly 1234.
  if (digits.find_first_not_of('0', rest) != std::string::npos) {
    if (!round) return std::nullopt;
    // Only the first dropped digit decides. With whole = 0 it is the tenths of a kopeck, so
    // "0.005" gives 1; with a negative whole the value is under a tenth of a kopeck, so the 9 of
    // "0.0009" must not round up.
    if (whole >= 0 && digits[rest] >= '5') ++k;
  }
  // Still needed after the length check, because rounding up can carry 999999999999999 one past
  // the limit.
  if (k > KOPECKS_MAX) return std::nullopt;
  return negative ? -k : k;
}

std::string kopeck_text(long long k) {
  // The sign is set aside because division would lose it for small amounts: -5 has 0 whole roubles
  // and must read "-0.05".
  const long long a = k < 0 ? -k : k;
  const long long part = a % 100;
  return (k < 0 ? "-" : "") + std::to_string(a / 100) + (part < 10 ? ".0" : ".") + std::to_string(part);
}

}  // namespace

std::optional<long long> kopecks(const json::Json* value) {
  if (!value) return std::nullopt;
  // Unsigned values come first because a huge one read as signed would wrap: 18446744073709551516
  // would become -100 and pass the range check below.
  if (value->is_number_unsigned()) {
    auto n = value->get<std::uint64_t>();
    // The limit is compared in whole roubles before multiplying, so the product cannot overflow.
    if (n > static_cast<std::uint64_t>(KOPECKS_MAX / 100)) return std::nullopt;
    return static_cast<long long>(n) * 100;
  }
  if (value->is_number_integer()) {
    auto n = value->get<std::int64_t>();
    if (n > KOPECKS_MAX / 100 || n < -(KOPECKS_MAX / 100)) return std::nullopt;
    return static_cast<long long>(n) * 100;
  }
  if (value->is_number_float()) {
    const double x = value->get<double>();
    if (!std::isfinite(x)) return std::nullopt;
    // The number stands for k kopecks when the decimal k/100 reads back as exactly its double:
    // 1234.23 does, 1234.225 (nearer to it than to any other double) does not.
    auto k = decimal_kopecks(value->dump(), true);
    // For 1234.225 the rounded text is "1234.23", which reads back as a different double, so the
    // amount is refused instead of being silently changed.
    if (!k || text::to_double(kopeck_text(*k)) != x) return std::nullopt;
    return k;
  }
  if (value->is_string()) {
    std::string text = text::trim(value->get_ref<const std::string&>());
    if (!is_decimal(text)) return std::nullopt;
    // A text is exact as written, so nothing is rounded: "1234.50" gives 123450 and "1234.225"
    // gives nothing.
    return decimal_kopecks(text, false);
  }
  return std::nullopt;
}

std::optional<long long> kept_kopecks(double amount) {
  if (!std::isfinite(amount)) return std::nullopt;
  // Rounds the printed decimal, not the binary value: 1.005 is stored slightly below itself, yet
  // its digits give 101 kopecks. Unlike kopecks, it accepts amounts with a fraction of a kopeck.
  return decimal_kopecks(json::Json(amount).dump(), true);
}

std::optional<double> parse_amount(const json::Json* value) {
  // Only a whole number of kopecks: «Мой налог» keeps kopecks, and an amount it would round is
  // not what a look-up for a lost answer could find.
  if (!kopecks(value)) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  // kopecks has already refused every type but numbers and strings, so the value is a string here.
  return text::to_double(text::trim(value->get_ref<const std::string&>()));
}

std::optional<Income> income_of(const json::Json& job, const std::string& request_time) {
  auto amount = parse_amount(json::member(job, "amount"));
  // Zero and negative amounts pass parse_amount but make no income.
  if (!amount || !(*amount > 0)) return std::nullopt;
  Income income;
  income.name = json::text(job, "description");
  if (income.name.empty()) income.name = DEFAULT_SERVICE_NAME;
  income.name = json::cut_chars(income.name, NAME_MAX_CHARS);
  income.amount = *amount;
  const json::Json* paid_at = json::member(job, "paid_at");
  income.operation_time = paid_at ? *paid_at : json::Json(nullptr);
  income.request_time = request_time;
  return income;
}

// These names are what to_json stores and Stage::of reads back, so the two lists must stay in
// step.
std::string_view Stage::name() const {
  switch (value_) {
    case claimed:
      return "claimed";
    case posting:
      return "posting";
    default:
      return "claiming";
  }
}

// Returns nothing for an unknown name, where the Stage constructors fall back to claiming.
// from_json needs the difference to notice a record without a usable stage.
std::optional<Stage::Value> Stage::of(std::string_view name) {
  if (name == "claiming") return claiming;
  if (name == "claimed") return claimed;
  if (name == "posting") return posting;
  return std::nullopt;
}

// The running-time stamps are left alone, since a change of the wall clock does not touch them.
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

// Rebuilt from the stored fields and not from the job, so a later attempt carries the same name,
// amount and times.
std::optional<Income> InFlight::income() const {
  if (!amount) return std::nullopt;
  return Income{name, *amount, operation_time, request_time};
}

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
  // The two JSON types differ, so the value is carried over through its text.
  o["operationTime"] = json::Ordered::parse(json::dump(operation_time));
  o["requestTime"] = request_time;
  o["created_at"] = created_at;
  o["claimed_at"] = claimed_at;
  o["sent_at"] = sent_at;
  o["sent_run"] = sent_run;
  // Optional stamps are written only when set, which keeps "not set" apart from a running count of
  // 0.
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

std::optional<InFlight> InFlight::from_json(const json::Ordered& doc, double run) {
  if (!doc.is_object()) return std::nullopt;
  json::Json d = json::Json::parse(json::dump(doc));
  InFlight r;
  r.job = json::text(d, "job");
  r.path = json::text(d, "path");
  // Without a job id or a report path there is nothing to act on, so the whole record is refused;
  // other missing fields get defaults.
  if (r.job.empty() || r.path.empty()) return std::nullopt;
  r.inn = json::text(d, "inn");
  const json::Json* amount = json::member(d, "amount");
  if (amount && amount->is_number()) r.amount = amount->get<double>();
  r.amount_text = json::text(d, "amount_text");
  r.name = json::text(d, "name");
  const json::Json* op = json::member(d, "operationTime");
  r.operation_time = op ? *op : json::Json(nullptr);
  r.request_time = json::text(d, "requestTime");
  // Read ahead of the other times because created_at falls back to it, and claimed_at in turn to
  // created_at.
  r.sent_at = number_or(d, "sent_at", 0);
  // Only a literal true counts; 1 or "true" reads as false.
  auto flag = [&](const char* key) {
    const json::Json* v = json::member(d, key);
    return v && v->is_boolean() && v->get<bool>();
  };
  // A record of the earlier version, written before its claim, has no stage: its request may
  // have gone out, but the receipt is not known to be ours. It is claimed again first, and then
  // only the list settles it.
  auto stage = Stage::of(json::text(d, "stage"));
  r.stage = stage.value_or(Stage::claiming);
  // A stage name that Stage::of does not know is treated like a missing one: back to claiming, and
  // marked as possibly sent.
  r.maybe_sent = flag("maybe_sent") || !stage;
  r.held = flag("held");
  r.stamp = json::text(d, "stamp");  // "" in a record of the earlier version, as in its report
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
  if (!r.refused_run && number_or(d, "refused_since", 0) > 0) r.refused_run = run;
  r.retry_run = optional_number("retry_run");
  const json::Json* step = json::member(d, "retry_step");
  // The clamp runs on the 64-bit value, before the cast, so an oversized number becomes 64 instead
  // of wrapping in an int; a negative one becomes 0.
  if (step && step->is_number_integer())
    r.retry_step = static_cast<int>(std::clamp<long long>(step->get<long long>(), 0, 64));
  const json::Json* silent = json::member(d, "silent");
  if (silent && silent->is_number_integer())
    r.silent = static_cast<int>(std::clamp<long long>(silent->get<long long>(), 0, 1000));
  const json::Json* no_id = json::member(d, "no_id");
  r.no_id = no_id && no_id->is_boolean() && no_id->get<bool>();
  const json::Json* repeats = json::member(d, "repeats");
  if (repeats && repeats->is_number_integer())
    r.repeats = static_cast<int>(std::clamp<long long>(repeats->get<long long>(), 0, 1000));
  r.error = json::text(d, "error");
  // Absent in files of earlier versions: running time counts from now on.
  r.ran = number_or(d, "ran", 0);
  // Keeps since_claim() from going negative: with ran 5 and a stored ran_claimed of 9, the claim
  // is put at 5.
  r.ran_claimed = std::min(number_or(d, "ran_claimed", 0), r.ran);
  const json::Json* sends = json::member(d, "sends");
  // Without a stored count, one request is assumed when the record is posting or possibly sent, so
  // a request that may have left is not counted as none.
  r.sends = sends && sends->is_number_integer()           ? std::max(0, sends->get<int>())
            : (r.stage == Stage::posting || r.maybe_sent) ? 1
                                                          : 0;
  // created_at is the fallback because it is written before the claim, and so comes before any
  // request.
  r.first_sent_at = number_or(d, "first_sent_at", r.sends > 0 ? r.created_at : 0);
  // The earlier version kept only the error: one of these was a 2xx, which is never sent again.
  if (!json::member(d, "stage") && (r.error == errors::NO_RECEIPT || r.error == errors::BAD_RESPONSE)) r.no_id = true;
  return r;
}

InFlight record_for(const std::string& job_id, const std::string& path, const std::string& inn, const json::Json& job,
                    const std::string& request_time, double now) {
  // The stage stays at its default, claiming. A job with an unusable amount still gets a record,
  // with amount_text kept and amount, name and times left unset.
  InFlight r;
  r.job = job_id;
  r.path = path;
  r.inn = inn;
  r.amount_text = json::text(job, "amount");
  r.created_at = now;
  r.sent_at = now;
  // Path and creation time in milliseconds: 1700000000.123 ends the stamp with "@1700000000123".
  // Rounding keeps a double just below the millisecond from losing one.
  r.stamp = path + "@" + std::to_string(std::llround(now * 1000));
  if (auto income = income_of(job, request_time)) {
    r.amount = income->amount;
    r.name = income->name;
    r.operation_time = income->operation_time;
    r.request_time = income->request_time;
  }
  return r;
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

// Only the job id is required; a missing receipt, count or stamp takes its default and the
// annulment is kept.
std::optional<Annulment> Annulment::from_json(const json::Ordered& doc) {
  if (!doc.is_object()) return std::nullopt;
  json::Json d = json::Json::parse(json::dump(doc));
  Annulment a;
  a.job = json::text(d, "job");
  a.receipt = json::text(d, "receipt");
  if (a.job.empty()) return std::nullopt;
  const json::Json* tries = json::member(d, "tries");
  if (tries && tries->is_number_integer())
    a.tries = static_cast<int>(std::clamp<long long>(tries->get<long long>(), 0, 1000));
  a.first_run = number_or(d, "first_run", 0);
  const json::Json* retry = json::member(d, "retry_run");
  if (retry && retry->is_number()) a.retry_run = retry->get<double>();
  const json::Json* maybe = json::member(d, "maybe");
  a.maybe = maybe && maybe->is_boolean() && maybe->get<bool>();
  a.error = json::text(d, "error");
  return a;
}

}  // namespace kvitor
