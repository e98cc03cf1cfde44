/*
 * Checks the defaults, the value rules and the logging of HttpConfig, which Parse updates from a
 * JSON object. Scalars, code sets and fixed-length arrays are stored in the config itself, while
 * the "client" object goes on to the nested client config, which shares the owner's name as the
 * start of its tag. A value of the wrong type, length or range leaves its member unchanged, and
 * the other keys of the same document still count. The tests look at the stored members first and
 * at the log last.
 */
#include "quendix/src/core/config/http_config.h"

#include <cjson/cJSON.h>

#include <climits>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "quendix/src/core/config/http_client_config.h"
#include "quendix/src/core/config/tests/config_test_helper.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using test::Json;
using test::LogCapture;

TEST(HttpConfig, Defaults) {
  HttpConfig config("[PlayConfig][cdn]");
  EXPECT_EQ(config.name(), "[PlayConfig][cdn]");
  EXPECT_EQ(config.client()->tag(), "[PlayConfig][cdn][HClient]");
  EXPECT_EQ(config.task_ready_timeout, 2000u);
  EXPECT_EQ(config.upload_threshold, 65536u);
  EXPECT_EQ(config.conn_pool_size, 5u);
  EXPECT_TRUE(config.disable_http_log);
  EXPECT_EQ(config.request_peer_num, INT_MAX);
  // This set has two codes by default while duz_http_code is empty. Both are ordered sets, so
  // repeated codes in a document collapse into one.
  EXPECT_EQ(config.duz_link_http_code, (std::set<int32_t>{425, 427}));
  EXPECT_TRUE(config.duz_http_code.empty());
  EXPECT_EQ(config.duz_preconnect_count, 1u);
  // 5242880 is 5 * 1024 * 1024, and the window below is 20971520, so the default window spans
  // exactly four chunks.
  EXPECT_EQ(config.range_chunk_size, 5242880);
  EXPECT_EQ(config.range_slide_window_size, 20971520);
  EXPECT_EQ(config.http_dl_speed, 131072);
  EXPECT_EQ(config.max_http_connect_retry_times, 6);
  EXPECT_TRUE(config.enable_force_request_with_same_peer);
  EXPECT_EQ(config.speed_history_params, (std::array<int32_t, 4>{0, 3, 80, 20}));
  EXPECT_EQ(config.adjust_parall_http_task_num_params,
            (std::array<int32_t, 5>{1, 3145728, 3145728, 3, 10485760}));
  HttpConfig from_c_string("[PCT][http]");
  EXPECT_EQ(from_c_string.client()->tag(), "[PCT][http][HClient]");
}

// One table covers all kinds of member, so each row brings its own predicate instead of a fixed
// list of expected values.
TEST(HttpConfig, ParsesEachKindOfMember) {
  struct Case {
    const char* name;
    const char* json;
    std::function<bool(const HttpConfig&)> want;
  };
  // In the sign-extension row, -1 goes into a 64-bit unsigned member and must give UINT64_MAX.
  // Widening it as an unsigned 32-bit number would give 4294967295 instead.
  const Case cases[] = {
      {"empty object", "{}",
       [](const HttpConfig& c) { return c.task_ready_timeout == 2000 && c.verbose_log == false; }},
      {"numbers", R"({"trt": 3000, "ut": 100, "rcs": 1048576, "hmcm": 4})",
       [](const HttpConfig& c) {
         return c.task_ready_timeout == 3000 && c.upload_threshold == 100 &&
                c.range_chunk_size == 1048576 && c.http_multi_conn_max == 4;
       }},
      {"negative into 64 bits is sign-extended", R"({"apc": -1})",
       [](const HttpConfig& c) { return c.assign_piece_count == UINT64_MAX; }},
      {"bools", R"({"vl": true, "dhl": false, "frc": true})",
       [](const HttpConfig& c) { return c.verbose_log && !c.disable_http_log && c.forbid_reuse_conn; }},
      {"number where a bool belongs", R"({"vl": 1})",
       [](const HttpConfig& c) { return !c.verbose_log; }},
      {"bool where a number belongs", R"({"trt": true, "ut": "7"})",
       [](const HttpConfig& c) { return c.task_ready_timeout == 2000 && c.upload_threshold == 65536; }},
      {"rpn and brc only positive", R"({"rpn": 0, "brc": -1})",
       [](const HttpConfig& c) { return c.request_peer_num == INT_MAX && c.duz_preconnect_count == 1; }},
      {"rpn positive", R"({"rpn": 5, "brc": 2})",
       [](const HttpConfig& c) { return c.request_peer_num == 5 && c.duz_preconnect_count == 2; }},
      {"empty bnhc keeps", R"({"bnhc": []})",
       [](const HttpConfig& c) { return c.duz_link_http_code == std::set<int32_t>{425, 427}; }},
      {"bnhc replaced", R"({"bnhc": [404]})",
       [](const HttpConfig& c) { return c.duz_link_http_code == std::set<int32_t>{404}; }},
      {"bhc collapses duplicates", R"({"bhc": [425, 425]})",
       [](const HttpConfig& c) { return c.duz_http_code == std::set<int32_t>{425}; }},
      {"arrays of the wrong length", R"({"ghsp": [1, 2, 3, 4, 5], "sbp": [1, 2, 3, 4]})",
       [](const HttpConfig& c) {
         // The length must match exactly: five numbers for the four of ghsp, and four for sbp, are
         // both refused as a whole. Nothing is cut off or filled up, so index 4 of the boost
         // parameters keeps its default.
         return c.speed_history_params == std::array<int32_t, 4>{0, 3, 80, 20} &&
                c.speed_boost_params[4] == 20971520;
       }},
      {"arrays of the right length", R"({"ghsp": [1, 5, 70, 30], "aphtnp": [0, 1, 2, 3, 4]})",
       [](const HttpConfig& c) {
         // With the right length, all elements are replaced in document order. The zero at the
         // start of aphtnp is accepted, so zero is not refused at every position.
         return c.speed_history_params == std::array<int32_t, 4>{1, 5, 70, 30} &&
                c.adjust_parall_http_task_num_params == std::array<int32_t, 5>{0, 1, 2, 3, 4};
       }},
      {"client object", R"({"client": {"rtm": 8000}})",
       [](const HttpConfig& c) {
         // The nested object is an update too: rtm changes to 8000 while the connect time-out,
         // absent from the document, stays at 5000.
         return c.client()->recv_timeout_ms == 8000 && c.client()->connect_timeout_ms == 5000;
       }},
      {"client of another type", R"({"client": 8000})",
       [](const HttpConfig& c) { return c.client()->recv_timeout_ms == 5000; }},
      // Values that would divide by zero or make a source wait for ever.
      {"zero rates, sizes and periods refused",
       R"({"hds": 0, "rcs": 0, "rsws": -1, "hrci": 0, "rui": 0, "ptm": 0, "mbrtti": 0, "hmcm": 0})",
       [](const HttpConfig& c) {
         // Each key is refused on its own and keeps its own default. The one negative value, rsws
         // at -1, is treated like the zeros.
         return c.http_dl_speed == 131072 && c.range_chunk_size == 5242880 &&
                c.range_slide_window_size == 20971520 && c.http_request_check_interval == 500 &&
                c.rate_update_interval == 1000 && c.piece_timeout_ms == 3000 &&
                c.multi_duz_request_tracker_timer_interval == 60000 && c.http_multi_conn_max == 2;
       }},
      {"negative waits refused", R"({"trt": -1, "mwit": -5, "rrft": -1})",
       [](const HttpConfig& c) {
         return c.task_ready_timeout == 2000 && c.max_wait_ipv6_time == 100 &&
                c.range_retry_failed_timeout == 50;
       }},
      {"history weights that divide by zero refused",
       R"({"ghsp": [1, 0, 80, 20], "sbp": [1, 2, 3, 4, 0], "swp": [1, 2, 3, 4, -1]})",
       [](const HttpConfig& c) {
         // One bad element refuses the whole array. In ghsp the zero at index 1 also keeps the
         // leading 1 from being stored, so the array stays {0, 3, 80, 20}. For sbp and swp it is
         // the last element that must be above zero.
         return c.speed_history_params == std::array<int32_t, 4>{0, 3, 80, 20} &&
                c.speed_boost_params[4] == 20971520 && c.speed_weaken_params[4] == 1048576;
       }},
      {"both history weights zero refused", R"({"ghsp": [0, 3, 0, 0], "aphtnp": [1, 2, 3, 4, 0]})",
       [](const HttpConfig& c) {
         // Indexes 2 and 3 of ghsp are the two weights, 80 and 20 by default. With both at zero
         // their sum could not serve as a divisor, so the array is refused and index 2 still reads
         // 80.
         return c.speed_history_params[2] == 80 &&
                c.adjust_parall_http_task_num_params[4] == 10485760;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConfig config("[t]");
    Json doc(c.json);
    // Stops at a row whose JSON does not parse, which could otherwise pass by leaving the defaults
    // in place.
    ASSERT_NE(doc.value, nullptr);
    config.Parse(doc.value);
    EXPECT_TRUE(c.want(config));
  }
}

// Unlike the client config, which logs a value only when it changes, this one logs on each parse,
// even when the second parse stores the same values.
TEST(HttpConfig, LogsEveryStoredValueEachTime) {
  LogCapture log;
  HttpConfig config("[t]");
  Json doc(R"({"rpn": 5, "hms": 9, "bhc": [425, 425], "vl": true, "ghsp": [1, 5, 70, 30]})");
  config.Parse(doc.value);
  config.Parse(doc.value);
  EXPECT_EQ(log.Count("[t] request_peer_num = 5"), 2);
  EXPECT_EQ(log.Count("[t] h2_max_sessions = 9"), 2);
  EXPECT_EQ(log.Count("[t] verbose_log = true"), 2);
  // One line is written per array element, before duplicates collapse in the set: two elements in
  // each of two parses make four lines.
  EXPECT_EQ(log.Count("[t] find duz_http_code = 425"), 4);
  // The log uses member names, so the short JSON key must not appear in it.
  EXPECT_EQ(log.Count("ghsp"), 0);

  // A new capture, so that the lines of the two earlier parses are not counted. An empty object
  // stores nothing and therefore logs nothing.
  LogCapture quiet;
  Json empty("{}");
  config.Parse(empty.value);
  EXPECT_EQ(quiet.Count("[t]"), 0);
}

}  // namespace
}  // namespace zq
