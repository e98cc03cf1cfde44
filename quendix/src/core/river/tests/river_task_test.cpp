// RiverTask pieces that need no peers: tags, Request results, the RCC
// request count and the statistics texts.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/river_config.h"
#include "quendix/src/core/river/river_peer.h"
#include "quendix/src/core/river/river_task.h"

namespace zq {

// Reaches the task's members the way its own code does.
class RiverTaskTestPeer {
 public:
  explicit RiverTaskTestPeer(RiverTask* t) : t_(t) {}
  // The sizes have to agree with each other: 1280 bytes per piece times 20 pieces makes the 25600
  // bytes of one chunk, so 4 chunks stand for a file of 102400 bytes.
  void MakeReady(uint32_t chunks) {
    t_->file_info_.FileSize = static_cast<uint64_t>(chunks) * 25600;
    t_->file_info_.PieceSize = 1280;
    t_->file_info_.PPC = 20;
    t_->chunk_count_ = chunks;
    t_->redundancy_ = 2;
    t_->status_ = ChunkTask::Status::Ready;
  }
  // Replaces the whole set with bare pointers. The caller owns the peers and must empty the set
  // before they die.
  void SetFormal(const std::vector<RiverPeer*>& peers) {
    t_->formal_.clear();
    for (RiverPeer* p : peers) t_->formal_.insert(p);
  }
  void SetInterval(uint32_t ms) { t_->chunk_request_interval_ = ms; }
  // The two sums are fixed, so a caller picks counters that divide them evenly.
  void SetCounters(uint32_t messages, uint32_t skips, uint32_t ticks, uint32_t delayed) {
    t_->request_messages_ = messages;
    t_->skips_ = skips;
    t_->ticks_ = ticks;
    t_->delayed_ticks_ = delayed;
    t_->expected_request_sum_ = 1200;
    t_->actual_request_sum_ = 450;
  }
  void AddRecord() { t_->chunk_requests_.resize(1); }

 private:
  RiverTask* t_;
};

namespace {

using zq_conn_test::TestLoop;

class RiverTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = std::make_unique<Context>(loop_.base());
    config_ = std::make_shared<RiverConfig>("[T][river]");
  }
  // Lets the loop run first, so that work still queued on it finds the context alive.
  void TearDown() override {
    loop_.RunFor(10);
    context_.reset();
  }
  // The task holds a raw context pointer. Tests keep the task in a local, which dies with the test
  // body and so before TearDown drops the context.
  std::unique_ptr<RiverTask> Make() {
    return std::make_unique<RiverTask>(context_.get(), config_, nullptr, "[Owner]");
  }
  TestLoop loop_;
  std::unique_ptr<Context> context_;
  std::shared_ptr<RiverConfig> config_;
};

// Numbers run on across tasks, so the test compares two neighbours and expects no fixed value.
TEST_F(RiverTaskTest, TagsCountTasks) {
  auto a = Make();
  auto b = Make();
  EXPECT_EQ(b->task_number(), a->task_number() + 1);
  EXPECT_EQ(b->tag(), "[Owner][River " + std::to_string(b->task_number()) + "]");
  EXPECT_EQ(a->GetKind(), 3);
  EXPECT_EQ(a->GetSendSpeed(), 0u);
  EXPECT_EQ(a->GetRecvSpeed(), 0u);
}

// Each step removes the reason for the previous result, so the next check in Request shows: not
// ready, no peers, bad range, then an existing record.
TEST_F(RiverTaskTest, RequestResults) {
  auto t = Make();
  RiverTaskTestPeer peer(t.get());
  EXPECT_EQ(t->Request(0, 1), -2);
  peer.MakeReady(4);
  // The task shares this config object, so flipping the flag works on a task that already exists.
  // It is switched off again below, or the range cases would stop at -12 as well.
  config_->request_lack_peers_error = true;
  EXPECT_EQ(t->Request(0, 1), -12);  // no peer at all
  config_->request_lack_peers_error = false;
  struct Case {
    uint32_t start, count;
    int32_t want;
  };
  // With 4 chunks the last valid index is 3, so {3, 2} runs one past the end. The last two cases
  // wrap in 32 bits: 1 + 0xffffffff gives 0 and 0xffffffff + 2 gives 1, which a plain check of
  // start + count against 4 would let through.
  const std::vector<Case> cases = {{0, 0, -3}, {4, 1, -3}, {3, 2, -3}, {1, 0xffffffffu, -3}, {0xffffffffu, 2, -3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.count));
    EXPECT_EQ(t->Request(c.start, c.count), c.want);
  }
  peer.AddRecord();
  EXPECT_EQ(t->Request(0, 1), -4);
}

TEST_F(RiverTaskTest, RccRequestCount) {
  auto t = Make();
  RiverTaskTestPeer peer(t.get());
  peer.MakeReady(4);
  EXPECT_EQ(t->GetRccRequestCount(), 0u);  // no formal peer
  // This vector owns the peers, while raw only carries their addresses into the task's set.
  std::vector<std::unique_ptr<RiverPeer>> peers;
  std::vector<RiverPeer*> raw;
  for (int i = 0; i < 12; ++i) {
    RiverPeerEnv env;
    env.base = loop_.base();
    DripPeerInfo info;
    info.hostname = "p" + std::to_string(i);
    peers.push_back(std::make_unique<RiverPeer>(env, config_, info, t->file_info(), t->tag(), 2));
    raw.push_back(peers.back().get());
  }
  peer.SetFormal(raw);
  peer.SetInterval(10);
  // Target 1000 KBps while probing, 10 ms: 10000 / (12 x 1280) + 1.
  EXPECT_EQ(t->GetRccRequestCount(), 1u);
  // Ten times the interval allows 100000 bytes; 100000 / 15360 is 6 in whole numbers, plus 1 makes
  // 7.
  peer.SetInterval(100);
  EXPECT_EQ(t->GetRccRequestCount(), 100000u / 15360u + 1);
  // Locals die in reverse order, so the peers go before the task. Emptying the set keeps the task
  // from holding dangling pointers when its destructor runs.
  peer.SetFormal({});
}

TEST_F(RiverTaskTest, StatisticsTexts) {
  auto t = Make();
  RiverTaskTestPeer peer(t.get());
  auto zero = t->GetRiverStats();
  for (uint32_t v : zero) EXPECT_EQ(v, 0u);  // no pass yet: every ratio 0
  // 9 messages and 3 skips make 12 passes: the expected sum is divided by all 12, the actual sum
  // only by the 9 sent, and the skip ratio is 3 / 12.
  peer.SetCounters(9, 3, 50, 2);
  const auto s = t->GetRiverStats();
  EXPECT_EQ(s[0], 100u);  // 1200 / 12
  EXPECT_EQ(s[1], 50u);   // 450 / 9
  EXPECT_EQ(s[2], 25u);
  EXPECT_EQ(s[10], 400u);
  EXPECT_EQ(t->FormatRiverStats(s),
            "{ expect_request_count=100, actual_request_count=50, request_skip_ratio=25%, horsing_duration=0ms, "
            "rcc_probe_bw=0KBps, rcc_expect_bwe=0KBps, recv_bwe=0KBps, max_recv_bwe=0KBps, rtt_increase_times=0, "
            "request_timer_delayed_ratio=400%, request_timer_max_interval=0ms }");
  // Five different values, so two swapped fields would show in the text.
  EXPECT_EQ(RiverTask::FormatDisorderStats({1, 2, 3, 4, 5}),
            "{ max_distance=1, min_distance=2, holes_count=3, unordered_count=4, sent_recv_distance=5 }");
  EXPECT_EQ(t->GetDisorderStats(), (std::array<uint32_t, 5>{0, 0, 0, 0, 0}));
  EXPECT_EQ(t->TakeDecodeCounts(), (std::pair<uint32_t, uint32_t>{0, 0}));
}

}  // namespace
}  // namespace zq
