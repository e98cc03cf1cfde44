#include "quendix/src/core/tracker/tracker_cycle.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quendix/src/core/tests/log_capture.h"
#include "quendix/src/core/tracker/tracker_fcp.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace zq {
namespace tracker_cycle_test {

using test::LogCapture;

// A cycle on a recording timer and a clock the test sets: every start and
// stop lands in `calls`.
struct Rig {
  explicit Rig(const TrackerCycle::Options& options, TrackerCycleConfig c = {})
      : config(c), cycle(&config, options, [this] { return now_ms; }) {
    cycle.Bind("[T]", {[this](uint64_t delay, uint64_t period) {
                         calls.push_back("start " + std::to_string(delay) + "/" + std::to_string(period));
                       },
                       [this] { calls.push_back("stop"); }});
  }
  uint64_t now_ms = 50000;
  TrackerCycleConfig config;
  TrackerCycle cycle;
  std::vector<std::string> calls;
};

struct Named {
  const char* name;
  const TrackerCycle::Options* options;
};
const Named kPeriodic[] = {{"drip", &TrackerCycle::kDrip}, {"river", &TrackerCycle::kRiver}};

TEST(TrackerCycle, BackOffDoublesUpToTheCapAndRearmsTheTimer) {
  for (const Named& n : kPeriodic) {
    SCOPED_TRACE(n.name);
    TrackerCycleConfig c;
    c.tracker_request_interval = 1000;
    c.tracker_request_interval_max = 5000;
    Rig r(*n.options, c);
    EXPECT_EQ(r.cycle.interval_ms(), 1000u);
    r.cycle.Start();
    std::vector<uint32_t> seen;
    for (int i = 0; i < 4; ++i) {
      r.now_ms += 700 * i;  // each wait runs from its failure, whenever it comes
      EXPECT_TRUE(r.cycle.BackOffAfterError());
      seen.push_back(r.cycle.interval_ms());
    }
    EXPECT_EQ(seen, (std::vector<uint32_t>{2000, 4000, 5000, 5000}));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"start 0/1000", "stop", "start 2000/2000", "stop", "start 4000/4000",
                                                 "stop", "start 5000/5000", "stop", "start 5000/5000"}));
  }
}

TEST(TrackerCycle, BackOffTriggers) {
  struct Case {
    const char* name;
    int32_t tbc;
    uint32_t usable;
    bool after_answer, after_error;
  } cases[] = {
      {"fewer usable than the count", 3, 2, true, true},
      {"as many as the count", 3, 3, false, true},
      {"count 0 never backs off", 0, 0, false, false},
  };
  for (const Named& n : kPeriodic) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(n.name) + ": " + c.name);
      TrackerCycleConfig config;
      config.tracker_backoff_count = c.tbc;
      Rig r(*n.options, config);
      LogCapture log;
      EXPECT_EQ(r.cycle.BackOffAfterAnswer(c.usable), c.after_answer);
      EXPECT_EQ(log.Find("[T] after filter peers count: " + std::to_string(c.usable) + ", back off interval: 2000") >= 0,
                c.after_answer);
      EXPECT_EQ(r.cycle.BackOffAfterError(), c.after_error);
      EXPECT_EQ(log.Find("[T] tracker error back off interval: ") >= 0, c.after_error);
    }
  }
}

TEST(TrackerCycle, OnShortfallPacingNeverBacksOff) {
  Rig r(TrackerCycle::kMDrip);
  EXPECT_FALSE(r.cycle.BackOffAfterError());
  EXPECT_FALSE(r.cycle.BackOffAfterAnswer(0));
  EXPECT_EQ(r.cycle.interval_ms(), 1000u);
  EXPECT_TRUE(r.calls.empty());
}

TEST(TrackerCycle, OpenResetsTheIntervalOnlyForDrip) {
  struct Case {
    const char* name;
    const TrackerCycle::Options* options;
    uint32_t after_open;
  } cases[] = {{"drip", &TrackerCycle::kDrip, 1000}, {"river", &TrackerCycle::kRiver, 4000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(*c.options);
    r.cycle.BackOffAfterError();
    r.cycle.BackOffAfterError();
    r.cycle.OnOpen();
    EXPECT_EQ(r.cycle.interval_ms(), c.after_open);
  }
}

TEST(TrackerCycle, AsksOnlyWhenIdleAndShort) {
  struct Case {
    const char* name;
    const TrackerCycle::Options* options;
    const char* pool;
  } cases[] = {{"drip", &TrackerCycle::kDrip, "formal"}, {"river", &TrackerCycle::kRiver, "using"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(*c.options);
    LogCapture log;
    EXPECT_FALSE(r.cycle.CanAsk(true));
    EXPECT_GE(log.Find("[T] last tracker request not finish yet."), 0);
    EXPECT_TRUE(r.cycle.CanAsk(false));
    const TrackerCycle::Pools pools{1, 2, 3, 4};
    EXPECT_TRUE(r.cycle.WantsPeers(pools, 9, 10));
    const std::string counts = std::string(c.pool) + "=1 backup=2 prepare=3 unused=4";
    EXPECT_GE(log.Find("[T] " + counts + ", total_peers=9, expect peers = 10"), 0);
    EXPECT_LT(log.Find("skip new tracker request."), 0);
    EXPECT_FALSE(r.cycle.WantsPeers(pools, 10, 10));
    EXPECT_GE(log.Find("[T] enough peers (" + counts + "), skip new tracker request."), 0);
    EXPECT_TRUE(r.calls.empty());
  }
}

TEST(TrackerCycle, PeerCountVerdictKeepsItsRun) {
  struct Step {
    uint32_t total;
    int32_t want;
    uint32_t failed;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // expect 10, "tpt" 0.5, "tmf" 3
  } cases[] = {
      {"third short answer fails", {{6, 0, 1}, {6, 0, 2}, {6, -1, 3}}},
      {"below the share fails at once", {{4, -1, 0}}},
      {"enough resets the run", {{6, 0, 1}, {6, 0, 2}, {10, 0, 0}, {6, 0, 1}}},
  };
  for (const Named& n : kPeriodic) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(n.name) + ": " + c.name);
      TrackerCycleConfig config;
      config.tracker_peer_threshold = 0.5;
      Rig r(*n.options, config);
      for (const Step& s : c.steps) {
        EXPECT_EQ(r.cycle.CheckPeerCount(s.total, 10), s.want);
        EXPECT_EQ(r.cycle.failed_count(), s.failed);
      }
    }
  }
}

TEST(TrackerCycle, FileIndexByTrackerMode) {
  struct Case {
    const char* name;
    const TrackerCycle::Options* options;
    int32_t mode;
    const char* index;
    const char* want;
  } cases[] = {
      {"drip mode 2", &TrackerCycle::kDrip, 2, "idx", "idx"},
      {"drip mode 4", &TrackerCycle::kDrip, 4, "idx", "idx"},
      {"drip mode 2 unknown index", &TrackerCycle::kDrip, 2, "", ""},
      {"drip mode 1", &TrackerCycle::kDrip, 1, "idx", "-"},
      {"mdrip mode 2", &TrackerCycle::kMDrip, 2, "idx", "idx"},
      {"mdrip mode 2 unknown index", &TrackerCycle::kMDrip, 2, "", ""},
      {"mdrip mode 4", &TrackerCycle::kMDrip, 4, "idx", "-"},
      {"river mode 2", &TrackerCycle::kRiver, 2, "idx", "idx"},
      {"river mode 2 unknown index names the task", &TrackerCycle::kRiver, 2, "", "task"},
      {"river mode 4", &TrackerCycle::kRiver, 4, "idx", "-"},
      {"negative mode", &TrackerCycle::kDrip, -1, "idx", "-"},
      {"mode past the mask", &TrackerCycle::kDrip, 40, "idx", "-"},
  };
  TrackerManager manager(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(*c.options);
    TrackerFCP t(&manager, "[T]");
    t.file_index_ = "-";
    r.cycle.SetFileIndex(t, c.mode, c.index, "task");
    EXPECT_EQ(t.file_index_, c.want);
  }
}

TEST(TrackerCycle, ShortfallAsksWithinItsBudget) {
  struct Case {
    const char* name;
    uint64_t requests, shortfalls;
    int64_t limit, threshold;
    TrackerCycle::ShortfallStep want;
    std::vector<std::string> calls;
  } cases[] = {
      {"asks on the next turn", 0, 1, 100, 2, TrackerCycle::ShortfallStep::kAsk, {"start 0/0"}},
      {"gives up after short answers", 5, 2, 100, 2, TrackerCycle::ShortfallStep::kGiveUp, {}},
      {"budget spent stops the timer", 100, 0, 100, 2, TrackerCycle::ShortfallStep::kBudgetSpent, {"stop"}},
      {"negative limit is no limit", 1000, 0, -1, 2, TrackerCycle::ShortfallStep::kAsk, {"start 0/0"}},
      {"negative threshold never gives up", 0, 1000, 100, -1, TrackerCycle::ShortfallStep::kAsk, {"start 0/0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(TrackerCycle::kMDrip);
    r.cycle.SetCountsForTest(c.requests, c.shortfalls);
    EXPECT_EQ(r.cycle.OnShortfall({c.limit, c.threshold}), c.want);
    EXPECT_EQ(r.calls, c.calls);
  }
  Rig r(TrackerCycle::kMDrip);
  r.cycle.OnRequestStarted();
  r.cycle.OnRequestStarted();
  EXPECT_EQ(r.cycle.requests(), 2u);
  EXPECT_EQ(r.cycle.OnShortfall({2, 2}), TrackerCycle::ShortfallStep::kBudgetSpent);
}

TEST(TrackerCycle, SupplyVerdictCountsShortAnswersInARow) {
  Rig r(TrackerCycle::kMDrip);
  LogCapture log;
  struct Step {
    uint64_t total;
    TrackerCycle::Supply want;
    uint64_t shortfalls;
    const char* line;
  } steps[] = {
      {5, TrackerCycle::Supply::kShort, 1, "[T] failed to recruit enough[5 vs 8] peers for 1 consecutive times"},
      {6, TrackerCycle::Supply::kShort, 2, "[T] failed to recruit enough[6 vs 8] peers for 2 consecutive times"},
      {3, TrackerCycle::Supply::kBelowMinimum, 2, "[T] failed to recruit peers for minimum service[3 < 4]"},
      {8, TrackerCycle::Supply::kEnough, 0, "[T] has recruited enough peers"},
      {7, TrackerCycle::Supply::kShort, 1, "[T] failed to recruit enough[7 vs 8] peers for 1 consecutive times"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.total);
    EXPECT_EQ(r.cycle.JudgeSupply(s.total, 4, 8), s.want);
    EXPECT_EQ(r.cycle.shortfalls(), s.shortfalls);
    EXPECT_GE(log.Find(s.line), 0);
  }
  EXPECT_TRUE(r.calls.empty());
}

}  // namespace tracker_cycle_test
}  // namespace zq
