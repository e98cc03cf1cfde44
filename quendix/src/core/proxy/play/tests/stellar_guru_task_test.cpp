// The phased task against a scripted loopback origin that records every
// Range it is asked: range sizes by phase, byte-identical answers, preloads
// whose bytes a later request reuses, player feedback, CDN failures, and a
// scripted chunk source installed in the PeerSourceFactory.
#include "quendix/src/core/proxy/play/stellar_guru_task.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quendix/netlib/base/tests/slow_build.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/http_server_test_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/local_static_config.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/config/proxy_config.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/play/tests/pure_task_test_helper.h"
#include "quendix/src/core/proxy/play/tests/stellar_guru_test_helper.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/request_mode.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/report/report_record.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/chunk_task.h"
#include "quendix/src/core/swarm/tests/quiet_chunk_task.h"
#include "quendix/src/core/tests/log_capture.h"
#include "quendix/src/core/tests/loopback_socket.h"

namespace zq {
namespace {

using pure_test::Reply;
using test::ListenLoopback;
using test::LogCapture;

// A loopback origin on its own thread: one connection at a time, answers
// every ranged GET from `body` (206), records the ranges; `fail` connections
// are closed at once.
class RecordingOrigin {
 public:
  explicit RecordingOrigin(std::string body) : body_(std::move(body)) {
    listen_fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~RecordingOrigin() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }
  int port() const { return port_; }
  std::vector<std::pair<uint64_t, uint64_t>> ranges() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ranges_;
  }
  std::atomic<int> fail{0};
  std::atomic<int> connections{0};
  // The first answer's body follows its head after this long.
  std::atomic<int> first_body_delay_ms{0};

 private:
  void Run() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int fd = accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections;
      if (fail > 0) {
        --fail;
        close(fd);
        continue;
      }
      for (;;) {
        std::string req = zq_conn_test::ReadUntil(fd, "\r\n\r\n", 300);
        uint64_t start = 0;
        uint64_t end = 0;
        if (!pure_test::RequestedRange(req, body_.size(), &start, &end)) break;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ranges_.emplace_back(start, end);
        }
        std::string answer = pure_test::PartialAnswer(body_, start, end);
        const int delay = first_body_delay_ms.exchange(0);
        if (delay > 0) {
          size_t head_end = answer.find("\r\n\r\n") + 4;
          zq_conn_test::WriteAll(fd, answer.substr(0, head_end));
          usleep(static_cast<useconds_t>(delay) * 1000);
          answer.erase(0, head_end);
        }
        if (!zq_conn_test::WriteAll(fd, answer)) break;
        if (stop_) break;
      }
      close(fd);
    }
  }

  std::string body_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;
};

class StellarGuruTaskTest : public sgt_test::StellarGuruFixture {
 protected:
  void SetUp() override {
    StartProxy(/*keep_sources=*/false);
    config_->delete_task_time = 300 * zq_test::kSlowBuildScale;
  }
  void TearDown() override { StopProxy(); }
};

// Whole file, ranges, a suffix and an open end give the origin's bytes; a
// range at the known size gets 416 with the size.
TEST_F(StellarGuruTaskTest, AnswersAreByteIdentical) {
  const std::string body = pure_test::Pattern(700000);
  RecordingOrigin origin(body);
  origin_url_ = "http://127.0.0.1:" + std::to_string(origin.port()) + "/v.mp4";
  const uint64_t n = body.size();
  const player_test::RangeCase cases[] = {
      {"whole", "", 200, 0, n - 1},
      {"closed", "bytes=1000-99999", 206, 1000, 99999},
      {"open", "bytes=600000-", 206, 600000, n - 1},
      {"suffix", "bytes=-777", 206, n - 777, n - 1},
  };
  int i = 0;
  for (const player_test::RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    task_id_ = "h.example/v" + std::to_string(i++) + ".mp4";
    Reply r = Fetch(c.range);
    ASSERT_TRUE(r.ok);
    player_test::ExpectPart(r, c.status, c.first, c.last, body);
  }
  // The task of the open range ended before the last byte: it stays idle
  // with the size and answers a range at the size with 416.
  task_id_ = "h.example/v1.mp4";
  ASSERT_NE(FindTask(), nullptr);
  Reply r = Fetch("bytes=" + std::to_string(n) + "-");
  EXPECT_EQ(r.status, 416);
  EXPECT_EQ(r.headers["content-range"], "bytes */" + std::to_string(n));
}

// "zcd" rewrites the default task's CDN host; the phased task keeps asking
// the origin's own host.
TEST_F(StellarGuruTaskTest, CdnDomainSettingLeavesTheOriginHost) {
  const std::string body = pure_test::Pattern(300000);
  RecordingOrigin origin(body);
  config_->zq_cdn_domain = "192.0.2.1:1";  // nothing answers there
  origin_url_ = "http://127.0.0.1:" + std::to_string(origin.port()) + "/v.mp4";
  task_id_ = "h.example/zcd.mp4";
  Reply r = Fetch("bytes=1000-99999");
  ASSERT_TRUE(r.ok);
  player_test::ExpectPart(r, 206, 1000, 99999, body);
}

// The first range of a new task is 64 units in phase 0 (defaults) and 128
// in phase 4 (an init phase time and no player feedback).
TEST_F(StellarGuruTaskTest, FirstRangeSizeByPhase) {
  const std::string body = pure_test::Pattern(3 << 20);
  struct Case {
    const char* name;
    int init_phase_time;
    uint64_t first_last;
  };
  const Case cases[] = {{"phase 0", 0, 64 * 8192 - 1}, {"phase 4", 2000, 128 * 8192 - 1}};
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_->init_phase_time = c.init_phase_time;
    RecordingOrigin origin(body);
    origin_url_ = "http://127.0.0.1:" + std::to_string(origin.port()) + "/v.mp4";
    task_id_ = "h.example/p" + std::to_string(i++) + ".mp4";
    Reply r = Fetch("bytes=0-");
    EXPECT_TRUE(r.body == body);
    auto ranges = origin.ranges();
    ASSERT_FALSE(ranges.empty());
    EXPECT_EQ(ranges[0].first, 0u);
    EXPECT_EQ(ranges[0].second, c.first_last);
    for (size_t k = 1; k < ranges.size(); ++k) {
      EXPECT_EQ(ranges[k].first, ranges[k - 1].second + 1) << "no byte is fetched twice";
    }
  }
}

// Three CDN sources failing in a row stop the task with the last code; the
// player's connection is closed.
TEST_F(StellarGuruTaskTest, ThreeCdnFailuresStopTheTask) {
  LogCapture log(lm::kDebug);
  RecordingOrigin origin(pure_test::Pattern(1000));
  origin.fail = 100;
  origin_url_ = "http://127.0.0.1:" + std::to_string(origin.port()) + "/v.mp4";
  Reply r = Fetch("bytes=0-");
  // The player has seen nothing: it is sent to the origin, not cut off.
  ASSERT_TRUE(r.ok) << "closed without an answer";
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.headers["location"], origin_url_);
  EXPECT_EQ(origin.connections.load(), 3);
  EXPECT_EQ(log.Count("OnCDNError:"), 3);
  EXPECT_GE(log.Find("stop download, code "), 0);
}

// A preload asks 8 units per range and stops once its range is in; a play
// request then takes the same task and fetches no byte twice.
TEST_F(StellarGuruTaskTest, PreloadBytesAreReusedByThePlayRequest) {
  const std::string body = pure_test::Pattern(300000);
  RecordingOrigin origin(body);
  origin_url_ = "http://127.0.0.1:" + std::to_string(origin.port()) + "/v.mp4";
  context_->config_manager_
      ->GetProxyDomainConfig("127.0.0.1:" + std::to_string(origin.port()), true)
      ->PlayTaskType = 10;
  // A leading "127.0.0.1:<port>/" is taken for the proxy's own prefix.
  task_id_ = "v.mp4";
  LogCapture preload_log(lm::kDebug);
  proxy_->PreloadUrl(origin_url_, 0, 199999);
  ASSERT_TRUE(
      loop_.RunUntil([&] { return FindTask() != nullptr && FindTask()->state() == 0; }, 5000));
  auto ranges = origin.ranges();
  ASSERT_FALSE(ranges.empty());
  for (const auto& range : ranges) EXPECT_LE(range.second - range.first + 1, 8u * 8192);
  EXPECT_EQ(ranges.back().second, 199999u);
  const size_t preload_ranges = ranges.size();
  EXPECT_GE(preload_log.Find("\"mode\":4}"), 0) << "the preload's play report";

  LogCapture log(lm::kDebug);
  Reply r = Fetch("bytes=0-");
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == body);
  EXPECT_GE(log.Find("preload task convert to play task"), 0);
  // One play report per stop: the preload's, then the play request's.
  EXPECT_EQ(log.Count("play report: "), 1) << "the preload stopped before the capture";
  // "tt" is the domain's chunk type (1 counts as 0).
  const int tt = config_->chunk_type == 1 ? 0 : config_->chunk_type;
  EXPECT_GE(log.Find("\"tt\":" + std::to_string(tt) + ",\"mode\":1}"), 0);
  ranges = origin.ranges();
  ASSERT_GT(ranges.size(), preload_ranges);
  EXPECT_EQ(ranges[preload_ranges].first, 200000u) << "the preloaded bytes are not fetched again";
}

// Host feedback: a reported buffer moves the phase by the buffer rule; a
// position within 500 ms of the estimate changes nothing, one further off
// re-anchors the estimate.
TEST_F(StellarGuruTaskTest, PlayerFeedbackMovesThePhase) {
  LogCapture log(lm::kDebug);
  config_->send_buffer_size = 64 << 10;  // the slow player holds the task running
  // Larger than the 4 MiB a loopback send buffer grows to for a player that
  // reads nothing, so the task is still running when the feedback comes.
  const std::string body = pure_test::Pattern(16 << 20);
  RecordingOrigin origin(body);
  origin_url_ = "http://127.0.0.1:" + std::to_string(origin.port()) + "/v.mp4";
  task_id_ = "v.mp4";  // the host's URL names this task id
  int port = server_->port();
  zq_test::RawClient c(port);
  c.Send("GET /" + task_id_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nRange: bytes=0-\r\n\r\n");
  ASSERT_TRUE(
      loop_.RunUntil([&] { return FindTask() != nullptr && FindTask()->file_size() != 0; }, 3000));
  StellarGuruTask* task = FindTask();
  struct Case {
    uint64_t buffer_ms;
    int phase;
  };
  const Case cases[] = {{2000, 0}, {4000, 1}, {50000, 3}, {10000, 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.buffer_ms);
    proxy_->SetPlayerBuffer(origin_url_, k.buffer_ms);
    loop_.RunFor(300);
    EXPECT_EQ(task->task_phase(), k.phase);
  }
  EXPECT_GE(log.Find("buffer update play old "), 0);
  c.Close();
  loop_.RunFor(50);
}

// A player that takes nothing for the send time-out is given up even while
// bytes wait for it (outside phase 3): the task stops with the time-out's code.
TEST_F(StellarGuruTaskTest, PlayerThatReadsNothingTimesOut) {
  LogCapture log(lm::kDebug);
  config_->send_buffer_size = 64 << 10;
  config_->send_data_timeout = 300;
  // More than a loopback connection holds for a player that reads nothing.
  const std::string body = pure_test::Pattern(16 << 20);
  RecordingOrigin origin(body);
  origin_url_ = "http://127.0.0.1:" + std::to_string(origin.port()) + "/v.mp4";
  task_id_ = "v.mp4";
  int port = server_->port();
  zq_test::RawClient c(port);
  c.Send("GET /" + task_id_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nRange: bytes=0-\r\n\r\n");
  EXPECT_TRUE(loop_.RunUntil([&] { return log.Find("stop download, code -15") >= 0; }, 10000))
      << "the task was not stopped by the send time-out";
  EXPECT_GE(log.Find("send data to player timeout, task phase"), 0);
  EXPECT_GE(log.Find("set play pos, offset 0, start idx 0, start time "), 0);
  c.Close();
  loop_.RunFor(50);
}

// A player that lags and then reads fast: once it has drained what the task
// handed it, the phase is decided at once rather than at the next tick, and
// the byte rule asks the CDN again. The player lags until the task waits for
// it (a fixed lag is too short where the task runs slowly).
TEST_F(StellarGuruTaskTest, DrainedPlayerWakesThePhaseDecision) {
  LogCapture log(lm::kDebug);
  const std::string body = pure_test::Pattern(16 << 20);
  RecordingOrigin origin(body);
  origin_url_ = "http://127.0.0.1:" + std::to_string(origin.port()) + "/v.bin";
  std::string raw;
  std::atomic<bool> done{false};
  const int port = server_->port();
  std::thread client([&] {
    zq_test::RawClient c(port);
    c.Send("GET /" + task_id_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nRange: bytes=0-\r\n\r\n");
    log.WaitFor("wait for drain", 15000);
    raw = c.ReadAll(5000);
    done = true;
  });
  EXPECT_TRUE(loop_.RunUntil([&] { return done.load(); }, 20000));
  client.join();
  Reply r = pure_test::ParseReply(raw);
  EXPECT_TRUE(r.body == body) << "body of " << r.body.size() << " bytes differs";
  const int drained = log.Find("player queue drained, update phase now");
  ASSERT_GE(drained, 0);
  EXPECT_GE(log.Find(", new 1, start offset", drained), 0) << "the CDN is asked again";
}

// A chunk source that parks one chunk on its first request and fails every
// later one.
class ParkingChunkTask : public test::QuietChunkTask {
 public:
  ParkingChunkTask(event_base* base, std::string body, uint32_t park_index, int* requests)
      : QuietChunkTask(98), body_(std::move(body)), park_index_(park_index), requests_(requests) {
    timer_.Init(base, [this] { Fire(); });
  }
  int32_t Open(std::string, uint32_t, uint64_t) override {
    status_ = Status::Opened;
    ready_pending_ = true;
    timer_.Start(0);
    return 0;
  }
  void Close() override { status_ = Status::Closed; }
  int32_t Request(uint32_t, uint32_t) override {
    if (status_ != Status::Ready) return -3;
    ++*requests_;
    status_ = Status::Request;
    timer_.Start(0);
    return 0;
  }

 private:
  void Fire() {
    if (ready_pending_) {
      ready_pending_ = false;
      status_ = Status::Ready;
      onReadyCallback_(body_.size(), 8192);
      return;
    }
    if (status_ != Status::Request) return;
    if (*requests_ == 1) {
      std::string data = body_.substr(uint64_t{park_index_} * 8192, 8192);
      onBodyCallback_(park_index_, data);
      status_ = Status::Ready;
      auto done = onDoneCallback_;
      done();
      return;
    }
    status_ = Status::Ready;
    auto error = onErrorCallback_;
    error(-5);
  }

  std::string body_;
  uint32_t park_index_;
  int* requests_;
  bool ready_pending_ = false;
  EventTimer timer_;
};

// A chunk parked at index 10 while the contiguous data ends at 40960: the
// next CDN range is exactly the gap, 40960-81919.
TEST_F(StellarGuruTaskTest, ParkedChunkShortensTheNextCdnRange) {
  config_->cdn_phase_cdn_req_count = 5;  // the first range ends at 40959
  config_->enable_p2p_precedence_cdn = true;
  config_->rtmfp_check_peer_list_interval = 0;
  const std::string body = pure_test::Pattern(200000);
  RecordingOrigin origin(body);
  // The chunk source gets ready while the first range's body is on its way.
  origin.first_body_delay_ms = 300;
  int chunk_requests = 0;
  event_base* base = loop_.base();
  context_->peer_source_factory_->SetChunkMaker(
      PeerSourceFactory::kAnyMode, [base, body, &chunk_requests](const PeerSourceArgs&) {
        return std::make_unique<ParkingChunkTask>(base, body, 10, &chunk_requests);
      });
  origin_url_ = "http://127.0.0.1:" + std::to_string(origin.port()) + "/v.mp4";
  Reply r = Fetch("bytes=0-");
  EXPECT_TRUE(r.body == body);
  auto ranges = origin.ranges();
  ASSERT_GE(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], std::make_pair(uint64_t{0}, uint64_t{40959}));
  EXPECT_EQ(ranges[1], std::make_pair(uint64_t{40960}, uint64_t{81919}));
  EXPECT_GE(chunk_requests, 1);
}

// A chunk source that serves every request whole from `body`, counts one
// planned decode per chunk and one slow decode per request, and marks the
// peer-statistics record it is handed.
struct ServingCounts {
  int opens = 0;
  int requests = 0;
  uint32_t chunks = 0;
  bool had_peer_stats = false;
  int32_t mode = -1;
  bool river_settings = false;
};

class ServingChunkTask : public test::QuietChunkTask {
 public:
  ServingChunkTask(event_base* base, std::string body, ServingCounts* counts)
      : QuietChunkTask(97), body_(std::move(body)), counts_(counts) {
    timer_.Init(base, [this] { Fire(); });
  }
  int32_t Open(std::string, uint32_t, uint64_t) override {
    ++counts_->opens;
    if (peer_stats_ != nullptr) {
      counts_->had_peer_stats = true;
      peer_stats_->AddConnectResult(true, StatsPeerStats::kTcp4, 5, false);
    }
    status_ = Status::Opened;
    timer_.Start(0);
    return 0;
  }
  void Close() override { status_ = Status::Closed; }
  int32_t Request(uint32_t start, uint32_t count) override {
    if (status_ != Status::Ready) return -3;
    ++counts_->requests;
    ++pending_slow_;
    start_ = start;
    count_ = count;
    status_ = Status::Request;
    timer_.Start(0);
    return 0;
  }
  std::pair<uint32_t, uint32_t> TakeDecodeCounts() override {
    std::pair<uint32_t, uint32_t> counts{pending_fast_, pending_slow_};
    pending_fast_ = pending_slow_ = 0;
    return counts;
  }

 private:
  void Fire() {
    if (status_ == Status::Opened) {
      status_ = Status::Ready;
      onReadyCallback_(body_.size(), 8192);
      return;
    }
    if (status_ != Status::Request) return;
    for (uint32_t i = start_; i < start_ + count_ && uint64_t{i} * 8192 < body_.size(); ++i) {
      std::string data = body_.substr(uint64_t{i} * 8192, 8192);
      ++counts_->chunks;
      ++pending_fast_;
      onBodyCallback_(i, data);
      if (status_ != Status::Request) return;  // closed by the owner
    }
    status_ = Status::Ready;
    auto done = onDoneCallback_;
    done();
  }

  std::string body_;
  ServingCounts* counts_;
  uint32_t start_ = 0;
  uint32_t count_ = 0;
  uint32_t pending_fast_ = 0;
  uint32_t pending_slow_ = 0;
  EventTimer timer_;
};

// Phase 2 (the host reports a 10 s buffer) asks only the peer: after the
// first CDN range, which gave the size, every byte comes from the chunk
// source. The play report carries the source's decode counts and the
// peer-statistics record it was handed is reported.
TEST_F(StellarGuruTaskTest, PhaseTwoAsksOnlyThePeer) {
  ReportConfig& report = LocalStaticConfig<ReportConfig>::Instance();
  const bool saved_peer_stats = report.EnableReportPeerStats;
  report.EnableReportPeerStats = true;
  LogCapture log(lm::kDebug);
  const std::string body = pure_test::Pattern(4 << 20);
  RecordingOrigin origin(body);
  // The first range's body waits until the host's report is in.
  origin.first_body_delay_ms = 400;
  ServingCounts counts;
  event_base* base = loop_.base();
  context_->peer_source_factory_->SetChunkMaker(
      PeerSourceFactory::kAnyMode, [base, body, &counts](const PeerSourceArgs&) {
        return std::make_unique<ServingChunkTask>(base, body, &counts);
      });
  origin_url_ = "http://127.0.0.1:" + std::to_string(origin.port()) + "/v.mp4";
  task_id_ = "v.mp4";  // the host's URL names this task id
  std::string raw;
  std::atomic<bool> done{false};
  const int port = server_->port();
  std::thread client([&] {
    zq_test::RawClient c(port);
    c.Send("GET /" + task_id_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nRange: bytes=0-\r\n\r\n");
    raw = c.ReadAll(5000);
    done = true;
  });
  ASSERT_TRUE(loop_.RunUntil([&] { return FindTask() != nullptr; }, 3000));
  proxy_->SetPlayerBuffer(origin_url_, 10000);
  EXPECT_TRUE(loop_.RunUntil([&] { return FindTask()->task_phase() == 2; }, 3000));
  EXPECT_TRUE(loop_.RunUntil([&] { return done.load(); }, 15000));
  client.join();
  Reply r = pure_test::ParseReply(raw);
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == body) << "body of " << r.body.size() << " bytes differs";
  auto ranges = origin.ranges();
  ASSERT_EQ(ranges.size(), 1u) << "only the first range, which told the size";
  EXPECT_EQ(ranges[0].first, 0u);
  EXPECT_EQ(counts.chunks, (body.size() - (ranges[0].second + 1)) / 8192);
  EXPECT_GE(counts.requests, 1);
  EXPECT_EQ(log.Count("alloc range cdn"), 1);
  EXPECT_TRUE(counts.had_peer_stats);
  loop_.RunFor(50);
  EXPECT_GE(log.Find("\"suc\":" + std::to_string(counts.chunks) +
                     ",\"fac\":" + std::to_string(counts.requests) + ","),
            0)
      << "the play report carries the decode counts";
  int peer_records = 0;
  for (const ReportRecord& record : context_->report_manager_->records()) {
    if (record.kind == StatsPeerStats::kKind) ++peer_records;
  }
  EXPECT_EQ(peer_records, 1);
  report.EnableReportPeerStats = saved_peer_stats;
}

// The peer source the domain's chunk type names gets its settings: M-Drip
// (3) its own, Drip every other mode (0, 1 read as 0, and 5: this task has
// no River source) the Drip record.
TEST_F(StellarGuruTaskTest, PeerSourceGetsTheDomainSettings) {
  const std::string body = pure_test::Pattern(300000);
  struct Case {
    int chunk_type;
    int mode;
  };
  const Case cases[] = {{5, 5}, {3, 3}, {1, 0}};
  int i = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.chunk_type);
    config_->chunk_type = k.chunk_type;
    config_->init_phase_time = 0;
    config_->rtmfp_check_peer_list_interval = 0;
    RecordingOrigin origin(body);
    origin.first_body_delay_ms = 300;  // the source is asked while the range runs
    PeerSourceArgs seen;
    ServingCounts counts;
    event_base* base = loop_.base();
    context_->peer_source_factory_->SetChunkMaker(
        PeerSourceFactory::kAnyMode, [base, body, &counts, &seen](const PeerSourceArgs& args) {
          seen = args;
          return std::make_unique<ServingChunkTask>(base, body, &counts);
        });
    origin_url_ = "http://127.0.0.1:" + std::to_string(origin.port()) + "/v.mp4";
    task_id_ = "h.example/s" + std::to_string(i++) + ".mp4";
    Reply r = Fetch("bytes=0-");
    EXPECT_TRUE(r.body == body);
    ASSERT_GE(counts.opens, 1);
    EXPECT_EQ(seen.p2p_mode, k.mode);
    EXPECT_EQ(seen.river_config, nullptr);
    EXPECT_EQ(seen.drip_config, k.mode == 3 ? config_->mdrip_config() : config_->drip_config());
    EXPECT_EQ(seen.domain, "h.example");
  }
}

// With an ffmpeg-made MP4 the task learns the media duration from the
// header it sends; a reported position within 500 ms of the estimate changes
// nothing, one further off re-anchors the estimate.
TEST_F(StellarGuruTaskTest, MediaHeaderAndPlayerPosition) {
  char dir[] = "/tmp/sgt_mp4_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string mp4 = std::string(dir) + "/fast.mp4";
  ASSERT_EQ(0, std::system(("ffmpeg -loglevel error -y -f lavfi -i "
                            "testsrc=size=160x120:rate=25:duration=12 -c:v libx264 -preset "
                            "ultrafast -movflags +faststart " + mp4).c_str()));
  FILE* probe = popen(("ffprobe -v error -select_streams v:0 -show_entries stream=duration "
                       "-of csv=p=0 " + mp4).c_str(), "r");
  char line[64] = {};
  ASSERT_NE(fgets(line, sizeof(line), probe), nullptr);
  pclose(probe);
  const double probe_ms = atof(line) * 1000;
  FILE* f = fopen(mp4.c_str(), "rb");
  std::string body;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), f)) > 0;) body.append(buf, n);
  fclose(f);
  std::system(("rm -rf " + std::string(dir)).c_str());

  LogCapture log(lm::kDebug);
  config_->send_buffer_size = 64 << 10;
  RecordingOrigin origin(body);
  origin_url_ = "http://127.0.0.1:" + std::to_string(origin.port()) + "/v.mp4";
  task_id_ = "v.mp4";
  int port = server_->port();
  zq_test::RawClient c(port);
  c.Send("GET /" + task_id_ + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nRange: bytes=0-\r\n\r\n");
  ASSERT_TRUE(loop_.RunUntil(
      [&] { return FindTask() != nullptr && FindTask()->file_duration() != 0; }, 5000));
  EXPECT_NEAR(static_cast<double>(FindTask()->file_duration()), probe_ms, 40.0);
  const char* kAdjust = "set player pos adjust pos";
  proxy_->SetPlayerPos(origin_url_, 5000);  // far from the estimate near 0
  EXPECT_EQ(log.Count(kAdjust), 1);
  proxy_->SetPlayerPos(origin_url_, 5300);
  EXPECT_EQ(log.Count(kAdjust), 1) << "300 ms off changes nothing";
  proxy_->SetPlayerPos(origin_url_, 5600);
  EXPECT_EQ(log.Count(kAdjust), 2) << "600 ms off re-anchors";
  c.Close();
  loop_.RunFor(50);
  EXPECT_GE(log.Find("\"media_header\":2,\"file_duration\":" +
                     std::to_string(FindTask() ? FindTask()->file_duration() : 0)),
            0);
}

// A CDN that ignores ranges (200) sends the player to the origin; any other
// status reaches the player with "Content-Length: 0"; either way the task
// goes once the answer is sent.
TEST_F(StellarGuruTaskTest, CdnStatusAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    int status;
  };
  const Case cases[] = {
      {"200", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 302},
      {"404", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found", 404},
      {"416", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */10\r\n"
              "Content-Length: 0\r\n\r\n", 416},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zq_conn_test::ScriptedPeer origin([&c](int fd) {
      zq_conn_test::ReadUntil(fd, "\r\n\r\n", 3000);
      zq_conn_test::WriteAll(fd, c.answer);
      zq_conn_test::WaitPeerClosed(fd, 500);
    });
    origin_url_ = "http://127.0.0.1:" + std::to_string(origin.port()) + "/v.mp4";
    task_id_ = "h.example/s" + std::to_string(i++) + ".mp4";
    Reply r = Fetch("bytes=100-");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers["content-length"], "0");
    EXPECT_TRUE(r.body.empty());
    if (c.status == 302) {
      EXPECT_EQ(r.headers["location"], origin_url_);
    }
    EXPECT_TRUE(loop_.RunUntil([&] { return FindTask() == nullptr; }, 2000 * zq_test::kSlowBuildScale));
  }
}

TEST_F(StellarGuruTaskTest, ConvertRangeToIndexTable) {
  TaskArgs args;
  args.context = context_.get();
  args.proxy = proxy_;
  args.task_id = "h.example/x";
  StellarGuruTask task(args);
  auto got = task.ConvertRangeToIndex(16384, 40959);
  EXPECT_EQ(got.first, 2u);
  EXPECT_EQ(got.second, 3u);
  got = task.ConvertRangeToIndex(uint64_t{1} << 40, (uint64_t{1} << 40) + 8191);
  EXPECT_EQ(got.first, 134217728u);
  EXPECT_EQ(got.second, 1u);
}

}  // namespace
}  // namespace zq

