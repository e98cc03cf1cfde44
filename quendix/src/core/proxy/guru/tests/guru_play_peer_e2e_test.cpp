// Seekable playback with its bytes from real peer sources: nginx on loopback
// is the CDN, a swarm of drip_seed processes (modes 0 and 3) or nginx edge
// nodes on other loopback addresses (modes 2 and 4) serve the same MP4, and
// curl, ffprobe and ffmpeg read through the proxy. What they see must equal a
// direct read of nginx, whatever share the peers carried.
#include <arpa/inet.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/config/guru_play_config.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/drip/drip_task.h"
#include "quendix/src/core/drip/mdrip_task.h"
#include "quendix/src/core/http/edge_node_sources.h"
#include "quendix/src/core/http/range_task.h"
#include "quendix/src/core/http/tests/edge_node_fixture_helper.h"
#include "quendix/src/core/proxy/guru/guru_play_task.h"
#include "quendix/src/core/proxy/guru/tests/guru_fixture_helper.h"
#include "quendix/src/core/proxy/guru/tests/guru_play_test_helper.h"
#include "quendix/src/core/proxy/tests/proxy_c_host_helper.h"
#include "quendix/src/core/proxy/tests/settings_cache_helper.h"
#include "quendix/src/core/swarm/tests/swarm_fixture_helper.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {
namespace guru_play_peer_e2e_test {

using gpt_test::GuruPlayFixture;
using guru_test::ReadFile;
using test::LogCapture;
using zq_drip_test::FakeTrackerProc;
using zq_drip_test::Swarm;
using zq_drip_test::TrackerAnswer;
using zq_edge_test::Node;
using zq_edge_test::NodeEntry;
using zq_test::NginxServer;
using zq_test::ScratchDir;
using zq_test::ShellOutput;

// Chunks of 8000 bytes: the first CDN range (409600) ends inside one.
constexpr uint16_t kPiece = 1000;
constexpr uint16_t kPpc = 8;
constexpr uint64_t kChunk = static_cast<uint64_t>(kPiece) * kPpc;
// The swarm task wants PPC + 1 peers of which it expects 70 % to connect.
constexpr size_t kSeeds = 16;
constexpr int kNodes = 2;

std::string Sha(const std::string& data) { return zq_drip_test::Sha256Hex(data.data(), data.size()); }

// One CDN log line: "start end bytes" of a ranged request.
struct CdnRange {
  uint64_t start = 0, end = 0, bytes = 0;
};

// The CDN as the task sees it: a relay on the test's loop in front of nginx
// that passes each request on only while pass() allows, and holds it until
// then. A cold task asks the CDN range after range until its peers are
// ready; holding the CDN while they are being found makes where they take
// over depend on what the task decides, not on how fast a busy machine
// finds them. Sends use MSG_NOSIGNAL: a player that hangs up must not end
// the program by SIGPIPE. Loop thread only.
class CdnGate {
 public:
  CdnGate(event_base* base, int upstream_port, std::function<bool()> pass)
      : base_(base), upstream_port_(upstream_port), pass_(std::move(pass)) {
    sockaddr_in addr = Loopback(0);
    listener_ = evconnlistener_new_bind(base_, &CdnGate::OnAccept, this,
                                        LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, 16,
                                        reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    if (listener_ == nullptr) return;
    socklen_t len = sizeof(addr);
    const evutil_socket_t fd = evconnlistener_get_fd(listener_);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~CdnGate() {
    pipes_.clear();
    if (listener_ != nullptr) evconnlistener_free(listener_);
  }
  CdnGate(const CdnGate&) = delete;
  CdnGate& operator=(const CdnGate&) = delete;

  int port() const { return port_; }
  // Passes on what was held once pass() allows; call it every loop turn.
  void Poll() {
    for (auto& p : pipes_) Pump(p.get());
    pipes_.remove_if([](const std::unique_ptr<Pipe>& p) { return p->done; });
  }

 private:
  // One side of a pipe: a socket, a persistent read event and a one-shot
  // write event for what it could not take yet.
  struct Side {
    int fd = -1;
    event* read = nullptr;
    event* write = nullptr;
    std::string out;  // bytes waiting to be sent to this side
    ~Side() {
      if (read != nullptr) event_free(read);
      if (write != nullptr) event_free(write);
      if (fd >= 0) close(fd);
    }
  };
  struct Pipe {
    CdnGate* gate = nullptr;
    Side client, upstream;
    bool upstream_eof = false;
    bool done = false;
  };

  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

  // Sends what it can; false when the side is gone.
  static bool Flush(Side* side) {
    while (!side->out.empty()) {
      const ssize_t n =
          send(side->fd, side->out.data(), side->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        side->out.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        event_add(side->write, nullptr);
        return true;
      }
      return false;
    }
    return true;
  }
  void Pump(Pipe* p) {
    if (p->done) return;
    // Requests wait for pass(); nginx's bytes go on at once.
    if (!p->upstream_eof && !p->upstream.out.empty() && pass_() && !Flush(&p->upstream)) {
      Close(p);
      return;
    }
    if (!Flush(&p->client)) {
      Close(p);
      return;
    }
    if (p->upstream_eof && p->client.out.empty()) Close(p);
  }
  static void Close(Pipe* p) {
    p->done = true;
    for (Side* side : {&p->client, &p->upstream}) {
      if (side->read != nullptr) event_del(side->read);
      if (side->write != nullptr) event_del(side->write);
    }
  }

  static void OnAccept(evconnlistener* /*listener*/, evutil_socket_t fd, sockaddr* /*addr*/,
                       int /*len*/, void* arg) {
    auto* self = static_cast<CdnGate*>(arg);
    auto pipe = std::make_unique<Pipe>();
    Pipe* p = pipe.get();
    p->gate = self;
    p->client.fd = fd;
    p->upstream.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A loopback connect is done at once; the socket turns non-blocking after.
    sockaddr_in up = Loopback(self->upstream_port_);
    if (p->upstream.fd < 0 ||
        connect(p->upstream.fd, reinterpret_cast<sockaddr*>(&up), sizeof(up)) != 0 ||
        evutil_make_socket_nonblocking(p->upstream.fd) != 0) {
      return;  // the task sees the CDN hang up and retries
    }
    for (Side* side : {&p->client, &p->upstream}) {
      side->read = event_new(self->base_, side->fd, EV_READ | EV_PERSIST, &CdnGate::OnRead, p);
      side->write = event_new(self->base_, side->fd, EV_WRITE, &CdnGate::OnWrite, p);
      event_add(side->read, nullptr);
    }
    self->pipes_.push_back(std::move(pipe));
  }
  static void OnRead(evutil_socket_t fd, short /*what*/, void* arg) {
    auto* p = static_cast<Pipe*>(arg);
    const bool from_client = fd == p->client.fd;
    Side* to = from_client ? &p->upstream : &p->client;
    char buf[65536];
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
      to->out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return;
    } else if (from_client) {
      Close(p);  // the task hung up: nothing more to deliver
      return;
    } else {
      p->upstream_eof = true;  // nginx closed: hand over what is left first
      event_del(p->upstream.read);
    }
    p->gate->Pump(p);
  }
  static void OnWrite(evutil_socket_t /*fd*/, short /*what*/, void* arg) {
    auto* p = static_cast<Pipe*>(arg);
    p->gate->Pump(p);
  }

  event_base* base_;
  int upstream_port_;
  std::function<bool()> pass_;
  evconnlistener* listener_ = nullptr;
  int port_ = 0;
  std::list<std::unique_ptr<Pipe>> pipes_;
};

class GuruPlayPeerE2e : public GuruPlayFixture {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir("zqgptpeer");
    ASSERT_EQ(mkdir(dir_->File("www").c_str(), 0755), 0);
    // x264 + AAC with the moov at the end: the player seeks to the tail first.
    ShellOutput(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi "
        "-i sine=frequency=440:sample_rate=44100 -t 20 -c:v libx264 -preset ultrafast -g 25 "
        "-pix_fmt yuv420p -c:a aac -b:a 64k '" +
        dir_->File("www/movie.mp4") + "' 2>&1");
    ShellOutput("chmod -R a+rX '" + dir_->path() + "'");
    movie_ = new std::string(ReadFile(dir_->File("www/movie.mp4")));
    ASSERT_GT(movie_->size(), 4 * 409600u);
    cdn_ = new NginxServer();
    NginxServer::Options options;
    options.root_dir = dir_->File("www");
    options.access_log = dir_->File("access.log");
    // A CDN at 2 MB/s, so the peers have a file to take over.
    options.extra_http_config = "  log_format zqrange '$http_range $status $body_bytes_sent';\n"
                                "  access_log " + dir_->File("range.log") + " zqrange;\n"
                                "  limit_rate 2m;\n";
    ASSERT_TRUE(cdn_->Start(options)) << cdn_->error_log();
    tracker_ = new FakeTrackerProc();
    swarm_ = new Swarm(dir_->File("www/movie.mp4"), kPiece, kPpc, kSeeds);
    for (int i = 0; i < kNodes; ++i) {
      Node::Options o;
      o.ip = "127.0.0." + std::to_string(2 + i);
      o.root = dir_->File("www");
      nodes_[i] = new Node(o);
      ASSERT_TRUE(nodes_[i]->Start());
    }
  }
  static void TearDownTestSuite() {
    for (Node*& n : nodes_) {
      delete n;
      n = nullptr;
    }
    delete swarm_;
    delete tracker_;
    delete cdn_;
    delete movie_;
    delete dir_;
  }

  void SetUp() override {
    ASSERT_GT(tracker_->port(), 0);
    GuruPlayFixture::SetUp();
    // The real sources, as the library's Context registers them.
    RegisterDripSource(*context_->peer_source_factory_);
    RegisterMDripSource(*context_->peer_source_factory_);
    RegisterEdgeNodeSources(*context_->peer_source_factory_);
    saved_ = std::make_unique<TrackerConfig>(TrackerConfig::Instance());
    TrackerConfig::Instance().TrackerFCPURL = tracker_->Url();
    TrackerConfig::Instance().TrackerURL = tracker_->Url("/api/sdk/get_seeds");
    tracker_->Reset();
    origin_url_ = "http://127.0.0.1:" + std::to_string(cdn_->http_port()) + "/movie.mp4";
    direct_url_ = origin_url_;
    // Held while the task's P2P source is opened but not ready (both source
    // kinds share the status numbers); a source that failed or closed lets
    // the CDN go on, so the task's own choice shows.
    gate_ = std::make_unique<CdnGate>(loop_.base(), cdn_->http_port(), [this] {
      const GuruPlayTask* task = FindTask();
      return task == nullptr || task->source_status() != kRangeTaskOpening;
    });
    ASSERT_GT(gate_->port(), 0);
    // No speed bar: the peer share is what the sources carry, not what a
    // loopback CDN's speed leaves them.
    config_->p2p_speed_max_criteria = 0;
    config_->open_p2p_interval = 0;
    config_->play_task_keep_time = 60000;
    ASSERT_EQ(truncate(dir_->File("range.log").c_str(), 0), 0);
    for (Node* n : nodes_) ASSERT_EQ(truncate(n->Log().c_str(), 0), 0);
  }
  void TearDown() override {
    GuruPlayFixture::TearDown();
    gate_.reset();
    TrackerConfig::Instance() = *saved_;
  }

  // Tracker answers for a mode: enough for every open of the test.
  void QueueAnswers(int mode) {
    nlohmann::json replies = nlohmann::json::array();
    for (int i = 0; i < 40; ++i) {
      if (mode == 2 || mode == 4) {
        nlohmann::json pl = nlohmann::json::array();
        for (int k = 0; k < kNodes; ++k) {
          pl.push_back(NodeEntry("node" + std::to_string(k), nodes_[k]->Url("/movie.mp4")));
        }
        replies.push_back(zq_edge_test::Answer(pl, movie_->size()));
      } else {
        replies.push_back(TrackerAnswer(movie_->size(), kPiece, kPpc, swarm_->PeerList(0, kSeeds)));
      }
    }
    tracker_->Queue(replies);
  }

  // A task of its own per mode; the tracker's answers are this mode's and
  // the logs start empty.
  void UseMode(int mode) {
    config_->chunk_task_mode = mode;
    task_id_ = "movie" + std::to_string(mode) + ".mp4";
    tracker_->Reset();
    QueueAnswers(mode);
    TakeCdnRanges();
    TakeNodeBytes();
  }

  std::string ProxyUrl() const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + "/" + task_id_;
  }

  // A player command run while this thread runs the loop.
  std::string Player(const std::string& command, int timeout_ms = 60000) {
    std::string out;
    std::atomic<bool> done{false};
    std::thread t([&] {
      out = ShellOutput(command);
      done = true;
    });
    EXPECT_TRUE(loop_.RunUntil(
        [&] {
          swarm_->Pump();
          gate_->Poll();
          return done.load();
        },
        timeout_ms));
    t.join();
    return out;
  }

  std::string Curl(const std::string& range) {
    const std::string out = dir_->File("curl.out");
    Player("curl -sS --max-time 40 " + (range.empty() ? "" : "-r " + range + " ") + "-o '" + out +
           "' '" + ProxyUrl() + "' 2>&1");
    return ReadFile(out);
  }

  static std::string FrameHashes(const std::string& url, int t) {
    return "ffmpeg -v error -ss " + std::to_string(t) + " -i '" + url + "' -t 2 -f framemd5 - 2>&1";
  }
  static std::string Probe(const std::string& url) {
    return "ffprobe -v error -show_format -show_streams '" + url + "' 2>&1 | grep -v '^filename='";
  }

  // A cold task's first range, a seek on the warm task and a whole read on
  // a new task, then the player's own view. With chunk sources (chunk != 0)
  // the CDN's ranges end on chunk boundaries; with range sources the nodes'
  // logs show their bytes.
  void PlayAndSeek(int mode, uint64_t chunk) {
    UseMode(mode);
    // The task reads the CDN through the gate, so where the peers take over
    // does not depend on how fast this machine finds them.
    origin_url_ = "http://127.0.0.1:" + std::to_string(gate_->port()) + "/movie.mp4";
    // No CDN speed bar either: a range the gate held, or a busy machine
    // slowed, would keep the task on the CDN for another range.
    config_->cdn_speed_min_criteria = 0;
    const std::string name = "mode" + std::to_string(mode);
    // The CDN's first range (a short one for a small request), then the
    // peers from where it ended.
    const uint64_t head_end = 1199999;
    const std::string head = Curl("0-" + std::to_string(head_end));
    EXPECT_TRUE(head == movie_->substr(0, head_end + 1)) << head.size();
    std::vector<CdnRange> ranges = TakeCdnRanges();
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges[0].start, 0u);
    EXPECT_EQ(ranges[0].end, 255999u);
    EXPECT_LT(ranges.back().end, head_end);
    if (chunk != 0) {
      EXPECT_EQ((ranges.back().end + 1) % chunk, 0u) << ranges.back().end;
    } else {
      EXPECT_GT(TakeNodeBytes(), 0u);
    }
    RecordShare(name + "_first", Bytes(ranges), head.size());

    // A seek (inside a chunk) on the warm task.
    const uint64_t seek = 1500777;
    const std::string tail = Curl(std::to_string(seek) + "-");
    EXPECT_TRUE(tail == movie_->substr(seek)) << tail.size();
    ranges = TakeCdnRanges();
    if (chunk != 0) {
      ASSERT_FALSE(ranges.empty());
      EXPECT_EQ(ranges[0].start, seek);
      EXPECT_EQ((ranges.back().end + 1) % chunk, 0u) << ranges.back().end;
      EXPECT_LT(ranges.back().end + 1, movie_->size());
    } else {
      EXPECT_GT(TakeNodeBytes(), 0u);
    }
    RecordShare(name + "_seek", Bytes(ranges), tail.size());

    // The whole file on a new task.
    task_id_ += ".whole";
    const std::string whole = Curl("");
    ASSERT_EQ(whole.size(), movie_->size());
    EXPECT_EQ(Sha(whole), Sha(*movie_));
    ranges = TakeCdnRanges();
    EXPECT_LT(Bytes(ranges), whole.size() / 2);
    if (chunk == 0) {
      EXPECT_GT(TakeNodeBytes(), whole.size() / 2);
    }
    RecordShare(name + "_whole", Bytes(ranges), whole.size());

    ExpectPlayerSeesWhatNginxServes();
  }

  // ffprobe's view and ffmpeg's frames after seeks, through the proxy and
  // direct.
  void ExpectPlayerSeesWhatNginxServes() {
    EXPECT_EQ(Player(Probe(ProxyUrl())), ShellOutput(Probe(direct_url_)));
    for (int t : {4, 13}) {
      SCOPED_TRACE(t);
      const std::string direct = ShellOutput(FrameHashes(direct_url_, t));
      ASSERT_NE(direct.find("#tb"), std::string::npos) << direct;
      EXPECT_EQ(Player(FrameHashes(ProxyUrl(), t)), direct);
    }
  }

  // Ranged requests nginx (the CDN) served since the last call.
  std::vector<CdnRange> TakeCdnRanges() {
    loop_.RunFor(50);  // nginx logs after the response
    std::vector<CdnRange> out;
    std::ifstream in(dir_->File("range.log"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream ss(line);
      std::string range;
      int status = 0;
      CdnRange r;
      ss >> range >> status >> r.bytes;
      if (range.compare(0, 6, "bytes=") != 0) continue;
      const size_t dash = range.find('-');
      r.start = std::stoull(range.substr(6, dash - 6));
      r.end = dash + 1 < range.size() ? std::stoull(range.substr(dash + 1)) : UINT64_MAX;
      out.push_back(r);
    }
    EXPECT_EQ(truncate(dir_->File("range.log").c_str(), 0), 0);
    return out;
  }
  static uint64_t Bytes(const std::vector<CdnRange>& ranges) {
    uint64_t n = 0;
    for (const CdnRange& r : ranges) n += r.bytes;
    return n;
  }
  // Where the peers took over: the first offset the CDN's ranges leave
  // uncovered from byte 0 (size when they cover it all). Until then the task
  // asks the CDN range by range, as long as its peers are not ready or a CDN
  // range ran slow; how far that goes depends on how fast this machine gets
  // its peers, not on what the peers carry.
  static uint64_t HandOver(std::vector<CdnRange> ranges, uint64_t size) {
    std::sort(ranges.begin(), ranges.end(),
              [](const CdnRange& a, const CdnRange& b) { return a.start < b.start; });
    uint64_t covered = 0;
    for (const CdnRange& r : ranges) {
      if (r.start > covered) break;
      covered = std::max(covered, r.start + r.bytes);
    }
    return std::min(covered, size);
  }
  // CDN bytes of the ranges that start at or after `from`.
  static uint64_t BytesFrom(const std::vector<CdnRange>& ranges, uint64_t from) {
    uint64_t n = 0;
    for (const CdnRange& r : ranges) {
      if (r.start >= from) n += r.bytes;
    }
    return n;
  }
  static std::string Describe(const std::vector<CdnRange>& ranges) {
    std::string out;
    for (const CdnRange& r : ranges) {
      out += " " + std::to_string(r.start) + "+" + std::to_string(r.bytes);
    }
    return out;
  }
  // Bytes the edge nodes served since the last call.
  uint64_t TakeNodeBytes() {
    uint64_t n = 0;
    for (Node* node : nodes_) {
      for (const zq_edge_test::LogLine& l : node->Lines()) n += l.bytes;
      EXPECT_EQ(truncate(node->Log().c_str(), 0), 0);
    }
    return n;
  }
  // The peers' share of what the player got, in percent.
  void RecordShare(const std::string& what, uint64_t cdn_bytes, uint64_t player_bytes) {
    const uint64_t peer = player_bytes > cdn_bytes ? player_bytes - cdn_bytes : 0;
    const int percent = player_bytes == 0 ? 0 : static_cast<int>(peer * 100 / player_bytes);
    RecordProperty(what + "_peer_percent", percent);
    printf("[ share    ] %s: peers %d%% of %llu bytes\n", what.c_str(), percent,
           static_cast<unsigned long long>(player_bytes));
  }

  static ScratchDir* dir_;
  static std::string* movie_;
  static NginxServer* cdn_;
  static FakeTrackerProc* tracker_;
  static Swarm* swarm_;
  static Node* nodes_[kNodes];
  std::unique_ptr<TrackerConfig> saved_;
  std::string direct_url_;  // nginx itself, for the direct reads
  std::unique_ptr<CdnGate> gate_;
};

ScratchDir* GuruPlayPeerE2e::dir_ = nullptr;
std::string* GuruPlayPeerE2e::movie_ = nullptr;
NginxServer* GuruPlayPeerE2e::cdn_ = nullptr;
FakeTrackerProc* GuruPlayPeerE2e::tracker_ = nullptr;
Swarm* GuruPlayPeerE2e::swarm_ = nullptr;
Node* GuruPlayPeerE2e::nodes_[kNodes] = {};

// Chunk sources: the swarm takes over at a chunk boundary after the first
// CDN range and a seek inside a chunk gets a CDN range up to a boundary.
TEST_F(GuruPlayPeerE2e, SwarmCarriesSeekablePlay) {
  for (int mode : {0, 3}) {
    SCOPED_TRACE(mode);
    LogCapture log(lm::kInfo);
    PlayAndSeek(mode, kChunk);
    EXPECT_LT(log.Find("low speed"), 0);
  }
}

// Range sources: edge nodes take over where the first CDN range ended and
// serve the seeks.
TEST_F(GuruPlayPeerE2e, EdgeNodesCarrySeekablePlay) {
  for (int mode : {2, 4}) {
    SCOPED_TRACE(mode);
    PlayAndSeek(mode, 0);
  }
}

// A node capped far below the speed the CDN sets: "low speed", the CDN
// takes the rest over, and the player still gets the file's bytes and frames.
TEST_F(GuruPlayPeerE2e, SlowNodeHandsBackToTheCdn) {
  Node::Options o;
  o.ip = "127.0.0.9";
  o.root = dir_->File("www");
  o.limit_rate = "64k";
  Node slow(o);
  ASSERT_TRUE(slow.Start());
  config_->p2p_speed_max_criteria = 1048576;
  config_->p2p_speed_interval = 300;
  UseMode(2);
  tracker_->Reset();  // only the slow node
  nlohmann::json replies = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) {
    replies.push_back(zq_edge_test::Answer(
        nlohmann::json::array({NodeEntry("slow", slow.Url("/movie.mp4"))}), movie_->size()));
  }
  tracker_->Queue(replies);
  LogCapture log(lm::kInfo);
  const std::string whole = Curl("");
  ASSERT_EQ(whole.size(), movie_->size());
  EXPECT_EQ(Sha(whole), Sha(*movie_));
  EXPECT_GE(log.Find("low speed (slaver"), 0);
  EXPECT_GE(log.Find("CloseP2PTask with error:-22"), 0);
  const uint64_t cdn = Bytes(TakeCdnRanges());
  RecordShare("slow_node", cdn, whole.size());
  EXPECT_GT(cdn, whole.size() / 2);
  ExpectPlayerSeesWhatNginxServes();
}

// The same through libquendix.so: a C host reads the trackers' addresses and
// the task's settings from its configuration file and rewrites the CDN URL
// with request mode 1; curl and ffmpeg read through it, the swarm (mode 0)
// or the edge nodes (mode 4) carry most of the bytes from where they took
// over from the CDN.
TEST_F(GuruPlayPeerE2e, PeersCarryPlayThroughTheLibrary) {
  for (int mode : {0, 4}) {
    SCOPED_TRACE(mode);
    ScratchDir home("zqgptlib");
    ASSERT_EQ(mkdir(home.File("cfg").c_str(), 0700), 0);
    setenv("XDG_CACHE_HOME", home.path().c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(zq_proxy_test::WriteSettingsCache(
        home.File("cfg"), "{\"tkr\":{\"tgu\":\"" + tracker_->Url() + "\",\"tu\":\"" +
                              tracker_->Url("/api/sdk/get_seeds") + "\"},\"gpt\":{\"ptm\":" +
                              std::to_string(mode) + ",\"psmc\":0,\"opi\":0}}"));
    UseMode(mode);
    zq_proxy_test::ProxyCHost host;
    ASSERT_EQ(host.Call("path " + home.File("cfg")), "path 0");
    ASSERT_EQ(host.Call("open"), "open 0");
    const std::string answer = host.Call("rewrite 1 " + origin_url_);
    ASSERT_EQ(answer.rfind("rewrite 0 ", 0), 0u) << answer;
    const std::string proxy = answer.substr(10);
    const std::string out = home.File("whole.mp4");
    const zq_proxy_test::Download d = zq_proxy_test::CurlDownload("", proxy, out, 40);
    const std::string whole = ReadFile(out);
    ASSERT_EQ(whole.size(), movie_->size()) << d;
    EXPECT_EQ(Sha(whole), Sha(*movie_)) << d;
    // A cold task reads from the CDN until its peers are ready; from where
    // they took over they carry most of the rest.
    const std::vector<CdnRange> ranges = TakeCdnRanges();
    const uint64_t hand_over = HandOver(ranges, whole.size());
    const uint64_t rest = whole.size() - hand_over;
    RecordShare("library_mode" + std::to_string(mode), Bytes(ranges), whole.size());
    RecordShare("library_mode" + std::to_string(mode) + "_after_hand_over", BytesFrom(ranges, hand_over),
                rest);
    ASSERT_LT(hand_over, whole.size()) << "the CDN carried it all:" << Describe(ranges);
    EXPECT_LT(BytesFrom(ranges, hand_over), rest / 2) << "hand-over at " << hand_over << ":" << Describe(ranges);
    if (mode == 4) {
      EXPECT_GT(TakeNodeBytes(), rest / 2);
    }
    for (int t : {4, 13}) {
      SCOPED_TRACE(t);
      const std::string direct = ShellOutput(FrameHashes(origin_url_, t));
      ASSERT_NE(direct.find("#tb"), std::string::npos) << direct;
      EXPECT_EQ(ShellOutput(FrameHashes(proxy, t)), direct);
    }
    EXPECT_EQ(host.Call("close"), "close 0");
    unsetenv("XDG_CACHE_HOME");
  }
}

}  // namespace guru_play_peer_e2e_test
}  // namespace
}  // namespace zq
