// Download and mixed-download settings: key orders, forms, log lines and
// levels, "headers", "pes" and "peers", read through the real cJSON parser.
#include <cjson/cJSON.h>

#include <functional>
#include <iterator>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/sinker.h"
#include "quendix/src/core/config/guru_down_config.h"
#include "quendix/src/core/config/guru_mix_config.h"
#include "quendix/src/core/config/http_config.h"

namespace zq {
namespace {

// Checks how the download and mixed settings turn a JSON document into field values and log lines.
// A test builds a config, hands it JSON through the Parse helper, then compares the fields, the
// captured "level|text" lines, or both. The helper swaps the logger's sinks and level for a
// CaptureSink while the config parses and puts them back before it returns. A config keeps its
// values from one parse to the next, so later steps in a test often depend on earlier ones.
class CaptureSink : public lm::Sinker {
 public:
  // The expected lines hold nothing but the message after the level, so the pattern must add no
  // time or source prefix. Write puts the level in front itself.
  CaptureSink() : lm::Sinker("%v") {}
  void Write(int level, const char*, const lm::LogTime*, lm::LogLine* line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // The text is taken by its length, so it needs no terminating zero.
    lines_.push_back(std::to_string(level) + "|" + std::string(line->text, line->length));
  }
  // Returns a copy made under the lock, so the caller can walk it without holding the mutex.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Parses `json` into `config` and returns the lines logged as "level|text".
template <typename C>
std::vector<std::string> Parse(C* config, const std::string& json) {
  cJSON* root = cJSON_Parse(json.c_str());
  EXPECT_NE(root, nullptr) << json;
  const lm::SinkerList saved = lm::GetSinkers();
  const int saved_level = lm::GetLevel();
  // Shared ownership keeps the sink alive after the saved sinkers replace it, so its lines can
  // still be read at the end.
  auto sink = std::make_shared<CaptureSink>();
  lm::SetSinkers({sink});
  // The expected lines have levels 2, 3 and 4. A higher threshold left over from elsewhere would
  // drop some of them and shift the indexes the tests use.
  lm::SetLevel(lm::kDebug);
  config->Parse(root);
  lm::SetLevel(saved_level);
  lm::SetSinkers(saved);
  // Callers read the config after this, so none of its values may point into the tree.
  cJSON_Delete(root);
  return sink->lines();
}

// Joins the lines into one text, in which a smaller offset means an earlier log line.
std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  return all;
}

TEST(GuruDownConfig, DefaultsTagsAndSubSettings) {
  GuruDownConfig general("");
  GuruDownConfig domain("a.example");
  EXPECT_EQ(general.tag(), "[GuruDownConfig]");
  EXPECT_EQ(domain.tag(), "[GuruDownConfig for a.example]");
  // A sub-setting's name is the owner's tag plus a suffix of its own, so its log lines show which
  // domain they belong to. The suffix of bmhttp is "bmht", not the field's name.
  EXPECT_EQ(domain.cdn->name(), "[GuruDownConfig for a.example][cdn]");
  EXPECT_EQ(general.http->name(), "[GuruDownConfig][http]");
  EXPECT_EQ(general.bmhttp->name(), "[GuruDownConfig][bmht]");
  EXPECT_EQ(general.cdn_range_length, 1310720);
  EXPECT_EQ(general.cdn_small_range_length, 256000);
  EXPECT_EQ(general.small_range_threshold, 3145728);
  EXPECT_EQ(general.resume_threshold, 10485760);
  EXPECT_EQ(general.p2p_range_length, 13107200);
  EXPECT_EQ(general.range_limit_threshold, 80);
  EXPECT_EQ(general.cdn_max_grow_count, 10);
  // Later tests build on this default: it is the "last:18446744073709551615" in a change line, and
  // the value that -1 converts to.
  EXPECT_EQ(general.task_choice_filesize_max, UINT64_MAX);
  EXPECT_EQ(general.config_choice_filesize_max, UINT64_MAX);
  EXPECT_TRUE(general.enable_pure_cdn_grow);
  EXPECT_TRUE(general.create_p2p_grow_mode);
  EXPECT_TRUE(general.enable_infos);
  EXPECT_TRUE(general.headers.empty());
  EXPECT_TRUE(general.p2p_error_set.empty());

  GuruMixConfig mix("");
  EXPECT_EQ(mix.tag(), "[GuruMixConfig]");
  EXPECT_EQ(GuruMixConfig("b.example").cdn->name(), "[GuruMixConfig for b.example][cdn]");
  EXPECT_EQ(mix.read_buffer_size, 131072);
  EXPECT_EQ(mix.cdn_range_prop, 5);
  EXPECT_EQ(mix.p2p_range_prop, 10);
  EXPECT_EQ(mix.low_speed_threashold, 80);
  EXPECT_TRUE(mix.last_range_use_cdn);
}

// Every key of both tables once: the log lines come in the key order, each at
// its level, in its form.
TEST(GuruDownConfig, KeyOrderFormsAndLevels) {
  const char* keys[] = {"dp", "ei", "cpgm", "eps", "epcg", "edo", "crc", "crt", "sb", "cm", "cri",
                        "bci", "rt", "crl", "prl", "css", "ptm", "pss", "psmc", "psmic", "psf",
                        "pdpsf", "pfsf", "pdpfsf", "cpsi", "rmc", "cmt", "cct", "cdt", "pdcdt",
                        "cmgc", "cret", "uti", "pmfc", "ddtt", "cpi", "csrl", "pdcrl", "srt", "mvl",
                        "lsr", "lri", "tui", "psri", "tcls", "tclsmin", "ebprl", "efhu", "rlt",
                        "blrd", "tcf", "tcfmin", "tcfmax", "ccf", "ccfmin", "ccfmax"};
  // Keys listed here get true and the others 7. The kind matters, because a value of the wrong
  // type is ignored and its log line would be missing.
  const std::set<std::string> bools = {"dp",   "ei",    "cpgm", "eps", "epcg", "edo", "uti", "mvl",
                                       "tcls", "ebprl", "efhu", "blrd", "tcf", "ccf"};
  // Reverse document order: the parse order must not follow the document.
  std::string json = "{";
  // The index is signed so that the loop can end by stepping from 0 to -1.
  for (int i = static_cast<int>(std::size(keys)) - 1; i >= 0; --i) {
    json += std::string("\"") + keys[i] + "\":" + (bools.count(keys[i]) ? "true" : "7") + ",";
  }
  // Each loop entry ends in a comma, so these two members also complete the JSON. They stand last
  // in the document, yet their lines are expected in the middle of the log.
  json += "\"pes\":[3],\"headers\":{\"X-A\":\"1\"}}";
  GuruDownConfig c("");
  const auto lines = Parse(&c, json);
  const std::vector<std::string> want_prefix = {
      "3|[GuruDownConfig] disable_p2p = true",
      "3|[GuruDownConfig] enable_infos = true",
      "3|[GuruDownConfig] create_p2p_grow_mode = true",
      "3|[GuruDownConfig] enable_p2p_support = true",
      "3|[GuruDownConfig] enable_pure_cdn_grow = true",
      "3|[GuruDownConfig] enable_drip_order = true",
      "4|[GuruDownConfig] cdn_retry_count = 7",
  };
  // Stops the test here if lines are missing, since the loop below would otherwise read past the
  // end.
  ASSERT_GE(lines.size(), want_prefix.size());
  for (size_t i = 0; i < want_prefix.size(); ++i) EXPECT_EQ(lines[i], want_prefix[i]);
  const std::string all = Joined(lines);
  auto at = [&](const std::string& s) {
    size_t p = all.find(s);
    // An ASSERT can't be used in a lambda that returns a value. A missing line is reported here
    // and npos is returned.
    EXPECT_NE(p, std::string::npos) << s << "\n" << all;
    return p;
  };
  EXPECT_LT(at("4|[GuruDownConfig] check_p2p_speed_interval_ = 7"),
            at("4|[GuruDownConfig] check_replenish_time = 7"));
  EXPECT_LT(at("3|[GuruDownConfig] verbose_log = true"),
            at("4|[GuruDownConfig] task_choice_left_size_min = 7"));
  // The error set is read between two plain keys, after "tclsmin" and before "ebprl". The headers
  // likewise come after "efhu" and before "rlt".
  EXPECT_LT(at("4|[GuruDownConfig] task_choice_left_size_min = 7"),
            at("4|[GuruDownConfig] p2p_error_set is cleared"));
  EXPECT_LT(at("4|[GuruDownConfig] add 3 to p2p_error_set"),
            at("4|[GuruDownConfig] enable_big_p2p_range_length = true"));
  EXPECT_LT(at("4|[GuruDownConfig] enable_force_http_url = 1"),
            at("4|[GuruDownConfig] self defined header, key:X-A, value:1"));
  EXPECT_LT(at("4|[GuruDownConfig] self defined header, key:X-A, value:1"),
            at("4|[GuruDownConfig] range_limit_threshold = 7"));
  EXPECT_LT(at("3|[GuruDownConfig] buffer_limit_reset_download = true"),
            at("4|[GuruDownConfig] task_choice_filesize_min, last:0, new:7"));
  EXPECT_LT(at("4|[GuruDownConfig] config_choice_filesize_min, last:0, new:7"),
            at("4|[GuruDownConfig] config_choice_filesize_max, last:18446744073709551615, new:7"));
  EXPECT_EQ(c.pure_dl_chunk_delay_time, 7);
  EXPECT_EQ(c.config_choice_filesize_max, 7u);
}

TEST(GuruDownConfig, Uint64FormAndChangeTest) {
  GuruDownConfig c("");
  // As an unsigned 64-bit value -1 is UINT64_MAX, which the field already holds, so nothing
  // changes and nothing is logged.
  EXPECT_TRUE(Parse(&c, R"({"tcfmax":-1})").empty());
  // The fraction is cut off, not rounded: 1048576.7 gives 1048576.
  auto lines = Parse(&c, R"({"tcfmin":1048576.7})");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "4|[GuruDownConfig] task_choice_filesize_min, last:0, new:1048576");
  // The value doesn't fit 32 bits and still arrives whole, unlike "crl" below, which is read
  // through the integer view.
  Parse(&c, R"({"tcfmin":5000000000})");
  EXPECT_EQ(c.task_choice_filesize_min, 5000000000u);
  Parse(&c, R"({"ccfmax":-2})");
  EXPECT_EQ(c.config_choice_filesize_max, UINT64_MAX - 1);
  // The file size keys log only a change: 5000000000 to 7 gives one line, 7 to 7 none. "crc" logs
  // each time it is read, changed or not.
  EXPECT_EQ(Parse(&c, R"({"tcfmin":7})").size(), 1u);
  EXPECT_EQ(Parse(&c, R"({"tcfmin":7})").size(), 0u);
  EXPECT_EQ(Parse(&c, R"({"crc":7})").size(), 1u);
  EXPECT_EQ(Parse(&c, R"({"crc":7})").size(), 1u);
  // Numbers are cJSON's 32-bit integer view, sign-extended.
  Parse(&c, R"({"crl":5000000000,"rt":-5})");
  // cJSON saturates its integer view, so 5000000000 becomes the largest int and does not wrap to
  // 705032704.
  EXPECT_EQ(c.cdn_range_length, 2147483647);
  EXPECT_EQ(c.resume_threshold, -5);
}

TEST(GuruDownConfig, TypesAndRefusedPeriods) {
  struct Case {
    const char* json;
    std::function<bool(const GuruDownConfig&)> want;
  };
  // A wrong type leaves the default, key case is ignored, and the long field name is not a key.
  // The periods refuse 0 and -1, while 1 is the smallest value shown to be accepted.
  const Case cases[] = {
      {R"({"dp":1})", [](const GuruDownConfig& c) { return !c.disable_p2p; }},
      {R"({"crc":true})", [](const GuruDownConfig& c) { return c.cdn_retry_count == 3; }},
      {R"({"crc":"9"})", [](const GuruDownConfig& c) { return c.cdn_retry_count == 3; }},
      {R"({"CRC":9})", [](const GuruDownConfig& c) { return c.cdn_retry_count == 9; }},
      {R"({"cdn_retry_count":9})", [](const GuruDownConfig& c) { return c.cdn_retry_count == 3; }},
      {R"({"cpsi":0})", [](const GuruDownConfig& c) { return c.check_p2p_speed_interval_ == 2000; }},
      {R"({"bci":-1})", [](const GuruDownConfig& c) { return c.buffer_check_interval == 500; }},
      {R"({"cret":0})", [](const GuruDownConfig& c) { return c.check_replenish_time == 500; }},
      {R"({"cret":1})", [](const GuruDownConfig& c) { return c.check_replenish_time == 1; }},
      {R"({"efhu":true})", [](const GuruDownConfig& c) { return c.enable_force_http_url; }},
      {R"({"tcfmin":"5"})", [](const GuruDownConfig& c) { return c.task_choice_filesize_min == 0; }},
  };
  for (const auto& k : cases) {
    // A fresh config for each case, so that an ignored value shows as the default and not as a
    // leftover.
    GuruDownConfig c("");
    auto lines = Parse(&c, k.json);
    EXPECT_TRUE(k.want(c)) << k.json;
  }
  GuruDownConfig c("");
  auto lines = Parse(&c, R"({"cpsi":0})");
  // A refused period is not silent: it logs one line, at level 2.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(0, 2), "2|");
}

TEST(GuruDownConfig, HeadersPesAndPeers) {
  GuruDownConfig c("");
  auto lines = Parse(&c, R"({"headers":{"X-B":"2","X-N":5,"X-A":"1","x-a":"3","X-A":"4"}})");
  // Five members leave three headers. The number is skipped, the second "X-A" replaces the first,
  // and "x-a" stays apart because the map's keys are case-sensitive.
  ASSERT_EQ(c.headers.size(), 3u);
  EXPECT_EQ(c.headers["X-A"], "4");
  EXPECT_EQ(c.headers["x-a"], "3");
  EXPECT_EQ(c.headers.count("X-N"), 0u);
  // The lines follow the finished map, not the document: "X-A" once with its last value, then
  // "X-B", then "x-a", as capitals sort before small letters.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "4|[GuruDownConfig] self defined header, key:X-A, value:4");
  EXPECT_EQ(lines[2], "4|[GuruDownConfig] self defined header, key:x-a, value:3");
  // A value that is not an object leaves the stored headers alone. An object replaces them all, so
  // the empty one further down clears them.
  Parse(&c, R"({"headers":"X-C"})");
  EXPECT_EQ(c.headers.size(), 3u);
  // No header injection into CDN requests.
  Parse(&c, R"({"headers":{"X-Ok":"v","X-Bad":"a\r\nHost: evil","Bad Name":"v","":"v","X:Y":"v"}})");
  ASSERT_EQ(c.headers.size(), 1u);
  EXPECT_EQ(c.headers.begin()->first, "X-Ok");
  Parse(&c, R"({"headers":{}})");
  EXPECT_TRUE(c.headers.empty());

  lines = Parse(&c, R"({"pes":[-1001, 7, -1001, true, "x"]})");
  // Elements are taken by cJSON's integer view, where true is 1 and a string is 0. The repeated
  // -1001 is stored once but logged twice, which makes six lines with the clearing one.
  EXPECT_EQ(c.p2p_error_set, (std::set<int32_t>{-1001, 0, 1, 7}));
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "4|[GuruDownConfig] p2p_error_set is cleared");
  EXPECT_EQ(lines[3], "4|[GuruDownConfig] add -1001 to p2p_error_set");
  // Unlike "headers", a value of the wrong type here still empties the set.
  Parse(&c, R"({"pes":5})");
  EXPECT_TRUE(c.p2p_error_set.empty());

  // "http" and "bmhttp" reach the download settings only.
  const char* peers = R"({"peers":{"http":{"trt":1234},"bmhttp":{"trt":1234}}})";
  lines = Parse(&c, peers);
  GuruMixConfig mix("");
  auto mix_lines = Parse(&mix, peers);
  EXPECT_NE(Joined(lines).find("[GuruDownConfig][bmht]"), std::string::npos) << Joined(lines);
  EXPECT_TRUE(mix_lines.empty()) << Joined(mix_lines);
}

TEST(GuruMixConfig, KeyOrderFormsAndLevels) {
  GuruMixConfig c("");
  auto lines = Parse(&c, R"({"bt":1})");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "2|[GuruMixConfig] buffer_type, last:0, new:1");
  // Neither a repeated value nor a boolean logs anything, and the field stays 1.
  EXPECT_TRUE(Parse(&c, R"({"bt":1})").empty());
  EXPECT_TRUE(Parse(&c, R"({"bt":true})").empty());
  EXPECT_EQ(c.buffer_type, 1);

  // The document order differs from the parse order again, so the list below can only match if the
  // parser follows its own sequence.
  lines = Parse(&c, R"({"efhu":false,"headers":{"H":"v"},"pes":[],"lst":50,"rui":0,"tui":9,)"
                    R"("rbs":65536,"ebfts":true,"lruc":false,"dp":true,"crp":0})");
  const std::vector<std::string> want = {
      "3|[GuruMixConfig] disable_p2p = true",
      "2|[GuruMixConfig] enable_buffer_full_to_send = true",
      "2|[GuruMixConfig] read_buffer_size, last:131072, new:65536",
      "3|[GuruMixConfig] last_range_use_cdn = false",
      "4|[GuruMixConfig] cdn_range_prop = 0",
      "2|[GuruMixConfig] rate_update_interval, rejected:0, keep previous value",
      "4|[GuruMixConfig] taskinfo_update_interval = 9",
      "4|[GuruMixConfig] low_speed_threashold = 50",
      "4|[GuruMixConfig] p2p_error_set is cleared",
      "4|[GuruMixConfig] enable_force_http_url = 0",
      "4|[GuruMixConfig] self defined header, key:H, value:v",
  };
  // The whole list is compared, so an extra line fails as well as a missing one. Zero is accepted
  // for "crp" but rejected for "rui", which keeps its 500.
  EXPECT_EQ(lines, want) << Joined(lines);
  EXPECT_EQ(c.rate_update_interval, 500);
}

}  // namespace
}  // namespace zq
