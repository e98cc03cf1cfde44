#include "quendix/netlib/event/rate_limited_count_timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "quendix/netlib/event/event_base.h"

namespace zq {
namespace {

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

class RateLimitedCountTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(nullptr, base_.base()); }
  // Runs the loop until done() or for at most ms.
  void RunUntil(const std::function<bool()>& done, uint64_t ms) {
    EventTimer guard;
    ASSERT_EQ(0, guard.Init(base_.base(), [this] { base_.Break(); }));
    ASSERT_EQ(0, guard.Start(ms, 0));
    EventTimer poll;
    ASSERT_EQ(0, poll.Init(base_.base(), [&] {
      if (done()) base_.Break();
    }));
    ASSERT_EQ(0, poll.Start(5, 5));
    base_.Run(0);
  }

  EventBase base_;
};

// A burst becomes one line with its count, written once its window ends;
// the empty window after it ends the run, and a later event starts anew.
TEST_F(RateLimitedCountTimerTest, BurstIsOneLineThenRunEnds) {
  constexpr uint64_t kIntervalMs = 40;
  std::vector<uint64_t> lines;
  RateLimitedCountTimer report(kIntervalMs);
  ASSERT_EQ(0, report.Init(base_.base(), NowMs, [&](uint64_t n) { lines.push_back(n); }));
  const uint64_t start = NowMs();
  for (int i = 0; i < 5; ++i) report.Add();
  RunUntil([&] { return !lines.empty(); }, 5000);
  ASSERT_EQ(lines, std::vector<uint64_t>{5});
  EXPECT_GE(NowMs() - start, kIntervalMs) << "written before its window ended";
  // Two more windows pass with nothing in them: no line.
  RunUntil([] { return false; }, 3 * kIntervalMs);
  EXPECT_EQ(lines.size(), 1u);
  report.Add();
  RunUntil([&] { return lines.size() == 2; }, 5000);
  EXPECT_EQ(lines, (std::vector<uint64_t>{5, 1}));
}

TEST_F(RateLimitedCountTimerTest, ReleaseDropsTheCountUnwritten) {
  std::vector<uint64_t> lines;
  RateLimitedCountTimer report(20);
  ASSERT_EQ(0, report.Init(base_.base(), NowMs, [&](uint64_t n) { lines.push_back(n); }));
  report.Add();
  report.Release();
  RunUntil([] { return false; }, 60);
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace zq
