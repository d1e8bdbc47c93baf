// Which income of «Мой налог»'s list is a record's: names as it gives them back, the readings of a
// time sent without an offset, incomes that look alike, and the periods a look-up reads. Pure:
// every list, id and time comes in as an argument.
#pragma once

#include "agent/record.h"
#include "platform/json.h"

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kvitor {

// The look-up period reaches this far beyond the times that were sent, for a seller's clock
// that is off and for whichever time the list filters on.
inline constexpr long long LOOKUP_MARGIN_MS = 24LL * 3600 * 1000;
// When no operation time was sent, the income's request time may differ this much from ours.
inline constexpr long long REQUEST_TIME_SLACK_MS = 5LL * 60 * 1000;
// An operation time «Мой налог» filled in itself lies this near the income's request or
// registration time; one further from both was sent with the income, a payment time of its own.
inline constexpr long long OPERATION_FILL_SLACK_MS = 60 * 1000;

// Names as «Мой налог» may give them back: trimmed, inner white space collapsed to one blank.
std::string normal_name(std::string_view name);

// The record's own times in Unix milliseconds: [earliest, latest]; nothing without an amount.
std::optional<std::pair<long long, long long>> span_of(const InFlight& record);
// The period [from, to] in Unix milliseconds whose incomes must be read to settle a record (one
// with an amount; nothing otherwise): its own times with LOOKUP_MARGIN_MS on either side.
std::optional<std::pair<long long, long long>> lookup_window(const InFlight& record);
// The records' windows, merged only where they overlap, in order.
std::vector<std::pair<long long, long long>> lookup_windows(const std::vector<InFlight>& records);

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
// While in doubt (`doubt_since`: when it began, Unix seconds by the wall clock), so is one of the
// same name asked for or registered at or before the doubt began and within the record's look-up
// window: its request may have been lost with the damaged file.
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

}  // namespace kvitor
