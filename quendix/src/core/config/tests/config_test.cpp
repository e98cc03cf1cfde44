/*
 * Checks a Config in three states: freshly built, after Parse has read one or more JSON documents,
 * and with an expiry date set by hand. The parse tests start from the defaults, so a value that
 * must be ignored is recognised by the default still being there; changing a default therefore
 * means changing those rows as well as the defaults table. Log output is captured around Parse,
 * both to find expected lines and to prove that key material stays out of them.
 */
#include "quendix/src/core/config/config.h"

#include <cjson/cJSON.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/src/core/config/tests/config_test_helper.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using test::ParseInto;

TEST(ConfigDefaults, AreTheBuiltInValues) {
  Config c;
  struct Case {
    const char* name;
    // Worked out while the table is built, from the single Config above. The UpdateURL row tests
    // the size first because size() - 20 would wrap round for a shorter string; the suffix it
    // compares is exactly 20 characters long.
    bool ok;
  } cases[] = {
      {"DomainPrefix", c.DomainPrefix == "conf-tarvik"},
      {"UpdateURL path", c.UpdateURL.size() > 20 &&
                             c.UpdateURL.compare(c.UpdateURL.size() - 20, 20,
                                                 "/psdk_param?version=") == 0},
      {"UpdateInterval", c.UpdateInterval == 180000},
      {"RequestTimeout", c.RequestTimeout == 5000},
      {"FailRetryCount", c.FailRetryCount == 3},
      {"FailRetryDelay", c.FailRetryDelay == 1000},
      {"EnableEncrypt", c.EnableEncrypt},
      {"EnableCompress", !c.EnableCompress},
      {"RtmfpEnable", !c.RtmfpEnable},
      {"DisableHTTPLog", c.DisableHTTPLog},
      {"EnableCloseSdk", c.EnableCloseSdk && c.HostView()->EnableCloseSdk},
      {"EnableInfoCallback", c.EnableInfoCallback},
      {"LocalEnable", c.LocalEnable},
      {"WinTimePeriod", c.WinTimePeriod == 0},
      {"LocalExpiredTime", c.LocalExpiredTime == 300000},
      {"LocalReadTimout", c.LocalReadTimout == 50},
      {"ConfigExpireDate", c.ConfigExpireDate == "off"},
      {"CPUMode", c.CPUMode == 3},
      {"ClientConfig", c.ClientConfig && c.ClientConfig->tag() == "ConfigConfig[HClient]" &&
                           c.ClientConfig->use_http_dns},
      {"ReadOldSdkConfig", c.ReadOldSdkConfig},
      {"ReportPath", c.ReportPath},
      {"LocalDefaultSavePath", c.LocalDefaultSavePath.empty()},
      {"UseNatType", c.UseNatType == 1},
      {"EnableZQP", c.EnableZQP},
      {"EnableErrorReBind", !c.EnableErrorReBind},
      {"ReBindRetryMax", c.ReBindRetryMax == 10},
      {"ReBindInterval", c.ReBindInterval == 10},
      {"ZqtpEnable", !c.ZqtpEnable},
      {"EnableTrackerCluster", !c.EnableTrackerCluster},
      {"EnableZXSetNetworkChange", !c.EnableZXSetNetworkChange},
      {"EnableHistoryConfig", !c.EnableHistoryConfig},
      {"HistoryConfigExpiredtime", c.HistoryConfigExpiredtime == 120000},
      {"EnableSingleDnsThread", !c.EnableSingleDnsThread},
      {"EnableSingleDnsThreadLog", !c.EnableSingleDnsThreadLog},
      {"PrivateKeyDict", c.PrivateKeyDict.size() == 16},
      {"PrivateKeyIndex", c.PrivateKeyIndex == 2},
      {"PrivateKey", c.PrivateKey.size() == 16},
      {"HttpDnsIpCache", c.HttpDnsIpCache.size() == 18},
      {"HttpDnsClientConfig tag", c.HttpDnsClientConfig.enable_private_protocol},
      {"http_dns_url", c.HttpDnsClientConfig.http_dns_url.find(":9090/multiDnsQuery") !=
                           std::string::npos},
      {"dns_expire_ms", c.HttpDnsClientConfig.dns_expire_ms == 4294967284ull},
      {"EnableUPnP", !c.EnableUPnP},
      {"context", c.context == nullptr},
      {"not expired", !c.IsExpired()},
  };
  // EXPECT rather than ASSERT lets the loop go on, so one run names every default that differs.
  for (const Case& k : cases) EXPECT_TRUE(k.ok) << k.name;
}

// Rows come in pairs around a limit where there is one: wtp 50 is taken and 51 leaves the default
// 0. Out-of-range numbers are not all treated alike: cpu 4 is ignored, but ui 1e12 is clamped to
// 2147483647. In pkd, 256 and 257 keep their low 8 bits, giving 0 and 1, and the string "x" still
// takes a place, as 0.
TEST(ConfigParse, TakesValuesOnlyOfTheirTypeAndRange) {
  struct Case {
    const char* name;
    const char* json;
    std::function<bool(const Config&)> want;
    const char* log;  // a line that must appear, or null for none about the key
  } cases[] = {
      {"ui as a string is ignored", R"({"ui":"60000"})",
       [](const Config& c) { return c.UpdateInterval == 180000; }, nullptr},
      {"key lookup ignores case", R"({"UI":60000})",
       [](const Config& c) { return c.UpdateInterval == 60000; }, "[Config] UpdateInterval = 60000"},
      {"ui truncates toward zero", R"({"ui":60000.9})",
       [](const Config& c) { return c.UpdateInterval == 60000; }, nullptr},
      {"ui clamps to int32", R"({"ui":1e12})",
       [](const Config& c) { return c.UpdateInterval == 2147483647; }, nullptr},
      {"ee as number 0 is ignored", R"({"ee":0})",
       [](const Config& c) { return c.EnableEncrypt; }, nullptr},
      {"ee false", R"({"ee":false})", [](const Config& c) { return !c.EnableEncrypt; },
       "[Config] EnableEncrypt = false"},
      {"cpu 4 ignored", R"({"cpu":4})", [](const Config& c) { return c.CPUMode == 3; }, nullptr},
      {"cpu -1 ignored", R"({"cpu":-1})", [](const Config& c) { return c.CPUMode == 3; },
       nullptr},
      {"cpu 0 taken", R"({"cpu":0})", [](const Config& c) { return c.CPUMode == 0; }, nullptr},
      {"wtp 51 ignored", R"({"wtp":51})", [](const Config& c) { return c.WinTimePeriod == 0; },
       nullptr},
      {"wtp 50 taken", R"({"wtp":50})", [](const Config& c) { return c.WinTimePeriod == 50; },
       "[Config] WinTimePeriod = 50"},
      {"dp may be empty", R"({"dp":""})", [](const Config& c) { return c.DomainPrefix.empty(); },
       nullptr},
      {"uu may not be empty", R"({"uu":""})",
       [](const Config& c) { return !c.UpdateURL.empty(); }, nullptr},
      {"ecs off reaches host view", R"({"ecs":false})",
       [](const Config& c) { return !c.EnableCloseSdk && !c.HostView()->EnableCloseSdk; },
       "[Config] EnableCloseSdk = false"},
      {"hdip empty array empties", R"({"hdip":[]})",
       [](const Config& c) { return c.HttpDnsIpCache.empty(); }, nullptr},
      {"hdip as string is ignored", R"({"hdip":"192.0.2.1"})",
       [](const Config& c) { return c.HttpDnsIpCache.size() == 18; }, nullptr},
      {"hdip replaces", R"({"hdip":["192.0.2.1",5,"2001:db8::1"]})",
       [](const Config& c) {
         // The number 5 is skipped without leaving a gap, unlike the wrong-typed item in pkd, and
         // the 18 default addresses are gone rather than added to.
         return c.HttpDnsIpCache == std::vector<std::string>{"192.0.2.1", "2001:db8::1"};
       },
       "[Config] add 2001:db8::1 to HttpDnsIpCache"},
      {"pkd bytes are cut to 8 bits", R"({"pkd":[256,257,"x"]})",
       [](const Config& c) { return c.PrivateKeyDict == std::vector<uint8_t>{0, 1, 0}; }, nullptr},
      {"pkd empty array changes nothing", R"({"pkd":[]})",
       [](const Config& c) { return c.PrivateKeyDict.size() == 16; }, nullptr},
      {"pki any number", R"({"pki":-7})", [](const Config& c) { return c.PrivateKeyIndex == -7; },
       "[Config] PrivateKeyIndex = -7, old = 2"},
      {"exp empty ignored", R"({"exp":""})",
       [](const Config& c) { return c.ConfigExpireDate == "off"; }, nullptr},
      {"hdclient reaches the client settings", R"({"hdclient":{"dem":1234}})",
       [](const Config& c) { return c.HttpDnsClientConfig.dns_expire_ms == 1234; }, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::LogCapture log(lm::kInfo);
    // A new Config for each row keeps one row's values from passing for another's defaults.
    Config c;
    // The ASSERT inside ParseInto returns only from that helper. With malformed JSON the row is
    // marked failed, but the checks below still run, against the defaults.
    ParseInto(&c, k.json);
    EXPECT_TRUE(k.want(c));
    // With a null log nothing is searched for, and the row rests on its want function alone.
    if (k.log != nullptr) { EXPECT_GE(log.Find(k.log), 0); }
  }
}

TEST(ConfigParse, LaterDocumentsKeepEarlierValues) {
  Config c;
  ParseInto(&c, R"({"frc":5})");
  // This document has no "frc". Were Parse to reset absent keys, FailRetryCount would fall back
  // from 5 to its default of 3.
  ParseInto(&c, R"({"frd":700})");
  EXPECT_EQ(c.FailRetryCount, 5);
  EXPECT_EQ(c.FailRetryDelay, 700);
}

TEST(ConfigParse, KeyMaterialIsNeverLogged) {
  // Captured at debug level, lower than the info level used above, so that more detailed lines are
  // searched for the key as well.
  test::LogCapture log(lm::kDebug);
  Config c;
  // 17 characters, which the "17 bytes" line below depends on; the default key has 16, so the
  // length also shows that the new key was the one logged.
  const std::string key = "SecretKeyZ0123456";
  ParseInto(&c, R"({"pk":")" + key + R"(","pkd":[201,202,203,204]})");
  EXPECT_EQ(c.PrivateKey, key);
  // Both searches match anywhere in a line, so the digits 201, the first pkd byte, fail the test
  // wherever they appear.
  for (const std::string& line : log.Lines()) {
    EXPECT_EQ(line.find(key), std::string::npos) << line;
    EXPECT_EQ(line.find("201"), std::string::npos) << line;
  }
  // Requiring these lines keeps the loop above from passing merely because nothing was logged: the
  // keys are reported by length and digest.
  EXPECT_GE(log.Find("[Config] PrivateKey: 17 bytes, sha1 "), 0);
  EXPECT_GE(log.Find("[Config] PrivateKeyDict: 4 bytes, sha1 "), 0);
}

TEST(ConfigExpiry, DateForms) {
  // The first eight characters are the local date as YYYYMMDD, the same form as the fixed dates
  // below.
  std::string today = GetLocalTimeString().substr(0, 8);
  // Only the exact lower-case "off" turns expiry off. "OFF", a dashed date and a seven-digit one
  // count as expired, so a malformed date does not keep a configuration alive. A date equal to
  // today is not yet expired, which makes it the last valid day.
  struct Case {
    const char* name;
    std::string date;
    bool expired;
  } cases[] = {
      {"off", "off", false},      {"OFF", "OFF", true},
      {"dashed", "2025-01-01", true}, {"seven digits", "2025010", true},
      {"past", "20000101", true}, {"today", today, false},
      {"future", "99991231", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Config c;
    // Set directly rather than through Parse, so the result depends on IsExpired alone.
    c.ConfigExpireDate = k.date;
    EXPECT_EQ(c.IsExpired(), k.expired);
  }
}

}  // namespace
}  // namespace zq
