// One warning line per interval, summing every event of that interval.
#include "quendix/netlib/log/rate_limited_count.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One step of a run: an event, or the timer firing, at at_ms.
struct Step {
  // Selects the call a step makes: kEvent runs Add, kTimer runs Take.
  enum Kind { kEvent, kTimer } kind;
  uint64_t at_ms;
  uint64_t want_count;  // kTimer: the line's count (0: no line)
  bool want_armed;      // after the step
  uint64_t want_due_ms;  // after the step, while armed
};

TEST(RateLimitedCount, OneLinePerWindowAndNoEventLost) {
  constexpr Step::Kind E = Step::kEvent;
  constexpr Step::Kind T = Step::kTimer;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // All cases use an interval of 1000. A timer at 1040 for a window due at 1000 leaves the next
  // end at 2000, not 2040. A timer at 2500 would leave 2000, which has already passed, so the next
  // end becomes 2500 + 1000 = 3500.
  const Case cases[] = {
      {"single event: written when its window ends, then the run ends",
       {{E, 5000, 0, true, 6000}, {T, 6000, 1, true, 7000}, {T, 7000, 0, false, 0}}},
      {"a burst is one line",
       {{E, 100, 0, true, 1100},
        {E, 101, 0, true, 1100},
        {E, 900, 0, true, 1100},
        {E, 1099, 0, true, 1100},
        {T, 1100, 4, true, 2100}}},
      {"a steady stream: one line a window, each event in exactly one",
       {{E, 0, 0, true, 1000},
        {E, 999, 0, true, 1000},
        {T, 1000, 2, true, 2000},
        {E, 1000, 0, true, 2000},
        {E, 1500, 0, true, 2000},
        {E, 1999, 0, true, 2000},
        {T, 2000, 3, true, 3000},
        {T, 3000, 0, false, 0}}},
      {"a late timer keeps the pace",
       {{E, 0, 0, true, 1000}, {T, 1040, 1, true, 2000}, {E, 1900, 0, true, 2000}, {T, 2003, 1, true, 3000}}},
      {"a timer later than a whole window restarts from now",
       {{E, 0, 0, true, 1000}, {T, 2500, 1, true, 3500}}},
      {"an early timer changes nothing",
       {{E, 0, 0, true, 1000}, {T, 999, 0, true, 1000}, {T, 1000, 1, true, 2000}}},
      {"after the run ends the next event opens a new window",
       {{E, 0, 0, true, 1000},
        {T, 1000, 1, true, 2000},
        {T, 2000, 0, false, 0},
        {E, 2600, 0, true, 3600},
        {T, 3600, 1, true, 4600}}},
      {"a timer while idle writes nothing", {{T, 500, 0, false, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lm::RateLimitedCount count(1000);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      if (s.kind == Step::kEvent) {
        // Read before Add, which sets the flag itself; afterwards it could no longer tell whether
        // this event opened the window.
        const bool was_armed = count.armed();
        EXPECT_EQ(count.Add(s.at_ms), !was_armed) << "only the first event of a run arms";
      } else {
        EXPECT_EQ(count.Take(s.at_ms), s.want_count);
      }
      EXPECT_EQ(count.armed(), s.want_armed);
      // A run that ends leaves due_ms() at its last value, 7000 in the first case, so the 0 in the
      // table is only a filler.
      if (s.want_armed) {
        EXPECT_EQ(count.due_ms(), s.want_due_ms);
      }
    }
  }
}

TEST(RateLimitedCount, ResetDropsTheRun) {
  lm::RateLimitedCount count(1000);
  count.Add(0);
  count.Add(10);
  count.Reset();
  EXPECT_FALSE(count.armed());
  // Without an open window Take returns 0 at any time, and the two events counted before Reset are
  // gone.
  EXPECT_EQ(count.Take(1000), 0u);
  EXPECT_TRUE(count.Add(2000));
  // The new window ends at 2000 + 1000 and holds one event; a count of 3 would mean the old ones
  // had survived.
  EXPECT_EQ(count.Take(3000), 1u);
}

}  // namespace
