// The default task with its peer source: scripted chunk and range sources
// installed in the Context's factory serve a loopback player, fail, stall
// and disagree on sizes; the CDN (a scripted loopback origin) takes over
// from the buffer's receive offset.
#include <event2/event.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/http/tests/test_servers_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/local_static_config.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/config/proxy_config.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/http/range_task.h"
#include "quendix/src/core/proxy/play/pure_task.h"
#include "quendix/src/core/proxy/play/tests/pure_task_test_helper.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/stats/stats_cycle.h"
#include "quendix/src/core/swarm/chunk_task.h"
#include "quendix/src/core/swarm/tests/quiet_chunk_task.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using pure_test::Reply;
using test::LogCapture;
using zq_conn_test::ScriptedPeer;

// What a scripted source does, and what it saw.
struct Script {
  std::string body;
  uint32_t chunk_size = 1000;
  uint64_t tracker_size = 0;  // 0: the body's size
  uint64_t ready_size = 0;    // 0: the body's size
  int open_result = 0;
  int fail_after = -1;  // pieces delivered over the source's life before it fails
  int fail_code = -8;
  StatsCycle* cycle = nullptr;  // the owner's, where sources count their bytes
  // Observations.
  int made = 0;
  int opens = 0;
  int closes = 0;
  int destroyed = 0;
  int delivered = 0;
  std::vector<std::pair<uint64_t, uint64_t>> requests;  // chunks: (index, count)
};

class FakePeerChunkTask : public test::QuietChunkTask {
 public:
  FakePeerChunkTask(event_base* base, Script* s) : s_(s) {
    ++s_->made;
    timer_.Init(base, [this] { Step(); });
  }
  ~FakePeerChunkTask() override { ++s_->destroyed; }
  int32_t Open(std::string, uint32_t, uint64_t) override {
    ++s_->opens;
    if (s_->open_result != 0) return s_->open_result;
    status_ = Status::Opened;
    timer_.Start(0);
    return 0;
  }
  void Close() override {
    ++s_->closes;
    status_ = Status::Closed;
    timer_.Stop();
  }
  int32_t Request(uint32_t start, uint32_t count) override {
    if (status_ != Status::Ready) return -2;
    s_->requests.emplace_back(start, count);
    status_ = Status::Request;
    next_ = start;
    end_ = start + count;
    timer_.Start(1);
    return 0;
  }
  std::pair<uint32_t, uint32_t> TakeDecodeCounts() override { return {1, 0}; }

 private:
  uint64_t Size(uint64_t v) const { return v != 0 ? v : s_->body.size(); }
  void Step() {
    if (status_ == Status::Opened) {
      if (onTrackerCallback_ && onTrackerCallback_(Size(s_->tracker_size), s_->chunk_size) != 0) {
        return;  // the answer is dropped
      }
      status_ = Status::Ready;
      onReadyCallback_(Size(s_->ready_size), s_->chunk_size);
      return;
    }
    if (status_ != Status::Request) return;
    if (s_->fail_after >= 0 && s_->delivered >= s_->fail_after) {
      status_ = Status::Closed;
      onErrorCallback_(s_->fail_code);
      return;
    }
    uint64_t from = uint64_t{next_} * s_->chunk_size;
    if (from < s_->body.size()) {
      std::string data = s_->body.substr(from, s_->chunk_size);
      ++s_->delivered;
      if (s_->cycle != nullptr) s_->cycle->AddDownloadBytes(static_cast<uint32_t>(data.size()), 2, 1);
      uint32_t index = next_++;
      onBodyCallback_(index, data);
      if (status_ != Status::Request) return;
    } else {
      next_ = end_;
    }
    if (next_ >= end_) {
      status_ = Status::Ready;
      onDoneCallback_();
      return;
    }
    timer_.Start(0);
  }

  Script* s_;
  EventTimer timer_;
  uint32_t next_ = 0;
  uint32_t end_ = 0;
};

class FakeRangeTask : public RangeTask {
 public:
  FakeRangeTask(event_base* base, Script* s) : s_(s) {
    ++s_->made;
    timer_.Init(base, [this] { Step(); });
  }
  ~FakeRangeTask() override { ++s_->destroyed; }
  int Open(std::string, unsigned) override {
    ++s_->opens;
    if (s_->open_result != 0) return s_->open_result;
    status_ = kRangeTaskOpening;
    timer_.Start(0);
    return 0;
  }
  int Request(uint64_t start, uint64_t end) override {
    if (status_ != kRangeTaskReady) return -3;
    s_->requests.emplace_back(start, end);
    status_ = kRangeTaskRequesting;
    next_ = start;
    end_ = std::min<uint64_t>(end, s_->body.size() - 1);
    head_sent_ = false;
    timer_.Start(1);
    return 0;
  }
  void Close(int) override {
    ++s_->closes;
    status_ = kRangeTaskClosed;
    timer_.Stop();
  }

 private:
  void Step() {
    if (status_ == kRangeTaskOpening) {
      status_ = kRangeTaskReady;
      onReadyCallback_();
      return;
    }
    if (status_ != kRangeTaskRequesting) return;
    if (!head_sent_) {
      head_sent_ = true;
      RangeHead head;
      head.status_code = 206;
      head.file_size = s_->ready_size != 0 ? s_->ready_size : s_->body.size();
      head.partial = true;
      if (onHeadCallback_(head) != 0 || status_ != kRangeTaskRequesting) return;
    }
    if (s_->fail_after >= 0 && s_->delivered >= s_->fail_after) {
      status_ = kRangeTaskClosed;
      onErrorCallback_(s_->fail_code);
      return;
    }
    uint64_t n = std::min<uint64_t>(s_->chunk_size, end_ - next_ + 1);
    RangeBody body;
    body.data = s_->body.data() + next_;
    body.length = n;
    body.offset = next_;
    ++s_->delivered;
    if (s_->cycle != nullptr) s_->cycle->AddDownloadBytes(static_cast<uint32_t>(n), 1, 1);
    next_ += n;
    onBodyCallback_(body);
    if (status_ != kRangeTaskRequesting) return;
    if (next_ > end_) {
      status_ = kRangeTaskReady;
      onDoneCallback_();
      return;
    }
    timer_.Start(0);
  }

  Script* s_;
  EventTimer timer_;
  uint64_t next_ = 0;
  uint64_t end_ = 0;
  bool head_sent_ = false;
};

// One origin connection per range, each logged by its start.
std::unique_ptr<ScriptedPeer> PeerRangeOrigin(const std::string& body, std::vector<uint64_t>* starts) {
  auto mu = std::make_shared<std::mutex>();
  return std::make_unique<ScriptedPeer>([body, starts, mu](int fd) {
    std::string req = zq_conn_test::ReadUntil(fd, "\r\n\r\n", 3000);
    uint64_t start = 0;
    uint64_t end = 0;
    if (!pure_test::RequestedRange(req, body.size(), &start, &end)) return;
    {
      std::lock_guard<std::mutex> lock(*mu);
      starts->push_back(start);
    }
    zq_conn_test::WriteAll(fd, pure_test::PartialAnswer(body, start, end));
    zq_conn_test::WaitPeerClosed(fd, 200);
  });
}

class PureTaskPeerTest : public pure_test::PureTaskFixture {
 protected:
  void SetUp() override {
    PureTaskFixture::SetUp();
    script_.body = pure_test::Pattern(5000);
    event_base* base = loop_.base();
    context_->peer_source_factory_->SetChunkMaker(
        PeerSourceFactory::kAnyMode,
        [this, base](const PeerSourceArgs& args) {
          script_.cycle = args.stats_cycle;
          return std::make_unique<FakePeerChunkTask>(base, &script_);
        });
    context_->peer_source_factory_->SetRangeMaker(
        2, [this, base](const PeerSourceArgs& args) {
          range_args_ = args;
          script_.cycle = args.stats_cycle;
          return std::make_unique<FakeRangeTask>(base, &script_);
        });
    // Never contacted unless a test makes an origin.
    origin_url_ = "http://127.0.0.1:" + std::to_string(zq_test::FreeLoopbackPort()) + "/a/file.bin";
    config_->peer_check_interval = 5;
  }
  void TearDown() override {
    LocalStaticConfig<ProxyConfig>::Instance().MaxOpenUrlList = 0;
    PureTaskFixture::TearDown();
  }
  // The scripted origin takes one connection: one per CDN road. An origin
  // never contacted holds its test up at teardown.
  void NewOrigin() {
    origin_ = PeerRangeOrigin(script_.body, &cdn_starts_);
    origin_url_ = "http://127.0.0.1:" + std::to_string(origin_->port()) + "/a/file.bin";
  }
  void WaitIdle() {
    ASSERT_TRUE(loop_.RunUntil([&] { return FindTask() != nullptr && FindTask()->state() == 0; },
                               3000));
  }

  Script script_;
  PeerSourceArgs range_args_;
  std::vector<uint64_t> cdn_starts_;
  std::unique_ptr<ScriptedPeer> origin_;
};

// The chunk source serves whole files and ranges, a resumed download asks
// from the chunk holding its offset, and the CDN is never asked.
TEST_F(PureTaskPeerTest, ChunkSourceServesRanges) {
  struct Case {
    const char* range;
    uint64_t start, end;
    std::pair<uint64_t, uint64_t> first_request;
  } cases[] = {
      {"", 0, 4999, {0, 5}},
      {"bytes=1500-", 1500, 4999, {1, 4}},
      {"bytes=1500-2499", 1500, 2499, {1, 2}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    LogCapture log(lm::kDebug);
    task_id_ = "c" + std::to_string(i++) + "/file.bin";
    script_.requests.clear();
    Reply r = Fetch(c.range);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, *c.range ? 206 : 200);
    EXPECT_TRUE(r.body == script_.body.substr(c.start, c.end - c.start + 1));
    ASSERT_FALSE(script_.requests.empty());
    EXPECT_EQ(script_.requests.front(), c.first_request);
    EXPECT_TRUE(cdn_starts_.empty());
    WaitIdle();
    EXPECT_EQ(FindTask()->chunk_size(), 1000u);
    if (c.start == 0) {
      EXPECT_GE(log.Find("p2p percent 100.0000%"), 0);
    }
  }
}

// A peer-source error with no retry left: the CDN continues from the
// receive offset, once, and the bytes stay identical.
TEST_F(PureTaskPeerTest, PeerErrorHandsTheRestToTheCdn) {
  NewOrigin();
  LogCapture log(lm::kDebug);
  script_.fail_after = 3;
  Reply r = Fetch("");
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == script_.body);
  ASSERT_EQ(cdn_starts_.size(), 1u);
  EXPECT_EQ(cdn_starts_[0], 3000u);
  EXPECT_GE(log.Find("OnChunkTaskError:-8"), 0);
  WaitIdle();
  EXPECT_GE(log.Find("p2p percent 60.0000%"), 0);
}

// A source whose Open fails is retried after "pci" like any peer error, then
// the CDN serves; one failed open is recorded for the task id.
TEST_F(PureTaskPeerTest, FailedOpensRetryThenCdn) {
  NewOrigin();
  LocalStaticConfig<ProxyConfig>::Instance().MaxOpenUrlList = 10;
  config_->p2p_retry_count = 2;
  script_.open_result = -5;
  Reply r = Fetch("bytes=100-");
  EXPECT_EQ(r.status, 206);
  EXPECT_TRUE(r.body == script_.body.substr(100));
  EXPECT_EQ(script_.opens, 3);
  ASSERT_EQ(cdn_starts_.size(), 1u);
  EXPECT_EQ(cdn_starts_[0], 100u);
  // Each failed open destroyed its source, on a later loop turn.
  loop_.RunFor(20);
  EXPECT_EQ(script_.destroyed, 3);
  int32_t ok = 0, failed = 0;
  proxy_->GetUrlOpenCount(task_id_, &ok, &failed);
  EXPECT_EQ(failed, 1);
}

// The tracker's answer decides before any peer connects: a size outside the
// window goes to the CDN (-13), a start beyond the file gets 416, another
// size than the task's is -10.
TEST_F(PureTaskPeerTest, TrackerAnswerDecisions) {
  {
    LogCapture log(lm::kDebug);
    task_id_ = "w/file.bin";
    std::shared_ptr<PlayConfig> c = context_->config_manager_->GetPlayConfig("w", true);
    c->peer_check_interval = 5;
    c->task_choice_filesize = true;
    c->task_choice_filesize_min = 10000;
    NewOrigin();
    Reply r = Fetch("bytes=0-");
    EXPECT_TRUE(r.body == script_.body);
    EXPECT_GE(log.Find("OnChunkTaskError:-13"), 0);
    EXPECT_EQ(cdn_starts_.size(), 1u);
    EXPECT_TRUE(script_.requests.empty());
  }
  {
    task_id_ = "b/file.bin";
    Reply r = Fetch("bytes=6000-");
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(r.headers["content-range"], "bytes */5000");
  }
  {
    LogCapture log(lm::kDebug);
    task_id_ = "s/file.bin";
    media_length_ = 5000;
    script_.tracker_size = 6000;
    cdn_starts_.clear();
    NewOrigin();
    Reply r = Fetch("bytes=0-");
    EXPECT_TRUE(r.body == script_.body);
    EXPECT_GE(log.Find("OnChunkTaskError:-10"), 0);
    EXPECT_EQ(cdn_starts_.size(), 1u);
  }
}

// A normal stop leaves a warm source for the task id's next request; the
// whole file buffered destroys it; an error stop leaves it closed.
TEST_F(PureTaskPeerTest, StopKeepsReopensOrDestroysTheSource) {
  Reply r = Fetch("bytes=0-999");
  EXPECT_TRUE(r.body == script_.body.substr(0, 1000));
  WaitIdle();
  EXPECT_EQ(script_.opens, 2) << "reopened at the stop";
  EXPECT_EQ(script_.destroyed, 0);
  r = Fetch("bytes=1000-");
  EXPECT_TRUE(r.body == script_.body.substr(1000));
  WaitIdle();
  loop_.RunFor(20);
  EXPECT_EQ(script_.made, 1) << "the same source served the second request";
  EXPECT_EQ(script_.destroyed, 1) << "the file is complete";

  task_id_ = "e/file.bin";
  std::shared_ptr<PlayConfig> c = context_->config_manager_->GetPlayConfig("e", true);
  c->p2p_only = true;
  script_ = Script();
  script_.body = pure_test::Pattern(5000);
  script_.fail_after = 1;
  r = Fetch("bytes=0-");
  EXPECT_FALSE(r.body == script_.body) << "p2p only: no CDN behind the failed source";
  WaitIdle();
  EXPECT_EQ(script_.opens, 1) << "an error stop does not reopen";
  EXPECT_TRUE(cdn_starts_.empty());
}

// "eced": the failed source is destroyed from inside its own error callback
// on the next loop turn (ASan watches), and the CDN finishes the file.
TEST_F(PureTaskPeerTest, DeleteOnErrorDefersTheDestruction) {
  NewOrigin();
  config_->enable_chunk_error_delete = true;
  script_.fail_after = 2;
  Reply r = Fetch("");
  EXPECT_TRUE(r.body == script_.body);
  loop_.RunFor(20);
  EXPECT_EQ(script_.destroyed, 1);
  ASSERT_EQ(cdn_starts_.size(), 1u);
  EXPECT_EQ(cdn_starts_[0], 2000u);
}

// Peer requests are sized to the room under the task's bound.
TEST_F(PureTaskPeerTest, ChunkRequestsFitTheBound) {
  config_->send_buffer_size = 2500;
  script_.body = pure_test::Pattern(20000);
  Reply r = Fetch("");
  EXPECT_TRUE(r.body == script_.body);
  ASSERT_FALSE(script_.requests.empty());
  for (const auto& q : script_.requests) EXPECT_LE(q.second, 2u) << q.first;
  EXPECT_TRUE(cdn_starts_.empty());
}

// Mode 2: an edge-node range source, asked for "prl" bytes from the receive
// offset while the size is unknown; a head with another size is -10 and the CDN takes over.
TEST_F(PureTaskPeerTest, RangeSourceServesInPieces) {
  config_->chunk_type = 2;
  config_->p2p_range_length = 2000;
  Reply r = Fetch("bytes=500-");
  EXPECT_TRUE(r.body == script_.body.substr(500));
  // Once the head gave the size, the rest is asked at once.
  std::vector<std::pair<uint64_t, uint64_t>> want = {{500, 2499}, {2500, 4999}};
  EXPECT_EQ(script_.requests, want);
  EXPECT_TRUE(cdn_starts_.empty());
  EXPECT_EQ(range_args_.p2p_mode, 2);
  EXPECT_EQ(range_args_.http_config, config_->duz);

  LogCapture log(lm::kDebug);
  task_id_ = "m/file.bin";
  std::shared_ptr<PlayConfig> c = context_->config_manager_->GetPlayConfig("m", true);
  c->chunk_type = 2;
  c->peer_check_interval = 5;
  media_length_ = 5000;
  script_.ready_size = 7000;
  NewOrigin();
  r = Fetch("bytes=0-");
  EXPECT_TRUE(r.body == script_.body);
  EXPECT_GE(log.Find("OnRangeTaskError:-10"), 0);
  ASSERT_EQ(cdn_starts_.size(), 1u);
  EXPECT_EQ(cdn_starts_[0], 0u);
}

}  // namespace
}  // namespace zq
