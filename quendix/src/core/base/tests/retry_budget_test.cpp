#include "quendix/src/core/base/retry_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq {
namespace {

// One event of a request: 's' an attempt starts, 'p' new bytes arrived,
// 'x' the attempt ended in a framing error, 'f' the attempt failed (with the
// decision wanted).
struct Step {
  char event;
  bool want_retry = false;
  uint64_t want_delay_ms = 0;
};

TEST(RetryBudget, OnlyProgressGivesAttemptsBackAndDelaysGrowWithoutIt) {
  struct Case {
    const char* name;
    int64_t attempts;
    uint64_t first_ms;
    uint64_t cap_ms;
    std::vector<Step> steps;
    int64_t left_after;
  };
  const Case cases[] = {
      {"three attempts without progress end the request", 3, 100, 5000,
       {{'s'}, {'f', true, 100}, {'s'}, {'f', true, 200}, {'s'}, {'f', false}}, 0},
      {"no attempts: the first failure ends it", 0, 100, 5000, {{'s'}, {'f', false}}, 0},
      {"a negative count is none", -2, 100, 5000, {{'f', false}}, 0},
      {"one attempt", 1, 100, 5000, {{'s'}, {'f', false}}, 0},
      {"an accepted head is no progress: only bytes refill", 2, 100, 5000,
       {{'s'}, {'f', true, 100}, {'s'}, {'f', false}}, 0},
      {"progress before a failure refills and restarts the delays", 3, 100, 5000,
       {{'s'}, {'f', true, 100}, {'s'}, {'f', true, 200}, {'s'}, {'p'}, {'f', true, 100},
        {'s'}, {'f', true, 200}, {'s'}, {'f', true, 400}, {'s'}, {'f', false}},
       0},
      {"a body cut at the same byte: only the first cut progressed", 2, 100, 5000,
       {{'s'}, {'p'}, {'f', true, 100}, {'s'}, {'f', true, 200}, {'s'}, {'f', false}}, 0},
      // Bytes before a framing error are no progress: each such attempt backs
      // off, and the budget runs out however many bytes each one brought.
      {"bytes before a framing error do not refill", 3, 100, 5000,
       {{'s'}, {'p'}, {'x'}, {'f', true, 100}, {'s'}, {'p'}, {'x'}, {'f', true, 200}, {'s'},
        {'p'}, {'x'}, {'f', false}},
       0},
      {"a framing error is forgotten after its failure", 3, 100, 5000,
       {{'s'}, {'p'}, {'x'}, {'f', true, 100}, {'s'}, {'p'}, {'f', true, 100}, {'s'},
        {'f', true, 200}},
       2},
      {"failures counted without spending (owners that spend on failure)", 3, 100, 5000,
       {{'s'}, {'f', true, 100}, {'s'}, {'f', true, 200}}, 1},
      {"delays double up to the cap", 9, 100, 1000,
       {{'s'}, {'f', true, 100}, {'s'}, {'f', true, 200}, {'s'}, {'f', true, 400}, {'s'},
        {'f', true, 800}, {'s'}, {'f', true, 1000}, {'s'}, {'f', true, 1000}},
       3},
      {"a retry interval as first delay and cap keeps its spacing", 4, 200, 200,
       {{'s'}, {'f', true, 200}, {'s'}, {'f', true, 200}, {'s'}, {'f', true, 200}}, 1},
      {"a first delay above the cap waits the cap", 3, 300, 150,
       {{'s'}, {'f', true, 150}, {'s'}, {'f', true, 150}}, 1},
      {"a zero cap retries at once, still bounded", 2, 100, 0,
       {{'s'}, {'f', true, 0}, {'s'}, {'f', false}}, 0},
      {"the default cap holds a long run", 40, 100, RetryBudget::kDefaultCapMs,
       {{'f', true, 100}, {'f', true, 200}, {'f', true, 400}, {'f', true, 800},
        {'f', true, 1600}, {'f', true, 3200}, {'f', true, 5000}, {'f', true, 5000}},
       40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetryBudget budget;
    budget.Reset(c.attempts, c.first_ms, c.cap_ms);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " '" + s.event + "'");
      if (s.event == 's') {
        budget.Spend();
      } else if (s.event == 'p') {
        budget.NoteProgress();
      } else if (s.event == 'x') {
        budget.NoteFramingError();
      } else {
        const RetryBudget::Decision d = budget.OnFailure();
        EXPECT_EQ(d.retry, s.want_retry);
        if (d.retry) {
          EXPECT_EQ(d.delay_ms, s.want_delay_ms);
        }
      }
    }
    EXPECT_EQ(budget.left(), c.left_after);
    EXPECT_EQ(budget.CanAttempt(), c.left_after > 0);
  }
}

TEST(RetryBudget, ResetStartsANewRequest) {
  RetryBudget budget;
  EXPECT_FALSE(budget.CanAttempt()) << "no request yet";
  budget.Reset(2);
  budget.Spend();
  budget.Spend();
  budget.Spend();
  EXPECT_EQ(budget.left(), 0);
  EXPECT_FALSE(budget.OnFailure().retry);
  // A failure that follows progress refills even a spent budget.
  budget.NoteProgress();
  EXPECT_TRUE(budget.OnFailure().retry);
  EXPECT_EQ(budget.left(), 2);
  budget.Spend();
  EXPECT_EQ(budget.OnFailure().delay_ms, 200u);
  budget.Reset(2);
  EXPECT_EQ(budget.left(), 2);
  budget.Spend();
  EXPECT_EQ(budget.OnFailure().delay_ms, RetryBudget::kFirstDelayMs);
}

}  // namespace
}  // namespace zq
