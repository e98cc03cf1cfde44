// The info object and the forced first report of ProxyStatsTaskInfo, the
// proxy tasks' "ti" record.
#include "quendix/src/core/proxy/proxy_stats_task_info.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/platform.h"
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

// Binds the shared recording fixture to the task-info kind; the tests take context_ and the list
// of captured Reports() from it.
class StatsTaskInfoTest : public stats_test::RecordingTest<StatsTaskInfo::kKind> {};

TEST_F(StatsTaskInfoTest, ProxyInfoObjectInOrderThenNumbersThenStrings) {
  ProxyStatsTaskInfo info(context_.get(), "http://h.example/f.bin", "[PT 1]");
  EXPECT_EQ(info.Kind(), 2);
  // Comes out as "rn" in the info object, apart from swarm_.rc, which prints as "rc".
  info.start_count_ = 3;
  info.swarm_.cc = 11;
  info.swarm_.rc = 12;
  info.swarm_.pctotal = 7;
  info.swarm_.rcc = 1.5;
  info.swarm_.disorsrd = 9;
  // Set again two lines down: the later value replaces the earlier one, so "stuck" must appear
  // once, with 3.
  info.SetInfoNumber("stuck", 2);
  // Numbers are stored unsigned. -1 wraps to 2^64 - 1 here and must be printed as -1 again.
  info.SetInfoNumber("tt", static_cast<uint64_t>(int64_t{-1}));
  info.SetInfoNumber("stuck", 3);
  info.info_strings_["note"] = "x";
  JsonPtr json = Parse(info.BuildInfoJson());
  ASSERT_TRUE(json);
  // The swarm figures have a fixed order. Extra numbers follow, then extra strings, which is why
  // "note" comes last although it sorts before "stuck". Comparing whole lists also catches a
  // missing, added or doubled key.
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
  // Covers values on both sides of 3 and 5, a negative one and one well above them, so that the
  // fallback to 0 is seen for unknown modes too.
  const struct {
    int p2p_mode, want;
  } cases[] = {{-1, 0}, {0, 0}, {2, 0}, {3, 3}, {4, 0}, {5, 5}, {6, 0}, {9, 0}};
  for (const auto& c : cases) EXPECT_EQ(ProxyStatsTaskInfo::StatsMode(c.p2p_mode), c.want) << c.p2p_mode;
}

TEST_F(StatsTaskInfoTest, ProxyReportIsForcedOnlyWhileStartedAtMostOnce) {
  ReportConfig& config = LocalStaticConfig<ReportConfig>::Instance();
  config.DisableSample = false;
  config.SampleCounts[kStatsKindTaskInfo] = 1000;  // keeps one record in 1000
  // Forcing is turned on for this record kind, so a record that sampling would drop can still go
  // out.
  config.EnableForceReport = ReportConfig::kForceTaskInfo;
  ProxyStatsTaskInfo info(context_.get(), "http://h.example/f.bin", "[PT 1]");
  struct Case {
    int start_count;
    size_t want_reports;
  };
  // want_reports is a running total, as the captured list is not emptied between cases: a start
  // count of 1 sends the first record, 2 adds none, and 0 adds the second. One info object serves
  // all three, so what decides is the start count and not whether the object has reported before.
  const Case cases[] = {{1, 1}, {2, 1}, {0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start_count);
    info.start_count_ = c.start_count;
    // Filled anew on each pass, because the Report of the pass before has cleared it.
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
  // The first captured record belongs to the case with start count 1, hence "rn" is 1 below.
  JsonPtr json = Parse(Reports().front());
  ASSERT_TRUE(json);
  EXPECT_EQ(Str(json.get(), "act"), "ti");
  EXPECT_EQ(Num(json.get(), "dc"), 10);
  // "info" is a string that itself holds JSON, so it needs a second parse.
  JsonPtr inner = Parse(Str(json.get(), "info"));
  ASSERT_TRUE(inner);
  EXPECT_EQ(Num(inner.get(), "fcc"), 42);
  EXPECT_EQ(Num(inner.get(), "suc"), 1);
  EXPECT_EQ(Num(inner.get(), "rn"), 1);
}

// The "ti" record at a task's end, byte for byte as the cJSON tree printed
// it (recorded), its wall-clock "upts" aside.
TEST_F(StatsTaskInfoTest, ProxyRecordBytesAsRecorded) {
  // `fill` sets up the record and `want` is the full text expected, with the time stamp set to 0.
  struct Case {
    const char* name;
    const char* url;
    const char* device_id;
    const char* group;
    std::function<void(ProxyStatsTaskInfo&)> fill;
    const char* want;
  };
  // Adjacent literals join into one string, and the cuts fall at a fixed width, even inside a key.
  // Quotes in the info object are escaped once for being nested in a string; quotes inside its own
  // values are escaped again. The empty case shows the defaults, such as -1 for "so", "eo" and
  // "tt", and has no "scg" because its group is empty.
  const std::vector<Case> cases = {
      {"empty", "http://h.example/f.bin", "dev-1", "", [](ProxyStatsTaskInfo&) {},
       R"J({"act":"ti","v":"rv_3.0.36.7","splat":"win","pi":"dev-1","nt":0,"nat6":0,"nat":0,"upts)J"
       R"J(":0,"u":"http://h.example/f.bin","fs":0,"so":-1,"eo":-1,"dl":0,"dc":0,"dskj":0,"dsdk":)J"
       R"J(0,"us":0,"mtr":0,"atr":0,"mcr":0,"acr":0,"msr":0,"avr":0,"msdkr":0,"asdkr":0,"mur":0,")J"
       R"J(aur":0,"ec":0,"ts":0,"tt":-1,"rc":0,"td":1500,"info":"{\"cc\":0,\"rc\":0,\"fcc\":0,\"c)J"
       R"J(ro\":0,\"rn\":0,\"pctotal\":0,\"pcconnected\":0,\"pcused\":0,\"pcbackup\":0,\"pcfired\)J"
       R"J(":0,\"pccompleted\":0,\"maxucd\":0,\"minucd\":0,\"crshc\":0,\"crsuc\":0,\"crsip\":0,\")J"
       R"J(cmaxucd\":0,\"cminucd\":0,\"ccrshc\":0,\"ccrsuc\":0,\"ccrsip\":0,\"prmax\":0,\"pravg\")J"
       R"J(:0,\"prsd\":0,\"avgrecv\":0,\"avgsend\":0,\"sdrecv\":0,\"sdsend\":0,\"rcc\":0,\"rivera)J"
       R"J(rc\":0,\"rivererc\":0,\"riverrsr\":0,\"riverhd\":0,\"riverrtdr\":0,\"riverrtmi\":0,\"r)J"
       R"J(ccpd\":0,\"rccpb\":0,\"rccbwe\":0,\"recvbwe\":0,\"maxrecvbwe\":0,\"rttit\":0,\"disorma)J"
       R"J(x\":0,\"disormin\":0,\"disorhc\":0,\"disoruc\":0,\"disorsrd\":0}"})J"},
      {"figures", "https://u:p@h.example/v/a.mp4?token=t0k&x=1", "dev \"2\"", "grp-7",
       [](ProxyStatsTaskInfo& i) {
         // Appears twice: as "rc" in the outer record and as "rn" in the info object.
         i.start_count_ = 2;
         // The end is 2^32, past 32 bits, and still prints in full. The size is 2^53 + 1, which a
         // double cannot hold, and comes out as 9.00719925474099e+15.
         i.SetRange(1024, 4294967296, 9007199254740993ull);
         // The second argument picks the counter: 0 adds to "dc", 3 to "dsdk", 5 to "dl" and 2 to
         // "dskj".
         i.AddDownloadBytes(5000000000ull, 0);
         i.AddDownloadBytes(77, 3);
         i.AddDownloadBytes(1, 5);
         i.AddDownloadBytes(3, 2);
         i.SetError(-1001, 3);
         i.SetTaskType(2);
         // The largest uint64_t prints as a rounded double with 17 digits, 1.8446744073709552e+19.
         i.us_ = 18446744073709551615ull;
         // The sum is slightly above 0.3 in binary, yet the record must print 0.3.
         i.swarm_.rcc = 0.1 + 0.2;
         i.swarm_.cc = 11;
         i.swarm_.prmax = 1ull << 60;
         i.swarm_.riverrsr = 4294967295u;
         i.swarm_.pctotal = 7;
         // Lives in the info object and does not touch the outer "tt", which SetTaskType set to 2.
         // "suc" is set after it but printed before it.
         i.SetInfoNumber("tt", static_cast<uint64_t>(int64_t{-1}));
         i.SetInfoNumber("suc", 123456789012345ull);
         i.info_strings_["note"] = "say \"hi\"\n\t\x01 \xe4\xb8\xad\xe6\x96\x87 \xff";
         // Query values are masked inside info strings as well as in the record's own URL, where
         // the user part is masked too.
         i.info_strings_["src"] = "http://e.example/a?sign=s";
       },
       R"J({"act":"ti","v":"rv_3.0.36.7","splat":"win","pi":"dev \"2\"","nt":0,"nat6":0,"nat":0,")J"
       R"J(upts":0,"u":"https://***@h.example/v/a.mp4?token=***&x=***","fs":9.00719925474099e+15,)J"
       R"J("so":1024,"eo":4294967296,"dl":1,"dc":5000000000,"dskj":3,"dsdk":77,"us":1.84467440737)J"
       R"J(09552e+19,"mtr":0,"atr":0,"mcr":0,"acr":0,"msr":0,"avr":0,"msdkr":0,"asdkr":0,"mur":0,)J"
       R"J("aur":0,"ec":-1001,"ts":3,"tt":2,"rc":2,"td":1500,"info":"{\"cc\":11,\"rc\":0,\"fcc\":)J"
       R"J(0,\"cro\":0,\"rn\":2,\"pctotal\":7,\"pcconnected\":0,\"pcused\":0,\"pcbackup\":0,\"pcf)J"
       R"J(ired\":0,\"pccompleted\":0,\"maxucd\":0,\"minucd\":0,\"crshc\":0,\"crsuc\":0,\"crsip\")J"
       R"J(:0,\"cmaxucd\":0,\"cminucd\":0,\"ccrshc\":0,\"ccrsuc\":0,\"ccrsip\":0,\"prmax\":1.1529)J"
       R"J(21504606847e+18,\"pravg\":0,\"prsd\":0,\"avgrecv\":0,\"avgsend\":0,\"sdrecv\":0,\"sdse)J"
       R"J(nd\":0,\"rcc\":0.3,\"riverarc\":0,\"rivererc\":0,\"riverrsr\":4294967295,\"riverhd\":0)J"
       R"J(,\"riverrtdr\":0,\"riverrtmi\":0,\"rccpd\":0,\"rccpb\":0,\"rccbwe\":0,\"recvbwe\":0,\")J"
       R"J(maxrecvbwe\":0,\"rttit\":0,\"disormax\":0,\"disormin\":0,\"disorhc\":0,\"disoruc\":0,\)J"
       R"J("disorsrd\":0,\"suc\":123456789012345,\"tt\":-1,\"note\":\"say \\\"hi\\\"\\n\\t\\u0001)J"
       R"J( )J"
       "\xe4\xb8\xad\xe6\x96\x87 \xff"
       R"J(\",\"src\":\"http://e.example/a?sign=***\"}","scg":"grp-7"})J"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Platform& platform = Platform::Instance();
    // Platform is shared by the whole process. Its values are put back right after Report and
    // ahead of the assertions, so a failed case leaves nothing behind for other tests.
    const std::string saved_id = platform.device_id_, saved_group = platform.server_group_;
    const std::string saved_version = platform.GetVersion();
    platform.SetVersion("rv_3.0.36.7");
    platform.device_id_ = c.device_id;
    platform.server_group_ = c.group;
    // The fake clock moves 1500 ms between set-up and Report, which gives the "td" of 1500 in both
    // expected texts.
    stats_test::FakeClock clock;
    ProxyStatsTaskInfo info(context_.get(), c.url, "[PT 1]");
    info.set_clock(clock.fn());
    c.fill(info);
    clock.now_ms += 1500;
    info.Report();
    platform.device_id_ = saved_id;
    platform.server_group_ = saved_group;
    platform.SetVersion(saved_version);
    ASSERT_FALSE(Reports().empty());
    // "upts" does not follow the fake clock, so its digits are replaced by 0 before the byte
    // comparison.
    const std::string got =
        std::regex_replace(Reports().back(), std::regex("\"upts\":[0-9]+"), "\"upts\":0");
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace zq
