// The seeds tracker's request text and reply parser.
#include <cjson/cJSON.h>

#include <climits>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quendix/src/core/config/config.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/tests/log_capture.h"
#include "quendix/src/core/tracker/client_info.h"
#include "quendix/src/core/tracker/tracker.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace zq {
namespace {

// Gives each test a new manager and tracker, and puts back the process-wide settings that the
// tests change. The tracker is built on a raw pointer to the manager, so it is destroyed first.
class SeedsTracker : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = std::make_unique<TrackerConfig>(TrackerConfig::Instance());
    manager_ = std::make_unique<TrackerManager>(nullptr);
    tracker_ = std::make_unique<Tracker>(manager_.get(), "[T]");
  }
  void TearDown() override {
    tracker_.reset();
    manager_.reset();
    TrackerConfig::Instance() = *saved_;
    LocalStaticConfig<Config>::Instance().UseNatType = saved_nat_;
    Platform::Instance().nat6_type_ = 0;
  }
  // Wraps a mode and a node list in an otherwise valid answer. The fixed "bid" of 9 is what
  // ModeOneNodes expects as the peer's block_id.
  std::pair<int32_t, int32_t> Parse(const std::string& md, const std::string& pl) {
    return tracker_->ParseResponse(R"({"cd":0,"rg":"","md":)" + md + R"(,"bid":9,"pl":)" + pl + "}");
  }
  // Read while the fixture is constructed, before a test body can change the setting.
  int saved_nat_ = LocalStaticConfig<Config>::Instance().UseNatType;
  std::unique_ptr<TrackerConfig> saved_;
  std::unique_ptr<TrackerManager> manager_;
  std::unique_ptr<Tracker> tracker_;
};

// An answer with a nonzero "cd" gives -34 with that "cd" as the detail. An answer with a missing
// or mistyped field, or with a mode other than 1 or 2, gives -33 and 0.
TEST_F(SeedsTracker, AnswerLevelRules) {
  struct Case {
    std::string body;
    int32_t code, detail;
  } cases[] = {
      {R"({"cd":0,"rg":"","md":1,"pl":[]})", 0, 0},
      {R"({"cd":5,"rg":"","md":1,"pl":[]})", -34, 5},
      {"nope", -33, 0},
      {R"({"rg":"","md":1,"pl":[]})", -33, 0},
      {R"({"cd":0,"md":1,"pl":[]})", -33, 0},
      {R"({"cd":0,"rg":"","md":3,"pl":[]})", -33, 0},
      {R"({"cd":0,"rg":"","md":"1","pl":[]})", -33, 0},
      {R"({"cd":0,"rg":"","md":2,"pl":{}})", -33, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tracker_->ParseResponse(c.body), std::make_pair(c.code, c.detail)) << c.body;
  }
  // 1e19 is above the signed 64-bit range but fits the unsigned one, and a double holds it
  // exactly.
  ASSERT_EQ(tracker_->ParseResponse(R"({"cd":0,"rg":"r","md":2,"pl":[],"fSize":1e19})").first, 0);
  EXPECT_EQ(tracker_->result_.file_size, 10000000000000000000ull);
  // A refused answer must not leave the file size of the one before it in result_.
  EXPECT_EQ(tracker_->ParseResponse(R"({"cd":5})").first, -34);
  EXPECT_EQ(tracker_->result_.file_size, 0u);  // cleared
}

TEST_F(SeedsTracker, ModeOneNodes) {
  test::LogCapture log;
  // Node d has no "ru", e has no "typ", the fifth has an empty name and f has an empty "ru", so
  // these four are dropped. An unknown "typ" such as "xx" is logged, but the node stays.
  const std::string pl = R"([
    {"hn":"a","typ":"ss","ru":"http://h1:81/x","pip":"9.9.9.9","rul":[{"u":"u1","n":"n1"},3]},
    {"hn":"b","typ":"ss","ru":"http://h2/x","ru6":"http://[::1]/x","rul6":[{"u":"u6","n":"n6"}]},
    {"hn":"c","typ":"xx","ru":"http://h3/x"},
    {"hn":"d","typ":"ms"},
    {"hn":"","typ":"ss","ru":"http://h4/x"},
    {"hn":"e","ru":"http://h5/x"},
    {"hn":"f","typ":"ss","ru":"","ru6":"http://[::2]/x"}])";
  ASSERT_EQ(Parse("1", pl), std::make_pair(0, 0));
  // A reference to the tracker's member, so after the second Parse below it shows the new answer.
  const TrackerResult& r = tracker_->result_;
  ASSERT_EQ(r.peers.size(), 3u);  // a, b, c
  EXPECT_EQ(r.peers[0].type, PeerInfo::kHttpNode);
  // The address is the host and port of "ru", not the "pip" value.
  EXPECT_EQ(r.peers[0].ip, "h1:81");
  EXPECT_EQ(r.peers[0].block_id, 9);
  // The bare 3 in "rul" is skipped and does not spoil the entry beside it.
  ASSERT_EQ(r.peers[0].url_list.size(), 1u);
  EXPECT_EQ(r.peers[2].type, PeerInfo::kCdn);
  // Nodes b and f carry "ru6". Both are counted even while the switch is off, and although f gives
  // no peer here.
  EXPECT_EQ(r.ru6_count, 2);
  EXPECT_GE(log.Find("[T][TrkDUZ 1] parse peer info, peer type unknown xx"), 0);
  EXPECT_GE(log.Find("[T][TrkDUZ 1] mode is 1 but http is invalid"), 0);
  // With the IPv6 switch and an IPv6 NAT type, ru6 adds a copy first.
  TrackerConfig::Instance().EnableUseRU6Peer = true;
  LocalStaticConfig<Config>::Instance().UseNatType = 1;
  Platform::Instance().nat6_type_ = 3;
  ASSERT_EQ(Parse("1", pl), std::make_pair(0, 0));
  // Node f now gives one peer, from "ru6" alone, since its "ru" is still empty.
  ASSERT_EQ(r.peers.size(), 5u);  // a, b6, b, c, f6
  EXPECT_EQ(r.peers[1].request_url, "http://[::1]/x");
  ASSERT_EQ(r.peers[1].url_list.size(), 1u);
  EXPECT_EQ(r.peers[1].url_list[0].url, "u6");
  EXPECT_EQ(r.peers[2].request_url, "http://h2/x");
  EXPECT_EQ(r.peers[4].request_url, "http://[::2]/x");
  EXPECT_EQ(r.ru6_count, 2);
}

TEST_F(SeedsTracker, ModeTwoNodes) {
  // Node b has no "pid", and d has neither "pip" nor "up", so both are dropped. Node c is of kind
  // "ms" and is kept without a "pid".
  ASSERT_EQ(Parse("2", R"([
    {"hn":"a","typ":"ss","pid":"p","pip":"1.2.3.4","up":5000},
    {"hn":"b","typ":"ss","pip":"1.2.3.4","up":70000},
    {"hn":"c","typ":"ms","pip":"1.2.3.4","tp":80},
    {"hn":"d","typ":"ss","pid":"p"}])"),
            std::make_pair(0, 0));
  const TrackerResult& r = tracker_->result_;
  ASSERT_EQ(r.peers.size(), 2u);
  EXPECT_EQ(r.peers[0].type, PeerInfo::kInfoNode);
  EXPECT_EQ(r.peers[0].uaddr, "1.2.3.4:5000");
  EXPECT_EQ(r.peers[1].host_name, "c");
  EXPECT_EQ(r.peers[1].type, PeerInfo::kMsNode);
  ASSERT_EQ(Parse("2", R"([{"hn":"b","typ":"ss","pid":"p","up":70000,"pip":"x"}])").first, 0);
  // 70000 - 65536 = 4464, the low 16 bits.
  EXPECT_EQ(r.peers[0].mapped_port, 4464);
}

// Numbers past the type they are used in: the code and the sizes are
// refused as missing ones; the ports keep their low 16 bits as this answer
// defines them, and a number past 64 bits (which has none) leaves the port
// out. Nothing reaches an undefined conversion.
TEST_F(SeedsTracker, NumbersPastTheirType) {
  const std::string k2p63 = "9223372036854775808", k2p64 = "18446744073709551616";
  // Each value is outside int32_t; the last is 2^31, one past its largest. They count as a bad
  // field (-33), not as a tracker error code (-34).
  for (const std::string& cd : {std::string("1e20"), k2p63, k2p64, std::string("2147483648")}) {
    EXPECT_EQ(tracker_->ParseResponse(R"({"cd":)" + cd + R"(,"rg":"","md":1,"pl":[]})"),
              std::make_pair(-33, 0))
        << cd;
  }
  // The fraction is cut toward zero, so -1.5 is reported as -1.
  EXPECT_EQ(tracker_->ParseResponse(R"({"cd":-1.5,"rg":"","md":1,"pl":[]})"), std::make_pair(-34, -1));
  // A size out of range leaves 0 but does not fail the answer. 9223372036854775807 has no exact
  // double and rounds up to 2^63, which still fits in uint64_t.
  struct Size {
    std::string fs;
    uint64_t want;
  } sizes[] = {{"1e20", 0},
               {k2p64, 0},
               {"-5", 0},
               {k2p63, uint64_t{1} << 63},
               {"7.9", 7},
               {"1e19", 10000000000000000000ull},
               {"18446744073709551615", 0},  // 2^64 once a double
               {"9223372036854775807", uint64_t{1} << 63}};
  for (const Size& c : sizes) {
    ASSERT_EQ(tracker_->ParseResponse(R"({"cd":0,"rg":"r","md":2,"pl":[],"fSize":)" + c.fs + "}").first, 0);
    EXPECT_EQ(tracker_->result_.file_size, c.want) << c.fs;
  }
  // The same number gives a different result by field. 65617 is 65536 + 81, so the cap keeps 65617
  // while the ports become 81. For -1 the cap is 0, the ports are 65535 and the signed fields keep
  // -1.
  struct Peer {
    std::string number;
    uint32_t cap;
    uint16_t port;
    int32_t num;
  } peers[] = {
      {"1e20", 0, 0, 0},     {k2p64, 0, 0, 0},         {k2p63, 0, 0, 0},
      {"65536", 65536, 0, 65536}, {"65617", 65617, 81, 65617}, {"-1", 0, 65535, -1},
      {"80.5", 80, 80, 80},  {"4294967296", 0, 0, 0},
  };
  for (const Peer& c : peers) {
    const std::string& n = c.number;
    // One number is put into six fields at once: "num", "bid", "cap", "up", "tp" and "tp6".
    ASSERT_EQ(tracker_->ParseResponse(R"({"cd":0,"rg":"","md":2,"num":)" + n + R"(,"bid":)" + n +
                                      R"(,"pl":[{"hn":"a","typ":"ss","pid":"p","ma":"m","cap":)" + n +
                                      R"(,"up":)" + n + R"(,"tp":)" + n + R"(,"tp6":)" + n + "}]}"),
              std::make_pair(0, 0))
        << n;
    const TrackerResult& r = tracker_->result_;
    EXPECT_EQ(r.num, c.num) << n;
    EXPECT_EQ(r.block_id, c.num) << n;
    ASSERT_EQ(r.peers.size(), 1u) << n;
    EXPECT_EQ(r.peers[0].cap, c.cap) << n;
    EXPECT_EQ(r.peers[0].mapped_port, c.port) << n;
    EXPECT_EQ(r.peers[0].port, c.port) << n;
    EXPECT_EQ(r.peers[0].port6, c.port) << n;
  }
}

TEST_F(SeedsTracker, RequestKeys) {
  tracker_->url_ = "http://o/v.mp4";
  tracker_->offset_ = 100;
  tracker_->request_type_ = 4;
  tracker_->player_info_.tt = 2;
  // ordered_json keeps the keys in the order of the text; plain json would sort them and hide a
  // change of order.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(tracker_->BuildRequest());
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // "ssn", "fi" and "ua" are missing because the seed count, file info and user agent have not
  // been set yet.
  EXPECT_EQ(keys, (std::vector<std::string>{"nat6", "surl", "ofs", "rt", "ci", "tt"}));
  tracker_->seed_count_ = 3;
  // Calling GetFileInfo is what brings "fi" into the request; the "escapes" case below expects it
  // even with sizes of 0.
  tracker_->GetFileInfo().fs = 10;
  tracker_->player_info_.ua = "ua";
  j = nlohmann::ordered_json::parse(tracker_->BuildRequest());
  keys.clear();
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"nat6", "surl", "ofs", "rt", "ssn", "ci", "fi", "ua", "tt"}));
  EXPECT_EQ(j["fi"]["fs"], 10);
}

// The request as a cJSON tree of the same additions printed it before.
std::string CJsonRequest(Tracker& t, bool file_info) {
  cJSON* o = cJSON_CreateObject();
  cJSON_AddNumberToObject(o, "nat6", Platform::Instance().GetNat6Type());
  cJSON_AddStringToObject(o, "surl", t.url_.c_str());
  cJSON_AddNumberToObject(o, "ofs", static_cast<double>(t.offset_));
  cJSON_AddNumberToObject(o, "rt", t.request_type_);
  // INT_MAX stands for no seed count, which is why the "largest" case stops at INT_MAX - 1.
  if (t.seed_count_ != INT_MAX) cJSON_AddNumberToObject(o, "ssn", t.seed_count_);
  ClientInfo ci;
  // The outer object takes over the items added to it, so the single cJSON_Delete at the end frees
  // them as well.
  cJSON_AddItemToObject(o, "ci", BuildClientInfoJson(ci, nullptr));
  // GetFileInfo is called only when the case has file info. The caller's two EXPECT_EQ arguments
  // may be evaluated in either order, so a call here could otherwise change what BuildRequest
  // writes.
  if (file_info) cJSON_AddItemToObject(o, "fi", TrackerFileInfo::ToJson(t.GetFileInfo()));
  t.player_info_.ToJson(o);
  // The printed text is a separate allocation, not part of the tree, and needs its own free.
  char* printed = cJSON_PrintUnformatted(o);
  std::string text = printed;
  cJSON_free(printed);
  cJSON_Delete(o);
  return text;
}

TEST_F(SeedsTracker, RequestBytesAsTheCJsonTreePrintedThem) {
  struct Case {
    const char* name;
    std::string url;
    uint64_t offset;
    int32_t request_type;
    int32_t seed_count;
    bool file_info;
    uint64_t big;  // file size, bit rate
    std::string ua;
  };
  // The values sit where two JSON writers are likely to differ: control characters, quotes, bytes
  // that are not valid UTF-8, negative numbers, and integers such as 2^53 + 1 that a double cannot
  // hold.
  const Case cases[] = {
      {"plain", "http://o.example/v.mp4", 0, 0, INT_MAX, false, 0, ""},
      {"seeds and file", "http://o.example/v.mp4?sign=s", 100, 4, 3, true, 1048576, "player/1"},
      {"escapes", "http://o.example/a\"b\\c\n\x02", 1, -1, -5, true, 0, "ua \"q\"\t\x7f"},
      {"non-ASCII", "https://o.example/\xe4\xb8\xad\xe6\x96\x87.mp4", 4294967296ull, INT_MIN,
       INT_MIN, true, 9007199254740993ull, "\xc3\xa9\xff"},
      {"largest", "http://o.example/max", 18446744073709551615ull, INT_MAX, INT_MAX - 1, true,
       18446744073709551615ull, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tracker for each case, so file info set by an earlier one cannot carry over.
    tracker_ = std::make_unique<Tracker>(manager_.get(), "[T]");
    tracker_->url_ = c.url;
    tracker_->offset_ = c.offset;
    tracker_->request_type_ = c.request_type;
    tracker_->seed_count_ = c.seed_count;
    // The bit rate differs from the size when big is not 0 (1048576 gives 149796), so swapped
    // fields would show.
    if (c.file_info) tracker_->GetFileInfo() = Mp4FileInfo{c.big, c.big / 7};
    tracker_->player_info_.ua = c.ua;
    // A negative request type wraps to a large unsigned value: -1 becomes 4294967295, which tests
    // "tt" above the signed range.
    tracker_->player_info_.tt = static_cast<uint32_t>(c.request_type);
    EXPECT_EQ(tracker_->BuildRequest(), CJsonRequest(*tracker_, c.file_info));
  }
}

}  // namespace
}  // namespace zq
