// RateMeter sampling and the "ti" record of StatsTaskInfo.
#include "quendix/src/core/stats/stats_task_info.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/stats/rate_meter.h"
#include "quendix/src/core/stats/tests/stats_test_helper.h"

namespace zq {
namespace {

using stats_test::FakeClock;
using stats_test::JsonPtr;
using stats_test::Keys;
using stats_test::Num;
using stats_test::Parse;
using stats_test::Str;

// Exercises RateMeter alone, then the record StatsTaskInfo renders from its meters, on a FakeClock
// so that expected rates are exact arithmetic. The first test replays tables of add-and-sample
// steps. The others feed bytes per source through AddDownloadBytes, move the clock, sample through
// UpdateRates or the timer, and read the JSON from ToJson. Rendering also ends the reporting
// period, so the order of these calls decides the figures.
TEST(RateMeter, SamplesOnlyAfterTheIntervalAndKeepsRecentFive) {
  struct Step {
    uint64_t at_ms;
    uint64_t add;  // bytes added before sampling
    uint64_t want_last;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Max and min span the whole run, the average only five samples: in the six-sample case 1000
    // has left the average, (2000 + 3000 + 4000 + 5000 + 6000) / 5 = 4000, yet stays the minimum.
    // Zero samples count in the average: (0 + 1000 + 0) / 3 = 333.
    uint64_t want_max, want_min, want_avg;
  };
  const Case cases[] = {
      // The first bytes start the period: 499 ms later nothing is sampled
      // and the bytes stay; at 500 ms they all count.
      {"interval edge", {{1000, 1000, 0}, {1499, 0, 0}, {1500, 0, 2000}}, 2000, 2000, 2000},
      {"a zero first sample gives way to the next non-zero",
       {{1000, 0, 0}, {1500, 0, 0}, {2000, 500, 1000}, {2500, 0, 0}},
       1000, 1000, 333},
      {"zero after a non-zero min leaves it",
       {{1000, 100, 0}, {1500, 0, 200}, {2000, 0, 0}, {2500, 50, 100}},
       200, 100, 100},
      {"average covers the last five of six",
       {{1000, 500, 0},
        {1500, 0, 1000},
        {2000, 1000, 2000},
        {2500, 1500, 3000},
        {3000, 2000, 4000},
        {3500, 2500, 5000},
        {4000, 3000, 6000}},
       6000, 1000, 4000},
      {"a late sample divides by the real time", {{1000, 3000, 0}, {4000, 0, 1000}}, 1000, 1000,
       1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    RateMeter meter(clock.fn());
    for (const Step& s : c.steps) {
      clock.now_ms = s.at_ms;
      if (s.add != 0) meter.AddBytes(s.add);
      EXPECT_EQ(meter.Sample(), s.want_last) << "at " << s.at_ms;
    }
    EXPECT_EQ(meter.GetMax(), c.want_max);
    EXPECT_EQ(meter.GetMin(), c.want_min);
    EXPECT_EQ(meter.GetAverage(), c.want_avg);
    meter.Reset();
    EXPECT_EQ(meter.GetMax(), 0u);
    EXPECT_EQ(meter.GetMin(), 0u);
    EXPECT_EQ(meter.GetAverage(), 0u);
    EXPECT_EQ(meter.GetLast(), 0u);
    // Reset starts the next period at once.
    meter.AddBytes(100);
    // The clock still stands at the last step, so exactly 500 ms pass: 100 bytes give 200 per
    // second.
    clock.now_ms += 500;
    EXPECT_EQ(meter.Sample(), 200u);
  }
}

class StatsTaskInfoTest : public stats_test::RecordingTest<StatsTaskInfo::kKind> {};

TEST_F(StatsTaskInfoTest, KeysInOrderAndBytesBySource) {
  Platform& platform = Platform::Instance();
  // Platform is shared state: the old group goes back right after rendering, before an ASSERT can
  // leave the test early.
  std::string saved_group = platform.server_group_;
  platform.server_group_ = "g1";
  FakeClock clock;
  StatsTaskInfo info(context_.get(), "http://h.example/f.bin");
  info.set_clock(clock.fn());
  info.info_ = "{\"k\":1}";
  info.SetRange(100, 199, 5000);
  info.SetTaskType(11);
  info.SetError(-4, 3);
  info.start_count_ = 1;
  struct Add {
    uint64_t bytes;
    int source;
  };
  // Each amount doubles the one before, so a sum shows its sources: dc 30 = 10 + 20 (sources 0 and
  // 7), dskj 1120 = 160 + 320 + 640 (6, 2 and 1).
  for (Add a : {Add{10, 0}, Add{20, 7}, Add{40, 3}, Add{80, 5}, Add{160, 6}, Add{320, 2},
                Add{640, 1}}) {
    info.AddDownloadBytes(a.bytes, a.source);
  }
  clock.now_ms += 500;
  info.UpdateRates();
  // Too short for another sample: the rates stay those of UpdateRates while td grows to 600.
  clock.now_ms += 100;
  ReportRecord out = info.ToJson();
  platform.server_group_ = saved_group;
  EXPECT_EQ(out.kind, 2);
  EXPECT_EQ(info.Kind(), 2);
  JsonPtr json = Parse(out.payload);
  ASSERT_TRUE(json) << out.payload;
  const std::vector<std::string> want_keys = {
      "act", "v",   "splat", "pi",  "nt",  "nat6",  "nat",   "upts", "u",   "fs",
      "so",  "eo",  "dl",    "dc",  "dskj", "dsdk", "us",    "mtr",  "atr", "mcr",
      "acr", "msr", "avr",   "msdkr", "asdkr", "mur", "aur", "ec",   "ts",  "tt",
      "rc",  "td",  "info",  "scg"};
  EXPECT_EQ(Keys(json.get()), want_keys);
  EXPECT_EQ(Str(json.get(), "act"), "ti");
  EXPECT_EQ(Str(json.get(), "splat"), "win");
  EXPECT_EQ(Str(json.get(), "scg"), "g1");
  EXPECT_EQ(Str(json.get(), "info"), "{\"k\":1}");
  // One 500 ms sample makes each rate twice its bytes, with maximum and average equal: mtr is 2 *
  // 1270 = 2540 over all sources, mcr 2 * 30, msr 2 * 1120.
  const std::map<std::string, double> want = {
      {"fs", 5000}, {"so", 100},  {"eo", 199},  {"dc", 30},     {"dsdk", 40},  {"dl", 80},
      {"dskj", 1120}, {"mtr", 2540}, {"atr", 2540}, {"mcr", 60}, {"acr", 60},  {"msr", 2240},
      {"avr", 2240}, {"ec", -4},  {"ts", 3},    {"tt", 11},     {"rc", 1},     {"td", 600}};
  for (const auto& w : want) EXPECT_EQ(Num(json.get(), w.first.c_str()), w.second) << w.first;
}

TEST_F(StatsTaskInfoTest, ReportResetsPerRequestFiguresOnly) {
  FakeClock clock;
  StatsTaskInfo info(context_.get(), "http://h.example/f.bin");
  info.set_clock(clock.fn());
  info.SetRange(5, 10, 777);
  info.SetTaskType(11);
  info.SetError(-16, 1);
  info.us_ = 1;
  info.msdkr_ = 2;
  info.asdkr_ = 3;
  info.mur_ = 4;
  info.aur_ = 5;
  info.start_count_ = 4;
  info.info_ = "{}";
  info.AddDownloadBytes(1000, 0);
  clock.now_ms += 700;
  info.UpdateRates();
  JsonPtr first = Parse(info.ToJson().payload);
  EXPECT_EQ(Num(first.get(), "td"), 700);
  // 1000 bytes over 700 ms are 1428.57 per second; the fraction is dropped.
  EXPECT_EQ(Num(first.get(), "mcr"), 1428);
  // The first rendering restarted the measured time, so the second td is 300, not 1000.
  clock.now_ms += 300;
  JsonPtr second = Parse(info.ToJson().payload);
  ASSERT_TRUE(second);
  // A cleared tt is -1 rather than 0, and msdkr survives although asdkr is cleared.
  const std::map<std::string, double> want = {
      {"so", 0},  {"eo", 0},  {"tt", -1},  {"fs", 777}, {"msdkr", 2}, {"rc", 4}, {"us", 0},
      {"asdkr", 0}, {"mur", 0}, {"aur", 0}, {"ec", 0},   {"ts", 0},    {"dc", 0}, {"mcr", 0},
      {"acr", 0}, {"mtr", 0}, {"td", 300}};
  for (const auto& w : want) EXPECT_EQ(Num(second.get(), w.first.c_str()), w.second) << w.first;
  EXPECT_EQ(Str(second.get(), "info"), "{}");  // the plain record keeps its info
}

TEST_F(StatsTaskInfoTest, UpdateTimerSamplesUntilTheReport) {
  FakeClock clock;
  StatsTaskInfo info(context_.get(), "http://h.example/f.bin");
  info.set_clock(clock.fn());
  info.AddDownloadBytes(1000, 0);
  clock.now_ms += 500;
  info.Start(10, 10);
  EXPECT_TRUE(info.update_timer_active());
  // The timer fires in the loop's real time while the fake clock stands still: one tick samples
  // 1000 bytes over 500 ms, and later ticks see no time pass, so the rates stay 2000.
  ASSERT_TRUE(loop_.RunUntil([&] { return info.max_cdn_rate_ != 0; }, 3000));
  EXPECT_EQ(info.max_cdn_rate_, 2000u);
  EXPECT_EQ(info.avg_total_rate_, 2000u);
  // Rendering samples once more (the timer runs), then stops the timer.
  info.AddDownloadBytes(4000, 2);
  // The loop does not run before ToJson, so no tick can take this sample; 4000 bytes over 500 ms
  // give 8000 from the rendering itself.
  clock.now_ms += 500;
  JsonPtr json = Parse(info.ToJson().payload);
  EXPECT_EQ(Num(json.get(), "msr"), 8000);
  EXPECT_FALSE(info.update_timer_active());
  // Idle after the report: no sampling, "mtr" stays 0.
  info.AddDownloadBytes(4000, 0);
  clock.now_ms += 500;
  // Gives a timer left active the chance to fire while bytes wait and 500 ms have passed.
  loop_.RunFor(50);
  EXPECT_EQ(info.max_total_rate_, 0u);
  EXPECT_EQ(Num(Parse(info.ToJson().payload).get(), "mtr"), 0);
}

}  // namespace
}  // namespace zq
