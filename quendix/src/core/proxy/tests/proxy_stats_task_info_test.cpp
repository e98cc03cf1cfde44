// The info object and the forced first report of ProxyStatsTaskInfo, the
// proxy tasks' "ti" record.
#include "quendix/src/core/proxy/proxy_stats_task_info.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quendix/src/core/base/context.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/stats/stats_task_info.h"
#include "quendix/src/core/stats/tests/stats_test_helper.h"

namespace zq {
namespace {

using stats_test::JsonPtr;
using stats_test::Keys;
using stats_test::Num;
using stats_test::Parse;
using stats_test::Str;

class StatsTaskInfoTest : public stats_test::RecordingTest<StatsTaskInfo::kKind> {};

TEST_F(StatsTaskInfoTest, ProxyInfoObjectInOrderThenNumbersThenStrings) {
  ProxyStatsTaskInfo info(context_.get(), "http://h.example/f.bin", "[PT 1]");
  EXPECT_EQ(info.Kind(), 2);
  info.start_count_ = 3;
  info.swarm_.cc = 11;
  info.swarm_.rc = 12;
  info.swarm_.pctotal = 7;
  info.swarm_.rcc = 1.5;
  info.swarm_.disorsrd = 9;
  info.SetInfoNumber("stuck", 2);
  info.SetInfoNumber("tt", static_cast<uint64_t>(int64_t{-1}));
  info.SetInfoNumber("stuck", 3);
  info.info_strings_["note"] = "x";
  JsonPtr json = Parse(info.BuildInfoJson());
  ASSERT_TRUE(json);
  const std::vector<std::string> want_keys = {
      "cc",       "rc",        "fcc",      "cro",      "rn",       "pctotal",   "pcconnected",
      "pcused",   "pcbackup",  "pcfired",  "pccompleted", "maxucd", "minucd",   "crshc",
      "crsuc",    "crsip",     "cmaxucd",  "cminucd",  "ccrshc",   "ccrsuc",    "ccrsip",
      "prmax",    "pravg",     "prsd",     "avgrecv",  "avgsend",  "sdrecv",    "sdsend",
      "rcc",      "riverarc",  "rivererc", "riverrsr", "riverhd",  "riverrtdr", "riverrtmi",
      "rccpd",    "rccpb",     "rccbwe",   "recvbwe",  "maxrecvbwe", "rttit",   "disormax",
      "disormin", "disorhc",   "disoruc",  "disorsrd", "stuck",    "tt",        "note"};
  EXPECT_EQ(Keys(json.get()), want_keys);
  EXPECT_EQ(Num(json.get(), "cc"), 11);
  EXPECT_EQ(Num(json.get(), "rc"), 12);
  EXPECT_EQ(Num(json.get(), "rn"), 3);
  EXPECT_EQ(Num(json.get(), "rcc"), 1.5);
  EXPECT_EQ(Num(json.get(), "stuck"), 3);
  EXPECT_EQ(Num(json.get(), "tt"), -1);
  EXPECT_EQ(Str(json.get(), "note"), "x");
  info.UpdateP2PStats(nullptr, 5);  // no task: nothing changes
  EXPECT_EQ(info.swarm_.pctotal, 7u);
}

// Owners name a task's figures by the kind of chunk task its mode makes:
// M-Drip for 3, River for 5, Drip for every other mode.
TEST(ProxyStatsTaskInfoMode, EveryModeButMDripAndRiverReportsDripFigures) {
  const struct {
    int p2p_mode, want;
  } cases[] = {{-1, 0}, {0, 0}, {2, 0}, {3, 3}, {4, 0}, {5, 5}, {6, 0}, {9, 0}};
  for (const auto& c : cases) EXPECT_EQ(ProxyStatsTaskInfo::StatsMode(c.p2p_mode), c.want) << c.p2p_mode;
}

TEST_F(StatsTaskInfoTest, ProxyReportIsForcedOnlyWhileStartedAtMostOnce) {
  ReportConfig& config = LocalStaticConfig<ReportConfig>::Instance();
  config.DisableSample = false;
  config.SampleCounts[kStatsKindTaskInfo] = 1000;  // keeps one record in 1000
  config.EnableForceReport = ReportConfig::kForceTaskInfo;
  ProxyStatsTaskInfo info(context_.get(), "http://h.example/f.bin", "[PT 1]");
  struct Case {
    int start_count;
    size_t want_reports;
  };
  const Case cases[] = {{1, 1}, {2, 1}, {0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start_count);
    info.start_count_ = c.start_count;
    info.swarm_.fcc = 42;
    info.SetInfoNumber("suc", 1);
    info.AddDownloadBytes(10, 0);
    info.Report();
    EXPECT_EQ(Reports().size(), c.want_reports);
    // Dropped or kept, the report clears the swarm figures, info and maps.
    EXPECT_EQ(info.swarm_.fcc, 0u);
    EXPECT_TRUE(info.info_.empty());
    EXPECT_TRUE(info.info_numbers_.empty());
    EXPECT_EQ(info.cdn_bytes_, 0u);
  }
  JsonPtr json = Parse(Reports().front());
  ASSERT_TRUE(json);
  EXPECT_EQ(Str(json.get(), "act"), "ti");
  EXPECT_EQ(Num(json.get(), "dc"), 10);
  JsonPtr inner = Parse(Str(json.get(), "info"));
  ASSERT_TRUE(inner);
  EXPECT_EQ(Num(inner.get(), "fcc"), 42);
  EXPECT_EQ(Num(inner.get(), "suc"), 1);
  EXPECT_EQ(Num(inner.get(), "rn"), 1);
}

}  // namespace
}  // namespace zq
