/*
 * Table-driven check of CheckTrackerPeerCount: each row sets a peer count and the run of short
 * answers before the call, then compares both the returned verdict and the run left behind.
 */
#include "quendix/src/core/tracker/tracker_peer_count.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace zq {
namespace {

TEST(TrackerPeerCount, VerdictAndRunOfShortAnswers) {
  struct Case {
    const char* name;
    uint32_t total;
    uint32_t expect;
    double threshold;
    int32_t max_failed;
    uint32_t failed_before;
    int32_t want;
    uint32_t failed_after;
  };
  // With 10 expected, 8 is a ratio of 0.8 and passes 0.7 but lengthens the run, while 6 is 0.6 and
  // fails without touching it.
  const Case cases[] = {
      {"enough clears the run", 10, 10, 0.7, 3, 2, 0, 0},
      {"short within threshold counts", 8, 10, 0.7, 3, 0, 0, 1},
      {"third short answer fails", 8, 10, 0.7, 3, 2, -1, 3},
      {"below threshold fails at once", 6, 10, 0.7, 3, 0, -1, 0},
      {"limit 0 fails the first short", 8, 10, 0.7, 0, 0, -1, 1},
      {"negative limit fails the first short", 8, 10, 0.7, -2, 0, -1, 1},
      {"no peers expected is enough", 0, 0, 0.7, 3, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t failed = c.failed_before;
    EXPECT_EQ(CheckTrackerPeerCount("[T]", c.total, c.expect, c.threshold, c.max_failed, &failed), c.want);
    EXPECT_EQ(failed, c.failed_after);
  }
}

}  // namespace
}  // namespace zq
