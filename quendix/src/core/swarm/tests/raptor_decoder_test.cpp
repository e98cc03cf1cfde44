/*
 * Drives the decoder pool from posting chunks to handing results back to their owner. Jobs carry
 * decoders already filled from stored RaptorQ vectors; workers take them in batches, and the
 * results come back to the test's thread only when its event loop runs. The tests use that split:
 * while the loop stands still, counters can be read without a result changing them. Decoders are
 * shared between the test's job maps and the pool, so locking a decoder's mutex in the test holds
 * up the worker that wants it.
 */
#include "quendix/src/core/swarm/raptor_decoder.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <xxhash.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/swarm/chunk_task.h"
#include "quendix/src/core/swarm/raptorq/decoder.h"
#include "quendix/src/core/swarm/raptorq/tests/vectors_helper.h"
#include "quendix/src/core/tests/log_capture.h"

namespace zq {
namespace {

using raptorq_test::VectorCase;

// A chunk task that records what the pool delivers to it.
class FakeTask : public ChunkTask {
 public:
  // The pool delivers only to tasks in the Request state, so a fake has to start there to receive
  // anything.
  FakeTask() { status_ = Status::Request; }
  // ChunkTask
  int32_t Open(std::string, uint32_t, uint64_t) override { return 0; }
  void Close() override {}
  int32_t Request(uint32_t, uint32_t) override { return 0; }
  // The request is copied into the list before the hook runs, so a hook that unbinds the task or
  // stops the pool does not lose the result that triggered it.
  int32_t OnDecodeSuccess(ChunkRequest& request) override {
    successes.push_back(request);
    if (on_success) on_success(request);
    return 0;
  }
  int32_t OnDecodeFailure(ChunkRequest& request) override {
    failures.push_back(request);
    return 0;
  }
  uint64_t GetRecvSpeed() override { return 0; }
  uint64_t GetSendSpeed() override { return 0; }
  int32_t GetKind() override { return 0; }

  std::vector<ChunkRequest> successes;
  std::vector<ChunkRequest> failures;
  std::function<void(ChunkRequest&)> on_success;
};

// Loaded on first use and kept for the whole run, so references to single cases stay valid.
const std::vector<VectorCase>& Vectors() {
  static std::vector<VectorCase> cases = [] {
    std::vector<VectorCase> v;
    std::string error;
    EXPECT_TRUE(raptorq_test::LoadVectors(raptorq_test::SmallVectorsPath(), &v, &error)) << error;
    return v;
  }();
  return cases;
}

// The reference encoder's K = 10, T = 1280 set with 10 % of the sources lost.
const VectorCase& Chunk10x1280() {
  for (const VectorCase& c : Vectors()) {
    // Takes a set of exactly ten symbols with at least one id of 10 or more. Ids 0 to 9 are the
    // source symbols, so a repair symbol among ten means that a source is missing and the decoder
    // has real work to do.
    if (c.k == 10 && c.t == 1280 && c.symbols.size() == 10 && c.ids[0] >= 0) {
      bool has_repair = false;
      for (int32_t id : c.ids) has_repair |= id >= 10;
      if (has_repair) return c;
    }
  }
  ADD_FAILURE() << "no K = 10, T = 1280 case";
  return Vectors().front();
}

// The size is K times T, here 10 * 1280 = 12800 bytes, widened before the multiplication. Every
// symbol of the case is added, so the decoder can be solved as soon as a worker gets it.
std::shared_ptr<raptorq::Decoder> FilledDecoder(const VectorCase& c) {
  auto dec = std::make_shared<raptorq::Decoder>(c.k, static_cast<size_t>(c.k) * c.t);
  for (size_t i = 0; i < c.symbols.size(); ++i) {
    dec->AddSymbol(c.ids[i], c.symbols[i].data(), c.symbols[i].size());
  }
  return dec;
}

// Keys and chunk indexes run from first to first + count - 1. Each job has its own decoder, but
// copying the map copies only shared pointers, so a test can lock or feed the very decoders it has
// posted.
RaptorDecoder::ChunkMap Jobs(int32_t task_id, uint32_t first, uint32_t count) {
  RaptorDecoder::ChunkMap jobs;
  for (uint32_t i = first; i < first + count; ++i) {
    ChunkRequest job;
    job.chunk_index = i;
    job.task_number = static_cast<uint32_t>(task_id);
    job.decoder = FilledDecoder(Chunk10x1280());
    jobs.emplace(i, job);
  }
  return jobs;
}

// 1280 bytes times 10 pieces gives the 12800 bytes of a full chunk, matching the decoders that
// Jobs builds.
FileInfo Info10x1280() {
  FileInfo info;
  info.PieceSize = 1280;
  info.PPC = 10;
  return info;
}

class RaptorDecoderTest : public ::testing::Test {
 protected:
  void SetUp() override { context_ = std::make_unique<Context>(loop_.base()); }
  // The pool was given a bare pointer to the context, so it has to go first.
  void TearDown() override {
    pool_.reset();
    context_.reset();
  }

  // A started pool: true once the init callback ran.
  bool Start(int32_t threads, size_t min_chunks, int32_t interval_ms = 100, int32_t retries = 3) {
    pool_ = std::make_unique<RaptorDecoder>(context_.get());
    bool ready = false;
    if (!pool_->Initialize([&ready] { ready = true; }, 0, threads, min_chunks, interval_ms,
                           retries)) {
      return false;
    }
    // The init callback arrives through the loop, so Initialize returning true is not enough; the
    // loop must run until the flag is set.
    return loop_.RunUntil([&] { return ready; });
  }

  std::vector<uint64_t> Taken() {
    std::vector<uint64_t> v;
    for (int i = 0; i < pool_->thread_num(); ++i) v.push_back(pool_->JobsTakenBy(i));
    return v;
  }

  zq_conn_test::TestLoop loop_;
  std::unique_ptr<Context> context_;
  std::unique_ptr<RaptorDecoder> pool_;
};

TEST_F(RaptorDecoderTest, InitializeRefusesInvalidArguments) {
  // Each row breaks one argument and keeps the others valid, so the logged message can only come
  // from the check it names.
  struct Case {
    const char* name;
    int32_t type, threads;
    size_t min_chunks;
    int32_t interval, retries;
    const char* message;
  } cases[] = {
      {"type 2", 2, 1, 2, 10, 3, "Initialize, drip_task_type:2 is invalid"},
      {"no threads", 0, 0, 2, 10, 3, "Initialize, thread_num:0 is invalid"},
      {"min 0", 1, 2, 0, 10, 3, "Initialize, min_chunk_num:0 is invalid"},
      {"interval", 0, 2, 2, -1, 3, "Initialize, uninit_retry_interval:-1 is invalid"},
      {"retries", 0, 2, 2, 10, -5, "Initialize, max_uninit_retry_times:-5 is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    RaptorDecoder pool(context_.get());
    bool called = false;
    EXPECT_FALSE(pool.Initialize([&] { called = true; }, c.type, c.threads, c.min_chunks,
                                 c.interval, c.retries));
    EXPECT_GE(log.Find(std::string("[RaptorDecoder] ") + c.message), 0);
    EXPECT_FALSE(pool.initiated());
    // Gives a wrongly queued callback time to run before the flag is checked.
    loop_.RunFor(30);
    EXPECT_FALSE(called);
    EXPECT_FALSE(pool.PostDecodeTask(1, Jobs(1, 0, 1)));
  }
}

TEST_F(RaptorDecoderTest, StartsNamedWorkersAndIgnoresSecondInitialize) {
  ASSERT_TRUE(Start(4, 2));
  EXPECT_EQ(pool_->thread_num(), 4);
  std::set<std::string> names;
  // Linux lists each thread of the process here, and its comm file holds the thread's name. The
  // names are how the four workers are told apart from the other threads.
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string name;
      if (std::getline(comm, name)) names.insert(name);
    }
    closedir(d);
  }
  for (const char* n : {"ZQThread_d0", "ZQThread_d1", "ZQThread_d2", "ZQThread_d3"}) {
    EXPECT_EQ(names.count(n), 1u) << n;
  }
  bool called = false;
  test::LogCapture log;
  // The second call asks for two workers, returns true and changes nothing: it only logs, and its
  // callback does not run.
  EXPECT_TRUE(pool_->Initialize([&] { called = true; }, 0, 2, 2, 10, 3));
  EXPECT_GE(log.Find("[RaptorDecoder] Initialize, RaptorDecoder already initiated"), 0);
  loop_.RunFor(30);
  EXPECT_FALSE(called);
}

TEST_F(RaptorDecoderTest, WorkerCountIsCapped) {
  ASSERT_TRUE(Start(1000, 2));
  int32_t hw = static_cast<int32_t>(std::thread::hardware_concurrency());
  EXPECT_LE(pool_->thread_num(), RaptorDecoder::kMaxThreads);
  // hardware_concurrency may return 0 when the number is unknown, so this bound is checked only
  // for a real value.
  if (hw > 0) {
    EXPECT_LE(pool_->thread_num(), hw);
  }
  EXPECT_GE(pool_->thread_num(), 1);
}

// Which workers a backlog wakes and how many jobs each takes. The decoders
// are held locked by this thread until every woken worker has taken its
// batch, so no result can come back and re-spread the rest.
TEST_F(RaptorDecoderTest, WakeUpsSpreadBacklogs) {
  // The expected batches are the backlog divided by the workers, rounded up: 10 jobs for 4 workers
  // make batches of 3, leaving 1 for the last taker, and 5 jobs make batches of 2, 2 and 1 with
  // one worker asleep. Two jobs do not exceed min_chunks, so a single worker wakes and takes one.
  struct Case {
    int32_t threads;
    size_t min_chunks;
    uint32_t jobs;
    std::vector<uint64_t> taken;  // per worker; empty: one random worker takes 1
  } cases[] = {
      {1, 2, 5, {5}},
      {4, 2, 10, {3, 3, 3, 1}},
      {4, 2, 5, {2, 2, 1, 0}},
      {4, 2, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " workers, " + std::to_string(c.jobs) + " jobs");
    ASSERT_TRUE(Start(c.threads, c.min_chunks));
    FakeTask task;
    pool_->SetTask(7, &task);
    pool_->SetFileInfo(7, Info10x1280());
    RaptorDecoder::ChunkMap jobs = Jobs(7, 0, c.jobs);
    // Must happen before posting, or a worker could finish a job before its lock is taken. The
    // posted copy shares these decoders.
    for (auto& j : jobs) j.second.decoder->mutex().lock();
    ASSERT_TRUE(pool_->PostDecodeTask(7, jobs));
    EXPECT_EQ(pool_->pending_chunks_cnt(), static_cast<int64_t>(c.jobs));
    uint64_t want_total = c.taken.empty() ? 1 : c.jobs;
    auto total = [&] {
      uint64_t sum = 0;
      for (uint64_t n : Taken()) sum += n;
      return sum;
    };
    // Polls for up to about five seconds with plain sleeps. Running the loop here would let
    // results in and disturb the counts.
    for (int waited = 0; waited < 5000 && total() < want_total; waited += 2) usleep(2000);
    usleep(50000);  // nothing more may be taken meanwhile
    std::vector<uint64_t> taken = Taken();
    if (c.taken.empty()) {
      int busy = 0;
      for (uint64_t n : taken) busy += n != 0;
      EXPECT_EQ(busy, 1);
      EXPECT_EQ(total(), 1u);
    } else {
      // Which of the woken workers takes the smaller rest depends on timing, so the batch sizes
      // are compared without regard to order.
      std::multiset<uint64_t> got(taken.begin(), taken.end());
      std::multiset<uint64_t> want(c.taken.begin(), c.taken.end());
      EXPECT_EQ(got, want);
      // Spread wake-ups go to the lowest-numbered workers.
      for (size_t i = 0; i < c.taken.size(); ++i) EXPECT_EQ(taken[i] != 0, c.taken[i] != 0) << i;
    }
    // A mutex has to be released by the thread that locked it, so the unlocking stays here. Jobs
    // not yet taken are then picked up as results come in, and all must succeed.
    for (auto& j : jobs) j.second.decoder->mutex().unlock();
    EXPECT_TRUE(loop_.RunUntil([&] { return task.successes.size() == c.jobs; }));
    EXPECT_EQ(pool_->pending_chunks_cnt(), 0);
    // The pool still holds a pointer to this round's task, so it must be gone before the task
    // leaves scope.
    pool_.reset();
  }
}

TEST_F(RaptorDecoderTest, DetachedLayoutHashAndLastChunkCut) {
  ASSERT_TRUE(Start(2, 2));
  const VectorCase& c = Chunk10x1280();
  FakeTask task;
  pool_->SetTask(3, &task);
  FileInfo info = Info10x1280();
  // With two chunks, index 1 is the last one and is cut from 12800 to 5000 bytes; index 0 keeps
  // its full length.
  info.ChunkCount = 2;
  info.LastChunkSize = 5000;
  pool_->SetFileInfo(3, info);
  ASSERT_TRUE(pool_->PostDecodeTask(3, Jobs(3, 0, 2)));
  ASSERT_TRUE(loop_.RunUntil([&] { return task.successes.size() == 2; }));
  std::string source(c.source.begin(), c.source.end());
  for (const ChunkRequest& r : task.successes) {
    SCOPED_TRACE(r.chunk_index);
    EXPECT_TRUE(r.decoded);
    std::string want = r.chunk_index == 1 ? source.substr(0, 5000) : source;
    EXPECT_TRUE(r.chunk_data == want);
    // The hash covers the bytes after the cut, not the full decoded block.
    EXPECT_EQ(r.data_hash, XXH32(want.data(), want.size(), 0));
  }
  // Without detaching the worker only decodes.
  pool_->set_detach_get_symbol(false);
  task.successes.clear();
  ASSERT_TRUE(pool_->PostDecodeTask(3, Jobs(3, 5, 1)));
  ASSERT_TRUE(loop_.RunUntil([&] { return task.successes.size() == 1; }));
  EXPECT_TRUE(task.successes[0].decoded);
  EXPECT_TRUE(task.successes[0].chunk_data.empty());
  EXPECT_EQ(task.successes[0].data_hash, 0u);
}

TEST_F(RaptorDecoderTest, ResultsReachOnlyBoundTasksInRequest) {
  ASSERT_TRUE(Start(2, 2));
  FakeTask unbound, ready, failing;
  ready.status_ = ChunkTask::Status::Ready;
  pool_->SetTask(1, &unbound);
  // Binding a null task removes the owner while its jobs can still be posted.
  pool_->SetTask(1, nullptr);
  pool_->SetTask(2, &ready);
  pool_->SetTask(3, &failing);
  // All three ids need file info, or their batches would be dropped before decoding and never
  // reach the delivery step under test.
  for (int32_t id : {1, 2, 3}) pool_->SetFileInfo(id, Info10x1280());
  test::LogCapture log;
  ASSERT_TRUE(pool_->PostDecodeTask(1, Jobs(1, 0, 2)));
  ASSERT_TRUE(pool_->PostDecodeTask(2, Jobs(2, 0, 2)));
  // Too few symbols: the job comes back as a failure.
  RaptorDecoder::ChunkMap short_jobs;
  ChunkRequest job;
  job.chunk_index = 4;
  // A decoder with no symbols at all, so solving it must fail.
  job.decoder = std::make_shared<raptorq::Decoder>(10, 12800);
  short_jobs.emplace(4, job);
  ASSERT_TRUE(pool_->PostDecodeTask(3, short_jobs));
  // Two of the owners get no call, so the pending count is the one sign that all five jobs have
  // come back.
  ASSERT_TRUE(loop_.RunUntil([&] { return pool_->pending_chunks_cnt() == 0; }));
  EXPECT_TRUE(unbound.successes.empty());
  EXPECT_TRUE(ready.successes.empty());
  ASSERT_EQ(failing.failures.size(), 1u);
  EXPECT_EQ(failing.failures[0].chunk_index, 4u);
  EXPECT_GE(log.Find("[RaptorDecoder] OnDealCallback, drip with task id:1 is closed or deleted, continue"), 0);
  EXPECT_GE(log.Find("[RaptorDecoder] OnDealCallback, drip with task id:2 is closed or deleted, continue"), 0);
  EXPECT_GE(log.Find("[RaptorDecoder] OnDealCallback, decode failed, call OnDecodeFailure, chunk index:4"), 0);
}

TEST_F(RaptorDecoderTest, RequeuedChunksAreCountedOnce) {
  ASSERT_TRUE(Start(1, 2));
  FakeTask task;
  pool_->SetTask(1, &task);
  pool_->SetFileInfo(1, Info10x1280());
  RaptorDecoder::ChunkMap jobs = Jobs(1, 0, 3);
  for (auto& j : jobs) j.second.decoder->mutex().lock();
  ASSERT_TRUE(pool_->PostDecodeTask(1, jobs));
  // The single worker must have taken all three jobs first, so that the next ones are really
  // posted behind a batch in progress.
  for (int waited = 0; waited < 5000 && pool_->JobsTakenBy(0) < 3; waited += 2) usleep(2000);
  // Posted again while the first copies are being decoded, and once more
  // while already queued: each chunk is queued at most once.
  RaptorDecoder::ChunkMap again = Jobs(1, 10, 2);
  for (auto& j : again) j.second.decoder->mutex().lock();
  ASSERT_TRUE(pool_->PostDecodeTask(1, again));
  ASSERT_TRUE(pool_->PostDecodeTask(1, again));
  // Three being decoded plus two queued; the second posting of the same two adds nothing.
  EXPECT_EQ(pool_->pending_chunks_cnt(), 5);
  for (auto& j : jobs) j.second.decoder->mutex().unlock();
  for (auto& j : again) j.second.decoder->mutex().unlock();
  ASSERT_TRUE(loop_.RunUntil([&] { return task.successes.size() == 5; }));
  // A chunk decoded twice would deliver its extra result in this time.
  loop_.RunFor(30);
  EXPECT_EQ(task.successes.size(), 5u);
  EXPECT_EQ(pool_->pending_chunks_cnt(), 0);
}

TEST_F(RaptorDecoderTest, BatchWithoutFileInfoIsDroppedAndUncounted) {
  ASSERT_TRUE(Start(1, 2));
  FakeTask task;
  pool_->SetTask(5, &task);
  test::LogCapture log;
  ASSERT_TRUE(pool_->PostDecodeTask(5, Jobs(5, 0, 3)));
  // Dropped jobs must still leave the count, or a later UnInitialize would wait for results that
  // cannot come.
  ASSERT_TRUE(loop_.RunUntil([&] { return pool_->pending_chunks_cnt() == 0; }));
  EXPECT_GE(log.Find("[RaptorDecoder] OnProcessDecodeTask, file_info does not exist, task_id:5"), 0);
  EXPECT_TRUE(task.successes.empty());
  pool_->UnInitialize();  // nothing pending: at once
  EXPECT_FALSE(pool_->initiated());
}

TEST_F(RaptorDecoderTest, UnInitializeWaitsForPendingJobsWithinItsRetries) {
  {
    ASSERT_TRUE(Start(2, 2));
    test::LogCapture log;
    pool_->UnInitialize();
    EXPECT_FALSE(pool_->initiated());
    EXPECT_GE(log.Find("[RaptorDecoder] enter CleanUp"), 0);
    pool_->UnInitialize();
    EXPECT_GE(log.Find("[RaptorDecoder] UnInitialize, initiated_=false, return"), 0);
  }
  // A job that never comes back in time: its decoder is held by another
  // thread well past three retries of 20 ms.
  ASSERT_TRUE(Start(1, 2, 20, 3));
  FakeTask task;
  pool_->SetTask(1, &task);
  pool_->SetFileInfo(1, Info10x1280());
  RaptorDecoder::ChunkMap jobs = Jobs(1, 0, 1);
  // The shared pointer keeps the decoder and its mutex alive for the holder thread, whatever the
  // pool does with the job.
  std::shared_ptr<raptorq::Decoder> held = jobs.begin()->second.decoder;
  std::atomic<bool> locked{false};
  std::thread holder([&] {
    std::lock_guard<std::recursive_mutex> lock(held->mutex());
    locked = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  });
  while (!locked) usleep(1000);
  test::LogCapture log;
  // Posted only once the holder owns the mutex; otherwise the worker could decode the chunk at
  // once and leave nothing to wait for.
  ASSERT_TRUE(pool_->PostDecodeTask(1, jobs));
  pool_->UnInitialize();
  // One job is pending, so clean-up is put off and the pool still counts as started. Three retries
  // of 20 ms take about 60 ms, well inside the 400 ms the decoder is held.
  EXPECT_TRUE(pool_->initiated());
  EXPECT_TRUE(loop_.RunUntil([&] { return !pool_->initiated(); }, 3000));
  holder.join();
  int retries = 0;
  for (const std::string& line : log.Lines()) {
    // The comparison adds 1 for each matching line, which also confirms that the job was still
    // pending at each retry.
    retries += line.find("OnRetryCleanUp, pending_chunks_cnt_:1, decoder_uninit_retry_times_") !=
               std::string::npos;
  }
  EXPECT_EQ(retries, 3);
  loop_.RunFor(30);
  EXPECT_TRUE(task.successes.empty());  // no callback after clean-up
  // A new start counts from zero.
  pool_.reset();
  ASSERT_TRUE(Start(1, 2, 20, 3));
  EXPECT_EQ(pool_->pending_chunks_cnt(), 0);
}

// Owners that unbind themselves, post again or stop the pool from inside
// OnDecodeSuccess, while this thread keeps adding symbols to the decoders
// the workers are decoding.
TEST_F(RaptorDecoderTest, OwnerCallbacksMayReenterThePool) {
  enum Mode { kUnbind, kPostAgain, kUnInitialize };
  for (Mode mode : {kUnbind, kPostAgain, kUnInitialize}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(Start(4, 2));
    FakeTask task;
    pool_->SetTask(9, &task);
    pool_->SetFileInfo(9, Info10x1280());
    bool reposted = false;
    task.on_success = [&](ChunkRequest&) {
      if (mode == kUnbind) pool_->SetTask(9, nullptr);
      // The flag allows one extra posting. Without it every success would post four more chunks
      // and the count would not settle at 12 + 4 = 16.
      if (mode == kPostAgain && !reposted) {
        reposted = true;
        // Indexes 100 to 103 do not meet the first batch's 0 to 11, so none is taken for a chunk
        // already queued.
        EXPECT_TRUE(pool_->PostDecodeTask(9, Jobs(9, 100, 4)));
      }
      if (mode == kUnInitialize) pool_->UnInitialize();
    };
    RaptorDecoder::ChunkMap jobs = Jobs(9, 0, 12);
    ASSERT_TRUE(pool_->PostDecodeTask(9, jobs));
    const VectorCase& c = Chunk10x1280();
    size_t n = 0;
    // RunUntil calls this again and again, so it also serves as the feeder: each call gives every
    // decoder one symbol, with n walking through the set in a circle.
    auto done = [&] {
      for (auto& j : jobs) {  // the network thread adds pieces meanwhile
        j.second.decoder->AddSymbol(c.ids[n % c.ids.size()], c.symbols[n % c.ids.size()].data(),
                                    c.t);
        ++n;
      }
      if (mode == kUnbind || mode == kUnInitialize) {
        // After the first success the owner is unbound or the pool is stopping, so the number of
        // deliveries is not fixed. The test waits for one success and for the pending count to
        // reach zero.
        return !task.successes.empty() && pool_->pending_chunks_cnt() == 0;
      }
      return task.successes.size() == 16;
    };
    ASSERT_TRUE(loop_.RunUntil(done));
    loop_.RunFor(20);
    if (mode == kUnbind) {
      EXPECT_GE(task.successes.size(), 1u);
    } else if (mode == kPostAgain) {
      EXPECT_EQ(task.successes.size(), 16u);
    } else {
      EXPECT_FALSE(pool_->initiated());
    }
    EXPECT_EQ(pool_->pending_chunks_cnt(), 0);
    // Results that were delivered must be whole, 10 * 1280 bytes, even though symbols kept
    // arriving during the decode.
    for (const ChunkRequest& r : task.successes) EXPECT_EQ(r.chunk_data.size(), 12800u);
    pool_.reset();
  }
}

TEST_F(RaptorDecoderTest, DestroyingThePoolJoinsWorkersWithoutCallbacks) {
  ASSERT_TRUE(Start(4, 2));
  FakeTask task;
  pool_->SetTask(1, &task);
  pool_->SetFileInfo(1, Info10x1280());
  ASSERT_TRUE(pool_->PostDecodeTask(1, Jobs(1, 0, 8)));
  // The loop has not run since the posting, so finished results can still be waiting in it.
  // Running it afterwards shows that none of them reaches the task once the pool is gone.
  pool_.reset();
  loop_.RunFor(30);
  EXPECT_TRUE(task.successes.empty());
}

}  // namespace
}  // namespace zq
