// The phased task with the library's own Drip source against a swarm of
// drip_seed processes and the fake tracker, nginx serving the same file as
// the CDN. Once the host reports a long buffer the task is in phase 2 and
// asks only the peer source: a whole-file request is then answered from the
// swarm alone, byte-identical to the file, and the play report carries the
// source's decode counts.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/http_server_test_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/config/drip_config.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/proxy/play/stellar_guru_task.h"
#include "quendix/src/core/proxy/play/tests/pure_task_test_helper.h"
#include "quendix/src/core/proxy/play/tests/stellar_guru_test_helper.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/swarm/tests/seed_proc_helper.h"
#include "quendix/src/core/swarm/tests/swarm_fixture_helper.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {
namespace stellar_guru_swarm_e2e_test {

using test::LogCapture;
using zq_drip_test::FakeTrackerProc;
using zq_drip_test::Swarm;
using zq_drip_test::TempData;
using zq_drip_test::TrackerAnswer;
using zq_test::NginxServer;
using zq_test::ScratchDir;

constexpr uint16_t kPiece = 1280;
constexpr uint16_t kPpc = 16;
constexpr size_t kChunk = static_cast<size_t>(kPiece) * kPpc;
// 40 whole chunks and a short last one.
constexpr size_t kChunks = 41;
constexpr size_t kFileBytes = kChunk * (kChunks - 1) + 777;
constexpr size_t kSeeds = 24;

class StellarGuruSwarmE2E : public sgt_test::StellarGuruFixture {
 protected:
  void SetUp() override {
    task_id_ = "swarm.bin";  // the host's URL names this task id
    data_ = std::make_unique<TempData>(kFileBytes, "sgt_swarm");
    body_.assign(reinterpret_cast<const char*>(data_->data().data()), data_->data().size());
    dir_ = std::make_unique<ScratchDir>("zqsgt");
    ASSERT_EQ(mkdir(dir_->File("www").c_str(), 0700), 0);
    ASSERT_TRUE(dir_->Write("www/swarm.bin", body_));
    NginxServer::Options options;
    options.root_dir = dir_->File("www");
    ASSERT_TRUE(nginx_.Start(options)) << nginx_.error_log();
    tracker_ = std::make_unique<FakeTrackerProc>();
    ASSERT_GT(tracker_->port(), 0);
    swarm_ = std::make_unique<Swarm>(data_->path(), kPiece, kPpc, kSeeds);
    saved_tracker_ = std::make_unique<TrackerConfig>(TrackerConfig::Instance());
    TrackerConfig::Instance().TrackerFCPURL = tracker_->Url();

    StartProxy(/*keep_sources=*/true);
    config_->delete_task_time = 60000;  // the task waits for the second request
    config_->rtmfp_check_peer_list_interval = 0;
    config_->chunk_type = 0;  // the Drip source (the built-in settings name River)
    DripConfig& drip = *config_->drip_config();
    drip.peer_verbose_log = false;
    drip.task_verbose_log = false;
    drip.task_ready_timeout = 8000;
    drip.chunk_receive_timeout = 8000;
    origin_url_ = "http://127.0.0.1:" + std::to_string(nginx_.http_port()) + "/swarm.bin";
  }
  void TearDown() override {
    StopProxy();
    if (saved_tracker_) TrackerConfig::Instance() = *saved_tracker_;
  }

  // One player request, read to its end on a thread while the loop turns
  // and the seeds' output is pumped.
  pure_test::Reply FetchPumping(const std::string& range) {
    player_test::FetchOptions options;
    options.idle_ms = 20000;
    options.timeout_ms = 40000;
    options.each_turn = [this] { swarm_->Pump(); };
    return Fetch(range, options);
  }

  std::unique_ptr<TempData> data_;
  std::string body_;
  std::unique_ptr<ScratchDir> dir_;
  NginxServer nginx_;
  std::unique_ptr<FakeTrackerProc> tracker_;
  std::unique_ptr<Swarm> swarm_;
  std::unique_ptr<TrackerConfig> saved_tracker_;
};

TEST_F(StellarGuruSwarmE2E, PhaseTwoServesTheFileFromTheSwarm) {
  // The first request learns the size from nginx and leaves the task idle.
  pure_test::Reply first = FetchPumping("bytes=0-0");
  ASSERT_EQ(first.status, 206);
  StellarGuruTask* task = FindTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->file_size(), kFileBytes);
  proxy_->SetPlayerBuffer(origin_url_, 10000);

  tracker_->Queue(TrackerAnswer(kFileBytes, kPiece, kPpc, swarm_->PeerList(0, kSeeds)));
  LogCapture log(lm::kDebug);
  pure_test::Reply r = FetchPumping("bytes=0-");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.headers["content-range"], "bytes 0-" + std::to_string(kFileBytes - 1) + "/" +
                                            std::to_string(kFileBytes));
  ASSERT_EQ(r.body.size(), body_.size());
  EXPECT_EQ(zq_drip_test::Sha256Hex(r.body.data(), r.body.size()),
            zq_drip_test::Sha256Hex(body_.data(), body_.size()));
  EXPECT_EQ(log.Count("alloc range cdn"), 0) << "phase 2 asks only the peer";
  EXPECT_EQ(log.Count("OnCdnBody"), 0);
  EXPECT_GT(log.Count("OnChunkBody, p2p save"), 0);
  loop_.RunFor(50);
  // Every chunk was decoded once; the report splits them by decode effort.
  std::smatch m;
  std::string report;
  for (const std::string& line : log.Lines()) {
    if (line.find("play report: ") != std::string::npos) report = line;
  }
  ASSERT_TRUE(std::regex_search(report, m, std::regex("\"suc\":(\\d+),\"fac\":(\\d+)"))) << report;
  EXPECT_EQ(std::stoul(m[1].str()) + std::stoul(m[2].str()), kChunks) << report;
  EXPECT_NE(report.find("\"tt\":0,\"mode\":1}"), std::string::npos) << report;
}

}  // namespace stellar_guru_swarm_e2e_test
}  // namespace
}  // namespace zq
