/*
 * Tests the token bucket in two layers. TokenBucketState is driven with made-up times passed to
 * SetRate and OnTimeout, so its refill arithmetic is checked exactly and without waiting.
 * TokenBucket is then run on a real event loop, where the tests watch refill callbacks, stopping
 * the timer, deletion from inside a callback and an injected clock. Tests on real time use short
 * loop runs and mostly loose counts, since timer delays vary.
 */
#include "quendix/netlib/base/token_bucket.h"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <vector>

#include "quendix/netlib/base/token_bucket_state.h"
#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/event/event_timer.h"

namespace zq {
namespace {

TEST(TokenBucketState, StartsUnlimited) {
  TokenBucketState s;
  EXPECT_EQ(s.rate(), 0u);
  EXPECT_EQ(s.tokens(), 0u);
  EXPECT_EQ(s.interval_ms(), 1000u);
  EXPECT_EQ(s.Consume(123456), 123456u);
  EXPECT_EQ(s.next_refill_ms(), TokenBucketState::kNoRefill);
}

// Rate 1000 B/s, interval 500 ms, in virtual time from t = 10000.
TEST(TokenBucketState, RefillsReplaceTheCountEveryInterval) {
  TokenBucketState s;
  EXPECT_FALSE(s.SetRate(10000, 1000, 500));
  EXPECT_EQ(s.next_refill_ms(), 10000);  // first refill on the next turn
  EXPECT_EQ(s.Consume(100), 0u);         // nothing before it

  // Each step optionally fires a timeout, then consumes, then checks the next due time; the state
  // carries over between steps. A refill is worth 1000 * 500 / 1000 = 500 tokens. The unused
  // tokens at 11000 are not added at 11730, and that late refill sets the next one to 11730 + 500
  // = 12230 rather than 12000.
  struct Step {
    const char* name;
    int64_t now_ms;       // -1: no timeout, only the consume
    bool want_refill;
    uint64_t consume;
    uint64_t want_granted;
    int64_t want_next_ms;
  } steps[] = {
      {"first_refill", 10000, true, 300, 300, 10500},
      {"second_consume_gets_rest", -1, false, 300, 200, 10500},
      {"empty", -1, false, 1, 0, 10500},
      {"early_expiry_ignored", 10499, false, 1, 0, 10500},
      {"refill_is_500_not_700", 10500, true, 700, 500, 11000},
      {"unused_tokens_not_carried", 11000, true, 0, 0, 11500},
      {"late_expiry_next_interval_from_now", 11730, true, 1000, 500, 12230},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    if (st.now_ms >= 0) {
      EXPECT_EQ(s.OnTimeout(st.now_ms), st.want_refill);
    }
    EXPECT_EQ(s.Consume(st.consume), st.want_granted);
    EXPECT_EQ(s.next_refill_ms(), st.want_next_ms);
  }
}

TEST(TokenBucketState, SetRateWithoutIntervalOrRateRefillsAtOnce) {
  const struct {
    const char* name;
    uint64_t rate, interval_ms;
    uint64_t want_tokens;
    uint64_t want_grant_of_1000;
  } cases[] = {
      {"unlimited", 0, 0, 0, 1000},
      {"unlimited_with_interval", 0, 500, 0, 1000},
      {"rate_without_interval_grants_nothing", 1000, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TokenBucketState s;
    // Starting from a limited bucket holding 5000 * 100 / 1000 = 500 tokens shows that the new
    // settings also clear old tokens and the pending refill.
    s.SetRate(0, 5000, 100);
    ASSERT_TRUE(s.OnTimeout(0));
    EXPECT_TRUE(s.SetRate(50, c.rate, c.interval_ms));
    EXPECT_EQ(s.tokens(), c.want_tokens);
    EXPECT_EQ(s.next_refill_ms(), TokenBucketState::kNoRefill);
    EXPECT_FALSE(s.OnTimeout(100000));
    EXPECT_EQ(s.Consume(1000), c.want_grant_of_1000);
  }
}

TEST(TokenBucketState, HugeRateDoesNotWrap) {
  TokenBucketState s;
  // The exact result would be about 500 times UINT64_MAX, so the count has to stop at the maximum
  // instead of wrapping to a small number.
  s.SetRate(0, UINT64_MAX / 2, 1000000);
  ASSERT_TRUE(s.OnTimeout(0));
  EXPECT_EQ(s.tokens(), UINT64_MAX);
}

// The shell on a real loop: refills come from the loop, never inside SetRate.
class TokenBucketLoop : public ::testing::Test {
 protected:
  // The exit must be armed before Run, which holds the calling thread until the loop ends.
  void RunFor(uint64_t ms) {
    base_.ExitAfter(ms);
    base_.Run(0);
  }
  // Buckets are locals of the test bodies, so they are destroyed before this loop that they are
  // attached to.
  EventBase base_;
};

TEST_F(TokenBucketLoop, RefillsOnTheNextTurnAndThenEveryInterval) {
  ASSERT_NE(base_.base(), nullptr);
  TokenBucket bucket(base_.base());
  std::vector<uint64_t> refills;
  bucket.set_on_refill([&](uint64_t tokens) { refills.push_back(tokens); });
  bucket.SetRate(10000, 20);  // 200 bytes per 20 ms
  EXPECT_TRUE(refills.empty());
  EXPECT_EQ(bucket.Take(1), 0u);

  RunFor(1);
  ASSERT_GE(refills.size(), 1u);
  EXPECT_EQ(refills[0], 200u);
  // The first grant leaves 50 of the 200 tokens, so the second request for 150 gets just those 50.
  EXPECT_EQ(bucket.Consume(150), 150u);
  EXPECT_EQ(bucket.Consume(150), 50u);

  RunFor(110);
  EXPECT_GE(refills.size(), 4u);  // about 6 in 110 ms
  EXPECT_LE(refills.size(), 8u);
  for (uint64_t t : refills) EXPECT_EQ(t, 200u);
  // Nothing was consumed during the last run, yet the count is one refill's worth: refills replace
  // tokens and do not add up.
  EXPECT_EQ(bucket.tokens(), 200u);
}

TEST_F(TokenBucketLoop, UnlimitedStopsTheTimerAndNotifiesAtOnce) {
  TokenBucket bucket(base_.base());
  int wakeups = 0;
  std::vector<uint64_t> refills;
  bucket.set_on_refill([&](uint64_t tokens) { refills.push_back(tokens); });
  bucket.SetRate(1000, 10);
  RunFor(25);
  const size_t before = refills.size();
  ASSERT_GE(before, 1u);

  // The callback without an argument replaces the earlier one, so wakeups counts from here on.
  bucket.set_on_refill([&] { ++wakeups; });
  bucket.Configure(0, 0);
  // The loop is not running at this point, so the single call must have come from within
  // Configure.
  EXPECT_EQ(wakeups, 1);
  EXPECT_FALSE(bucket.refill_scheduled());
  EXPECT_EQ(bucket.Consume(1 << 30), 1u << 30);
  RunFor(40);
  EXPECT_EQ(wakeups, 1);  // the timer is stopped
}

// The owner may destroy the bucket from its refill callback.
TEST_F(TokenBucketLoop, OwnerDeletesBucketInsideRefill) {
  auto bucket = std::make_unique<TokenBucket>(base_.base());
  // The callback frees the object that is calling it, so the bucket must not touch its own members
  // once the callback returns.
  bucket->set_on_refill([&](uint64_t) { bucket.reset(); });
  bucket->SetRate(1000, 10);
  RunFor(30);
  EXPECT_EQ(bucket, nullptr);

  // With rate 0 the callback runs inside SetRate, so here the bucket is deleted while one of its
  // own methods is still on the stack, without the loop.
  auto unlimited = std::make_unique<TokenBucket>(base_.base());
  unlimited->set_on_refill([&](uint64_t) { unlimited.reset(); });
  unlimited->SetRate(0, 0);
  EXPECT_EQ(unlimited, nullptr);
}

// An injected clock decides when a refill is due: an expiry that the clock
// says is early only re-arms.
TEST_F(TokenBucketLoop, InjectedClockDecidesWhenARefillIsDue) {
  int64_t now_ms = 5000;
  // The clock captures now_ms by reference, so the test moves the bucket's time by changing the
  // variable.
  TokenBucket bucket(base_.base(), [&] { return now_ms; });
  std::vector<uint64_t> refills;
  bucket.set_on_refill([&](uint64_t tokens) { refills.push_back(tokens); });
  bucket.SetRate(2000, 15);
  RunFor(5);
  ASSERT_EQ(refills.size(), 1u);
  // 2000 bytes per second over 15 ms is 30 tokens.
  EXPECT_EQ(refills[0], 30u);
  EXPECT_EQ(bucket.Consume(100), 30u);

  RunFor(40);  // real time passes, the clock does not
  EXPECT_EQ(refills.size(), 1u);
  EXPECT_EQ(bucket.Consume(1), 0u);

  // The clock goes from 5000 to 5015, exactly one interval after the first refill, and that is
  // enough to make the next one due.
  now_ms += 15;
  RunFor(40);
  EXPECT_GE(refills.size(), 2u);
  EXPECT_EQ(bucket.tokens(), 30u);
}

}  // namespace
}  // namespace zq
