// The tracker-cycle keys the "drip", "mdrip" and "river" sections share.
#include "quendix/src/core/config/tracker_cycle_config.h"

#include <gtest/gtest.h>

#include <string>

#include "quendix/src/core/config/drip_config.h"
#include "quendix/src/core/config/river_config.h"
#include "quendix/src/core/config/tests/config_test_helper.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace tracker_cycle_config_test {

// The defaults repeat those of TrackerCycleConfig, so an empty initializer in a case means that
// the section must leave all five fields untouched.
struct Want {
  int32_t tri = 1000;
  double tpt = 0.7;
  int32_t tmf = 3;
  int32_t tbc = 3;
  int32_t trim = 60000;
};

// Takes the shared base by reference, so the same check serves DripConfig and RiverConfig.
void ExpectCycle(const TrackerCycleConfig& c, const Want& w) {
  EXPECT_EQ(c.tracker_request_interval, w.tri);
  EXPECT_DOUBLE_EQ(c.tracker_peer_threshold, w.tpt);
  EXPECT_EQ(c.tracker_max_failed, w.tmf);
  EXPECT_EQ(c.tracker_backoff_count, w.tbc);
  EXPECT_EQ(c.tracker_request_interval_max, w.trim);
}

TEST(TrackerCycleConfig, EverySectionReadsTheKeysAlike) {
  // The cases cover fractions (1500.7 is stored as 1500), values the ranges refuse ("tri" 0 keeps
  // 1000), values they let through ("tmf" -2, "tbc" 0) and wrong types. With both "TRI" and "tri"
  // present the first one wins, because cJSON key lookup ignores case.
  struct Case {
    const char* json;
    Want want;
  } cases[] = {
      {R"({})", {}},
      {R"({"tri":1500.7,"tpt":0.5,"tmf":-2,"tbc":0,"trim":5000})", {1500, 0.5, -2, 0, 5000}},
      {R"({"tri":0,"tpt":0,"tbc":-1,"trim":0})", {}},
      {R"({"tri":-5,"tpt":-0.5,"trim":-1})", {}},
      {R"({"TRI":7,"tri":9})", {7, 0.7, 3, 3, 60000}},
      {R"({"tri":"7","tpt":true,"tmf":null})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Fresh objects in each round, so a value stored by one case can't hide a failure in the next.
    DripConfig drip("[t][drip]");
    test::ParseInto(&drip, c.json);
    ExpectCycle(drip, c.want);
    RiverConfig river("[t][river]");
    test::ParseInto(&river, c.json);
    ExpectCycle(river, c.want);
  }
}

// 1e400 is too large for a double and parses as infinity. Drip refuses it and keeps 0.7, while
// river stores it.
TEST(TrackerCycleConfig, InfiniteThresholdOnlyForRiver) {
  DripConfig drip("[t][drip]");
  test::ParseInto(&drip, R"({"tpt":1e400})");
  EXPECT_DOUBLE_EQ(drip.tracker_peer_threshold, 0.7);
  RiverConfig river("[t][river]");
  test::ParseInto(&river, R"({"tpt":1e400})");
  EXPECT_TRUE(river.tracker_peer_threshold > 1e300);
}

// Both documents list their keys in the reverse of the expected order, which shows that the log
// order comes from the parsing code and not from the JSON.
TEST(TrackerCycleConfig, DebugLinesInKeyOrderBeforeTheSectionsOwn) {
  test::LogCapture log;
  DripConfig drip("[t][drip]");
  test::ParseInto(&drip, R"({"csr":0.5,"trim":9,"trnp":true,"tbc":1,"tmf":2,"tpt":0.25,"tri":8})");
  RiverConfig river("[t][river]");
  test::ParseInto(&river, R"({"cpr":1,"csr":0.5,"trim":9,"tbc":1,"tmf":2,"tpt":0.25,"tri":8})");
  const char* order[] = {
      "[t][drip] tracker_request_interval = 8",      "[t][drip] tracker_peer_threshold = 0.25",
      "[t][drip] tracker_max_failed = 2",            "[t][drip] tracker_backoff_count = 1",
      "[t][drip] tracker_request_interval_max = 9",  "[t][drip] tracker_request_need_peer = true",
      "[t][drip] connect_success_ratio = 0.50",      "[t][river] tracker_request_interval = 8",
      "[t][river] tracker_peer_threshold = 0.25",    "[t][river] tracker_max_failed = 2",
      "[t][river] tracker_backoff_count = 1",        "[t][river] tracker_request_interval_max = 9",
      "[t][river] connect_success_ratio = 0.50",     "[t][river] connect_peers_ratio = 1.00",
  };
  // The search position moves just past each hit, so a line passes only if it comes after the one
  // before it. A missing line leaves the position alone, and the remaining lines are still
  // checked.
  int at = 0;
  for (const char* line : order) {
    SCOPED_TRACE(line);
    const int found = log.Find(line, at);
    EXPECT_GE(found, at);
    if (found >= 0) at = found + 1;
  }
}

}  // namespace tracker_cycle_config_test
}  // namespace zq
