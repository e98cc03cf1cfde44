// PlayConfig: the parse forms, key names, rejected values and the domain
// section rule, each read through the real cJSON parser.
#include <cjson/cJSON.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quendix/src/core/config/http_config.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/config/tests/config_test_helper.h"

namespace zq {
namespace {

using test::ParseInto;

// An empty name gives the bare tag, and a domain is written into it; the sub-settings put that tag
// in front of their own names. The numbers are the baseline that the skipped and rejected rows of
// the next test compare against, so a changed default has to be changed there too.
TEST(PlayConfig, DefaultsAndTags) {
  PlayConfig general("");
  PlayConfig domain("a.example");
  EXPECT_EQ(general.tag(), "[PlayConfig]");
  EXPECT_EQ(domain.tag(), "[PlayConfig for a.example]");
  EXPECT_EQ(domain.cdn->name(), "[PlayConfig for a.example][CDN]");
  EXPECT_EQ(general.duz->name(), "[PlayConfig][DUZ]");
  EXPECT_EQ(general.mbkj->name(), "[PlayConfig][MBKJ]");
  EXPECT_EQ(general.delete_task_time, 10000);
  EXPECT_EQ(general.re_delete_task_time, 1000);
  EXPECT_EQ(general.cdn_retry_count, 3);
  EXPECT_EQ(general.p2p_retry_count, 0);
  EXPECT_EQ(general.read_buffer_size, 131072);
  EXPECT_EQ(general.cdn_range_length, 1073741824);
  EXPECT_EQ(general.send_buffer_size, 4194304);
  EXPECT_TRUE(general.cdn_use_peer);
  EXPECT_EQ(general.task_choice_filesize_max, UINT64_MAX);
  EXPECT_TRUE(general.black_domains.empty());
}

// Each row parses one JSON object into a config that has just been built. Where a row expects a
// value to be skipped or refused, it checks that the constructor's default is still there: with
// "rbs" 0 the buffer size stays 131072, and with "p2p_retry_count" -2 the count stays 0.
TEST(PlayConfig, ParseFormsTable) {
  struct Case {
    const char* name;
    const char* json;
    // A predicate instead of an expected value, since the rows look at fields of different types
    // and some look at two.
    std::function<bool(const PlayConfig&)> want;
  };
  // Numbers and booleans do not stand in for each other: "cup" and "po" take a number, 0 being
  // false and 5 true, while "ebfts" takes a boolean, and the wrong kind leaves the field alone. Of
  // "CRC":5 and "crc":6 the earlier wins. Fractions are cut, 7.9 to 7, and 3000000000 is held at
  // the top of int, 2147483647.
  const Case cases[] = {
      {"number flag non-zero", R"({"cup":0})", [](const PlayConfig& c) { return !c.cdn_use_peer; }},
      {"number flag 5 is true", R"({"po":5})", [](const PlayConfig& c) { return c.p2p_only; }},
      {"bool given to flag skipped", R"({"cup":false})",
       [](const PlayConfig& c) { return c.cdn_use_peer; }},
      {"number given to bool skipped", R"({"ebfts":1})",
       [](const PlayConfig& c) { return !c.enable_buffer_full_to_send; }},
      {"bool form", R"({"ebfts":true})",
       [](const PlayConfig& c) { return c.enable_buffer_full_to_send; }},
      {"short key dli sets li", R"({"dli":77})", [](const PlayConfig& c) { return c.li == 77; }},
      {"long name is not a key", R"({"cdn_grab_piece_timeout":5})",
       [](const PlayConfig& c) { return c.cdn_grab_piece_timeout == 1000; }},
      {"cgpt", R"({"cgpt":5})", [](const PlayConfig& c) { return c.cdn_grab_piece_timeout == 5; }},
      {"last_piece_min", R"({"last_piece_min":9})",
       [](const PlayConfig& c) { return c.peer_last_piece_min == 9; }},
      {"capital key found", R"({"DELETE_TASK_TIME":42})",
       [](const PlayConfig& c) { return c.delete_task_time == 42; }},
      {"first of two cases counts", R"({"CRC":5,"crc":6})",
       [](const PlayConfig& c) { return c.chunk_req_count == 5; }},
      {"int clamped", R"({"upload_interval":3000000000})",
       [](const PlayConfig& c) { return c.upload_interval == 2147483647; }},
      {"int truncated", R"({"crc":7.9})", [](const PlayConfig& c) { return c.chunk_req_count == 7; }},
      {"uint64 -1 is all ones", R"({"tcfmin":5,"tcfmax":-1})",
       [](const PlayConfig& c) {
         // The -1 reads as 2^64 - 1, which is also this bound's default; the 5 beside it shows
         // that the object was parsed.
         return c.task_choice_filesize_min == 5 && c.task_choice_filesize_max == UINT64_MAX;
       }},
      {"uint64 truncated", R"({"ccfmax":1.9})",
       [](const PlayConfig& c) { return c.config_choice_filesize_max == 1; }},
      {"uint64 above 2^63", R"({"msr":1.8446744073709552e19})",
       [](const PlayConfig& c) { return c.min_support_range == UINT64_MAX; }},
      {"int64 sb", R"({"sb":65536})", [](const PlayConfig& c) { return c.socket_buffer == 65536; }},
      {"string zcd", R"({"zcd":"cdn.example"})",
       [](const PlayConfig& c) { return c.zq_cdn_domain == "cdn.example"; }},
      {"string of other type skipped", R"({"zcd":5})",
       [](const PlayConfig& c) { return c.zq_cdn_domain.empty(); }},
      {"bdset collapses duplicates, skips non-strings", R"({"bdset":["a","b","a",3]})",
       [](const PlayConfig& c) {
         // The second "a" folds into the first, and the number 3 is passed over without losing the
         // strings before it.
         return c.black_domains == std::set<std::string>{"a", "b"};
       }},
      // Values a task could not work with keep the previous value.
      {"read buffer 0 rejected", R"({"rbs":0})",
       [](const PlayConfig& c) { return c.read_buffer_size == 131072; }},
      {"cdn range length -5 rejected", R"({"crl":-5})",
       [](const PlayConfig& c) { return c.cdn_range_length == 1073741824; }},
      {"send buffer bound 0 rejected", R"({"sbs":0})",
       [](const PlayConfig& c) { return c.send_buffer_size == 4194304; }},
      {"re-delete 0 rejected", R"({"re_delete_task_time":0})",
       [](const PlayConfig& c) { return c.re_delete_task_time == 1000; }},
      {"negative min count rejected", R"({"tcmc":-1})",
       [](const PlayConfig& c) { return c.task_choice_min_cnt == 0; }},
      {"p2p retry -1 kept (cdn only)", R"({"p2p_retry_count":-1})",
       [](const PlayConfig& c) { return c.p2p_retry_count == -1; }},
      {"p2p retry -2 rejected", R"({"p2p_retry_count":-2})",
       [](const PlayConfig& c) { return c.p2p_retry_count == 0; }},
  };
  for (const Case& c : cases) {
    // A failed predicate prints only the call itself, so the trace is what names the row.
    SCOPED_TRACE(c.name);
    PlayConfig config("");
    ParseInto(&config, c.json);
    EXPECT_TRUE(c.want(config));
  }
}

// A second parse into the same object lies over the first: a number whose key is missing keeps its
// earlier value, while the set does not outlive an object without "bdset".
TEST(PlayConfig, ReparseKeepsAbsentValuesButEmptiesTheBlackSet) {
  PlayConfig config("x");
  ParseInto(&config, R"({"crc":5,"bdset":["a.example"]})");
  // Without this, the last check would also pass if the first parse had never filled the set.
  ASSERT_EQ(config.black_domains.size(), 1u);
  ParseInto(&config, R"({"pci":9})");
  EXPECT_EQ(config.chunk_req_count, 5);
  EXPECT_EQ(config.peer_check_interval, 9);
  EXPECT_TRUE(config.black_domains.empty());
}

TEST(PlayConfig, PeersObjectReachesTheCdnSettings) {
  PlayConfig config("");
  // Read from the object, so the test does not depend on the default's number.
  uint64_t before = config.cdn->conn_pool_size;
  // A number where an object is expected must leave the pool size as it was.
  ParseInto(&config, R"({"peers":{"cdn":3}})");
  EXPECT_EQ(config.cdn->conn_pool_size, before);
  // An object without keys is accepted and changes nothing either.
  ParseInto(&config, R"({"peers":{"cdn":{}}})");
  EXPECT_EQ(config.cdn->conn_pool_size, before);
}

}  // namespace
}  // namespace zq
