// DripTask against the fake tracker and a swarm of drip_seed processes on
// 127.0.0.1, driven the way its owning proxy task drives it: open, wait for
// ready, request chunk ranges, take chunks, close. Delivered bytes are
// compared with the file by SHA-256.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quendix/netlib/base/tests/thread_times.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/log/file_sinker.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/config/drip_config.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/drip/drip_task.h"
#include "quendix/src/core/stats/stats_cycle.h"
#include "quendix/src/core/swarm/raptor_decoder.h"
#include "quendix/src/core/swarm/raptorq/decoder.h"
#include "quendix/src/core/swarm/tests/swarm_fixture_helper.h"
#include "quendix/src/core/tracker/tests/fake_tracker_fixture.h"

namespace zq {
namespace {
namespace drip_task_e2e_test {

using zq_drip_test::Swarm;
using zq_drip_test::TempData;
using zq_drip_test::TrackerAnswer;

constexpr uint16_t kPiece = 1280;
constexpr uint16_t kPpc = 16;
constexpr size_t kChunk = static_cast<size_t>(kPiece) * kPpc;
// 24 chunks, the last one holding 777 bytes.
constexpr size_t kFileBytes = kChunk * 23 + 777;
constexpr size_t kSeeds = 30;

// What the owner saw.
struct Owner {
  int ready = 0;
  int done = 0;
  std::vector<int32_t> errors;
  std::map<uint32_t, std::string> chunks;
  std::vector<uint32_t> order;
  std::vector<int32_t> tags;
};

// Holds the pool worker that failed to decode a chunk until the test lets it
// go, so the test decides what the task receives in between.
class FailedDecodeGate {
 public:
  explicit FailedDecodeGate(uint32_t chunk) : chunk_(chunk) {}
  // On the worker: holds once, at the first failed decode of the chunk.
  void OnBatchDecoded(const RaptorDecoder::ChunkMap& jobs) {
    auto it = jobs.find(chunk_);
    if (it == jobs.end() || it->second.decoded) return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (decoder_) return;
    decoder_ = it->second.decoder;
    released_cv_.wait(lock, [this] { return released_; });
  }
  bool holding() {
    std::lock_guard<std::mutex> lock(mutex_);
    return decoder_ && !released_;
  }
  // Pieces the held chunk's decoder has taken so far.
  uint32_t held_pieces() {
    std::lock_guard<std::mutex> lock(mutex_);
    return decoder_ ? decoder_->held() : 0;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
  }

 private:
  const uint32_t chunk_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  std::shared_ptr<raptorq::Decoder> decoder_;
  bool released_ = false;
};

class DripTaskE2E : public zq_tracker_test::FakeTrackerFixture {
 protected:
  static void SetUpTestSuite() {
    // DRIP_TEST_LOG=<dir>: the library's log lines go to <dir>/drip_task_e2e.log.
    if (const char* dir = getenv("DRIP_TEST_LOG")) {
      auto sink = std::make_shared<lm::FileSinker>();
      if (sink->Open(dir, "drip_task_e2e.log", 64u << 20, 1)) {
        lm::AddSinker(sink);
        lm::SetLevel(lm::kDebug);
      }
    }
    data_ = new TempData(kFileBytes, "drip_task_swarm");
    FakeTrackerFixture::SetUpTestSuite();
    swarm_ = new Swarm(data_->path(), kPiece, kPpc, kSeeds);
  }
  static void TearDownTestSuite() {
    delete swarm_;
    FakeTrackerFixture::TearDownTestSuite();
    delete data_;
    swarm_ = nullptr;
    data_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FakeTrackerFixture::SetUp());
    config_ = std::make_shared<DripConfig>("drip");
    config_->peer_verbose_log = false;
    config_->task_verbose_log = false;
    config_->task_ready_timeout = 8000;
    config_->chunk_receive_timeout = 8000;
  }
  void TearDown() override {
    task_.reset();
    FakeTrackerFixture::TearDown();
  }

  void Make(StatsCycle* stats = nullptr) {
    task_ = std::make_unique<DripTask>(context_.get(), config_, stats, "[E2E]");
    Bind(task_.get());
  }
  void Bind(DripTask* t) {
    t->onReadyCallback_ = [this](uint64_t, uint32_t) {
      ++owner_.ready;
      return 0;
    };
    t->onBodyCallback_ = [this](uint32_t i, std::string& d) {
      owner_.order.push_back(i);
      owner_.chunks[i] = d;
      return 0;
    };
    t->onErrorCallback_ = [this](int32_t code) { owner_.errors.push_back(code); };
    t->onDoneCallback_ = [this] { ++owner_.done; };
  }
  void QueueAll(size_t count = kSeeds) {
    tracker_->Queue(TrackerAnswer(kFileBytes, kPiece, kPpc, swarm_->PeerList(0, count)));
  }
  bool Run(const std::function<bool()>& pred, int ms = 15000) {
    return loop_.RunUntil(
        [&] {
          swarm_->Pump();
          return pred() || !owner_.errors.empty();
        },
        ms) &&
           pred();
  }
  // Run for a test's own swarm, whose seeds' output is read as well.
  bool RunWith(Swarm& swarm, const std::function<bool()>& pred, int ms) {
    return loop_.RunUntil(
        [&] {
          swarm.Pump();
          swarm_->Pump();
          return pred() || !owner_.errors.empty();
        },
        ms) &&
           pred();
  }
  bool OpenReady(uint64_t cdn_size = 0) {
    EXPECT_EQ(task_->Open("http://origin.example/swarm.bin?x=1", 0, cdn_size), 0);
    const bool ok = Run([&] { return owner_.ready > 0; });
    if (!ok) ADD_FAILURE() << "first error " << (owner_.errors.empty() ? 0 : owner_.errors[0]);
    return ok;
  }
  // Requests [start, start + count) and waits for done.
  bool Fetch(uint32_t start, uint32_t count) {
    const int done = owner_.done;
    EXPECT_EQ(task_->Request(start, count), 0);
    return Run([&] { return owner_.done > done; }, 30000);
  }
  std::string Delivered(uint32_t from, uint32_t count) const {
    std::string all;
    for (uint32_t i = from; i < from + count; ++i) {
      auto it = owner_.chunks.find(i);
      if (it != owner_.chunks.end()) all += it->second;
    }
    return all;
  }
  std::string Expected(uint32_t from, uint32_t count) const {
    const size_t begin = from * kChunk;
    const size_t end = std::min(kFileBytes, static_cast<size_t>(from + count) * kChunk);
    return std::string(reinterpret_cast<const char*>(data_->data().data()) + begin, end - begin);
  }

  static TempData* data_;
  static Swarm* swarm_;
  std::shared_ptr<DripConfig> config_;
  std::unique_ptr<DripTask> task_;
  Owner owner_;
};

TempData* DripTaskE2E::data_ = nullptr;
Swarm* DripTaskE2E::swarm_ = nullptr;

// One whole fetch per way of decoding and delivering: the delivered bytes
// equal the file, the last chunk is cut to its remainder, the task is Ready
// again afterwards and serves a second range.
TEST_F(DripTaskE2E, FetchesWholeFileByteIdentical) {
  struct Case {
    const char* name;
    std::function<void(DripConfig&)> setup;
    bool ordered;
  };
  const Case cases[] = {
      {"inline", [](DripConfig&) {}, true},
      {"timer", [](DripConfig& c) { c.use_async_decoding = true; }, true},
      {"pool", [](DripConfig& c) {
         c.enable_paral_decode = true;
         c.paral_decode_nums = 0;
       }, true},
      {"pool-attached", [](DripConfig& c) {
         c.enable_paral_decode = true;
         c.paral_decode_nums = 0;
         c.enable_detach_chunk_xxh32_get_symbol = false;
       }, true},
      {"unordered", [](DripConfig&) {}, false},
      {"spm2", [](DripConfig& c) {
         c.start_peer_mode = 2;
         c.replenish_piece_backup_peers = 3;
       }, true},
      {"spm3", [](DripConfig& c) {
         c.start_peer_mode = 3;
         c.replenish_piece_backup_peers = 3;
         c.start_peer_mode_count = 0;
       }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner_ = Owner();
    tracker_->Reset();
    context_ = std::make_unique<Context>(loop_.base());
    config_ = std::make_shared<DripConfig>(*config_);
    c.setup(*config_);
    if (config_->enable_paral_decode) {
      // The pool starts its workers asynchronously; the task waits for it.
      context_->raptor_decoder_->Initialize([this] { context_->raptor_ready_ = true; }, 0, 2, 1, 20000, 3);
      ASSERT_TRUE(loop_.RunUntil([&] { return context_->raptor_ready_; }, 5000));
    }
    Make();
    task_->ordered_delivery_ = c.ordered;
    QueueAll();
    ASSERT_TRUE(OpenReady());
    EXPECT_EQ(task_->status(), ChunkTask::Status::Ready);
    EXPECT_EQ(task_->total_chunks(), 24u);
    EXPECT_EQ(task_->file_info().FileIndex, "swarm-file");
    EXPECT_GE(task_->backup_count(), kPpc + task_->redundancy());

    ASSERT_TRUE(Fetch(0, 10)) << "errors " << owner_.errors.size();
    ASSERT_TRUE(Fetch(10, 14));
    EXPECT_TRUE(owner_.errors.empty());
    EXPECT_EQ(task_->status(), ChunkTask::Status::Ready);
    EXPECT_EQ(owner_.chunks.size(), 24u);
    EXPECT_EQ(owner_.chunks[23].size(), 777u);
    EXPECT_EQ(zq_drip_test::Sha256Hex(Delivered(0, 24).data(), Delivered(0, 24).size()),
              zq_drip_test::Sha256Hex(data_->data().data(), data_->data().size()));
    if (c.ordered) {
      EXPECT_TRUE(std::is_sorted(owner_.order.begin(), owner_.order.end()));
    }
    EXPECT_GT(task_->GetPeerCountStats()[2], 0u);
    const std::pair<uint32_t, uint32_t> counts = task_->TakeDecodeCounts();
    EXPECT_EQ(counts.first + counts.second, 24u);
    EXPECT_EQ(task_->TakeDecodeCounts().first, 0u);
    task_->Close();
    task_.reset();
  }
}

// Close keeps the connected backup peers: a re-opened task is Ready on the
// next loop turn with a ready cost of 0 and no new connections; with fast
// ready a closed Ready task stays Ready and refuses Open.
TEST_F(DripTaskE2E, CloseOpenAndFastReady) {
  Make();
  QueueAll();
  ASSERT_TRUE(OpenReady());
  ASSERT_TRUE(Fetch(0, 4));
  const uint32_t created = task_->GetPeerCountStats()[0];
  task_->Close();
  EXPECT_EQ(task_->status(), ChunkTask::Status::Closed);
  const int ready = owner_.ready;
  EXPECT_EQ(task_->Open("http://origin.example/swarm.bin", 0, 0), 0);
  loop_.RunFor(30);
  EXPECT_EQ(owner_.ready, ready + 1);
  EXPECT_EQ(task_->GetTimeStats()[0], 0u);
  EXPECT_EQ(task_->GetPeerCountStats()[0], created);
  ASSERT_TRUE(Fetch(4, 4));
  EXPECT_EQ(Delivered(0, 8), Expected(0, 8));

  config_->use_fast_ready = true;
  task_->Close();
  EXPECT_EQ(task_->status(), ChunkTask::Status::Ready);
  EXPECT_EQ(task_->Open("http://origin.example/swarm.bin", 0, 0), -2);
  ASSERT_TRUE(Fetch(8, 16));
  EXPECT_EQ(Delivered(0, 24), Expected(0, 24));
  EXPECT_TRUE(owner_.errors.empty());
}

// Request refusals; each leaves the status alone.
TEST_F(DripTaskE2E, RequestErrors) {
  Make();
  EXPECT_EQ(task_->Request(0, 1), DripTask::kReqNotReady);
  QueueAll(kPpc + 1);  // exactly PPC + redundancy peers
  config_->request_lack_peers_error = true;
  config_->redundancy_backup_peers = 0;
  config_->connect_success_ratio = 1.0;
  ASSERT_TRUE(OpenReady());
  EXPECT_EQ(task_->Request(0, 0), DripTask::kReqBadRange);
  EXPECT_EQ(task_->Request(20, 5), DripTask::kReqBadRange);
  EXPECT_EQ(task_->Request(23, 1), 0);
  // Refused while one runs (the status gate comes first).
  EXPECT_EQ(task_->Request(0, 1), DripTask::kReqNotReady);
  ASSERT_TRUE(Run([&] { return owner_.done == 1; }));
  EXPECT_EQ(Delivered(23, 1), Expected(23, 1));
  // One seed gone: fewer peers than PPC + redundancy.
  swarm_->seed(0).Kill();
  ASSERT_TRUE(Run([&] { return task_->backup_count() + task_->formal_count() == kPpc; }));
  EXPECT_EQ(task_->Request(0, 1), DripTask::kReqLackPeers);
  EXPECT_EQ(task_->status(), ChunkTask::Status::Ready);
  EXPECT_EQ(task_->formal_count(), 0u);
  // The suite's later tests need all seeds: restart the swarm.
  delete swarm_;
  swarm_ = new Swarm(data_->path(), kPiece, kPpc, kSeeds);
}

// Tracker outcomes that end the task's hopes, each raised once through the
// error callback.
TEST_F(DripTaskE2E, TrackerErrors) {
  struct Case {
    const char* name;
    nlohmann::json replies;
    uint64_t cdn_size;
    std::function<void(DripConfig&)> setup;
    int32_t want;
  };
  const nlohmann::json few = swarm_->PeerList(0, 5);
  const nlohmann::json fourteen = swarm_->PeerList(0, 14);
  const Case cases[] = {
      {"cdn size differs", TrackerAnswer(kFileBytes, kPiece, kPpc, swarm_->PeerList(0, kSeeds)), kFileBytes + 1,
       [](DripConfig&) {}, DripTask::kErrFileSizeMismatch},
      {"tracker refuses", nlohmann::json{{"json", {{"resultCode", -14}}}}, 0, [](DripConfig&) {}, DripTask::kErrTrackerRefused},
      {"below threshold", TrackerAnswer(kFileBytes, kPiece, kPpc, few), 0, [](DripConfig&) {},
       DripTask::kErrNotEnoughPeers},
      {"max failed", nlohmann::json::array({TrackerAnswer(kFileBytes, kPiece, kPpc, fourteen),
                                            TrackerAnswer(kFileBytes, kPiece, kPpc, fourteen),
                                            TrackerAnswer(kFileBytes, kPiece, kPpc, fourteen)}),
       0,
       [](DripConfig& c) {
         c.connect_success_ratio = 1.0;
         c.tracker_request_interval = 50;
         c.tracker_max_failed = 3;
       },
       DripTask::kErrNotEnoughPeers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    owner_ = Owner();
    tracker_->Reset();
    config_ = std::make_shared<DripConfig>(*config_);
    c.setup(*config_);
    Make();
    tracker_->Queue(c.replies);
    EXPECT_EQ(task_->Open("http://origin.example/swarm.bin", 0, c.cdn_size), 0);
    ASSERT_TRUE(Run([&] { return !owner_.errors.empty(); }, 8000));
    loop_.RunFor(100);
    ASSERT_EQ(owner_.errors.size(), 1u);
    EXPECT_EQ(owner_.errors[0], c.want);
    if (std::string(c.name) == "max failed") {
      EXPECT_EQ(tracker_->Requests().size(), 3u);
    }
    task_.reset();
  }
}

// Failed tracker queries double the interval up to its maximum.
TEST_F(DripTaskE2E, TrackerBackOff) {
  config_->tracker_request_interval = 100;
  config_->tracker_request_interval_max = 250;
  config_->redundancy_backup_peers = 100;  // never enough peers: keep asking
  Make();
  QueueAll();  // later queries find an empty queue: an error each
  EXPECT_EQ(task_->Open("http://origin.example/swarm.bin", 0, 0), 0);
  std::vector<uint32_t> seen = {task_->tracker_interval()};
  ASSERT_TRUE(loop_.RunUntil(
      [&] {
        swarm_->Pump();
        if (task_->tracker_interval() != seen.back()) seen.push_back(task_->tracker_interval());
        return seen.size() == 3;
      },
      5000));
  EXPECT_EQ(seen, (std::vector<uint32_t>{100, 200, 250}));
  loop_.RunFor(700);
  const size_t queries = tracker_->Requests().size();
  EXPECT_GE(queries, 5u);
  EXPECT_EQ(task_->tracker_interval(), 250u);
  EXPECT_TRUE(owner_.errors.empty());
}

// Faults of the seeds during a request, raised to the owner.
TEST_F(DripTaskE2E, SwarmFaultErrors) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(size_t)> seed_args;
    std::function<void(DripConfig&)> setup;
    int32_t want;
  };
  const Case cases[] = {
      {"silent seeds", [](size_t) { return std::vector<std::string>{"--behaviour", "mute-after:0"}; },
       [](DripConfig& c) { c.chunk_receive_timeout = 400; }, DripTask::kErrNoChunk},
      {"wrong data", [](size_t) { return std::vector<std::string>{"--behaviour", "wrong-data"}; },
       [](DripConfig&) {}, DripTask::kErrHashCheckFailed},
      // Every seed sends the same symbol ids: a chunk never decodes.
      {"same symbols", [](size_t) { return std::vector<std::string>{"--seed-index", "0", "--seed-count", "1"}; },
       [](DripConfig&) {}, DripTask::kErrDecodeFailLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Swarm swarm(data_->path(), kPiece, kPpc, kPpc + 4, c.seed_args);
    owner_ = Owner();
    tracker_->Reset();
    config_ = std::make_shared<DripConfig>(*config_);
    config_->task_ready_timeout = 8000;
    // A loaded machine must not turn a fault into the chunk time-out: at
    // 8 s, six test programs at once beside benchmarks once ended "same
    // symbols" on it before the decode-failure limit.
    config_->chunk_receive_timeout = 30000;
    c.setup(*config_);
    Make();
    tracker_->Queue(TrackerAnswer(kFileBytes, kPiece, kPpc, swarm.PeerList(0, swarm.size())));
    EXPECT_EQ(task_->Open("http://origin.example/swarm.bin", 0, 0), 0);
    ASSERT_TRUE(RunWith(swarm, [&] { return owner_.ready > 0; }, 10000));
    EXPECT_EQ(task_->Request(0, 2), 0);
    ASSERT_TRUE(RunWith(swarm, [&] { return !owner_.errors.empty(); }, 35000))
        << "chunks delivered: " << owner_.chunks.size() << ", done: " << owner_.done;
    EXPECT_EQ(owner_.errors[0], c.want);
    EXPECT_TRUE(owner_.chunks.find(0) == owner_.chunks.end());
    task_.reset();
  }
}

// The first piece of chunk 0 comes from the one seed that lies about the
// chunk hash; the pieces of the others disagree with it, and the task blames
// the first. The others are stopped until the task has taken the liar's
// piece: pacing them to answer later once lost to a liar the machine starved
// for 0.7 s, and the chunks decoded from the others without an error.
TEST_F(DripTaskE2E, FalseFirstChunkHashIsRaised) {
  // As many seeds as the task wants (PPC + 1 redundant), every one counted on
  // to connect: the ready task holds them all, the liar included, and none
  // is left to replace a stopped seed.
  Swarm swarm(data_->path(), kPiece, kPpc, kPpc + 1,
              [](size_t i) { return i == 0 ? std::vector<std::string>{"--behaviour", "bad-chunk-hash"}
                                           : std::vector<std::string>{}; });
  config_->connect_success_ratio = 1.0;
  config_->request_init_count = 1;
  config_->request_low_count = 1;
  config_->chunk_receive_timeout = 30000;
  StatsCycle stats(context_.get(), "[E2E]", false);
  struct TaskFirst {  // the task goes before the record it writes to
    std::unique_ptr<DripTask>& task;
    ~TaskFirst() { task.reset(); }
  } task_first{task_};
  Make(&stats);
  tracker_->Queue(TrackerAnswer(kFileBytes, kPiece, kPpc, swarm.PeerList(0, swarm.size())));
  EXPECT_EQ(task_->Open("http://origin.example/swarm.bin", 0, 0), 0);
  ASSERT_TRUE(RunWith(swarm, [&] { return owner_.ready > 0; }, 10000));
  ASSERT_EQ(task_->backup_count(), swarm.size());
  for (size_t i = 1; i < swarm.size(); ++i) swarm.seed(i).Pause();
  EXPECT_EQ(task_->Request(0, 2), 0);
  EXPECT_EQ(task_->formal_count(), swarm.size());
  ASSERT_TRUE(RunWith(swarm, [&] { return stats.source2_total() > 0; }, 30000));
  for (size_t i = 1; i < swarm.size(); ++i) swarm.seed(i).Resume();
  ASSERT_TRUE(RunWith(swarm, [&] { return !owner_.errors.empty(); }, 30000))
      << "chunks delivered: " << owner_.chunks.size() << ", done: " << owner_.done;
  EXPECT_EQ(owner_.errors[0], DripTask::kErrInvalidFirstPiece);
  EXPECT_TRUE(owner_.chunks.find(0) == owner_.chunks.end());
  task_.reset();
}

// A ready time-out is raised once; the status stays.
TEST_F(DripTaskE2E, ReadyTimeout) {
  Swarm swarm(data_->path(), kPiece, kPpc, kPpc + 4,
              [](size_t) { return std::vector<std::string>{"--behaviour", "hang"}; });
  Make();
  tracker_->Queue(TrackerAnswer(kFileBytes, kPiece, kPpc, swarm.PeerList(0, swarm.size())));
  EXPECT_EQ(task_->Open("http://origin.example/swarm.bin", 300, 0), 0);
  ASSERT_TRUE(loop_.RunUntil([&] { return !owner_.errors.empty(); }, 3000));
  loop_.RunFor(200);
  EXPECT_EQ(owner_.errors, (std::vector<int32_t>{DripTask::kErrReadyTimeout}));
  EXPECT_EQ(task_->status(), ChunkTask::Status::Opened);
}

// A seed paced far below the others is fired during the request (status 51,
// kept out as history slow) and replaced from backup; one falling silent
// mid-request has its chunks replenished by others. Delivery stays exact.
TEST_F(DripTaskE2E, SlowSeedFiredSilentSeedReplenished) {
  // 2.4 MB, paced, so the request outlives the fire immunity.
  TempData big(kChunk * 120 + 333, "drip_task_big");
  // Which peers become formal is not ordered (sets by identity): with 9
  // slow seeds among 32 and 8 backups, at least one slow seed is formal.
  // A redundancy of 8 lets chunks complete without the slow seeds' pieces.
  constexpr size_t kSlow = 9;
  Swarm swarm(big.path(), kPiece, kPpc, kPpc + 16, [](size_t i) {
    if (i < kSlow) return std::vector<std::string>{"--rate", "8000"};
    if (i == kSlow) return std::vector<std::string>{"--behaviour", "mute-after:3", "--rate", "400000"};
    return std::vector<std::string>{"--rate", "400000"};
  });
  config_->chunk_replenish_piece_timeout = 300;
  config_->chunk_replenish_piece_rtt_percent = 0;
  config_->peer_slow_speed_threshold = 100000;
  config_->small_file_redundancy = 50;
  config_->redundancy_backup_peers = 8;
  config_->low_speed_fire_peers = 1;
  config_->reuse_slow_peers = false;
  config_->chunk_receive_timeout = 10000;
  TrackerConfig::Instance().ReportStatusMaxCount = 64;
  Make();
  const uint64_t size = big.data().size();
  tracker_->Queue(TrackerAnswer(size, kPiece, kPpc, swarm.PeerList(0, swarm.size())));
  EXPECT_EQ(task_->Open("http://origin.example/big.bin", 0, 0), 0);
  ASSERT_TRUE(RunWith(swarm, [&] { return owner_.ready > 0; }, 10000));
  const uint32_t total = task_->total_chunks();
  EXPECT_EQ(task_->Request(0, total), 0);
  std::vector<std::string> slow_formal;
  for (const std::string& host : task_->FormalHosts()) {
    if (std::stoul(host.substr(5)) < kSlow) slow_formal.push_back(host);
  }
  ASSERT_FALSE(slow_formal.empty());
  ASSERT_TRUE(RunWith(swarm, [&] { return owner_.done > 0 || !owner_.errors.empty(); }, 60000));
  ASSERT_TRUE(owner_.errors.empty()) << owner_.errors[0];
  std::string all;
  for (auto& e : owner_.chunks) all += e.second;
  EXPECT_EQ(zq_drip_test::Sha256Hex(all.data(), all.size()),
            zq_drip_test::Sha256Hex(big.data().data(), big.data().size()));
  std::string slow;
  for (const std::string& host : slow_formal) {
    if (task_->IsHistorySlow(host)) slow = host;
  }
  EXPECT_FALSE(slow.empty());
  EXPECT_GE(task_->GetPeerCountStats()[4], 1u);

  // The fired seed's status (51) rides in the next tracker request's "ps"
  // (this task's own, or a new task's when this one asks no more).
  auto reported = [&] {
    const nlohmann::json reqs = tracker_->Requests();
    if (!reqs.is_array()) return false;
    for (const auto& r : reqs) {
      if (!r.is_object() || !r.contains("json") || !r["json"].is_object()) continue;
      const nlohmann::json& j = r["json"];
      if (!j.contains("ps") || !j["ps"].is_array()) continue;
      for (const auto& e : j["ps"]) {
        if (e.is_object() && e.value("h", "") == slow && e.value("s", 0) == 51) return true;
      }
    }
    return false;
  };
  DripTask next(context_.get(), config_, nullptr, "[E2E2]");
  next.onErrorCallback_ = [](int32_t) {};
  EXPECT_EQ(next.Open("http://origin.example/big.bin", 0, 0), 0);
  EXPECT_TRUE(loop_.RunUntil(reported, 5000)) << tracker_->Requests().dump();
}

// The factory's fallback maker builds a DripTask for any mode without a
// maker of its own, and none without a configuration.
TEST_F(DripTaskE2E, RegisteredAsFallbackSource) {
  PeerSourceArgs args;
  args.context = context_.get();
  args.p2p_mode = 7;
  args.owner_tag = "[F]";
  EXPECT_EQ(context_->peer_source_factory_->CreateChunkTask(args), nullptr);
  args.drip_config = config_;
  std::unique_ptr<ChunkTask> t = context_->peer_source_factory_->CreateChunkTask(args);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(dynamic_cast<DripTask*>(t.get()), nullptr);
  EXPECT_EQ(t->GetKind(), 0);
}

// Three seeds flood valid Pong frames as fast as their connections take them
// (each still answers its piece requests behind the flood): the task gets
// every chunk from the swarm well within a 2 s chunk receive timeout, and a
// timer on the same loop keeps its interval.
TEST_F(DripTaskE2E, PongFloodingSeedsDoNotHoldTheLoop) {
  constexpr size_t kFlooders = 3;
  constexpr size_t kCount = 24;
  // Coarse enough for a machine shared with other test runs.
  constexpr int kIntervalMs = 250;
  Swarm swarm(data_->path(), kPiece, kPpc, kCount, [](size_t i) {
    return i < kFlooders ? std::vector<std::string>{"--behaviour", "pong-flood"}
                         : std::vector<std::string>{};
  });
  config_->chunk_receive_timeout = 2000;
  config_->task_ready_timeout = 8000;
  Make();
  tracker_->Queue(TrackerAnswer(kFileBytes, kPiece, kPpc, swarm.PeerList(0, kCount)));
  // How long the loop was held between two ticks: the wall-clock gap less
  // the time the thread waited for a core (the kernel's run-queue delay), so
  // a callback that spins or blocks counts in full, while a machine busy with
  // other work, which only keeps the thread waiting for a core, does not.
  // The loop thread's own CPU time between ticks is bounded too (it holds
  // where the kernel keeps no run-queue times).
  using Clock = std::chrono::steady_clock;
  using zq_test::RunQueueMs;
  using zq_test::ThreadCpuMs;
  Clock::time_point last = Clock::now();
  int64_t last_cpu_ms = ThreadCpuMs();
  int64_t last_wait_ms = RunQueueMs();
  int64_t worst_gap_ms = 0;
  int64_t worst_cpu_gap_ms = 0;
  int64_t worst_held_ms = 0;
  auto sample = [&] {
    const Clock::time_point now = Clock::now();
    const int64_t cpu_ms = ThreadCpuMs();
    const int64_t wait_ms = RunQueueMs();
    const int64_t gap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
    worst_gap_ms = std::max(worst_gap_ms, gap_ms);
    worst_cpu_gap_ms = std::max(worst_cpu_gap_ms, cpu_ms - last_cpu_ms);
    if (wait_ms >= 0 && last_wait_ms >= 0) {
      worst_held_ms = std::max(worst_held_ms, gap_ms - (wait_ms - last_wait_ms));
    }
    last = now;
    last_cpu_ms = cpu_ms;
    last_wait_ms = wait_ms;
  };
  EventTimer tick;
  tick.Init(loop_.base(), sample);
  auto run = [&](const std::function<bool()>& pred) { return RunWith(swarm, pred, 30000); };
  ASSERT_EQ(task_->Open("http://origin.example/swarm.bin?x=1", 0, 0), 0);
  ASSERT_TRUE(run([&] { return owner_.ready > 0; }))
      << "first error " << (owner_.errors.empty() ? 0 : owner_.errors[0]);
  // Timed while the chunks come, the floods going on all along.
  last = Clock::now();
  last_cpu_ms = ThreadCpuMs();
  last_wait_ms = RunQueueMs();
  tick.Start(kIntervalMs, kIntervalMs);
  ASSERT_EQ(task_->Request(0, 24), 0);
  ASSERT_TRUE(run([&] { return owner_.done > 0; }))
      << "first error " << (owner_.errors.empty() ? 0 : owner_.errors[0]);
  sample();  // a hold in the last interval, which no tick follows, counts too
  tick.Stop();
  EXPECT_TRUE(owner_.errors.empty());
  EXPECT_EQ(zq_drip_test::Sha256Hex(Delivered(0, 24).data(), Delivered(0, 24).size()),
            zq_drip_test::Sha256Hex(data_->data().data(), data_->data().size()));
  EXPECT_LE(worst_cpu_gap_ms, 2 * kIntervalMs) << "worst wall-clock gap " << worst_gap_ms << " ms";
  EXPECT_LE(worst_held_ms, 2 * kIntervalMs)
      << "worst wall-clock gap " << worst_gap_ms << " ms, of it the thread's CPU at most "
      << worst_cpu_gap_ms << " ms";
  task_->Close();
}

// On the pool, a first decode fails when pieces repeat a symbol another seed
// sent, and the chunk's last pieces come in while the worker decodes. With
// every seed a formal peer there is no backup peer to ask for one more piece:
// the pieces that came in meanwhile must be decoded, or the chunk waits for
// good, with no error until the chunk receive timeout. Repeated fetches,
// bounded in time.
TEST_F(DripTaskE2E, PoolDecodesPiecesThatCameDuringAFailedDecode) {
  // 25 % redundancy: 4 pieces over PPC per chunk, one peer each.
  constexpr size_t kCount = kPpc + 4;
  constexpr int kRounds = 4;
  Swarm swarm(data_->path(), kPiece, kPpc, kCount, [](size_t i) {
    // Seed 1 repeats seed 0's first symbol; the last seeds come a little late.
    if (i == 1) return std::vector<std::string>{"--behaviour", "one-esi"};
    if (i + 3 >= kCount) return std::vector<std::string>{"--rate", "400000"};
    return std::vector<std::string>{};
  });
  config_->enable_paral_decode = true;
  config_->paral_decode_nums = 0;
  config_->small_file_redundancy = 25;
  // A stalled chunk shows as this error. A worker hands back its batch of up
  // to eight chunks at once: under ThreadSanitizer on a loaded machine a
  // batch took 1.7 s and the first chunk came 2.9 s after the request, so a
  // tighter time failed runs that had no stall. The wait's own bound is
  // longer still, so a stall shows as the error.
  config_->chunk_receive_timeout = 15000;
  context_->raptor_decoder_->Initialize([this] { context_->raptor_ready_ = true; }, 0, 2, 1, 20000, 3);
  ASSERT_TRUE(loop_.RunUntil([&] { return context_->raptor_ready_; }, 5000));
  auto run = [&](const std::function<bool()>& pred) { return RunWith(swarm, pred, 60000); };
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    owner_ = Owner();
    tracker_->Reset();
    Make();
    tracker_->Queue(TrackerAnswer(kFileBytes, kPiece, kPpc, swarm.PeerList(0, kCount)));
    ASSERT_EQ(task_->Open("http://origin.example/swarm.bin?x=1", 0, 0), 0);
    ASSERT_TRUE(run([&] { return owner_.ready > 0; }))
        << "first error " << (owner_.errors.empty() ? 0 : owner_.errors[0]);
    ASSERT_EQ(task_->Request(0, 24), 0);
    ASSERT_TRUE(run([&] { return owner_.done > 0; }))
        << "first error " << (owner_.errors.empty() ? 0 : owner_.errors[0]) << ", chunks "
        << owner_.chunks.size();
    EXPECT_EQ(zq_drip_test::Sha256Hex(Delivered(0, 24).data(), Delivered(0, 24).size()),
              zq_drip_test::Sha256Hex(data_->data().data(), data_->data().size()));
    task_->Close();
    task_.reset();
  }
}

// The same stall without a race: the worker is held after its decode of
// chunk 0 failed (seed 1 repeats seed 0's symbol and the seeds beyond PPC are
// stopped), and let go only once the stopped seeds' pieces are in. No seed is
// left to ask for one more piece, so the chunk arrives only if the task
// decodes the pieces that came in meanwhile.
TEST_F(DripTaskE2E, PoolDecodesPiecesThatCameWhileItsWorkerWasHeld) {
  constexpr size_t kCount = kPpc + 4;  // 25 % redundancy: every seed a formal peer
  Swarm swarm(data_->path(), kPiece, kPpc, kCount, [](size_t i) {
    return i == 1 ? std::vector<std::string>{"--behaviour", "one-esi"} : std::vector<std::string>{};
  });
  config_->enable_paral_decode = true;
  config_->paral_decode_nums = 0;
  config_->small_file_redundancy = 25;
  config_->chunk_receive_timeout = 4000;
  auto gate = std::make_shared<FailedDecodeGate>(0);
  // Whatever fails below, the worker is let go before the pool is joined.
  std::shared_ptr<void> release(nullptr, [gate](void*) { gate->Release(); });
  context_->raptor_decoder_->set_batch_decoded_hook(
      [gate](int32_t, const RaptorDecoder::ChunkMap& jobs) { gate->OnBatchDecoded(jobs); });
  context_->raptor_decoder_->Initialize([this] { context_->raptor_ready_ = true; }, 0, 1, 1, 20000, 3);
  ASSERT_TRUE(loop_.RunUntil([&] { return context_->raptor_ready_; }, 5000));
  auto run = [&](const std::function<bool()>& pred) { return RunWith(swarm, pred, 20000); };
  Make();
  tracker_->Queue(TrackerAnswer(kFileBytes, kPiece, kPpc, swarm.PeerList(0, kCount)));
  ASSERT_EQ(task_->Open("http://origin.example/swarm.bin?x=1", 0, 0), 0);
  ASSERT_TRUE(run([&] { return owner_.ready > 0; }));
  for (size_t i = kPpc; i < kCount; ++i) swarm.seed(i).Pause();
  ASSERT_EQ(task_->Request(0, 1), 0);
  // PPC pieces, one symbol twice: the first decode cannot succeed.
  ASSERT_TRUE(run([&] { return gate->holding(); }));
  for (size_t i = kPpc; i < kCount; ++i) swarm.seed(i).Resume();
  ASSERT_TRUE(run([&] { return gate->held_pieces() == kCount; }));
  gate->Release();
  ASSERT_TRUE(run([&] { return owner_.chunks.count(0) != 0; }))
      << "first error " << (owner_.errors.empty() ? 0 : owner_.errors[0]);
  EXPECT_EQ(Delivered(0, 1), Expected(0, 1));
  task_->Close();
}

// A pool that stops between a piece that scheduled a decode and the decode
// refuses the jobs. The ready flag stays set here, so every decode takes that
// path: the task must decode the refused chunks itself, not leave them marked
// as decoding until the chunk receive timeout.
TEST_F(DripTaskE2E, RefusedPoolJobsAreDecodedByTheTask) {
  config_->enable_paral_decode = true;
  config_->paral_decode_nums = 0;
  config_->chunk_receive_timeout = 4000;
  context_->raptor_decoder_->Initialize([this] { context_->raptor_ready_ = true; }, 0, 1, 1, 20000, 3);
  ASSERT_TRUE(loop_.RunUntil([&] { return context_->raptor_ready_; }, 5000));
  context_->raptor_decoder_->CleanUp();
  Make();
  QueueAll();
  ASSERT_TRUE(OpenReady());
  ASSERT_TRUE(Fetch(0, 24)) << "first error " << (owner_.errors.empty() ? 0 : owner_.errors[0]);
  EXPECT_EQ(Delivered(0, 24), Expected(0, 24));
  task_->Close();
}

}  // namespace drip_task_e2e_test
}  // namespace
}  // namespace zq
