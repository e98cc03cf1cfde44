/*
 * Checks how the HLS and DASH stream settings start out and how JSON changes them. Each test
 * builds a section, feeds it text through one parse helper and compares the resulting settings, so
 * the sections are exercised without a proxy or a network. The cases cover defaults, number
 * conversion, the mapping from short keys to settings, and nested "peers" records. One test goes
 * further and follows the parsed peer settings through the source factory to the maker that
 * receives them.
 */
#include <cjson/cJSON.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/config/drip_config.h"
#include "quendix/src/core/config/guru_dash_config.h"
#include "quendix/src/core/config/guru_hls_config.h"
#include "quendix/src/core/config/guru_mix_config.h"
#include "quendix/src/core/config/http_config.h"
#include "quendix/src/core/config/pure_chunk_config.h"
#include "quendix/src/core/config/river_config.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {
namespace {

// Works for any section type with a Parse that takes a cJSON tree. It has to return void because
// ASSERT_NE leaves the function with a plain return. That return ends only this helper: after
// malformed JSON the calling test records the failure and goes on with unparsed settings.
template <typename C>
void Apply(C* c, const std::string& json) {
  // The tree is freed when Apply returns, so settings read afterwards cannot rely on pointers into
  // it.
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> doc(cJSON_Parse(json.c_str()), cJSON_Delete);
  ASSERT_NE(nullptr, doc) << json;
  c->Parse(doc.get());
}

// An empty name gives the bare tag, while "a.com" adds " for a.com" inside the brackets. The HTTP
// record builds its name from the section's tag and a suffix of its own, "[http]" for HLS and
// "[cdn]" for DASH.
TEST(GuruHlsConfig, DefaultsAndTags) {
  GuruHlsConfig d("");
  EXPECT_EQ("[GuruHlsConfig]", d.tag());
  EXPECT_EQ("[GuruHlsConfig][http]", d.http->name());
  GuruHlsConfig c("a.com");
  EXPECT_EQ("[GuruHlsConfig for a.com]", c.tag());
  EXPECT_EQ(120000, c.task_keep_time);
  EXPECT_EQ(51200, c.drip_access_min_criteria);
  EXPECT_EQ(1048576, c.m3u8_file_size_limit);
  EXPECT_FALSE(c.drip_disable);
  GuruDashConfig g("a.com");
  EXPECT_EQ("[GuruDashConfig for a.com][cdn]", g.http->name());
  EXPECT_EQ(30000, g.abort_keep_time);
  EXPECT_TRUE(g.enable_preload);
  EXPECT_TRUE(g.enable_reduce_cycle_report);
  EXPECT_EQ(2097152, g.preload_max_cache);
}

TEST(GuruHlsConfig, ParseTable) {
  struct Case {
    const char* json;
    int32_t tkt;
    int64_t ddi;
    bool dd;
  };
  // Numbers are converted, not rejected: 2.5 is cut to 2, 1e10 is held at 2147483647 and negatives
  // pass through unchanged. A value of the wrong type, such as the string "7", leaves the default
  // 120000 in place. The last row shows that keys outside the three checked columns do not disturb
  // them.
  const Case cases[] = {
      {"{\"tkt\": 2.5}", 2, 5000, false},
      {"{\"tkt\": 1e10}", 2147483647, 5000, false},
      {"{\"tkt\": -1}", -1, 5000, false},
      {"{\"tkt\": \"7\"}", 120000, 5000, false},
      {"{\"ddi\": 1e10}", 120000, 2147483647, false},
      {"{\"ddi\": -3}", 120000, -3, false},
      {"{\"dd\": 0}", 120000, 5000, false},
      {"{\"dd\": true}", 120000, 5000, true},
      {"{\"pes\": [1], \"headers\": {}}", 120000, 5000, false},
  };
  // A new section for each row keeps one row's values from hiding a key that the next row failed
  // to apply.
  for (const Case& c : cases) {
    GuruHlsConfig h("");
    Apply(&h, c.json);
    EXPECT_EQ(c.tkt, h.task_keep_time) << c.json;
    EXPECT_EQ(c.ddi, h.drip_disable_interval) << c.json;
    EXPECT_EQ(c.dd, h.drip_disable) << c.json;
  }
}

// Each number equals its key's position in the JSON, so two keys wired to each other's settings
// would show up as two wrong positions.
TEST(GuruHlsConfig, EveryKeyReachesItsSetting) {
  GuruHlsConfig h("");
  Apply(&h,
        "{\"tkt\":1,\"akt\":2,\"dt\":3,\"det\":4,\"ddi\":5,\"damc\":6,\"dmsc\":7,\"eddo\":true,"
        "\"csi\":9,\"bsi\":10,\"bsf\":11,\"rsf\":12,\"dst\":13,\"cri\":14,\"mfsl\":15,\"drl\":16,"
        "\"dlc\":17,\"dd\":true,\"dkt\":19,\"hrd\":20,\"hrl\":21,\"uti\":true,\"sui\":23,\"ctm\":24}");
  // A switch cannot carry its position as a value, so it is turned into one here: "eddo" is the
  // eighth key and yields 8 when it is on, 0 when it is not. The order of this array must follow
  // the order of the JSON keys.
  const int64_t got[] = {h.task_keep_time, h.abort_keep_time, h.drip_threshold, h.drip_error_threshold,
                         h.drip_disable_interval, h.drip_access_min_criteria, h.drip_max_speed_criteria,
                         h.enable_drip_delay_open ? 8 : 0, h.check_speed_interval, h.begin_speed_immune,
                         h.begin_speed_factor, h.recv_speed_factor, h.drip_slow_threshold,
                         h.cycle_report_interval, h.m3u8_file_size_limit, h.drip_request_length,
                         h.drip_low_cache, h.drip_disable ? 18 : 0, h.drip_keep_time, h.http_retry_delay,
                         h.http_retry_limit, h.update_task_info ? 22 : 0, h.snapshot_update_interval,
                         h.chunk_task_mode};
  // The index printed on failure counts from zero, so a failure at 4 concerns the fifth key,
  // "ddi".
  for (int i = 0; i < 24; ++i) EXPECT_EQ(i + 1, got[i]) << i;
}

TEST(GuruDashConfig, EveryKeyReachesItsSetting) {
  GuruDashConfig g("");
  Apply(&g,
        "{\"tkt\":1,\"akt\":2,\"crd\":3,\"crl\":4,\"cri\":5,\"sui\":6,\"ctm\":7,\"ct\":8,\"cet\":9,"
        "\"cdi\":10,\"camc\":11,\"cmsc\":12,\"csi\":13,\"ckt\":14,\"bsi\":15,\"bsf\":16,\"rsf\":17,"
        "\"cst\":18,\"cvrd\":19,\"card\":20,\"cvrl\":21,\"carl\":22,\"cvlc\":23,\"calc\":24,"
        "\"ercr\":false,\"uti\":true,\"cd\":true,\"ckrd\":false,\"ep\":false,\"poc\":true,"
        "\"epc\":31,\"pmc\":32}");
  // Switches sent as false count their position when they are off. Reduced cycle reports and
  // preloading default to on, so sending true for "ercr" or "ep" would pass even if the key were
  // ignored. As in the HLS test, array order must follow key order.
  const int64_t got[] = {g.task_keep_time, g.abort_keep_time, g.cdn_retry_delay, g.http_retry_limit,
                         g.cycle_report_interval, g.snapshot_update_interval, g.chunk_task_mode,
                         g.chunk_threshold, g.chunk_error_threshold, g.chunk_disable_interval,
                         g.chunk_access_min_criteria, g.chunk_max_speed_criteria, g.check_speed_interval,
                         g.chunk_keep_time, g.begin_speed_immune, g.begin_speed_factor,
                         g.recv_speed_factor, g.chunk_slow_threshold, g.chunk_video_request_dash,
                         g.chunk_audio_request_dash, g.chunk_video_request_length,
                         g.chunk_audio_request_length, g.chunk_video_low_cache, g.chunk_audio_low_cache,
                         g.enable_reduce_cycle_report ? 0 : 25, g.update_task_info ? 26 : 0,
                         g.chunk_disable ? 27 : 0, g.chunk_request_dash ? 0 : 28,
                         g.enable_preload ? 0 : 29, g.preload_open_chunk ? 30 : 0,
                         g.expect_preload_count, g.preload_max_cache};
  for (int i = 0; i < 32; ++i) EXPECT_EQ(i + 1, got[i]) << i;
}

TEST(GuruDashConfig, PeersHttpOnly) {
  // Neither text holds an "http" record: the first names "cdn" instead, the second makes "peers" a
  // plain number. Both must leave the ready timeout at 2000. The "cdn" case matters because the
  // DASH HTTP record carries that word in its name.
  for (const char* json : {"{\"peers\": {\"cdn\": {\"trt\": 77}}}", "{\"peers\": 3}"}) {
    GuruDashConfig g("");
    GuruHlsConfig h("");
    Apply(&g, json);
    Apply(&h, json);
    EXPECT_EQ(2000u, g.http->task_ready_timeout) << json;
    EXPECT_EQ(2000u, h.http->task_ready_timeout) << json;
  }
  GuruDashConfig g("");
  Apply(&g, "{\"peers\": {\"http\": {\"trt\": 77}}}");
  EXPECT_EQ(77u, g.http->task_ready_timeout);
}

// "peers"."river" of each section that runs chunk sources reaches the
// River source the factory makes for mode 5 from the section's settings.
TEST(ChunkSectionPeers, RiverSettingsReachTheRiverSource) {
  struct Case {
    const char* name;
    std::function<PeerSourceSettings(const std::string& json)> parse;
  };
  // Hides the section's type behind one signature so that four unrelated classes fit in one table.
  // The closure shares ownership of the section, which keeps it alive, and repeated calls parse
  // into the same object. A second parse therefore adds to the first instead of starting from
  // defaults.
  auto parsed = [](auto section) {
    return [section](const std::string& json) {
      Apply(section.get(), json);
      return section->peer_sources();
    };
  };
  const Case cases[] = {
      {"chunk package", parsed(std::make_shared<PureChunkConfig>("a.example"))},
      {"mixed", parsed(std::make_shared<GuruMixConfig>("a.example"))},
      {"hls", parsed(std::make_shared<GuruHlsConfig>("a.example"))},
      {"dash", parsed(std::make_shared<GuruDashConfig>("a.example"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerSourceFactory factory;
    std::shared_ptr<RiverConfig> got;
    // The maker only records the River settings it is given and returns no task, which is why the
    // null result of CreateChunkTask below is the expected outcome. The non-null check on the
    // recorded pointer is what proves that the factory called this maker.
    factory.SetChunkMaker(static_cast<int32_t>(PeerSourceKind::kRiver), [&got](const PeerSourceArgs& args) {
      got = args.river_config;
      return std::unique_ptr<ChunkTask>();
    });
    PeerSourceArgs args;
    args.p2p_mode = 5;
    args.modes = PeerModeTable::kChunkOnly;
    args.settings = c.parse(R"({"peers": {"river": {"prc": 3}, "drip": {"rms": 7}}})");
    EXPECT_EQ(factory.CreateChunkTask(args), nullptr);
    ASSERT_NE(got, nullptr);
    // Compares pointers, not contents: the maker must get the very object the section handed out.
    EXPECT_EQ(got, args.settings.river);
    EXPECT_EQ(got->per_request_count, 3);
    EXPECT_EQ(args.settings.drip->rate_max_samples, 7);
    // A River record that is no object changes nothing.
    args.settings = c.parse(R"({"peers": {"river": 9}})");
    // The 3 was set by the earlier parse of this same section, so the check covers keeping a
    // parsed value, not falling back to a default.
    EXPECT_EQ(args.settings.river->per_request_count, 3);
  }
}

// HLS and DASH keys, "peers" and "http" match without regard to case, as
// every section's keys do; the HLS Drip source samples fewer rates.
TEST(GuruStreamConfig, KeysMatchAnyCaseAndHlsDripSamplesTen) {
  GuruHlsConfig h("");
  GuruDashConfig g("");
  // Defaults have to be read before Apply, since the JSON below changes the Drip value in both
  // sections.
  EXPECT_EQ(h.drip_config()->rate_max_samples, 10);
  EXPECT_EQ(h.mdrip_config()->rate_max_samples, 50);
  EXPECT_EQ(g.drip_config()->rate_max_samples, 50);
  EXPECT_EQ(g.mdrip_config()->rate_max_samples, 50);
  // Only the outer names vary in case here; "trt" and "rms" stay in lower case.
  const std::string json = R"({"TKT": 5, "Akt": 6, "PEERS": {"Http": {"trt": 77}, "DRIP": {"rms": 4}}})";
  Apply(&h, json);
  Apply(&g, json);
  EXPECT_EQ(h.task_keep_time, 5);
  EXPECT_EQ(g.task_keep_time, 5);
  EXPECT_EQ(h.abort_keep_time, 6);
  EXPECT_EQ(g.abort_keep_time, 6);
  EXPECT_EQ(h.http->task_ready_timeout, 77u);
  EXPECT_EQ(g.http->task_ready_timeout, 77u);
  // 4 differs from both defaults, 10 for HLS and 50 for DASH, so neither check can pass on an
  // ignored key.
  EXPECT_EQ(h.drip_config()->rate_max_samples, 4);
  EXPECT_EQ(g.drip_config()->rate_max_samples, 4);
}

}  // namespace
}  // namespace zq
