// The fcp tracker's request text and both reply parsers, without a network.
#include <cjson/cJSON.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/tracker/client_info.h"
#include "quendix/src/core/tracker/tracker_fcp.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace zq {
namespace {

class TrackerFcpParse : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    saved_ = std::make_unique<TrackerConfig>(TrackerConfig::Instance());
    TrackerConfig::Instance().DisbaleCjson = GetParam();
    manager_ = std::make_unique<TrackerManager>(nullptr);
  }
  void TearDown() override {
    manager_.reset();
    TrackerConfig::Instance() = *saved_;
  }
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

std::string Reply(const std::string& extra, const std::string& peers =
                                                 R"([{"hostname":"p1","nt":1,"cppc":3,"t":"1.2.3.4:80"}])") {
  return R"({"resultCode":0,"mUrl":"pkg","fSize":1000,"pSize":10,"ppc":4,"peerList":)" + peers +
         (extra.empty() ? "" : "," + extra) + "}";
}

TEST_P(TrackerFcpParse, ReplyTable) {
  const bool nl = GetParam();
  struct Case {
    std::string body;
    uint64_t fs;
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
  TrackerConfig::Instance().UseCppcCount = 4;
  ASSERT_EQ(Parse(Reply(R"("tl":[400,600])",
                        R"([{"hostname":"a","nt":2,"cppc":10,"t":"1.2.3.4:","t6":"[::1]:80",
                             "peerIp":"10.0.0.1","uPort":7},
                            {"hostname":"b","nt":0,"cppc":2,"t6":"::1:80","zqpm":"m"},
                            {"hostname":"c","nt":0,"cppc":2,"t":" 5.6.7.8:  90x"},
                            7])")),
            std::make_pair(0, 0));
  const FcpTrackerResult& r = tracker_->result_;
  ASSERT_EQ(r.peerList.size(), 3u);
  EXPECT_EQ(r.peerList[0].cppc, 4);
  EXPECT_EQ(r.peerList[0].tcp_host, "");
  EXPECT_EQ(r.peerList[0].tcp6_host, "::1");
  EXPECT_EQ(r.peerList[0].tcp6_port, 80);
  EXPECT_EQ(r.peerList[0].uaddr, "10.0.0.1:7");
  EXPECT_EQ(r.peerList[1].cppc, 2);
  EXPECT_EQ(r.peerList[1].tcp6_host, "");
  EXPECT_EQ(r.peerList[1].tcp6_port, 80);
  EXPECT_EQ(r.peerList[2].tcp_host, " 5.6.7.8");
  EXPECT_EQ(r.peerList[2].tcp_port, 90);
  EXPECT_EQ(r.tl, (std::vector<uint64_t>{400, 600}));
  EXPECT_EQ(r.mUrl, "pkg");
  EXPECT_EQ(tracker_->report_file_size_, 1000u);
}

TEST_P(TrackerFcpParse, ChunkListAndNamingRule) {
  const std::string cl = R"("cl":[{"i":"c0","s":300},{"i":"c1","s":700}],"ur":["^/x/(c[0-9])$","$1"])";
  ASSERT_EQ(Parse(Reply(cl), 0, 4).first, 0);  // ppc given: list not read
  EXPECT_FALSE(manager_->HasChunkInfo("pkg"));
  ASSERT_EQ(Parse(Reply(cl), 0, 0).first, 0);
  int64_t off = 0;
  EXPECT_EQ(manager_->FindChunkInfo(manager_->GetChunkName("/x/c1"), "pkg", &off), 700);
  EXPECT_EQ(off, 300);
  // A rule of three strings, or with a number, changes nothing.
  ASSERT_EQ(Parse(Reply(R"("ur":["a","b","c"])")).first, 0);
  ASSERT_EQ(Parse(Reply(R"("ur":["a",1])")).first, 0);
  EXPECT_EQ(manager_->GetChunkName("/x/c1"), "c1");
}

INSTANTIATE_TEST_SUITE_P(BothParsers, TrackerFcpParse, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Default" : "Cjson"; });

TEST(TrackerFcpRequest, KeysOrderAndStatusesDrainedOnce) {
  TrackerConfig saved = TrackerConfig::Instance();
  TrackerConfig::Instance().ReportStatusMaxCount = 10;
  TrackerManager manager(nullptr);
  manager.AddReportStatus("h1", 5, 45, 9);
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

TEST(TrackerClientInfo, PlayerAndFileInfo) {
  TrackerPlayerInfo p;
  p.tt = 3;
  cJSON* o = cJSON_CreateObject();
  p.ToJson(o);
  char* text = cJSON_PrintUnformatted(o);
  EXPECT_STREQ(text, R"({"tt":3})");
  cJSON_free(text);
  cJSON_Delete(o);
  EXPECT_EQ(p.ToJson(nullptr), nullptr);
  Mp4FileInfo f{1000, 64};
  cJSON* fi = TrackerFileInfo::ToJson(f);
  text = cJSON_PrintUnformatted(fi);
  EXPECT_STREQ(text, R"({"fs":1000,"br":64})");
  cJSON_free(text);
  cJSON_Delete(fi);
  ClientInfo ci;
  cJSON* c = BuildClientInfoJson(ci, nullptr);
  EXPECT_EQ(cJSON_GetObjectItem(c, "devs")->valuedouble, -1);
  EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(c, "pm")));
  EXPECT_TRUE(cJSON_IsString(cJSON_GetObjectItem(c, "st")));
  cJSON_Delete(c);
}

}  // namespace
}  // namespace zq
