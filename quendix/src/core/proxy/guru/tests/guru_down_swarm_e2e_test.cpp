// The download task with the real peer sources, in process: nginx on
// 127.0.0.1 is the CDN (rate-limited, so the peers have room), an nginx
// server on 127.0.0.2 is an edge node, drip_seed processes are the swarm and
// the fake tracker names them. A loopback client is the player. The file must
// arrive byte for byte with a measured share from the peers.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/http_server_test_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/guru_down_config.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/proxy/guru/guru_down_task.h"
#include "quendix/src/core/proxy/guru/tests/guru_fixture_helper.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/report/tests/report_test_helper.h"
#include "quendix/src/core/swarm/tests/swarm_fixture_helper.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {
namespace guru_down_swarm_e2e_test {

using guru_test::Pattern;
using guru_test::ReadFile;
using test::LogCapture;
using zq_drip_test::FakeTrackerProc;
using zq_drip_test::Swarm;

// The tracker answer in the Drip test is built from the same kPiece and kPpc as the swarm in
// SetUpTestSuite, so change them here and both sides stay in agreement.
constexpr uint16_t kPiece = 1280;
constexpr uint16_t kPpc = 16;
// The extra 4321 bytes keep the size off every round boundary: 3150049 is 12 ranges of 262144 plus
// 4321, and 2460 pieces of 1280 plus 1249. A short tail is therefore part of each download.
constexpr uint64_t kFileSize = 3 * 1048576 + 4321;
constexpr size_t kSeeds = 30;  // the Drip source wants most of its expected peers
constexpr uint64_t kCdnRange = 262144;

// Bytes served per log line "<range> <status> <bytes>".
uint64_t ServedBytes(const std::string& log) {
  // Extraction stops at the first entry that does not fit the three fields, and an empty log gives
  // 0. nginx writes "-" for a request without a Range header, so the first field is still filled.
  std::istringstream in(ReadFile(log));
  std::string range, status;
  uint64_t bytes = 0, total = 0;
  while (in >> range >> status >> bytes) total += bytes;
  return total;
}

// The servers, the seeds and the content live for the whole suite, while the context, proxy and
// player-facing server are rebuilt for each run. A test sets gdt_, queues tracker answers and
// calls Fetch. The handler then turns the loopback request into a task aimed at nginx, and the
// test reads the two nginx logs to see who delivered the bytes.
class GuruSwarmE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new zq_test::ScratchDir("guruswarm");
    ASSERT_EQ(mkdir(dir_->File("www").c_str(), 0755), 0);
    content_ = new std::string(Pattern(kFileSize, 88172645u));
    ASSERT_TRUE(dir_->Write("www/f.bin", *content_));
    // nginx workers drop to an unprivileged user when started as root, so the directories and the
    // file must be readable by others.
    zq_test::ShellOutput("chmod -R a+rX '" + dir_->path() + "'");
    tracker_ = new FakeTrackerProc();
    // The port is picked before nginx starts because it is written into the config text below, and
    // the test later puts it in the node's URL.
    node_port_ = zq_test::FreeLoopbackPort();
    nginx_ = new zq_test::NginxServer();
    zq_test::NginxServer::Options options;
    options.root_dir = dir_->File("www");
    options.access_log = dir_->File("access.log");
    // The CDN is slow enough for the peers to take over; the edge node is not.
    options.extra_http_config =
        "  log_format zqbytes '$http_range $status $body_bytes_sent';\n"
        "  access_log " + dir_->File("cdn.log") + " zqbytes;\n"
        "  limit_rate 1m;\n"
        "  server {\n    listen 127.0.0.2:" + std::to_string(node_port_) + ";\n    root " +
        dir_->File("www") + ";\n    access_log " + dir_->File("node.log") + " zqbytes;\n" +
        "    limit_rate 0;\n  }\n";
    ASSERT_TRUE(nginx_->Start(options)) << nginx_->error_log();
    swarm_ = new Swarm(dir_->File("www/f.bin"), kPiece, kPpc, kSeeds);
  }
  static void TearDownTestSuite() {
    // The static pointers start as null, so whatever a failed setup did not reach is deleted as a
    // no-op.
    delete swarm_;
    delete nginx_;
    delete tracker_;
    delete content_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_GT(tracker_->port(), 0);
    tracker_->Reset();
    test::HoldReports();
    // TrackerConfig is process-wide, so it is copied before the URLs change and TearDown puts it
    // back.
    saved_ = std::make_unique<TrackerConfig>(TrackerConfig::Instance());
    TrackerConfig::Instance().TrackerURL = tracker_->Url("/api/sdk/get_seeds");
    TrackerConfig::Instance().TrackerFCPURL = tracker_->Url("/psdk/getseeds_v3");
    // The Context's factory holds the sources the build registers.
    context_ = std::make_unique<Context>(loop_.base());
    context_->proxy_manager_ = std::make_unique<ProxyManager>(context_.get());
    proxy_ = context_->proxy_manager_.get();
    config_ = context_->config_manager_->GetGuruDownConfig("", false);
    config_->cdn_range_length = kCdnRange;
    config_->cdn_small_range_length = kCdnRange;
    config_->enable_pure_cdn_grow = false;
    config_->create_drip_interval = 200;
    config_->cdn_retry_timeout = 50;
    server_ = std::make_unique<HttpServer>(context_->http_context_.get(), "[PLAYER]", true);
    // The handler reads gdt_ when the request arrives, not when it is registered, so a test may
    // set the mode after SetUp but must do so before Fetch.
    server_->AddHandler("*", [this](http::Request&& request, http::Responder* responder) {
      request.target = "http://127.0.0.1:" + std::to_string(nginx_->http_port()) + "/f.bin";
      request.path_key = "f.bin";
      proxy_->CreateGuruTask(TaskKind::kGuruDown, std::move(request), responder, MediaInfo(), gdt_);
    });
    ASSERT_EQ(server_->Listen(0, "127.0.0.1"), 0);
    // nginx keeps its logs open in append mode, so after truncation new entries start at the
    // beginning and the totals cover this run alone.
    ASSERT_EQ(truncate(dir_->File("cdn.log").c_str(), 0), 0);
    ASSERT_EQ(truncate(dir_->File("node.log").c_str(), 0), 0);
  }
  void TearDown() override {
    // The order matters: tasks were handed responders from server_, and server_ was built on the
    // context's http_context_, so the manager goes first and the context last.
    context_->proxy_manager_.reset();
    server_.reset();
    config_.reset();
    context_.reset();
    TrackerConfig::Instance() = *saved_;
  }

  // The whole file through the proxy; the loop runs on this thread meanwhile.
  std::string Fetch() {
    std::string raw;
    std::atomic<bool> done{false};
    const int port = server_->port();
    // The client blocks, so it needs its own thread while the loop serves it. It writes raw before
    // setting done, and raw is read here only after the join.
    std::thread client([&] {
      zq_test::RawClient c(port);
      c.Send("GET /f.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      raw = c.ReadAll(40000);
      done = true;
    });
    // This is an EXPECT so that a timeout still reaches the join below, since the thread holds
    // references to locals of this function.
    EXPECT_TRUE(loop_.RunUntil(
        [&] {
          swarm_->Pump();
          return done.load();
        },
        45000));
    client.join();
    const size_t end = raw.find("\r\n\r\n");
    // A reply without a complete header block yields an empty body, which the callers' size check
    // rejects.
    return end == std::string::npos ? std::string() : raw.substr(end + 4);
  }

  static zq_test::ScratchDir* dir_;
  static std::string* content_;
  static zq_test::NginxServer* nginx_;
  static FakeTrackerProc* tracker_;
  static Swarm* swarm_;
  static int node_port_;

  zq_conn_test::TestLoop loop_;
  std::unique_ptr<TrackerConfig> saved_;
  std::unique_ptr<Context> context_;
  ProxyManager* proxy_ = nullptr;
  std::shared_ptr<GuruDownConfig> config_;
  std::unique_ptr<HttpServer> server_;
  int32_t gdt_ = 0;
};

zq_test::ScratchDir* GuruSwarmE2e::dir_ = nullptr;
std::string* GuruSwarmE2e::content_ = nullptr;
zq_test::NginxServer* GuruSwarmE2e::nginx_ = nullptr;
FakeTrackerProc* GuruSwarmE2e::tracker_ = nullptr;
Swarm* GuruSwarmE2e::swarm_ = nullptr;
int GuruSwarmE2e::node_port_ = 0;

// Modes 2 (one node) and 4 (parallel pieces): after the first CDN range the
// edge node serves the rest of the file.
TEST_F(GuruSwarmE2e, EdgeNodeServesTheFileThroughTheProxy) {
  for (int mode : {2, 4}) {
    SCOPED_TRACE(mode);
    // gtest has already run SetUp once, so each pass tears that down and starts again with a fresh
    // context, a reset tracker and empty logs. The last SetUp is matched by gtest's own TearDown.
    TearDown();
    SetUp();
    gdt_ = mode;
    nlohmann::json node = {{"hn", "node0"},
                           {"typ", "ss"},
                           {"ru", "http://127.0.0.2:" + std::to_string(node_port_) + "/f.bin"}};
    tracker_->Queue({{"json",
                      {{"cd", 0}, {"rg", "r"}, {"md", 1}, {"num", 1}, {"fSize", kFileSize},
                       {"pl", nlohmann::json::array({node})}}},
                     {"gzip", true},
                     {"encrypt", true}});
    LogCapture log(lm::kInfo);
    const std::string body = Fetch();
    ASSERT_EQ(body.size(), kFileSize);
    EXPECT_EQ(zq_drip_test::Sha256Hex(body.data(), body.size()),
              zq_drip_test::Sha256Hex(content_->data(), content_->size()));
    const uint64_t cdn = ServedBytes(dir_->File("cdn.log"));
    const uint64_t peer = ServedBytes(dir_->File("node.log"));
    // If the CDN sends one range of 262144 bytes and the node the other 2887905, the share is 91.7
    // %. Bytes fetched twice count on both sides.
    const double share = 100.0 * static_cast<double>(peer) / static_cast<double>(cdn + peer);
    printf("mode %d: cdn %llu B, edge node %llu B, peer share %.1f %%\n", mode,
           static_cast<unsigned long long>(cdn), static_cast<unsigned long long>(peer), share);
    EXPECT_GT(peer, kFileSize / 2);
    EXPECT_GE(log.Find("P2P Share Ratio:("), 0);
  }
}

// Mode 0: the Drip source takes runs of chunks from the seeds.
TEST_F(GuruSwarmE2e, DripSeedsServeTheFileThroughTheProxy) {
  gdt_ = 0;
  // The list covers all kSeeds peers, and the same answer is queued three times to cover repeated
  // tracker queries.
  const nlohmann::json answer = zq_drip_test::TrackerAnswer(kFileSize, kPiece, kPpc, swarm_->PeerList(0, kSeeds));
  tracker_->Queue(nlohmann::json::array({answer, answer, answer}));
  LogCapture log(lm::kInfo);
  const std::string body = Fetch();
  ASSERT_EQ(body.size(), kFileSize);
  EXPECT_EQ(zq_drip_test::Sha256Hex(body.data(), body.size()),
            zq_drip_test::Sha256Hex(content_->data(), content_->size()));
  const uint64_t cdn = ServedBytes(dir_->File("cdn.log"));
  // The seeds have no access log here, so their share is what the CDN did not send: 1048576 CDN
  // bytes give 66.7 %. It is a lower bound, because CDN bytes that were sent but not used lower
  // it. The first branch keeps the unsigned subtraction from wrapping when the CDN sent the whole
  // file or more.
  const double share = cdn >= kFileSize ? 0 : 100.0 * static_cast<double>(kFileSize - cdn) / kFileSize;
  printf("drip: cdn %llu B, peer share at least %.1f %%\n", static_cast<unsigned long long>(cdn), share);
  // The body is already known to be complete, so a CDN total under half means the seeds supplied
  // the larger part.
  EXPECT_LT(cdn, kFileSize / 2);
  EXPECT_GE(log.Find("OnChunkBody recv chunk_index"), 0);
}

}  // namespace guru_down_swarm_e2e_test
}  // namespace
}  // namespace zq
