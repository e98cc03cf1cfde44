// Applying configuration documents: section order and types, the expiry
// stop, the host's version table, the "log" section's file and the limits a
// document cannot pass. The online exchange runs in config_server_e2e_test.
#include <cjson/cJSON.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "quendix/netlib/base/encoding.h"
#include "quendix/netlib/http/http_client.h"
#include "quendix/src/core/component_sections.h"
#include "quendix/src/core/config/config.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/config_updater.h"
#include "quendix/src/core/config/local_paths.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/proxy_config.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using test::LogCapture;

// One process-wide object answers here, so a value written by one test is still there for the next
// unless it is put back.
Config& Cfg() { return LocalStaticConfig<Config>::Instance(); }

// Each test starts from the built-in settings it touches.
class ConfigUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The components' steps, as a Context registers them.
    RegisterComponentSections();
    // The braces fill Saved by position: ui, frc, frd, rt, lrt. All five are int32_t, so a swapped
    // pair would compile and TearDown would write values back into the wrong settings.
    saved_ = {Cfg().UpdateInterval, Cfg().FailRetryCount, Cfg().FailRetryDelay,
              Cfg().RequestTimeout, Cfg().LocalReadTimout};
    manager_ = std::make_unique<ConfigManager>(nullptr);
    // The updater works through a raw pointer on a manager it does not own, so the manager is
    // built first and released last. The calls made here need no Context.
    updater_ = std::make_unique<ConfigUpdater>(nullptr, manager_.get());
  }
  void TearDown() override {
    updater_.reset();
    manager_.reset();
    Cfg().UpdateInterval = saved_.ui;
    Cfg().FailRetryCount = saved_.frc;
    Cfg().FailRetryDelay = saved_.frd;
    Cfg().RequestTimeout = saved_.rt;
    Cfg().LocalReadTimout = saved_.lrt;
    // The expiry test applies "exp":"20000101". A past date left in the shared settings would keep
    // later documents from reaching the sections after "cfg", so it is switched off here rather
    // than restored.
    Cfg().ConfigExpireDate = "off";
  }

  struct Saved {
    int32_t ui, frc, frd, rt, lrt;
  } saved_{};
  std::unique_ptr<ConfigManager> manager_;
  std::unique_ptr<ConfigUpdater> updater_;
};

// A refused document must change nothing, so each row compares the stored text with what was there
// before. The fourth row lacks its last closing brace, which shows that a parse failure reports a
// length and not the text. An unknown section, or a known one that is not an object like "cfg":5,
// does not make the document fail.
TEST_F(ConfigUpdaterTest, OnlyJsonObjectsApplyAndNoDocumentTextIsLogged) {
  LogCapture log;
  struct Case {
    const char* name;
    std::string text;
    bool want;
  } cases[] = {
      {"empty", "", false},
      {"not json", "cfg = 1", false},
      {"array", "[1,2]", false},
      {"cut short, with a secret", R"({"cfg":{"pk":"s3cret-Key-Material"})", false},
      {"empty object", "{}", true},
      {"unknown sections only", R"({"nothing":{"a":1},"cfg":5})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = updater_->GetCurrentConfig();
    EXPECT_EQ(c.want, updater_->ApplyConfig(c.text));
    EXPECT_EQ(c.want ? c.text : before, updater_->GetCurrentConfig());
  }
  EXPECT_GE(log.Find("[Config] config is empty"), 0);
  EXPECT_GE(log.Find("[Config] parse len="), 0);
  EXPECT_EQ(log.Find("s3cret"), -1);
}

TEST_F(ConfigUpdaterTest, SectionsGoToTheirOwnersWhateverTheCase) {
  ProxyConfig& pxy = LocalStaticConfig<ProxyConfig>::Instance();
  const int32_t mcr_before = pxy.MaxConcurrentRequest;
  // In "pxyd" the section sets dtt to 5, one domain overrides it with 6 and a pattern adds htt 9.
  // "bad.example.net" has a number where an object belongs, so its lookup still gives 5.
  ASSERT_TRUE(updater_->ApplyConfig(R"({"CFG":{"frc":7},"Pxy":{"mcr":17},)"
                                    R"("pxyd":{"dtt":5,"domains":{"a.example.com":{"dtt":6},)"
                                    R"("*.example.org":{"htt":9},"bad.example.net":3}}})"));
  EXPECT_EQ(7, Cfg().FailRetryCount);
  EXPECT_EQ(17, pxy.MaxConcurrentRequest);
  EXPECT_EQ(5, manager_->GetProxyDomainConfig("", true)->DownTaskType);
  EXPECT_EQ(6, manager_->GetProxyDomainConfig("a.example.com", false)->DownTaskType);
  // A domain entry starts from the section's common keys.
  auto org = manager_->GetProxyDomainConfig("cdn.example.org", false);
  EXPECT_EQ(9, org->HlsTaskType);
  EXPECT_EQ(5, org->DownTaskType);
  EXPECT_EQ(5, manager_->GetProxyDomainConfig("bad.example.net", false)->DownTaskType);
  pxy.MaxConcurrentRequest = mcr_before;
}

// "cfg" carries the expiry date itself and is applied in full before the stop: frc becomes 4,
// while mcr and dtt keep the values read beforehand. The result is still true, since the text was
// a usable document.
TEST_F(ConfigUpdaterTest, ExpiredDocumentKeepsCoreSettingsAndSkipsTheRest) {
  LogCapture log;
  ProxyConfig& pxy = LocalStaticConfig<ProxyConfig>::Instance();
  const int32_t mcr_before = pxy.MaxConcurrentRequest;
  const int32_t dtt_before = manager_->GetProxyDomainConfig("", true)->DownTaskType;
  EXPECT_TRUE(updater_->ApplyConfig(
      R"({"cfg":{"exp":"20000101","frc":4},"pxy":{"mcr":33},"pxyd":{"dtt":12}})"));
  EXPECT_EQ(4, Cfg().FailRetryCount);
  EXPECT_EQ(mcr_before, pxy.MaxConcurrentRequest);
  EXPECT_EQ(dtt_before, manager_->GetProxyDomainConfig("", true)->DownTaskType);
  EXPECT_GE(log.Find("[Config] sdk ignore expired config"), 0);
}

TEST_F(ConfigUpdaterTest, UnknownSectionIsIgnored) {
  LogCapture log;
  EXPECT_TRUE(updater_->ApplyConfig(R"({"tkr2":{}})"));
  EXPECT_EQ(log.Find("'tkr2'"), -1);
}

// A refused number leaves the setting as it was, so for those rows want is the value in place
// before the document. The edges show in pairs: ui 999 is refused and 1000 taken, and frc 0 is
// taken while 101 is refused.
TEST_F(ConfigUpdaterTest, NumbersOutsideTheirRangeAreRefusedWhenParsed) {
  struct Case {
    const char* name;
    const char* doc;
    int32_t Config::*field;
    int32_t want;
  } cases[] = {
      {"ui 0 would spin", R"({"cfg":{"ui":0}})", &Config::UpdateInterval, 180000},
      {"ui below a second", R"({"cfg":{"ui":999}})", &Config::UpdateInterval, 180000},
      {"ui negative", R"({"cfg":{"ui":-5}})", &Config::UpdateInterval, 180000},
      {"ui one second", R"({"cfg":{"ui":1000}})", &Config::UpdateInterval, 1000},
      {"frd 0 would spin", R"({"cfg":{"frd":0}})", &Config::FailRetryDelay, 1000},
      {"frd negative", R"({"cfg":{"frd":-1}})", &Config::FailRetryDelay, 1000},
      {"frc past 100", R"({"cfg":{"frc":101}})", &Config::FailRetryCount, 3},
      {"frc 0 means none", R"({"cfg":{"frc":0}})", &Config::FailRetryCount, 0},
      {"rt 0", R"({"cfg":{"rt":0}})", &Config::RequestTimeout, 5000},
      {"lrt negative", R"({"cfg":{"lrt":-1}})", &Config::LocalReadTimout, 50},
      {"lrt past a minute", R"({"cfg":{"lrt":60001}})", &Config::LocalReadTimout, 50},
      {"rbi 0 would spin", R"({"cfg":{"rbi":0}})", &Config::ReBindInterval, 10},
      {"rbi negative", R"({"cfg":{"rbi":-10}})", &Config::ReBindInterval, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Accepted rows change the shared settings, so the bases are written again each time.
    // ReBindInterval is not among them: both of its rows are refused and expect the 10 it already
    // holds.
    Cfg().UpdateInterval = 180000;
    Cfg().FailRetryDelay = 1000;
    Cfg().FailRetryCount = 3;
    Cfg().RequestTimeout = 5000;
    Cfg().LocalReadTimout = 50;
    ASSERT_TRUE(updater_->ApplyConfig(c.doc));
    EXPECT_EQ(c.want, Cfg().*(c.field));
  }
}

// "lvl" sets the global level, clamped to 0..4 by the logger.
TEST_F(ConfigUpdaterTest, LogLevelIsClampedNotRefused) {
  const int saved = lm::GetLevel();
  struct Case {
    const char* doc;
    int want;
  } cases[] = {
      {R"({"log":{"lvl":2}})", 2},
      {R"({"log":{"lvl":9}})", 4},
      {R"({"log":{"lvl":-3}})", 0},
      {R"({"log":{"lvl":"3"}})", 0},  // not a number: unchanged
  };
  // There is no reset between rows. The last one, a string, expects 0 because "lvl":-3 just before
  // it left the level there, so reordering the rows would break it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    ASSERT_TRUE(updater_->ApplyConfig(c.doc));
    EXPECT_EQ(c.want, lm::GetLevel());
  }
  lm::SetLevel(saved);
}

TEST_F(ConfigUpdaterTest, HostVersionTablePicksExactThenFirstMatchingStem) {
  const std::string tag = Platform::kBuildTag;  // "rv_3.0.36.7"
  struct Case {
    const char* name;
    std::string table;
    int32_t want_frc;  // 3: nothing applied
  } cases[] = {
      {"exact wins after a wildcard", R"({"rv_*":{"cfg":{"frc":11}},")" + tag +
                                          R"(":{"cfg":{"frc":12}}})",
       12},
      {"exact in other case", R"({"RV_3.0.36.7":{"cfg":{"frc":13}}})", 13},
      {"star alone matches", R"({"zz":{"cfg":{"frc":1}},"*":{"cfg":{"frc":14}}})", 14},
      {"first matching stem", R"({"3.0.36*":{"cfg":{"frc":15}},"rv*":{"cfg":{"frc":16}}})", 15},
      {"stem not in tag", R"({"tv_*":{"cfg":{"frc":17}}})", 3},
      {"stem longer than tag", R"({"rv_3.0.36.7.8.9*":{"cfg":{"frc":18}}})", 3},
      {"exact but not an object", "{\"" + tag + R"(":5})", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No row's document sets frc to 3, so finding it afterwards means that nothing was applied.
    Cfg().FailRetryCount = 3;
    updater_->ApplyApiConfig(Base64Encode(c.table));
    EXPECT_EQ(c.want_frc, Cfg().FailRetryCount);
  }
  LogCapture log;
  updater_->ApplyApiConfig("not base64 of json {\"pk\":\"hidden-key\"}");
  EXPECT_GE(log.Find("[Config] api config parse len="), 0);
  EXPECT_EQ(log.Find("hidden-key"), -1);
}

// A document gives the same settings applied as it is and through the host's
// version table, which prints it again: a number past the double range has
// no JSON text there, so it counts as no number on both roads.
TEST_F(ConfigUpdaterTest, EitherRoadGivesTheSameSettings) {
  const std::string tag = Platform::kBuildTag;
  struct Case {
    const char* doc;
    int32_t want_ui;
  } cases[] = {
      {R"({"cfg":{"ui":1e999}})", 180000},
      {R"({"cfg":{"ui":-1e999}})", 180000},
      {R"({"cfg":{"ui":1e10}})", 2147483647},
      {R"({"cfg":{"ui":250000.7,"frc":1e999,"frd":-1e999,"rt":1e999}})", 250000},
      {R"({"cfg":{"lrt":1e999,"ui":[1e999,{"x":1e999}]}})", 180000},
      {R"({"cfg":{"ui":200000,"lrt":60000}})", 200000},
  };
  using Sample = std::tuple<int32_t, int32_t, int32_t, int32_t, int32_t>;
  auto apply = [&](const std::function<void()>& road) {
    Cfg().UpdateInterval = 180000;
    Cfg().FailRetryDelay = 1000;
    Cfg().FailRetryCount = 3;
    Cfg().RequestTimeout = 5000;
    Cfg().LocalReadTimout = 50;
    road();
    return Sample{Cfg().UpdateInterval, Cfg().FailRetryCount, Cfg().FailRetryDelay,
                  Cfg().RequestTimeout, Cfg().LocalReadTimout};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    // ASSERT_TRUE returns from the function it stands in, here the lambda, so a failure is
    // recorded but the test still goes on to build the sample.
    const Sample direct = apply([&] { ASSERT_TRUE(updater_->ApplyConfig(c.doc)); });
    const Sample table = apply([&] {
      updater_->ApplyApiConfig(Base64Encode("{\"" + tag + "\":" + c.doc + "}"));
    });
    EXPECT_EQ(direct, table);
    // Equal samples could both be wrong, so ui is also checked against a fixed value: 250000.7
    // loses its fraction, 1e10 is held at 2147483647, and 1e999 leaves 180000.
    EXPECT_EQ(std::get<0>(direct), c.want_ui);
    EXPECT_EQ(std::get<0>(table), c.want_ui);
  }
}

// The "log" section opens one file, below the host's folder, under single
// names only.
TEST_F(ConfigUpdaterTest, LogSectionOpensOneConfinedFile) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/zqcfglogXXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string root = tmpl;
  LocalPaths::SetConfigPath(root);
  {
    LogCapture log;  // restores the logger's sinks afterwards
    struct Case {
      const char* name;
      const char* doc;
    } refused[] = {
        {"parent dir", R"({"log":{"dir":"..","fn":"zq"}})"},
        {"absolute dir", R"({"log":{"dir":"/tmp","fn":"zq"}})"},
        {"nested dir", R"({"log":{"dir":"a/b","fn":"zq"}})"},
        {"file with separator", R"({"log":{"dir":"logs","fn":"../zq"}})"},
        {"no file name", R"({"log":{"dir":"logs","lvl":3}})"},
    };
    // The document still applies; what is refused is the file. Folder and file name each have to
    // be a single path component, and a section without "fn" opens nothing.
    for (const Case& c : refused) {
      SCOPED_TRACE(c.name);
      ASSERT_TRUE(updater_->ApplyConfig(c.doc));
      EXPECT_FALSE(updater_->log_file_opened());
    }
    EXPECT_GE(log.Find("[Config] OpenLogFile failed, dir:.., filename:zq."), 0);
    // Its full-width comma and colon in UTF-8, as the rest of the log.
    EXPECT_GE(log.Find("\xEF\xBC\x8Cmax_file_nums\xEF\xBC\x9A"), 0);

    ASSERT_TRUE(updater_->ApplyConfig(R"({"log":{"dir":"logs","fn":"zq","mfs":4096,"mfn":2}})"));
    ASSERT_TRUE(updater_->log_file_opened());
    const std::string path = updater_->log_file_path();
    EXPECT_EQ(0u, path.rfind(root + "/logs/zq.", 0)) << path;
    // Once a file is open, a later section neither moves the log nor creates its folder, so
    // "other" must not exist.
    ASSERT_TRUE(updater_->ApplyConfig(R"({"log":{"dir":"other","fn":"zq2"}})"));
    EXPECT_EQ(path, updater_->log_file_path());
    EXPECT_NE(0, access((root + "/other").c_str(), F_OK));
    ZLOG(lm::kError, "line for the file");
  }
  LocalPaths::SetConfigPath("");
  std::string cmd = "grep -rq 'line for the file' " + root + "/logs";
  EXPECT_EQ(0, system(cmd.c_str()));
  system(("rm -rf " + root).c_str());
}

// Several client errors share one result: damaged or unexpected response data gives -5, the
// request and receive timeouts -6, and a bad URL or no candidate -7. Resolve and connect keep
// separate codes for failure and timeout.
TEST(ConfigUpdaterResult, ClientErrorsMapToResultCodes) {
  struct Case {
    int code;
    int32_t want;
  } cases[] = {
      {kClientOk, 0},
      {ConfigUpdater::kClientNotPrepared, -14},
      {kClientResolveFailed, -1},
      {kClientResolveTimeout, -2},
      {kClientConnectFailed, -3},
      {kClientConnectTimeout, -4},
      {kClientRaceData, -5},
      {kClientBadHead, -5},
      {kClientExtraBody, -5},
      {kClientBadChunk, -5},
      {kClientRequestTimeout, -6},
      {kClientPerformTimeout, -6},
      {kClientRecvTimeout, -6},
      {kClientBadUrl, -7},
      {kClientNoCandidate, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.want, ConfigUpdater::MapClientError(c.code));
  }
}

}  // namespace
}  // namespace zq
