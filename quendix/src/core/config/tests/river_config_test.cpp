// RiverConfig parsing: ranges, special keys and lists, as tables.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quendix/src/core/config/drip_config_pair.h"
#include "quendix/src/core/config/guru_play_config.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/config/pure_chunk_config.h"
#include "quendix/src/core/config/river_config.h"

namespace zq {
namespace {

// Owns a parsed tree for one scope. The tests close that scope before checking the config, so the
// checks also show that the config keeps its own data once the JSON is gone. cJSON_Delete accepts
// null, so text that does not parse needs no extra test here.
struct RiverJson {
  explicit RiverJson(const std::string& text) : p(cJSON_Parse(text.c_str())) {}
  ~RiverJson() { cJSON_Delete(p); }
  cJSON* p;
};

// Applies one document to a config with default values, so an expectation equal to the default
// means that the value was refused. The tree is freed on return and the config is handed back by
// value.
RiverConfig Parsed(const std::string& text) {
  RiverConfig c("[t][river]");
  RiverJson j(text);
  c.Parse(j.p);
  return c;
}

// These defaults are what the refusal rows in the later tests fall back to, such as 100 for
// per_request_count and 2 for protocol_version.
TEST(RiverConfig, DefaultsMatchTheTable) {
  RiverConfig c("[x][river]");
  EXPECT_EQ(c.tag, "[x][river]");
  EXPECT_EQ(c.connect_order, (std::vector<int32_t>{1, 5, 5, 5}));
  EXPECT_EQ(c.disuse_peer_error, (std::vector<int32_t>{15, 9, 13}));
  EXPECT_EQ(c.valid_piece_sizes, (std::set<int32_t>{1280}));
  EXPECT_TRUE(c.didiviv_device_type.empty());
  EXPECT_EQ(c.per_request_count, 100);
  EXPECT_EQ(c.protocol_version, 2);
  EXPECT_EQ(c.statistics_ready_type, 1);
  EXPECT_EQ(c.backup_request_count, 4);
  EXPECT_DOUBLE_EQ(c.rcc_normal_extra_ratio, 1.43);
}

TEST(RiverConfig, NumberRangesAndTypes) {
  struct Case {
    const char* json;
    std::function<int64_t(const RiverConfig&)> get;
    int64_t want;
  };
  // The fields differ in width and type; std::function converts each result to int64_t, so one
  // table can hold them all.
  auto pst = [](const RiverConfig& c) { return c.peer_slow_threshold; };
  auto pndt = [](const RiverConfig& c) { return c.peer_no_data_timeout; };
  auto trt = [](const RiverConfig& c) { return c.task_ready_timeout; };
  auto pv = [](const RiverConfig& c) { return c.protocol_version; };
  auto srt = [](const RiverConfig& c) { return c.statistics_ready_type; };
  auto tri = [](const RiverConfig& c) { return c.tracker_request_interval; };
  auto sfr = [](const RiverConfig& c) { return c.small_file_redundancy; };
  auto prc = [](const RiverConfig& c) { return c.per_request_count; };
  auto dtc = [](const RiverConfig& c) { return c.decode_thread_count; };
  auto pdn = [](const RiverConfig& c) { return c.paral_decode_nums; };
  auto mdcc = [](const RiverConfig& c) { return c.min_decode_chunk_count; };
  auto bweme = [](const RiverConfig& c) { return c.bwe_min_elements; };
  auto rttmaxw = [](const RiverConfig& c) { return c.rtt_max_window_duration_ms; };
  auto ppi = [](const RiverConfig& c) { return c.peer_ping_interval; };
  auto cwei = [](const RiverConfig& c) { return static_cast<int64_t>(c.close_with_error_info); };
  // Whether zero is valid depends on the key: "trt" takes it, while "pndt" keeps 60000. For "pv",
  // 257 is 256 + 1 and is read as 1, whereas 3 leaves the default 2. Fractions are cut, so 2.9
  // becomes 2, and of two spellings of one key the first in the document wins, giving 5 and not 9.
  // The value 5000000000 does not fit in 32 bits, so its field and this table need 64.
  const std::vector<Case> cases = {
      {R"({"pst":100})", pst, 100},
      {R"({"pst":101})", pst, 60},
      {R"({"pst":-1})", pst, 60},
      {R"({"sfr":101})", sfr, 12},
      {R"({"sfr":0})", sfr, 0},
      {R"({"pndt":0})", pndt, 60000},
      {R"({"trt":0})", trt, 0},
      {R"({"pv":3})", pv, 2},
      {R"({"pv":258})", pv, 2},
      {R"({"pv":257})", pv, 1},
      {R"({"pv":1})", pv, 1},
      {R"({"srt":5})", srt, 1},
      {R"({"srt":-1})", srt, 1},
      {R"({"srt":0})", srt, 0},
      {R"({"tri":2.9})", tri, 2},
      {R"({"TRI":7})", tri, 7},
      {R"({"tri":"7"})", tri, 1000},
      {R"({"tri":5,"TRI":9})", tri, 5},
      {R"({"prc":-1})", prc, 100},
      {R"({"prc":0})", prc, 0},
      {R"({"dtc":-2})", dtc, 2},
      {R"({"pdn":-1})", pdn, 4},
      {R"({"mdcc":-1})", mdcc, 1},
      {R"({"mdcc":5000000000})", mdcc, 5000000000},
      {R"({"bweme":-3})", bweme, 20},
      {R"({"rttmaxw":-3})", rttmaxw, 200},
      {R"({"ppi":0})", ppi, 0},
      {R"({"cwei":1})", cwei, 0},
      {R"({"cwei":true})", cwei, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(c.get(Parsed(c.json)), c.want);
  }
  // Ratios are checked outside the table because its int64_t result would cut 0.25 down to 0. Zero
  // is refused for "tpt", which keeps 0.7, but "wcsr" accepts even a negative number.
  EXPECT_DOUBLE_EQ(Parsed(R"({"rccpsr":0.25})").rcc_probe_success_ratio, 0.25);
  EXPECT_DOUBLE_EQ(Parsed(R"({"tpt":0})").tracker_peer_threshold, 0.7);
  EXPECT_DOUBLE_EQ(Parsed(R"({"wcsr":-1.5})").window_can_send_ratio, -1.5);
}

TEST(RiverConfig, Lists) {
  // An empty array or a plain number leaves the default order in place. A non-number inside the
  // array is stored as 0 instead of being skipped, so the elements after it keep their positions.
  EXPECT_EQ(Parsed(R"({"co":[]})").connect_order, (std::vector<int32_t>{1, 5, 5, 5}));
  EXPECT_EQ(Parsed(R"({"co":[2,1]})").connect_order, (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(Parsed(R"({"co":[2,"x"]})").connect_order, (std::vector<int32_t>{2, 0}));
  EXPECT_EQ(Parsed(R"({"co":5})").connect_order, (std::vector<int32_t>{1, 5, 5, 5}));
  // Unlike "co", this list can be cleared by an empty array.
  EXPECT_TRUE(Parsed(R"({"dpe":[]})").disuse_peer_error.empty());
  EXPECT_EQ(Parsed(R"({"dpe":[7]})").disuse_peer_error, (std::vector<int32_t>{7}));
  // Elements that are not numbers are skipped here, and the default 1280 is dropped even when
  // nothing valid remains. The array replaces the set and is not merged into it.
  EXPECT_TRUE(Parsed(R"({"vps":["x"]})").valid_piece_sizes.empty());
  EXPECT_EQ(Parsed(R"({"vps":[1024,"x",2048]})").valid_piece_sizes, (std::set<int32_t>{1024, 2048}));
  // One config is kept across two documents, because the effect of an empty array shows only when
  // the sets already hold something.
  RiverConfig c("[t]");
  {
    RiverJson j(R"({"kdt":["a","b"],"kdn4t":[3,4]})");
    c.Parse(j.p);
  }
  EXPECT_EQ(c.didiviv_device_type, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(c.didiviv_device_nat_v4_type, (std::set<int32_t>{3, 4}));
  {
    RiverJson j(R"({"kdt":[],"kdn4t":[]})");  // empty arrays change nothing
    c.Parse(j.p);
  }
  EXPECT_EQ(c.didiviv_device_type.size(), 2u);
  EXPECT_EQ(c.didiviv_device_nat_v4_type.size(), 2u);
}

// Parsing updates the record in place: the second document names just "crt", so the two values set
// by the first must still be there.
TEST(RiverConfig, LaterDocumentsChangeOnlyWhatTheyName) {
  RiverConfig c("[t]");
  {
    RiverJson j(R"({"pst":50,"epd":true})");
    c.Parse(j.p);
  }
  {
    RiverJson j(R"({"crt":500})");
    c.Parse(j.p);
  }
  EXPECT_EQ(c.peer_slow_threshold, 50);
  EXPECT_TRUE(c.enable_paral_decode);
  EXPECT_EQ(c.chunk_receive_timeout, 500);
  c.Parse(nullptr);  // not an object: nothing
  EXPECT_EQ(c.chunk_receive_timeout, 500);
}

TEST(RiverConfig, EachDomainRecordOwnsOneSharedRiverRecord) {
  DripConfigPair pair("[PlayConfig|v.example]", DripConfigPair::QuietVerbose::kDripOnly);
  EXPECT_EQ(pair.river()->tag, "[PlayConfig|v.example][river]");
  // Taken before any parse, so the checks below prove that ParsePeers changes the existing object.
  // If it installed a new one, this pointer would go on showing the old values.
  std::shared_ptr<RiverConfig> held = pair.river();  // what a task holds
  {
    // ParsePeers receives the document around "peers" and finds the "river" section inside it by
    // itself.
    RiverJson j(R"({"peers":{"river":{"prc":0,"epd":true},"drip":{}}})");
    pair.ParsePeers(j.p);
  }
  EXPECT_EQ(held->per_request_count, 0);  // the task sees the update
  EXPECT_TRUE(held->enable_paral_decode);
  {
    RiverJson j(R"({"peers":{"river":7}})");  // not an object: nothing
    pair.ParsePeers(j.p);
  }
  // The earlier 0 is still there, so a malformed section neither changes the record nor resets it
  // to the default of 100.
  EXPECT_EQ(held->per_request_count, 0);
  // The owner's tag prefixes the river record's tag, so log lines can be traced to their domain
  // section. The suffix differs by owner: "[River]" for the pure chunk and play configs, "[river]"
  // for the guru config and the pair above. Text searches in logs depend on that spelling.
  PureChunkConfig pure("v.example");
  EXPECT_EQ(pure.river_config()->tag, pure.tag() + "[River]");
  PlayConfig play("v.example");
  EXPECT_EQ(play.river_config()->tag, play.tag() + "[River]");
  GuruPlayConfig guru("v.example");
  EXPECT_EQ(guru.river_config()->tag, guru.tag() + "[river]");
}

}  // namespace
}  // namespace zq
