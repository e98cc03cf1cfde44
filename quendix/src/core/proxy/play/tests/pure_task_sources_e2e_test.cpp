// The default task with its real peer sources, end to end: a loopback player
// asks the task for the file; the task takes it from edge nodes (nginx on
// their own loopback addresses, named by the fake seeds tracker) or from a
// swarm of drip_seed processes (named by the fake fcp tracker), and falls
// back to the origin (nginx, access-logged) when the peers fail. The bytes
// must equal the file, and the task's records must tell who carried them.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/tests/http_server_test_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/sinker.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/config/http_config.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/drip/drip_task.h"
#include "quendix/src/core/drip/mdrip_task.h"
#include "quendix/src/core/http/edge_node_sources.h"
#include "quendix/src/core/proxy/play/pure_task.h"
#include "quendix/src/core/proxy/play/tests/pure_task_test_helper.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/snapshot_manager.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/river/river_source.h"
#include "quendix/src/core/swarm/tests/swarm_fixture_helper.h"

namespace zq {
namespace {
namespace pure_task_sources_e2e_test {

using pure_test::Reply;
using zq_drip_test::FakeTrackerProc;
using zq_drip_test::Sha256Hex;
using zq_drip_test::Swarm;
using zq_test::FreeLoopbackPort;
using zq_test::NginxServer;
using zq_test::ScratchDir;
using zq_test::ShellOutput;

constexpr uint64_t kMiB = 1048576;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer holds freed memory back (and runs slowly): the process's RSS
// says nothing there, and a smaller download shows the task's bound.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// Edge nodes serve an 8 MiB file; the swarm a file of 40 chunks and a
// remainder (chunks of 1280 × 16 bytes).
constexpr uint64_t kEdgeSize = 8 * kMiB + 333;
constexpr uint16_t kPiece = 1280;
constexpr uint16_t kPpc = 16;
constexpr uint64_t kChunk = uint64_t{kPiece} * kPpc;
constexpr uint64_t kSwarmSize = kChunk * 40 + 777;
constexpr size_t kSeeds = 24;
// A source's ready, connect, handshake and receive deadlines in these tests,
// and the player's wait for its next byte, well beyond them: a stalled
// source shows as the origin serving, not as a player giving up.
constexpr int kSourceDeadlineMs = 30000;
constexpr int kPlayerIdleMs = 2 * kSourceDeadlineMs;
// The bound of a wait that ends on its event (a record written, a log line,
// a server up): it only ends a run where the event never comes.
constexpr int kEventWaitMs = 60000;

// Calls done() every 10 ms until it is true or kEventWaitMs have passed.
bool PollFor(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventWaitMs);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Sha(const std::string& s) { return Sha256Hex(s.data(), s.size()); }

// The process's resident set, in bytes.
uint64_t RssBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// One access-log line of a node or the origin.
struct LogLine {
  std::string range;
  int status = 0;
};

// nginx on one loopback address, logging "$status "$http_range"".
class Node {
 public:
  Node(std::string ip, std::string root, std::string rate)
      : ip_(std::move(ip)), root_(std::move(root)), rate_(std::move(rate)), dir_("zqptnode"),
        port_(FreeLoopbackPort()) {}
  bool Start() {
    std::ostringstream c;
    c << "  log_format ptnode '$status \"$http_range\"';\n"
      << "  server {\n    listen " << ip_ << ":" << port_ << ";\n    root " << root_ << ";\n"
      << "    access_log " << Log() << " ptnode;\n    limit_rate " << rate_ << ";\n  }\n";
    NginxServer::Options options;
    options.root_dir = root_;
    options.http_port = -1;
    options.extra_http_config = c.str();
    nginx_ = std::make_unique<NginxServer>();
    if (!nginx_->Start(options)) return false;
    const std::string probe = "curl -s -o /dev/null -w '%{http_code}' " + Url("/none");
    if (!PollFor([&] { return ShellOutput(probe) == "404"; })) return false;
    // The probe is no request of the tests.
    ShellOutput(": > " + Log());
    return true;
  }
  void Stop() { nginx_->Stop(); }
  std::string Url(const std::string& path) const {
    return "http://" + ip_ + ":" + std::to_string(port_) + path;
  }
  std::string Log() const { return dir_.File("access.log"); }
  std::vector<LogLine> Lines() const {
    std::vector<LogLine> out;
    std::ifstream in(Log());
    for (std::string line; std::getline(in, line);) {
      LogLine l;
      l.status = std::atoi(line.c_str());
      size_t q = line.find('"');
      if (q != std::string::npos) l.range = line.substr(q + 1, line.rfind('"') - q - 1);
      out.push_back(l);
    }
    return out;
  }
  // nginx writes a line when it finalizes the request, which may come after
  // the proxy has handed the bytes on and the task has stopped.
  std::vector<LogLine> LinesAtLeast(size_t n) const {
    PollFor([&] { return Lines().size() >= n; });
    return Lines();
  }

 private:
  std::string ip_, root_, rate_;
  ScratchDir dir_;
  int port_;
  std::unique_ptr<NginxServer> nginx_;
};

// Log lines of the default task, for its stop line.
class CaptureSink : public lm::Sinker {
 public:
  CaptureSink() : lm::Sinker("%v") {}
  void Write(int, const char*, const lm::LogTime*, lm::LogLine* line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(line->text, line->length);
  }
  std::vector<std::string> Matching(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A seeds-tracker answer naming edge nodes (gzip and AES as the real one).
nlohmann::json EdgeAnswer(const std::vector<std::string>& urls, uint64_t size) {
  nlohmann::json pl = nlohmann::json::array();
  for (size_t i = 0; i < urls.size(); ++i) {
    pl.push_back({{"hn", "node" + std::to_string(i)}, {"typ", "ss"}, {"ru", urls[i]}});
  }
  return {{"json", {{"cd", 0}, {"rg", "r"}, {"md", 1}, {"num", pl.size()}, {"fSize", size}, {"pl", pl}}},
          {"gzip", true},
          {"encrypt", true}};
}

class PureTaskSourcesE2E : public pure_test::PureTaskFixture {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir("zqptsrc");
    edge_ = new std::string(pure_test::Pattern(kEdgeSize));
    swarm_file_ = new std::string(pure_test::Pattern(kSwarmSize));
    ASSERT_EQ(mkdir(dir_->File("www").c_str(), 0755), 0);
    ASSERT_TRUE(dir_->Write("www/edge.bin", *edge_));
    ASSERT_TRUE(dir_->Write("www/swarm.bin", *swarm_file_));
    // nginx workers read the root as the nobody user.
    ShellOutput("chmod -R a+rX '" + dir_->path() + "'");
    origin_ = new Node("127.0.0.1", dir_->File("www"), "0");
    ASSERT_TRUE(origin_->Start());
    tracker_ = new FakeTrackerProc();
    ASSERT_GT(tracker_->port(), 0);
  }
  static void TearDownTestSuite() {
    delete river_swarm_;
    delete swarm_;
    delete tracker_;
    delete origin_;
    delete swarm_file_;
    delete edge_;
    delete dir_;
    swarm_ = nullptr;
    river_swarm_ = nullptr;
  }

  void SetUp() override {
    ReportConfig& report = LocalStaticConfig<ReportConfig>::Instance();
    saved_peer_stats_ = report.EnableReportPeerStats;
    report.EnableReportPeerStats = true;
    saved_tracker_ = std::make_unique<TrackerConfig>(TrackerConfig::Instance());
    TrackerConfig::Instance().TrackerURL = tracker_->Url("/api/sdk/get_seeds");
    TrackerConfig::Instance().TrackerFCPURL = tracker_->Url();
    tracker_->Reset();
    ShellOutput(": > " + origin_->Log());
    saved_sinks_ = lm::GetSinkers();
    saved_level_ = lm::GetLevel();
    sink_ = std::make_shared<CaptureSink>();
    lm::SetSinkers({sink_});  // only the capture: info lines would flood the console
    if (saved_level_ < lm::kInfo) lm::SetLevel(lm::kInfo);
    pure_test::PureTaskFixture::SetUp();
    // The real sources, as the Context registers them.
    PeerSourceFactory& factory = *context_->peer_source_factory_;
    RegisterMDripSource(factory);
    RegisterEdgeNodeSources(factory);
    RegisterRiverSource(factory);
    RegisterDripSource(factory);
    config_->delete_task_time = 100;
    RaiseSourceDeadlines();
  }
  // The fixture's deadlines are raised; tests that time them set their own.
  // These tests say which source carried the file, and a source that gives
  // up hands the rest to the origin: a ThreadSanitizer build under load
  // missed the built-in ones (no chunk within Drip's and M-Drip's 2 s, the
  // fake seeds tracker's answer after the edge source's 2 s ready time).
  void RaiseSourceDeadlines() {
    for (DripConfig* drip : {config_->drip_config().get(), config_->mdrip_config().get()}) {
      drip->task_ready_timeout = kSourceDeadlineMs;
      drip->chunk_receive_timeout = kSourceDeadlineMs;
      drip->peer_connect_timeout = kSourceDeadlineMs;
      drip->peer_handshake_timeout = kSourceDeadlineMs;
    }
    RiverConfig& river = *config_->river_config();
    river.task_ready_timeout = kSourceDeadlineMs;
    river.chunk_receive_timeout = kSourceDeadlineMs;
    river.peer_connect_timeout = kSourceDeadlineMs;
    river.peer_handshake_timeout = kSourceDeadlineMs;
    for (HttpConfig* edge : {config_->duz.get(), config_->mbkj.get()}) {
      edge->task_ready_timeout = kSourceDeadlineMs;
      edge->piece_timeout_ms = kSourceDeadlineMs;
    }
    TrackerConfig::Instance().ConnectTimeout = kSourceDeadlineMs;
    TrackerConfig::Instance().RequestTimeout = kSourceDeadlineMs;
  }
  void TearDown() override {
    pure_test::PureTaskFixture::TearDown();
    lm::SetSinkers(saved_sinks_);
    lm::SetLevel(saved_level_);
    TrackerConfig::Instance() = *saved_tracker_;
    LocalStaticConfig<ReportConfig>::Instance().EnableReportPeerStats = saved_peer_stats_;
  }

  std::vector<std::unique_ptr<Node>> StartNodes(const std::string& rate) {
    std::vector<std::unique_ptr<Node>> nodes;
    for (int i = 0; i < 3; ++i) {
      nodes.push_back(std::make_unique<Node>("127.0.0." + std::to_string(2 + i), dir_->File("www"), rate));
      EXPECT_TRUE(nodes.back()->Start());
    }
    return nodes;
  }
  static std::vector<std::string> Urls(const std::vector<std::unique_ptr<Node>>& nodes,
                                       const std::string& path) {
    std::vector<std::string> out;
    for (const auto& n : nodes) out.push_back(n->Url(path));
    return out;
  }
  void UseSwarm() {
    if (swarm_ == nullptr) swarm_ = new Swarm(dir_->File("www/swarm.bin"), kPiece, kPpc, kSeeds);
  }
  // River seeds serve slices of 4 pieces of each chunk.
  void UseRiverSwarm() {
    if (river_swarm_ == nullptr) {
      river_swarm_ = new Swarm(dir_->File("www/swarm.bin"), kPiece, kPpc, kSeeds,
                               [](size_t) { return std::vector<std::string>{"--cppc", "4"}; });
    }
  }
  nlohmann::json SwarmAnswer(int mode = 0) const {
    if (mode != 5) return zq_drip_test::TrackerAnswer(kSwarmSize, kPiece, kPpc, swarm_->PeerList(0, kSeeds));
    nlohmann::json peers = river_swarm_->PeerList(0, kSeeds);
    for (auto& p : peers) p["cppc"] = 4;
    return zq_drip_test::TrackerAnswer(kSwarmSize, kPiece, kPpc, peers);
  }

  // One player request; each_turn runs between loop turns. The player gives
  // up after kPlayerIdleMs without a byte; the loop's bound only stops a
  // transfer that keeps trickling: a slow machine's pace is not a fault.
  Reply FetchWhile(const std::string& range, const std::function<void()>& each_turn) {
    player_test::FetchOptions options;
    options.idle_ms = kPlayerIdleMs;
    options.timeout_ms = 600000;
    options.each_turn = [&] {
      if (swarm_ != nullptr) swarm_->Pump();
      if (river_swarm_ != nullptr) river_swarm_->Pump();
      if (each_turn) each_turn();
    };
    return Fetch(range, options);
  }

  // The records of one "act", oldest first.
  std::vector<nlohmann::json> Records(const std::string& act) const {
    std::vector<nlohmann::json> out;
    for (const ReportRecord& r : context_->report_manager_->records()) {
      nlohmann::json j = nlohmann::json::parse(r.payload, nullptr, false);
      if (j.is_object() && j.value("act", "") == act) out.push_back(j);
    }
    return out;
  }
  // The "info" object of a "ti" record.
  static nlohmann::json Info(const nlohmann::json& ti) {
    if (ti.contains("info") && ti["info"].is_string()) {
      return nlohmann::json::parse(ti["info"].get<std::string>(), nullptr, false);
    }
    return ti.value("info", nlohmann::json::object());
  }
  // Waits for the task's stop: its "ti" and cycle records are written then.
  bool WaitStopped(size_t ti_count) {
    return loop_.RunUntil([&] { return Records("ti").size() >= ti_count; }, kEventWaitMs);
  }
  // The task's and its sources' error lines, for failure messages.
  std::string ErrorLines() const {
    std::string out;
    for (const std::string& l : sink_->Matching("rror")) out += l + "\n";
    return out;
  }
  static uint64_t Num(const nlohmann::json& j, const char* key) {
    return j.contains(key) && j[key].is_number() ? j[key].get<uint64_t>() : 0;
  }

  static ScratchDir* dir_;
  static std::string* edge_;
  static std::string* swarm_file_;
  static Node* origin_;
  static FakeTrackerProc* tracker_;
  static Swarm* swarm_;
  static Swarm* river_swarm_;
  std::unique_ptr<TrackerConfig> saved_tracker_;
  bool saved_peer_stats_ = false;
  lm::SinkerList saved_sinks_;
  int saved_level_ = 0;
  std::shared_ptr<CaptureSink> sink_;
};

ScratchDir* PureTaskSourcesE2E::dir_ = nullptr;
std::string* PureTaskSourcesE2E::edge_ = nullptr;
std::string* PureTaskSourcesE2E::swarm_file_ = nullptr;
Node* PureTaskSourcesE2E::origin_ = nullptr;
FakeTrackerProc* PureTaskSourcesE2E::tracker_ = nullptr;
Swarm* PureTaskSourcesE2E::swarm_ = nullptr;
Swarm* PureTaskSourcesE2E::river_swarm_ = nullptr;

// The whole file from three edge nodes, in parallel pieces (4) or from one
// node (2): identical bytes, nothing from the origin, the peers' bytes in the
// records and 100 % in the stop line.
TEST_F(PureTaskSourcesE2E, EdgeNodesCarryTheWholeFile) {
  auto nodes = StartNodes("0");
  for (int mode : {4, 2}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const size_t ti0 = Records("ti").size(), ps0 = Records("peer_stats").size();
    const size_t cy0 = Records("cycle").size();
    tracker_->Reset();
    tracker_->Queue(EdgeAnswer(Urls(nodes, "/edge.bin"), kEdgeSize));
    config_->chunk_type = mode;
    origin_url_ = origin_->Url("/edge.bin");
    task_id_ = "origin.example/edge-" + std::to_string(mode);
    Reply r = FetchWhile("", nullptr);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-length"], std::to_string(kEdgeSize));
    EXPECT_EQ(Sha(r.body), Sha(*edge_)) << "got " << r.body.size() << " bytes";
    ASSERT_TRUE(WaitStopped(ti0 + 1));
    EXPECT_TRUE(origin_->Lines().empty()) << "the origin served " << origin_->Lines().size();
    uint64_t node_bytes = 0;
    for (const auto& n : nodes) {
      for (const LogLine& l : n->Lines()) {
        EXPECT_EQ(l.status, 206);
        node_bytes += l.range.empty() ? 0 : 1;
      }
    }
    EXPECT_GT(node_bytes, 0u);
    nlohmann::json ti = Records("ti").back();
    EXPECT_EQ(Num(ti, "dskj"), kEdgeSize);
    EXPECT_EQ(Num(ti, "dc"), 0u);
    EXPECT_EQ(Num(Info(ti), "tt"), static_cast<uint64_t>(mode));
    EXPECT_EQ(Num(Info(ti), "perr"), 0u);
    // The peer statistics follow the task information once a connection
    // was counted (the single-node source counts none under 1 ms).
    if (mode == 4) {
      EXPECT_EQ(Records("peer_stats").size(), ps0 + 1);
    } else {
      EXPECT_LE(Records("peer_stats").size(), ps0 + 1);
    }
    ASSERT_TRUE(loop_.RunUntil([&] { return Records("cycle").size() > cy0; }, kEventWaitMs));
    nlohmann::json cycle = Records("cycle").back();
    EXPECT_EQ(Num(cycle, "db"), kEdgeSize);
    EXPECT_EQ(Num(cycle, "dc"), 0u);
    std::vector<std::string> stop = sink_->Matching("play stop, url " + origin_url_);
    ASSERT_FALSE(stop.empty());
    EXPECT_NE(stop.back().find("p2p percent 100.0000%"), std::string::npos) << stop.back();
    for (const auto& n : nodes) ShellOutput(": > " + n->Log());
  }
}

// With no peer budget left, nodes stopped mid-file hand the rest to the
// origin from the receive offset: one Range there, identical bytes, and the
// CDN and peer counts add up to the file.
TEST_F(PureTaskSourcesE2E, NodesStoppedMidFileLeaveTheRestToTheOrigin) {
  auto nodes = StartNodes("3m");
  tracker_->Queue(EdgeAnswer(Urls(nodes, "/edge.bin"), kEdgeSize));
  config_->chunk_type = 4;
  config_->p2p_retry_count = 0;
  origin_url_ = origin_->Url("/edge.bin");
  task_id_ = "origin.example/edge-fallback";
  bool stopped = false;
  uint64_t offset_at_stop = 0;
  Reply r = FetchWhile("", [&] {
    PureTask* t = FindTask();
    if (!stopped && t != nullptr && t->send_offset() > 2 * kMiB) {
      stopped = true;
      offset_at_stop = t->send_offset();
      for (auto& n : nodes) n->Stop();
    }
  });
  ASSERT_TRUE(r.ok);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Sha(r.body), Sha(*edge_)) << "got " << r.body.size() << " bytes";
  ASSERT_TRUE(WaitStopped(1));
  std::vector<LogLine> lines = origin_->LinesAtLeast(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].status, 206);
  const uint64_t cdn_from = std::stoull(lines[0].range.substr(6));
  EXPECT_GE(cdn_from, offset_at_stop);
  EXPECT_LT(cdn_from, kEdgeSize);
  nlohmann::json ti = Records("ti").back();
  EXPECT_EQ(Num(ti, "dskj") + Num(ti, "dc"), kEdgeSize);
  EXPECT_EQ(Num(ti, "dc"), kEdgeSize - cdn_from);
  ASSERT_TRUE(loop_.RunUntil([&] { return !Records("cycle").empty(); }, kEventWaitMs));
  nlohmann::json cycle = Records("cycle").back();
  EXPECT_EQ(Num(cycle, "db") + Num(cycle, "dc"), kEdgeSize);
  std::vector<std::string> stop = sink_->Matching("play stop, url " + origin_url_);
  ASSERT_FALSE(stop.empty());
  const std::string p2p = "p2p " + std::to_string(kEdgeSize - Num(cycle, "dc")) + ",";
  EXPECT_NE(stop.back().find(p2p), std::string::npos) << stop.back();
}

// Edge nodes that never answer: with "p2p_retry_count" 2 the source is
// opened three times (three tracker requests) before the CDN serves; with
// "po" the player is sent to the origin instead.
TEST_F(PureTaskSourcesE2E, FailingSourceReopensThenCdnOr302) {
  const std::vector<std::string> dead = {"http://127.0.0.2:" + std::to_string(FreeLoopbackPort()) + "/edge.bin"};
  nlohmann::json answers = nlohmann::json::array();
  for (int i = 0; i < 6; ++i) answers.push_back(EdgeAnswer(dead, kEdgeSize));
  tracker_->Queue(answers);
  config_->chunk_type = 2;
  config_->p2p_retry_count = 2;
  config_->peer_check_interval = 50;
  origin_url_ = origin_->Url("/edge.bin");
  task_id_ = "origin.example/edge-dead";
  Reply r = FetchWhile("bytes=100-", nullptr);
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == edge_->substr(100)) << "got " << r.body.size() << " bytes";
  EXPECT_EQ(tracker_->Requests().size(), 3u);
  ASSERT_TRUE(WaitStopped(1));
  EXPECT_EQ(Num(Records("ti").back(), "dc"), kEdgeSize - 100);

  tracker_->Reset();
  tracker_->Queue(answers);
  config_->p2p_only = true;
  task_id_ = "origin.example/edge-dead-po";
  r = FetchWhile("bytes=0-", nullptr);
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers["location"], origin_url_);
}

// The swarm carries the file in chunks: Drip (0), M-Drip (3) and River (5)
// hand back identical bytes, nothing from the origin; chunk bytes under "ds"
// and the decode counts in "suc"/"fac" (Drip, River).
TEST_F(PureTaskSourcesE2E, SwarmCarriesTheWholeFile) {
  UseSwarm();
  UseRiverSwarm();
  for (int mode : {0, 3, 5}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    const size_t ti0 = Records("ti").size(), cy0 = Records("cycle").size();
    const size_t ps0 = Records("peer_stats").size();
    tracker_->Reset();
    tracker_->Queue({SwarmAnswer(mode), SwarmAnswer(mode), SwarmAnswer(mode)});
    config_->chunk_type = mode;
    // The seeds speak TCP only.
    if (mode == 5) config_->river_config()->connect_order = {1};
    origin_url_ = origin_->Url("/swarm.bin");
    task_id_ = "origin.example/swarm-" + std::to_string(mode);
    Reply r = FetchWhile("", nullptr);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Sha(r.body), Sha(*swarm_file_)) << "got " << r.body.size() << " bytes";
    ASSERT_TRUE(WaitStopped(ti0 + 1));
    EXPECT_TRUE(origin_->Lines().empty());
    EXPECT_EQ(Records("peer_stats").size(), ps0 + 1);
    nlohmann::json ti = Records("ti").back();
    EXPECT_EQ(Num(ti, "dc"), 0u) << ErrorLines();
    EXPECT_EQ(Num(ti, "dskj"), kSwarmSize);
    nlohmann::json info = Info(ti);
    EXPECT_EQ(Num(info, "tt"), static_cast<uint64_t>(mode));
    if (mode != 3) {
      EXPECT_EQ(Num(info, "suc") + Num(info, "fac"), (kSwarmSize + kChunk - 1) / kChunk);
    }
    ASSERT_TRUE(loop_.RunUntil([&] { return Records("cycle").size() > cy0; }, kEventWaitMs));
    nlohmann::json cycle = Records("cycle").back();
    EXPECT_EQ(Num(cycle, "dc"), 0u);
    EXPECT_GE(Num(cycle, "ds"), kSwarmSize);
    std::vector<std::string> stop = sink_->Matching("play stop, url " + origin_url_);
    ASSERT_FALSE(stop.empty());
    EXPECT_NE(stop.back().find("p2p percent 100.0000%"), std::string::npos) << stop.back();
  }
}

// What the tracker's answer decides, on real Drip sources: a file size
// outside the "task_choice_filesize" window or a range wasting more than
// "waste_range_ratio" leaves the request to the CDN (-13); a start at or
// beyond the size is refused with 416; a size other than the known one is a
// peer-source error (-10). The bytes served are the origin's.
TEST_F(PureTaskSourcesE2E, TrackerAnswerDecidesOnRealSources) {
  UseSwarm();
  struct Case {
    const char* name;
    std::function<void(PlayConfig&)> setup;
    uint64_t known_size;  // zqfs; 0: unknown
    uint64_t answer_size;
    std::string range;
    int status;
    int64_t perr;
  };
  const Case cases[] = {
      {"size outside the window",
       [](PlayConfig& c) {
         c.task_choice_filesize = true;
         c.task_choice_filesize_max = kSwarmSize - 1;
       },
       0, kSwarmSize, "bytes=0-", 206, -13},
      {"range wasting too much",
       [](PlayConfig& c) {
         c.task_choice_rangesize = true;
         c.waste_range_ratio = 100;
       },
       0, kSwarmSize, "bytes=100-2099", 206, -13},
      {"start at the size", [](PlayConfig&) {}, 0, kSwarmSize,
       "bytes=" + std::to_string(kSwarmSize) + "-", 416, -3},
      {"another size", [](PlayConfig&) {}, kSwarmSize, kSwarmSize + 5, "bytes=0-", 206, -10},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_->task_choice_filesize = false;
    config_->task_choice_filesize_max = UINT64_MAX;
    config_->task_choice_rangesize = false;
    config_->waste_range_ratio = 0;
    c.setup(*config_);
    config_->chunk_type = 0;
    tracker_->Reset();
    // Sources kept warm by earlier cases may ask too.
    const nlohmann::json answer =
        zq_drip_test::TrackerAnswer(c.answer_size, kPiece, kPpc, swarm_->PeerList(0, kSeeds));
    loop_.RunFor(200);
    tracker_->Queue({answer, answer, answer});
    ShellOutput(": > " + origin_->Log());
    const size_t ti0 = Records("ti").size();
    media_length_ = c.known_size;
    origin_url_ = origin_->Url("/swarm.bin");
    task_id_ = "origin.example/decide-" + std::to_string(i++);
    Reply r = FetchWhile(c.range, nullptr);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 416) {
      EXPECT_EQ(r.headers["content-range"], "bytes */" + std::to_string(kSwarmSize));
      EXPECT_TRUE(r.body.empty());
      EXPECT_TRUE(origin_->Lines().empty());
    } else {
      const uint64_t first = std::stoull(c.range.substr(6));
      const size_t dash = c.range.find('-');
      const uint64_t last = dash + 1 < c.range.size() ? std::stoull(c.range.substr(dash + 1)) : kSwarmSize - 1;
      EXPECT_TRUE(r.body == swarm_file_->substr(first, last - first + 1)) << "got " << r.body.size();
      EXPECT_FALSE(origin_->LinesAtLeast(1).empty());
    }
    ASSERT_TRUE(WaitStopped(ti0 + 1));
    nlohmann::json ti = Records("ti").back();
    nlohmann::json info = Info(ti);
    ASSERT_TRUE(info.contains("perr")) << info.dump();
    EXPECT_EQ(info["perr"].get<int64_t>(), c.perr) << info.dump();
    if (c.status != 416) {
      EXPECT_EQ(Num(ti, "dskj"), 0u);
    }
  }
  media_length_ = 0;
}

// Seeds stopped mid-file with no peer budget left: the origin serves the
// rest from the receive offset, a chunk boundary; identical bytes.
TEST_F(PureTaskSourcesE2E, SeedsStoppedMidFileLeaveTheRestToTheOrigin) {
  // A swarm of its own, slow enough to be stopped halfway.
  Swarm slow(dir_->File("www/swarm.bin"), kPiece, kPpc, kSeeds,
             [](size_t) { return std::vector<std::string>{"--rate", "20000"}; });
  tracker_->Queue({zq_drip_test::TrackerAnswer(kSwarmSize, kPiece, kPpc, slow.PeerList(0, kSeeds))});
  config_->chunk_type = 0;
  config_->p2p_retry_count = 0;
  origin_url_ = origin_->Url("/swarm.bin");
  task_id_ = "origin.example/swarm-stopped";
  bool stopped = false;
  uint64_t offset_at_stop = 0;
  Reply r = FetchWhile("", [&] {
    slow.Pump();
    PureTask* t = FindTask();
    if (!stopped && t != nullptr && t->send_offset() > kSwarmSize / 4) {
      stopped = true;
      offset_at_stop = t->send_offset();
      for (size_t i = 0; i < slow.size(); ++i) slow.seed(i).Kill();
    }
  });
  ASSERT_TRUE(r.ok);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Sha(r.body), Sha(*swarm_file_)) << "got " << r.body.size() << " bytes";
  ASSERT_TRUE(WaitStopped(1));
  std::vector<LogLine> lines = origin_->LinesAtLeast(1);
  ASSERT_FALSE(lines.empty());
  const uint64_t cdn_from = std::stoull(lines[0].range.substr(6));
  EXPECT_GE(cdn_from, offset_at_stop);
  EXPECT_EQ(cdn_from % kChunk, 0u);
  nlohmann::json ti = Records("ti").back();
  EXPECT_GE(Num(ti, "dskj"), cdn_from);
  EXPECT_GT(Num(ti, "dc"), 0u);
}

// Peers are not trusted by the proxy: a node serving other bytes of the
// right size reaches the player as they are; the installer's digest check
// is what refuses them.
TEST_F(PureTaskSourcesE2E, AlteredNodeBytesPassThroughUnchanged) {
  ASSERT_EQ(mkdir(dir_->File("evil").c_str(), 0755), 0);
  std::string altered = *edge_;
  for (size_t i = 0; i < altered.size(); i += 4096) altered[i] = static_cast<char>(~altered[i]);
  ASSERT_TRUE(dir_->Write("evil/edge.bin", altered));
  ShellOutput("chmod -R a+rX '" + dir_->File("evil") + "'");
  Node evil("127.0.0.2", dir_->File("evil"), "0");
  ASSERT_TRUE(evil.Start());
  tracker_->Queue(EdgeAnswer({evil.Url("/edge.bin")}, kEdgeSize));
  config_->chunk_type = 2;
  origin_url_ = origin_->Url("/edge.bin");
  task_id_ = "origin.example/edge-evil";
  Reply r = FetchWhile("", nullptr);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), kEdgeSize);
  EXPECT_EQ(Sha(r.body), Sha(altered));
  EXPECT_NE(Sha(r.body), Sha(*edge_));
}

// A resumed download ("curl -C -") starting inside a chunk: the chunk holding
// the offset is asked, its bytes before the offset are waste, and the rest of
// the file is identical. With "erps" off no peer statistics are reported.
TEST_F(PureTaskSourcesE2E, ResumeInsideAChunkFromTheSwarm) {
  LocalStaticConfig<ReportConfig>::Instance().EnableReportPeerStats = false;
  UseSwarm();
  tracker_->Queue({SwarmAnswer(), SwarmAnswer()});
  config_->chunk_type = 0;
  origin_url_ = origin_->Url("/swarm.bin");
  task_id_ = "origin.example/swarm-resume";
  const uint64_t from = kChunk * 7 + 1500;
  Reply r = FetchWhile("bytes=" + std::to_string(from) + "-", nullptr);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.headers["content-range"],
            "bytes " + std::to_string(from) + "-" + std::to_string(kSwarmSize - 1) + "/" +
                std::to_string(kSwarmSize));
  EXPECT_EQ(Sha(r.body), Sha(swarm_file_->substr(from)));
  ASSERT_TRUE(WaitStopped(1));
  EXPECT_TRUE(origin_->Lines().empty());
  ASSERT_TRUE(loop_.RunUntil([&] { return !Records("cycle").empty(); }, kEventWaitMs));
  // The asked chunk's bytes before the offset were dropped as waste.
  std::vector<std::string> first = sink_->Matching("chunk index:7");
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first.front().find("wasted:1500"), std::string::npos) << first.front();
  EXPECT_GE(Num(Records("cycle").back(), "wb1"), 1500u);
  EXPECT_TRUE(Records("peer_stats").empty());
  EXPECT_EQ(Num(Records("ti").back(), "dskj"), kSwarmSize - kChunk * 7);
}

// A player that stops reading a 1 GiB download served by edge nodes: the
// peer requests are sized to the room under the task's bound, so neither the
// task nor the process grows with the file; everything arrives once it reads
// again.
TEST_F(PureTaskSourcesE2E, SlowReaderOfPeerServedGigabyteKeepsRssBounded) {
  // Under a sanitizer a smaller file, still large enough to be read over
  // several of the snapshot's one-second ticks.
  const uint64_t size = (kSanitized ? 512 : 1024) * kMiB;
  // Sparse: the nodes serve zeros without the test holding a gigabyte.
  ShellOutput("truncate -s " + std::to_string(size) + " '" + dir_->File("www/big.bin") + "'");
  auto nodes = StartNodes("0");
  tracker_->Queue(EdgeAnswer(Urls(nodes, "/big.bin"), size));
  config_->chunk_type = 4;
  config_->socket_buffer = 32 << 10;
  const uint64_t bound = static_cast<uint64_t>(config_->send_buffer_size);
  origin_url_ = origin_->Url("/big.bin");
  task_id_ = "origin.example/big-slow";

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int rcvbuf = 32 << 10;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const std::string req = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));

  const uint64_t rss_before = RssBytes();
  uint64_t rss_max = rss_before;
  uint64_t held_max = 0;
  auto last_sample = std::chrono::steady_clock::now();
  // What the host's information query shows of the task: the peer bytes
  // since the previous query, brought up to date every second.
  uint64_t down_peer_sum = 0;
  int down_peer_reads = 0;
  auto sample = [&] {
    if (PureTask* t = FindTask()) held_max = std::max(held_max, t->HeldBytes());
    nlohmann::json snap =
        nlohmann::json::parse(proxy_->snapshot_manager()->GetSnapshot("http://" + task_id_), nullptr, false);
    if (snap.is_object() && snap.contains("down_peer") && snap["down_peer"].get<uint64_t>() != 0) {
      down_peer_sum += snap["down_peer"].get<uint64_t>();
      ++down_peer_reads;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - last_sample < std::chrono::milliseconds(20)) return;
    last_sample = now;
    rss_max = std::max(rss_max, RssBytes());
  };
  // Not reading for a while.
  loop_.RunFor(2000, sample);
  ASSERT_NE(FindTask(), nullptr);
  EXPECT_GT(held_max, 0u);
  const uint64_t rss_paused = rss_max - rss_before;

  std::atomic<bool> done{false};
  uint64_t body = 0, nonzero = 0;
  std::string head;
  std::thread reader([&] {
    std::vector<char> buf(1 << 16);
    bool in_body = false;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, kPlayerIdleMs) <= 0) break;
      ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      size_t from = 0;
      if (!in_body) {
        head.append(buf.data(), static_cast<size_t>(n));
        const size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        in_body = true;
        from = static_cast<size_t>(n) - (head.size() - end - 4);
        head.resize(end);
      }
      for (size_t i = from; i < static_cast<size_t>(n); ++i) nonzero += buf[i] != 0;
      body += static_cast<size_t>(n) - from;
    }
    done = true;
  });
  // The reader gives up after kPlayerIdleMs without a byte, so this bound
  // only stops a transfer that keeps trickling: a slow machine's pace is not
  // a fault.
  EXPECT_TRUE(loop_.RunUntil(
      [&] {
        sample();
        return done.load();
      },
      600000));
  reader.join();
  close(fd);
  EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 200");
  EXPECT_EQ(body, size);
  EXPECT_EQ(nonzero, 0u);
  // "down_peer" came tick by tick and adds up to the file.
  EXPECT_TRUE(loop_.RunUntil(
      [&] {
        sample();
        return down_peer_sum == size;
      },
      kEventWaitMs));
  EXPECT_GE(down_peer_reads, 3);
  EXPECT_EQ(down_peer_sum, size);
  // The task holds at most the bound and a request's worth beyond it.
  EXPECT_LE(held_max, 3 * bound) << "held " << held_max;
  // Without the bound the paused download would be in memory by now.
  if (!kSanitized) {
    EXPECT_LE(rss_max - rss_before, 96 * kMiB) << "paused +" << rss_paused / kMiB << " MiB";
  }
  std::printf("[ RSS ] paused +%llu MiB, whole run +%llu MiB, task held at most %llu KiB\n",
              static_cast<unsigned long long>(rss_paused / kMiB),
              static_cast<unsigned long long>((rss_max - rss_before) / kMiB),
              static_cast<unsigned long long>(held_max / 1024));
  ShellOutput("rm -f '" + dir_->File("www/big.bin") + "'");
}

}  // namespace pure_task_sources_e2e_test
}  // namespace
}  // namespace zq
