// River tasks driven as their owners drive them, against real seed processes
// on loopback and the fake fcp tracker: byte-exact delivery, the tracker
// cycle, peer faults and the error codes.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/river_config.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/river/river_task.h"
#include "quendix/src/core/river/tests/river_test_helper.h"
#include "quendix/src/core/stats/stats_cycle.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/peer_status_code.h"
#include "quendix/src/core/tracker/tests/fake_tracker_fixture.h"

namespace zq {

// Reads the request window while a run is under way.
class RiverTaskTestPeer {
 public:
  explicit RiverTaskTestPeer(RiverTask* t) : t_(t) {}
  uint32_t sub_end() const { return t_->sub_chunk_request_index_end_; }
  uint32_t sub_count() const { return t_->sub_chunk_request_range_count_; }
  uint32_t request_max() const { return t_->chunk_request_max_; }
  uint32_t slide() const { return t_->chunk_slide_index_; }
  bool tracker_in_flight() const { return t_->tracker_ != nullptr; }

 private:
  RiverTask* t_;
};

namespace {

using zq_drip_test::TempData;
using zq_river_test::Owner;
using zq_river_test::Sha256Hex;
using zq_river_test::Swarm;

constexpr uint16_t kPiece = 1280;
constexpr uint16_t kPpc = 20;
constexpr uint32_t kSeeds = 24;  // PPC + redundancy 2 + two spare

nlohmann::json Answer(uint64_t size, const nlohmann::json& peers, uint16_t ppc = kPpc) {
  return {{"json",
           {{"resultCode", 0}, {"mUrl", "idx"}, {"fSize", size}, {"pSize", kPiece}, {"ppc", ppc}, {"peerList", peers}}}};
}

class RiverE2E : public zq_tracker_test::FakeTrackerFixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FakeTrackerFixture::SetUp());
    cycle_ = std::make_unique<StatsCycle>(context_.get(), "[T]", false);
    peer_stats_ = std::make_unique<StatsPeerStats>("http://origin.example/a.bin");
    config_ = std::make_shared<RiverConfig>("[T][river]");
    // Two dozen seed processes may take longer than the 2 s default to
    // answer on a loaded machine; tests of the ready time set their own.
    // (A sanitizer build under load missed 8 s, the fake tracker's answer
    // alone taking 4.5 s of it.)
    config_->task_ready_timeout = 20000;
    // The same for the rest of the way to a chunk: there the fake tracker
    // answered after the 3 s default, the last seeds their FileRequest after
    // the 1 s default and with their first pieces after the 2 s chunk
    // default. Tests of these times set their own.
    config_->peer_handshake_timeout = 8000;
    config_->chunk_receive_timeout = 10000;
    zq::TrackerConfig::Instance().RequestTimeout = 10000;
  }
  void TearDown() override {
    task_.reset();
    loop_.RunFor(20);  // deferred deletions
    cycle_.reset();
    FakeTrackerFixture::TearDown();
  }

  // The task as an owner makes it.
  Owner* Make() {
    task_ = std::make_unique<RiverTask>(context_.get(), config_, cycle_.get(), "[Owner]");
    task_->peer_stats_ = peer_stats_.get();
    owner_ = std::make_unique<Owner>(task_.get());
    return owner_.get();
  }
  RiverTask* river() { return static_cast<RiverTask*>(task_.get()); }
  // The bounds of these waits only end a run where the task never ends
  // them itself: its ready, tracker and chunk timeouts do.
  bool WaitReady(int ms = 30000) {
    return loop_.RunUntil([&] { return owner_->ready > 0 || !owner_->errors.empty(); }, ms) && owner_->ready > 0;
  }
  // Requests [start, start + count) and waits for done or an error.
  bool Fetch(uint32_t start, uint32_t count, int ms = 60000) {
    const int before = owner_->done;
    if (task_->Request(start, count) != 0) return false;
    return loop_.RunUntil([&] { return owner_->done > before || !owner_->errors.empty(); }, ms) &&
           owner_->done > before;
  }
  std::string Slice(const TempData& f, uint32_t start, uint32_t count) {
    const size_t cs = static_cast<size_t>(kPiece) * kPpc;
    const size_t from = start * cs;
    const size_t to = std::min(f.data().size(), static_cast<size_t>(start + count) * cs);
    return std::string(reinterpret_cast<const char*>(f.data().data()) + from, to - from);
  }

  std::unique_ptr<StatsCycle> cycle_;
  std::unique_ptr<StatsPeerStats> peer_stats_;
  std::shared_ptr<RiverConfig> config_;
  std::unique_ptr<ChunkTask> task_;
  std::unique_ptr<Owner> owner_;
};

TEST_F(RiverE2E, SmallFileArrivesByteExactWithItsFigures) {
  TempData file(100000, "river_small");
  Swarm swarm(file, kSeeds, kPiece, kPpc);
  tracker_->Queue(Answer(100000, swarm.PeerList()));
  Owner* o = Make();
  ASSERT_EQ(task_->Open("http://origin.example/a.bin", 0, 100000), 0);
  EXPECT_EQ(task_->Open("http://origin.example/a.bin", 0, 100000), -2);  // already open
  EXPECT_EQ(task_->Request(0, 1), -2);                                 // not ready yet
  ASSERT_TRUE(WaitReady()) << (o->errors.empty() ? 0 : o->errors[0]);
  EXPECT_EQ(o->file_size, 100000u);
  EXPECT_EQ(o->chunk_size, 25600u);
  EXPECT_EQ(o->trackers, 1);
  EXPECT_EQ(river()->chunk_count(), 4u);
  EXPECT_EQ(river()->redundancy(), 2u);
  // Request bounds, no 32-bit wrap.
  EXPECT_EQ(task_->Request(0, 0), -3);
  EXPECT_EQ(task_->Request(4, 1), -3);
  EXPECT_EQ(task_->Request(1, 0xffffffffu), -3);
  EXPECT_EQ(task_->Request(3, 2), -3);
  ASSERT_TRUE(Fetch(0, 4)) << (o->errors.empty() ? 0 : o->errors[0]);
  EXPECT_TRUE(o->errors.empty());
  EXPECT_EQ(o->order, (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(o->chunks[3].size(), 23200u);
  const std::string got = o->Assemble();
  EXPECT_EQ(Sha256Hex(got), Sha256Hex(Slice(file, 0, 4)));
  // The short last chunk and pieces beyond PPC are source-2 waste.
  const uint64_t wb1 = cycle_->waste_total(1);
  EXPECT_GE(wb1, 2400u);
  EXPECT_EQ((wb1 - 2400) % kPiece, 0u);
  EXPECT_EQ(task_->status(), ChunkTask::Status::Ready);
  // Statistics of the run. The chunks can all arrive before the last seed's
  // connection completes on a loaded machine.
  EXPECT_TRUE(loop_.RunUntil([&] { return river()->GetPeerCountStats()[1] == kSeeds; }, 5000));
  const auto pc = river()->GetPeerCountStats();
  EXPECT_EQ(pc[0], kSeeds);  // connect attempts
  EXPECT_EQ(pc[1], kSeeds);  // connected
  EXPECT_GE(pc[2], 22u);     // used
  const auto decodes = river()->TakeDecodeCounts();
  EXPECT_EQ(decodes.first + decodes.second, 4u);
  EXPECT_EQ(river()->TakeDecodeCounts(), (std::pair<uint32_t, uint32_t>{0, 0}));
  const auto ts = river()->GetTimeStats();
  EXPECT_GT(ts[0], 0u);  // ready cost
  EXPECT_GT(ts[1], 0u);  // tracker cost
  EXPECT_GT(ts[3], 0u);  // first chunk cost
  const auto rs = river()->GetRiverStats();
  EXPECT_LE(rs[0], 4u);  // expected chunks per visit: never more than the request
  EXPECT_GT(rs[1], 0u);  // actual chunks per request message
  EXPECT_GT(cycle_->source2_total(), 100000u);
  EXPECT_TRUE(peer_stats_->dirty());
  // Runs in a row: done, Ready again.
  o->chunks.clear();
  o->order.clear();
  ASSERT_TRUE(Fetch(1, 2));
  EXPECT_EQ(o->Assemble(), Slice(file, 1, 2));
  ASSERT_TRUE(Fetch(3, 1));
  EXPECT_EQ(o->chunks[3], Slice(file, 3, 1));
}

TEST_F(RiverE2E, LargeFileUnorderedParallelDecodeAndRcc) {
  const size_t size = 3 * 1048576 + 4321;
  TempData file(size, "river_large");
  Swarm swarm(file, kSeeds, kPiece, kPpc);
  tracker_->Queue(Answer(size, swarm.PeerList()));
  config_->enable_paral_decode = true;
  config_->per_request_count = 0;  // the rate controller sizes each round
  Owner* o = Make();
  task_->ordered_delivery_ = false;
  ASSERT_EQ(task_->Open("http://origin.example/big.bin", 0, size), 0);
  ASSERT_TRUE(WaitReady());
  const uint32_t n = river()->chunk_count();
  ASSERT_TRUE(Fetch(0, n, 60000)) << (o->errors.empty() ? 0 : o->errors[0]);
  EXPECT_EQ(o->chunks.size(), n);
  EXPECT_EQ(Sha256Hex(o->Assemble()), Sha256Hex(Slice(file, 0, n)));
  const auto rs = river()->GetRiverStats();
  EXPECT_GT(rs[6], 0u);  // the rate controller's target was averaged
}

TEST_F(RiverE2E, CloseThenOpenIsReadyInsideOpen) {
  TempData file(100000, "river_reopen");
  Swarm swarm(file, kSeeds, kPiece, kPpc);
  tracker_->Queue(Answer(100000, swarm.PeerList()));
  Owner* o = Make();
  ASSERT_EQ(task_->Open("http://origin.example/a.bin", 0, 100000), 0);
  ASSERT_TRUE(WaitReady());
  ASSERT_TRUE(Fetch(0, 2));
  task_->Close();
  EXPECT_EQ(task_->Request(0, 1), -2);
  const int before = o->ready;
  ASSERT_EQ(task_->Open("http://origin.example/a.bin", 0, 100000), 0);
  EXPECT_EQ(o->ready, before + 1);  // called from inside Open
  EXPECT_EQ(task_->status(), ChunkTask::Status::Ready);
  o->chunks.clear();
  ASSERT_TRUE(Fetch(2, 2));
  EXPECT_EQ(o->Assemble(), Slice(file, 2, 2));
}

TEST_F(RiverE2E, TrackerAnswersThatEndTheTask) {
  TempData file(100000, "river_tracker");
  Swarm swarm(file, kSeeds, kPiece, kPpc);
  struct Case {
    const char* name;
    nlohmann::json replies;
    uint64_t cdn_size;
    int32_t want;
  };
  nlohmann::json few = swarm.PeerList();
  few.erase(few.begin() + 10, few.end());  // 10 of 22: below 70 %
  const std::vector<Case> cases = {
      {"size differs from the CDN's", Answer(100000, swarm.PeerList()), 99999, -52},
      {"tracker result -14", {{"json", {{"resultCode", -14}}}}, 100000, -14},
      {"below 70 % at once", Answer(100000, few), 100000, -1},
      {"ppc above the decoder limit", Answer(100000, swarm.PeerList(), 200), 100000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tracker_->Reset();
    tracker_->Queue(c.replies);
    Owner* o = Make();
    ASSERT_EQ(task_->Open("http://origin.example/a.bin", 0, c.cdn_size), 0);
    ASSERT_TRUE(loop_.RunUntil([&] { return !o->errors.empty(); }, 8000));
    EXPECT_EQ(o->errors[0], c.want);
    EXPECT_EQ(o->ready, 0);
    loop_.RunFor(1200);  // no further tracker request after a fatal answer
    EXPECT_EQ(tracker_->Requests().size(), 1u);
    task_.reset();
  }
}

TEST_F(RiverE2E, ThinAnswersFailOnTheThird) {
  TempData file(100000, "river_thin");
  // 24 seeds that never finish the handshake: while they are being prepared
  // they count 70 %, between 70 and 100 % of the 22 expected.
  Swarm swarm(file, 24, kPiece, kPpc, {}, {"--behaviour", "silence"});
  tracker_->Queue({Answer(100000, swarm.PeerList()), Answer(100000, swarm.PeerList()),
                Answer(100000, swarm.PeerList())});
  config_->tracker_request_interval = 200;
  config_->peer_handshake_timeout = 8000;
  config_->task_ready_timeout = 0;
  Owner* o = Make();
  ASSERT_EQ(task_->Open("http://origin.example/a.bin", 0, 0), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return !o->errors.empty(); }, 6000));
  EXPECT_EQ(o->errors[0], -1);
  EXPECT_EQ(tracker_->Requests().size(), 3u);
}

TEST_F(RiverE2E, BackOffDoublesTheTrackerIntervalUpToItsMaximum) {
  TempData file(100000, "river_backoff");
  Swarm swarm(file, kSeeds, kPiece, kPpc);
  // One answer; later queries get the service's refusal, each backing off.
  tracker_->Queue(Answer(100000, swarm.PeerList()));
  config_->tracker_request_interval = 100;
  config_->tracker_request_interval_max = 400;
  Owner* o = Make();
  ASSERT_EQ(task_->Open("http://origin.example/a.bin", 0, 100000), 0);
  // Queries at 0, 100, 300, 700 and 1100 ms on an idle machine. The interval
  // the task holds is followed as it changes: a busy machine answers later
  // and so only lengthens the gaps between queries by an answer's time.
  // The queries are counted as the task starts them: asking the fake tracker
  // runs curl, which holds this loop for as long as a process start takes
  // (about a second in a sanitizer build on a busy machine) and so would
  // delay the task's own timer by that time. It is asked once, afterwards.
  std::vector<uint32_t> intervals{river()->tracker_interval()};
  RiverTaskTestPeer peer(river());
  bool in_flight = peer.tracker_in_flight();
  size_t started = in_flight ? 1 : 0;
  ASSERT_TRUE(loop_.RunUntil(
      [&] {
        if (river()->tracker_interval() != intervals.back()) intervals.push_back(river()->tracker_interval());
        if (peer.tracker_in_flight() && !in_flight) ++started;
        in_flight = peer.tracker_in_flight();
        return started >= 5 && !in_flight;
      },
      15000))
      << started << " queries started";
  const nlohmann::json reqs = tracker_->Requests();
  ASSERT_GE(reqs.size(), 5u);
  EXPECT_EQ(intervals, (std::vector<uint32_t>{100, 200, 400}));  // doubled, then held at the maximum
  std::vector<double> gaps;
  for (size_t i = 1; i < 5; ++i) gaps.push_back((reqs[i]["time"].get<double>() - reqs[i - 1]["time"].get<double>()) * 1000);
  EXPECT_GE(gaps[1], 180);  // 200 ms after the first refusal
  EXPECT_GE(gaps[2], 380);  // 400 ms
  EXPECT_GE(gaps[3], 380);  // capped at 400 ms
  // A late answer lengthens a gap by its own time, never by intervals: a
  // timer armed far past the held interval shows here.
  EXPECT_LT(gaps[1], 4 * 200);
  EXPECT_LT(gaps[2], 4 * 400);
  EXPECT_LT(gaps[3], 4 * 400);
  EXPECT_EQ(river()->tracker_interval(), 400u);
  EXPECT_TRUE(o->errors.empty());
}

TEST_F(RiverE2E, BigFileClassFromPpc) {
  TempData file(100000, "river_big");
  Swarm swarm(file, 4, kPiece, kPpc);
  tracker_->Queue(Answer(100000, swarm.PeerList(), 40));
  Owner* o = Make();
  ASSERT_EQ(task_->Open("http://origin.example/a.bin", 0, 100000), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return !o->errors.empty(); }, 5000));
  EXPECT_EQ(river()->redundancy(), 2u);  // 40 x 5 %
  EXPECT_EQ(river()->backup_peer_count(), 20u);
  EXPECT_FALSE(river()->horsing_enabled());
  EXPECT_EQ(river()->ExpectPeerCount(), 42u);
}

TEST_F(RiverE2E, AnExceptionInThePiecePathStaysInTheTask) {
  TempData file(100000, "river_throw");
  Swarm swarm(file, kSeeds, kPiece, kPpc);
  tracker_->Queue(Answer(100000, swarm.PeerList()));
  Owner* o = Make();
  task_->onBodyCallback_ = [](uint32_t, std::string&) -> int { throw std::runtime_error("owner fault"); };
  ASSERT_EQ(task_->Open("http://origin.example/a.bin", 0, 100000), 0);
  ASSERT_TRUE(WaitReady());
  ASSERT_EQ(task_->Request(0, 4), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return !o->errors.empty(); }, 5000));
  EXPECT_EQ(o->errors[0], RiverTask::kErrPiecePath);
  // The proxy and reporting go on for every other task.
  EXPECT_FALSE(context_->report_manager_->disabled());
}

TEST_F(RiverE2E, ReadyTimeoutWithTooFewReadyPeers) {
  TempData file(100000, "river_trt");
  // 24 seeds, three of them never answer the FileRequest: 21 of 22 ready.
  Swarm swarm(file, 24, kPiece, kPpc,
              {{0, {"--behaviour", "silence"}}, {1, {"--behaviour", "silence"}}, {2, {"--behaviour", "silence"}}});
  tracker_->Queue(Answer(100000, swarm.PeerList()));
  config_->task_ready_timeout = 600;
  config_->peer_handshake_timeout = 5000;
  Owner* o = Make();
  ASSERT_EQ(task_->Open("http://origin.example/a.bin", 0, 100000), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return !o->errors.empty(); }, 5000));
  EXPECT_EQ(o->errors[0], -10);
  EXPECT_EQ(o->ready, 0);
}

// One scripted seed among 24: which close codes make the task disuse a seed,
// and that the download still completes byte-exact. How each fault is
// detected is the seed link's table.
TEST_F(RiverE2E, ScriptedPeerCloseCodes) {
  TempData file(100000, "river_peers");
  struct Case {
    std::vector<std::string> args;
    int code;
    bool disused;
    std::string seed_line;  // a line the scripted seed must print, if any
  };
  const std::vector<Case> cases = {
      {{"--behaviour", "bad-file-size"}, 12, false, ""},
      {{"--behaviour", "bad-piece-size"}, 13, true, ""},
      {{"--behaviour", "bad-ppc"}, 14, false, ""},
      {{"--behaviour", "bad-cppc"}, 24, false, ""},
      {{"--behaviour", "piece-miss"}, 15, true, ""},
      {{"--behaviour", "close:5"}, 305, false, ""},
      {{"--behaviour", "wrong-version"}, 7, false, ""},
      {{"--behaviour", "bad-piece-hash"}, 9, true, "EVENT piece-check 0"},
  };
  // A seed closed with 305 is reused: the next tracker round connects it
  // again and it closes again when asked, so on a slow run a round between
  // the close and the checks below found it back or closed twice. One round
  // per task (the first, at open) keeps the checks to the one close.
  config_->tracker_request_interval = 600000;
  config_->tracker_request_interval_max = 600000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    Swarm swarm(file, kSeeds, kPiece, kPpc, {{5, c.args}});
    tracker_->Reset();
    tracker_->Queue(Answer(100000, swarm.PeerList()));
    cycle_ = std::make_unique<StatsCycle>(context_.get(), "[T]", false);
    Owner* o = Make();
    ASSERT_EQ(task_->Open("http://origin.example/a.bin", 0, 100000), 0);
    ASSERT_TRUE(WaitReady()) << (o->errors.empty() ? 0 : o->errors[0]);
    // Under load the scripted seed may not be ready yet when the task is:
    // wait until it is among the peers (or already closed), so it is asked.
    // The bound only ends a run where a handshake never ends: it is longer
    // than the handshake timeout.
    ASSERT_TRUE(loop_.RunUntil([&] {
      return river()->formal_count() + river()->backup_count() == kSeeds ||
             cycle_->close_code_count(c.code) == 1;
    }, config_->peer_handshake_timeout + 5000));
    ASSERT_TRUE(Fetch(0, 4)) << (o->errors.empty() ? 0 : o->errors[0]);
    EXPECT_EQ(o->Assemble(), Slice(file, 0, 4));
    // The close comes at seed 5's handshake or first piece request, before or
    // just after the fetch ends; the bounds below only end a run without it.
    ASSERT_TRUE(loop_.RunUntil([&] { return cycle_->close_code_count(c.code) == 1; }, 10000))
        << cycle_->close_code_count(c.code) << " closes; seed-5 " << (river()->FindPeer("seed-5") ? "back" : "gone");
    EXPECT_EQ(river()->IsDisused("seed-5"), c.disused);
    EXPECT_EQ(river()->FindPeer("seed-5"), nullptr);
    if (!c.seed_line.empty()) {
      EXPECT_TRUE(loop_.RunUntil([&] { return swarm.seed(5).Has(c.seed_line); }, 10000));
    }
    task_.reset();
    loop_.RunFor(20);
  }
}

TEST_F(RiverE2E, CloseInfoOfABadPieceAndHandshakeTimeout) {
  TempData file(100000, "river_cwei");
  config_->close_with_error_info = false;
  // Short enough to see the silent seed closed, long enough that the others'
  // handshakes never miss it under a loaded sanitizer build (300 ms did).
  config_->peer_handshake_timeout = 3000;
  // Silent handshake with close info off: the seed gets a Close with ErrorCode 2.
  Swarm swarm(file, kSeeds, kPiece, kPpc, {{3, {"--behaviour", "silence"}}});
  tracker_->Queue(Answer(100000, swarm.PeerList()));
  Owner* o = Make();
  ASSERT_EQ(task_->Open("http://origin.example/a.bin", 0, 100000), 0);
  ASSERT_TRUE(WaitReady()) << (o->errors.empty() ? 0 : o->errors[0]);
  // The bounds only end a run where the handshake timeout never fires.
  EXPECT_TRUE(loop_.RunUntil([&] { return swarm.seed(3).Has("EVENT close 2"); },
                             config_->peer_handshake_timeout + 10000));
  EXPECT_TRUE(loop_.RunUntil([&] { return cycle_->close_code_count(2) == 1; }, 10000))
      << cycle_->close_code_count(2) << " closes with code 2";
  ASSERT_TRUE(Fetch(0, 4));
  EXPECT_EQ(o->Assemble(), Slice(file, 0, 4));
}

TEST_F(RiverE2E, ASilentReadyPeerIsClosedForNoData) {
  TempData file(100000, "river_mute");
  Swarm swarm(file, kSeeds, kPiece, kPpc, {{4, {"--behaviour", "mute"}}});
  tracker_->Queue(Answer(100000, swarm.PeerList()));
  config_->peer_ping_interval = 100;
  config_->peer_no_data_timeout = 300;
  Owner* o = Make();
  ASSERT_EQ(task_->Open("http://origin.example/a.bin", 0, 100000), 0);
  ASSERT_TRUE(WaitReady());
  ASSERT_TRUE(loop_.RunUntil([&] { return cycle_->close_code_count(18) == 1; }, 3000));
  EXPECT_EQ(river()->FindPeer("seed-4"), nullptr);
  EXPECT_TRUE(swarm.seed(0).Has("EVENT ping"));  // the others answer their Pings
  EXPECT_TRUE(o->errors.empty());
}

TEST_F(RiverE2E, ConnectFailuresAndNoTransport) {
  TempData file(100000, "river_connect");
  Swarm swarm(file, kSeeds, kPiece, kPpc);
  nlohmann::json peers = swarm.PeerList();
  // A refused port and an IPv6-only peer (no IPv6 here).
  peers.push_back({{"hostname", "refused"}, {"nt", 1}, {"cppc", 4}, {"t", "127.0.0.1:1"}});
  peers.push_back({{"hostname", "v6only"}, {"nt", 1}, {"cppc", 4}, {"t6", "[::1]:9"}});
  tracker_->Queue(Answer(100000, peers));
  Owner* o = Make();
  ASSERT_EQ(task_->Open("http://origin.example/a.bin", 0, 100000), 0);
  ASSERT_TRUE(WaitReady());
  ASSERT_TRUE(loop_.RunUntil([&] { return !river()->FindPeer("refused") && !river()->FindPeer("v6only"); }, 3000));
  ASSERT_TRUE(Fetch(0, 4));
  EXPECT_EQ(o->Assemble(), Slice(file, 0, 4));
  EXPECT_EQ(river()->GetPeerCountStats()[0], kSeeds + 2);
  // The last seeds may still be connecting on a slow (sanitizer) run.
  EXPECT_TRUE(loop_.RunUntil([&] { return river()->GetPeerCountStats()[1] == kSeeds; }, 5000));
  EXPECT_EQ(river()->GetPeerCountStats()[1], kSeeds);
}

TEST_F(RiverE2E, DataPathFaults) {
  TempData file(100000, "river_data");
  struct Case {
    const char* name;
    std::map<uint32_t, std::vector<std::string>> behaviours;
    std::vector<std::string> all;
    int32_t want;  // 0: byte-exact
  };
  const std::vector<Case> cases = {
      {"consistent but wrong data", {}, {"--behaviour", "wrong-data"}, -6},
      {"every seed sends one symbol", {}, {"--behaviour", "one-esi"}, -9},
      {"every seed stalls", {}, {"--behaviour", "stall"}, -8},
      // The liar answers at once, the others trickle: its piece comes first.
      {"a lying first piece",
       {{0, {"--behaviour", "bad-chunk-hash", "--rate", "0"}}},
       {"--rate", "8000"},
       -51},
  };
  config_->chunk_receive_timeout = 800;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<uint32_t, std::vector<std::string>> b = c.behaviours;
    Swarm swarm(file, kSeeds, kPiece, kPpc, b, c.all);
    tracker_->Reset();
    tracker_->Queue(Answer(100000, swarm.PeerList()));
    Owner* o = Make();
    ASSERT_EQ(task_->Open("http://origin.example/a.bin", 0, 100000), 0);
    ASSERT_TRUE(WaitReady());
    // Ready needs only some seeds: the case's seed must be in before the ask.
    ASSERT_TRUE(loop_.RunUntil([&] { return river()->GetPeerCountStats()[1] == kSeeds; }, 5000));
    ASSERT_EQ(task_->Request(0, 4), 0);
    ASSERT_TRUE(loop_.RunUntil([&] { return !o->errors.empty(); }, 10000)) << "done " << o->done;
    EXPECT_EQ(o->errors[0], c.want);
    task_.reset();
    loop_.RunFor(20);
  }
}

TEST_F(RiverE2E, ALaterLyingPeerIsDeletedAndTheChunkReplenished) {
  TempData file(100000, "river_liar");
  // The liar trickles, so the first piece of chunk 0 comes from an honest seed.
  Swarm swarm(file, kSeeds, kPiece, kPpc, {{7, {"--behaviour", "bad-chunk-hash", "--rate", "20000"}}});
  tracker_->Queue(Answer(100000, swarm.PeerList()));
  Owner* o = Make();
  ASSERT_EQ(task_->Open("http://origin.example/a.bin", 0, 100000), 0);
  ASSERT_TRUE(WaitReady());
  ASSERT_TRUE(Fetch(0, 4)) << (o->errors.empty() ? 0 : o->errors[0]);
  EXPECT_EQ(o->Assemble(), Slice(file, 0, 4));
}

TEST_F(RiverE2E, OwnerDeletesTheTaskInsideItsCallbacks) {
  TempData file(100000, "river_delete");
  Swarm swarm(file, kSeeds, kPiece, kPpc);
  for (int where = 0; where < 4; ++where) {
    SCOPED_TRACE(where);
    tracker_->Reset();
    tracker_->Queue(Answer(100000, swarm.PeerList()));
    Owner* o = Make();
    bool gone = false;
    if (where == 0) {
      task_->onReadyCallback_ = [&](uint64_t, uint32_t) {
        gone = true;  // before the reset: the closure dies with the task
        task_.reset();
        return 0;
      };
    } else if (where == 1) {
      task_->onBodyCallback_ = [&](uint32_t, std::string&) {
        gone = true;  // before the reset: the closure dies with the task
        task_.reset();
        return 0;
      };
    } else if (where == 2) {
      task_->onDoneCallback_ = [&] {
        gone = true;
        task_.reset();
      };
    } else {
      task_->onTrackerCallback_ = [&](uint64_t, uint32_t) {
        gone = true;  // inside the tracker's own result callback
        task_.reset();
        return 0;
      };
    }
    ASSERT_EQ(task_->Open("http://origin.example/a.bin", 0, 100000), 0);
    if (where == 1 || where == 2) {
      ASSERT_TRUE(WaitReady());
      ASSERT_EQ(task_->Request(0, 4), 0);
    }
    ASSERT_TRUE(loop_.RunUntil([&] { return gone; }, 10000));
    loop_.RunFor(50);
    (void)o;
  }
}

}  // namespace
}  // namespace zq

namespace zq {
namespace {

// The three records an owner uploads after a River run, as the report
// manager takes them: "cycle" from the StatsCycle, "peer_stats", and the
// figures of the owner's "ti" info for mode 5.
TEST_F(RiverE2E, UploadedRecordsCarryTheRunsFigures) {
  TempData file(100000, "river_records");
  // One tracker round: a later one reconnects the seed closed with 305 and
  // counts another connect attempt.
  config_->tracker_request_interval = 600000;
  config_->tracker_request_interval_max = 600000;
  Swarm swarm(file, kSeeds, kPiece, kPpc, {{5, {"--behaviour", "close:5"}}});
  nlohmann::json peers = swarm.PeerList();
  peers.push_back({{"hostname", "refused"}, {"nt", 1}, {"cppc", 4}, {"t", "127.0.0.1:1"}});
  tracker_->Queue(Answer(100000, peers));
  Owner* o = Make();
  ASSERT_EQ(task_->Open("http://origin.example/a.bin", 0, 100000), 0);
  ASSERT_TRUE(WaitReady());
  // Every seed ready, so the closing one is among the formal peers asked.
  ASSERT_TRUE(loop_.RunUntil([&] { return river()->formal_count() + river()->backup_count() == kSeeds; }, 5000));
  ASSERT_TRUE(Fetch(0, 4)) << (o->errors.empty() ? 0 : o->errors[0]);
  ASSERT_TRUE(loop_.RunUntil([&] { return cycle_->close_code_count(305) == 1; }, 10000));

  const nlohmann::json cycle = nlohmann::json::parse(cycle_->ToJson().payload);
  SCOPED_TRACE(cycle.dump());
  EXPECT_EQ(cycle["act"], "cycle");
  // Every peer byte came over TCP IPv4.
  EXPECT_GT(cycle["ds"].get<uint64_t>(), 100000u);
  EXPECT_EQ(cycle["ds0"], cycle["ds"]);
  EXPECT_EQ(cycle["ds1"], 0);
  EXPECT_EQ(cycle["ds3"], 0);
  EXPECT_EQ(cycle["dsa"], cycle["ds"]);
  EXPECT_GE(cycle["wb1"].get<uint64_t>(), 2400u);
  // Connect results and costs of group 0 (TCP IPv4): 24 seeds and the refused port.
  EXPECT_EQ(cycle["scs0"], kSeeds);
  EXPECT_EQ(cycle["scf0"], 1);
  EXPECT_EQ(cycle["tcc50"].get<int>() + cycle["tcc200"].get<int>() + cycle["tcc0"].get<int>(),
            static_cast<int>(kSeeds));
  EXPECT_EQ(cycle["scs1"], 0);
  EXPECT_EQ(cycle_->close_code_count(305), 1u);

  const nlohmann::json stats = nlohmann::json::parse(peer_stats_->ToJson().payload);
  SCOPED_TRACE(stats.dump());
  EXPECT_EQ(stats["act"], "peer_stats");
  EXPECT_EQ(stats["tcs4"], kSeeds);
  EXPECT_EQ(stats["tcf4"], 1);
  EXPECT_GE(stats["tacc4"].get<uint32_t>(), 0u);
  EXPECT_EQ(stats["zqpcs4"], 0);
  EXPECT_EQ(stats["zqpcf4"], 0);
  int categories = 0;
  for (int i = 0; i < 5; ++i) categories += stats["ffp" + std::to_string(i)].get<int>();
  EXPECT_EQ(stats["ffp"].get<int>(), categories);
  EXPECT_GE(categories, 1);  // the seed that closed
  ASSERT_TRUE(stats.contains("info"));
  const nlohmann::json info = nlohmann::json::parse(stats["info"].get<std::string>());
  EXPECT_EQ(info["ths4"], kSeeds);  // handshakes of the TCP IPv4 block
  EXPECT_TRUE(info.contains("taht4"));
  EXPECT_FALSE(info.contains("zqphs4"));

  // The figures the owner's task record copies ("ti"; the copy itself is
  // checked with the proxy's task record).
  const auto pc = river()->GetPeerCountStats();
  EXPECT_EQ(pc[0], kSeeds + 1);  // connect attempts, the refused one included
  EXPECT_EQ(pc[1], kSeeds);
  EXPECT_GT(river()->GetTimeStats()[3], 0u);
  EXPECT_EQ(river()->RequestOffset(), 0u);
}

// Horsing: the formal pool takes PPC + horsing + redundancy peers and the
// task is ready only with all of them; the first slow peer fired ends it.
TEST_F(RiverE2E, HorsingNeedsItsPeersAndEndsWithTheFirstFiredPeer) {
  const size_t size = 2 * 1048576;
  TempData file(size, "river_horsing");
  config_->small_file_enable_horsing = true;
  config_->horsing_peer_count = 3;
  {
    SCOPED_TRACE("24 seeds for 25 formal places");
    Swarm swarm(file, 24, kPiece, kPpc);
    tracker_->Queue(Answer(size, swarm.PeerList()));
    // Long enough for the tracker's answer on a loaded machine: the task that
    // times out before it has never seen the pool it is judged on.
    config_->task_ready_timeout = 3000;
    Owner* o = Make();
    ASSERT_EQ(task_->Open("http://origin.example/h.bin", 0, size), 0);
    ASSERT_TRUE(loop_.RunUntil([&] { return !o->errors.empty() || o->ready > 0; }, 10000));
    EXPECT_EQ(o->ready, 0);
    ASSERT_FALSE(o->errors.empty());
    EXPECT_EQ(o->errors[0], -10);
    EXPECT_TRUE(river()->horsing_enabled());
    EXPECT_EQ(river()->ReadyTarget(), 25u);
    task_.reset();
    loop_.RunFor(20);
  }
  SCOPED_TRACE("26 seeds, one of them slow");
  // Every seed is paced so the run lasts past the protected time; the last
  // one is a twentieth as fast and is fired.
  std::map<uint32_t, std::vector<std::string>> slow = {{25, {"--rate", "8000"}}};
  Swarm swarm(file, 26, kPiece, kPpc, slow, {"--rate", "160000"});
  tracker_->Reset();
  tracker_->Queue(Answer(size, swarm.PeerList()));
  config_->task_ready_timeout = 3000;
  config_->chunk_receive_timeout = 5000;
  cycle_ = std::make_unique<StatsCycle>(context_.get(), "[T]", false);
  Owner* o = Make();
  ASSERT_EQ(task_->Open("http://origin.example/h.bin", 0, size), 0);
  ASSERT_TRUE(WaitReady()) << (o->errors.empty() ? 0 : o->errors[0]);
  EXPECT_GE(river()->formal_count() + river()->backup_count(), 25u);  // the ready target
  // Ready comes with 25 of the 26 seeds. A seed that connects after Request
  // stays a backup and is never fired; the slow one must not be that seed,
  // so Request waits for all 26 (the formal pool then leaves out a fast one).
  (void)loop_.RunUntil([&] { return river()->formal_count() + river()->backup_count() >= 26u; }, 3000);
  const uint32_t n = river()->chunk_count();
  ASSERT_EQ(task_->Request(0, n), 0);
  EXPECT_EQ(river()->formal_count(), 25u);  // PPC + horsing + redundancy
  ASSERT_TRUE(loop_.RunUntil([&] { return o->done > 0 || !o->errors.empty(); }, 40000));
  ASSERT_TRUE(o->errors.empty()) << o->errors[0];
  EXPECT_EQ(Sha256Hex(o->Assemble()), Sha256Hex(Slice(file, 0, n)));
  const auto pc = river()->GetPeerCountStats();
  EXPECT_GE(pc[4], 1u);  // fired
  // The fired peer is remembered as history-slow (the paced one, unless it
  // came too late for the formal pool and a noisy fast one went first).
  int history_slow = 0;
  for (uint32_t i = 0; i < 26; ++i) history_slow += river()->IsHistorySlow("seed-" + std::to_string(i)) ? 1 : 0;
  EXPECT_EQ(history_slow, static_cast<int>(pc[4]));
  EXPECT_GE(cycle_->close_code_count(16), 1u);
  EXPECT_GT(river()->GetRiverStats()[3], 0u);  // horsing duration, set by the first firing
  const nlohmann::json stats = nlohmann::json::parse(peer_stats_->ToJson().payload);
  EXPECT_GE(stats["ffp1"].get<int>(), 1) << stats.dump();
}

// "scrr": a request is worked in sub-ranges of 1 MiB of chunks (40 chunks of
// 25600 bytes); nothing past the current sub-range is asked for before
// delivery reaches its end.
TEST_F(RiverE2E, SubRangesAdvanceAsDeliveryReachesThem) {
  const size_t size = 3 * 1048576 + 4321;
  TempData file(size, "river_scrr");
  Swarm swarm(file, kSeeds, kPiece, kPpc);
  tracker_->Queue(Answer(size, swarm.PeerList()));
  config_->sub_chunk_request_range = 1;
  Owner* o = Make();
  RiverTaskTestPeer peer(river());
  ASSERT_EQ(task_->Open("http://origin.example/s.bin", 0, size), 0);
  ASSERT_TRUE(WaitReady());
  const uint32_t n = river()->chunk_count();
  ASSERT_EQ(n, 124u);
  std::vector<std::string> faults;
  uint32_t max_sub_end = 0;
  task_->onBodyCallback_ = [&](uint32_t index, std::string& data) {
    o->order.push_back(index);
    o->chunks[index] = data;
    // Delivery of chunk `index` lies inside sub-range index / 40; the window
    // may reach one sub-range further only once delivery is at its end.
    const uint32_t limit = std::min<uint32_t>(n, (index / 40 + 2) * 40);
    if (peer.sub_end() > limit || peer.request_max() >= std::max(peer.sub_end(), 1u) ||
        peer.slide() > peer.sub_end()) {
      faults.push_back("chunk " + std::to_string(index) + ": sub end " + std::to_string(peer.sub_end()) +
                       ", max " + std::to_string(peer.request_max()) + ", slide " + std::to_string(peer.slide()));
    }
    max_sub_end = std::max(max_sub_end, peer.sub_end());
    return 0;
  };
  ASSERT_TRUE(Fetch(0, n, 60000)) << (o->errors.empty() ? 0 : o->errors[0]);
  EXPECT_EQ(peer.sub_count(), 40u);
  EXPECT_TRUE(faults.empty()) << faults[0];
  EXPECT_EQ(max_sub_end, n);
  EXPECT_EQ(o->order.size(), n);
  EXPECT_EQ(Sha256Hex(o->Assemble()), Sha256Hex(Slice(file, 0, n)));
  // A later request starts its own sub-ranges.
  o->chunks.clear();
  ASSERT_TRUE(Fetch(50, 30));
  EXPECT_EQ(o->Assemble(), Slice(file, 50, 30));
}

// A seed process killed while it holds requests: its pieces go to others and
// the file still arrives whole.
TEST_F(RiverE2E, ASeedKilledMidRequestIsReplenished) {
  const size_t size = 2 * 1048576;
  TempData file(size, "river_kill");
  Swarm swarm(file, kSeeds, kPiece, kPpc, {}, {"--rate", "100000"});
  tracker_->Queue(Answer(size, swarm.PeerList()));
  // Not what this test times: the victim's end shows as its connection's
  // close. A loaded machine must not end the task before the kill.
  config_->chunk_receive_timeout = 30000;
  Owner* o = Make();
  ASSERT_EQ(task_->Open("http://origin.example/k.bin", 0, size), 0);
  ASSERT_TRUE(WaitReady()) << (o->errors.empty() ? 0 : o->errors[0]);
  const uint32_t n = river()->chunk_count();
  ASSERT_EQ(task_->Request(0, n), 0);
  // The victim: a seed holding pieces that must now come from others.
  int victim = -1;
  ASSERT_TRUE(loop_.RunUntil(
      [&] {
        if (o->order.size() < 5) return !o->errors.empty();
        for (uint32_t i = 0; i < kSeeds && victim < 0; ++i) {
          RiverPeer* p = river()->FindPeer("seed-" + std::to_string(i));
          if (p != nullptr && p->requested_chunks_.size() >= 2) victim = static_cast<int>(i);
        }
        return victim >= 0;
      },
      20000));
  ASSERT_GE(victim, 0) << (o->errors.empty() ? 0 : o->errors[0]);
  ASSERT_LT(o->order.size(), n);
  const std::string name = "seed-" + std::to_string(victim);
  swarm.seed(victim).Kill();
  ASSERT_TRUE(loop_.RunUntil([&] { return o->done > 0 || !o->errors.empty(); }, 40000));
  ASSERT_TRUE(o->errors.empty()) << o->errors[0];
  EXPECT_EQ(Sha256Hex(o->Assemble()), Sha256Hex(Slice(file, 0, n)));
  // The others may finish the file before the close is read: the victim is
  // dropped on its close, not by the file's end.
  EXPECT_TRUE(loop_.RunUntil([&] { return river()->FindPeer(name) == nullptr; }, 10000));
  EXPECT_GT(cycle_->waste_total(3), 0u);  // its unfinished pieces
}

}  // namespace
}  // namespace zq

namespace zq {
namespace {

// zqp peers through the Context's own zqp manager: the seeds accept reliable
// sessions for their peer ids. "co" picks the transport, "excwh" carries the
// FileRequest in the session hello; a refused TCP port falls back to zqp.
// The records split the bytes and the connect figures by transport.
TEST_F(RiverE2E, ZqpPeersDeliverByteExact) {
  context_->InitZqp();
  ASSERT_TRUE(context_->zqp_inited_);
  struct Row {
    const char* name;
    size_t size;
    std::vector<int32_t> co;
    bool hello;
    uint32_t refused;  // seeds 0 .. refused - 1 list a refused TCP port
  };
  const Row rows[] = {
      {"co [5], FileRequest in the hello, multi-MiB", 2 * 1048576 + 777, {5}, true, 0},
      {"co [5], FileRequest after connecting", 100000, {5}, false, 0},
      {"co [1,5], refused TCP ports fall back to zqp", 100000, {1, 5}, false, 12},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempData file(row.size, "river_zqp");
    Swarm swarm(file, kSeeds, kPiece, kPpc, {}, {}, true);
    nlohmann::json peers = swarm.PeerList();
    for (uint32_t i = 0; i < row.refused; ++i) peers[i]["t"] = "127.0.0.1:1";
    tracker_->Reset();
    tracker_->Queue(Answer(row.size, peers));
    cycle_ = std::make_unique<StatsCycle>(context_.get(), "[T]", false);
    peer_stats_ = std::make_unique<StatsPeerStats>("http://origin.example/z.bin");
    config_ = std::make_shared<RiverConfig>("[T][river]");
    config_->connect_order = row.co;
    config_->enable_zqp_connect_with_handshake = row.hello;
    // One tracker round: the fake tracker answers a later one with an error,
    // and a loaded run still connecting its zqp peers then counted too few
    // and failed the task before it was ready. Nothing here is timed: such a
    // run (AddressSanitizer, four copies a core) also missed the ready time
    // of 8 s, and of 30 s while the peers kept their built-in connect and
    // handshake times.
    config_->tracker_request_interval = 600000;
    config_->tracker_request_interval_max = 600000;
    config_->task_ready_timeout = 30000;
    config_->chunk_receive_timeout = 30000;
    config_->peer_connect_timeout = 30000;
    config_->peer_handshake_timeout = 30000;
    Owner* o = Make();
    ASSERT_EQ(task_->Open("http://origin.example/z.bin", 0, row.size), 0);
    ASSERT_TRUE(loop_.RunUntil(
        [&] {
          swarm.Pump();
          return o->ready > 0 || !o->errors.empty();
        },
        40000))
        << (o->errors.empty() ? 0 : o->errors[0]);
    ASSERT_TRUE(o->errors.empty()) << "error before ready: " << o->errors[0];
    const uint32_t n = river()->chunk_count();
    ASSERT_EQ(task_->Request(0, n), 0);
    ASSERT_TRUE(loop_.RunUntil(
        [&] {
          swarm.Pump();
          return o->done > 0 || !o->errors.empty();
        },
        40000))
        << (o->errors.empty() ? 0 : o->errors[0]);
    // On a loaded machine the file can be whole before the last seed's
    // connection completes; the counts below are read once all are in.
    (void)loop_.RunUntil(
        [&] {
          swarm.Pump();
          return river()->GetPeerCountStats()[1] == kSeeds;
        },
        10000);
    EXPECT_EQ(Sha256Hex(o->Assemble()), Sha256Hex(Slice(file, 0, n)));
    EXPECT_EQ(swarm.seed(0).Has("EVENT zqp-hello"), row.hello);
    EXPECT_TRUE(swarm.seed(0).Has("EVENT zqp-accept"));
    const bool all_zqp = row.co == std::vector<int32_t>{5};
    EXPECT_EQ(swarm.seed(kSeeds - 1).Has("EVENT zqp-accept"), all_zqp);

    const nlohmann::json cycle = nlohmann::json::parse(cycle_->ToJson().payload);
    const nlohmann::json stats = nlohmann::json::parse(peer_stats_->ToJson().payload);
    const nlohmann::json info = nlohmann::json::parse(stats.value("info", std::string("{}")));
    SCOPED_TRACE(cycle.dump() + "\n" + stats.dump());
    const uint32_t zqp_peers = all_zqp ? kSeeds : row.refused;
    EXPECT_GT(cycle["ds1"].get<uint64_t>(), 0u);
    EXPECT_EQ(cycle["ds0"].get<uint64_t>() + cycle["ds1"].get<uint64_t>(), cycle["ds"].get<uint64_t>());
    EXPECT_EQ(cycle["ds0"].get<uint64_t>() == 0, all_zqp);
    EXPECT_EQ(cycle["scs1"], zqp_peers);
    EXPECT_EQ(cycle["scs0"], kSeeds - zqp_peers);
    EXPECT_EQ(cycle["scf0"], row.refused);
    EXPECT_EQ(cycle["ucc200"].get<int>() + cycle["ucc500"].get<int>() + cycle["ucc0"].get<int>(),
              static_cast<int>(zqp_peers));
    EXPECT_EQ(stats["zqpcs4"], zqp_peers);
    EXPECT_EQ(stats["tcs4"], kSeeds - zqp_peers);
    EXPECT_EQ(stats["tcf4"], row.refused);
    EXPECT_EQ(info.value("zqphs4", 0u), zqp_peers);
    EXPECT_TRUE(info.contains("zqpaht4"));
    task_.reset();
    loop_.RunFor(20);
  }
}

}  // namespace
}  // namespace zq

namespace zq {
namespace {

// Redundancy 0 and exactly PPC seeds, the last of which hands out the same
// symbols as the first: no chunk decodes from the PPC pieces of its PPC
// peers, and with no backup peer and every peer already asked for the chunk,
// one of the peers that answered must be asked for a further piece instead of
// the chunk waiting for the receive time-out.
TEST_F(RiverE2E, AChunkThatNeedsAPieceBeyondItsPeersAsksOneAgain) {
  const size_t size = 6 * 25600 + 777;  // 7 chunks
  TempData file(size, "river_more");
  Swarm swarm(file, kPpc, kPiece, kPpc, {{kPpc - 1, {"--seed-index", "0"}}});
  tracker_->Queue(Answer(size, swarm.PeerList()));
  config_->small_file_redundancy = 0;
  config_->chunk_receive_timeout = 4000;
  // Readiness is not what this asks; the default 2 s is short for twenty seed
  // processes to start beside other tests.
  config_->task_ready_timeout = 8000;
  Owner* o = Make();
  ASSERT_EQ(task_->Open("http://origin.example/m.bin", 0, size), 0);
  ASSERT_TRUE(WaitReady()) << "first error " << (o->errors.empty() ? 0 : o->errors[0]);
  ASSERT_EQ(river()->redundancy(), 0u);
  const uint32_t n = river()->chunk_count();
  ASSERT_TRUE(loop_.RunUntil([&] { return river()->backup_count() == kPpc; }, 8000));
  ASSERT_TRUE(Fetch(0, n, 15000)) << (o->errors.empty() ? 0 : o->errors[0]);
  EXPECT_TRUE(o->errors.empty());
  EXPECT_EQ(Sha256Hex(o->Assemble()), Sha256Hex(Slice(file, 0, n)));
  EXPECT_EQ(river()->formal_count() + river()->completed_count() + river()->backup_count(), kPpc);
  // Each chunk took one piece beyond one per peer.
  uint64_t asked = 0;
  for (uint32_t i = 0; i < kPpc; ++i) {
    RiverPeer* p = river()->FindPeer("seed-" + std::to_string(i));
    ASSERT_NE(p, nullptr);
    asked += p->requested_pieces_total();
  }
  EXPECT_GE(asked, static_cast<uint64_t>(kPpc + 1) * n);
}

}  // namespace
}  // namespace zq
