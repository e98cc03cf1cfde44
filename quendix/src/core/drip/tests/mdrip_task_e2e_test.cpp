// MDripTask end to end: a real Context and loop, the fake fcp tracker and
// drip_seed processes on loopback, each seed sending its own share of
// symbols per chunk. Driven as the default task will drive it.
#include "quendix/src/core/drip/mdrip_task.h"

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/net/tests/net_lab_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/drip/tests/mdrip_fixture_helper.h"
#include "quendix/src/core/stats/stats_cycle.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/tests/seed_proc_helper.h"
#include "quendix/src/core/tests/log_capture.h"
#include "quendix/src/core/tracker/tests/fake_tracker_fixture.h"

namespace zq {
namespace {

using zq_drip_test::SeedProc;
using zq_drip_test::TempData;

// A veth from this test's namespace to `ns`: `ours` gets `cidr`, `theirs`
// goes into ns; `then` runs after (e.g. " && ip route add ..."). A pair
// left by an earlier run can outlive its lab namespace for a while (the
// kernel removes it in the background), so such a leftover goes first.
int HostVeth(const std::string& ours, const std::string& theirs, const std::string& ns,
             const std::string& cidr, const std::string& then = "") {
  return system(("ip link del " + ours + " 2>/dev/null; ip link add " + ours + " type veth peer name " +
                 theirs + " netns " + ns + " && ip addr add " + cidr + " dev " + ours + " && ip link set " +
                 ours + " up" + then)
                    .c_str());
}

// One M-Drip download set-up: tracker, seeds, Context, task and owner.
class MDripE2E : public zq_tracker_test::FakeTrackerFixture {
 public:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FakeTrackerFixture::SetUp());
    config_ = std::make_shared<DripConfig>("[E2E][MDrip]");
    config_->peer_connect_timeout = 2000;
    config_->peer_handshake_timeout = 2000;
    config_->chunk_receive_timeout = 5000;
    config_->task_ready_timeout = 8000;
    stats_ = std::make_unique<StatsCycle>(context_.get(), "[E2E]", false);
  }
  void TearDown() override {
    task_.reset();
    seeds_.clear();
    stats_.reset();
    FakeTrackerFixture::TearDown();
  }

  // Starts n seeds of the file; seed i has CPPC cppcs[i % size]. Returns
  // the tracker answer naming them all.
  nlohmann::json StartSeeds(const TempData& file, uint16_t piece, uint16_t ppc, size_t n,
                            const std::vector<uint16_t>& cppcs,
                            const std::vector<std::string>& extra = {}, size_t swarm = 0) {
    if (swarm == 0) swarm = n;  // seeds of the swarm, for disjoint symbol ids
    nlohmann::json answer = zq_drip_test::TrackerAnswer(file.data().size(), piece, ppc);
    for (size_t i = 0; i < n; ++i) {
      const uint16_t cppc = cppcs[i % cppcs.size()];
      std::vector<std::string> args = {"--file", file.path(), "--piece-size", std::to_string(piece),
                                       "--ppc", std::to_string(ppc), "--cppc", std::to_string(cppc),
                                       "--seed-index", std::to_string(i), "--seed-count",
                                       std::to_string(swarm)};
      args.insert(args.end(), extra.begin(), extra.end());
      seeds_.push_back(std::make_unique<SeedProc>(args));
      EXPECT_NE(seeds_.back()->port(), 0);
      zq_drip_test::AddTrackerPeer(&answer, "seed" + std::to_string(i), cppc, "127.0.0.1",
                                   seeds_.back()->port());
    }
    return answer;
  }

  // Makes the task through the Context's factory, as a proxy task does.
  void MakeTask() {
    PeerSourceArgs args;
    args.context = context_.get();
    args.p2p_mode = 3;
    args.owner_tag = "[E2E]";
    args.stats_cycle = stats_.get();
    args.drip_config = config_;
    std::unique_ptr<ChunkTask> t = context_->peer_source_factory_->CreateChunkTask(args);
    ASSERT_NE(dynamic_cast<MDripTask*>(t.get()), nullptr);
    task_.reset(static_cast<MDripTask*>(t.release()));
    task_->peer_stats_ = &peer_stats_;
    task_->onReadyCallback_ = [this](uint64_t size, uint32_t chunk) {
      ready_ = true;
      ready_size_ = size;
      chunk_size_ = chunk;
      return 0;
    };
    task_->onTagBodyCallback_ = [this](uint32_t index, std::string& data, int32_t) {
      chunks_[index] = data;
      order_.push_back(index);
      return 0;
    };
    task_->onErrorCallback_ = [this](int32_t code) { errors_.push_back(code); };
    task_->onDoneCallback_ = [this] {
      ++done_;
      if (on_done_) on_done_();
    };
  }

  // What the owner saw goes, for the next run of a table.
  void ForgetOwnerEvents() {
    ready_ = false;
    chunks_.clear();
    order_.clear();
    errors_.clear();
    done_ = 0;
  }

  bool WaitReady(int ms = 10000) {
    return loop_.RunUntil([&] { return ready_ || !errors_.empty(); }, ms) && ready_;
  }
  bool WaitDone(int n, int ms = 20000) {
    return loop_.RunUntil([&] { return done_ >= n || !errors_.empty(); }, ms) && done_ >= n;
  }
  std::string Joined() const {
    std::string out;
    for (const auto& [i, d] : chunks_) out += d;
    return out;
  }
  // The owner got all of `file`, its chunks in order.
  void ExpectWholeFileInOrder(const TempData& file) const {
    const std::string got = Joined();
    ASSERT_EQ(got.size(), file.data().size());
    EXPECT_EQ(zq_drip_test::Sha256Hex(got.data(), got.size()),
              zq_drip_test::Sha256Hex(file.data().data(), file.data().size()));
    for (size_t i = 0; i < order_.size(); ++i) EXPECT_EQ(order_[i], i);
  }

  std::shared_ptr<DripConfig> config_;
  std::unique_ptr<StatsCycle> stats_;
  StatsPeerStats peer_stats_{"u"};
  std::vector<std::unique_ptr<SeedProc>> seeds_;
  std::unique_ptr<MDripTask> task_;
  bool ready_ = false;
  uint64_t ready_size_ = 0;
  uint32_t chunk_size_ = 0;
  std::map<uint32_t, std::string> chunks_;
  std::vector<uint32_t> order_;
  std::vector<int32_t> errors_;
  int done_ = 0;
  std::function<void()> on_done_;
};


struct FetchCase {
  const char* name;
  uint16_t ppc;
  size_t seeds;
  const char* mred;  // an "mred" document or null
  uint64_t min, target, ready;
  size_t chunks_plus;  // file size: this many whole chunks plus 777 bytes
};

// Whole files byte-identical from seeds of CPPC 1 to 5; the follow-up
// request comes from the done handler without Close.
TEST_F(MDripE2E, FetchesWholeFilesByteIdenticalFromSymbolShares) {
  const FetchCase cases[] = {
      {"ppc10", 10, 5, nullptr, 11, 13, 11, 24},
      {"ppc20-mred", 20, 10, R"({"mred":[{"ppc":20,"data":2,"peer":6,"ready":4}]})", 22, 26, 24, 12},
      {"ppc48", 48, 20, nullptr, 49, 63, 56, 6},
      {"ppc49", 49, 20, nullptr, 50, 60, 55, 6},
  };
  constexpr uint16_t kPiece = 1024;
  for (const FetchCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    tracker_->Reset();
    ForgetOwnerEvents();
    // The reviews have tests of their own; here a loaded machine (or a
    // sanitizer build) must not thin the pool by firing slow-looking seeds.
    config_->m_performance_review_rate_hi = 0;
    if (c.mred != nullptr) {
      cJSON* o = cJSON_Parse(c.mred);
      config_->Parse(o);
      cJSON_Delete(o);
    }
    const size_t chunk = static_cast<size_t>(kPiece) * c.ppc;
    TempData file(c.chunks_plus * chunk + 777, std::string("mdrip_") + c.name);
    nlohmann::json answer = StartSeeds(file, kPiece, c.ppc, c.seeds, {1, 2, 3, 4, 5});
    tracker_->Queue({answer, answer, answer});
    MakeTask();
    test::LogCapture log(lm::kInfo);
    ASSERT_EQ(task_->Open("http://origin.example/file.bin?k=1", 0, file.data().size()), 0);
    ASSERT_TRUE(WaitReady()) << (errors_.empty() ? 0 : errors_[0]);
    EXPECT_EQ(task_->MinSupply(), c.min);
    EXPECT_EQ(task_->TargetSupply(), c.target);
    EXPECT_EQ(task_->ReadySupply(), c.ready);
    EXPECT_GE(task_->pool().prepared_supply(), c.ready);
    EXPECT_EQ(ready_size_, file.data().size());
    EXPECT_EQ(chunk_size_, chunk);
    EXPECT_GE(log.Find(task_->tag() + " task is ready in "), 0);
    const uint32_t count = static_cast<uint32_t>(c.chunks_plus + 1);
    const uint32_t half = count / 2;
    on_done_ = [&] {
      if (done_ == 1) {
        EXPECT_EQ(task_->Request(half, count - half), 0);
      }
    };
    ASSERT_EQ(task_->Request(0, half), 0);
    ASSERT_TRUE(WaitDone(2)) << (errors_.empty() ? 0 : errors_[0]);
    EXPECT_TRUE(errors_.empty());
    ASSERT_NO_FATAL_FAILURE(ExpectWholeFileInOrder(file));
    // Every tracker query names this task and carries the M-Drip version.
    nlohmann::json reqs = tracker_->Requests();
    ASSERT_FALSE(reqs.empty());
    for (const auto& r : reqs) {
      EXPECT_TRUE(r["errors"].empty()) << r["errors"].dump();
      EXPECT_EQ(r["json"]["ver"], "md." + Platform::Instance().GetVersion());
      EXPECT_EQ(r["json"]["tid"], task_->number());
    }
    EXPECT_GE(log.Find("[PPC-STATS][TRK+ seed0]"), 0);
    EXPECT_GE(log.Find("[PPC-STATS][SYN+ seed"), 0);
    EXPECT_GE(log.Find("[PPC-STATS][EST+ seed"), 0);
    EXPECT_GE(log.Find("[PPC-STATS][DLD+ seed"), 0);
    EXPECT_GE(log.Find("\xe2\x80\xb0"), 0);  // the finish line's per-mille sign in UTF-8
  }
}

// Over zqp: seeds that accept zqp sessions, "co" [5] and the Context's own
// zqp manager; whole files byte-identical, every seed reached over zqp only.
TEST_F(MDripE2E, FetchesWholeFilesOverZqp) {
  struct Case {
    const char* name;
    uint16_t ppc;
    size_t seeds;
    size_t chunks_plus;
  };
  const Case cases[] = {{"ppc20", 20, 10, 12}, {"ppc48", 48, 20, 6}};
  constexpr uint16_t kPiece = 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    context_->InitZqp();
    ASSERT_TRUE(context_->zqp_inited_);
    tracker_->Reset();
    ForgetOwnerEvents();
    config_->m_performance_review_rate_hi = 0;
    config_->connect_order = {5};
    config_->enable_zqp_connect_with_handshake = true;
    const size_t chunk = static_cast<size_t>(kPiece) * c.ppc;
    TempData file(c.chunks_plus * chunk + 777, std::string("mdrip_zqp_") + c.name);
    nlohmann::json answer = StartSeeds(file, kPiece, c.ppc, c.seeds, {1, 2, 3, 4, 5}, {"--zqp", "1"});
    nlohmann::json& peers = answer["json"]["peerList"];
    for (size_t i = 0; i < peers.size(); ++i) {
      ASSERT_NE(seeds_[i]->zqp_port(), 0);
      peers[i]["hostname"] = "seed-" + std::to_string(i);  // the seed's zqp peer id
      peers[i]["zqp"] = "127.0.0.1:" + std::to_string(seeds_[i]->zqp_port());
    }
    tracker_->Queue({answer, answer, answer});
    MakeTask();
    ASSERT_EQ(task_->Open("http://origin.example/file.bin?k=2", 0, file.data().size()), 0);
    ASSERT_TRUE(WaitReady()) << (errors_.empty() ? 0 : errors_[0]);
    const uint32_t count = static_cast<uint32_t>(c.chunks_plus + 1);
    ASSERT_EQ(task_->Request(0, count), 0);
    ASSERT_TRUE(WaitDone(1)) << (errors_.empty() ? 0 : errors_[0]);
    EXPECT_TRUE(errors_.empty());
    ASSERT_NO_FATAL_FAILURE(ExpectWholeFileInOrder(file));
    size_t served = 0;
    for (auto& s : seeds_) {
      if (!s->Has("EVENT file-request")) continue;
      ++served;
      EXPECT_TRUE(s->Has("EVENT zqp-hello"));
      EXPECT_FALSE(s->Has("EVENT accept"));
    }
    EXPECT_GE(served, 1u);
  }
}

// Recruitment while Opened with "csr" 0.5 starts candidates up to twice the
// target; Close then Open is fast ready from the warm pool on the next turn.
TEST_F(MDripE2E, RecruitsTwiceTheTargetWhileOpenedAndIsFastReadyAfterReopen) {
  constexpr uint16_t kPiece = 512, kPpc = 10;
  config_->connect_success_ratio = 0.5;
  TempData file(3 * kPiece * kPpc, "mdrip_csr");
  // Eight seeds of CPPC 4: the target 13 doubled is 26, so seven start.
  nlohmann::json answer = StartSeeds(file, kPiece, kPpc, 8, {4});
  tracker_->Queue({answer});
  MakeTask();
  ASSERT_EQ(task_->Open("http://origin.example/csr.bin", 0, 0), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return task_->TotalSupply() == 32; }, 8000));
  loop_.RunFor(20);
  EXPECT_EQ(task_->pool().applying_supply() + task_->pool().prepared_supply(), 28u);
  EXPECT_EQ(task_->pool().candidates().size(), 1u);
  ASSERT_TRUE(WaitReady());
  ASSERT_EQ(task_->Request(0, 3), 0);
  ASSERT_TRUE(WaitDone(1));
  EXPECT_EQ(Joined(), std::string(file.data().begin(), file.data().end()));

  task_->Close();
  EXPECT_EQ(task_->status(), ChunkTask::Status::Closed);
  ready_ = false;
  test::LogCapture log;
  ASSERT_EQ(task_->Open("http://origin.example/csr.bin", 0, 0), 0);
  EXPECT_FALSE(ready_);
  ASSERT_TRUE(loop_.RunUntil([&] { return ready_; }, 200));
  EXPECT_GE(log.Find(task_->tag() + " is fast ready"), 0);
  EXPECT_EQ(task_->GetTimeStats()[0], 0u);
  chunks_.clear();
  ASSERT_EQ(task_->Request(1, 2), 0);
  ASSERT_TRUE(WaitDone(2));
  EXPECT_EQ(chunks_.size(), 2u);
  EXPECT_EQ(chunks_[1], std::string(file.data().begin() + kPiece * kPpc,
                                    file.data().begin() + 2 * kPiece * kPpc));
}

// Window 4 with gain 50: the first batch asks chunks 0 to 3 of every seed,
// each for its CPPC.
TEST_F(MDripE2E, FirstBatchAsksTheWindowOfEverySeedWithItsShare) {
  constexpr uint16_t kPiece = 512, kPpc = 4;
  config_->m_request_window = 4;
  TempData file(10 * kPiece * kPpc, "mdrip_window");
  nlohmann::json answer = StartSeeds(file, kPiece, kPpc, 2, {3});
  tracker_->Queue({answer});
  MakeTask();
  // A newer task lives beside it: the queries still carry this task's number.
  MDripTask newer(context_.get(), config_, nullptr, "[N]");
  ASSERT_EQ(task_->Open("http://origin.example/w.bin", 0, 0), 0);
  ASSERT_TRUE(WaitReady());
  ASSERT_EQ(task_->Request(0, 10), 0);
  ASSERT_TRUE(WaitDone(1));
  EXPECT_EQ(Joined(), std::string(file.data().begin(), file.data().end()));
  for (auto& s : seeds_) {
    EXPECT_TRUE(s->Has("EVENT piece-request 0 4 3"));
    EXPECT_FALSE(s->Has("EVENT piece-request 0 10 3"));
  }
  nlohmann::json reqs = tracker_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0]["json"]["tid"], task_->number());
  EXPECT_NE(task_->number(), newer.number());
}

struct ErrorCase {
  const char* name;
  std::function<void(MDripE2E*)> setup;  // fills the tracker queue and seeds
  uint64_t cdn_size;
  uint32_t ready_ms;
  bool request;  // request chunk 0 once ready
  int32_t want;
  const char* log;  // a line part the error leaves, or null
};

TEST_F(MDripE2E, ErrorsReachTheOwner) {
  constexpr uint16_t kPiece = 256, kPpc = 4;
  static TempData* file = nullptr;
  TempData data(3 * kPiece * kPpc + 10, "mdrip_errors");
  file = &data;
  auto seeds = [](MDripE2E* t, const std::vector<std::string>& extra, uint16_t cppc = 5) {
    t->tracker_->Queue(t->StartSeeds(*file, kPiece, kPpc, 1, {cppc}, extra));
  };
  const ErrorCase cases[] = {
      {"file size differs", [&](MDripE2E* t) { seeds(t, {}); }, 1234, 0, false, -52,
       "file size inconsistency 1234 vs"},
      // Kept as designed: a failed first answer leaves the minimum unknown,
      // which no supply reaches.
      {"failed first answer", [](MDripE2E*) {}, 0, 0, false, -1,
       "failed to recruit peers for minimum service"},
      {"supply below minimum", [&](MDripE2E* t) { seeds(t, {}, 2); }, 0, 0, false, -1,
       "failed to recruit peers for minimum service[2 < 5]"},
      {"open alarm", [&](MDripE2E* t) { seeds(t, {"--behaviour", "hang"}); }, 0, 300, false, -10,
       "open timeout in 300ms"},
      {"chunk hash", [&](MDripE2E* t) { seeds(t, {"--behaviour", "bad-chunk-hash"}); }, 0, 0, true,
       -51, nullptr},
      {"data timeout", [&](MDripE2E* t) {
         t->config_->chunk_receive_timeout = 150;
         seeds(t, {"--rate", "200"});
       }, 0, 0, true, -8, "data timeout"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ready_ = false;
    errors_.clear();
    c.setup(this);
    MakeTask();
    test::LogCapture log;
    ASSERT_EQ(task_->Open("http://origin.example/e.bin", c.ready_ms, c.cdn_size), 0);
    if (c.request) {
      ASSERT_TRUE(WaitReady());
      ASSERT_EQ(task_->Request(0, 1), 0);
    }
    ASSERT_TRUE(loop_.RunUntil([&] { return !errors_.empty(); }, 8000));
    EXPECT_EQ(errors_[0], c.want);
    if (c.log != nullptr) {
      EXPECT_GE(log.Find(c.log), 0) << c.log;
    }
    if (c.want == -52) {
      EXPECT_EQ(task_->pool().candidate_supply() + task_->pool().applying_supply(), 0u);
    }
  }
}

// Recruitment that may no longer ask the tracker raises -12 once the pool
// falls below the minimum; nothing reaches the owner after Close.
TEST_F(MDripE2E, ExhaustedRecruitmentAndNothingAfterClose) {
  constexpr uint16_t kPiece = 256, kPpc = 4;
  TempData file(2 * kPiece * kPpc, "mdrip_exhaust");
  config_->m_tracker_request_count_limit = 1;
  // Two peers on a port nobody listens on: the supply holds at the answer
  // and drops to 0 when they fail to connect.
  nlohmann::json answer = zq_drip_test::TrackerAnswer(file.data().size(), kPiece, kPpc);
  zq_drip_test::AddTrackerPeer(&answer, "gone1", 3, "127.0.0.1", 1);
  zq_drip_test::AddTrackerPeer(&answer, "gone2", 3, "127.0.0.1", 1);
  tracker_->Queue({answer});
  MakeTask();
  ASSERT_EQ(task_->Open("http://origin.example/x.bin", 0, 0), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return !errors_.empty(); }, 8000));
  EXPECT_EQ(errors_[0], -12);

  // A tracker answer arriving after Close reports nothing, not even the
  // file size that differs from the one given to Open.
  TearDown();
  SetUp();
  errors_.clear();
  nlohmann::json late = zq_drip_test::TrackerAnswer(999, kPiece, kPpc);
  zq_drip_test::AddTrackerPeer(&late, "late", 5, "127.0.0.1", 1);
  tracker_->Queue({late});
  MakeTask();
  test::LogCapture log;
  ASSERT_EQ(task_->Open("http://origin.example/x.bin", 0, 1234), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return task_->tracker_ != nullptr; }, 2000));
  task_->Close();
  ASSERT_TRUE(loop_.RunUntil([&] { return task_->tracker_ == nullptr; }, 5000));
  loop_.RunFor(50);
  EXPECT_GE(log.Find("file size inconsistency 1234 vs 999"), 0);
  EXPECT_TRUE(errors_.empty());
}

// One seed behind a 240 kbit/s tbf link in a namespace of its own, two on
// loopback; the three together are just enough for the minimum supply, so
// delivery waits for the slow one. Two more seeds become known only after
// the download started (the second in case a loaded machine starves a fast
// seed's sample). Each review fires the slow seed, its chunks go to a spare,
// and the file stays byte-identical.
TEST_F(MDripE2E, ReviewFiresTheThrottledSeed) {
  constexpr uint16_t kPiece = 1024, kPpc = 10;
  TempData file(100 * kPiece * kPpc + 500, "mdrip_review");
  for (bool by_event : {false, true}) {
    SCOPED_TRACE(by_event ? "per-sample review" : "periodic review");
    TearDown();
    SetUp();
    ForgetOwnerEvents();
    peer_stats_.ToJson();  // clears the failed-peer counts
    config_->m_performance_review_event_enable = by_event;
    config_->m_tracker_consecutive_failure_threshold = 1000;
    config_->chunk_receive_timeout = 20000;

    zq_lab::NetLab lab;
    const std::string ns = lab.AddNamespace("slow");
    ASSERT_FALSE(ns.empty());
    ASSERT_EQ(HostVeth("mdr0", "s0", ns, "10.231.7.1/24"), 0);
    ASSERT_TRUE(lab.Addr(ns, "s0", "10.231.7.2/24"));
    ASSERT_EQ(lab.Run(ns, "ip link set s0 up"), 0);
    ASSERT_TRUE(lab.RateLimit(ns, "s0", 240));
    zq_lab::LabProcess slow = lab.Spawn(
        ns, {VELUNAI_BINARY_DIR "/bin/drip_seed", "--file", file.path(), "--piece-size",
             std::to_string(kPiece), "--ppc", std::to_string(kPpc), "--cppc", "4",
             "--seed-index", "4", "--seed-count", "5", "--bind", "10.231.7.2",
             "--exit-after-ms", "60000"});
    std::string line;
    uint16_t slow_port = 0;
    while (slow_port == 0 && slow.ReadLine(&line, 5000)) {
      if (line.rfind("PORT ", 0) == 0) slow_port = static_cast<uint16_t>(std::stoi(line.substr(5)));
    }
    ASSERT_NE(slow_port, 0);

    nlohmann::json all = StartSeeds(file, kPiece, kPpc, 4, {4}, {}, 5);
    // seed0 and seed1 first, with the slow one; seed2 and seed3 come late.
    nlohmann::json first = all;
    first["json"]["peerList"].erase(3);
    first["json"]["peerList"].erase(2);
    // First in host order, so the periodic review looks at it first.
    zq_drip_test::AddTrackerPeer(&first, "aslow", 4, "10.231.7.2", slow_port);
    tracker_->Queue({first});
    MakeTask();
    test::LogCapture log;
    ASSERT_EQ(task_->Open("http://origin.example/review.bin", 0, 0), 0);
    ASSERT_TRUE(WaitReady());
    ASSERT_EQ(task_->pool().prepared_supply(), 12u);
    ASSERT_EQ(task_->Request(0, 101), 0);
    tracker_->Queue({all});
    ASSERT_TRUE(WaitDone(1, 30000)) << (errors_.empty() ? 0 : errors_[0]);
    EXPECT_TRUE(errors_.empty());
    EXPECT_EQ(Joined(), std::string(file.data().begin(), file.data().end()));
    if (by_event) {
      EXPECT_GE(log.Find("[Speed] fire deficient peer aslow"), 0);
    } else {
      EXPECT_GE(log.Find("fire super low! aslow"), 0);
    }
    EXPECT_GE(log.Find("[PPC-STATS][DLD- aslow]"), 0);
    EXPECT_GE(log.Find("[PPC-STATS][REP+ seed"), 0);
    nlohmann::json stats = nlohmann::json::parse(peer_stats_.ToJson().payload);
    EXPECT_GE(stats["ffp1"].get<int>(), 1);
    EXPECT_EQ(task_->pool().temp_blocked().count("aslow"), 1u);
    task_.reset();
  }
}

// Four seeds behind a router that holds every packet 25 ms each way and
// drops 3 % of what it forwards: the file still arrives byte-identical.
TEST_F(MDripE2E, FetchesOverDelayAndLoss) {
  constexpr uint16_t kPiece = 1024, kPpc = 10;
  TempData file(40 * kPiece * kPpc + 321, "mdrip_lossy");
  config_->m_performance_review_rate_hi = 0;  // the reviews are not under test here
  zq_lab::NetLab lab;
  const std::string router = lab.AddNamespace("rt");
  const std::string far = lab.AddNamespace("far");
  ASSERT_FALSE(router.empty());
  ASSERT_FALSE(far.empty());
  ASSERT_EQ(HostVeth("mdl0", "r0", router, "10.232.0.1/24", " && ip route add 10.232.1.0/24 via 10.232.0.2"),
            0);
  ASSERT_TRUE(lab.Addr(router, "r0", "10.232.0.2/24"));
  ASSERT_EQ(lab.Run(router, "ip link set r0 up"), 0);
  ASSERT_TRUE(lab.Link(router, "r1", far, "f0"));
  ASSERT_TRUE(lab.Addr(router, "r1", "10.232.1.1/24"));
  ASSERT_TRUE(lab.Addr(far, "f0", "10.232.1.2/24"));
  ASSERT_TRUE(lab.Route(far, "default via 10.232.1.1"));
  ASSERT_TRUE(lab.Forwarding(router, true));
  ASSERT_TRUE(lab.RandomLoss(router, "forward", 3));
  zq_lab::LabProcess relay = lab.DelayPath(router, {"r0", "r1"}, 25);
  ASSERT_TRUE(relay.running());

  nlohmann::json answer = zq_drip_test::TrackerAnswer(file.data().size(), kPiece, kPpc);
  std::vector<zq_lab::LabProcess> seeds;
  for (int i = 0; i < 4; ++i) {
    seeds.push_back(lab.Spawn(
        far, {VELUNAI_BINARY_DIR "/bin/drip_seed", "--file", file.path(), "--piece-size",
              std::to_string(kPiece), "--ppc", std::to_string(kPpc), "--cppc", "4",
              "--seed-index", std::to_string(i), "--seed-count", "4", "--bind", "10.232.1.2",
              "--exit-after-ms", "60000"}));
    std::string line;
    uint16_t port = 0;
    while (port == 0 && seeds.back().ReadLine(&line, 5000)) {
      if (line.rfind("PORT ", 0) == 0) port = static_cast<uint16_t>(std::stoi(line.substr(5)));
    }
    ASSERT_NE(port, 0);
    zq_drip_test::AddTrackerPeer(&answer, "far" + std::to_string(i), 4, "10.232.1.2", port);
  }
  tracker_->Queue({answer, answer});
  MakeTask();
  ASSERT_EQ(task_->Open("http://origin.example/lossy.bin", 0, file.data().size()), 0);
  ASSERT_TRUE(WaitReady(15000)) << (errors_.empty() ? 0 : errors_[0]);
  ASSERT_EQ(task_->Request(0, 41), 0);
  ASSERT_TRUE(WaitDone(1, 30000)) << (errors_.empty() ? 0 : errors_[0]);
  EXPECT_TRUE(errors_.empty());
  const std::string got = Joined();
  EXPECT_EQ(zq_drip_test::Sha256Hex(got.data(), got.size()),
            zq_drip_test::Sha256Hex(file.data().data(), file.data().size()));
  task_.reset();
}

}  // namespace
}  // namespace zq
