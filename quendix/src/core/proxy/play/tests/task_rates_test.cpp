// The play task's rate arithmetic in virtual time.
#include "quendix/src/core/proxy/play/task_rates.h"

#include <gtest/gtest.h>

#include "quendix/src/core/proxy/snapshot.h"

namespace zq {
namespace {

TEST(TaskRates, TicksGiveSpeedsTotalsAndSnapshotBytesOnce) {
  TaskRates rates;
  rates.Restart(10000);
  rates.AddCdn(4096, false);
  rates.AddCdn(1024, true);
  rates.AddPeer(2048);
  rates.AddSent(3000);
  Snapshot s;
  rates.Tick(11000, &s);
  EXPECT_EQ(s.down_cdn, 5120u);
  EXPECT_EQ(s.down_peer, 2048u);
  EXPECT_DOUBLE_EQ(s.down_cdn_speed, 5120.0);
  EXPECT_DOUBLE_EQ(s.down_peer_speed, 2048.0);
  EXPECT_DOUBLE_EQ(rates.send_speed(), 3000.0);
  EXPECT_EQ(rates.total_cdn_bytes(), 5120u);
  EXPECT_EQ(rates.total_peer_bytes(), 2048u);

  // Half a second later with 1000 bytes: 2000 B/s.
  rates.AddCdn(1000, false);
  rates.Tick(11500, &s);
  EXPECT_EQ(s.down_cdn, 1000u);
  EXPECT_DOUBLE_EQ(s.down_cdn_speed, 2000.0);
  EXPECT_EQ(rates.total_cdn_bytes(), 6120u);

  // Nothing arrived: every rate is 0.
  rates.Tick(12500, &s);
  EXPECT_EQ(s.down_cdn, 0u);
  EXPECT_DOUBLE_EQ(s.down_cdn_speed, 0.0);
  EXPECT_DOUBLE_EQ(rates.send_speed(), 0.0);
  EXPECT_EQ(rates.total_cdn_bytes(), 6120u);
}

// A stop right after a tick (same millisecond) keeps the speeds; its bytes
// reach the snapshot and the totals once, and the speeds count them at the
// next tick.
TEST(TaskRates, TickAtTheSameTimeKeepsSpeedsAndReportsBytesOnce) {
  TaskRates rates;
  rates.Restart(0);
  rates.AddCdn(3000, false);
  Snapshot s;
  rates.Tick(1000, &s);
  EXPECT_DOUBLE_EQ(s.down_cdn_speed, 3000.0);
  rates.AddCdn(500, false);
  rates.Tick(1000, &s);
  EXPECT_EQ(s.down_cdn, 500u);
  EXPECT_DOUBLE_EQ(s.down_cdn_speed, 3000.0);
  EXPECT_EQ(rates.total_cdn_bytes(), 3500u);
  rates.Tick(2000, &s);
  EXPECT_EQ(s.down_cdn, 0u);
  EXPECT_DOUBLE_EQ(s.down_cdn_speed, 500.0);
  EXPECT_EQ(rates.total_cdn_bytes(), 3500u);
}

// A small file whose request starts and stops in one millisecond: the stop's
// totals hold its bytes, and the next request's restart does not lose them.
TEST(TaskRates, RequestWithinOneMillisecondCountsInTheTotals) {
  TaskRates rates;
  rates.Restart(7000);
  rates.AddCdn(4000, false);
  rates.AddPeer(96);
  Snapshot s;
  rates.Tick(7000, &s);
  EXPECT_EQ(rates.total_cdn_bytes(), 4000u);
  EXPECT_EQ(rates.total_peer_bytes(), 96u);
  rates.Restart(7000);
  rates.AddCdn(100, false);
  rates.Tick(7000, &s);
  EXPECT_EQ(s.down_cdn, 100u);
  EXPECT_EQ(rates.total_cdn_bytes(), 4100u);
  rates.Tick(8000, &s);
  EXPECT_EQ(rates.total_cdn_bytes(), 4100u) << "counted once";
}

TEST(TaskRates, RestartClearsTheTickButKeepsTotals) {
  TaskRates rates;
  rates.Restart(0);
  rates.AddCdn(800, false);
  Snapshot s;
  rates.Tick(1000, &s);
  rates.AddSent(400);
  rates.Restart(5000);
  EXPECT_DOUBLE_EQ(rates.cdn_speed(), 0.0);
  rates.Tick(6000, &s);
  EXPECT_DOUBLE_EQ(rates.send_speed(), 0.0);
  EXPECT_EQ(rates.total_cdn_bytes(), 800u);
}

}  // namespace
}  // namespace zq
