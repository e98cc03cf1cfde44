// HLS and DASH sessions with the real Drip chunk source, in process: the
// library's Application runs the proxy, nginx is the CDN, the fake tracker
// names a swarm of drip_seed processes serving the session's content (every
// segment file one after the other, the file sizes in the answer's list),
// and a loopback client plays the segments in order. Each segment must be
// byte-identical to its file; the peers' share of the downloaded bytes is
// printed.
#include <event2/event.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quendix/netlib/http/tests/http_server_test_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/application.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/guru_dash_config.h"
#include "quendix/src/core/config/guru_hls_config.h"
#include "quendix/src/core/config/local_static_config.h"
#include "quendix/src/core/config/proxy_config.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/proxy/guru/tests/guru_fixture_helper.h"
#include "quendix/src/core/proxy/guru/tests/stream_app_fixture.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/rewrite_params.h"
#include "quendix/src/core/swarm/tests/swarm_fixture_helper.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using guru_test::Get;
using guru_test::Reply;
using guru_test::RunOn;
using test::LogCapture;
using zq_drip_test::FakeTrackerProc;
using zq_drip_test::Swarm;
using zq_drip_test::TempData;
using zq_drip_test::TrackerAnswer;

constexpr uint16_t kPiece = 2048;
constexpr uint16_t kPpc = 8;
constexpr size_t kSeeds = 12;
// HLS: s0.ts .. s4.ts.
const std::vector<uint64_t> kHlsSizes = {150000, 120000, 180000, 100000, 130000};
// DASH: video1/init.mp4, then video1/seg-1.m4s .. seg-4.m4s.
const std::vector<uint64_t> kDashSizes = {5000, 150000, 120000, 130000, 90000};

uint64_t Sum(const std::vector<uint64_t>& sizes) {
  uint64_t n = 0;
  for (uint64_t s : sizes) n += s;
  return n;
}

// One content served by a swarm: the bytes, cut into the session's files.
struct Content {
  Content(const std::vector<uint64_t>& sizes, const std::string& name)
      : data(Sum(sizes), name), swarm(data.path(), kPiece, kPpc, kSeeds) {
    uint64_t at = 0;
    for (uint64_t s : sizes) {
      files.emplace_back(reinterpret_cast<const char*>(data.data().data()) + at, s);
      at += s;
    }
  }
  TempData data;
  Swarm swarm;
  std::vector<std::string> files;
};

class GuruStreamSwarmE2e : public guru_test::StreamAppFixture {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zq_test::ScratchDir("guruswarm");
    tracker_ = new FakeTrackerProc();
    hls_ = new Content(kHlsSizes, "guru_swarm_hls");
    dash_ = new Content(kDashSizes, "guru_swarm_dash");
    nginx_ = new zq_test::NginxServer();
    ASSERT_TRUE(guru_test::ServeStreamSite(*dir_, hls_->files, dash_->files, nginx_));
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete dash_;
    delete hls_;
    delete tracker_;
    delete dir_;
  }

  // content: what the tracker names for every open of a chunk source.
  void Start(Content* content, const std::vector<uint64_t>& sizes) {
    content_ = content;
    ASSERT_GT(tracker_->port(), 0);
    tracker_->Reset();
    nlohmann::json answer = TrackerAnswer(Sum(sizes), kPiece, kPpc, content->swarm.PeerList(0, kSeeds));
    answer["json"]["tl"] = sizes;
    tracker_->Queue(nlohmann::json::array({answer, answer, answer, answer, answer, answer}));
    saved_tracker_ = std::make_unique<TrackerConfig>(TrackerConfig::Instance());
    TrackerConfig::Instance().TrackerFCPURL = tracker_->Url();
    OpenApp();
  }
  void TearDown() override {
    if (!app_) return;
    CloseApp();
    TrackerConfig::Instance() = *saved_tracker_;
  }

  // Plays every segment url in order, waiting pause_ms after each as a
  // player that plays in real time; true when each is its file. With
  // `ready`, the segment after `ready_after` is asked for once the peer
  // source is ready: it asks the tracker and connects meanwhile, which a
  // busy machine can stretch past the whole run.
  bool PlayAll(const std::vector<std::string>& urls, int pause_ms = 0, LogCapture* ready = nullptr,
               size_t ready_after = 0) {
    bool same = urls.size() == content_->files.size();
    for (size_t i = 0; i < urls.size() && i < content_->files.size(); ++i) {
      content_->swarm.Pump();
      const Reply r = Get(port_, urls[i], 10000);
      EXPECT_EQ(r.status, 200) << urls[i];
      if (r.body != content_->files[i]) {
        ADD_FAILURE() << urls[i] << ": " << r.body.size() << " bytes, not the file's "
                      << content_->files[i].size();
        same = false;
      }
      usleep(static_cast<useconds_t>(pause_ms) * 1000);
      if (ready != nullptr && i == ready_after) {
        EXPECT_TRUE(ready->WaitFor("task is ready", 15000)) << "the peer source never got ready";
      }
    }
    return same;
  }

  // The peers' share of the session's downloaded bytes, from its last
  // statistics line; printed for the record.
  double PeerShare(LogCapture* log, const char* what) {
    const std::regex re("DownBytes: \\d+ \\(cdn: (\\d+), (?:chunk|p2p): (\\d+)\\)");
    double cdn = 0, chunk = 0;
    for (const std::string& line : log->Lines()) {
      std::smatch m;
      if (std::regex_search(line, m, re)) {
        cdn = std::stod(m[1].str());
        chunk = std::stod(m[2].str());
      }
    }
    const double share = cdn + chunk > 0 ? chunk / (cdn + chunk) : 0;
    std::printf("%s: peer share %.1f %% (cdn %.0f B, peers %.0f B)\n", what, share * 100, cdn, chunk);
    RecordProperty(std::string(what) + "_peer_share_percent", static_cast<int>(share * 100));
    return share;
  }

  static zq_test::ScratchDir* dir_;
  static FakeTrackerProc* tracker_;
  static Content* hls_;
  static Content* dash_;
  static zq_test::NginxServer* nginx_;

  Content* content_ = nullptr;
  std::unique_ptr<TrackerConfig> saved_tracker_;
};

zq_test::ScratchDir* GuruStreamSwarmE2e::dir_ = nullptr;
FakeTrackerProc* GuruStreamSwarmE2e::tracker_ = nullptr;
Content* GuruStreamSwarmE2e::hls_ = nullptr;
Content* GuruStreamSwarmE2e::dash_ = nullptr;
zq_test::NginxServer* GuruStreamSwarmE2e::nginx_ = nullptr;

// The first segment comes from the CDN while the source asks the tracker;
// the tracker's size list places every segment in the content and the later
// ones come from the seeds.
TEST_F(GuruStreamSwarmE2e, HlsSegmentsFromTheSwarmAreTheFiles) {
  Start(hls_, kHlsSizes);
  LogCapture log(lm::kDebug);
  std::string url = "http://127.0.0.1:" + std::to_string(nginx_->http_port()) + "/p.m3u8";
  RewriteParams params;
  params.mode = 3;
  ASSERT_EQ(context_->proxy_manager_->RewriteUrl(&url, params), 0);
  const Reply playlist = Get(port_, url, 10000);
  ASSERT_EQ(playlist.status, 200);
  std::vector<std::string> urls;
  const std::regex line_re("(http://[^\\n]*\\.ts\\?[^\\n]*)");
  for (std::sregex_iterator it(playlist.body.begin(), playlist.body.end(), line_re), end; it != end; ++it) {
    urls.push_back((*it)[1].str());
  }
  ASSERT_EQ(urls.size(), kHlsSizes.size()) << playlist.body;
  EXPECT_TRUE(PlayAll(urls, 400, &log, 0));
  EXPECT_GE(log.Find("on tracker peers, file size: 680000"), 0);
  EXPECT_GE(log.Find("return chunk index: "), 0);
  EXPECT_GT(PeerShare(&log, "hls"), 0.0);
}

// The third request of the continuous run opens the source; once it is
// ready the rest of the run comes from the seeds.
TEST_F(GuruStreamSwarmE2e, DashSegmentsFromTheSwarmAreTheFiles) {
  Start(dash_, kDashSizes);
  LogCapture log(lm::kDebug);
  std::string url = "http://127.0.0.1:" + std::to_string(nginx_->http_port()) + "/d.mpd";
  RewriteParams params;
  params.mode = 9;
  ASSERT_EQ(context_->proxy_manager_->RewriteUrl(&url, params), 0);
  const Reply mpd = Get(port_, url, 10000);
  ASSERT_EQ(mpd.status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(mpd.body, m, std::regex("zqdid=(\\d+)"))) << mpd.body;
  const std::string base = url.substr(0, url.rfind('/', url.find('?')) + 1);
  std::vector<std::string> urls;
  for (size_t i = 0; i < kDashSizes.size(); ++i) {
    const std::string file = i == 0 ? "video1/init.mp4" : "video1/seg-" + std::to_string(i) + ".m4s";
    urls.push_back(base + file + "?zqmod=9&zqtt=13&zqdid=" + m[1].str());
  }
  EXPECT_TRUE(PlayAll(urls, 400, &log, 2));
  EXPECT_GE(log.Find("on tracker peers, file size: 495000"), 0);
  EXPECT_GE(log.FindAll({"return chunk index: ", ", dash response offset: "}), 0);
  EXPECT_GT(PeerShare(&log, "dash"), 0.0);
}

}  // namespace
}  // namespace zq
