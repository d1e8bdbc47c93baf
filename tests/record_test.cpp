// The record's own rules. Linked with the road's pure library alone.
#include "agent/record.h"
#include "support/listed.h"

#include <gtest/gtest.h>

using namespace kvitor;
using test::record;

TEST(Record, TimesNeverLaterThanNow) {
  InFlight r = record();
  r.created_at = r.claimed_at = r.sent_at = 2000;
  r.sent_run = 5000;
  EXPECT_FALSE(r.clamp_times(3000));
  EXPECT_TRUE(r.clamp_times(1800));  // the clock was set back
  EXPECT_EQ(r.sent_at, 1800);
  EXPECT_EQ(r.created_at, 1800);
  EXPECT_EQ(r.claimed_at, 1800);
  EXPECT_EQ(r.sent_run, 5000);  // running time knows nothing of the wall clock
}
