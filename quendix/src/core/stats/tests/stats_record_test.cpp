// Records render as one compact JSON object: the head keys in the order of
// their kind, their own keys, the closing keys; kind and reset behaviour.
#include <cjson/cJSON.h>

#include <cstdlib>
#include <functional>
#include <climits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/stats/stats_config_result.h"
#include "quendix/src/core/stats/stats_first_time.h"
#include "quendix/src/core/stats/stats_http_dns.h"
#include "quendix/src/core/stats/stats_json_writer.h"
#include "quendix/src/core/stats/stats_range_end.h"
#include "quendix/src/core/stats/stats_tracker_result.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

struct PlatformFacts {
  PlatformFacts(const std::string& device_id, const std::string& group) {
    Platform& p = Platform::Instance();
    saved_id = p.device_id_;
    saved_group = p.server_group_;
    p.device_id_ = device_id;
    p.server_group_ = group;
  }
  ~PlatformFacts() {
    Platform& p = Platform::Instance();
    p.device_id_ = saved_id;
    p.server_group_ = saved_group;
  }
  std::string saved_id;
  std::string saved_group;
};

using JsonPtr = std::unique_ptr<cJSON, void (*)(cJSON*)>;

JsonPtr RecordParse(const std::string& text) { return JsonPtr(cJSON_Parse(text.c_str()), cJSON_Delete); }

std::vector<std::string> RecordKeys(const cJSON* object) {
  std::vector<std::string> keys;
  for (const cJSON* item = object->child; item != nullptr; item = item->next) keys.push_back(item->string);
  return keys;
}

std::vector<std::string> Prefix(const std::vector<std::string>& keys, size_t n) {
  return std::vector<std::string>(keys.begin(), keys.begin() + std::min(n, keys.size()));
}

struct RecordCase {
  const char* name;
  std::function<std::unique_ptr<StatsBase>()> make;
  int kind;
  const char* act;
  std::vector<std::string> head;
  std::vector<std::string> closing_with_group;  // with a non-empty group and info
};

TEST(StatsRecord, RendersHeadOwnKeysAndClosingKeysInOrder) {
  PlatformFacts facts("dev-1", "grp-7");
  Platform::Instance().SetVersion("rv_3.0.36.7");
  const std::vector<RecordCase> cases = {
      {"fb", [] {
         auto r = std::make_unique<StatsFirstTime>();
         r->u = "http://h.example/a.mp4";
         r->ft = 321;
         return std::unique_ptr<StatsBase>(std::move(r));
       },
       5, "fb", {"act", "v", "pi", "nt", "upts", "u", "ft", "r", "fb", "dt", "ct", "rt", "rc", "hc", "ci"},
       {"ci"}},
      {"re", [] {
         auto r = std::make_unique<StatsRangeEnd>();
         r->u = "http://h.example/b.mp4";
         r->info = "{\"k\":1}";
         return std::unique_ptr<StatsBase>(std::move(r));
       },
       1, "re", {"act", "v", "splat", "pi", "nt", "nat6", "nat", "upts", "u"}, {"info", "scg"}},
      {"conf", [] {
         auto r = std::make_unique<StatsConfigResult>();
         r->info = "{\"path\":\"/tmp\"}";
         return std::unique_ptr<StatsBase>(std::move(r));
       },
       3, "conf", {"act", "v", "splat", "pi", "nt", "nat6", "nat", "upts", "r"},
       {"qc", "scg", "info"}},
      {"hd", [] {
         auto r = std::make_unique<StatsHttpDns>();
         r->domain = "a.example";
         return std::unique_ptr<StatsBase>(std::move(r));
       },
       6, "hd", {"act", "v", "pi", "nt", "upts", "dm", "hdqr", "hdqt", "cec", "hc", "rs", "addr", "dt", "ct", "rt"},
       {"rt", "scg"}},
      {"tr", [] {
         auto r = std::make_unique<StatsTrackerResult>();
         r->url = "http://t.example/announce";
         r->info = "{\"n\":2}";
         return std::unique_ptr<StatsBase>(std::move(r));
       },
       4, "tr", {"act", "v", "pi", "nt", "nat6", "nat", "upts", "u", "tqr", "cec", "hc", "fqt", "rs", "rs6",
                 "rpc", "domain", "addr", "dt", "ct", "rt", "fs"},
       {"fs", "scg", "info"}},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<StatsBase> record = c.make();
    EXPECT_EQ(record->Kind(), c.kind);
    ReportRecord out = record->ToJson();
    EXPECT_EQ(out.kind, c.kind);
    ASSERT_FALSE(out.payload.empty());
    EXPECT_EQ(out.payload.find_first_of(" \n\t"), std::string::npos) << "not compact";
    JsonPtr json = RecordParse(out.payload);
    ASSERT_TRUE(json && cJSON_IsObject(json.get())) << out.payload;
    std::vector<std::string> keys = RecordKeys(json.get());
    EXPECT_EQ(Prefix(keys, c.head.size()), c.head);
    std::vector<std::string> tail(keys.end() - std::min(keys.size(), c.closing_with_group.size()),
                                  keys.end());
    EXPECT_EQ(tail, c.closing_with_group);
    EXPECT_STREQ(cJSON_GetObjectItem(json.get(), "act")->valuestring, c.act);
    EXPECT_STREQ(cJSON_GetObjectItem(json.get(), "v")->valuestring, "rv_3.0.36.7");
    EXPECT_STREQ(cJSON_GetObjectItem(json.get(), "pi")->valuestring, "dev-1");
    const cJSON* splat = cJSON_GetObjectItem(json.get(), "splat");
    if (splat != nullptr) {
      EXPECT_STREQ(splat->valuestring, "win");
    }
    double upts = cJSON_GetObjectItem(json.get(), "upts")->valuedouble;
    double now = static_cast<double>(StatsJsonWriter::WallClockMs());
    EXPECT_LE(upts, now);
    EXPECT_GT(upts, now - 60000);
  }
}

TEST(StatsRecord, EmptyGroupLeavesScgOutAndEmptyDeviceIdStaysAKey) {
  PlatformFacts facts("", "");
  StatsRangeEnd re;
  StatsConfigResult conf;
  for (StatsBase* record : {static_cast<StatsBase*>(&re), static_cast<StatsBase*>(&conf)}) {
    JsonPtr json = RecordParse(record->ToJson().payload);
    ASSERT_TRUE(json);
    SCOPED_TRACE(cJSON_GetObjectItem(json.get(), "act")->valuestring);
    EXPECT_EQ(cJSON_GetObjectItem(json.get(), "scg"), nullptr);
    EXPECT_EQ(cJSON_GetObjectItem(json.get(), "info"), nullptr);
    ASSERT_NE(cJSON_GetObjectItem(json.get(), "pi"), nullptr);
    EXPECT_STREQ(cJSON_GetObjectItem(json.get(), "pi")->valuestring, "");
  }
}

TEST(StatsRecord, EventRecordsKeepTheirValuesAcrossReports) {
  StatsFirstTime fb;
  fb.u = "http://h.example/c";
  fb.ft = 77;
  fb.dt = 4000000000ull;  // beyond 32 bits, below 2^53: printed exactly
  fb.Reset();  // the base Reset: event records keep their fields
  JsonPtr first = RecordParse(fb.ToJson().payload);
  JsonPtr second = RecordParse(fb.ToJson().payload);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(cJSON_GetObjectItem(second.get(), "ft")->valueint, 77);
  EXPECT_EQ(cJSON_GetObjectItem(second.get(), "dt")->valuedouble, 4000000000.0);
  EXPECT_NE(fb.ToJson().payload.find("\"dt\":4000000000,"), std::string::npos);
}

// cJSON allocation that fails after a budget of calls: exercises the failure
// path of a key addition without touching the records.
int g_alloc_budget = -1;
void* BudgetMalloc(size_t size) {
  if (g_alloc_budget == 0) return nullptr;
  if (g_alloc_budget > 0) --g_alloc_budget;
  return malloc(size);
}

struct FailingAllocator {
  explicit FailingAllocator(int budget) {
    g_alloc_budget = budget;
    cJSON_Hooks hooks = {BudgetMalloc, free};
    cJSON_InitHooks(&hooks);
  }
  ~FailingAllocator() {
    g_alloc_budget = -1;
    cJSON_InitHooks(nullptr);
  }
};

// "u" leaves for the report server: host and path stay, credentials go.
TEST(StatsJsonWriter, UrlKeepsHostAndPathAndMasksCredentials) {
  struct Case {
    const char* name;
    const char* url;
    const char* want;
  };
  const Case cases[] = {
      {"plain", "https://h.example/v/a.mp4", "https://h.example/v/a.mp4"},
      {"signed query", "https://h.example/a.mp4?token=t0k&auth_key=1-0-k&zqmod=2",
       "https://h.example/a.mp4?token=***&auth_key=***&zqmod=2"},
      {"user info", "http://alice:Pw0@h.example:8080/a?sign=s", "http://***@h.example:8080/a?sign=***"},
      {"proxy url", "http://127.0.0.1:20017/alice:Pw0@h.example/a?x=1", "http://127.0.0.1:20017/***@h.example/a?x=***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StatsJsonWriter w;
    w.Act("re").Url(c.url);
    ReportRecord out = w.Finish(1);
    JsonPtr json = RecordParse(out.payload);
    ASSERT_TRUE(json) << out.payload;
    EXPECT_STREQ(cJSON_GetObjectItem(json.get(), "u")->valuestring, c.want);
  }
}

TEST(StatsJsonWriter, CheckedStopsAtFirstFailureUncheckedSkipsTheKey) {
  struct Case {
    const char* name;
    StatsJsonWriter::Mode mode;
    bool want_payload;
  };
  const Case cases[] = {{"checked", StatsJsonWriter::Mode::kChecked, false},
                        {"unchecked", StatsJsonWriter::Mode::kUnchecked, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<StatsJsonWriter> w;
    {
      // The object and the first key (item + key + value copies) succeed,
      // the second key's allocations fail.
      FailingAllocator alloc(4);
      w = std::make_unique<StatsJsonWriter>(c.mode);
      w->String("a", "x");
      w->String("b", "y");
    }
    w->String("c", "z");  // allocation works again
    ReportRecord out = w->Finish(kStatsKindFirstTime);
    EXPECT_EQ(out.kind, kStatsKindFirstTime);
    EXPECT_EQ(!out.payload.empty(), c.want_payload) << out.payload;
    if (c.want_payload) {
      EXPECT_EQ(out.payload, "{\"a\":\"x\",\"c\":\"z\"}");
    }
  }
}

TEST(StatsJsonWriter, CheckedRecordLogsFailedToPrintUnderItsOwnFile) {
  test::LogCapture log(lm::kDebug, "%s %v");
  ReportRecord out;
  {
    FailingAllocator alloc(2);
    StatsRangeEnd re;
    out = re.ToJson();
  }
  EXPECT_TRUE(out.payload.empty());
  EXPECT_EQ(out.kind, kStatsKindRangeEnd);
  int at = log.Find("failed to print json");
  ASSERT_GE(at, 0);
  EXPECT_NE(log.Lines()[at].find("stats_range_end.cpp"), std::string::npos) << log.Lines()[at];
  EXPECT_EQ(log.Count("failed to print json"), 1);
  // "fb" does not check its additions and writes no line.
  {
    FailingAllocator alloc(2);
    StatsFirstTime fb;
    fb.ToJson();
  }
  EXPECT_EQ(log.Count("failed to print json"), 1);
}


// The tracker's record after every query, byte for byte as the cJSON tree
// printed it (recorded), its wall-clock "upts" aside.
TEST(StatsRecord, TrackerResultBytesAsRecorded) {
  PlatformFacts facts("dev \"4\"", "grp \xe4\xb8\xad");
  Platform::Instance().SetVersion("rv_3.0.36.7");
  StatsTrackerResult tr;
  tr.url = "https://t.example/a?sign=s&x=1";
  tr.query_result = -3;
  tr.client_error = 1111;
  tr.status = 502;
  tr.ipv4_peers = 2;
  tr.rpc = INT32_MIN;
  tr.domain = "t.example";
  tr.address = "[::1]:443";
  tr.fqt = 12;
  tr.dt = 1;
  tr.ct = 2;
  tr.rt = INT32_MAX;
  tr.fs = 5000000000000000001ull;
  tr.info = "{\"trt\":0,\"s\":\"a\\\"b\\n\xff\"}";
  const std::string got =
      std::regex_replace(tr.ToJson().payload, std::regex("\"upts\":[0-9]+"), "\"upts\":0");
  EXPECT_EQ(got,
            R"J({"act":"tr","v":"rv_3.0.36.7","pi":"dev \"4\"","nt":0,"nat6":0,"nat":0,"upts":0,")J"
            R"J(u":"https://t.example/a?sign=***&x=***","tqr":-3,"cec":1111,"hc":502,"fqt":12,"rs)J"
            R"J(":2,"rs6":0,"rpc":-2147483648,"domain":"t.example","addr":"[::1]:443","dt":1,"ct")J"
            R"J(:2,"rt":2147483647,"fs":5e+18,"scg":"grp )J"
            "\xe4\xb8\xad"
            R"J(","info":"{\"trt\":0,\"s\":\"a\\\"b\\n)J"
            "\xff"
            R"J(\"}"})J");
}

TEST(StatsRecord, TrackerResultCarriesItsFiguresAndNoPeersAsZero) {
  PlatformFacts facts("dev-2", "");
  StatsTrackerResult tr;
  tr.url = "https://t.example/a";
  tr.query_result = -3;
  tr.client_error = 8;
  tr.status = 502;
  tr.domain = "t.example";
  tr.address = "127.0.0.1:443";
  tr.fqt = 12;
  tr.dt = 1;
  tr.ct = 2;
  tr.rt = 3;
  tr.fs = 5000000000ull;
  tr.Reset();  // the base Reset: the figures stay
  JsonPtr json = RecordParse(tr.ToJson().payload);
  ASSERT_TRUE(json);
  const std::vector<std::pair<const char*, double>> numbers = {
      {"tqr", -3}, {"cec", 8}, {"hc", 502}, {"fqt", 12}, {"rs", 0}, {"rs6", 0}, {"rpc", 0},
      {"dt", 1},   {"ct", 2},  {"rt", 3},    {"fs", 5000000000.0}};
  for (const auto& [key, want] : numbers) {
    const cJSON* item = cJSON_GetObjectItem(json.get(), key);
    ASSERT_TRUE(cJSON_IsNumber(item)) << key;
    EXPECT_EQ(item->valuedouble, want) << key;
  }
  EXPECT_STREQ(cJSON_GetObjectItem(json.get(), "domain")->valuestring, "t.example");
  EXPECT_STREQ(cJSON_GetObjectItem(json.get(), "addr")->valuestring, "127.0.0.1:443");
  EXPECT_EQ(cJSON_GetObjectItem(json.get(), "scg"), nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(json.get(), "info"), nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(json.get(), "splat"), nullptr);
}

}  // namespace
}  // namespace zq
