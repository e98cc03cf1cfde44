/*
 * Drives TimerQueue with invented times, so no test waits on a real clock. FireAt asks TakeDue
 * repeatedly at each time until nothing is due, and the table compares the firing order; the
 * second test resets and kills a single timer.
 */
#include "platform/ui/timer_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Fires due timers at each listed time; returns "id@time" in firing order.
std::vector<std::string> FireAt(ui::TimerQueue* q, const std::vector<int64_t>& times) {
  std::vector<std::string> fired;
  for (int64_t t : times) {
    uintptr_t id = 0;
    while (q->TakeDue(t, &id)) fired.push_back(std::to_string(id) + "@" + std::to_string(t));
  }
  return fired;
}

TEST(TimerQueue, Table) {
  // In the late case a 100 ms timer is first asked at 550, five periods on, yet fires once; 560
  // finds nothing due and 650 fires again.
  struct Case {
    const char* name;
    std::vector<std::pair<uintptr_t, int64_t>> timers;  // id, period, set at 0
    std::vector<int64_t> times;
    std::vector<std::string> want;
  } cases[] = {
      {"one second once due", {{10, 1000}}, {999, 1000, 1500, 2000}, {"10@1000", "10@2000"}},
      {"late timer fires once, not a burst", {{1, 100}}, {550, 560, 650}, {"1@550", "1@650"}},
      {"short period raised to 10 ms", {{2, 0}}, {5, 10, 19, 20}, {"2@10", "2@20"}},
      {"earliest first", {{5, 300}, {6, 200}}, {400}, {"6@400", "5@400"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui::TimerQueue q;
    for (const auto& t : c.timers) q.Set(t.first, t.second, 0);
    EXPECT_EQ(FireAt(&q, c.times), c.want);
  }
}

TEST(TimerQueue, ResetRestartsAndKillStops) {
  ui::TimerQueue q;
  q.Set(10, 1000, 0);
  q.Set(10, 1000, 800);  // same id again: counts from 800
  EXPECT_EQ(q.NextDeadline(), 1800);
  uintptr_t id;
  // 1000 was the first deadline; the reset moved it to 800 + 1000 = 1800.
  EXPECT_FALSE(q.TakeDue(1000, &id));
  EXPECT_TRUE(q.Kill(10));
  EXPECT_FALSE(q.Kill(10));
  EXPECT_EQ(q.NextDeadline(), -1);
  EXPECT_FALSE(q.TakeDue(5000, &id));
}

}  // namespace
