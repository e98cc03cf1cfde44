// A real sender and receiver over a simulated link in virtual time: BBR
// fills the bottleneck, and every message arrives whole and in order under
// loss, reordering and duplication. Seeds are printed.
#include <gtest/gtest.h>

#include <cstdio>

#include "quendix/zqp/config.h"
#include "reliable_sim.h"

namespace {

using zqp_test::RunSim;
using zqp_test::SimParams;
using zqp_test::SimResult;

TEST(ZqpReliableSim, BbrFillsFourMbitLink) {
  SimParams p;
  p.rate = 500000;      // 4 Mbit/s
  p.delay_us = 15000;   // 30 ms round trip
  p.total_bytes = 16u << 20;
  p.seed = 7;
  SimResult r = RunSim(p);
  ASSERT_TRUE(r.exact) << r.mismatch << " seed " << p.seed;
  // Steady state: from 3 s to the end, past StartUp and several ProbeRTTs.
  double rate = r.RateBetween(1000000 + 3000000, r.finish_us);
  double payload_share = 1337.0 / 1352.0;  // header and Data fields on the wire
  std::printf("seed %u: %.0f B/s of %.0f (%.1f %%), modes:", p.seed, rate,
              p.rate * payload_share, 100 * rate / (p.rate * payload_share));
  for (const auto& m : r.modes) std::printf(" %s", m.c_str());
  std::printf("\n");
  EXPECT_NEAR(rate, p.rate * payload_share, 0.05 * p.rate) << "seed " << p.seed;
  EXPECT_TRUE(r.modes.count("ProbeBw")) << "seed " << p.seed;
  EXPECT_TRUE(r.modes.count("ProbeRTT")) << "seed " << p.seed;
}

TEST(ZqpReliableSim, ExactInOrderUnderLossReorderDuplication) {
  struct Case { const char* name; double loss, ack_loss, reorder, dup; };
  const Case cases[] = {
      {"1% loss", 0.01, 0, 0, 0},
      {"5% loss", 0.05, 0, 0, 0},
      {"5% loss both ways, reordering, duplication", 0.05, 0.05, 0.05, 0.02},
      {"reordering and duplication only", 0, 0, 0.2, 0.1},
  };
  for (const Case& c : cases) {
    for (uint32_t seed : {1u, 2u}) {
      SimParams p;
      p.loss = c.loss;
      p.ack_loss = c.ack_loss;
      p.reorder = c.reorder;
      p.duplicate = c.dup;
      p.seed = seed;
      p.total_bytes = 2u << 20;
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      SimResult r = RunSim(p);
      std::printf("%s seed %u: %llu messages, %.0f B/s, drops %llu\n", c.name, seed,
                  static_cast<unsigned long long>(r.messages),
                  r.RateBetween(1000000, r.finish_us),
                  static_cast<unsigned long long>(r.drops));
      EXPECT_TRUE(r.exact) << r.mismatch;
      EXPECT_GE(r.bytes_delivered, p.total_bytes);
    }
  }
}

TEST(ZqpReliableSim, LargeMessagesWithTightBuffers) {
  SimParams p;
  p.min_message = 1;
  p.max_message = 256 * 1024;
  p.loss = 0.02;
  p.seed = 5;
  p.total_bytes = 4u << 20;
  SimResult r = RunSim(p);
  EXPECT_TRUE(r.exact) << r.mismatch << " seed " << p.seed;
}

// A send timer that fires late must not cost rate: the late packet keeps
// the pacing credit it was owed (up to the burst), so the sender still
// fills the bottleneck. Without the credit it falls well short.
TEST(ZqpReliableSim, LateTimersKeepPacingCredit) {
  struct Case { const char* name; int64_t credit_cap; uint64_t late_us; };
  const Case cases[] = {
      {"on time", -1, 0},
      {"2 ms late", -1, 2000},
      {"2 ms late, no credit", 0, 2000},
  };
  double got[3] = {};
  for (size_t i = 0; i < 3; ++i) {
    SimParams p;
    p.rate = 2500000;      // 20 Mbit/s
    p.delay_us = 25000;    // 50 ms round trip
    p.queue_packets = 200;
    p.total_bytes = 24u << 20;
    p.flow_snd_buf = 1u << 20;
    p.timer_late_us = cases[i].late_us;
    p.credit_cap = cases[i].credit_cap;
    p.seed = 3;
    SimResult r = RunSim(p);
    ASSERT_TRUE(r.exact) << r.mismatch << " seed " << p.seed;
    got[i] = r.RateBetween(1000000 + 3000000, r.finish_us) / (p.rate * 1337.0 / 1352.0);
    std::printf("%s seed %u: %.3f of the bottleneck, %s\n", cases[i].name, p.seed, got[i],
                r.sender.c_str());
  }
  EXPECT_GT(got[0], 0.93);
  EXPECT_GT(got[1], 0.93) << "late timers lose no rate";
  EXPECT_LT(got[2], got[1] - 0.05) << "the fixture shows the fault without the credit";
}

// A receiver that delays every ack by the 5 ms the sender's probe timeout
// allows for, on a clean path: no probe timeout fires and nothing is sent
// twice, in a bulk transfer (at the library's ack window of 160 packets)
// as after a lone one-packet message, whose ack always comes a full delay
// late (a timeout without that delay fires before it).
TEST(ZqpReliableSim, DelayedAcksCauseNoProbeTimeoutOnACleanPath) {
  struct Case { const char* name; bool ms_timers; uint32_t rcv_window; uint64_t every_us;
                size_t message; uint64_t total; };
  const Case cases[] = {
      {"bulk, millisecond timers, window 160", true, 160, 0, 20000, 16u << 20},
      {"one packet every 100 ms", false, 512, 100000, 1000, 200 * 1000},
      {"one packet every 100 ms, millisecond timers", true, 512, 100000, 1000, 200 * 1000},
  };
  for (const Case& c : cases) {
    SimParams p;
    p.rate = 2500000;     // 20 Mbit/s
    p.delay_us = 25000;   // 50 ms round trip
    p.queue_packets = 200;
    p.ack_mode = 2;
    p.ms_timers = c.ms_timers;
    p.rcv_window = c.rcv_window;
    p.write_every_us = c.every_us;
    p.min_message = c.message;
    p.max_message = c.message;
    p.total_bytes = c.total;
    p.seed = 4;
    SimResult r = RunSim(p);
    ASSERT_TRUE(r.exact) << r.mismatch << " " << c.name;
    std::printf("%s: %s\n", c.name, r.sender.c_str());
    EXPECT_EQ(r.probe_timeouts, 0u) << c.name;
    EXPECT_EQ(r.retransmitted, 0u) << c.name;
  }
}

// Lost chunks are repaired within two round trips (one to learn of the
// loss, one for the repair) and a lost repair within one more, so a send
// buffer of a few round trips keeps the bottleneck full at 5 % loss. (With
// 256 KiB, about two round trips at 20 Mbit/s and 50 ms, the oldest hole
// holds the writer back: that default bounds such a path.)
TEST(ZqpReliableSim, LossRecoveryKeepsTheBottleneckFull) {
  for (uint32_t seed : {1u, 2u}) {
    SimParams p;
    p.rate = 2500000;
    p.delay_us = 25000;
    p.queue_packets = 200;
    p.total_bytes = 16u << 20;
    p.flow_snd_buf = 1u << 20;
    p.loss = 0.05;
    p.min_message = 65536;
    p.max_message = 65536;
    p.seed = seed;
    SimResult r = RunSim(p);
    ASSERT_TRUE(r.exact) << r.mismatch << " seed " << seed;
    double share = r.RateBetween(1000000 + 2000000, r.finish_us) /
                   (p.rate * 1337.0 / 1352.0 * (1 - p.loss));
    std::printf("seed %u: %.3f of what the lossy bottleneck carries, %s\n", seed, share,
                r.sender.c_str());
    EXPECT_GT(share, 0.93) << "seed " << seed;
  }
}

}  // namespace
