#ifndef QUENDIX_SRC_CORE_SWARM_RAPTOR_DECODER_H_
#define QUENDIX_SRC_CORE_SWARM_RAPTOR_DECODER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quendix/netlib/event/weak_ref.h"
#include "quendix/src/core/swarm/chunk_request.h"
#include "quendix/src/core/swarm/file_info.h"

namespace zq {

class ChunkTask;
class Context;
class EventAsync;
class EventBase;
class EventTimer;

// The decode thread pool: runs the RaptorQ decoding of chunks on "ZQThread_d%d"
// workers so the network thread only collects pieces and receives finished
// chunks. One per Context, shared by the Drip and River tasks. Every public
// operation is for the network thread; results come back to it through
// ChunkTask::OnDecodeSuccess / OnDecodeFailure.
class RaptorDecoder {
 public:
  static constexpr char kTag[] = "[RaptorDecoder]";
  // The configured worker count comes from outside and the core count may be
  // unknown: never start more than this many workers.
  static constexpr int32_t kMaxThreads = 16;

  using ChunkMap = std::map<uint32_t, ChunkRequest>;  // by chunk index
  using TaskChunkMap = std::unordered_map<int32_t, ChunkMap>;  // by task id
  // Runs on a worker once it decoded a batch, before the results go back to
  // the network thread; tests hold a worker there to order its results
  // against pieces still coming in.
  using BatchDecodedHook = std::function<void(int32_t task_id, const ChunkMap& jobs)>;

  explicit RaptorDecoder(Context* context);
  // Joins every worker; no callback follows.
  ~RaptorDecoder();
  RaptorDecoder(const RaptorDecoder&) = delete;
  RaptorDecoder& operator=(const RaptorDecoder&) = delete;

  // Starts the workers. True when they are being started or the pool already
  // runs; false on invalid arguments or a start failure. The callback runs on
  // the network thread once every worker runs, and on no other outcome.
  bool Initialize(std::function<void()> callback, int32_t drip_task_type, int32_t thread_num,
                  size_t min_chunk_num, int32_t uninit_retry_interval,
                  int32_t max_uninit_retry_times);
  void UpdateMinChunkNum(size_t count);
  // A null task unbinds the id; its results are then dropped.
  void SetTask(int32_t task_id, ChunkTask* task);
  void SetFileInfo(int32_t task_id, const FileInfo& info);
  void RemoveFileInfo(int32_t task_id);
  // Queues copies of the jobs a task does not have queued yet and wakes
  // workers; false when the pool is not initiated or there are no jobs.
  bool PostDecodeTask(int32_t task_id, const ChunkMap& jobs);
  // Stops the pool once nothing is pending, retrying on a timer.
  void UnInitialize();
  // Stops and joins the workers and empties the pool at once. From a worker
  // it is handed to the network thread instead.
  void CleanUp();

  // Set before Initialize: workers read it unguarded.
  void set_batch_decoded_hook(BatchDecodedHook hook) { batch_decoded_hook_ = std::move(hook); }
  void set_detach_get_symbol(bool on) { detach_get_symbol_ = on; }
  void set_detach_xxh32(bool on) { detach_xxh32_ = on; }

  bool initiated() const { return initiated_; }
  int32_t thread_num() const { return thread_num_; }
  size_t min_chunk_num() const { return min_chunk_num_; }
  int64_t pending_chunks_cnt() const { return pending_chunks_cnt_; }
  // Jobs worker `index` has taken from the queue since Initialize.
  uint64_t JobsTakenBy(int index) const;

 private:
  void LaunchDecodeThread(int index);
  void OnProcessDecodeTask(int index);
  void GetDecodeTask(int32_t* task_id, ChunkMap* jobs);
  void OnDealCallback();
  void SignalDecodeThread(size_t cr_num);
  void OnRetryCleanUp();
  ChunkTask* GetTask(int32_t task_id);
  void OnExit(int index);
  // Jobs of the first queued task that has any; call under decode_queue_mutex_.
  size_t FirstPendingCount() const;
  bool OnWorkerThread() const;

  std::string tag_ = kTag;
  Context* context_;  // not owned; outlives the pool
  std::unordered_map<int32_t, ChunkTask*> tasks_;  // not owned; network thread
  std::unordered_map<int32_t, FileInfo> file_infos_;  // guarded by file_infos_mutex_
  int32_t thread_num_ = 1;
  size_t min_chunk_num_ = 2;
  std::vector<std::unique_ptr<std::thread>> threads_;
  std::recursive_mutex decode_queue_mutex_;
  TaskChunkMap decode_queue_;
  std::recursive_mutex decode_results_mutex_;
  TaskChunkMap decode_results_;
  std::recursive_mutex file_infos_mutex_;
  std::unique_ptr<EventAsync> async_init_;
  std::unique_ptr<EventAsync> async_exit_;
  std::unique_ptr<EventAsync> async_deal_callback_;
  std::vector<std::unique_ptr<EventAsync>> async_deal_decode_vec_;
  std::vector<std::unique_ptr<EventAsync>> async_exit_vec_;
  std::vector<std::unique_ptr<EventBase>> thread_bases_;
  bool initiated_ = false;
  std::atomic<int32_t> task_cnt_each_thread_{0};
  std::atomic<int32_t> created_thread_cnt_{0};
  std::function<void()> init_callback_;
  BatchDecodedHook batch_decoded_hook_;
  int64_t pending_chunks_cnt_ = 0;
  // Jobs workers dropped for a missing FileInfo: handed back so the pending
  // count goes down with them.
  std::atomic<int64_t> discarded_jobs_{0};
  std::unique_ptr<EventTimer> delay_uninit_timer_;
  int32_t decoder_uninit_retry_interval_ = 0;
  int32_t max_decoder_uninit_retry_times_ = 0;
  int32_t decoder_uninit_retry_times_ = 0;
  int32_t drip_task_type_ = 0;
  std::atomic<bool> detach_get_symbol_{true};
  std::atomic<bool> detach_xxh32_{true};
  std::minstd_rand rng_{25};  // picks the worker for small backlogs; network thread
  std::unique_ptr<std::atomic<uint64_t>[]> jobs_taken_;  // one per worker
  WeakOwner weak_;  // last: dies first
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_SWARM_RAPTOR_DECODER_H_
