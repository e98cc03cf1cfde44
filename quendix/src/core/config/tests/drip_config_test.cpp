// The "drip"/"mdrip" records of the per-domain settings and the "tkr"
// section: value rules, log order, and the road through the real updater.
#include <cjson/cJSON.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/src/core/component_sections.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/config_updater.h"
#include "quendix/src/core/config/drip_config.h"
#include "quendix/src/core/config/guru_dash_config.h"
#include "quendix/src/core/config/guru_down_config.h"
#include "quendix/src/core/config/guru_hls_config.h"
#include "quendix/src/core/config/guru_mix_config.h"
#include "quendix/src/core/config/guru_play_config.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/config/pure_chunk_config.h"
#include "quendix/src/core/config/tests/config_test_helper.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using test::LogCapture;
using test::ParseInto;

// Each row starts from a fresh record, so a refused value shows as the built-in one: tri 0 and -5
// give 1000, while 1500.7 is cut to 1500. Flags need a real boolean, so "trnp":1 does not count as
// true. Empty lists differ: "co":[] leaves 1,5,5,5, but "dpe":[] clears the codes and "kdt":[] the
// device types. A list number past the int32 range, like 9e12, is held at 2147483647, and "pv":257
// comes out as 1, its low byte.
TEST(DripConfig, ValueRules) {
  using Check = std::function<bool(const DripConfig&)>;
  struct Case {
    const char* doc;
    Check ok;
  } cases[] = {
      {R"({"tri":0})", [](const DripConfig& c) { return c.tracker_request_interval == 1000; }},
      {R"({"tri":-5})", [](const DripConfig& c) { return c.tracker_request_interval == 1000; }},
      {R"({"tri":1500.7})", [](const DripConfig& c) { return c.tracker_request_interval == 1500; }},
      {R"({"tpt":0})", [](const DripConfig& c) { return c.tracker_peer_threshold == 0.7; }},
      {R"({"tpt":0.5})", [](const DripConfig& c) { return c.tracker_peer_threshold == 0.5; }},
      {R"({"pst":101})", [](const DripConfig& c) { return c.peer_slow_threshold == 60; }},
      {R"({"pst":-1})", [](const DripConfig& c) { return c.peer_slow_threshold == 60; }},
      {R"({"pst":0})", [](const DripConfig& c) { return c.peer_slow_threshold == 0; }},
      {R"({"pst":100})", [](const DripConfig& c) { return c.peer_slow_threshold == 100; }},
      {R"({"bfi":400})", [](const DripConfig& c) { return c.big_fire_immune == 400; }},
      {R"({"bfi":150})", [](const DripConfig& c) { return c.big_fire_immune == 400; }},
      {R"({"bfi":50})", [](const DripConfig& c) { return c.big_fire_immune == 50; }},
      {R"({"trnp":1})", [](const DripConfig& c) { return !c.tracker_request_need_peer; }},
      {R"({"trnp":true})", [](const DripConfig& c) { return c.tracker_request_need_peer; }},
      {R"({"pv":1})", [](const DripConfig& c) { return c.protocol_version == 1; }},
      {R"({"pv":3})", [](const DripConfig& c) { return c.protocol_version == 2; }},
      {R"({"pv":0})", [](const DripConfig& c) { return c.protocol_version == 2; }},
      {R"({"pv":257})", [](const DripConfig& c) { return c.protocol_version == 1; }},
      {R"({"srt":0})", [](const DripConfig& c) { return c.statistics_ready_type == 0; }},
      {R"({"srt":5})", [](const DripConfig& c) { return c.statistics_ready_type == 1; }},
      {R"({"srt":-1})", [](const DripConfig& c) { return c.statistics_ready_type == 1; }},
      {R"({"co":[]})",
       [](const DripConfig& c) { return c.connect_order == std::vector<int32_t>{1, 5, 5, 5}; }},
      {R"({"co":[2,6]})",
       [](const DripConfig& c) { return c.connect_order == std::vector<int32_t>{2, 6}; }},
      {R"({"dst":[9e12,1,2,3]})",
       [](const DripConfig& c) { return c.dynamics_speed_threshold[0] == 2147483647; }},
      {R"({"dpe":[]})", [](const DripConfig& c) { return c.disuse_peer_errors.empty(); }},
      {R"({"vps":["x",1024]})",
       [](const DripConfig& c) { return c.valid_piece_sizes == std::set<int32_t>{1024}; }},
      {R"({"kdt":[]})", [](const DripConfig& c) { return c.didiviv_device_type.empty(); }},
      {R"({"kdt":["box",7,"tv"]})",
       [](const DripConfig& c) {
         // Elements that are not strings are dropped one by one: 7 goes, while "box" and "tv"
         // stay.
         return c.didiviv_device_type == std::set<std::string>{"box", "tv"};
       }},
      {R"({"TRI":700})", [](const DripConfig& c) { return c.tracker_request_interval == 700; }},
      {R"({"mdcc":-3})", [](const DripConfig& c) { return c.min_decode_chunk_count == -3; }},
      // Shortfalls are divided by "csr".
      {R"({"csr":0})", [](const DripConfig& c) { return c.connect_success_ratio == 0.7; }},
      {R"({"csr":-1})", [](const DripConfig& c) { return c.connect_success_ratio == 0.7; }},
      {R"({"csr":0.25})", [](const DripConfig& c) { return c.connect_success_ratio == 0.25; }},
      {R"({"hrp":-1})", [](const DripConfig& c) { return c.history_rate_percent == 100; }},
      {R"({"kdn4t":[2,1]})",
       [](const DripConfig& c) { return c.didiviv_device_nat_v4_type == std::set<int32_t>{1, 2}; }},
  };
  for (const Case& k : cases) {
    DripConfig c("[T][Drip]");
    ParseInto(&c, k.doc);
    EXPECT_TRUE(k.ok(c)) << k.doc;
  }
}

// "dst" names three thresholds, which does not fit the size of the dynamics settings it is
// compared with, so the mode is switched off even though the same document asks for it. The check
// therefore has to come after the keys are read.
TEST(DripConfig, ClassListCheckOverridesDpm) {
  LogCapture log;
  DripConfig c("[T][Drip]");
  ParseInto(&c, R"({"dpm":true,"dst":[1,2,3]})");
  EXPECT_FALSE(c.dynamics_para_mode);
  EXPECT_GE(log.Find("[T][Drip] have dynamics para size diff dynamics_speed_threshold size, "
                     "disable dynamics para mode"),
            0);
  DripConfig ok("[T][Drip]");
  ParseInto(&ok, R"({"dpm":true})");
  EXPECT_TRUE(ok.dynamics_para_mode);
}

// The expected lines follow the record's own order: "srt" opens the document and is logged last,
// while "tri" comes after six other keys and is logged first. "bfi":150 gets no line, as the value
// rules above turn 150 down.
TEST(DripConfig, DebugLinesComeInTheFixedOrder) {
  LogCapture log;
  DripConfig c("[T][Drip]");
  // Keys listed out of order in the document.
  ParseInto(&c, R"({"srt":0,"hrp":50,"kdt":["a","b"],"tpt":0.5,"dpe":[15],"pv":1,"tri":10,
                    "vps":[640],"kdn6t":[1,2],"bfi":150,"vtl":false})");
  const std::vector<std::string> want = {
      "[T][Drip] tracker_request_interval = 10",
      "[T][Drip] tracker_peer_threshold = 0.50",
      "[T][Drip] task_verbose_log = false",
      "[T][Drip] protocol_version = 1",
      "[T][Drip] disuse peer 0 is code 15",
      "[T][Drip] valid_piece_sizes = 640",
      "[T][Drip] history_rate_percent = 50%",
      "[T][Drip] didiviv_device_type = a;b;",
      "[T][Drip] didiviv_device_nat_v6_type = 1;2;",
      "[T][Drip] statistics_ready_type = 0",
  };
  std::vector<std::string> got;
  // Other lines may be captured too, so this keeps the ones starting with this record's tag, in
  // the order they were logged.
  for (const std::string& line : log.Lines()) {
    if (line.rfind("[T][Drip]", 0) == 0) got.push_back(line);
  }
  EXPECT_EQ(got, want);
}

// Runs documents through a real updater and manager without a Context. TrackerConfig is one shared
// object, so the whole of it is copied in SetUp and assigned back in TearDown, and a test may
// change its fields without listing them.
class PeersThroughUpdater : public ::testing::Test {
 protected:
  void SetUp() override {
    // The components' steps, as a Context registers them.
    RegisterComponentSections();
    saved_ = std::make_unique<TrackerConfig>(TrackerConfig::Instance());
    manager_ = std::make_unique<ConfigManager>(nullptr);
    updater_ = std::make_unique<ConfigUpdater>(nullptr, manager_.get());
  }
  void TearDown() override {
    updater_.reset();
    manager_.reset();
    TrackerConfig::Instance() = *saved_;
  }
  std::unique_ptr<TrackerConfig> saved_;
  std::unique_ptr<ConfigManager> manager_;
  std::unique_ptr<ConfigUpdater> updater_;
};

// Describes one section with "peers" records: the tags its log lines must carry, whether its
// verbose flags start switched off, and how to fetch its drip and mdrip records, in that order.
struct Owner {
  const char* section;
  const char* tag;
  bool drip_quiet;
  bool mdrip_quiet;
  const char* drip_suffix;
  const char* mdrip_suffix;
  std::function<std::pair<std::shared_ptr<DripConfig>, std::shared_ptr<DripConfig>>(
      ConfigManager*, const std::string&)>
      get;
};

// The getter is a template argument, so each settings class yields a plain function with the same
// signature, which the Owner table can store.
template <typename T, std::shared_ptr<T> (ConfigManager::*Get)(const std::string&, bool)>
std::pair<std::shared_ptr<DripConfig>, std::shared_ptr<DripConfig>> Pair(ConfigManager* m,
                                                                         const std::string& d) {
  // "true" asks for an entry of exactly this name, created if there is none. The local pointer
  // ends with this function, but the returned ones share ownership of the records and keep them
  // valid.
  std::shared_ptr<T> c = (m->*Get)(d, true);
  return {c->drip_config(), c->mdrip_config()};
}

TEST_F(PeersThroughUpdater, EverySectionFillsGeneralAndDomainRecords) {
  // The rows are not uniform: "play" and "pct" write their suffixes with capitals, "gdst" starts
  // with both records verbose, and in "play", "ght" and "pct" just the mdrip record is. A row
  // copied for a new section needs both points checked.
  const Owner owners[] = {
      {"play", "PlayConfig", true, false, "[Drip]", "[MDrip]", &Pair<PlayConfig, &ConfigManager::GetPlayConfig>},
      {"gdt", "GuruDownConfig", true, true, "[drip]", "[mdrip]", &Pair<GuruDownConfig, &ConfigManager::GetGuruDownConfig>},
      {"gmt", "GuruMixConfig", true, true, "[drip]", "[mdrip]", &Pair<GuruMixConfig, &ConfigManager::GetGuruMixConfig>},
      {"gpt", "GuruPlayConfig", true, true, "[drip]", "[mdrip]", &Pair<GuruPlayConfig, &ConfigManager::GetGuruPlayConfig>},
      {"ght", "GuruHlsConfig", true, false, "[drip]", "[mdrip]", &Pair<GuruHlsConfig, &ConfigManager::GetGuruHlsConfig>},
      {"gdst", "GuruDashConfig", false, false,
       "[drip]", "[mdrip]", &Pair<GuruDashConfig, &ConfigManager::GetGuruDashConfig>},
      {"pct", "PureChunkConfig", true, false,
       "[Drip]", "[MDrip]", &Pair<PureChunkConfig, &ConfigManager::GetPureChunkConfig>},
  };
  // The outer brace stays open here: each section is added with a leading comma, and the closing
  // brace follows after the loop.
  std::string doc = R"({"tkr":{"rt":2500,"psmc":20})";
  for (const Owner& o : owners) {
    // In the domain, "drip" names tmf alone and "mdrip" is a string instead of an object, so the
    // domain keeps tri 500 and 600 from the section while its tmf becomes 9.
    doc += std::string(",\"") + o.section +
           R"(":{"peers":{"drip":{"tri":500,"tmf":4},"mdrip":{"tri":600}},)"
           R"("domains":{"v.example":{"peers":{"drip":{"tmf":9},"mdrip":"x"}}}})";
  }
  doc += "}";
  LogCapture log;
  ASSERT_TRUE(updater_->ApplyConfig(doc));
  EXPECT_EQ(TrackerConfig::Instance().RequestTimeout, 2500);
  EXPECT_EQ(TrackerConfig::Instance().PeerStatusMaxCount, 20);
  EXPECT_EQ(log.Find("section 'tkr' skipped"), -1);
  for (const Owner& o : owners) {
    SCOPED_TRACE(o.section);
    auto general = o.get(manager_.get(), "");
    auto domain = o.get(manager_.get(), "v.example");
    EXPECT_EQ(general.first->tag, std::string("[") + o.tag + "]" + o.drip_suffix);
    EXPECT_EQ(general.second->tag, std::string("[") + o.tag + "]" + o.mdrip_suffix);
    EXPECT_EQ(general.first->tracker_request_interval, 500);
    EXPECT_EQ(general.first->tracker_max_failed, 4);
    EXPECT_EQ(general.second->tracker_request_interval, 600);
    // Section first, then the domain's own keys on top.
    EXPECT_EQ(domain.first->tracker_request_interval, 500);
    EXPECT_EQ(domain.first->tracker_max_failed, 9);
    EXPECT_EQ(domain.second->tracker_request_interval, 600);
    // The document sets no verbose flag, so these still hold what each owner starts with.
    EXPECT_EQ(general.first->task_verbose_log, !o.drip_quiet);
    EXPECT_EQ(general.first->peer_verbose_log, !o.drip_quiet);
    EXPECT_EQ(general.second->task_verbose_log, !o.mdrip_quiet);
    // The domain's line carries the name inside the tag, which tells it apart from the general
    // record's line with the value 4.
    EXPECT_GE(log.Find(std::string("[") + o.tag + " for v.example]" + o.drip_suffix + " tracker_max_failed = 9"),
              0);
  }
  // A later document changes only what it names; the records are the same objects.
  auto before = owners[0].get(manager_.get(), "");
  ASSERT_TRUE(updater_->ApplyConfig(R"({"play":{"peers":{"drip":{"tmf":5}}}})"));
  auto after = owners[0].get(manager_.get(), "");
  // Records are changed in place, so a holder of the old pointer sees the new tmf of 5, while tri
  // keeps the 500 of the first document.
  EXPECT_EQ(before.first.get(), after.first.get());
  EXPECT_EQ(after.first->tracker_request_interval, 500);
  EXPECT_EQ(after.first->tracker_max_failed, 5);
  // No "peers", or "peers" without "drip": defaults stay.
  ConfigManager fresh(nullptr);
  // A second manager gives untouched entries, since the fixture's already hold 500 and 600. It is
  // declared before its updater and so outlives it.
  ConfigUpdater fresh_updater(nullptr, &fresh);
  ASSERT_TRUE(fresh_updater.ApplyConfig(R"({"gdt":{"peers":{"mdrip":{"tri":9}}},"pct":{}})"));
  EXPECT_EQ(fresh.GetGuruDownConfig("", true)->drip_config()->tracker_request_interval, 1000);
  EXPECT_EQ(fresh.GetPureChunkConfig("", true)->drip_config()->tracker_request_interval, 1000);
}

// The rows run in order on one shared object without a reset, so some depend on earlier ones:
// "drt":0 expects the 2500 set just before, and "vps":320 keeps the 640 and 1280 of the row above
// it. A number does not switch a flag, so "dc":0 leaves it on. "vps":[] clears the set, and -1
// leaves both skip counts at 0.
TEST_F(PeersThroughUpdater, TrackerSettingRules) {
  TrackerConfig& t = TrackerConfig::Instance();
  struct Case {
    const char* doc;
    std::function<bool(const TrackerConfig&)> ok;
  } cases[] = {
      {R"({"tkr":{"drt":2500.7}})", [](const TrackerConfig& c) { return c.DNSResolveTimeout == 2500; }},
      {R"({"tkr":{"drt":0}})", [](const TrackerConfig& c) { return c.DNSResolveTimeout == 2500; }},
      {R"({"tkr":{"rt":-1}})", [](const TrackerConfig& c) { return c.RequestTimeout == 3000; }},
      {R"({"tkr":{"dc":0}})", [](const TrackerConfig& c) { return c.DisbaleCjson; }},
      {R"({"tkr":{"dc":false}})", [](const TrackerConfig& c) { return !c.DisbaleCjson; }},
      {R"({"tkr":{"vps":[1280,"x",640]}})",
       [](const TrackerConfig& c) { return c.ValidPieceSize == std::set<int32_t>{640, 1280}; }},
      {R"({"tkr":{"vps":320}})",
       [](const TrackerConfig& c) { return c.ValidPieceSize == std::set<int32_t>{640, 1280}; }},
      {R"({"tkr":{"vps":[]}})", [](const TrackerConfig& c) { return c.ValidPieceSize.empty(); }},
      {R"({"tkr":{"rsts":-1,"rsps":-1}})",
       [](const TrackerConfig& c) { return c.ReportStatusTaskSkip == 0 && c.ReportStatusPeerSkip == 0; }},
      {R"({"tkr":{"rsts":2,"rcim":3,"ucppc":4}})",
       [](const TrackerConfig& c) {
         return c.ReportStatusTaskSkip == 2 && c.RecordChunkInfoMax == 3 && c.UseCppcCount == 4;
       }},
      {R"({"tkr":{"tgu":"http://127.0.0.1:9/psdk/getseeds_v3","tfdp":"zz"}})",
       [](const TrackerConfig& c) {
         // "tgu" supplies the whole URL, and the "tfdp" value in the same document does not show
         // in it.
         return c.GetTrackerFCPURL() == "http://127.0.0.1:9/psdk/getseeds_v3";
       }},
      {R"({"tkr":{"client":{}}})", [](const TrackerConfig&) { return true; }},
  };
  for (const Case& k : cases) {
    ASSERT_TRUE(updater_->ApplyConfig(k.doc));
    EXPECT_TRUE(k.ok(t)) << k.doc;
  }
  EXPECT_EQ(t.GetTrackerURL().rfind("https://", 0), 0u);

  // Opened after the rows above, so it holds just the lines from the documents that follow.
  LogCapture log;
  const std::string prefix = t.TrackerDomainPrefix;
  // Both values equal the current ones. The unchanged prefix gives no log line, while the URL is
  // logged even though it did not change.
  ASSERT_TRUE(updater_->ApplyConfig(std::string(R"({"tkr":{"tdp":")") + prefix +
                                    R"(","tu":")" + t.TrackerURL + R"("}})"));
  EXPECT_EQ(log.Find("TrackerDomainPrefix"), -1);
  EXPECT_GE(log.Find("[TrackerConfig] TrackerURL = " + t.TrackerURL), 0);
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find(t.local_files_key), std::string::npos) << line;
  }
  Platform::Instance().cpu_arch_.clear();
  ASSERT_TRUE(updater_->ApplyConfig(R"({"tkr":{"pca":true}})"));
  // The expected text is built after the document is applied, so it uses the architecture that
  // Platform holds by then.
  EXPECT_GE(log.Find("[TrackerConfig] PhoneCPUArch = " + Platform::Instance().cpu_arch_), 0);
}

}  // namespace
}  // namespace zq
