// The "conf" record the Context makes of each configuration updater result.
#include <cjson/cJSON.h>

#include <gtest/gtest.h>

#include "quendix/src/core/stats/stats_config_result.h"

namespace zq {
namespace {

TEST(ConfigUpdaterResult, RecordRendersTheConfKeysAndResets) {
  StatsConfigResult record;
  record.r = -10;
  record.hc = 500;
  record.addr = "127.0.0.1";
  // The text holds an escaped quote of its own, so it must be escaped once more as a JSON string
  // value to come back unchanged after parsing.
  record.info = R"({"path":"/tmp/a\"b"})";
  ReportRecord rendered = record.ToJson();
  EXPECT_EQ(3, rendered.kind);
  cJSON* root = cJSON_Parse(rendered.payload.c_str());
  ASSERT_NE(nullptr, root) << rendered.payload;
  EXPECT_STREQ("conf", cJSON_GetObjectItem(root, "act")->valuestring);
  // The lookup is case-sensitive because cJSON_GetObjectItem ignores case and would accept a key
  // in the wrong case.
  for (const char* key : {"v", "splat", "pi", "nt", "nat6", "nat", "upts", "r", "cec", "hc", "rl",
                          "addr", "qt", "dt", "ct", "rt", "rc", "wc", "qc", "info"}) {
    EXPECT_NE(nullptr, cJSON_GetObjectItemCaseSensitive(root, key)) << key;
  }
  EXPECT_EQ(-10, cJSON_GetObjectItem(root, "r")->valueint);
  // Never set above: an untouched "rc" prints as -1, not 0.
  EXPECT_EQ(-1, cJSON_GetObjectItem(root, "rc")->valueint);
  EXPECT_STREQ(record.info.c_str(), cJSON_GetObjectItem(root, "info")->valuestring);
  cJSON_Delete(root);
  // Reset restores defaults rather than zeros, hence wc at -1.
  record.Reset();
  EXPECT_EQ(0, record.r);
  EXPECT_EQ(-1, record.wc);
  EXPECT_TRUE(record.addr.empty());
}

}  // namespace
}  // namespace zq
