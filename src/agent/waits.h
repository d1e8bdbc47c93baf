// Every wait on a receipt's road, and the proof of absence that the waits make. Values and
// arithmetic only: the running count and the waits come in as arguments.
#pragma once

#include "agent/record.h"

#include <optional>

namespace kvitor {

// Every wait on a receipt's road, in seconds. The agent's shell scales all of them (and the cycle
// interval) by the test knob KVITOR_WAIT_SCALE (live_waits, worker.h), except the request
// time-out: that one is the «Мой налог» client's (npd_timeout), what the HTTP layer really
// applies, so the latest end stays true.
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
// The ids of incomes already reported are remembered at least this long, and beyond it while an
// open record's look-up window covers them, so that an identical income of another receipt is
// never taken for a lost one. Both by the wall clock and in running time: a clock set forward
// must not age them early.
inline constexpr double TAKEN_KEEP = 7 * 24 * 3600;

// How long each wait on the road lasts, as the road's verdicts read them: the table above (scaled
// in tests), and how long an income request can still be working. A simulator passes its own.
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
};

// The running count at which a record's income request can no longer be working.
inline double latest_end(const InFlight& record, const Waits& waits) { return record.sent_run + waits.exchange; }

// What a look-up that missed a record's income proves, given the running count when it ran. It
// records the first miss that counts in `missed_run`.
enum class Proof { wait, absent };
Proof proof_after_miss(InFlight& record, double run, const Waits& waits);
// The same proof for any request that could still be working until running count `latest_end`;
// the first miss that counts is kept in `missed_run`.
Proof proof_of_absence(double latest_end, std::optional<double>& missed_run, double run, const Waits& waits);

}  // namespace kvitor
