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
namespace {

using test::LogCapture;

enum class Stage { kCandidate, kApplying, kPrepared, kDownloading };

struct Harness {
  zq_conn_test::TestLoop loop;
  std::unique_ptr<Context> context = std::make_unique<Context>(loop.base());
  std::shared_ptr<DripConfig> config = std::make_shared<DripConfig>("[T][MDrip]");
  std::unique_ptr<StatsCycle> cycle = std::make_unique<StatsCycle>(context.get(), "[T]", false);
  StatsPeerStats peer_stats{"u"};
  std::unique_ptr<MDripTask> task;
  std::vector<int32_t> errors;
  uint64_t now = 1000000;

  explicit Harness(std::function<void(DripConfig&)> setup = nullptr) {
    if (setup) setup(*config);
    task = std::make_unique<MDripTask>(context.get(), config, cycle.get(), "[T]");
    task->peer_stats_ = &peer_stats;
    task->now_ms_ = [this] { return now; };
    task->peer_env_.now_ms = [this] { return now; };
    task->onErrorCallback_ = [this](int32_t code) { errors.push_back(code); };
  }
  void SetFile(uint64_t size, uint16_t piece, uint16_t ppc) {
    task->file_info_.FileIndex = "f";
    task->file_info_.FileSize = size;
    task->file_info_.PieceSize = piece;
    task->file_info_.PPC = ppc;
    task->SetRedundancy(ppc);
  }
  static DripPeerInfo Info(const std::string& host, uint16_t cppc) {
    DripPeerInfo i;
    i.hostname = host;
    i.cppc = cppc;
    i.tcp_host = "127.0.0.1";
    i.tcp_port = 1;
    return i;
  }
  // Puts a never-started peer straight into a stage with its supply.
  DripPeer* Put(const std::string& host, uint16_t cppc, Stage stage) {
    EXPECT_TRUE(task->AddCandidate(Info(host, cppc), true));
    if (stage == Stage::kCandidate) return task->candidates_.back().get();
    std::unique_ptr<DripPeer> p = std::move(task->candidates_.back());
    task->candidates_.pop_back();
    task->candidate_supply_ -= cppc;
    DripPeer* raw = p.get();
    switch (stage) {
      case Stage::kApplying:
        task->applying_[host] = std::move(p);
        task->applying_supply_ += cppc;
        break;
      case Stage::kPrepared:
        task->prepared_[host] = std::move(p);
        task->prepared_supply_ += cppc;
        break;
      default:
        task->downloading_[host] = std::move(p);
        task->download_supply_ += cppc;
        break;
    }
    task->recruit_timer_.Stop();
    return raw;
  }
  std::vector<std::string> CandidateHosts() const {
    std::vector<std::string> out;
    for (const auto& p : task->candidates_) out.push_back(p->peer_info_.hostname);
    return out;
  }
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
  Harness h([](DripConfig& c) { c.m_redundancy[20] = {4, 6, 2}; });
  EXPECT_EQ(h.task->MinSupply(), ~uint64_t{0});
  EXPECT_EQ(h.task->TargetSupply(), ~uint64_t{0});
  EXPECT_EQ(h.task->ReadySupply(), ~uint64_t{0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ppc);
    h.SetFile(1000, 10, c.ppc);
    EXPECT_EQ(h.task->data_redundancy_, c.data);
    EXPECT_EQ(h.task->peer_redundancy_, c.peer);
    EXPECT_EQ(h.task->ready_redundancy_, c.ready);
    EXPECT_EQ(h.task->MinSupply(), c.ppc + c.data);
    EXPECT_EQ(h.task->TargetSupply(), c.ppc + c.peer);
    EXPECT_EQ(h.task->ReadySupply(), c.ppc + c.ready);
  }
}

TEST(MDripTask, TaskNumbersAndTags) {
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

TEST(MDripTask, AdmissionRefusesKnownAndBlockedHosts) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> place;
  } cases[] = {
      {"candidate", [](Harness& h) { h.Put("x", 2, Stage::kCandidate); }},
      {"applying", [](Harness& h) { h.Put("x", 2, Stage::kApplying); }},
      {"prepared", [](Harness& h) { h.Put("x", 2, Stage::kPrepared); }},
      {"downloading", [](Harness& h) { h.Put("x", 2, Stage::kDownloading); }},
      {"blocked for now", [](Harness& h) { h.task->temp_blocked_.insert("x"); }},
      {"blocked", [](Harness& h) { h.task->blocked_.insert("x"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.SetFile(1000, 10, 4);
    c.place(h);
    const uint64_t total = h.task->TotalSupply();
    const size_t candidates = h.task->candidates_.size();
    EXPECT_FALSE(h.task->AddCandidate(Harness::Info("x", 3), true));
    EXPECT_EQ(h.task->TotalSupply(), total);
    EXPECT_EQ(h.task->candidates_.size(), candidates);
  }
  Harness h;
  EXPECT_TRUE(h.task->AddCandidate(Harness::Info("y", 3), true));
  EXPECT_EQ(h.task->candidate_supply_, 3u);
}

TEST(MDripTask, IsConnectableByTransportOrder) {
  DripPeerInfo zqpm6;
  zqpm6.zqpm6 = "[::1]:1";
  DripPeerInfo zqp;
  zqp.zqp = "127.0.0.1:1";
  DripPeerInfo tcp6;
  tcp6.tcp6_host = "::1";
  tcp6.tcp6_port = 9;
  const std::vector<int32_t> zqp_only = {5, 6};
  EXPECT_FALSE(MDripTask::IsConnectable(zqpm6, zqp_only, 0));
  EXPECT_TRUE(MDripTask::IsConnectable(zqpm6, zqp_only, 1));
  EXPECT_TRUE(MDripTask::IsConnectable(zqp, zqp_only, 0));
  EXPECT_FALSE(MDripTask::IsConnectable(tcp6, {1, 2, 9}, 0));
  EXPECT_TRUE(MDripTask::IsConnectable(tcp6, {0, 2}, 2));
}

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
    h.task->BlockPeer("x", c.code);
    EXPECT_EQ(h.task->temp_blocked_.count("x") == 1, c.temp);
    EXPECT_EQ(h.task->blocked_.count("x") == 1, c.perm);
    EXPECT_EQ(h.FailedPeers(c.category), 1);
    EXPECT_EQ(h.cycle->close_code_count(c.code), 1u);
    const bool temp_log = log.Find("block x temporarily by error " + std::to_string(c.code)) >= 0;
    EXPECT_EQ(temp_log, c.category == 3);
    EXPECT_EQ(log.Find("block x permanently by error") >= 0, c.perm);
  }
}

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
    h.task->OnPeerClose("p", c.code, kPeerReady);
    EXPECT_EQ(h.CandidateHosts(), c.want);
    EXPECT_EQ(h.task->prepared_supply_, 0u);
    EXPECT_EQ(h.task->candidate_supply_, c.want.size() == 2 ? 4u : 1u);
    EXPECT_GE(log.Find("[PPC-STATS][EST- p]"), 0);
  }
}

TEST(MDripTask, ClosingApplyingPeerCountsItsConnectResult) {
  Harness h;
  h.SetFile(1000, 10, 4);
  DripPeer* p = h.Put("a", 2, Stage::kApplying);
  p->transport_id_ = 1;
  p->connect_cost_ = 30;
  LogCapture log;
  h.task->OnPeerClose("a", 2, kPeerHandshaking);
  EXPECT_EQ(h.task->applying_supply_, 0u);
  EXPECT_TRUE(h.task->applying_.empty());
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
      cfg.didiviv_device_type = {"box"};
      cfg.didiviv_device_nat_v4_type = {3};
    });
    h.SetFile(1000, 10, 4);
    DripPeer* p = h.Put("box-1", 2, Stage::kApplying);
    p->transport_id_ = 5;
    p->peer_info_.nt = 3;
    p->connect_cost_ = 30;
    h.task->OnPeerClose("box-1", 2, c.old_status);
    nlohmann::json j = nlohmann::json::parse(h.peer_stats.ToJson().payload);
    ASSERT_TRUE(j["info"].is_string()) << j.dump();
    nlohmann::json info = nlohmann::json::parse(j["info"].get<std::string>());
    const std::string other_nat = std::string(c.nat_key) == "xs" ? "xf" : "xs";
    EXPECT_EQ(info["nat4"]["3"][c.nat_key], 1) << info.dump();
    EXPECT_EQ(info["nat4"]["3"][other_nat], 0) << info.dump();
    const std::string other_device = std::string(c.device_key) == "xs4" ? "xf4" : "xs4";
    EXPECT_EQ(info["devices"][0][c.device_key], 1) << info.dump();
    EXPECT_FALSE(info["devices"][0].contains(other_device)) << info.dump();
  }
}

TEST(MDripTask, ClosingDownloadingPeerLeavesItsChunksAsNeeds) {
  Harness h;
  h.SetFile(100000, 10, 4);
  DripPeer* p = h.Put("d", 3, Stage::kDownloading);
  p->outstanding_chunks_ = {{1, 3}, {2, 3}, {5, 2}};
  h.task->next_deliver_ = 2;
  h.task->piece_needs_[5] = 1;
  LogCapture log;
  h.task->OnPeerClose("d", 0, kPeerReady);
  EXPECT_EQ(h.task->piece_needs_, (std::map<uint32_t, uint64_t>{{2, 3}, {5, 3}}));
  EXPECT_EQ(h.task->temp_blocked_.count("d"), 1u);
  EXPECT_EQ(h.task->download_supply_, 0u);
  EXPECT_TRUE(h.task->downloading_.empty());
  EXPECT_GE(log.Find("[PPC-STATS][DLD- d]"), 0);
  EXPECT_FALSE(h.task->AddCandidate(Harness::Info("d", 3), true));
}

TEST(MDripTask, RecycleUnfinishedPeersReplacesOnlyThoseWithWork) {
  Harness h;
  h.SetFile(1000, 10, 4);
  h.Put("a", 2, Stage::kPrepared)->outstanding_chunks_[7] = 1;
  h.Put("b", 3, Stage::kPrepared);
  LogCapture log;
  EXPECT_TRUE(h.task->RecycleUnfinishedPeers());
  EXPECT_EQ(h.task->prepared_.count("a"), 0u);
  EXPECT_EQ(h.task->prepared_.count("b"), 1u);
  EXPECT_EQ(h.task->prepared_supply_, 3u);
  EXPECT_EQ(h.CandidateHosts(), std::vector<std::string>{"a"});
  EXPECT_EQ(h.task->candidate_supply_, 2u);
  EXPECT_GE(log.Find("[PPC-STATS][YET- a]"), 0);
}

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
    EXPECT_EQ(h.task->SortPeers(), c.want);
    EXPECT_GE(log.Find("[SORT] peer " + c.want[0] + " with handshake"), 0);
  }
}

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
    h.task->Recruit();
    EXPECT_EQ(h.task->applying_.size(), c.started);
    EXPECT_EQ(h.task->applying_supply_, 2 * c.started);
    EXPECT_EQ(h.task->candidate_supply_, 2 * (10 - c.started));
    h.task->Close();
  }
}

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
    h.task->tracker_cycle_.SetCountsForTest(c.requests, c.failures);
    LogCapture log;
    h.task->Recruit();
    EXPECT_EQ(h.errors, c.want);
    EXPECT_EQ(log.Find("failed to recruit new peer since 2 consecutive failure") >= 0, c.log);
    h.task->status_ = ChunkTask::Status::Closed;
  }
}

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
    h.task->request_begin_ = 0;
    h.task->request_end_ = 9;
    h.task->next_deliver_ = c.deliver;
    h.task->next_ask_ = c.ask;
    LogCapture log;
    h.task->KeepDownloading();
    if (*c.want != '\0') {
      EXPECT_GE(log.Find(c.want), 0);
    }
    EXPECT_EQ(h.task->next_ask_, c.next_ask);
    h.task->status_ = ChunkTask::Status::Closed;
  }
  // A window of 0 is used as 1 and leaves the stored value alone.
  Harness h([](DripConfig& cfg) { cfg.m_request_window = 0; });
  h.SetFile(100000, 10, 4);
  h.task->status_ = ChunkTask::Status::Request;
  h.task->request_end_ = 9;
  h.task->next_deliver_ = 1;
  h.task->next_ask_ = 1;
  h.task->KeepDownloading();
  EXPECT_EQ(h.task->next_ask_, 2u);
  EXPECT_EQ(h.task->window_, 0u);
}

TEST(MDripTask, RequestChecks) {
  Harness h;
  h.SetFile(100, 16, 4);  // two chunks
  LogCapture log;
  EXPECT_EQ(h.task->Request(0, 1), -2);
  h.task->status_ = ChunkTask::Status::Ready;
  EXPECT_EQ(h.task->Request(0, 0), -3);
  EXPECT_EQ(h.task->Request(1, 2), -3);
  EXPECT_GE(log.Find("request chunk [1,2] out of range"), 0);
  EXPECT_EQ(h.task->Request(2, 0xffffffffu), -3);  // the last index wraps to 0
  h.task->data_timer_.Start(10000);
  EXPECT_EQ(h.task->Request(0, 2), -4);
  h.task->data_timer_.Stop();
  h.task->temp_blocked_.insert("t");
  EXPECT_EQ(h.task->Request(0, 2), 0);
  EXPECT_TRUE(h.task->temp_blocked_.empty());
  EXPECT_EQ(h.task->status(), ChunkTask::Status::Request);
  EXPECT_EQ(h.task->Request(0, 2), -2);
  h.task->Close();
}

// The encoding symbols of one chunk, as a seed makes them.
class Encoder {
 public:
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
  ~Encoder() { raptorq::FreeDecoderCore(core_); }
  // Symbol at position j of the id sequence: sources, then repair ids.
  std::pair<uint32_t, std::string> At(uint32_t j) {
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
  int answer = 0;
  int done = 0;

  explicit Intake(size_t size, std::function<void(DripConfig&)> setup = nullptr)
      : Harness(std::move(setup)) {
    std::mt19937 rng(5);
    for (size_t i = 0; i < size; ++i) file += static_cast<char>(rng());
    SetFile(size, 16, 4);
    Put("p", 3, Stage::kDownloading)->transport_id_ = 1;
    Put("q", 3, Stage::kDownloading)->transport_id_ = 2;
    task->status_ = ChunkTask::Status::Request;
    task->request_begin_ = 0;
    task->request_end_ = task->file_info_.ComputeChunkCount() - 1;
    task->request_count_ = task->request_end_ + 1;
    task->request_time_ms_ = now - 10;
    task->onTagBodyCallback_ = [this](uint32_t i, std::string& d, int32_t r) {
      delivered.push_back({i, d, r});
      return answer;
    };
    task->onDoneCallback_ = [this] { ++done; };
  }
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
    r.PieceData = reinterpret_cast<const uint8_t*>(data.data());
    EXPECT_EQ(task->OnPeerPiece(host, r), 0);
  }
  // Positions [from, to) of the chunk's id sequence, from host.
  void Pieces(const std::string& host, uint32_t index, uint32_t from, uint32_t to) {
    const std::string chunk = Chunk(index);
    Encoder e(chunk, 16, 4);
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
  in.Pieces("q", 1, 2, 4);
  in.task->DecodeAndDeliver();
  EXPECT_TRUE(in.delivered.empty());
  // Chunk 0 from PPC + 2 pieces: 2 x PieceSize of waste.
  in.Pieces("p", 0, 0, 3);
  in.Pieces("q", 0, 3, 6);
  in.task->DecodeAndDeliver();
  ASSERT_EQ(in.delivered.size(), 2u);
  EXPECT_EQ(in.delivered[0].index, 0u);
  EXPECT_EQ(in.delivered[0].data, in.Chunk(0));
  EXPECT_EQ(in.delivered[0].ratio, 50);
  EXPECT_EQ(in.delivered[1].index, 1u);
  EXPECT_EQ(in.delivered[1].data.size(), 36u);
  EXPECT_EQ(in.delivered[1].data, in.file.substr(64));
  EXPECT_EQ(in.cycle->waste_total(1), 2u * 16 + (64 - 36));
  EXPECT_EQ(in.done, 1);
  EXPECT_EQ(in.task->status(), ChunkTask::Status::Ready);
  // Finished peers go back to prepared for the next request.
  EXPECT_EQ(in.task->prepared_.size(), 2u);
  EXPECT_EQ(in.task->prepared_supply_, 6u);
  EXPECT_EQ(in.task->download_supply_, 0u);
  EXPECT_FALSE(in.task->data_timer_.IsActive());
  // A late piece after the request is waste.
  in.Pieces("p", 0, 6, 7);
  EXPECT_EQ(in.cycle->waste_total(1), 2u * 16 + (64 - 36) + 16);
}

TEST(MDripTask, WholeLastChunkAndOwnerRefusal) {
  Intake in(128);
  in.answer = 1;
  in.Pieces("p", 0, 0, 4);
  in.task->DecodeAndDeliver();
  ASSERT_EQ(in.delivered.size(), 1u);
  EXPECT_EQ(in.task->next_deliver_, 0u);  // kept for the next pass
  EXPECT_EQ(in.task->decoding_.count(0), 1u);
  in.answer = 0;
  in.Pieces("p", 1, 0, 4);
  in.task->request_time_ms_ = in.now;  // no time has passed: the rate prints 0
  LogCapture log;
  in.task->DecodeAndDeliver();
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
  for (int i = 0; i < 4; ++i) in.Piece("p", 0, 0, same, hash);
  LogCapture log;
  in.task->DecodeAndDeliver();  // below MinSupply: waits
  EXPECT_TRUE(in.task->piece_needs_.empty());
  in.Piece("p", 0, 0, same, hash);
  in.Piece("p", 0, 0, same, hash);  // PPC + 2
  in.task->DecodeAndDeliver();
  EXPECT_EQ(in.task->piece_needs_, (std::map<uint32_t, uint64_t>{{0, 1}}));
  EXPECT_GE(log.Find("request 1 more symbol for chunk 0 due to decode failure"), 0);
  in.task->Replenish();
  EXPECT_TRUE(in.task->piece_needs_.empty());
  EXPECT_EQ(in.task->downloading_.count("spare"), 1u);
  EXPECT_GE(log.Find("[PPC-STATS][REP+ spare]"), 0);
  EXPECT_TRUE(in.errors.empty());
  in.Piece("p", 0, 0, same, hash);  // PPC + 3
  in.task->DecodeAndDeliver();
  EXPECT_EQ(in.errors, std::vector<int32_t>{-9});
  EXPECT_GE(log.Find("failed to decode chunk 0 with 7 symbols"), 0);
  EXPECT_EQ(in.task->decoding_.count(0), 1u);
}

TEST(MDripTask, ChunkHashMismatchKeepsTheEntry) {
  Intake in(128);
  const std::string chunk = in.Chunk(0);
  Encoder e(chunk, 16, 4);
  for (uint32_t j = 0; j < 4; ++j) {
    auto [id, s] = e.At(j);
    in.Piece("p", 0, id, s, 12345);
  }
  in.task->DecodeAndDeliver();
  EXPECT_EQ(in.errors, std::vector<int32_t>{-51});
  EXPECT_TRUE(in.delivered.empty());
  EXPECT_EQ(in.task->decoding_.count(0), 1u);
}

TEST(MDripTask, PiecesOutsideTheRequestAreWaste) {
  Intake in(128);
  in.task->request_end_ = 0;
  in.Pieces("p", 1, 0, 1);   // beyond the request
  in.Pieces("zz", 0, 0, 1);  // not a downloading peer: dropped quietly
  EXPECT_EQ(in.cycle->waste_total(1), 16u);
  EXPECT_TRUE(in.task->decoding_.empty());
  EXPECT_EQ(in.task->received_bytes_, 32u);
}

TEST(MDripTask, ReplenishGroupsRunsAndSplitsByCppc) {
  Intake in(100000);
  in.Put("best", 2, Stage::kPrepared)->handshake_cost_ = 1;
  in.Put("next", 2, Stage::kPrepared)->handshake_cost_ = 9;
  in.task->piece_needs_ = {{3, 3}, {4, 3}, {5, 1}, {9, 3}};
  in.task->Replenish();
  // "best" took two of each 3 and the lone 1.
  EXPECT_EQ(in.task->piece_needs_, (std::map<uint32_t, uint64_t>{{3, 1}, {4, 1}, {9, 1}}));
  EXPECT_EQ(in.task->downloading_.count("best"), 1u);
  in.task->Replenish();
  EXPECT_TRUE(in.task->piece_needs_.empty());
  EXPECT_EQ(in.task->downloading_.count("next"), 1u);
  EXPECT_EQ(in.task->prepared_supply_, 0u);
  EXPECT_EQ(in.task->download_supply_, 10u);
}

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
  EXPECT_TRUE(h.task->candidates_.empty());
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
    task->request_end_ = 1000;
    task->request_time_ms_ = now - 1000;
    task->received_bytes_ = 1100000;
  }
  ~Review() { task->status_ = ChunkTask::Status::Closed; }
  // A downloading peer whose requests went out 500 ms ago.
  DripPeer* Loader(const std::string& host, uint32_t head) {
    DripPeer* p = Put(host, 4, Stage::kDownloading);
    p->outstanding_chunks_[head] = 4;
    now -= 500;
    p->OnRequestTimer();
    now += 500;
    return p;
  }
};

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
    for (DripPeer* p : peers) p->SampleRate();
    LogCapture log;
    r.task->ReviewPerformance();
    for (const std::string& host : c.fired) {
      EXPECT_EQ(r.task->downloading_.count(host), 0u) << host;
      EXPECT_EQ(r.task->temp_blocked_.count(host), 1u) << host;
    }
    EXPECT_EQ(r.task->downloading_.size(), c.loaders.size() - c.fired.size());
    EXPECT_GE(log.Find(c.log), 0) << c.log;
    EXPECT_EQ(r.task->peak_rate_, c.spare ? 1000000u : 0u);  // 1.1 MB in 1.1 s
    EXPECT_EQ(r.FailedPeers(1), static_cast<int>(c.fired.size()));
    if (!c.fired.empty() && c.loaders[0].second == 0) {
      EXPECT_EQ(r.task->piece_needs_[0], 4u * c.fired.size());
    }
  }
}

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
         r.task->received_bytes_ = 0;
         r.task->request_time_ms_ = r.now - 300;
       },
       false, "[Speed] skip zero-boot peer a with speed 1000/0"},
      {"completed", 1000, 0, [](Review&, DripPeer* p) { p->outstanding_chunks_.clear(); }, false,
       "[Speed] skip completed peer a with speed 1000/0"},
      {"not urgent", 1000, 0,
       [](Review&, DripPeer* p) {
         p->outstanding_chunks_.clear();
         p->outstanding_chunks_[2] = 4;
       },
       false, "[Speed] skip no-urgent peer a with speed 1000/0 head 2/0"},
      {"under rtt", 1000, 0,
       [](Review& r, DripPeer* p) {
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
       [](Review& r, DripPeer*) { r.task->prepared_.clear(); r.task->prepared_supply_ = 0; },
       false, "thresh 300000/1100000as no peer prepared"},
      {"fired too recently", 1000, 0,
       [](Review& r, DripPeer*) { r.task->last_fire_time_ms_ = r.now - 150; }, false,
       "latest fired 150ms ago"},
      {"a fire long enough ago", 1000, 0,
       [](Review& r, DripPeer*) { r.task->last_fire_time_ms_ = r.now - 200; }, true,
       "[Speed] fire deficient peer a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Review r(true);
    r.Put("spare", 4, Stage::kPrepared);
    DripPeer* p = r.Loader("a", 0);
    if (c.tweak) c.tweak(r, p);
    LogCapture log;
    r.task->OnPeerSpeed("a", c.rate, c.previous);
    EXPECT_EQ(r.task->downloading_.count("a") == 0, c.fired);
    EXPECT_GE(log.Find(c.log), 0) << c.log;
    if (c.fired) {
      EXPECT_EQ(r.task->last_fire_time_ms_, r.now);
      EXPECT_EQ(r.FailedPeers(1), 1);
      EXPECT_EQ(r.task->piece_needs_[0], 4u);
    }
  }
  // Outside a request, or with the periodic review chosen, samples do nothing.
  Review off(false);
  off.Put("spare", 4, Stage::kPrepared);
  off.Loader("a", 0);
  off.task->OnPeerSpeed("a", 1, 0);
  EXPECT_EQ(off.task->downloading_.count("a"), 1u);
}

}  // namespace
}  // namespace zq
