#include "agent/waits.h"

#include <algorithm>

namespace kvitor {

double Waits::back_off(int step) const {
  double wait = ladder_first;
  for (int i = 0; i < step && wait < ladder_max; ++i) wait *= 2;
  return std::min(wait, ladder_max);
}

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
  return proof_of_absence(latest_end(r, waits), r.missed_run, run, waits);
}

}  // namespace kvitor
