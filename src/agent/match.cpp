#include "agent/match.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace kvitor {
namespace {

std::optional<long long> instant_of(const json::Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return parse_instant(value->get_ref<const std::string&>());
}

// The income's total is the record's amount as «Мой налог» keeps it, to the kopeck: both
// integers made from decimal digits, never from a product of doubles.
bool same_amount(const InFlight& r, const json::Json& income) {
  auto listed = kopecks(json::member(income, "totalAmount"));
  return r.amount && listed && *listed == kept_kopecks(*r.amount);
}

bool near(std::optional<long long> a, std::optional<long long> b, long long slack_ms) {
  return a && b && std::llabs(*a - *b) <= slack_ms;
}

// The operation time sent, when it reads as an instant.
std::optional<long long> sent_operation_time(const InFlight& r) {
  return r.operation_time.is_string() ? parse_instant(r.operation_time.get_ref<const std::string&>()) : std::nullopt;
}

bool same_name(const InFlight& r, const json::Json& income) {
  const std::string name = normal_name(r.name);
  if (normal_name(json::text(income, "name")) == name) return true;
  const json::Json* services = json::member(income, "services");
  return services && services->is_array() && services->size() == 1 &&
         normal_name(json::text((*services)[0], "name")) == name;
}

// An operation time far from both the income's own request and registration times: sent with
// the income, not filled in by «Мой налог». Without those times nothing tells.
bool own_payment_time(const json::Json& income) {
  auto listed = instant_of(json::member(income, "operationTime"));
  auto requested = instant_of(json::member(income, "requestTime"));
  auto registered = instant_of(json::member(income, "registerTime"));
  if (!listed || (!requested && !registered)) return false;
  return !near(listed, requested, OPERATION_FILL_SLACK_MS) && !near(listed, registered, OPERATION_FILL_SLACK_MS);
}

// Whether an income's request and operation times (those it gives) lie at or before `forgotten`.
bool wholly_before(const json::Json& income, long long forgotten) {
  if (forgotten <= 0) return false;
  auto listed = instant_of(json::member(income, "operationTime"));
  auto requested = instant_of(json::member(income, "requestTime"));
  return (!listed || *listed <= forgotten) && (!requested || *requested <= forgotten);
}

// Whether no send of the record can have registered an income: every one was refused as a repeat
// or answered with a word that registered nothing. An income like it in the list is then another
// receipt's, however alike (another computer's, or a sale of the same content): the one the repeat
// refusal saw.
bool none_of_ours(const InFlight& r) { return r.sends > 0 && r.sends - r.silent - r.repeats <= 0; }

}  // namespace

std::optional<std::pair<long long, long long>> span_of(const InFlight& r) {
  if (!r.amount) return std::nullopt;
  std::optional<std::pair<long long, long long>> span;
  // Times read back from a damaged file may be anything; only sane seconds become milliseconds.
  auto ms = [](double seconds) {
    return seconds > 0 && seconds < 1e12 ? std::optional<long long>(std::llround(seconds * 1000)) : std::nullopt;
  };
  for (auto t : {sent_operation_time(r), parse_instant(r.request_time), ms(r.sent_at), ms(r.created_at)}) {
    if (!t) continue;
    if (!span) span = std::pair{*t, *t};
    span->first = std::min(span->first, *t);
    span->second = std::max(span->second, *t);
  }
  return span;
}

std::string normal_name(std::string_view name) {
  std::string out;
  bool blank = false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool space = c == ' ' || (c >= '\t' && c <= '\r');
    // U+00A0, the no-break space, as a form may put it in.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) == 0xA0) {
      space = true;
      ++i;
    }
    if (space) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += static_cast<char>(c);
  }
  return out;
}

std::optional<std::pair<long long, long long>> lookup_window(const InFlight& record) {
  auto span = span_of(record);
  if (span) {
    span->first -= LOOKUP_MARGIN_MS;
    span->second += LOOKUP_MARGIN_MS;
  }
  return span;
}

std::vector<std::pair<long long, long long>> lookup_windows(const std::vector<InFlight>& records) {
  std::vector<std::pair<long long, long long>> windows;
  for (const auto& r : records)
    if (auto w = lookup_window(r)) windows.push_back(*w);
  std::sort(windows.begin(), windows.end());
  std::vector<std::pair<long long, long long>> merged;
  for (const auto& w : windows) {
    if (!merged.empty() && w.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, w.second);
    else
      merged.push_back(w);
  }
  return merged;
}

Reading match_reading(const InFlight& r, const json::Json& income) {
  if (!r.amount || !income.is_object() || !same_name(r, income)) return Reading::none;
  const json::Json* cancelled = json::member(income, "cancellationInfo");
  if (cancelled && !cancelled->is_null()) return Reading::none;  // annulled: never the record's
  if (!same_amount(r, income)) return Reading::none;
  auto listed = instant_of(json::member(income, "operationTime"));
  if (auto sent = sent_operation_time(r)) {
    const std::string& text = r.operation_time.get_ref<const std::string&>();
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
std::optional<std::size_t> look_alike(const InFlight& r, const std::vector<json::Json>& incomes,
                                      const std::set<std::string>& taken, long long forgotten,
                                      std::optional<double> doubt_since) {
  if (!r.amount) return std::nullopt;
  const double first = r.first_sent_at > 0 ? r.first_sent_at : r.created_at;
  const long long after = std::llround(first * 1000) - REQUEST_TIME_SLACK_MS;
  const auto requested = parse_instant(r.request_time);
  // A request lost with the damaged file went out before the damage, maybe long before this
  // record was made, and without a payment time nothing else ties its income to this receipt.
  const auto window = lookup_window(r);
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
    if ((wholly_before(income, forgotten) || none_of_ours(r)) && matches(r, income)) return i;
    if (lost_before_doubt(income)) return i;
    auto registered = instant_of(json::member(income, "registerTime"));
    if (!registered || *registered >= after) return i;
    if (near(instant_of(json::member(income, "requestTime")), requested, REQUEST_TIME_SLACK_MS)) return i;
  }
  return std::nullopt;
}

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
  // A record held by another agent's claim is not known to be ours: an income that another open
  // record of ours may have registered is that record's (one claimed after a damaged file, waiting
  // for its look-up, may have sent it before the damage).
  auto ours_elsewhere = [&](const json::Json& income) {
    return record.held && std::any_of(others.begin(), others.end(), [&](const InFlight& o) {
             const bool may_own = o.stage == Stage::claimed || (o.stage == Stage::posting && !none_of_ours(o));
             return o.path != record.path && !o.held && may_own && match_reading(o, income) != Reading::none;
           });
  };
  for (bool second : {false, true}) {
    std::optional<std::size_t> best;
    std::optional<long long> best_registered;
    for (std::size_t i = 0; i < incomes.size(); ++i) {
      std::string id = json::text(incomes[i], "approvedReceiptUuid");
      if (id.empty() || taken.count(id) || wholly_before(incomes[i], forgotten) || none_of_ours(record)) continue;
      const Reading reading = match_reading(record, incomes[i]);
      if (reading == Reading::none || first_reading(reading) == second) continue;
      if ((second && another_s(incomes[i])) || ours_elsewhere(incomes[i])) continue;
      auto registered = instant_of(json::member(incomes[i], "registerTime"));
      if (!best || (registered && (!best_registered || *registered > *best_registered))) {
        best = i;
        best_registered = registered;
      }
    }
    if (best) return best;
  }
  return std::nullopt;
}

}  // namespace kvitor
