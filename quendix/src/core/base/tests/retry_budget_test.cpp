#include "quendix/src/core/base/retry_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq {
namespace {

// One event of an attempt: 'p' new bytes arrived, 'f' it failed.
struct Step {
  char event;
  bool want_retry = false;
  uint64_t want_delay_ms = 0;
};

TEST(RetryBudget, OnlyProgressGivesTriesBackAndDelaysGrowWithoutIt) {
  struct Case {
    const char* name;
    int64_t attempts;
    uint64_t cap_ms;
    std::vector<Step> steps;
    bool can_attempt_after;
  };
  const Case cases[] = {
      {"three failures without progress end the request", 3, 5000,
       {{'f', true, 100}, {'f', true, 200}, {'f', false, 0}}, false},
      {"no attempts: the first failure ends it", 0, 5000, {{'f', false, 0}}, false},
      {"one attempt", 1, 5000, {{'f', false, 0}}, false},
      {"progress before a failure resets the count and the delay", 3, 5000,
       {{'f', true, 100}, {'f', true, 200}, {'p'}, {'f', true, 100}, {'f', true, 200},
        {'f', false, 0}},
       false},
      {"a body cut at the same byte each time: only the first cut progressed", 2, 5000,
       {{'p'}, {'f', true, 100}, {'f', false, 0}}, false},
      {"delays double up to the cap", 8, 1000,
       {{'f', true, 100}, {'f', true, 200}, {'f', true, 400}, {'f', true, 800},
        {'f', true, 1000}, {'f', true, 1000}},
       true},
      {"a zero cap retries at once, still bounded", 2, 0, {{'f', true, 0}, {'f', false, 0}},
       false},
      {"the default cap holds a long run", 40, RetryBudget::kDefaultCapMs,
       {{'f', true, 100}, {'f', true, 200}, {'f', true, 400}, {'f', true, 800},
        {'f', true, 1600}, {'f', true, 3200}, {'f', true, 5000}, {'f', true, 5000}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetryBudget budget;
    budget.Reset(c.attempts, c.cap_ms);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      if (s.event == 'p') {
        budget.NoteProgress();
        continue;
      }
      const RetryBudget::Decision d = budget.OnFailure();
      EXPECT_EQ(d.retry, s.want_retry);
      if (d.retry) {
        EXPECT_EQ(d.delay_ms, s.want_delay_ms);
      }
    }
    EXPECT_EQ(budget.CanAttempt(), c.can_attempt_after);
  }
}

TEST(RetryBudget, ResetStartsANewRequestAndProgressKeepsItAttempting) {
  RetryBudget budget;
  budget.Reset(2, 5000);
  EXPECT_TRUE(budget.CanAttempt());
  EXPECT_TRUE(budget.OnFailure().retry);
  EXPECT_FALSE(budget.OnFailure().retry);
  EXPECT_FALSE(budget.CanAttempt());
  EXPECT_EQ(budget.left(), 0);
  // Bytes that still arrive (another source) make it worth trying again.
  budget.NoteProgress();
  EXPECT_TRUE(budget.CanAttempt());
  EXPECT_EQ(budget.left(), 2);
  budget.Reset(2, 5000);
  EXPECT_TRUE(budget.CanAttempt());
  const RetryBudget::Decision d = budget.OnFailure();
  EXPECT_TRUE(d.retry);
  EXPECT_EQ(d.delay_ms, RetryBudget::kFirstDelayMs);
  // An empty request never attempts.
  budget.Reset(0, 5000);
  EXPECT_FALSE(budget.CanAttempt());
}

}  // namespace
}  // namespace zq
