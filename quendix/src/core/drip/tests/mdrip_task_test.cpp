// MDripTask step by step on a real Context and loop, without seeds: the pool
// rules, the window, the request checks, decoding and delivery, and the
// reviews, each driven through the task's own handlers.
#include "quendix/src/core/drip/mdrip_task.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/stats/stats_cycle.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/raptorq/decoder_core.h"
#include "quendix/src/core/tests/log_capture.h"
#include "quendix/src/core/tracker/tracker_fcp.h"

namespace zq {

// The task's own steps and state, each named as in the task.
struct MDripTaskTestAccess {
  // Each member below is a reference into the given task, so a write through this object changes
  // the task itself. The task must outlive it. `task` is declared first, and the rest bind
  // straight to the members of `t`, so their order does not matter.
  explicit MDripTaskTestAccess(MDripTask& t)
      : task(t),
        pool(t.pool_),
        peer_env_(t.peer_env_),
        now_ms_(t.now_ms_),
        file_info_(t.file_info_),
        tracker_cycle_(t.tracker_cycle_),
        recruit_timer_(t.recruit_timer_),
        data_timer_(t.data_timer_),
        request_count_(t.request_count_),
        request_begin_(t.request_begin_),
        request_end_(t.request_end_),
        next_ask_(t.next_ask_),
        window_(t.window_),
        piece_needs_(t.piece_needs_),
        peak_rate_(t.peak_rate_),
        next_deliver_(t.next_deliver_),
        decoding_(t.decoding_),
        received_bytes_(t.received_bytes_),
        request_time_ms_(t.request_time_ms_),
        last_fire_time_ms_(t.last_fire_time_ms_),
        data_redundancy_(t.data_redundancy_),
        peer_redundancy_(t.peer_redundancy_),
        ready_redundancy_(t.ready_redundancy_) {}

  void SetRedundancy(uint16_t ppc) { task.SetRedundancy(ppc); }
  bool AddCandidate(const DripPeerInfo& entry, bool at_back) {
    return task.AddCandidate(entry, at_back);
  }
  void Recruit() { task.Recruit(); }
  void OnPeerClose(const std::string& host, int32_t code, int32_t old_status) {
    task.OnPeerClose(host, code, old_status);
  }
  void BlockPeer(const std::string& host, int32_t code) { task.BlockPeer(host, code); }
  bool RecycleUnfinishedPeers() { return task.RecycleUnfinishedPeers(); }
  std::vector<std::string> SortPeers() { return task.SortPeers(); }
  void KeepDownloading() { task.KeepDownloading(); }
  int32_t OnPeerPiece(const std::string& host, const DripResponse& r) {
    return task.OnPeerPiece(host, r);
  }
  void DecodeAndDeliver() { task.DecodeAndDeliver(); }
  void Replenish() { task.Replenish(); }
  void ReviewPerformance() { task.ReviewPerformance(); }
  void OnPeerSpeed(const std::string& host, uint64_t rate, uint64_t previous) {
    task.OnPeerSpeed(host, rate, previous);
  }

  MDripTask& task;
  MDripTask::PeerPool& pool;
  DripPeerEnv& peer_env_;
  std::function<uint64_t()>& now_ms_;
  FileInfo& file_info_;
  TrackerCycle& tracker_cycle_;
  EventTimer& recruit_timer_;
  EventTimer& data_timer_;
  uint64_t& request_count_;
  uint32_t& request_begin_;
  uint32_t& request_end_;
  uint32_t& next_ask_;
  uint64_t& window_;
  std::map<uint32_t, uint64_t>& piece_needs_;
  uint64_t& peak_rate_;
  uint32_t& next_deliver_;
  decltype(MDripTask::decoding_)& decoding_;
  uint64_t& received_bytes_;
  uint64_t& request_time_ms_;
  uint64_t& last_fire_time_ms_;
  uint64_t& data_redundancy_;
  uint64_t& peer_redundancy_;
  uint64_t& ready_redundancy_;
};

namespace {

using test::LogCapture;

// The order in which a peer passes through the pool. `Put` relies on it: a prepared peer has been
// applying first, and a downloading one has been both.
enum class Stage { kCandidate, kApplying, kPrepared, kDownloading };

// Member order carries the lifetimes. Destruction runs upwards, so `inner` goes before the task it
// refers to, and the task goes before the peer stats, cycle, config, context and loop it was built
// on or pointed at. Keep new members the task uses above `task`.
struct Harness {
  zq_conn_test::TestLoop loop;
  std::unique_ptr<Context> context = std::make_unique<Context>(loop.base());
  std::shared_ptr<DripConfig> config = std::make_shared<DripConfig>("[T][MDrip]");
  std::unique_ptr<StatsCycle> cycle = std::make_unique<StatsCycle>(context.get(), "[T]", false);
  StatsPeerStats peer_stats{"u"};
  std::unique_ptr<MDripTask> task;
  std::unique_ptr<MDripTaskTestAccess> inner;
  std::vector<int32_t> errors;
  // Virtual time in milliseconds; it moves only when a test changes it. Starting well above zero
  // lets tests set times some hundred milliseconds back without wrapping the unsigned value.
  uint64_t now = 1000000;

  // `setup` runs before the task is built, so the task finds the changed settings from its
  // constructor on. A null `setup` leaves the defaults.
  explicit Harness(std::function<void(DripConfig&)> setup = nullptr) {
    if (setup) setup(*config);
    task = std::make_unique<MDripTask>(context.get(), config, cycle.get(), "[T]");
    inner = std::make_unique<MDripTaskTestAccess>(*task);
    task->peer_stats_ = &peer_stats;
    // The task and its peers read the same clock, so times stamped by one can be compared with
    // times taken by the other. The lambdas capture `this`, so a harness must stay where it was
    // built and not be copied or moved.
    inner->now_ms_ = [this] { return now; };
    inner->peer_env_.now_ms = [this] { return now; };
    task->onErrorCallback_ = [this](int32_t code) { errors.push_back(code); };
  }
  // A chunk holds `piece` x `ppc` bytes. With 100 bytes, pieces of 16 and PPC 4, a chunk is 64
  // bytes and the file has two, the second 36 bytes long. Setting the file fields does not derive
  // the supply limits, hence the call to `SetRedundancy` at the end.
  void SetFile(uint64_t size, uint16_t piece, uint16_t ppc) {
    inner->file_info_.FileIndex = "f";
    inner->file_info_.FileSize = size;
    inner->file_info_.PieceSize = piece;
    inner->file_info_.PPC = ppc;
    inner->SetRedundancy(ppc);
  }
  static DripPeerInfo Info(const std::string& host, uint16_t cppc) {
    DripPeerInfo i;
    i.hostname = host;
    i.cppc = cppc;
    i.tcp_host = "127.0.0.1";
    i.tcp_port = 1;
    return i;
  }
  // Moves a never-started peer through the pool into a stage.
  DripPeer* Put(const std::string& host, uint16_t cppc, Stage stage) {
    // A peer meant to stay a candidate joins at the back, so repeated calls keep their order. One
    // meant for a later stage joins at the front, because `StartNext` takes the front one and
    // older candidates must not be started in its place.
    const bool candidate = stage == Stage::kCandidate;
    EXPECT_TRUE(inner->AddCandidate(Info(host, cppc), candidate));
    // Stops any scheduled recruiting pass, so that peers change stage only when the test says so.
    inner->recruit_timer_.Stop();
    if (candidate) return inner->pool.candidates().back().get();
    DripPeer* p = inner->pool.StartNext(~uint64_t{0});  // the front one: this peer
    EXPECT_EQ(p->peer_info_.hostname, host);
    // The stages build on each other: a downloading peer runs through `Prepare` and then
    // `Download`, so the supply sums move along as the pool itself moves them.
    if (stage != Stage::kApplying) inner->pool.Prepare(host);
    if (stage == Stage::kDownloading) inner->pool.Download(host);
    return p;
  }
  std::vector<std::string> CandidateHosts() const {
    std::vector<std::string> out;
    for (const auto& p : inner->pool.candidates()) out.push_back(p->peer_info_.hostname);
    return out;
  }
  // Reads one failure counter from the JSON the peer stats produce. Broken JSON or a missing key
  // gives -1, which no expectation here uses, so a lost counter fails the test instead of passing
  // as zero.
  int FailedPeers(int category) {
    nlohmann::json j = nlohmann::json::parse(peer_stats.ToJson().payload, nullptr, false);
    if (j.is_discarded()) return -1;
    return j.value("ffp" + std::to_string(category), -1);
  }
};

TEST(MDripTask, RedundancyByPpc) {
  struct Case {
    uint16_t ppc;
    uint64_t data, peer, ready;
  } cases[] = {{10, 1, 3, 1}, {48, 1, 15, 8}, {49, 1, 11, 6}, {32, 1, 1, 1}, {20, 2, 6, 4}};
  // The configured triple for PPC 20 holds the ready, peer and data redundancy in that order, as
  // the last row shows: data 2, peer 6, ready 4. The supplies then become 22, 26 and 24.
  Harness h([](DripConfig& c) { c.m_redundancy[20] = {4, 6, 2}; });
  // Before a PPC is known, all three limits are the largest 64-bit value, so no real supply can
  // reach them and look sufficient.
  EXPECT_EQ(h.task->MinSupply(), ~uint64_t{0});
  EXPECT_EQ(h.task->TargetSupply(), ~uint64_t{0});
  EXPECT_EQ(h.task->ReadySupply(), ~uint64_t{0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ppc);
    h.SetFile(1000, 10, c.ppc);
    EXPECT_EQ(h.inner->data_redundancy_, c.data);
    EXPECT_EQ(h.inner->peer_redundancy_, c.peer);
    EXPECT_EQ(h.inner->ready_redundancy_, c.ready);
    EXPECT_EQ(h.task->MinSupply(), c.ppc + c.data);
    EXPECT_EQ(h.task->TargetSupply(), c.ppc + c.peer);
    EXPECT_EQ(h.task->ReadySupply(), c.ppc + c.ready);
  }
}

TEST(MDripTask, TaskNumbersAndTags) {
  // `a` is built before `b`, and each construction takes the next task number, so the two differ
  // by exactly one. The test compares them relatively because tasks of earlier tests have used up
  // numbers too.
  Harness a, b;
  EXPECT_EQ(b.task->number(), a.task->number() + 1);
  EXPECT_EQ(a.task->tag(), "[T][MDrip " + std::to_string(a.task->number()) + "]");
  LogCapture log;
  a.task->Close();
  EXPECT_GE(log.Find(a.task->tag() + "[PPC-STATS][CLO!] original: 0 applying:0 prepared:0 "
                                     "download:0 cum: 0 sel: 0"),
            0);
  EXPECT_GE(log.Find(a.task->tag() + " is closed"), 0);
}

// A host is known by its name alone: the second entry for "x" has CPPC 3 instead of 2 and is still
// refused. The refusal must also leave no trace, so the total supply and the candidate count are
// compared with their values from before.
TEST(MDripTask, AdmissionRefusesKnownAndBlockedHosts) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> place;
  } cases[] = {
      {"candidate", [](Harness& h) { h.Put("x", 2, Stage::kCandidate); }},
      {"applying", [](Harness& h) { h.Put("x", 2, Stage::kApplying); }},
      {"prepared", [](Harness& h) { h.Put("x", 2, Stage::kPrepared); }},
      {"downloading", [](Harness& h) { h.Put("x", 2, Stage::kDownloading); }},
      {"blocked for now", [](Harness& h) { h.inner->pool.Block("x", 1, true); }},
      {"blocked", [](Harness& h) { h.inner->pool.Block("x", 9, false); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.SetFile(1000, 10, 4);
    c.place(h);
    const uint64_t total = h.task->TotalSupply();
    const size_t candidates = h.inner->pool.candidates().size();
    EXPECT_FALSE(h.inner->AddCandidate(Harness::Info("x", 3), true));
    EXPECT_EQ(h.task->TotalSupply(), total);
    EXPECT_EQ(h.inner->pool.candidates().size(), candidates);
  }
  // The counterpart: an unknown host gets in and adds its CPPC of 3 to the candidate supply.
  // Without it, a pool that refused everybody would pass the loop above.
  Harness h;
  EXPECT_TRUE(h.inner->AddCandidate(Harness::Info("y", 3), true));
  EXPECT_EQ(h.inner->pool.candidate_supply(), 3u);
}

TEST(MDripTask, IsConnectableByTransportOrder) {
  DripPeerInfo zqpm6;
  zqpm6.zqpm6 = "[::1]:1";
  DripPeerInfo zqp;
  zqp.zqp = "127.0.0.1:1";
  DripPeerInfo tcp6;
  tcp6.tcp6_host = "::1";
  tcp6.tcp6_port = 9;
  // With a third argument of 0, the two peers that have just an IPv6 address are refused, while
  // the IPv4 one is accepted from the same list. With 1 or 2 the IPv6 peers pass. That argument is
  // no position in the list: the last call passes 2 with a list of two entries.
  const std::vector<int32_t> zqp_only = {5, 6};
  EXPECT_FALSE(MDripTask::IsConnectable(zqpm6, zqp_only, 0));
  EXPECT_TRUE(MDripTask::IsConnectable(zqpm6, zqp_only, 1));
  EXPECT_TRUE(MDripTask::IsConnectable(zqp, zqp_only, 0));
  EXPECT_FALSE(MDripTask::IsConnectable(tcp6, {1, 2, 9}, 0));
  EXPECT_TRUE(MDripTask::IsConnectable(tcp6, {0, 2}, 2));
}

// The close code picks the failure category, and the category picks the block. Category 3 blocks
// for now, and just when `m_block_defective_peer` is on; category 4 blocks permanently even with
// it off, as code 9 shows; categories 2 and 0 do not block. The failure and the close code are
// counted in all rows.
TEST(MDripTask, BlockPeerByCloseCode) {
  struct Case {
    int32_t code;
    bool mbdp;
    bool temp, perm;
    int category;
  } cases[] = {
      {1, true, true, false, 3},    {2, false, false, false, 3}, {333, true, true, false, 3},
      {9, false, false, true, 4},   {24, true, false, true, 4},  {302, true, false, true, 4},
      {304, true, false, false, 2}, {306, true, false, false, 2}, {0, true, false, false, 0},
      {22, true, false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Harness h([&](DripConfig& cfg) { cfg.m_block_defective_peer = c.mbdp; });
    LogCapture log;
    h.inner->BlockPeer("x", c.code);
    EXPECT_EQ(h.inner->pool.temp_blocked().count("x") == 1, c.temp);
    EXPECT_EQ(h.inner->pool.blocked().count("x") == 1, c.perm);
    EXPECT_EQ(h.FailedPeers(c.category), 1);
    EXPECT_EQ(h.cycle->close_code_count(c.code), 1u);
    const bool temp_log = log.Find("block x temporarily by error " + std::to_string(c.code)) >= 0;
    // The log line follows the category, not the block itself: code 2 with the setting off writes
    // it although the host ends up in neither block list.
    EXPECT_EQ(temp_log, c.category == 3);
    EXPECT_EQ(log.Find("block x permanently by error") >= 0, c.perm);
  }
}

// A prepared peer that closes may become a candidate again, at the back or the front as
// `m_recycle_push_back` says. A host blocked by its close code stays out, whether for now or for
// life. Code 2 shows both outcomes, since it blocks only with `m_block_defective_peer` on; 304
// does not block even then.
TEST(MDripTask, ClosingPreparedPeerIsReadmittedUnlessBlocked) {
  struct Case {
    const char* name;
    int32_t code;
    bool mbdp, mrpb;
    std::vector<std::string> want;
  } cases[] = {
      {"back", 2, false, true, {"c1", "p"}},
      {"front", 2, false, false, {"p", "c1"}},
      {"blocked for now", 2, true, true, {"c1"}},
      {"blocked for life", 9, false, true, {"c1"}},
      {"no block", 304, true, false, {"p", "c1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h([&](DripConfig& cfg) {
      cfg.m_block_defective_peer = c.mbdp;
      cfg.m_recycle_push_back = c.mrpb;
    });
    h.SetFile(1000, 10, 4);
    h.Put("c1", 1, Stage::kCandidate);
    h.Put("p", 3, Stage::kPrepared);
    LogCapture log;
    h.inner->OnPeerClose("p", c.code, kPeerReady);
    EXPECT_EQ(h.CandidateHosts(), c.want);
    EXPECT_EQ(h.inner->pool.prepared_supply(), 0u);
    // "c1" supplies 1 and "p" 3, so the sum is 4 when "p" comes back and 1 when it stays blocked.
    // A recycled peer has to bring its full CPPC with it.
    EXPECT_EQ(h.inner->pool.candidate_supply(), c.want.size() == 2 ? 4u : 1u);
    EXPECT_GE(log.Find("[PPC-STATS][EST- p]"), 0);
  }
}

TEST(MDripTask, ClosingApplyingPeerCountsItsConnectResult) {
  Harness h;
  h.SetFile(1000, 10, 4);
  DripPeer* p = h.Put("a", 2, Stage::kApplying);
  // The peer never dialled, so the test fills in what a connection would have left: the transport
  // used and the connect cost.
  p->transport_id_ = 1;
  p->connect_cost_ = 30;
  LogCapture log;
  // The old status decides the result. A peer that had reached the handshake did connect, so it
  // counts as a TCP success over IPv4 ("tcs4") and not as a failure ("tcf4"), although it closed
  // before it was ready.
  h.inner->OnPeerClose("a", 2, kPeerHandshaking);
  EXPECT_EQ(h.inner->pool.applying_supply(), 0u);
  EXPECT_TRUE(h.inner->pool.applying().empty());
  EXPECT_GE(log.Find("[PPC-STATS][SYN- a]"), 0);
  nlohmann::json j = nlohmann::json::parse(h.peer_stats.ToJson().payload);
  EXPECT_EQ(j["fcp"], 1);
  EXPECT_EQ(j["tcs4"], 1);
  EXPECT_EQ(j["tcf4"], 0);
}

// A peer that connected and closed while handshaking: its device counts a
// success only under "srt" 0, its NAT type counts the connection either way;
// one that never connected fails both.
TEST(MDripTask, ClosingApplyingPeerCountsDeviceAndNatResults) {
  struct Case {
    const char* name;
    int32_t old_status;
    int32_t srt;
    const char* device_key;  // the device entry's counter that rises
    const char* nat_key;     // the NAT entry's counter that rises
  };
  const Case cases[] = {
      {"connected, srt 0", kPeerHandshaking, 0, "xs4", "xs"},
      {"connected, srt 1", kPeerHandshaking, 1, "xf4", "xs"},
      {"never connected", kPeerConnecting, 0, "xf4", "xf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h([&](DripConfig& cfg) {
      cfg.statistics_ready_type = c.srt;
      // The host "box-1" is counted under the device type "box", and its `nt` of 3 under NAT type
      // 3. Both types have to be configured here for the entries read below.
      cfg.didiviv_device_type = {"box"};
      cfg.didiviv_device_nat_v4_type = {3};
    });
    h.SetFile(1000, 10, 4);
    DripPeer* p = h.Put("box-1", 2, Stage::kApplying);
    p->transport_id_ = 5;
    p->peer_info_.nt = 3;
    p->connect_cost_ = 30;
    h.inner->OnPeerClose("box-1", 2, c.old_status);
    nlohmann::json j = nlohmann::json::parse(h.peer_stats.ToJson().payload);
    ASSERT_TRUE(j["info"].is_string()) << j.dump();
    // "info" is a string that holds JSON of its own, so it takes a second parse.
    nlohmann::json info = nlohmann::json::parse(j["info"].get<std::string>());
    const std::string other_nat = std::string(c.nat_key) == "xs" ? "xf" : "xs";
    EXPECT_EQ(info["nat4"]["3"][c.nat_key], 1) << info.dump();
    EXPECT_EQ(info["nat4"]["3"][other_nat], 0) << info.dump();
    // The two kinds of entry treat an untouched counter differently. The NAT entry carries it with
    // value 0, while the device entry leaves the key out, so the device check asks for absence and
    // not for zero.
    const std::string other_device = std::string(c.device_key) == "xs4" ? "xf4" : "xs4";
    EXPECT_EQ(info["devices"][0][c.device_key], 1) << info.dump();
    EXPECT_FALSE(info["devices"][0].contains(other_device)) << info.dump();
  }
}

// Pieces the lost peer still owed must be asked of somebody else, except for chunks already
// delivered. Delivery stands at 2, so chunk 1 is dropped, chunk 2 is needed with 3 pieces, and
// chunk 5 adds the peer's 2 to the 1 already needed, which makes 3.
TEST(MDripTask, ClosingDownloadingPeerLeavesItsChunksAsNeeds) {
  Harness h;
  h.SetFile(100000, 10, 4);
  DripPeer* p = h.Put("d", 3, Stage::kDownloading);
  p->outstanding_chunks_ = {{1, 3}, {2, 3}, {5, 2}};
  h.inner->next_deliver_ = 2;
  h.inner->piece_needs_[5] = 1;
  LogCapture log;
  h.inner->OnPeerClose("d", 0, kPeerReady);
  EXPECT_EQ(h.inner->piece_needs_, (std::map<uint32_t, uint64_t>{{2, 3}, {5, 3}}));
  // Code 0 does not block by itself, as the close code test shows. The block here comes from
  // closing while downloading, and it keeps the host from being admitted again until an accepted
  // request clears the temporary list.
  EXPECT_EQ(h.inner->pool.temp_blocked().count("d"), 1u);
  EXPECT_EQ(h.inner->pool.download_supply(), 0u);
  EXPECT_TRUE(h.inner->pool.downloading().empty());
  EXPECT_GE(log.Find("[PPC-STATS][DLD- d]"), 0);
  EXPECT_FALSE(h.inner->AddCandidate(Harness::Info("d", 3), true));
}

// Having outstanding chunks is what marks a prepared peer as unfinished. "a" still owes one piece,
// so it leaves the prepared set and its host becomes a candidate with the same CPPC of 2. "b" owes
// nothing and stays with its supply of 3.
TEST(MDripTask, RecycleUnfinishedPeersReplacesOnlyThoseWithWork) {
  Harness h;
  h.SetFile(1000, 10, 4);
  h.Put("a", 2, Stage::kPrepared)->outstanding_chunks_[7] = 1;
  h.Put("b", 3, Stage::kPrepared);
  LogCapture log;
  EXPECT_TRUE(h.inner->RecycleUnfinishedPeers());
  EXPECT_EQ(h.inner->pool.prepared().count("a"), 0u);
  EXPECT_EQ(h.inner->pool.prepared().count("b"), 1u);
  EXPECT_EQ(h.inner->pool.prepared_supply(), 3u);
  EXPECT_EQ(h.CandidateHosts(), std::vector<std::string>{"a"});
  EXPECT_EQ(h.inner->pool.candidate_supply(), 2u);
  EXPECT_GE(log.Find("[PPC-STATS][YET- a]"), 0);
}

// Two peers with different measured rates are ordered by rate, even against the handshake: 500
// beats 300 although its handshake took 9 and not 1. When one has no rate yet, or the rates are
// equal, the shorter handshake wins. In the last row that gives b (3), c (4), a (5).
TEST(MDripTask, SortPeersByRateThenHandshake) {
  struct P {
    const char* host;
    uint32_t rate;
    uint64_t handshake;
  };
  struct Case {
    std::vector<P> peers;
    std::vector<std::string> want;
  } cases[] = {
      {{{"a", 300, 1}, {"b", 500, 9}}, {"b", "a"}},
      {{{"a", 0, 30}, {"b", 500, 9}}, {"b", "a"}},
      {{{"a", 0, 5}, {"b", 500, 9}}, {"a", "b"}},
      {{{"a", 200, 5}, {"b", 200, 3}, {"c", 0, 4}}, {"b", "c", "a"}},
  };
  for (const Case& c : cases) {
    Harness h([](DripConfig& cfg) { cfg.peer_rate_smooth_factor = 500; });
    h.SetFile(1000, 10, 4);
    for (const P& p : c.peers) {
      DripPeer* d = h.Put(p.host, 1, Stage::kPrepared);
      d->review_.average_rate = p.rate;
      d->handshake_cost_ = p.handshake;
    }
    LogCapture log;
    EXPECT_EQ(h.inner->SortPeers(), c.want);
    EXPECT_GE(log.Find("[SORT] peer " + c.want[0] + " with handshake"), 0);
  }
}

// While the task is opened, the target is divided by the expected share of successful connects: 5
// / 0.5 = 10, which takes five peers of CPPC 2. Once ready, the plain target of 5 holds, and three
// peers reach it with 6. A ratio that truncates to 0 cannot be divided by and also leaves the
// target unscaled.
TEST(MDripTask, RecruitToTheScaledTarget) {
  struct Case {
    const char* name;
    double csr;
    ChunkTask::Status status;
    size_t started;  // peers of CPPC 2 started from ten candidates
  } cases[] = {
      // PPC 4: target 5.
      {"opened, half succeed", 0.5, ChunkTask::Status::Opened, 5},
      {"ready", 0.5, ChunkTask::Status::Ready, 3},
      {"ratio truncating to 0", 0.005, ChunkTask::Status::Opened, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h([&](DripConfig& cfg) { cfg.connect_success_ratio = c.csr; });
    h.SetFile(1000, 10, 4);
    for (int i = 0; i < 10; ++i) h.Put("c" + std::to_string(i), 2, Stage::kCandidate);
    h.task->status_ = c.status;
    h.inner->Recruit();
    EXPECT_EQ(h.inner->pool.applying().size(), c.started);
    // Starting a peer moves its CPPC from the candidate supply to the applying supply, so the two
    // sums always add up to the 20 put in.
    EXPECT_EQ(h.inner->pool.applying_supply(), 2 * c.started);
    EXPECT_EQ(h.inner->pool.candidate_supply(), 2 * (10 - c.started));
    // Ends the peers that are still applying before the next case builds a new harness.
    h.task->Close();
  }
}

// The pool is empty, so the supply is below the minimum and only the tracker could help. Two
// failures in a row or 100 requests rule that out and raise -12. After a single failure the task
// may ask again, so no error is raised. Only the consecutive failures write the log line.
TEST(MDripTask, RecruitmentGivesUpBelowTheMinimum) {
  struct Case {
    const char* name;
    uint64_t requests, failures;
    ChunkTask::Status status;
    std::vector<int32_t> want;
    bool log;
  } cases[] = {
      {"consecutive failures", 0, 2, ChunkTask::Status::Opened, {-12}, true},
      {"request limit", 100, 0, ChunkTask::Status::Opened, {-12}, false},
      {"may still ask", 0, 1, ChunkTask::Status::Opened, {}, false},
      // A pass scheduled before Close runs after it: the owner hears nothing.
      {"closed", 100, 0, ChunkTask::Status::Closed, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.SetFile(1000, 10, 4);
    h.task->status_ = c.status;
    h.inner->tracker_cycle_.SetCountsForTest(c.requests, c.failures);
    LogCapture log;
    h.inner->Recruit();
    EXPECT_EQ(h.errors, c.want);
    EXPECT_EQ(log.Find("failed to recruit new peer since 2 consecutive failure") >= 0, c.log);
    h.task->status_ = ChunkTask::Status::Closed;
  }
}

// Chunks from the delivery position up to the next one to ask for are in flight, and the window of
// 4 bounds them. At deliver 1, ask 4, three are in flight; room for one is too little gain and the
// pass is skipped. At deliver 2 there is room for two, so [4,5] goes out. At 4 and 6, the room is
// two as well, but the last four chunks fit one window and go out together.
TEST(MDripTask, WindowAsksAheadWithinTheGain) {
  struct Case {
    uint32_t deliver, ask;
    const char* want;  // the log line part, "" for nothing
    uint32_t next_ask;
  } cases[] = {
      {1, 4, "skip keep downloading with decode position: 1 next position: 4", 4},
      {2, 4, "download chunk [4,5]", 6},
      {3, 6, "skip keep downloading", 6},
      {4, 6, "download chunk [6,9]", 10},  // the remaining chunks fit the window
      {8, 8, "download chunk [8,9]", 10},
      {9, 10, "", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deliver);
    Harness h([](DripConfig& cfg) { cfg.m_request_window = 4; });
    h.SetFile(100000, 10, 4);
    h.task->status_ = ChunkTask::Status::Request;
    h.inner->request_begin_ = 0;
    h.inner->request_end_ = 9;
    h.inner->next_deliver_ = c.deliver;
    h.inner->next_ask_ = c.ask;
    LogCapture log;
    h.inner->KeepDownloading();
    if (*c.want != '\0') {
      EXPECT_GE(log.Find(c.want), 0);
    }
    EXPECT_EQ(h.inner->next_ask_, c.next_ask);
    // Marks the task closed directly, without running `Close`, so the harness is not torn down in
    // the middle of a request.
    h.task->status_ = ChunkTask::Status::Closed;
  }
  // A window of 0 is used as 1 and leaves the stored value alone.
  Harness h([](DripConfig& cfg) { cfg.m_request_window = 0; });
  h.SetFile(100000, 10, 4);
  h.task->status_ = ChunkTask::Status::Request;
  h.inner->request_end_ = 9;
  h.inner->next_deliver_ = 1;
  h.inner->next_ask_ = 1;
  h.inner->KeepDownloading();
  EXPECT_EQ(h.inner->next_ask_, 2u);
  EXPECT_EQ(h.inner->window_, 0u);
}

// The arguments are the first chunk and a count. The status is checked first (-2), then the range
// (-3), then a data timer that is still running (-4). Each call here breaks one rule while meeting
// those before it, so a changed order of checks shows up as a different code.
TEST(MDripTask, RequestChecks) {
  Harness h;
  h.SetFile(100, 16, 4);  // two chunks
  LogCapture log;
  EXPECT_EQ(h.task->Request(0, 1), -2);
  h.task->status_ = ChunkTask::Status::Ready;
  EXPECT_EQ(h.task->Request(0, 0), -3);
  EXPECT_EQ(h.task->Request(1, 2), -3);
  EXPECT_GE(log.Find("request chunk [1,2] out of range"), 0);
  // 2 + 0xffffffff - 1 wraps to 0 in 32 bits. A check of the last index alone would take that for
  // a valid chunk, so the first index needs its own check.
  EXPECT_EQ(h.task->Request(2, 0xffffffffu), -3);  // the last index wraps to 0
  h.inner->data_timer_.Start(10000);
  EXPECT_EQ(h.task->Request(0, 2), -4);
  h.inner->data_timer_.Stop();
  // Temporary blocks last for one request: the next accepted request empties the list, and those
  // hosts can be admitted again.
  h.inner->pool.Block("t", 1, true);
  EXPECT_EQ(h.task->Request(0, 2), 0);
  EXPECT_TRUE(h.inner->pool.temp_blocked().empty());
  EXPECT_EQ(h.task->status(), ChunkTask::Status::Request);
  EXPECT_EQ(h.task->Request(0, 2), -2);
  h.task->Close();
}

// The encoding symbols of one chunk, as a seed makes them.
class Encoder {
 public:
  // Pads the chunk with zeros to T x K bytes, since the last chunk of a file may be shorter.
  // Feeding all K source symbols to a decoder solves the block, after which the same core can
  // compute any other symbol, so no separate encoder is needed.
  Encoder(const std::string& chunk, uint16_t t, uint16_t k) : t_(t), k_(k) {
    std::string block = chunk;
    block.resize(static_cast<size_t>(t) * k, '\0');
    core_ = raptorq::CreateDecoderCore(k, block.size());
    std::vector<int32_t> ids(k);
    std::vector<const uint8_t*> syms(k);
    for (int i = 0; i < k; ++i) {
      ids[i] = i;
      syms[i] = reinterpret_cast<const uint8_t*>(block.data()) + static_cast<size_t>(i) * t;
    }
    raptorq::DecodeSymbols(core_, ids.data(), syms.data(), k);
    kp_ = raptorq::FindBlockParams(k)->k_prime;
  }
  // This object owns the core and frees it here, so it must not be copied.
  ~Encoder() { raptorq::FreeDecoderCore(core_); }
  // Symbol at position j of the id sequence: sources, then repair ids.
  std::pair<uint32_t, std::string> At(uint32_t j) {
    // RaptorQ extends a block of K symbols to K' with padding symbols that are known to be zero
    // and are not sent. Ids from K to K' - 1 are therefore skipped: the first K positions are
    // source symbols, and position K maps to id K'.
    const uint32_t id = j < k_ ? j : static_cast<uint32_t>(kp_) + (j - k_);
    std::string s(t_, '\0');
    raptorq::RecoverSymbol(core_, id, reinterpret_cast<uint8_t*>(&s[0]), t_);
    return {id, s};
  }

 private:
  uint16_t t_, k_;
  int kp_ = 0;
  raptorq::DecoderCore* core_ = nullptr;
};

struct Delivery {
  uint32_t index;
  std::string data;
  int32_t ratio;
};

// A task in a running request over a file of `size` bytes, T 16, K 4, with
// one downloading peer "p" over TCP IPv4 and one over IPv6 "q".
struct Intake : Harness {
  std::string file;
  std::vector<Delivery> delivered;
  // What the owner's body callback returns; anything but 0 refuses the chunk.
  int answer = 0;
  int done = 0;

  explicit Intake(size_t size, std::function<void(DripConfig&)> setup = nullptr)
      : Harness(std::move(setup)) {
    // The fixed seed gives the same file bytes in every run, so a failure can be repeated.
    std::mt19937 rng(5);
    for (size_t i = 0; i < size; ++i) file += static_cast<char>(rng());
    SetFile(size, 16, 4);
    Put("p", 3, Stage::kDownloading)->transport_id_ = 1;
    Put("q", 3, Stage::kDownloading)->transport_id_ = 2;
    task->status_ = ChunkTask::Status::Request;
    inner->request_begin_ = 0;
    // The end of the request is inclusive, hence the minus one here and the plus one for the
    // count.
    inner->request_end_ = inner->file_info_.ComputeChunkCount() - 1;
    inner->request_count_ = inner->request_end_ + 1;
    inner->request_time_ms_ = now - 10;
    // The chunk is recorded before the answer goes back, so `delivered` also lists chunks the
    // owner refused. A chunk refused once and then accepted appears twice.
    task->onTagBodyCallback_ = [this](uint32_t i, std::string& d, int32_t r) {
      delivered.push_back({i, d, r});
      return answer;
    };
    task->onDoneCallback_ = [this] { ++done; };
  }
  // 64 is T x K, 16 x 4. For the last chunk `substr` stops at the end of the file, so the result
  // may be shorter.
  std::string Chunk(uint32_t index) const {
    return file.substr(static_cast<size_t>(index) * 64, 64);
  }
  void Piece(const std::string& host, uint32_t index, uint32_t id, const std::string& data,
             uint32_t hash) {
    DripResponse r;
    r.ChunkIndex = index;
    r.ChunkHash = hash;
    r.PieceEsid = id;
    r.PieceSize = static_cast<uint16_t>(data.size());
    // The response only points into `data`, which has to stay alive until `OnPeerPiece` returns.
    // That call answers 0 even for pieces the task drops, so tests must look at the waste and the
    // decoding state to learn what became of a piece.
    r.PieceData = reinterpret_cast<const uint8_t*>(data.data());
    EXPECT_EQ(inner->OnPeerPiece(host, r), 0);
  }
  // Positions [from, to) of the chunk's id sequence, from host.
  void Pieces(const std::string& host, uint32_t index, uint32_t from, uint32_t to) {
    const std::string chunk = Chunk(index);
    Encoder e(chunk, 16, 4);
    // The hash covers the chunk's real bytes, while the symbols come from the padded block. For a
    // short last chunk the task must cut the padding off before its own hash can match.
    const uint32_t hash = XXH32(chunk.data(), chunk.size(), 0);
    for (uint32_t j = from; j < to; ++j) {
      auto [id, s] = e.At(j);
      Piece(host, index, id, s, hash);
    }
  }
};

TEST(MDripTask, DecodesInOrderCutsTheLastChunkAndCountsWaste) {
  Intake in(100);  // two chunks: 64 and 36 bytes
  // Chunk 1 completes first: nothing is delivered before chunk 0.
  in.Pieces("p", 1, 0, 2);
  // Chunk 1 gets its pieces from two peers, positions 0 and 1 from "p" and 2 and 3 from "q":
  // decoding collects by chunk and not by peer.
  in.Pieces("q", 1, 2, 4);
  in.inner->DecodeAndDeliver();
  EXPECT_TRUE(in.delivered.empty());
  // Chunk 0 from PPC + 2 pieces: 2 x PieceSize of waste.
  in.Pieces("p", 0, 0, 3);
  in.Pieces("q", 0, 3, 6);
  in.inner->DecodeAndDeliver();
  ASSERT_EQ(in.delivered.size(), 2u);
  EXPECT_EQ(in.delivered[0].index, 0u);
  EXPECT_EQ(in.delivered[0].data, in.Chunk(0));
  // Six pieces for a chunk that needs four are 50 per cent more than necessary.
  EXPECT_EQ(in.delivered[0].ratio, 50);
  EXPECT_EQ(in.delivered[1].index, 1u);
  EXPECT_EQ(in.delivered[1].data.size(), 36u);
  EXPECT_EQ(in.delivered[1].data, in.file.substr(64));
  // Waste has two sources: two surplus pieces of chunk 0 (32 bytes) and the padding of the last
  // chunk (28 bytes), 60 in all. The late piece further down adds another 16.
  EXPECT_EQ(in.cycle->waste_total(1), 2u * 16 + (64 - 36));
  EXPECT_EQ(in.done, 1);
  EXPECT_EQ(in.task->status(), ChunkTask::Status::Ready);
  // Finished peers go back to prepared for the next request.
  EXPECT_EQ(in.inner->pool.prepared().size(), 2u);
  // Both peers return with their CPPC of 3, which moves 6 from the download supply to the prepared
  // supply.
  EXPECT_EQ(in.inner->pool.prepared_supply(), 6u);
  EXPECT_EQ(in.inner->pool.download_supply(), 0u);
  EXPECT_FALSE(in.inner->data_timer_.IsActive());
  // A late piece after the request is waste.
  in.Pieces("p", 0, 6, 7);
  EXPECT_EQ(in.cycle->waste_total(1), 2u * 16 + (64 - 36) + 16);
}

TEST(MDripTask, WholeLastChunkAndOwnerRefusal) {
  Intake in(128);
  in.answer = 1;
  in.Pieces("p", 0, 0, 4);
  in.inner->DecodeAndDeliver();
  ASSERT_EQ(in.delivered.size(), 1u);
  // A refusal must not lose the chunk: the delivery position stays, and so does the decoding
  // entry. The next pass offers chunk 0 again before chunk 1, which makes three recorded
  // deliveries for two chunks.
  EXPECT_EQ(in.inner->next_deliver_, 0u);  // kept for the next pass
  EXPECT_EQ(in.inner->decoding_.count(0), 1u);
  in.answer = 0;
  in.Pieces("p", 1, 0, 4);
  // With an elapsed time of zero the rate cannot be computed by division, so the log must show 0.
  in.inner->request_time_ms_ = in.now;  // no time has passed: the rate prints 0
  LogCapture log;
  in.inner->DecodeAndDeliver();
  EXPECT_GE(log.Find("finish  128 bytes in 0 ms with rate 0 KBPS and waste 0\xe2\x80\xb0"), 0);
  ASSERT_EQ(in.delivered.size(), 3u);
  EXPECT_EQ(in.delivered[2].data.size(), 64u);
  EXPECT_EQ(in.delivered[2].data, in.file.substr(64));
}

TEST(MDripTask, DecodeFailureAsksOneMoreSymbolUntilTheLimit) {
  Intake in(128, [](DripConfig& cfg) { cfg.chunk_decode_fail_limit = 3; });
  in.Put("spare", 2, Stage::kPrepared);
  // Repeated symbol ids never solve the block.
  const std::string chunk = in.Chunk(0);
  const uint32_t hash = XXH32(chunk.data(), chunk.size(), 0);
  const std::string same(16, 'x');
  // Four pieces are enough when they are the four source symbols, as the tests above show. Here
  // all carry id 0, so the chunk is not complete, and below the minimum supply the task neither
  // tries to solve it nor asks for more.
  for (int i = 0; i < 4; ++i) in.Piece("p", 0, 0, same, hash);
  LogCapture log;
  in.inner->DecodeAndDeliver();  // below MinSupply: waits
  EXPECT_TRUE(in.inner->piece_needs_.empty());
  in.Piece("p", 0, 0, same, hash);
  in.Piece("p", 0, 0, same, hash);  // PPC + 2
  in.inner->DecodeAndDeliver();
  EXPECT_EQ(in.inner->piece_needs_, (std::map<uint32_t, uint64_t>{{0, 1}}));
  EXPECT_GE(log.Find("request 1 more symbol for chunk 0 due to decode failure"), 0);
  // The need recorded by the failed decode is served by the prepared "spare", which starts
  // downloading. The need must be gone afterwards, or the same symbol would be asked for twice.
  in.inner->Replenish();
  EXPECT_TRUE(in.inner->piece_needs_.empty());
  EXPECT_EQ(in.inner->pool.downloading().count("spare"), 1u);
  EXPECT_GE(log.Find("[PPC-STATS][REP+ spare]"), 0);
  EXPECT_TRUE(in.errors.empty());
  // The seventh piece is PPC + 3 and reaches the configured limit of 3 extra symbols, so the next
  // failure is raised as -9 instead of asking for yet another symbol.
  in.Piece("p", 0, 0, same, hash);  // PPC + 3
  in.inner->DecodeAndDeliver();
  EXPECT_EQ(in.errors, std::vector<int32_t>{-9});
  EXPECT_GE(log.Find("failed to decode chunk 0 with 7 symbols"), 0);
  EXPECT_EQ(in.inner->decoding_.count(0), 1u);
}

TEST(MDripTask, ChunkHashMismatchKeepsTheEntry) {
  Intake in(128);
  const std::string chunk = in.Chunk(0);
  Encoder e(chunk, 16, 4);
  for (uint32_t j = 0; j < 4; ++j) {
    auto [id, s] = e.At(j);
    // The symbols are right and the block solves; only the announced hash is wrong. The mismatch
    // therefore shows after decoding, as -51, and the chunk must not reach the owner.
    in.Piece("p", 0, id, s, 12345);
  }
  in.inner->DecodeAndDeliver();
  EXPECT_EQ(in.errors, std::vector<int32_t>{-51});
  EXPECT_TRUE(in.delivered.empty());
  EXPECT_EQ(in.inner->decoding_.count(0), 1u);
}

TEST(MDripTask, PiecesOutsideTheRequestAreWaste) {
  Intake in(128);
  in.inner->request_end_ = 0;
  in.Pieces("p", 1, 0, 1);   // beyond the request
  in.Pieces("zz", 0, 0, 1);  // not a downloading peer: dropped quietly
  // Only the piece for chunk 1 counts as waste. The one from the unknown host does not, though
  // both are in the received bytes: 2 x 16 = 32.
  EXPECT_EQ(in.cycle->waste_total(1), 16u);
  EXPECT_TRUE(in.inner->decoding_.empty());
  EXPECT_EQ(in.inner->received_bytes_, 32u);
}

TEST(MDripTask, ReplenishGroupsRunsAndSplitsByCppc) {
  Intake in(100000);
  in.Put("best", 2, Stage::kPrepared)->handshake_cost_ = 1;
  in.Put("next", 2, Stage::kPrepared)->handshake_cost_ = 9;
  // One peer can supply at most its CPPC of different symbols per chunk. "best" goes first for its
  // shorter handshake and takes 2 of each 3, leaving 1 for chunks 3, 4 and 9; chunk 5 is served in
  // full. The second pass gives the rest to "next".
  in.inner->piece_needs_ = {{3, 3}, {4, 3}, {5, 1}, {9, 3}};
  in.inner->Replenish();
  // "best" took two of each 3 and the lone 1.
  EXPECT_EQ(in.inner->piece_needs_, (std::map<uint32_t, uint64_t>{{3, 1}, {4, 1}, {9, 1}}));
  EXPECT_EQ(in.inner->pool.downloading().count("best"), 1u);
  in.inner->Replenish();
  EXPECT_TRUE(in.inner->piece_needs_.empty());
  EXPECT_EQ(in.inner->pool.downloading().count("next"), 1u);
  EXPECT_EQ(in.inner->pool.prepared_supply(), 0u);
  // "p" and "q" supply 3 each, "best" and "next" 2 each: 10.
  EXPECT_EQ(in.inner->pool.download_supply(), 10u);
}

// The task's supply limits and chunk size rest on its PPC of 4, so a tracker result with 8 cannot
// be used. The error must come before admission, which is why the peer in the same result does not
// become a candidate.
TEST(MDripTask, TrackerPpcChangeRaisesMinusOneAndAdmitsNobody) {
  Harness h;
  h.SetFile(1000, 10, 4);
  h.task->status_ = ChunkTask::Status::Opened;
  h.task->tracker_ = std::make_unique<TrackerFCP>(h.context->tracker_manager_.get(), "[T]");
  h.task->tracker_->result_.fSize = 1000;
  h.task->tracker_->result_.pSize = 10;
  h.task->tracker_->result_.ppc = 8;
  h.task->tracker_->result_.peerList.push_back(Harness::Info("n", 4));
  LogCapture log;
  h.task->OnTrackerResult(0);
  EXPECT_EQ(h.errors, std::vector<int32_t>{-1});
  EXPECT_GE(log.Find("ppc inconsistency 4 vs 8"), 0);
  EXPECT_TRUE(h.inner->pool.candidates().empty());
  EXPECT_EQ(h.task->tracker_, nullptr);
  h.loop.RunFor(5);  // the finished tracker goes on the next turn
}

// The two reviews in virtual time: a request 1 s old with 1.1 MB received
// (task rate 1.1 MB/s), PPC 10 (MinSupply 11), so a CPPC 4 peer's fair
// share is 4 x 1100000 / 11 x 75 / 100 = 300000.
struct Review : Harness {
  explicit Review(bool by_event, std::function<void(DripConfig&)> more = nullptr)
      : Harness([&](DripConfig& c) {
          c.m_performance_review_event_enable = by_event;
          if (more) more(c);
        }) {
    SetFile(10000000, 1000, 10);
    task->status_ = ChunkTask::Status::Request;
    inner->request_end_ = 1000;
    inner->request_time_ms_ = now - 1000;
    inner->received_bytes_ = 1100000;
  }
  // Runs before the base class destroys its members, so the task is already marked closed when it
  // goes.
  ~Review() { task->status_ = ChunkTask::Status::Closed; }
  // A downloading peer whose requests went out 500 ms ago.
  DripPeer* Loader(const std::string& host, uint32_t head) {
    DripPeer* p = Put(host, 4, Stage::kDownloading);
    p->outstanding_chunks_[head] = 4;
    // Turning the clock back makes the peer stamp its request as sent 500 ms ago. The clock is
    // then restored, because the harness's other times are relative to it.
    now -= 500;
    p->OnRequestTimer();
    now += 500;
    return p;
  }
};

// A pass fires at most `low_speed_fire_peers` super-low peers, the first ones in order, and none
// when no prepared peer could take over. A head far from the delivery position does not protect a
// peer here, unlike in the per-sample review.
TEST(MDripTask, PeriodicReview) {
  struct Case {
    const char* name;
    int lsfp;
    bool spare;
    std::vector<std::pair<const char*, uint32_t>> loaders;  // host, head; all sampled at 0 B/s
    std::vector<std::string> fired;
    const char* log;
  } cases[] = {
      {"first of two super-low", 1, true, {{"a", 0}, {"b", 0}}, {"a"},
       "fire super low! a with speed 0 and duration 100"},
      {"both", 2, true, {{"a", 0}, {"b", 0}}, {"a", "b"}, "fire super low! b"},
      {"far head still super-low", 1, true, {{"c", 50}}, {"c"}, "fire super low! c"},
      {"nobody to take over", 1, false, {{"a", 0}}, {},
       "failed to do performance review as no peer ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Review r(false, [&](DripConfig& cfg) { cfg.low_speed_fire_peers = c.lsfp; });
    if (c.spare) r.Put("spare", 4, Stage::kPrepared);
    std::vector<DripPeer*> peers;
    for (const auto& [host, head] : c.loaders) peers.push_back(r.Loader(host, head));
    r.now += 100;
    // Nothing has arrived from these peers, so the sample taken after 100 ms gives a rate of 0.
    for (DripPeer* p : peers) p->SampleRate();
    LogCapture log;
    r.inner->ReviewPerformance();
    for (const std::string& host : c.fired) {
      EXPECT_EQ(r.inner->pool.downloading().count(host), 0u) << host;
      EXPECT_EQ(r.inner->pool.temp_blocked().count(host), 1u) << host;
    }
    EXPECT_EQ(r.inner->pool.downloading().size(), c.loaders.size() - c.fired.size());
    EXPECT_GE(log.Find(c.log), 0) << c.log;
    // Without a spare the review stops before it records a peak rate, which is why the value stays
    // 0.
    EXPECT_EQ(r.inner->peak_rate_, c.spare ? 1000000u : 0u);  // 1.1 MB in 1.1 s
    EXPECT_EQ(r.FailedPeers(1), static_cast<int>(c.fired.size()));
    if (!c.fired.empty() && c.loaders[0].second == 0) {
      // Each fired peer leaves its 4 outstanding pieces of chunk 0 as needs, so firing both makes
      // 8.
      EXPECT_EQ(r.inner->piece_needs_[0], 4u * c.fired.size());
    }
  }
}

// A sample passes through a chain of reasons to keep the peer, and the first one that holds ends
// the review and names itself in the log. A peer is fired only when none holds, a prepared peer
// can take over and the last fire is long enough ago.
TEST(MDripTask, PerSampleReview) {
  struct Case {
    const char* name;
    uint64_t rate, previous;
    std::function<void(Review&, DripPeer*)> tweak;
    bool fired;
    const char* log;
  } cases[] = {
      {"zero boot", 1000, 0,
       [](Review& r, DripPeer*) {
         // With no byte received by the whole task yet, a slow sample says nothing about this peer
         // in particular.
         r.inner->received_bytes_ = 0;
         r.inner->request_time_ms_ = r.now - 300;
       },
       false, "[Speed] skip zero-boot peer a with speed 1000/0"},
      {"completed", 1000, 0, [](Review&, DripPeer* p) { p->outstanding_chunks_.clear(); }, false,
       "[Speed] skip completed peer a with speed 1000/0"},
      {"not urgent", 1000, 0,
       [](Review&, DripPeer* p) {
         // Delivery stands at chunk 0 and the peer's first outstanding chunk is 2, so the peer
         // does not hold up delivery at the moment.
         p->outstanding_chunks_.clear();
         p->outstanding_chunks_[2] = 4;
       },
       false, "[Speed] skip no-urgent peer a with speed 1000/0 head 2/0"},
      {"under rtt", 1000, 0,
       [](Review& r, DripPeer* p) {
         // The request is 200 ms old and the handshake took 250, so an answer could hardly have
         // arrived yet.
         p->handshake_cost_ = 250;
         p->last_request_time_ = r.now - 200;
       },
       false, "[Speed] skip under-rtt peer a with speed 1000/0 head 0/0 duration 200/250"},
      {"high rate", 500000, 0, nullptr, false, "[Speed] skip high-rate peer a with speed 500000/0"},
      {"ascending after slow start", 60000, 50000, nullptr, false,
       "[Speed] skip ascending peer a with speed 60000/50000"},
      {"any rate above lo ascends in the slow start", 60000, 90000,
       [](Review& r, DripPeer* p) { p->last_request_time_ = r.now - 299; }, false,
       "[Speed] skip ascending peer a"},
      {"competing", 400000, 450000, nullptr, false,
       "[Speed] skip competing peer a with speed 400000/450000 head 0/0 duration 500/-1 thresh "
       "300000/1100000"},
      {"descending below share", 60000, 90000, nullptr, true,
       "[Speed] fire deficient peer a with speed 60000/90000"},
      {"nobody to take over", 1000, 0,
       [](Review& r, DripPeer*) { r.inner->pool.TakePrepared("spare"); },
       false, "thresh 300000/1100000as no peer prepared"},
      {"fired too recently", 1000, 0,
       [](Review& r, DripPeer*) { r.inner->last_fire_time_ms_ = r.now - 150; }, false,
       "latest fired 150ms ago"},
      {"a fire long enough ago", 1000, 0,
       [](Review& r, DripPeer*) { r.inner->last_fire_time_ms_ = r.now - 200; }, true,
       "[Speed] fire deficient peer a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Review r(true);
    r.Put("spare", 4, Stage::kPrepared);
    DripPeer* p = r.Loader("a", 0);
    if (c.tweak) c.tweak(r, p);
    LogCapture log;
    r.inner->OnPeerSpeed("a", c.rate, c.previous);
    EXPECT_EQ(r.inner->pool.downloading().count("a") == 0, c.fired);
    EXPECT_GE(log.Find(c.log), 0) << c.log;
    if (c.fired) {
      // A fire has to stamp its time, since the pause before the next one is measured from it.
      EXPECT_EQ(r.inner->last_fire_time_ms_, r.now);
      EXPECT_EQ(r.FailedPeers(1), 1);
      EXPECT_EQ(r.inner->piece_needs_[0], 4u);
    }
  }
  // Outside a request, or with the periodic review chosen, samples do nothing.
  Review off(false);
  off.Put("spare", 4, Stage::kPrepared);
  off.Loader("a", 0);
  off.inner->OnPeerSpeed("a", 1, 0);
  EXPECT_EQ(off.inner->pool.downloading().count("a"), 1u);
}

}  // namespace
}  // namespace zq
