// The River estimators and the RCC rate controller in virtual time: the
// worked examples and edge cases.
#include <gtest/gtest.h>

#include <memory>

#include "quendix/src/core/config/river_config.h"
#include "quendix/src/core/river/bandwidth_estimator.h"
#include "quendix/src/core/river/disorder_estimator.h"
#include "quendix/src/core/river/loss_estimator.h"
#include "quendix/src/core/river/rcc.h"
#include "quendix/src/core/river/rtt_estimator.h"

namespace zq {
namespace {

// A new record for each call, so a test can change settings without touching another's.
std::shared_ptr<RiverConfig> Config() { return std::make_shared<RiverConfig>("[t]"); }

BandwidthEstimator TaskBwe(std::shared_ptr<RiverConfig> c) { return BandwidthEstimator(c, {20, 500, 50}); }

TEST(BandwidthEstimator, WindowAndRate) {
  auto c = Config();
  {
    BandwidthEstimator b = TaskBwe(c);
    EXPECT_EQ(b.Rate(), 0u);  // empty
    for (int i = 0; i < 19; ++i) b.Update(1000, 1000 + static_cast<uint64_t>(i) * 55);
    EXPECT_EQ(b.Rate(), 0u);  // 19 samples over about 1 s: too few
  }
  {
    BandwidthEstimator b = TaskBwe(c);
    for (int i = 0; i < 20; ++i) b.Update(1000, 1000 + static_cast<uint64_t>(i) * 10);
    // The span runs from first to last sample, 19 gaps of 10 ms, hence 190 and not 200.
    EXPECT_EQ(b.Rate(), 105u);  // 20000 / 190
  }
  {
    BandwidthEstimator b = TaskBwe(c);
    // The 500 ms window alone would keep only a few samples at this spacing, but the minimum of 20
    // wins: the newest 20 span 19 gaps of 100 ms, or 1900 ms.
    for (int i = 0; i < 25; ++i) b.Update(1000, 1000 + static_cast<uint64_t>(i) * 100);
    EXPECT_EQ(b.size(), 20u);  // never below the minimum count
    EXPECT_EQ(b.Rate(), 20000u / 1900u);
  }
  {
    BandwidthEstimator b(c, {3, 500, 0});
    for (int i = 0; i < 3; ++i) b.Update(1000, 5000);
    EXPECT_EQ(b.Rate(), 0u);  // span 0
  }
  {
    BandwidthEstimator b(c, {0, 500, 0});  // minimum 0: an empty window still rates 0
    EXPECT_EQ(b.Rate(), 0u);
  }
}

TEST(LossEstimator, ThresholdsAndRaisedSamples) {
  LossEstimator l(100, 50, 250);
  LossEstimator::Sample s{5, 7, 10};
  l.Update(s);
  // More received than sent cannot be, so Update raises sent from 5 to 7, in the caller's own
  // sample.
  EXPECT_EQ(s.sent, 7u);
  EXPECT_EQ(l.loss_rate(), 0.0);  // fewer than 100
  LossEstimator m(2, 0, 1000);
  LossEstimator::Sample a{10, 5, 100}, b{10, 10, 50};
  m.Update(a);
  m.Update(b);
  // 20 sent and 15 received in all: 5 / 20. The second sample carries an earlier time than the
  // first and still counts.
  EXPECT_DOUBLE_EQ(m.loss_rate(), 0.25);
}

TEST(RttEstimator, Trend) {
  auto c = Config();
  struct Case {
    std::vector<uint32_t> rtts;
    size_t size;
    bool trend;
  };
  // Each row gives the RTTs, the final window size and the trend, where true means no increase.
  // With the default threshold a size of 2 is still true and 3 is not. The pair 100, 140 reaches 3
  // because a ratio above 1.3 stores the sample twice; the fall to 90 clears the window before 90
  // goes in; the 0 is skipped.
  const std::vector<Case> cases = {
      {{100, 100, 100}, 1, true},
      {{100, 120, 140}, 3, false},
      {{100, 140}, 3, false},
      {{100, 120, 90}, 1, true},
      {{100, 0, 120}, 2, true},
  };
  for (const Case& k : cases) {
    RttEstimator r(c);
    uint64_t t = 1000;
    for (uint32_t v : k.rtts) r.Update(v, t += 10);
    EXPECT_EQ(r.size(), k.size) << k.rtts.size();
    EXPECT_EQ(r.RttTrend(), k.trend);
  }
  RttEstimator old(c);  // rises older than the window fall out
  old.Update(100, 1000);
  old.Update(120, 1010);
  // The earlier samples are now 500 and 490 ms old and both fall out; the newest stays.
  old.Update(140, 1500);
  EXPECT_EQ(old.size(), 1u);
}

TEST(DisorderEstimator, WorkedExample) {
  DisorderEstimator d(Config());
  EXPECT_EQ(d.ChunkRecvTime().ToString(),
            "rtt latest=0, init=0, min=18446744073709551615, max=0, avg=0, smooth=0, var=0");
  // Index 10 is the next one expected, counted from time 1000. With 12, 13 and 15 in, the
  // distances run from 12 - 10 = 2 to 15 - 10 = 5, and the missing indexes form two gaps, 10 to 11
  // and 14.
  d.Reset(10, 1000);
  d.UpdateReceived(12, 1010);
  d.UpdateReceived(13, 1020);
  d.UpdateReceived(15, 1030);
  DisorderStats s = d.GetDisorderStats();
  EXPECT_EQ(s.max_distance, 5u);
  EXPECT_EQ(s.min_distance, 2u);
  EXPECT_EQ(s.holes_count, 2u);
  EXPECT_EQ(s.disorder_count, 3u);
  // The expected index arrives 40 ms after the reset, which gives the one receive-time sample, and
  // the start moves on to 11.
  d.UpdateReceived(10, 1040);
  EXPECT_EQ(d.start_index(), 11u);
  EXPECT_EQ(d.ChunkRecvTime().count, 1u);
  EXPECT_EQ(d.ChunkRecvTime().latest, 40u);
  // Filling 11 lets the start run over 12 and 13, already received, and stop at the missing 14.
  d.UpdateReceived(11, 1050);
  EXPECT_EQ(d.start_index(), 14u);
  d.UpdateSent(20);
  s = d.GetDisorderStats();
  EXPECT_EQ(s.max_distance, 1u);  // 15 ahead of 14
  // Measured from the highest index received: 20 - 15.
  EXPECT_EQ(s.sent_recv_distance, 5u);
  d.UpdateReceived(14, 1060);
  s = d.GetDisorderStats();
  EXPECT_EQ(s.sent_recv_distance, 4u);  // empty set: 20 - 16
  EXPECT_EQ(s.max_distance, 0u);
}

TEST(IntervalStats, Smoothing) {
  IntervalStats s;
  s.Update(0);
  EXPECT_EQ(s.count, 0u);
  s.Update(80);
  EXPECT_EQ(s.smooth, 80u);
  EXPECT_EQ(s.var, 40u);
  // The deviation of 80 is taken against the old smooth value of 80, giving var 200 / 4 = 50; only
  // then does smooth become 720 / 8 = 90. Updating smooth first would give a deviation of 70.
  s.Update(160);
  EXPECT_EQ(s.var, (80u + 3 * 40u) / 4);
  EXPECT_EQ(s.smooth, (160u + 7 * 80u) / 8);
  EXPECT_EQ(s.avg, 120u);
  EXPECT_EQ(s.min, 80u);
  EXPECT_EQ(s.max, 160u);
}

// A trend of 1 means no RTT increase and 0 means an increase, matching RttTrend as a number.
RccSample Sample(uint32_t bw, uint64_t t, int trend = 1) {
  RccSample s;
  s.recv_bw_kbps = bw;
  s.recv_time_ms = t;
  s.rtt_trend = trend;
  return s;
}

TEST(Rcc, ProbeDoublesThenSettles) {
  auto c = Config();
  RCC r(c);
  EXPECT_DOUBLE_EQ(r.TargetBandwidth(), 1000);
  r.Update(Sample(0, 100));  // zero changes nothing
  EXPECT_EQ(r.last_probe_time_, 0u);
  r.Update(Sample(600, 100));  // first only starts the clock
  EXPECT_EQ(r.last_probe_time_, 100u);
  EXPECT_EQ(r.probe_success_times_ + r.probe_failed_times_, 0u);
  r.Update(Sample(600, 120));  // inside the wait: not counted
  EXPECT_EQ(r.probe_success_times_ + r.probe_failed_times_, 0u);
  r.Update(Sample(600, 150));  // 600 > 500: success, doubles
  EXPECT_DOUBLE_EQ(r.probe_bw_, 2000);
  EXPECT_DOUBLE_EQ(r.bwe_, 2000);
  EXPECT_EQ(r.last_probe_time_, 150u);
  // At a probe rate of 2000 a sample must exceed 1000 to succeed, so 900 fails. The samples at 210
  // and 220 count too, so a failure does not restart the wait that began at 150.
  r.Update(Sample(900, 200));
  r.Update(Sample(900, 210));
  EXPECT_TRUE(r.in_probe);
  r.Update(Sample(950, 220));  // third failure ends probing at the measured rate
  EXPECT_FALSE(r.in_probe);
  EXPECT_DOUBLE_EQ(r.bwe_, 950);
  EXPECT_NEAR(r.TargetBandwidth(), 950 * 1.43, 1e-9);
}

TEST(Rcc, ProbeWithRttNeedsAnIncrease) {
  auto c = Config();
  c->rcc_use_rtt = true;
  RCC r(c);
  r.Update(Sample(100, 100));
  // Four failures, one more than ended probing in the test above, yet the trend of 1 keeps the
  // probe going.
  for (uint64_t t = 200; t < 600; t += 100) r.Update(Sample(100, t, 1));
  EXPECT_TRUE(r.in_probe);  // failures but no RTT increase
  r.Update(Sample(100, 700, 0));
  EXPECT_FALSE(r.in_probe);
}

TEST(Rcc, ZeroSuccessTimesAlwaysDoubles) {
  auto c = Config();
  c->rcc_probe_success_times = 0;
  RCC r(c);
  r.Update(Sample(10, 100));
  r.Update(Sample(10, 200));  // a failure, still doubles
  EXPECT_DOUBLE_EQ(r.bwe_, 2000);
}

TEST(Rcc, NormalBand) {
  auto c = Config();
  RCC r(c);
  r.in_probe = false;
  r.bwe_ = 1000;
  EXPECT_DOUBLE_EQ(r.TargetBandwidth(), 1430);
  // Four low samples leave the rate alone; the fifth cuts it by 10 %, from 1000 to 900.
  for (int i = 0; i < 4; ++i) r.Update(Sample(800, 100 + i));
  EXPECT_DOUBLE_EQ(r.bwe_, 1000);
  r.Update(Sample(800, 200));  // fifth low sample in a row
  EXPECT_DOUBLE_EQ(r.bwe_, 900);
  r.Update(Sample(1000, 300));  // 1000 > 990: one high sample raises by 10 %
  EXPECT_DOUBLE_EQ(r.bwe_, 990);
  // Set by hand so that the reset to 0 by an in-band sample can be seen.
  r.increase_times_ = 3;
  r.Update(Sample(static_cast<uint32_t>(990 * 1.1), 400));  // 1089 = inside the band (not above)
  EXPECT_EQ(r.increase_times_, 0u);
  auto z = Config();
  // With no low samples required, the first one already cuts the starting rate of 1000 to 900.
  z->rcc_decrease_times = 0;
  RCC q(z);
  q.in_probe = false;
  q.Update(Sample(100, 10));
  EXPECT_DOUBLE_EQ(q.bwe_, 900);
}

// Negative counts set on the record (the section refuses them) count as
// none, never as four billion.
TEST(Rcc, NegativeCountsCountAsNone) {
  auto c = Config();
  c->rcc_initial_bw = -1;
  c->rcc_probe_wait_time = -1;
  c->rcc_probe_success_times = -1;
  RCC r(c);
  EXPECT_DOUBLE_EQ(r.bwe_, 0);
  EXPECT_DOUBLE_EQ(r.probe_bw_, 0);
  r.Update(Sample(800, 100));
  r.Update(Sample(800, 101));  // no wait: the second sample is judged
  EXPECT_DOUBLE_EQ(r.bwe_, 0) << "0 x the increase ratio";
  // A rate of 0 stays 0 when doubled, so the clock moving from 100 to 101 is what shows that the
  // second sample was judged.
  EXPECT_EQ(r.last_probe_time_, 101u);
}

}  // namespace
}  // namespace zq
