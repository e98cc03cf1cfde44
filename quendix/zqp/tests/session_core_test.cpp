// Pure cores of the session layer in virtual time: the state table, close
// spacing, keepalive bookkeeping, RTT statistics, port prediction with a
// seeded generator, and the relayed-hello rate limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>

#include "quendix/zqp/config.h"
#include "quendix/zqp/port_prediction.h"
#include "quendix/zqp/session.h"

namespace {

using namespace zqp;

class ZqpSessionCore : public ::testing::Test {
 protected:
  void SetUp() override { Config::Instance().ResetForTest(); }
  void TearDown() override { Config::Instance().ResetForTest(); }
};

TEST_F(ZqpSessionCore, StateTable) {
  struct Case { bool active; uint32_t from, to; bool ok; };
  const Case cases[] = {
      {true, kStateInit, kStateIHelloSent, true},
      {false, kStateInit, kStateIHelloSent, false},
      {true, kStateIHelloSent, kStateIHelloSent, false},
      {true, kStateIHelloSent, kStateEstablished, true},
      {true, kStateInit, kStateEstablished, false},
      {false, kStateInit, kStateEstablished, true},
      {false, kStateEstablished, kStateEstablished, false},
      {true, kStateEstablished, kStateEstablished, false},
      {true, kStateEstablished, kStateClosing, true},
      {true, kStateIHelloSent, kStateClosing, false},
      {false, kStateClosing, kStateClosing, false},
      {true, kStateInit, kStateClosed, true},
      {false, kStateClosing, kStateClosed, true},
      {true, kStateClosed, kStateClosed, true},
      {true, kStateInit, 5, false},
      {false, kStateEstablished, 99, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StateChangeAllowed(c.active, c.from, c.to), c.ok)
        << c.active << " " << StateName(c.from) << " -> " << c.to;
  }
  EXPECT_STREQ(StateName(7), "Unknown");
  EXPECT_STREQ(IoModeName(3), "Void");
}

TEST_F(ZqpSessionCore, CloseSpacingDoublesCapsAndSaturates) {
  // srtt 40 ms with defaults: Closes at 0, 40, 120, 280 and Closed at 480.
  uint64_t t = 0;
  std::vector<uint64_t> at;
  for (uint64_t sends = 0; sends < 4; ++sends) {
    at.push_back(t);
    t += CloseDelayMs(40000, sends, 200);
  }
  EXPECT_EQ(at, (std::vector<uint64_t>{0, 40, 120, 280}));
  EXPECT_EQ(t, 480u);
  EXPECT_EQ(CloseDelayMs(0, 3, 200), 200u);  // no RTT yet
  // Large RTTs and shifts saturate instead of wrapping to a tiny delay.
  EXPECT_EQ(CloseDelayMs(UINT64_MAX / 2, 63, 200), 200u);
  EXPECT_EQ(CloseDelayMs(3, 63, 200), 200u);
  EXPECT_EQ(CloseDelayMs(40000, 64, 200), 40u);  // sends mod 64
}

TEST_F(ZqpSessionCore, KeepAliveDeadAfterKARetUnanswered) {
  KeepAliveCore k;
  uint64_t rtt = 0;
  EXPECT_FALSE(k.IsDead(3));
  k.OnPingSent(100);
  k.OnPingSent(200);
  EXPECT_FALSE(k.IsDead(3));
  k.OnPingSent(300);
  EXPECT_TRUE(k.IsDead(3));
  // Answering any of the latest ones clears the dead state.
  EXPECT_TRUE(k.OnPong(1, 1200, &rtt));
  EXPECT_EQ(rtt, 1000u);
  EXPECT_FALSE(k.IsDead(3));
  EXPECT_FALSE(k.OnPong(1, 1300, &rtt));   // answered twice
  EXPECT_FALSE(k.OnPong(77, 1300, &rtt));  // never sent
  EXPECT_EQ(k.pongs(), 1u);
  // A send time not below now (clock wrap) counts but gives no sample.
  k.OnPingSent(5000);
  EXPECT_TRUE(k.OnPong(3, 4000, &rtt));
  EXPECT_EQ(rtt, 0u);
  // 256 more unanswered pings wrap the ids; the old times are overwritten.
  for (int i = 0; i < 256; ++i) k.OnPingSent(static_cast<uint32_t>(i));
  EXPECT_TRUE(k.IsDead(3));
  EXPECT_EQ(k.pings(), 260u);
}

TEST_F(ZqpSessionCore, RttStatsFirstAndLaterSamples) {
  RttStats r;
  r.Update(0);
  EXPECT_EQ(r.count, 0u);
  r.Update(40000);
  EXPECT_EQ(r.smoothed, 40000u);
  EXPECT_EQ(r.var, 20000u);
  r.Update(80000);
  EXPECT_EQ(r.var, (40000u + 3 * 20000u) / 4);
  EXPECT_EQ(r.smoothed, (80000u + 7 * 40000u) / 8);
  EXPECT_EQ(r.min, 40000u);
  EXPECT_EQ(r.max, 80000u);
  EXPECT_EQ(r.avg, 60000u);
  EXPECT_EQ(r.init, 40000u);
  EXPECT_EQ(r.latest, 80000u);
}

Address At(uint16_t port) { return Address(Ip::FromText("203.0.113.7"), port); }

TEST_F(ZqpSessionCore, PredictionWorkedExample) {
  SeededRandom rnd(7);
  PortPrediction p(rnd);
  p.AddSample(At(40000), 0);
  EXPECT_EQ(p.Predict("203.0.113.7", 0), 0);  // one sample: no prediction
  EXPECT_TRUE(p.PredictAll(0).empty());
  p.AddSample(At(40004), 100);
  p.AddSample(At(40008), 200);
  const PortLine& l = p.lines().at("203.0.113.7");
  EXPECT_EQ(l.samples, 2u);
  EXPECT_EQ(l.monotonic, 2u);
  EXPECT_EQ(l.step, 4);
  std::set<uint16_t> seen;
  for (int i = 0; i < 200; ++i) seen.insert(p.Predict("203.0.113.7", 300));
  EXPECT_EQ(seen, (std::set<uint16_t>{40009, 40010, 40011, 40012}));
  // A big jump resets the base and drops confidence to 66: random ports.
  p.AddSample(At(52000), 400);
  EXPECT_EQ(p.lines().at("203.0.113.7").port, 52000);
  SeededRandom same(99);
  PortPrediction q(same);
  SeededRandom expect(99);
  q.AddSample(At(40000), 0);
  q.AddSample(At(40004), 0);
  q.AddSample(At(40008), 0);
  q.AddSample(At(52000), 0);
  EXPECT_EQ(q.Predict("203.0.113.7", 0), static_cast<uint16_t>(1024 + expect.U16()));
  // Lines not fed for PtPredTo are gone.
  EXPECT_EQ(q.Predict("203.0.113.7", 3001), 0);
  EXPECT_TRUE(q.lines().empty());
}

TEST_F(ZqpSessionCore, PredictionRisesAndThreshold) {
  struct Case { uint16_t rise; uint64_t monotonic; };
  for (Case c : {Case{30, 1}, Case{31, 0}, Case{0, 0}}) {
    PortPrediction p;
    p.AddSample(At(1000), 0);
    p.AddSample(At(static_cast<uint16_t>(1000 + c.rise)), 0);
    EXPECT_EQ(p.lines().at("203.0.113.7").monotonic, c.monotonic) << c.rise;
    EXPECT_EQ(p.lines().at("203.0.113.7").step, c.monotonic ? c.rise : 0) << c.rise;
  }
  // Confidence exactly at the threshold: Predict stays near, PredictAll is random.
  Config::Instance().SetPtPredConfThresh(50);
  Config::Instance().SetPtPredMinPt(60000);
  SeededRandom rnd(3);
  PortPrediction p(rnd);
  p.AddSample(At(2000), 0);
  p.AddSample(At(2002), 0);  // monotonic
  p.AddSample(At(2001), 0);  // fall: samples 2, monotonic 1, 50 %
  SeededRandom expect(3);
  std::vector<Address> all = p.PredictAll(0);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].ip.ToText(), "203.0.113.7");
  EXPECT_EQ(all[0].port, static_cast<uint16_t>(60000 + expect.U16()));
  uint16_t near = p.Predict("203.0.113.7", 0);
  EXPECT_GE(near, 2002);
  EXPECT_LE(near, 2003);
}

TEST_F(ZqpSessionCore, PredictionStepZeroGivesNextPort) {
  Config::Instance().SetPtPredConfThresh(0);
  PortPrediction p;
  p.AddSample(At(5000), 0);
  p.AddSample(At(5000), 0);  // equal port: a sample, not a rise; step stays 0
  EXPECT_EQ(p.Predict("203.0.113.7", 0), 5001);
}

TEST_F(ZqpSessionCore, RateLimiterWindowsAndKeyBound) {
  RateLimiter r(2, 1000, 2);
  EXPECT_TRUE(r.Allow("a", 0));
  EXPECT_TRUE(r.Allow("a", 10));
  EXPECT_FALSE(r.Allow("a", 999));
  EXPECT_TRUE(r.Allow("a", 1000));
  EXPECT_TRUE(r.Allow("b", 1000));
  EXPECT_TRUE(r.Allow("c", 1001));  // evicts the oldest key
  EXPECT_TRUE(r.Allow("b", 1002));
}

}  // namespace
