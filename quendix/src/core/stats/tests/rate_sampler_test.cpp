// The rate sampler in virtual time: CDN and task averages with their size
// and count limits, per-host rates with eviction and the sweep, and the
// estimate for hosts never sampled.
#include "quendix/src/core/stats/rate_sampler.h"

#include <cjson/cJSON.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quendix/src/core/config/rate_sampler_config.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

class RateSamplerTest : public ::testing::Test {
 protected:
  void SetUp() override { RateSamplerConfig::ResetToDefaults(); }
  void TearDown() override { RateSamplerConfig::ResetToDefaults(); }
  std::unique_ptr<RateSampler> Make() {
    return std::make_unique<RateSampler>(nullptr, [this] { return now_ms_; });
  }
  uint64_t now_ms_ = 1000000;
};

TEST_F(RateSamplerTest, PeerRateTable) {
  auto s = Make();
  s->AddSample("h1", 5000, 0);
  struct Case {
    const char* name;
    std::string host;
    int type;
    uint64_t want;
  };
  const Case cases[] = {
      {"empty host", "", 0, 0},
      {"sampled host", "h1", 2, 5000},
      {"unsampled host", "h2", 0, 3145728},
      {"unsampled tracker peer", "h2", 2, 3145728u * 80 / 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(s->GetPeerRate(c.host, c.type), c.want);
  }
  // An estimate above 42.9 MB/s does not wrap.
  RateSamplerConfig::estimate_speed = 100000000;
  EXPECT_EQ(s->GetPeerRate("h2", 2), 80000000u);
  EXPECT_EQ(s->GetPeerRate("h2", 0), 100000000u);
}

TEST_F(RateSamplerTest, CdnSamplesSizeCountExpiryAndLogs) {
  test::LogCapture log(lm::kDebug, "%v");
  auto s = Make();
  s->AddSample("CDN", 1024000, 102399);
  EXPECT_EQ(s->cdn_sample_count(), 0u);
  EXPECT_EQ(log.Count("download size 102399 lower than 102400, do not calc avg speed."), 1);
  s->AddSample("CDN", 1024000, 102400);
  EXPECT_EQ(s->GetCdnAvgSpeed(), 1024000u);
  EXPECT_EQ(log.Count("set global cdn speed, 1000.00 KB/s"), 1);
  EXPECT_EQ(log.Count("global cdn avg speed changed, now: 1000.00 KB/s"), 1);
  s->AddSample("CDN", 1024000, 200000);  // same mean: no change line
  EXPECT_EQ(log.Count("global cdn avg speed changed"), 1);
  // "cdn" and "Task" are host names.
  s->AddSample("cdn", 1, 0);
  s->AddSample("Task", 1, 0);
  EXPECT_EQ(s->peer_count(), 2u);
  EXPECT_EQ(s->cdn_sample_count(), 2u);
  // Eleven samples within a minute: the average at the 11th covers all 11,
  // then the oldest goes.
  auto t = Make();
  for (int i = 1; i <= 10; ++i) t->AddSample("CDN", 1000, 200000);
  t->AddSample("CDN", 12000, 200000);
  EXPECT_EQ(t->cdn_sample_count(), 10u);
  EXPECT_EQ(log.Count("global cdn avg speed changed, now: " + std::to_string(2000.0 / 1024).substr(0, 4)), 1);
  EXPECT_EQ(t->GetCdnAvgSpeed(), (9 * 1000 + 12000) / 10u);
  // Past "csct" nothing counts: the average falls to 0, logged once.
  now_ms_ += 60001;
  int before = log.Count("global cdn avg speed changed, now: 0.00 KB/s");
  EXPECT_EQ(t->GetCdnAvgSpeed(), 0u);
  EXPECT_EQ(t->GetCdnAvgSpeed(), 0u);
  EXPECT_EQ(log.Count("global cdn avg speed changed, now: 0.00 KB/s"), before + 1);
  // The task store works alike under "TASK".
  t->AddSample("TASK", 2048, 102400);
  EXPECT_EQ(t->GetTaskAvgSpeed(), 2048u);
  EXPECT_EQ(log.Count("set global task speed, 2.00 KB/s"), 1);
}

TEST_F(RateSamplerTest, HostEvictionAndSweep) {
  auto s = Make();
  for (int i = 0; i < 300; ++i) {
    s->AddSample("h" + std::to_string(i), 10, 0);
    now_ms_ += 1;
  }
  s->AddSample("h0", 20, 0);  // resampled: now the newest; the map does not grow
  EXPECT_EQ(s->peer_count(), 300u);
  s->AddSample("h300", 10, 0);  // the 301st host evicts the one sampled longest ago
  EXPECT_EQ(s->peer_count(), 300u);
  EXPECT_FALSE(s->HasPeer("h1"));
  EXPECT_TRUE(s->HasPeer("h0"));
  // An expired entry answers until the sweep, the estimate after it.
  now_ms_ += 3600000;
  EXPECT_EQ(s->GetPeerRate("h2", 0), 10u);
  s->RemoveExpiredPeers();
  EXPECT_EQ(s->GetPeerRate("h2", 0), 3145728u);
  EXPECT_TRUE(s->HasPeer("h300")) << "expires exactly now: kept";
  EXPECT_EQ(s->peer_count(), 2u);
}

TEST_F(RateSamplerTest, ConfigTakesPositiveNumbersOnly) {
  test::LogCapture log(lm::kDebug, "%v");
  cJSON* rsr = cJSON_Parse(R"({"CI":1500,"es":-5,"et":0,"sw":1.9,"ss":"7","cscc":3,"tsct":5e9})");
  RateSamplerConfig::Parse(rsr);
  cJSON_Delete(rsr);
  EXPECT_EQ(RateSamplerConfig::check_interval, 1500u);
  EXPECT_EQ(RateSamplerConfig::estimate_speed, 3145728u);
  EXPECT_EQ(RateSamplerConfig::expire_timeout, 3600000u);
  EXPECT_EQ(RateSamplerConfig::skj_weight, 1u);
  EXPECT_EQ(RateSamplerConfig::sample_size, 300u);
  EXPECT_EQ(RateSamplerConfig::cdn_speed_calculate_count, 3u);
  EXPECT_EQ(RateSamplerConfig::task_speed_calculate_timeout, 2147483647u);  // clamped
  EXPECT_EQ(log.Count("[RateSamplerConfig] "), 4);
  EXPECT_EQ(log.Count("[RateSamplerConfig] check_interval = 1500"), 1);
  EXPECT_EQ(log.Count("[RateSamplerConfig] skj_weight = 1"), 1);
  EXPECT_EQ(log.Count("[RateSamplerConfig] cdn_speed_calculate_count = 3"), 1);
  EXPECT_EQ(log.Count("[RateSamplerConfig] task_speed_calculate_timeout = 2147483647"), 1);
}

}  // namespace
}  // namespace zq
