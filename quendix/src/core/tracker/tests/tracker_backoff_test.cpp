// The periodic pacing's asking interval, in virtual time.
#include "quendix/src/core/tracker/tracker_backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace zq {
namespace tracker_backoff_test {

struct Step {
  enum Kind { kStart, kAnswer, kError, kReset } kind;
  uint64_t at_ms;
  uint32_t usable;        // kAnswer
  bool want_backed_off;   // kAnswer, kError
  uint32_t want_interval_ms;
  uint64_t want_next_ask_ms;
};

TEST(TrackerBackoff, IntervalAndNextAskPerEvent) {
  constexpr Step::Kind S = Step::kStart, A = Step::kAnswer, E = Step::kError, R = Step::kReset;
  struct Case {
    const char* name;
    uint32_t tri, tbc, trim;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"failures double up to the cap, each wait from its failure",
       1000, 3, 5000,
       {{S, 100, 0, false, 1000, 100},
        {E, 1100, 0, true, 2000, 3100},
        {E, 3100, 0, true, 4000, 7100},
        {E, 7100, 0, true, 5000, 12100},
        {E, 12100, 0, true, 5000, 17100}}},
      {"a thin answer backs off, enough usable peers do not",
       1000, 3, 60000,
       {{S, 0, 0, false, 1000, 0},
        {A, 1000, 2, true, 2000, 3000},
        {A, 3000, 3, false, 2000, 3000},
        {A, 5000, 9, false, 2000, 3000},
        {A, 7000, 0, true, 4000, 11000}}},
      {"count 0 never backs off",
       1000, 0, 60000,
       {{S, 0, 0, false, 1000, 0}, {A, 1000, 0, false, 1000, 0}, {E, 2000, 0, false, 1000, 0}}},
      {"a cap below the first interval lowers it at the first back-off",
       8000, 3, 5000,
       {{S, 0, 0, false, 8000, 0}, {E, 8000, 0, true, 5000, 13000}}},
      {"reset goes back to the first interval; the next start asks at once",
       1000, 3, 60000,
       {{S, 0, 0, false, 1000, 0},
        {E, 1000, 0, true, 2000, 3000},
        {E, 3000, 0, true, 4000, 7000},
        {R, 7000, 0, false, 1000, 7000},
        {S, 7500, 0, false, 1000, 7500},
        {E, 8500, 0, true, 2000, 10500}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackerBackoff backoff(c.tri);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      switch (s.kind) {
        case Step::kStart:
          backoff.Start(s.at_ms);
          break;
        case Step::kAnswer:
          EXPECT_EQ(backoff.AfterAnswer(s.at_ms, s.usable, c.tbc, c.trim), s.want_backed_off);
          break;
        case Step::kError:
          EXPECT_EQ(backoff.AfterError(s.at_ms, c.tbc, c.trim), s.want_backed_off);
          break;
        case Step::kReset:
          backoff.Reset(c.tri);
          break;
      }
      EXPECT_EQ(backoff.interval_ms(), s.want_interval_ms);
      EXPECT_EQ(backoff.next_ask_ms(), s.want_next_ask_ms);
    }
  }
}

// The interval is held in 32 bits: doubling near its top stops at the cap
// instead of wrapping.
TEST(TrackerBackoff, DoublingNearTheTopStopsAtTheCap) {
  TrackerBackoff backoff(0x90000000u);
  EXPECT_TRUE(backoff.AfterError(0, 1, 0xF0000000u));
  EXPECT_EQ(backoff.interval_ms(), 0xF0000000u);
}

}  // namespace tracker_backoff_test
}  // namespace zq
