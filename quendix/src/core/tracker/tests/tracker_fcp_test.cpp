// The fcp tracker's request text and both reply parsers, without a network.
#include <cjson/cJSON.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/tracker/client_info.h"
#include "quendix/src/core/tracker/tracker_fcp.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace zq {
namespace {

// Runs the suite's cases once per parser. The bool parameter goes straight into DisbaleCjson, so
// true picks the default parser and false picks the cJSON one, and a case that names no difference
// requires both to agree.
class TrackerFcpParse : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // TrackerConfig is a process-wide singleton, so a copy is taken before anything changes it.
    // Without the copy, settings such as UseCppcCount would leak into later tests.
    saved_ = std::make_unique<TrackerConfig>(TrackerConfig::Instance());
    TrackerConfig::Instance().DisbaleCjson = GetParam();
    manager_ = std::make_unique<TrackerManager>(nullptr);
  }
  void TearDown() override {
    manager_.reset();
    TrackerConfig::Instance() = *saved_;
  }
  // Builds a fresh tracker per call, so result_ never carries over from an earlier reply, while
  // manager_ stays and keeps its chunk tables and naming rule. fs and ppc are what the tracker
  // knows beforehand: a non-zero fs must equal the reply's fSize, and a non-zero ppc keeps the
  // chunk list from being read. The tracker stays in tracker_ so that a test can inspect it
  // afterwards.
  std::pair<int32_t, int32_t> Parse(const std::string& body, uint64_t fs = 0, uint16_t ppc = 0) {
    tracker_ = std::make_unique<TrackerFCP>(manager_.get(), "[T]");
    tracker_->file_size_ = fs;
    tracker_->ppc_ = ppc;
    return tracker_->ParseResponse(body);
  }
  std::unique_ptr<TrackerConfig> saved_;
  std::unique_ptr<TrackerManager> manager_;
  std::unique_ptr<TrackerFCP> tracker_;
};

// Builds an acceptable reply of 1000 bytes around the parts under test. Both arguments are raw
// JSON text: extra holds further members without a leading comma, and peers replaces the whole
// peerList value, so it can also be something other than an array.
std::string Reply(const std::string& extra, const std::string& peers =
                                                 R"([{"hostname":"p1","nt":1,"cppc":3,"t":"1.2.3.4:80"}])") {
  return R"({"resultCode":0,"mUrl":"pkg","fSize":1000,"pSize":10,"ppc":4,"peerList":)" + peers +
         (extra.empty() ? "" : "," + extra) + "}";
}

TEST_P(TrackerFcpParse, ReplyTable) {
  // The parsers differ on a resultCode of 0.0: cJSON keeps numbers as doubles and sees a plain 0,
  // while the default parser insists on an integer and answers -33.
  const bool nl = GetParam();
  // The codes follow the field that fails: -33 for a malformed reply, -34 for a non-zero
  // resultCode, -40 for sizes that disagree, -41 for pSize, -42 for ppc and -43 when no usable
  // peer is left. A tl list must add up to fSize, so 400+600 passes and 400+500 does not; a zero
  // entry gives -33 even though 400+0+600 fits, and an empty list sums to 0 and gives -40. The
  // rows with an empty peerList show that pSize and ppc are checked before the peers.
  struct Case {
    std::string body;
    uint64_t fs;
    // detail repeats the server's resultCode next to -34 and is 0 with the other codes.
    int32_t code, detail;
  } cases[] = {
      {Reply(""), 0, 0, 0},
      {R"({"resultCode":5})", 0, -34, 5},
      {R"({"resultCode":-14})", 0, -34, -14},
      {R"({"resultCode":"0"})", 0, -33, 0},
      {"not json", 0, -33, 0},
      {"[1]", 0, -33, 0},
      {R"({"resultCode":0.0,"fSize":1000,"pSize":10,"ppc":4,"peerList":[{"hostname":"p","nt":0,"cppc":1,"zqp":"z"}]})",
       0, nl ? -33 : 0, 0},
      {Reply(""), 999, -40, 0},
      {Reply(R"("tl":[400,600])"), 0, 0, 0},
      {Reply(R"("tl":[400,500])"), 0, -40, 0},
      {Reply(R"("tl":[400,0,600])"), 0, -33, 0},
      {Reply(R"("tl":[])"), 0, -40, 0},
      {R"({"resultCode":0,"fSize":1000,"pSize":0,"ppc":4,"peerList":[]})", 0, -41, 0},
      {R"({"resultCode":0,"fSize":1000,"pSize":10,"ppc":0,"peerList":[]})", 0, -42, 0},
      {Reply("", R"({})"), 0, -33, 0},
      {Reply("", R"([{"hostname":"p","nt":1,"cppc":1,"peerId":"x","uaddr":"1.1.1.1:2"}])"), 0, -43, 0},
      {Reply("", R"([{"hostname":"p","nt":1,"cppc":1,"t":"1.2.3.4:abc"}])"), 0, -33, 0},
      {Reply("", R"([{"hostname":"","nt":1,"cppc":1,"zqp":"z"}])"), 0, -43, 0},
      {Reply("", R"([{"hostname":"p","nt":-1,"cppc":1,"zqp":"z"}])"), 0, -43, 0},
      {Reply("", R"([{"hostname":"p","nt":1,"cppc":0,"zqp":"z"}])"), 0, -43, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.body, c.fs), std::make_pair(c.code, c.detail)) << c.body;
  }
}

TEST_P(TrackerFcpParse, PeerFields) {
  // Caps cppc at 4: the first peer's 10 comes out as 4, and the second peer's 2 is under the cap
  // and stays.
  TrackerConfig::Instance().UseCppcCount = 4;
  ASSERT_EQ(Parse(Reply(R"("tl":[400,600])",
                        R"([{"hostname":"a","nt":2,"cppc":10,"t":"1.2.3.4:","t6":"[::1]:80",
                             "peerIp":"10.0.0.1","uPort":7},
                            {"hostname":"b","nt":0,"cppc":2,"t6":"::1:80","zqpm":"m"},
                            {"hostname":"c","nt":0,"cppc":2,"t":" 5.6.7.8:  90x"},
                            7])")),
            std::make_pair(0, 0));
  // A reference into tracker_, which the next Parse call replaces, so it must not be used past
  // one.
  const FcpTrackerResult& r = tracker_->result_;
  // Four entries went in. The bare 7 is not an object and is skipped without failing the reply.
  ASSERT_EQ(r.peerList.size(), 3u);
  EXPECT_EQ(r.peerList[0].cppc, 4);
  EXPECT_EQ(r.peerList[0].tcp_host, "");
  EXPECT_EQ(r.peerList[0].tcp6_host, "::1");
  EXPECT_EQ(r.peerList[0].tcp6_port, 80);
  // uaddr is put together from peerIp and uPort.
  EXPECT_EQ(r.peerList[0].uaddr, "10.0.0.1:7");
  EXPECT_EQ(r.peerList[1].cppc, 2);
  // An IPv6 host needs its brackets. "::1:80" leaves the host empty although the port after the
  // last colon is still read.
  EXPECT_EQ(r.peerList[1].tcp6_host, "");
  EXPECT_EQ(r.peerList[1].tcp6_port, 80);
  // The host is kept as sent, leading space included, while the port skips blanks and stops at the
  // first non-digit, so "  90x" gives 90. A port with no leading digits, such as "abc" in
  // ReplyTable, fails the whole reply instead.
  EXPECT_EQ(r.peerList[2].tcp_host, " 5.6.7.8");
  EXPECT_EQ(r.peerList[2].tcp_port, 90);
  EXPECT_EQ(r.tl, (std::vector<uint64_t>{400, 600}));
  EXPECT_EQ(r.mUrl, "pkg");
  // Parse was given no file size, so the size to report comes from the reply's fSize.
  EXPECT_EQ(tracker_->report_file_size_, 1000u);
}

TEST_P(TrackerFcpParse, ChunkListAndNamingRule) {
  const std::string cl = R"("cl":[{"i":"c0","s":300},{"i":"c1","s":700}],"ur":["^/x/(c[0-9])$","$1"])";
  ASSERT_EQ(Parse(Reply(cl), 0, 4).first, 0);  // ppc given: list not read
  EXPECT_FALSE(manager_->HasChunkInfo("pkg"));
  // With no ppc known beforehand the list is read and stored in the manager under the reply's
  // mUrl, "pkg".
  ASSERT_EQ(Parse(Reply(cl), 0, 0).first, 0);
  int64_t off = 0;
  // The rule turns "/x/c1" into "c1", the id used in the list. The return value is the chunk's
  // size, and off receives the sum of the sizes before it, here the 300 of c0.
  EXPECT_EQ(manager_->FindChunkInfo(manager_->GetChunkName("/x/c1"), "pkg", &off), 700);
  EXPECT_EQ(off, 300);
  // A rule of three strings, or with a number, changes nothing.
  ASSERT_EQ(Parse(Reply(R"("ur":["a","b","c"])")).first, 0);
  ASSERT_EQ(Parse(Reply(R"("ur":["a",1])")).first, 0);
  // The rule set by the earlier reply is still in force, since manager_ outlives the trackers that
  // Parse replaces.
  EXPECT_EQ(manager_->GetChunkName("/x/c1"), "c1");
}

// Numbers past the type they are used in (1e20, 2^63, 2^64, 65536 for a
// 16-bit field, negative, fractional): each is checked in that type first
// and refused as a missing one is; none wraps into a value the checks pass.
TEST_P(TrackerFcpParse, NumbersPastTheirType) {
  const bool nl = GetParam();
  // Kept as text because the values are spliced into JSON. 2^63 still fits an unsigned 64-bit
  // field but not a signed one; 2^64 fits neither.
  const std::string k2p63 = "9223372036854775808", k2p64 = "18446744073709551616";
  // Takes the four numbers as raw JSON text and adds one good peer, so a refusal can come from
  // nothing but the number a row changes.
  auto answer = [](const std::string& rc, const std::string& fs, const std::string& ps,
                   const std::string& ppc) {
    return R"({"resultCode":)" + rc + R"(,"fSize":)" + fs + R"(,"pSize":)" + ps + R"(,"ppc":)" + ppc +
           R"(,"peerList":[{"hostname":"p","nt":1,"cppc":3,"zqp":"z"}]})";
  };
  // Many values are picked so that a careless cast would pass: in 16 bits 65546 becomes 10, 65540
  // becomes 4, 65537 becomes 1 and 65617 becomes 81. The tl rows do the same for the sum:
  // 2^63+2^63+1000 wraps to 1000, which equals fSize, and so does -1+1001. A resultCode of 65536
  // fits its 32-bit type, so it is reported as a server error rather than a malformed reply.
  struct Case {
    std::string field, body;
    int32_t code, detail;
  } cases[] = {
      {"resultCode 1e20", answer("1e20", "1000", "10", "4"), -33, 0},
      {"resultCode 2^31", answer("2147483648", "1000", "10", "4"), -33, 0},
      {"resultCode 2^63", answer(k2p63, "1000", "10", "4"), -33, 0},
      {"resultCode 2^64", answer(k2p64, "1000", "10", "4"), -33, 0},
      {"resultCode 65536", answer("65536", "1000", "10", "4"), -34, 65536},
      {"resultCode negative", answer("-1", "1000", "10", "4"), -34, -1},
      {"resultCode fraction", answer("1.5", "1000", "10", "4"), nl ? -33 : -34, nl ? 0 : 1},
      {"fSize 1e20", answer("0", "1e20", "10", "4"), -40, 0},
      {"fSize 2^64", answer("0", k2p64, "10", "4"), -40, 0},
      {"fSize negative", answer("0", "-1000", "10", "4"), -40, 0},
      {"fSize 2^63", answer("0", k2p63, "10", "4"), 0, 0},
      {"fSize fraction", answer("0", "1000.7", "10", "4"), 0, 0},
      {"pSize 65536", answer("0", "1000", "65536", "4"), -41, 0},
      {"pSize 65546", answer("0", "1000", "65546", "4"), -41, 0},
      {"pSize 1e20", answer("0", "1000", "1e20", "4"), -41, 0},
      {"pSize 2^63", answer("0", "1000", k2p63, "4"), -41, 0},
      {"pSize 2^64", answer("0", "1000", k2p64, "4"), -41, 0},
      {"pSize negative", answer("0", "1000", "-10", "4"), -41, 0},
      {"pSize fraction", answer("0", "1000", "10.5", "4"), 0, 0},
      {"ppc 65536", answer("0", "1000", "10", "65536"), -42, 0},
      {"ppc 65540", answer("0", "1000", "10", "65540"), -42, 0},
      {"ppc 1e20", answer("0", "1000", "10", "1e20"), -42, 0},
      {"ppc 2^64", answer("0", "1000", "10", k2p64), -42, 0},
      {"ppc negative", answer("0", "1000", "10", "-4"), -42, 0},
      {"ppc fraction below 1", answer("0", "1000", "10", "0.5"), -42, 0},
      {"tl 1e20", Reply(R"("tl":[1e20])"), -33, 0},
      {"tl 2^64", Reply(R"("tl":[)" + k2p64 + "]"), -33, 0},
      {"tl negative", Reply(R"("tl":[-1,1001])"), -33, 0},
      {"tl fraction below 1", Reply(R"("tl":[0.5,1000])"), -33, 0},
      {"tl sum past 2^64", Reply(R"("tl":[)" + k2p63 + "," + k2p63 + ",1000]"), -40, 0},
      {"nt 65536", Reply("", R"([{"hostname":"p","nt":65536,"cppc":3,"zqp":"z"}])"), -43, 0},
      {"nt 1e20", Reply("", R"([{"hostname":"p","nt":1e20,"cppc":3,"zqp":"z"}])"), -43, 0},
      {"nt 2^63", Reply("", R"([{"hostname":"p","nt":)" + k2p63 + R"(,"cppc":3,"zqp":"z"}])"), -43, 0},
      {"nt 2^64", Reply("", R"([{"hostname":"p","nt":)" + k2p64 + R"(,"cppc":3,"zqp":"z"}])"), -43, 0},
      {"nt fraction", Reply("", R"([{"hostname":"p","nt":0.5,"cppc":3,"zqp":"z"}])"), 0, 0},
      {"cppc 65536", Reply("", R"([{"hostname":"p","nt":1,"cppc":65536,"zqp":"z"}])"), -43, 0},
      {"cppc 65537", Reply("", R"([{"hostname":"p","nt":1,"cppc":65537,"zqp":"z"}])"), -43, 0},
      {"cppc 1e20", Reply("", R"([{"hostname":"p","nt":1,"cppc":1e20,"zqp":"z"}])"), -43, 0},
      {"cppc 2^63", Reply("", R"([{"hostname":"p","nt":1,"cppc":)" + k2p63 + R"(,"zqp":"z"}])"), -43, 0},
      {"cppc 2^64", Reply("", R"([{"hostname":"p","nt":1,"cppc":)" + k2p64 + R"(,"zqp":"z"}])"), -43, 0},
      {"cppc negative", Reply("", R"([{"hostname":"p","nt":1,"cppc":-3,"zqp":"z"}])"), -43, 0},
      {"cppc fraction below 1", Reply("", R"([{"hostname":"p","nt":1,"cppc":0.5,"zqp":"z"}])"), -43, 0},
      {"cppc 65535", Reply("", R"([{"hostname":"p","nt":1,"cppc":65535,"zqp":"z"}])"), 0, 0},
      {"t port 65617", Reply("", R"([{"hostname":"p","nt":1,"cppc":3,"t":"1.2.3.4:65617"}])"), -43, 0},
      {"t port negative", Reply("", R"([{"hostname":"p","nt":1,"cppc":3,"t":"1.2.3.4:-80"}])"), -43, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parse(c.body), std::make_pair(c.code, c.detail)) << c.field << ": " << c.body;
  }
  // Accepted fractions are cut, not rounded: 10.5 becomes 10 and 4.9 becomes 4. 2^63 is a power of
  // two, so a parser that goes through double still holds it exactly.
  ASSERT_EQ(Parse(answer("0", k2p63, "10.5", "4.9")), std::make_pair(0, 0));
  EXPECT_EQ(tracker_->result_.fSize, uint64_t{1} << 63);
  EXPECT_EQ(tracker_->result_.pSize, 10);
  EXPECT_EQ(tracker_->result_.ppc, 4);
  ASSERT_EQ(Parse(Reply("", R"([{"hostname":"p","nt":1,"cppc":65535,"zqp":"z"}])")).first, 0);
  EXPECT_EQ(tracker_->result_.peerList[0].cppc, 65535);

  // A UDP port past 16 bits gives no address; a UseCppcCount past 16 bits
  // caps nothing rather than wrapping to a small cap.
  TrackerConfig::Instance().UseCppcCount = 65536 + 2;
  // The peer also carries zqp, so a refused uPort costs it uaddr but not its place in the list,
  // and the reply still succeeds. With a wrapped cap of 2, the cppc of 9 would come out as 2.
  for (const char* port : {"65536", "1e20", "-7", "0.5"}) {
    ASSERT_EQ(Parse(Reply("", R"([{"hostname":"p","nt":1,"cppc":9,"peerIp":"10.0.0.1","uPort":)" +
                                  std::string(port) + R"(,"zqp":"z"}])")).first, 0)
        << port;
    EXPECT_EQ(tracker_->result_.peerList[0].uaddr, "") << port;
    EXPECT_EQ(tracker_->result_.peerList[0].cppc, 9) << port;
  }
}

// Chunk sizes past the signed 64-bit counts the proxy takes them in (2^63,
// 2^64-1, 1e19, past 64 bits), or that end a chunk past them, store no
// entry from there on (the default parser drops the whole list); what is
// stored is found in range.
TEST_P(TrackerFcpParse, ChunkSizesPastTheirType) {
  const bool nl = GetParam();
  // Two chunks of 2^62 end at 2^63, one past the largest signed value, although each size fits on
  // its own.
  const std::string k2p62 = "4611686018427387904", k2p63 = "9223372036854775808";
  struct Case {
    std::string name, entries;
    // Whether "a" survives. The cJSON parser stores entries until it meets the bad one, so a good
    // "a" ahead of "b" is kept; the default parser drops the list. When the first entry is itself
    // out of range, neither stores anything.
    bool first_stored;
  } cases[] = {
      {"1e20", R"({"i":"a","s":1},{"i":"b","s":1e20})", !nl},
      {"2^64", R"({"i":"a","s":1},{"i":"b","s":18446744073709551616})", !nl},
      {"negative", R"({"i":"a","s":1},{"i":"b","s":-1})", !nl},
      {"2^63", R"({"i":"a","s":1},{"i":"b","s":)" + k2p63 + "}", !nl},
      {"2^64-1", R"({"i":"a","s":1},{"i":"b","s":18446744073709551615})", !nl},
      {"1e19", R"({"i":"a","s":1},{"i":"b","s":1e19})", !nl},
      {"2^63 first", R"({"i":"b","s":)" + k2p63 + R"(},{"i":"a","s":1})", false},
      {"ends past 2^63-1", R"({"i":"a","s":)" + k2p62 + R"(},{"i":"b","s":)" + k2p62 + "}", !nl},
      {"offsets past 2^64", R"({"i":"a","s":)" + k2p63 + R"(},{"i":"b","s":)" + k2p63 + "}", false},
  };
  for (const Case& c : cases) {
    // Starts each row with an empty manager, because a "pkg" table stored by an earlier row would
    // make HasChunkInfo true. A bad chunk list does not fail the reply, so Parse must still return
    // 0.
    manager_ = std::make_unique<TrackerManager>(nullptr);
    ASSERT_EQ(Parse(Reply(R"("cl":[)" + c.entries + "]"), 0, 0).first, 0) << c.name;
    int64_t off = 0;
    // "b" is the out-of-range entry in every row, wherever it stands in the list.
    EXPECT_EQ(manager_->FindChunkInfo("b", "pkg", &off), 0) << c.name;
    EXPECT_EQ(manager_->HasChunkInfo("pkg"), c.first_stored) << c.name;
    if (c.first_stored) {
      const int64_t size = manager_->FindChunkInfo("a", "pkg", &off);
      EXPECT_GT(size, 0) << c.name;
      EXPECT_EQ(off, 0) << c.name;
    }
  }
  // The largest chunk end both parsers hold exactly: 2^62 + (2^62 - 1024).
  manager_ = std::make_unique<TrackerManager>(nullptr);
  // The end is 2^63-1024. Doubles just below 2^63 are 1024 apart, so this is the last value under
  // the limit that cJSON's number type can hold; anything closer would round.
  ASSERT_EQ(Parse(Reply(R"("cl":[{"i":"a","s":)" + k2p62 + R"(},{"i":"b","s":4611686018427386880}])"),
                  0, 0).first, 0);
  int64_t off = 0;
  EXPECT_EQ(manager_->FindChunkInfo("b", "pkg", &off), int64_t{4611686018427386880});
  EXPECT_EQ(off, int64_t{1} << 62);
}

// The names become test suffixes, so a failure shows which parser it came from.
INSTANTIATE_TEST_SUITE_P(BothParsers, TrackerFcpParse, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Default" : "Cjson"; });

TEST(TrackerFcpRequest, KeysOrderAndStatusesDrainedOnce) {
  TrackerConfig saved = TrackerConfig::Instance();
  // Must come before AddReportStatus, because statuses are not recorded while this setting has its
  // default.
  TrackerConfig::Instance().ReportStatusMaxCount = 10;
  TrackerManager manager(nullptr);
  // One status is queued in the manager that the trackers below share. The first BuildRequest
  // takes it, so the later requests must have no "ps" key.
  manager.AddReportStatus("h1", 5, 45, 9);
  // murl needs both mode 2 or 4 and a non-zero ppc: the third row fails on ppc, the last two on
  // mode.
  struct Case {
    uint32_t mode;
    uint16_t ppc;
    bool murl;
  } cases[] = {{2, 4, true}, {4, 1, true}, {2, 0, false}, {1, 4, false}, {3, 4, false}};
  bool first = true;
  for (const Case& c : cases) {
    TrackerFCP t(&manager, "[T]");
    t.url_ = "http://o/a.mp4";
    t.mode_ = c.mode;
    t.ppc_ = c.ppc;
    t.file_index_ = "idx";
    // An empty ua must leave its key out of "si" altogether, while tt is written in each request.
    t.player_info_.ua = first ? "player/1" : "";
    t.player_info_.tt = 7;
    const nlohmann::json j = nlohmann::json::parse(t.BuildRequest());
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(j["oid"], 43);
    EXPECT_EQ(j.contains("murl"), c.murl) << c.mode << " " << c.ppc;
    EXPECT_EQ(j.contains("ps"), first);
    if (first) {
      EXPECT_EQ(j["ps"][0]["h"], "h1");
      EXPECT_EQ(j["si"]["ua"], "player/1");
    } else {
      EXPECT_FALSE(j["si"].contains("ua"));
    }
    EXPECT_EQ(j["si"]["tt"], 7);
    EXPECT_TRUE(j["si"]["st"].is_string());
    first = false;
  }
  TrackerConfig::Instance() = saved;
}

// The request as it was built before the writer printed it straight: a cJSON
// tree of the same additions, printed compactly.
std::string CJsonRequest(const TrackerFCP& t, const std::vector<TrackerManager::ReportStatus>& ps) {
  const Platform& platform = Platform::Instance();
  cJSON* o = cJSON_CreateObject();
  // cJSON prints members in the order they were added, and the result is compared byte for byte,
  // so these calls must follow BuildRequest's order exactly.
  cJSON_AddStringToObject(o, "sid", platform.device_id_.c_str());
  cJSON_AddNumberToObject(o, "nat", platform.GetNatType());
  cJSON_AddNumberToObject(o, "nat6", platform.GetNat6Type());
  // A version set on the tracker wins over the platform's.
  const std::string version = t.version_.empty() ? platform.GetVersion() : t.version_;
  cJSON_AddStringToObject(o, "ver", version.c_str());
  cJSON_AddNumberToObject(o, "oid", 43);
  cJSON_AddStringToObject(o, "surl", t.url_.c_str());
  // cJSON numbers are doubles, so large values lose digits here, and BuildRequest has to print the
  // same rounded value. For example, 2^64-1 becomes 2^64.
  cJSON_AddNumberToObject(o, "fs", static_cast<double>(t.file_size_));
  cJSON_AddNumberToObject(o, "ppc", t.ppc_);
  cJSON_AddNumberToObject(o, "mode", t.mode_);
  cJSON_AddNumberToObject(o, "pcnt", t.peer_count_);
  cJSON_AddNumberToObject(o, "tid", t.task_number_);
  cJSON_AddNumberToObject(o, "br", static_cast<double>(t.bitrate_));
  if ((t.mode_ == 2 || t.mode_ == 4) && t.ppc_ != 0) {
    cJSON_AddStringToObject(o, "murl", t.file_index_.c_str());
  }
  ClientInfo ci;
  // The player fields are appended to the same object as the client info. Adding si to o then
  // passes ownership, so deleting o at the end frees the whole tree.
  cJSON* si = BuildClientInfoJson(ci, nullptr);
  t.player_info_.ToJson(si);
  cJSON_AddItemToObject(o, "si", si);
  // With no statuses the key is left out rather than printed as an empty array.
  if (!ps.empty()) {
    cJSON* a = cJSON_AddArrayToObject(o, "ps");
    for (const TrackerManager::ReportStatus& s : ps) {
      cJSON* e = cJSON_CreateObject();
      cJSON_AddStringToObject(e, "h", s.host.c_str());
      cJSON_AddNumberToObject(e, "t", static_cast<double>(s.traffic));
      cJSON_AddNumberToObject(e, "s", s.status);
      cJSON_AddNumberToObject(e, "sp", static_cast<double>(s.speed));
      cJSON_AddItemToArray(a, e);
    }
  }
  char* printed = cJSON_PrintUnformatted(o);
  // Copies the text first, since the printed buffer is released on the next line.
  std::string text = printed;
  cJSON_free(printed);
  cJSON_Delete(o);
  return text;
}

// Platform facts of a table row, restored afterwards.
struct PlatformText {
  // Saves the singleton's values before overwriting them. The id, model and system version get
  // different texts built from the same string, so two swapped fields would show up in the
  // comparison.
  PlatformText(const std::string& text, uint64_t start_ms, int64_t score) {
    Platform& p = Platform::Instance();
    saved = {p.device_id_, p.phone_model_, p.system_version_, p.cpu_arch_};
    saved_start = p.start_time_ms_;
    saved_score = p.device_score_;
    p.device_id_ = text + "-id";
    p.phone_model_ = text;
    p.system_version_ = "sv " + text;
    p.cpu_arch_ = "x86_64";
    p.start_time_ms_ = start_ms;
    p.device_score_ = score;
  }
  // Restores by position, so the indexes must match the order in which the constructor filled
  // saved.
  ~PlatformText() {
    Platform& p = Platform::Instance();
    p.device_id_ = saved[0];
    p.phone_model_ = saved[1];
    p.system_version_ = saved[2];
    p.cpu_arch_ = saved[3];
    p.start_time_ms_ = saved_start;
    p.device_score_ = saved_score;
  }
  std::vector<std::string> saved;
  uint64_t saved_start;
  int64_t saved_score;
};

TEST(TrackerFcpRequest, BytesAsTheCJsonTreePrintedThem) {
  struct Case {
    const char* name;
    std::string url;
    std::string text;  // platform strings, user agent, status host
    uint64_t file_size;
    uint16_t ppc;
    uint32_t mode;
    uint64_t big;  // bit rate, start time, traffic, speed
    int64_t score;
    bool statuses;
  };
  // "plain" covers a request without statuses. "escapes" has quotes, a backslash and control
  // characters, and with ppc 0 and mode 1 no murl. "non-ASCII" ends its text in 0xff, which is not
  // valid UTF-8, so both sides must treat a broken byte alike. "big numbers" goes beyond what a
  // double holds exactly: 9007199254740993 is 2^53+1 and rounds to 2^53.
  const Case cases[] = {
      {"plain", "http://o.example/a.mp4", "pc", 1024, 4, 2, 800000, -1, false},
      {"escapes", "http://o.example/a b\"c\\d?x=1&y=\t", "say \"hi\"\n\x01\x1f", 0, 0, 1, 0, 0,
       true},
      {"non-ASCII", "https://o.example/\xe4\xb8\xad/\xc3\xa9.mp4", "\xe4\xb8\xad\xe6\x96\x87\xff",
       1, 1, 4, 1765950000123ull, 987654321, true},
      {"big numbers", "http://o.example/big", "x", 18446744073709551615ull, 65535, 4294967295u,
       9007199254740993ull, INT64_MIN, true},
  };
  TrackerConfig saved = TrackerConfig::Instance();
  TrackerConfig::Instance().ReportStatusMaxCount = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that the platform values last through both builds of a row and
    // are put back before the next one.
    PlatformText facts(c.text, c.big, c.score);
    TrackerManager manager(nullptr);
    // A separate copy for CJsonRequest, because BuildRequest empties the manager's own list. Both
    // get the statuses in the same order.
    std::vector<TrackerManager::ReportStatus> ps;
    if (c.statuses) {
      ps.push_back({c.text, c.big, -7, c.big / 3});
      ps.push_back({"h2.example", 0, 200, 1});
      for (const auto& s : ps) manager.AddReportStatus(s.host, s.traffic, s.status, s.speed);
    }
    TrackerFCP t(&manager, "[T]");
    t.url_ = c.url;
    t.file_size_ = c.file_size;
    t.ppc_ = c.ppc;
    t.mode_ = c.mode;
    t.peer_count_ = c.ppc;
    t.task_number_ = c.mode;
    t.bitrate_ = c.big;
    // The suffix keeps murl different from surl, so writing one in place of the other would be
    // noticed.
    t.file_index_ = c.url + "#idx";
    t.player_info_.ua = c.text;
    t.player_info_.tt = c.mode;
    // Compares text rather than parsed JSON, so key order, escaping and number formatting all
    // count.
    EXPECT_EQ(t.BuildRequest(), CJsonRequest(t, ps));
  }
  TrackerConfig::Instance() = saved;
}

TEST(TrackerClientInfo, PlayerAndFileInfo) {
  TrackerPlayerInfo p;
  p.tt = 3;
  cJSON* o = cJSON_CreateObject();
  // ua was left empty, so tt is the only member written.
  p.ToJson(o);
  char* text = cJSON_PrintUnformatted(o);
  EXPECT_STREQ(text, R"({"tt":3})");
  cJSON_free(text);
  cJSON_Delete(o);
  // A null target is handed back as null instead of a new object being made.
  EXPECT_EQ(p.ToJson(nullptr), nullptr);
  Mp4FileInfo f{1000, 64};
  // Returns a new tree that the caller must delete, unlike the player info, which is added to an
  // object the caller already has.
  cJSON* fi = TrackerFileInfo::ToJson(f);
  text = cJSON_PrintUnformatted(fi);
  EXPECT_STREQ(text, R"({"fs":1000,"br":64})");
  cJSON_free(text);
  cJSON_Delete(fi);
  ClientInfo ci;
  cJSON* c = BuildClientInfoJson(ci, nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(c, "devs")->valuedouble, -1);
  // cJSON_IsString is false for a null item, so a missing key fails the expectation as a wrong
  // type would.
  EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(c, "pm")));
  EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(c, "st")));
  cJSON_Delete(c);
}

}  // namespace
}  // namespace zq
