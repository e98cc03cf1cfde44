// The "rpt" section onto fresh defaults: accepted values, refused types and
// ranges, the sample configuration and the user group.
#include "quendix/src/core/report/report_config.h"

#include <cjson/cJSON.h>
#include <xxhash.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/tests/config_test_helper.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using test::LogCapture;
using test::ParseInto;

// Swaps the process-wide device id for the length of a scope. The user group is computed from that
// id, so a value left behind would change the results of later tests.
class DeviceId {
 public:
  // The old id is saved in the initializer list, before the body overwrites it.
  explicit DeviceId(const std::string& id) : saved_(Platform::Instance().device_id_) {
    Platform::Instance().device_id_ = id;
  }
  ~DeviceId() { Platform::Instance().device_id_ = saved_; }

 private:
  std::string saved_;
};

TEST(ReportConfig, DefaultsUseTlsAndTheSpecifiedValues) {
  ReportConfig c;
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(c.URL.rfind("https://", 0), 0u) << c.URL;
  EXPECT_NE(c.URL.find("/o_live_p2p_mobilesdk"), std::string::npos);
  EXPECT_EQ(c.EdgeScheduleURL.rfind("https://", 0), 0u);
  EXPECT_NE(c.EdgeScheduleURL.find("/schedule/node/list"), std::string::npos);
  EXPECT_EQ(c.DomainPrefix, "sdkgen");
  EXPECT_EQ(c.Interval, 3000u);
  EXPECT_EQ(c.Timeout, 5000u);
  EXPECT_EQ(c.MaxWorkers, 3u);
  EXPECT_EQ(c.MergeCount, 10u);
  EXPECT_EQ(c.MaxRecordCount, 50000u);
  EXPECT_TRUE(c.EnableEncrypt);
  EXPECT_TRUE(c.EnableCompress);
  // 16 bytes is the size of an AES-128 key and of the CBC initialization vector.
  EXPECT_EQ(c.UploadKey.size(), 16u);
  EXPECT_EQ(c.UploadIv.size(), 16u);
  // Fatal on purpose: the next line dereferences the pointer.
  ASSERT_NE(c.ClientConfig, nullptr);
  EXPECT_EQ(c.ClientConfig->tag(), "ReportConfig[HClient]");
  EXPECT_EQ(GetReportFileName(), "rfile");
  // No domain suffix in this system: the URL is used as configured.
  EXPECT_EQ(GetReportUrl(c), c.URL);
  // Prefix and suffix are joined as they are, with no dot between them: "sdkgen" and "cdn.example"
  // give the host sdkgencdn.example, while scheme and path stay.
  EXPECT_EQ(GetReportUrl(c, "cdn.example"), "https://sdkgencdn.example/o_live_p2p_mobilesdk");
}

struct Case {
  const char* name;
  const char* rpt;
  std::function<bool(const ReportConfig&)> want;
  const char* log;  // a line that must appear, or null
};

TEST(ReportConfig, ParseAcceptsRightTypesAndRangesOnly) {
  // Refused values show as the default still in place. Zero is not treated alike: "mc" takes it,
  // "fei" ignores it. Numbers may also be converted: 65553 is 65536 + 17, so its low 16 bits give
  // 17, and -1 becomes the largest 64-bit unsigned value. The "ucne" log line counts positions in
  // the source array, text and duplicates included, so the 2 is logged as element 3.
  const Case cases[] = {
      {"ui 999 refused", R"({"ui":999})", [](const ReportConfig& c) { return c.Interval == 3000; },
       "[ReportConfig] Interval is too small (999 < 1000), discard it."},
      {"ui 1000 accepted", R"({"ui":1000})", [](const ReportConfig& c) { return c.Interval == 1000; },
       "[ReportConfig] Interval = 1000"},
      {"ui as text refused", R"({"ui":"5000"})", [](const ReportConfig& c) { return c.Interval == 3000; },
       nullptr},
      {"uu empty ignored", R"({"uu":""})",
       [](const ReportConfig& c) { return c.URL == ReportConfig().URL; }, nullptr},
      {"uu number refused", R"({"uu":5})",
       [](const ReportConfig& c) { return c.URL == ReportConfig().URL; }, nullptr},
      {"uu set", R"({"uu":"https://r.example/x"})",
       [](const ReportConfig& c) { return c.URL == "https://r.example/x"; },
       "[ReportConfig] URL = https://r.example/x"},
      {"dp empty accepted", R"({"dp":""})", [](const ReportConfig& c) { return c.DomainPrefix.empty(); },
       "[Config] DomainPrefix = "},
      {"fei 0 ignored", R"({"fei":0})", [](const ReportConfig& c) { return c.FailReportInterval == 1000; },
       nullptr},
      {"ci negative ignored", R"({"ci":-5})", [](const ReportConfig& c) { return c.CheckInterval == 120000; },
       nullptr},
      {"mc 0 accepted", R"({"mc":0})", [](const ReportConfig& c) { return c.MergeCount == 0; },
       "[ReportConfig] MergeCount = 0"},
      {"mw negative ignored", R"({"mw":-1})", [](const ReportConfig& c) { return c.MaxWorkers == 3; },
       nullptr},
      {"ut, rc, rd", R"({"ut":700,"rc":3,"rd":250})",
       [](const ReportConfig& c) { return c.Timeout == 700 && c.RetryCount == 3 && c.RetryDelay == 250; },
       "[ReportConfig] RetryDelay = 250"},
      {"bools need JSON booleans", R"({"ee":false,"ec":0,"dhl":"false","ecr":true})",
       [](const ReportConfig& c) {
         // Only "ee" and "ecr" carry JSON booleans. The number 0 for "ec" and the text "false" for
         // "dhl" are refused, so both settings keep their default of true.
         return !c.EnableEncrypt && c.EnableCompress && c.DisableHTTPLog && c.EnableConnReuse;
       },
       "[ReportConfig] EnableEncrypt = false"},
      {"efr keeps low 16 bits", R"({"efr":65553})",
       [](const ReportConfig& c) { return c.EnableForceReport == 17; },
       "[ReportConfig] EnableForceReport = 17"},
      {"ucne numbers only, deduplicated", R"({"ucne":[9,"x",9,2]})",
       [](const ReportConfig& c) { return c.NoEdgeKinds == std::set<int32_t>{2, 9}; },
       "[ReportConfig] get conf dev[3]: 2"},
      {"ucne not an array", R"({"ucne":9})", [](const ReportConfig& c) { return c.NoEdgeKinds.empty(); },
       nullptr},
      {"lrt negative wraps", R"({"lrt":-1})",
       [](const ReportConfig& c) { return c.LocalReadTimout == UINT64_MAX; },
       "[ReportConfig] LocalReadTimout = 18446744073709551615"},
      {"eri and esu", R"({"eri":100,"esu":"https://e.example/s"})",
       [](const ReportConfig& c) { return c.EdgeRequestInterval == 100 && c.EdgeScheduleURL == "https://e.example/s"; },
       "[ReportConfig] EdgeRequestInterval = 100"},
      {"client not an object", R"({"client":1})",
       [](const ReportConfig& c) { return c.ClientConfig != nullptr; }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture and a new config for each case, so neither a log line nor a value from an
    // earlier case can satisfy this one.
    LogCapture log;
    ReportConfig config;
    ParseInto(&config, c.rpt);
    EXPECT_TRUE(c.want(config));
    if (c.log != nullptr) { EXPECT_GE(log.Find(c.log), 0) << c.log; }
  }
}

// All parses go into one object, since the point is what a later section does to an earlier set: a
// missing key keeps {4}, and an empty array clears it.
TEST(ReportConfig, UcneAbsentLeavesTheSetAndEmptyArrayEmptiesIt) {
  ReportConfig c;
  ParseInto(&c, R"({"ucne":[4]})");
  ParseInto(&c, R"({"ui":2000})");
  EXPECT_EQ(c.NoEdgeKinds, std::set<int32_t>{4});
  ParseInto(&c, R"({"ucne":[]})");
  EXPECT_TRUE(c.NoEdgeKinds.empty());
}

TEST(ReportConfig, SampleConfigurationIsReadByKindAndKeptWhenMissing) {
  ReportConfig c;
  LogCapture log;
  ParseInto(&c, R"({"rs":{"cy":3,"re":4,"ti":5,"co":6,"tr":7,"fb":8,"to":9,"ps":10,"hd":99}})");
  // Indexed by record kind. Kind 6 stays 0 although the section gives "hd" 99, kind 7 has no key,
  // and "to" and "ps" land on 8 and 9.
  const int want[kStatsKindCount] = {3, 4, 5, 6, 7, 8, 0, 0, 9, 10};
  for (int kind = 0; kind < kStatsKindCount; ++kind) {
    SCOPED_TRACE(kind);
    EXPECT_EQ(c.SampleCount(kind), want[kind]);
  }
  // Kinds just outside the table on either side give 0.
  EXPECT_EQ(c.SampleCount(-1), 0);
  EXPECT_EQ(c.SampleCount(10), 0);
  EXPECT_GE(log.Find("[ReportConfig] Sample type 0, sample count 3"), 0);
  EXPECT_GE(log.Find("[ReportConfig] parse report sample config : rs success"), 0);
  // No sample object: the counts stay.
  ParseInto(&c, R"({"ui":2000})");
  EXPECT_EQ(c.SampleCount(0), 3);
  EXPECT_GE(log.Find("[ReportConfig] parse report sample config : rs fail"), 0);
}

// Works out the expected group apart from the parser: XXH32 of the id with seed 0, modulo n, so
// the result lies in 0 to n - 1. n must not be 0.
uint32_t GroupOf(const std::string& id, uint32_t n) { return XXH32(id.data(), id.size(), 0) % n; }

TEST(ReportConfig, UserGroupPicksItsSampleConfigurationAndFallsBackToRs) {
  DeviceId device("device-42");
  const uint32_t group10 = GroupOf("device-42", 10);
  // Built from the computed group, so the test does not depend on which group the hash happens to
  // pick.
  const std::string key = "g_" + std::to_string(group10);
  {
    SCOPED_TRACE("group mapped to an existing object");
    ReportConfig c;
    LogCapture log;
    // Both objects are present with different counts, so 7 rather than 1 proves that the group's
    // own object was used.
    ParseInto(&c, R"({"gn":10,"rbgs":{")" + key + R"(":"rs2"},"rs":{"cy":1},"rs2":{"cy":7}})");
    EXPECT_EQ(c.UserGroup, group10);
    EXPECT_EQ(c.SampleCount(0), 7);
    EXPECT_GE(log.Find("[ReportConfig] current user group = " + key +
                       ", report sample config name by group set = rs2"),
              0);
  }
  {
    SCOPED_TRACE("group mapped to a missing object");
    ReportConfig c;
    LogCapture log;
    // The group names an object that the section does not hold; the count 2 can then come only
    // from "rs".
    ParseInto(&c, R"({"gn":10,"rbgs":{")" + key + R"(":"nope"},"rs":{"cy":2}})");
    EXPECT_EQ(c.SampleCount(0), 2);
    EXPECT_GE(log.Find("[ReportConfig] try parse report sample config fail: nope, now try parse config: rs"), 0);
  }
  {
    SCOPED_TRACE("group without an entry");
    ReportConfig c;
    LogCapture log;
    // Here the map is present but has no key for the group, which also leads to "rs", with a log
    // line of its own.
    ParseInto(&c, R"({"gn":10,"rbgs":{},"rs":{"cy":2}})");
    EXPECT_GE(log.Find("[ReportConfig] current user group = " + key + " not find config"), 0);
    EXPECT_EQ(c.SampleCount(0), 2);
  }
  {
    SCOPED_TRACE("recomputed only when gn changes");
    ReportConfig c;
    ParseInto(&c, R"({"gn":10})");
    EXPECT_EQ(c.UserGroup, group10);
    c.UserGroup = 12345;  // marks whether the next parse recomputes
    ParseInto(&c, R"({"gn":10})");
    // A remainder by 10 is at most 9, so 12345 surviving shows that nothing was recomputed.
    EXPECT_EQ(c.UserGroup, 12345u);
    ParseInto(&c, R"({"gn":7})");
    EXPECT_EQ(c.UserGroup, GroupOf("device-42", 7));
  }
}

TEST(ReportConfig, UserGroupWaitsForADeviceIdAndAGroupNumberChange) {
  // Declared outside the inner scope, because the second parse depends on the group number stored
  // by the first.
  ReportConfig c;
  {
    DeviceId device("");
    // With no device id the group stays 0, yet the number 10 is kept; the next parse therefore
    // sees no change and does not compute a group either.
    ParseInto(&c, R"({"gn":10})");
    EXPECT_EQ(c.UserGroup, 0u);
  }
  DeviceId device("device-42");
  LogCapture log;
  // Same GroupNumber with a known id: not computed, the lookup uses group 0.
  ParseInto(&c, R"({"gn":10,"rbgs":{"g_0":"rs0"},"rs0":{"cy":4}})");
  EXPECT_EQ(c.UserGroup, 0u);
  // The section has no "rs" object, so 4 can come only from the "g_0" entry.
  EXPECT_EQ(c.SampleCount(0), 4);
}

TEST(ReportConfig, GroupNumberZeroAlwaysUsesRs) {
  DeviceId device("device-42");
  ReportConfig c;
  // UserGroup is 0 by default and would match "g_0", so this entry is a decoy: with group number 0
  // the map is not consulted, and kind 9 ("ps") gets 3 from "rs" instead of 9 from "rs2".
  ParseInto(&c, R"({"gn":0,"rbgs":{"g_0":"rs2"},"rs":{"ps":3},"rs2":{"ps":9}})");
  EXPECT_EQ(c.SampleCount(9), 3);
}

}  // namespace
}  // namespace zq
