/*
 * Moves chunk decoding off the network thread onto workers that each run their own event loop.
 * PostDecodeTask queues jobs by task and SignalDecodeThread wakes workers; a woken worker takes a
 * share of one task's jobs, decodes them, builds and hashes the chunk data and stores the batch in
 * decode_results_. OnDealCallback then hands the results to their tasks on the network thread and
 * wakes workers for what is still queued. Queue, results and file infos each have their own lock,
 * while the pending count and the task table belong to the network thread.
 */
#include "quendix/src/core/swarm/raptor_decoder.h"

#include <event2/event.h>
#include <pthread.h>
#include <xxhash.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/event/event_async.h"
#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/cpu.h"
#include "quendix/src/core/base/platform_hooks.h"
#include "quendix/src/core/swarm/chunk_task.h"
#include "quendix/src/core/swarm/raptorq/decoder.h"
#include "quendix/src/core/swarm/raptorq/decoder_core.h"

namespace zq {
namespace {

std::string DecodeThreadName(int index) { return "ZQThread_d" + std::to_string(index); }

size_t CeilDiv(size_t a, size_t b) { return b == 0 ? 0 : (a + b - 1) / b; }

}  // namespace

RaptorDecoder::RaptorDecoder(Context* context) : context_(context) {
  ZLOG(lm::kInfo, "%s CREATE", kTag);
}

RaptorDecoder::~RaptorDecoder() {
  if (initiated_ || !threads_.empty()) CleanUp();
  ZLOG(lm::kInfo, "%s DELETE", kTag);
}

bool RaptorDecoder::Initialize(std::function<void()> callback, int32_t drip_task_type,
                               int32_t thread_num, size_t min_chunk_num,
                               int32_t uninit_retry_interval, int32_t max_uninit_retry_times) {
  const char* tag = tag_.c_str();
  if (initiated_) {
    ZLOG(lm::kInfo, "%s Initialize, RaptorDecoder already initiated", tag);
    return true;
  }
  if (drip_task_type != 0 && drip_task_type != 1) {
    ZLOG(lm::kError, "%s Initialize, drip_task_type:%d is invalid", tag, drip_task_type);
    return false;
  }
  if (thread_num < 1) {
    ZLOG(lm::kError, "%s Initialize, thread_num:%d is invalid", tag, thread_num);
    return false;
  }
  if (min_chunk_num == 0) {
    ZLOG(lm::kError, "%s Initialize, min_chunk_num:%zu is invalid", tag, min_chunk_num);
    return false;
  }
  if (uninit_retry_interval < 0) {
    ZLOG(lm::kError, "%s Initialize, uninit_retry_interval:%d is invalid", tag,
         uninit_retry_interval);
    return false;
  }
  if (max_uninit_retry_times < 0) {
    ZLOG(lm::kError, "%s Initialize, max_uninit_retry_times:%d is invalid", tag,
         max_uninit_retry_times);
    return false;
  }
  if (context_ == nullptr || context_->event_base_ == nullptr) return false;

  init_callback_ = std::move(callback);
  drip_task_type_ = drip_task_type;
  min_chunk_num_ = min_chunk_num;
  // The core count is unknown on some platforms; the hardware count and a
  // fixed maximum still bound what the configuration may ask for.
  int32_t cap = kMaxThreads;
  int32_t cores = CPU::GetCoreCount();
  if (cores > 0) cap = std::min(cap, cores);
  int32_t hw = static_cast<int32_t>(std::thread::hardware_concurrency());
  if (hw > 0) cap = std::min(cap, hw);
  // A request for 32 workers with 8 cores reported by both sources gives min(16, 8) = 8; with
  // neither source known it gives 16.
  thread_num_ = std::min(thread_num, cap);
  if (thread_num_ != thread_num) {
    ZLOG(lm::kDebug, "%s Initialize, thread_num:%d, cpu_num:%d, final thread_num_:%d", tag,
         thread_num, cores > 0 ? cores : hw, thread_num_);
  }
  decoder_uninit_retry_interval_ = uninit_retry_interval;
  max_decoder_uninit_retry_times_ = max_uninit_retry_times;
  decoder_uninit_retry_times_ = 0;
  pending_chunks_cnt_ = 0;
  discarded_jobs_ = 0;
  task_cnt_each_thread_ = 0;
  created_thread_cnt_ = 0;
  ZLOG(lm::kInfo,
       "%s, Initialize, task_type:%d, thread_num:%d, min_chunk_num_:%zu, "
       "decoder_uninit_retry_interval_:%d, max_decoder_uninit_retry_times_:%d",
       tag, drip_task_type_, thread_num_, min_chunk_num_, decoder_uninit_retry_interval_,
       max_decoder_uninit_retry_times_);

  struct event_base* base = context_->event_base_;
  async_init_ = std::make_unique<EventAsync>();
  async_exit_ = std::make_unique<EventAsync>();
  async_deal_callback_ = std::make_unique<EventAsync>();
  delay_uninit_timer_ = std::make_unique<EventTimer>();
  // The callback is moved to a local first, so it stays alive if it deletes the pool while
  // running. For the same reason the lambda touches no member after the call.
  int rc = async_init_->Init(base, [this] {
    std::function<void()> cb = std::move(init_callback_);
    init_callback_ = nullptr;
    if (cb) cb();  // may delete this
  });
  if (rc != 0) {
    ZLOG(lm::kInfo, "%s, Initialize, async_init_ init failed:%d", tag, rc);
    CleanUp();
    return false;
  }
  async_init_->Start();
  rc = async_exit_->Init(base, [this] { CleanUp(); });
  if (rc != 0) {
    ZLOG(lm::kError, "%s, Initialize, async_exit_ init failed:%d", tag, rc);
    CleanUp();
    return false;
  }
  async_exit_->Start();
  rc = async_deal_callback_->Init(base, [this] { OnDealCallback(); });
  if (rc != 0) {
    ZLOG(lm::kError, "%s, Initialize, async_deal_callback_ init failed:%d", tag, rc);
    CleanUp();
    return false;
  }
  async_deal_callback_->Start();
  rc = delay_uninit_timer_->Init(base, [this] { OnRetryCleanUp(); });
  if (rc != 0) {
    ZLOG(lm::kError, "%s, Initialize, delay_uninit_timer_ init failed:%d", tag, rc);
    CleanUp();
    return false;
  }

  jobs_taken_.reset(new std::atomic<uint64_t>[thread_num_]);
  // Before C++20 a default-constructed std::atomic holds no defined value, so each counter is set
  // to zero before a worker can add to it.
  for (int i = 0; i < thread_num_; ++i) jobs_taken_[i] = 0;
  // Each worker's events are bound here, before its thread starts, so no
  // activation from this thread can race with their binding.
  for (int i = 0; i < thread_num_; ++i) {
    thread_bases_.push_back(std::make_unique<EventBase>());
    async_deal_decode_vec_.push_back(std::make_unique<EventAsync>());
    async_exit_vec_.push_back(std::make_unique<EventAsync>());
    struct event_base* wb = thread_bases_.back()->base();
    rc = async_deal_decode_vec_.back()->Init(wb, [this, i] { OnProcessDecodeTask(i); });
    if (rc != 0) {
      ZLOG(lm::kError, "%s LaunchDecodeThread, async_deal_decode_vec_[%d] init failed\xA3\xBA%d",
           tag, i, rc);
      CleanUp();
      return false;
    }
    async_deal_decode_vec_.back()->Start();
    rc = async_exit_vec_.back()->Init(wb, [this, i] { OnExit(i); });
    if (rc != 0) {
      ZLOG(lm::kError, "%s LaunchDecodeThread, async_exit_vec_[%d] init failed\xA3\xBA%d", tag, i,
           rc);
      CleanUp();
      return false;
    }
    async_exit_vec_.back()->Start();
  }
  try {
    for (int i = 0; i < thread_num_; ++i) {
      threads_.push_back(std::make_unique<std::thread>(&RaptorDecoder::LaunchDecodeThread, this, i));
      // Named by its creator as well: a worker that is not scheduled yet
      // would otherwise show the network thread's name for a while.
      pthread_setname_np(threads_.back()->native_handle(), DecodeThreadName(i).c_str());
    }
  } catch (const std::exception& e) {
    CleanUp();
    ZLOG(lm::kError, "%s Initialize, thread exception: %s", tag, e.what());
    return false;
  }
  // A worker may have activated async_init_ already, but its callback runs on the network thread,
  // which is still in here; it therefore finds the pool initiated.
  initiated_ = true;
  return true;
}

void RaptorDecoder::LaunchDecodeThread(int index) {
  const char* tag = tag_.c_str();
  PlatformHooks::SetThreadName(DecodeThreadName(index));
  ZLOG(lm::kInfo, "%s LaunchDecodeThread thread [%d] start.", tag, index);
  // fetch_add returns the old value, so with 4 workers only the one that reads 3 activates
  // async_init_, and the callback is fired once, after each worker has started.
  if (created_thread_cnt_.fetch_add(1) + 1 == thread_num_) {
    ZLOG(lm::kInfo, "%s LaunchDecodeThread, [%d] threads already created", tag, thread_num_);
    async_init_->Activate();
  }
  int rc = thread_bases_[index]->Run(EVLOOP_NO_EXIT_ON_EMPTY);
  if (rc < 0) {
    async_exit_->Activate();
    ZLOG(lm::kError, "%s LaunchDecodeThread, loop run failed: %d", tag, rc);
  }
  ZLOG(lm::kInfo, "%s LaunchDecodeThread, raptor decode thread [%d] exit.", tag, index);
}

void RaptorDecoder::UpdateMinChunkNum(size_t count) {
  ZLOG(lm::kInfo, "%s UpdateMinChunkNum, change min_chunk_num_ from [%zu] to [%zu]",
       tag_.c_str(), min_chunk_num_, count);
  min_chunk_num_ = count;
}

void RaptorDecoder::SetTask(int32_t task_id, ChunkTask* task) { tasks_[task_id] = task; }

// The entry must be in place before a worker assembles a chunk of this task: without it the worker
// discards its whole batch.
void RaptorDecoder::SetFileInfo(int32_t task_id, const FileInfo& info) {
  std::lock_guard<std::recursive_mutex> lock(file_infos_mutex_);
  file_infos_[task_id] = info;
}

void RaptorDecoder::RemoveFileInfo(int32_t task_id) {
  std::lock_guard<std::recursive_mutex> lock(file_infos_mutex_);
  file_infos_.erase(task_id);
}

// Drained tasks keep an empty map in the queue, hence the skip. The order is that of the
// unordered_map, so the count may belong to another task than the one just posted.
size_t RaptorDecoder::FirstPendingCount() const {
  for (const auto& entry : decode_queue_) {
    if (!entry.second.empty()) return entry.second.size();
  }
  return 0;
}

// With chunks 3 and 4 queued, posting 4 and 5 adds only 5 and raises the pending count by 1. A
// worker may take a job before the count is raised, but its result can't be delivered until this
// method has returned to the network loop.
bool RaptorDecoder::PostDecodeTask(int32_t task_id, const ChunkMap& jobs) {
  const char* tag = tag_.c_str();
  if (!initiated_ || jobs.empty()) {
    ZLOG(lm::kInfo, "%s PostDecodeTask task id:%d, initiated_:%d, return false", tag, task_id,
         initiated_ ? 1 : 0);
    return false;
  }
  uint64_t start = GetSteadyTimeMs();
  ZLOG(lm::kDebug, "%s PostDecodeTask, chunk request cnt:%zu", tag, jobs.size());
  size_t cr_num = 0;
  size_t queued = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(decode_queue_mutex_);
    ChunkMap& entry = decode_queue_[task_id];
    for (const auto& job : jobs) {
      // A chunk already queued for the task keeps its job.
      if (entry.emplace(job.first, job.second).second) ++queued;
    }
    cr_num = FirstPendingCount();
  }
  // Only jobs really queued come back, so only they are pending.
  pending_chunks_cnt_ += static_cast<int64_t>(queued);
  ZLOG(lm::kDebug, "%s PostDecodeTask, cr_num:%zu, min_chunk_num_:%zu, pending_chunks_cnt_:%lld",
       tag, cr_num, min_chunk_num_, static_cast<long long>(pending_chunks_cnt_));
  SignalDecodeThread(cr_num);
  ZLOG(lm::kInfo, "%s PostDecodeTask time_cost:%llu", tag,
       static_cast<unsigned long long>(GetSteadyTimeMs() - start));
  return true;
}

// Decides how many workers to wake and how many jobs each should take. With 4 workers, a minimum
// of 2 and 5 jobs, the share is max(ceil(5 / 4), 2) = 2, so ceil(5 / 2) = 3 workers are woken and
// take 2, 2 and 1 jobs if nothing else is posted.
void RaptorDecoder::SignalDecodeThread(size_t cr_num) {
  if (!initiated_ || async_deal_decode_vec_.empty()) return;
  const char* tag = tag_.c_str();
  if (thread_num_ == 1) {
    async_deal_decode_vec_[0]->Activate();
    return;
  }
  if (cr_num > min_chunk_num_) {
    size_t each = std::max(CeilDiv(cr_num, thread_num_), min_chunk_num_);
    size_t workers = static_cast<size_t>(thread_num_);
    if (cr_num < workers * each) workers = CeilDiv(cr_num, each);
    task_cnt_each_thread_ = static_cast<int32_t>(each);
    ZLOG(lm::kDebug, "%s SignalDecodeThread, task_cnt_each_thread_:%zu, thread_num:%d", tag, each,
         thread_num_);
    for (size_t i = 0; i < workers && i < async_deal_decode_vec_.size(); ++i) {
      async_deal_decode_vec_[i]->Activate();
    }
    return;
  }
  // A backlog at or below the minimum is not split: one worker is woken, and task_cnt_each_thread_
  // keeps its earlier value.
  int id = static_cast<int>(rng_() % static_cast<uint32_t>(thread_num_));
  ZLOG(lm::kDebug, "%s SignalDecodeThread, random select thread id:%d", tag, id);
  async_deal_decode_vec_[id]->Activate();
}

// Takes jobs of one task only, so a batch has a single task id. The share is the larger of the
// stored one and an even split of the queue: with 2 jobs, 4 workers and no share stored yet it is
// ceil(2 / 4) = 1, and the other job waits for a later wake-up. With nothing queued both outputs
// stay untouched.
void RaptorDecoder::GetDecodeTask(int32_t* task_id, ChunkMap* jobs) {
  std::lock_guard<std::recursive_mutex> lock(decode_queue_mutex_);
  for (auto& entry : decode_queue_) {
    ChunkMap& queued = entry.second;
    if (queued.empty()) continue;
    *task_id = entry.first;
    size_t cr_num = queued.size();
    size_t each = static_cast<size_t>(std::max(task_cnt_each_thread_.load(), 0));
    size_t task_num = std::max(each, CeilDiv(cr_num, thread_num_));
    auto it = queued.begin();
    for (size_t n = 0; n < task_num && it != queued.end(); ++n) {
      jobs->emplace(it->first, std::move(it->second));
      it = queued.erase(it);
    }
    ZLOG(lm::kDebug,
         "%s GetDecodeTask, cr_num:%zu, task_cnt_each_thread:%d, thread_num:%d, task_num:%d",
         tag_.c_str(), cr_num, task_cnt_each_thread_.load(), thread_num_,
         static_cast<int>(task_num));
    return;
  }
}

// Runs one batch on a worker. A job that fails to decode stays in the batch with decoded false, so
// the task hears of it through OnDecodeFailure and the pending count still goes down.
void RaptorDecoder::OnProcessDecodeTask(int index) {
  const char* tag = tag_.c_str();
  uint64_t start = GetSteadyTimeMs();
  int32_t task_id = 0;
  ChunkMap jobs;
  GetDecodeTask(&task_id, &jobs);
  ZLOG(lm::kDebug, "%s OnProcessDecodeTask, decode task cnt:%zu", tag, jobs.size());
  if (jobs.empty()) return;
  jobs_taken_[index] += jobs.size();
  for (auto& entry : jobs) {
    ChunkRequest& job = entry.second;
    if (job.decoded) {
      ZLOG(lm::kInfo, "%s OnProcessDecodeTask decoded is done, continue", tag);
      continue;
    }
    // A job without a decoder counts as failed. Decode returns 0 only on success; a positive
    // result can be the number of symbols still missing.
    job.decoded = job.decoder && job.decoder->Decode() == 0;
    if (!job.decoded) continue;
    ZLOG(lm::kDebug, "%s OnProcessDecodeTask, decode success, chunk index:%u", tag,
         job.chunk_index);
    if (!detach_get_symbol_) continue;
    // Held until the chunk is hashed, because info below refers into the map and SetFileInfo or
    // RemoveFileInfo could otherwise change or free it in mid-copy. It is released after each job,
    // not after the batch.
    std::lock_guard<std::recursive_mutex> lock(file_infos_mutex_);
    auto fi = file_infos_.find(task_id);
    if (fi == file_infos_.end()) {
      ZLOG(lm::kError, "%s OnProcessDecodeTask, file_info does not exist, task_id:%d", tag,
           task_id);
      // The task is gone: hand the batch back as dropped so that the pending
      // count goes down with it.
      discarded_jobs_ += static_cast<int64_t>(jobs.size());
      // Nothing reaches decode_results_ here, so this activation is what makes the network thread
      // collect discarded_jobs_. A batch of 3 lowers the pending count by 3, jobs already decoded
      // included, and no task callback follows.
      async_deal_callback_->Activate();
      return;
    }
    const FileInfo& info = fi->second;
    if (info.PPC > raptorq::kMaxSourceSymbols) {
      job.decoded = false;  // no decoder holds a chunk that large
      continue;
    }
    const size_t piece = info.PieceSize;
    // Each piece gets a slot of PieceSize bytes: with 1024-byte pieces and a PPC of 4 the buffer
    // has 4096 bytes and piece 2 starts at 2048. If symbols are shorter than a piece, the zero
    // fill remains behind each one.
    job.chunk_data.assign(piece * info.PPC, '\0');
    {
      std::lock_guard<std::recursive_mutex> dlock(job.decoder->mutex());
      const size_t t = static_cast<size_t>(job.decoder->symbol_size());
      if (piece >= t) {
        for (uint32_t i = 0; i < info.PPC; ++i) {
          job.decoder->GetSymbol(static_cast<int>(i),
                                 reinterpret_cast<uint8_t*>(&job.chunk_data[i * piece]), piece);
        }
      }
    }
    // The file's last chunk is cut to its real size (never grown).
    if (info.ChunkCount == job.chunk_index + 1 && info.LastChunkSize < job.chunk_data.size()) {
      // With 3 chunks, index 2 is the last; if its buffer has 4096 bytes and LastChunkSize is
      // 2500, the 1596 bytes of padding go.
      job.chunk_data.resize(info.LastChunkSize);
    }
    // Hashed after the cut, so the padding of the last chunk is not part of data_hash. The seed is
    // 0, and a hash compared with this one needs the same seed.
    if (detach_xxh32_) job.data_hash = XXH32(job.chunk_data.data(), job.chunk_data.size(), 0);
  }
  // Called with none of the pool's locks held, so posting and delivery go on while a hook blocks
  // this worker; CleanUp, which joins it, would wait.
  if (batch_decoded_hook_) batch_decoded_hook_(task_id, jobs);
  {
    std::lock_guard<std::recursive_mutex> lock(decode_results_mutex_);
    auto it = decode_results_.find(task_id);
    if (it == decode_results_.end()) {
      decode_results_.emplace(task_id, std::move(jobs));
    } else {
      for (auto& entry : jobs) it->second.emplace(entry.first, std::move(entry.second));
    }
  }
  async_deal_callback_->Activate();
  ZLOG(lm::kInfo, "%s OnProcessDecodeTask time_cost:%llu", tag,
       static_cast<unsigned long long>(GetSteadyTimeMs() - start));
}

ChunkTask* RaptorDecoder::GetTask(int32_t task_id) {
  auto it = tasks_.find(task_id);
  return it == tasks_.end() ? nullptr : it->second;
}

// Delivers finished batches on the network thread. The count is lowered for all of them before the
// first task callback, so a callback that calls UnInitialize does not see jobs that are already
// back as pending.
void RaptorDecoder::OnDealCallback() {
  const char* tag = tag_.c_str();
  uint64_t start = GetSteadyTimeMs();
  // Results leave the lock before any task sees them: a task callback may
  // reach CleanUp, which joins workers that may be waiting for this lock.
  TaskChunkMap results;
  {
    std::lock_guard<std::recursive_mutex> lock(decode_results_mutex_);
    results.swap(decode_results_);
  }
  pending_chunks_cnt_ -= discarded_jobs_.exchange(0);
  for (const auto& entry : results) {
    pending_chunks_cnt_ -= static_cast<int64_t>(entry.second.size());
    ZLOG(lm::kDebug, "%s OnDealCallback, pending_chunks_cnt_:%lld", tag,
         static_cast<long long>(pending_chunks_cnt_));
  }
  WeakRef self = weak_.Ref();
  for (auto& entry : results) {
    for (auto& job_entry : entry.second) {
      ChunkRequest& job = job_entry.second;
      // Looked up anew for each job, because the callback of the previous one may have unbound or
      // closed the task, or run CleanUp, which empties the table.
      ChunkTask* task = GetTask(entry.first);
      if (task != nullptr && task->status() == ChunkTask::Status::Request) {
        if (job.decoded) {
          ZLOG(lm::kInfo, "%s OnDealCallback, decode succesfully, chunk index:%u", tag,
               job.chunk_index);
          task->OnDecodeSuccess(job);
        } else {
          ZLOG(lm::kInfo, "%s OnDealCallback, decode failed, call OnDecodeFailure, chunk index:%u",
               tag, job.chunk_index);
          task->OnDecodeFailure(job);
        }
        if (!self) return;  // a callback destroyed the pool
      } else {
        ZLOG(lm::kInfo, "%s OnDealCallback, drip with task id:%d is closed or deleted, continue",
             tag, entry.first);
      }
    }
  }
  size_t cr_num = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(decode_queue_mutex_);
    cr_num = FirstPendingCount();
  }
  // A wake-up takes jobs of one task only and may leave some behind, so without this step the rest
  // would wait for the next post.
  if (cr_num != 0) {
    SignalDecodeThread(cr_num);
    ZLOG(lm::kDebug, "%s OnDealCallback, cr_num:%zu", tag, cr_num);
  }
  ZLOG(lm::kInfo, "%s OnDealCallback time_cost:%llu", tag,
       static_cast<unsigned long long>(GetSteadyTimeMs() - start));
}

// Stops at once if nothing is pending. Otherwise the pool stays initiated until the timer fires,
// so workers go on and new jobs are still accepted.
void RaptorDecoder::UnInitialize() {
  const char* tag = tag_.c_str();
  if (!initiated_) {
    ZLOG(lm::kInfo, "%s UnInitialize, initiated_=false, return", tag);
    return;
  }
  ZLOG(lm::kDebug, "%s UnInitialize, pending_chunks_cnt_:%lld", tag,
       static_cast<long long>(pending_chunks_cnt_));
  if (pending_chunks_cnt_ <= 0) {
    CleanUp();
    return;
  }
  ZLOG(lm::kDebug, "%s UnInitialize, retry to CleanUp after:%d ms", tag,
       decoder_uninit_retry_interval_);
  delay_uninit_timer_->Start(static_cast<uint64_t>(decoder_uninit_retry_interval_), 0);
}

void RaptorDecoder::OnRetryCleanUp() {
  const char* tag = tag_.c_str();
  ++decoder_uninit_retry_times_;
  ZLOG(lm::kDebug, "%s OnRetryCleanUp, pending_chunks_cnt_:%lld, decoder_uninit_retry_times_:%d",
       tag, static_cast<long long>(pending_chunks_cnt_), decoder_uninit_retry_times_);
  // The retry limit ends the wait even with jobs still pending. With an interval of 100 ms and a
  // limit of 3 the pool stops at the third firing at the latest, about 300 ms on; a limit of 0
  // acts like 1, since the counter is raised first.
  if (pending_chunks_cnt_ <= 0 || decoder_uninit_retry_times_ >= max_decoder_uninit_retry_times_) {
    CleanUp();
    return;
  }
  ZLOG(lm::kInfo, "%s OnRetryCleanUp, retry to CleanUp after:%lld", tag,
       static_cast<long long>(decoder_uninit_retry_interval_));
  delay_uninit_timer_->Start(static_cast<uint64_t>(decoder_uninit_retry_interval_), 0);
}

bool RaptorDecoder::OnWorkerThread() const {
  const std::thread::id self = std::this_thread::get_id();
  for (const auto& t : threads_) {
    if (t && t->get_id() == self) return true;
  }
  return false;
}

void RaptorDecoder::CleanUp() {
  if (OnWorkerThread()) {
    // A worker never joins itself: the network thread cleans up instead.
    if (async_exit_) async_exit_->Activate();
    return;
  }
  ZLOG(lm::kInfo, "%s enter CleanUp", tag_.c_str());
  // Workers first: once they are joined nothing can activate the network
  // thread's events while they are released.
  for (auto& exit_event : async_exit_vec_) {
    // The exit runs as an event in the worker's own loop, so a batch in progress is finished
    // before the worker leaves; the join below waits for it.
    if (exit_event) exit_event->Activate();
  }
  for (auto& t : threads_) {
    if (t && t->joinable()) t->join();
  }
  threads_.clear();
  // The events are bound to the bases, so they have to go before thread_bases_ does.
  async_deal_decode_vec_.clear();
  async_exit_vec_.clear();
  thread_bases_.clear();
  if (async_init_) async_init_->Release();
  if (async_deal_callback_) async_deal_callback_->Release();
  if (async_exit_) async_exit_->Release();
  if (delay_uninit_timer_) delay_uninit_timer_->Release();
  init_callback_ = nullptr;
  created_thread_cnt_ = 0;
  // Tasks must be bound again with SetTask after a restart, whereas file_infos_ is left as it is.
  tasks_.clear();
  {
    std::lock_guard<std::recursive_mutex> lock(decode_queue_mutex_);
    decode_queue_.clear();
  }
  {
    std::lock_guard<std::recursive_mutex> lock(decode_results_mutex_);
    decode_results_.clear();
  }
  pending_chunks_cnt_ = 0;
  discarded_jobs_ = 0;
  decoder_uninit_retry_times_ = 0;
  initiated_ = false;
}

// Runs on the worker itself: Break makes Run return in LaunchDecodeThread, which ends the thread
// and lets the join in CleanUp finish.
void RaptorDecoder::OnExit(int index) {
  ZLOG(lm::kInfo, "%s OnExit, thread_id:%d", tag_.c_str(), index);
  thread_bases_[index]->Break();
  async_exit_vec_[index]->Release();
}

// The counters outlive CleanUp until the next Initialize replaces them; before the first one the
// answer is 0.
uint64_t RaptorDecoder::JobsTakenBy(int index) const {
  if (!jobs_taken_ || index < 0 || index >= thread_num_) return 0;
  return jobs_taken_[index].load();
}

}  // namespace zq
