// The tracker manager's stores: report-status sampling, edge statuses per
// block, the chunk naming rule and the chunk-info cache, body transforms.
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/base/aes_cbc.h"
#include "quendix/netlib/base/gzip_codec.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/tests/log_capture.h"
#include "quendix/src/core/base/body_packer.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace zq {
namespace {

using test::LogCapture;

class TrackerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::make_unique<TrackerConfig>(TrackerConfig::Instance());
    manager_ = std::make_unique<TrackerManager>(nullptr);
  }
  void TearDown() override {
    manager_.reset();
    TrackerConfig::Instance() = *saved_;
  }
  TrackerConfig& Cfg() { return TrackerConfig::Instance(); }
  static TrackerManager::ChunkTable Table(const std::string& name) {
    return {{name, {100, 0}}};
  }

  std::unique_ptr<TrackerConfig> saved_;
  std::unique_ptr<TrackerManager> manager_;
};

TEST_F(TrackerManagerTest, ReportStatusSampling) {
  manager_->AddReportStatus("h", 1, 2, 3);
  EXPECT_EQ(manager_->report_status_count(), 0u);  // off by default
  Cfg().ReportStatusMaxCount = 3;
  Cfg().ReportStatusPeerSkip = 1;
  for (int i = 1; i <= 10; ++i) manager_->AddReportStatus("h" + std::to_string(i), i, 45, i * 10);
  std::vector<TrackerManager::ReportStatus> got = manager_->TakeReportStatuses();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].host, "h5");
  EXPECT_EQ(got[1].host, "h7");
  EXPECT_EQ(got[2].host, "h9");
  EXPECT_EQ(got[2].speed, 90u);
  EXPECT_TRUE(manager_->TakeReportStatuses().empty());

  Cfg().ReportStatusTaskSkip = 2;
  std::vector<bool> answers;
  for (int i = 0; i < 7; ++i) answers.push_back(manager_->ShouldReportTaskStatus());
  EXPECT_EQ(answers, (std::vector<bool>{true, false, false, true, false, false, true}));
}

TEST_F(TrackerManagerTest, PeerStatusesPerBlock) {
  TrackerManager::PeerStatus s{"edge-1", "10.0.0.1", "ss", 100, 5, 0, "http://e/x", 7};
  manager_->AddPeerStatus(s);
  s.traffic = 200;
  s.speed = 9;
  s.status = 3;
  s.ip = "other";
  manager_->AddPeerStatus(s);
  ASSERT_EQ(manager_->peer_statuses().at(7).size(), 1u);
  const TrackerManager::PeerStatus& kept = manager_->peer_statuses().at(7).front();
  EXPECT_EQ(kept.traffic, 200);
  EXPECT_EQ(kept.speed, 9);
  EXPECT_EQ(kept.status, 3);
  EXPECT_EQ(kept.ip, "10.0.0.1");
  s.block_id = 8;
  manager_->AddPeerStatus(s);
  EXPECT_EQ(manager_->peer_statuses().at(8).size(), 1u);
  for (int i = 0; i < 50; ++i) {
    TrackerManager::PeerStatus o{"h" + std::to_string(i), "", "ms", 0, 0, 0, "", 7};
    manager_->AddPeerStatus(o);
  }
  EXPECT_EQ(manager_->peer_statuses().at(7).size(), 50u);
  EXPECT_EQ(manager_->peer_statuses().at(7).front().host_name, "h0");  // edge-1 went
  EXPECT_EQ(manager_->peer_statuses().at(8).size(), 1u);
}

TEST_F(TrackerManagerTest, ChunkNamingRule) {
  LogCapture log;
  EXPECT_EQ(manager_->GetChunkName("/b/seg_12.ts"), "");  // no rule yet
  manager_->UpdateChunkRegex(R"(^.*/(seg_[0-9]+)\.ts.*$)", "$1");
  struct Case {
    std::string url, want;
  } cases[] = {
      {"/b/seg_12.ts?x=1", "seg_12"},
      {"/b/other.mp4", "/b/other.mp4"},  // no match: unchanged
      {"", ""},
      {std::string(TrackerManager::kMaxChunkUrlBytes + 1, 'a'), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(manager_->GetChunkName(c.url), c.want) << c.url.size();
  manager_->UpdateChunkRegex("(", "$1");
  EXPECT_EQ(manager_->GetChunkName("/b/seg_1.ts"), "");
  EXPECT_EQ(manager_->GetChunkName("/b/seg_1.ts"), "");
  int errors = 0;
  for (const std::string& line : log.Lines()) {
    if (line.find("[TrkMGR] regex error: ") != std::string::npos) ++errors;
  }
  EXPECT_EQ(errors, 3);  // one per call, including the too-long URL
  manager_->UpdateChunkRegex(std::string(TrackerManager::kMaxChunkPatternBytes + 1, 'a'), "x");
  EXPECT_EQ(manager_->GetChunkName("aaa"), "");
  EXPECT_GE(log.Find("[TrkMGR] update chunk regex_match: ("), 0);
}

// The rule runs on a linear-time engine; on the patterns trackers send it
// names chunks exactly as the ECMAScript replace did.
TEST_F(TrackerManagerTest, ChunkNamingRuleAgreesWithEcmaScriptReplace) {
  struct Case {
    std::string match, fmt, url;
  } cases[] = {
      {R"(^.*/(seg_[0-9]+)\.ts.*$)", "$1", "/live/ch1/seg_000123.ts?k=abc"},
      {R"(^/x/(c[0-9])$)", "$1", "/x/c1"},
      {"^(.*)$", "$1", "/a/b.ts"},
      {R"(/(\w+)-(\d+)\.m4s)", "$2_$1", "/v/video-42.m4s?t=1"},
      {R"(\?.*$)", "_", "/a/b.ts?x=1&y=2"},
      {"[?&]k=[^&]*", "_", "/a.ts?k=1&j=2&k=3"},
      {"(a)|(b)", "[$1|$2]", "xaybz"},        // a group that took no part
      {"b", "<$`|$&|$'>", "abcabc"},          // prefix since the previous match
      {"b", "$$1 $ $9 $12 $x", "abc"},        // literal dollars, absent groups
      {"(.*)", "[$1]", "abc"},                // then the empty match at the end
      {"x*", "-", "abc"},                     // empty matches everywhere
      {"b*", "-", "abbc"},
      {R"(\bseg)", "S", "seg/aseg/seg"},
      {"^/", "_", "/a/b"},                    // ^ only at the start
      {"s.*?_", "-", "/s1_s2_x"},             // lazy
      {"(?:ts|m4s)$", "mp4", "/a.ts"},
      {"seg_([0-9]{3,5})", "$1", "/seg_12/seg_1234567"},
      {"a.", "<$&>", "/\xc3\xa9" "a\xc3\xa9"},   // bytes beyond ASCII
  };
  for (const Case& c : cases) {
    manager_->UpdateChunkRegex(c.match, c.fmt);
    const std::string want = std::regex_replace(c.url, std::regex(c.match), c.fmt);
    EXPECT_EQ(manager_->GetChunkName(c.url), want) << c.match << " on " << c.url;
  }
}

// A pattern that would backtrack is matched in linear time up to the URL
// bound (this test used to take minutes at 30 bytes); one the engine cannot
// run in linear time is refused with a log line and names nothing.
TEST_F(TrackerManagerTest, ChunkNamingRuleIsLinearOrRefused) {
  LogCapture log;
  manager_->UpdateChunkRegex("(.+)+#", "x");
  for (size_t n : {size_t{30}, size_t{1000}, TrackerManager::kMaxChunkUrlBytes}) {
    const std::string url = "/live/" + std::string(n - 7, 'a');
    EXPECT_EQ(manager_->GetChunkName(url), url) << n;  // no '#': unchanged
    EXPECT_EQ(manager_->GetChunkName(url + "#"), "x") << n;
  }
  for (const char* refused : {R"((a)\1)", "a(?=b)", "(?<=a)b", R"(\u0041)"}) {
    manager_->UpdateChunkRegex(refused, "$1");
    EXPECT_EQ(manager_->GetChunkName("/aab"), "") << refused;
    EXPECT_GE(log.Find(std::string("[TrkMGR] chunk regex refused: ")), 0) << refused;
  }
  EXPECT_EQ(log.Count("[TrkMGR] chunk regex refused: "), 4);
  manager_->UpdateChunkRegex("^/(a+)b$", "$1");  // a later good rule replaces it
  EXPECT_EQ(manager_->GetChunkName("/aab"), "aa");
  // Each match may scan the rest of the URL, so a rule that matches more
  // often than the bound names nothing.
  manager_->UpdateChunkRegex("a.*z|a", "-");
  const std::string many(TrackerManager::kMaxChunkMatches, 'a');
  EXPECT_EQ(manager_->GetChunkName("/" + many), "/" + std::string(many.size(), '-'));
  EXPECT_EQ(manager_->GetChunkName("/" + many + "a"), "");
  EXPECT_EQ(log.Count("[TrkMGR] regex error: too many matches"), 1);
}

// $&, $` and $' copy the URL once per use and per match: a format past its
// bound is refused when the rule arrives, and a name that would pass
// kMaxChunkNameBytes is refused while it is built, so no call produces more
// than that (left unbounded, the rows below build names of up to 40 MB).
TEST_F(TrackerManagerTest, ChunkNameFormatsThatCopyTheUrlAreBounded) {
  LogCapture log;
  constexpr size_t kUrl = TrackerManager::kMaxChunkUrlBytes;
  constexpr size_t kName = TrackerManager::kMaxChunkNameBytes;
  constexpr size_t kFmt = TrackerManager::kMaxChunkFormatBytes;
  auto repeat = [](const std::string& form, size_t bytes) {
    std::string s;
    while (s.size() + form.size() <= bytes) s += form;
    return s;
  };
  // A path of kUrl bytes with a '/' every 64 bytes: 64 matches of "/".
  std::string slashes;
  while (slashes.size() < kUrl) slashes += "/" + std::string(63, 'a');
  const std::string plain = "/" + std::string(kUrl - 1, 'a');
  struct Case {
    std::string name, match, fmt, url, want;
  } cases[] = {
      {"format past its bound", "^/", repeat("$'", 20000), plain, ""},
      {"format one past its bound", "^/", std::string(kFmt + 1, 'x'), "/a", ""},
      {"format at its bound", "^/", std::string(kFmt, 'x'), "/a", std::string(kFmt, 'x') + "a"},
      {"$' at every match", "/", repeat("$'", kFmt), slashes, ""},
      {"$& of the whole path", "^.*$", repeat("$&", kFmt), plain, ""},
      {"$` since the last match", "/", repeat("$`", kFmt), slashes, ""},
      {"$` at the end", "$", repeat("$`", kFmt), plain, ""},
      {"mixed forms", "a", repeat("$&$`$'", kFmt), slashes, ""},
      {"text between matches", "/", "xx", slashes, ""},
      {"name of the whole path", "^.*$", "$&", plain, plain},
      {"two copies at the bound", "^.*$", "$&$&", plain.substr(0, kName / 2),
       plain.substr(0, kName / 2) + plain.substr(0, kName / 2)},
      {"two copies one past", "^.*$", "$&$&", plain.substr(0, kName / 2 + 1), ""},
      {"tail past the bound", "^/", "xx", plain, ""},
      // Forms that add nothing still cost a step each: 64 matches of 16 and
      // of 17 forms.
      {"empty forms at the step bound", "a", repeat("$`", 32), "/" + std::string(64, 'a'),
       std::string(17, '/')},
      {"empty forms past the step bound", "a", repeat("$`", 34), "/" + std::string(64, 'a'), ""},
  };
  for (const Case& c : cases) {
    manager_->UpdateChunkRegex(c.match, c.fmt);
    const std::string name = manager_->GetChunkName(c.url);
    EXPECT_LE(name.size(), kName) << c.name;
    EXPECT_TRUE(name == c.want) << c.name << ": " << name.size() << " bytes, want " << c.want.size();
  }
  EXPECT_EQ(log.Count("[TrkMGR] chunk regex refused: format too long"), 2);
  EXPECT_EQ(log.Count("[TrkMGR] regex error: name too long"), 8);
  EXPECT_EQ(log.Count("[TrkMGR] regex error: too many format steps"), 1);
}

TEST_F(TrackerManagerTest, ChunkInfoCacheEvictsLeastRecentlyUsed) {
  for (int i = 1; i <= 5; ++i) manager_->AddChunkInfo("f" + std::to_string(i), Table("c"));
  int64_t off = -1;
  EXPECT_EQ(manager_->FindChunkInfo("c", "f1", &off), 100);  // touches f1
  EXPECT_EQ(off, 0);
  manager_->AddChunkInfo("f6", Table("c"));
  EXPECT_TRUE(manager_->HasChunkInfo("f1"));
  EXPECT_FALSE(manager_->HasChunkInfo("f2"));  // oldest untouched
  EXPECT_EQ(manager_->chunk_info_count(), 5u);
  // An empty chunk name does not touch: f3 stays the eviction candidate.
  EXPECT_EQ(manager_->FindChunkInfo("", "f3", &off), 0);
  manager_->AddChunkInfo("f7", Table("c"));
  EXPECT_FALSE(manager_->HasChunkInfo("f3"));
  // Shrinking to 2 keeps the two most recent, then adds and trims again.
  Cfg().RecordChunkInfoMax = 2;
  EXPECT_TRUE(manager_->HasChunkInfo("f4"));
  manager_->AddChunkInfo("f8", Table("c"));
  EXPECT_EQ(manager_->chunk_info_count(), 2u);
  EXPECT_TRUE(manager_->HasChunkInfo("f8"));
  EXPECT_TRUE(manager_->HasChunkInfo("f4"));
  EXPECT_FALSE(manager_->HasChunkInfo("f7"));
  Cfg().RecordChunkInfoMax = 0;
  manager_->AddChunkInfo("f9", Table("c"));
  EXPECT_EQ(manager_->chunk_info_count(), 0u);
  off = 5;
  EXPECT_EQ(manager_->FindChunkInfo("c", "f9", &off), 0);
  EXPECT_EQ(off, 5);
}

// Sizes and offsets leave as signed 64-bit counts: a chunk that ends past
// INT64_MAX, whoever stored it, is unknown rather than a negative size.
TEST_F(TrackerManagerTest, ChunkPastSignedRangeIsUnknown) {
  constexpr uint64_t kTop = TrackerManager::kMaxChunkEnd;
  TrackerManager::ChunkTable table = {
      {"2^63", {kTop + 1, 0}},
      {"2^64-1", {UINT64_MAX, 0}},
      {"ends past", {10, kTop - 5}},
      {"offset past", {1, kTop + 1}},
      {"ends at the top", {5, kTop - 5}},
  };
  manager_->AddChunkInfo("pkg", table);
  for (const char* name : {"2^63", "2^64-1", "ends past", "offset past"}) {
    int64_t off = 7;
    EXPECT_EQ(manager_->FindChunkInfo(name, "pkg", &off), 0) << name;
    EXPECT_EQ(off, 7) << name;
  }
  int64_t off = 0;
  EXPECT_EQ(manager_->FindChunkInfo("ends at the top", "pkg", &off), 5);
  EXPECT_EQ(off, INT64_MAX - 5);
}

TEST_F(TrackerManagerTest, BodyTransforms) {
  const std::string plain = R"({"u":"x","oid":"0123456789012345678901234567890123456789012"})";
  std::string body = plain;
  ASSERT_TRUE(TrackerManager::Compress(body, "[T]"));
  ASSERT_TRUE(manager_->Encrypt(body, "[T]"));
  EXPECT_EQ(body.size() % 16, 0u);
  ASSERT_TRUE(manager_->Decrypt(body, "[T]"));
  ASSERT_TRUE(TrackerManager::Decompress(body, "[T]", 1 << 20));
  EXPECT_EQ(body, plain);
  // Bounded inflation, failures keep the body.
  std::string big(100000, 'a');
  ASSERT_TRUE(TrackerManager::Compress(big, "[T]"));
  const std::string packed = big;
  EXPECT_FALSE(TrackerManager::Decompress(big, "[T]", 1000));
  EXPECT_EQ(big, packed);
  std::string bad = "not a multiple";
  EXPECT_FALSE(manager_->Decrypt(bad, "[T]"));
  EXPECT_EQ(bad, "not a multiple");
  std::string empty;
  EXPECT_TRUE(TrackerManager::Decompress(empty, "[T]", 10));
  EXPECT_TRUE(empty.empty());
  Cfg().EnableCompress = false;
  Cfg().EnableEncrypt = false;
  std::string off = plain;
  EXPECT_FALSE(TrackerManager::Compress(off, "[T]"));
  EXPECT_FALSE(manager_->Encrypt(off, "[T]"));
  EXPECT_EQ(off, plain);
}

// What a worker packs is what the steps themselves make, byte for byte:
// gzip, then AES-CBC with the settings' key and IV. Without a loop to hand
// it back on, nobody takes the body and the caller keeps it.
TEST_F(TrackerManagerTest, PackedBodyIsTheInlineStepsBytes) {
  const std::string plain = R"({"u":"x","oid":"0123456789012345678901234567890123456789012"})";
  for (int combo = 0; combo < 4; ++combo) {
    SCOPED_TRACE(combo);
    Cfg().EnableCompress = combo & 1;
    Cfg().EnableEncrypt = combo & 2;
    std::string inline_body = plain;
    const bool compressed = Cfg().EnableCompress;
    if (compressed) {
      std::string gz;
      ASSERT_EQ(GzipCompress(gz, inline_body.data(), inline_body.size()).first, kGzipOk);
      inline_body.swap(gz);
    }
    const bool encrypted = Cfg().EnableEncrypt;
    if (encrypted) {
      auto [ok, sealed] = AesCbc(Cfg().local_files_key, Cfg().local_files_iv).Encrypt(std::string(inline_body));
      ASSERT_TRUE(ok);
      inline_body.swap(sealed);
    }
    const PackedBody packed = BodyPacker::Pack(plain, manager_->RequestPackSteps());
    EXPECT_EQ(packed.body, inline_body);
    EXPECT_EQ(packed.compress == PackedBody::Step::kApplied, compressed);
    EXPECT_EQ(packed.encrypt == PackedBody::Step::kApplied, encrypted);
    std::string body = plain;
    EXPECT_EQ(manager_->body_packer().Start(body, manager_->RequestPackSteps(), [](PackedBody) { FAIL(); }),
              nullptr);
    EXPECT_EQ(body, plain);
  }
  BodyPacker no_loop(nullptr, TrackerManager::kPackPoolName);
  std::string body = plain;
  PackSteps steps;
  steps.compress = true;
  EXPECT_EQ(no_loop.Start(body, steps, &BodyPacker::Pack, [](PackedBody) { FAIL(); }), nullptr);
  EXPECT_EQ(body, plain);
}

}  // namespace
}  // namespace zq
