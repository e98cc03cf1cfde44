// The "pct" section: its own keys beside PlayConfig's forms, the defaults
// that differ, the source records kept without "peers", and the black
// domain set per entry.
#include "quendix/src/core/config/pure_chunk_config.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quendix/src/core/config/http_config.h"
#include "quendix/src/core/config/tests/config_test_helper.h"

namespace zq {
namespace {

using test::ParseInto;

TEST(PureChunkConfig, KeysAndDefaults) {
  struct Case {
    const char* name;
    const char* json;
    int chunk_req_count, cdn_retry_count, delete_task_time;
    bool p2p_only;
    int p2p_retry_count = 0;
  };
  const Case cases[] = {
      {"defaults", "{}", 128, 3, 30000, true},
      {"crc is the chunk request count, crc2 the CDN retries", R"({"crc":64,"crc2":5})", 64, 5,
       30000, true},
      {"long names are no keys", R"({"cdn_retry_count":5,"delete_task_time":1})", 128, 3, 30000,
       true},
      {"dtt and po", R"({"dtt":1000,"po":0})", 128, 3, 1000, false},
      {"a chunk request count of 0 is refused", R"({"crc":0})", 128, 3, 30000, true},
      // Only -1 means CDN only; a count below it still opens the peer source
      // once, so it is taken as it stands.
      {"a p2p retry count below -1 is taken", R"({"prc":-3})", 128, 3, 30000, true, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PureChunkConfig config("d.example");
    ParseInto(&config, c.json);
    EXPECT_EQ(config.chunk_req_count, c.chunk_req_count);
    EXPECT_EQ(config.cdn_retry_count, c.cdn_retry_count);
    EXPECT_EQ(config.delete_task_time, c.delete_task_time);
    EXPECT_EQ(config.p2p_only, c.p2p_only);
    EXPECT_EQ(config.p2p_retry_count, c.p2p_retry_count);
    EXPECT_EQ(config.chunk_type, 5);
  }
}

TEST(PureChunkConfig, SourceRecordsAndBlackDomains) {
  PureChunkConfig config("d.example");
  EXPECT_EQ(config.tag(), "[PureChunkConfig for d.example]");
  ParseInto(&config, R"({"bdset":["a.example",7,"b.example"],"peers":{"drip":{"tri":777}}})");
  EXPECT_EQ(config.black_domains.size(), 2u) << "a non-string element is skipped";
  const int tri = config.drip_config()->tracker_request_interval;
  EXPECT_EQ(tri, 777);
  ParseInto(&config, R"({"ui":5000})");
  EXPECT_TRUE(config.black_domains.empty()) << "each parse holds only its own set";
  EXPECT_EQ(config.drip_config()->tracker_request_interval, tri) << "no peers: records kept";
}

}  // namespace
}  // namespace zq
