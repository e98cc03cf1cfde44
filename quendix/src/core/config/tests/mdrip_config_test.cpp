// The M-Drip keys of the "drip"/"mdrip" records: their place in the fixed
// parse order and their value rules.
#include <cjson/cJSON.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/src/core/config/drip_config.h"
#include "quendix/src/core/config/tests/config_test_helper.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using test::LogCapture;
using test::ParseInto;

// The log serves as a record of the order in which keys are handled, since the finished config
// cannot show it. Moving a key in the parser, or renaming a member in its log line, breaks this
// test.
TEST(MDripConfig, KeysComeBetweenVerboseAndFastReadyInTheirOrder) {
  LogCapture log;
  DripConfig c("[T][MDrip]");
  // Listed in reverse in the document; the parser's order is fixed.
  ParseInto(&c, R"({"ufr":true,"mvp":"x.","mtrcl":7,"mtcft":3,"mprsd":301,"mprss":302,
      "mpri":203,"mprd":2,"mprrh":600000,"mprrl":40000,"mprg":80,
      "mred":[{"ppc":12,"data":2,"peer":3,"ready":4}],"mrupao":true,"mrdp":false,
      "mbdp":false,"mrpb":false,"msubp":true,"mpree":false,"mrwg":60,"mrw":8,"vtl":true})");
  // The first and last entries are general keys that mark where the block of m_ members begins and
  // ends. The low review rate comes before the high one, and the redundancy entry is logged as one
  // line with its four fields.
  const std::vector<std::string> want = {
      "[T][MDrip] task_verbose_log = true",
      "[T][MDrip] m_request_window = 8",
      "[T][MDrip] m_request_window_gain = 60",
      "[T][MDrip] m_performance_review_event_enable = false",
      "[T][MDrip] m_skip_using_best_peer = true",
      "[T][MDrip] m_recycle_push_back = false",
      "[T][MDrip] m_block_defective_peer = false",
      "[T][MDrip] m_refresh_defective_peer = false",
      "[T][MDrip] m_recycle_unfinished_peer_at_open = true",
      "[T][MDrip] m_redundancy <- ppc: 12 data: 2 peer: 3 ready: 4",
      "[T][MDrip] m_performance_review_gain = 80",
      "[T][MDrip] m_performance_review_rate_lo = 40000",
      "[T][MDrip] m_performance_review_rate_hi = 600000",
      "[T][MDrip] m_performance_review_distance = 2",
      "[T][MDrip] m_performance_review_interval = 203",
      "[T][MDrip] m_performance_review_slow_start = 302",
      "[T][MDrip] m_performance_review_safe_duration = 301",
      "[T][MDrip] m_tracker_consecutive_failure_threshold = 3",
      "[T][MDrip] m_tracker_request_count_limit = 7",
      "[T][MDrip] m_ver_prefix = x.",
      "[T][MDrip] use_fast_ready = true",
  };
  std::vector<std::string> got;
  for (const std::string& line : log.Lines()) {
    // rfind with position 0 matches only at the start of the line, so this keeps the record's own
    // lines and drops those of other sources.
    if (line.rfind("[T][MDrip]", 0) == 0) got.push_back(line);
  }
  // Comparing the whole vectors catches an extra or repeated line as well as a missing or
  // misplaced one.
  EXPECT_EQ(got, want);
  // The log lines alone would not prove that the values were stored, so two members are read back.
  EXPECT_EQ(c.m_performance_review_safe_duration, 301);
  EXPECT_EQ(c.m_tracker_request_count_limit, 7);
}

TEST(MDripConfig, ValueRules) {
  using Check = std::function<bool(const DripConfig&)>;
  // Numbers beyond the int range are clamped: 1e12 becomes 2147483647. The lower bound is written
  // as -2147483647 - 1 because 2147483648 does not fit an int. A plain -1 is stored as it is, so
  // the window has no lower limit of its own. An empty string is a valid prefix, whereas a number
  // leaves "md." in place.
  struct Case {
    std::vector<const char*> docs;  // applied in order to one record
    Check ok;
  } cases[] = {
      {{R"({"mrw":1e12})"}, [](const DripConfig& c) { return c.m_request_window == 2147483647; }},
      {{R"({"mrw":-1e12})"},
       [](const DripConfig& c) { return c.m_request_window == -2147483647 - 1; }},
      {{R"({"mrw":-1})"}, [](const DripConfig& c) { return c.m_request_window == -1; }},
      {{R"({"mrw":"5"})"}, [](const DripConfig& c) { return c.m_request_window == 20; }},
      {{R"({"mpree":0})"}, [](const DripConfig& c) { return c.m_performance_review_event_enable; }},
      {{R"({"mpree":false})"},
       [](const DripConfig& c) { return !c.m_performance_review_event_enable; }},
      {{R"({"mvp":5})"}, [](const DripConfig& c) { return c.m_ver_prefix == "md."; }},
      {{R"({"mvp":""})"}, [](const DripConfig& c) { return c.m_ver_prefix.empty(); }},
      {{R"({"mred":{"ppc":10,"data":1,"peer":4,"ready":2}})", R"({"mred":[]})"},
       [](const DripConfig& c) { return c.m_redundancy.empty(); }},
      {{R"({"mred":[{"ppc":10,"data":1,"peer":4,"ready":2},{"ppc":48},7]})",
        R"({"mred":[{"ppc":48,"data":1,"peer":9,"ready":5}]})"},
       [](const DripConfig& c) {
         // The first document adds the entry for 10 and skips both {"ppc":48}, which lacks the
         // other fields, and the bare 7. The second adds 48 without removing 10, so two entries
         // remain: arrays are merged by ppc, not swapped. The rows below use the same ppc twice: a
         // complete entry replaces the old one, while one with a string for peer leaves peer at 4.
         if (c.m_redundancy.size() != 2) return false;
         // at() throws for a missing key, so a wrong ppc fails the test instead of quietly
         // creating an empty entry.
         const auto& a = c.m_redundancy.at(10);
         const auto& b = c.m_redundancy.at(48);
         return a.data == 1 && a.peer == 4 && a.ready == 2 && b.data == 1 && b.peer == 9 &&
                b.ready == 5;
       }},
      {{R"({"mred":[{"ppc":10,"data":1,"peer":4,"ready":2}]})",
        R"({"mred":[{"ppc":10,"data":2,"peer":"x","ready":3}]})"},
       [](const DripConfig& c) { return c.m_redundancy.at(10).peer == 4; }},
      {{R"({"mred":[{"ppc":10,"data":1,"peer":4,"ready":2}]})",
        R"({"mred":[{"ppc":10,"data":2,"peer":5,"ready":3}]})"},
       [](const DripConfig& c) { return c.m_redundancy.at(10).ready == 3; }},
  };
  for (const Case& k : cases) {
    DripConfig c("[T][MDrip]");
    // The rows have no names, so the joined documents tell which row failed.
    std::string all;
    for (const char* d : k.docs) {
      ParseInto(&c, d);
      all += d;
    }
    EXPECT_TRUE(k.ok(c)) << all;
  }
}

}  // namespace
}  // namespace zq
