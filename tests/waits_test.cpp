// The proof of absence with the agent's own waits.
#include "agent/fns.h"
#include "agent/waits.h"
#include "agent/worker.h"
#include "support/listed.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kvitor;
using test::record;

// Two look-ups both miss, the first 2 min and the second 10 min after the request's latest end
// (sent + the whole exchange: an attempt answered 401, a refresh and a second attempt, each up to
// twice the time-out), at least 5 min apart; nothing earlier counts.
TEST(Waits, AbsenceNeedsTwoLateLookUps) {
  const double T = 1797325200, END = T + 6 * npd_timeout();
  const double ONE_REQUEST_END = T + 2 * npd_timeout() - END;  // relative to END
  struct Case {
    const char* what;
    std::vector<double> misses;  // seconds after END
    Proof last;
  } cases[] = {
      {"one miss right after the request", {-6 * npd_timeout() + 35}, Proof::wait},
      // 2 and 10 min after one request's end, while a refresh and a second attempt may still run.
      {"counted from a single request's end", {ONE_REQUEST_END + 120, ONE_REQUEST_END + 600}, Proof::wait},
      {"misses inside the first two minutes", {10, 60, 119}, Proof::wait},
      {"one late miss", {120}, Proof::wait},
      {"2 and 10 minutes", {120, 600}, Proof::absent},
      {"second too soon after the end", {120, 599}, Proof::wait},
      {"second too soon after the first", {400, 650}, Proof::wait},
      {"then late enough", {400, 650, 700}, Proof::absent},
      {"the early ones do not count as first", {30, 100, 600}, Proof::wait},
      {"each 30 s from the end, short of 10 min", {0, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330, 360, 390, 420,
                                                   450, 480, 510, 540, 570}, Proof::wait},
      {"each 30 s from the end, to 10 min", {0, 30, 60, 90, 120, 150, 180, 210, 240, 270, 300, 330, 360, 390, 420, 450,
                                             480, 510, 540, 570, 600}, Proof::absent},
      {"each 30 s, to 10 min after the first", {120, 150, 420, 600}, Proof::absent},
  };
  for (const auto& c : cases) {
    InFlight r = record();
    r.sent_run = T;
    Proof p = Proof::wait;
    for (double at : c.misses) p = proof_after_miss(r, END + at, live_waits());
    EXPECT_EQ(p, c.last) << c.what;
  }
  InFlight r = record();
  r.sent_run = T;
  EXPECT_EQ(latest_end(r, live_waits()), END);
  proof_after_miss(r, END + 200, live_waits());
  EXPECT_EQ(r.missed_run, END + 200);  // the first miss that counts is kept in the record
}
