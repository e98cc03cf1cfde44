#ifndef QUENDIX_SRC_CORE_DRIP_RAPTOR_DECODER_H_
#define QUENDIX_SRC_CORE_DRIP_RAPTOR_DECODER_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zq {

class Context;

// The RaptorQ decoder's worker pool. Held by shared ownership between the
// Context and the chunk tasks; created on the network thread. Decode jobs
// run on the workers and post their results back to the network thread.
class RaptorDecoder {
 public:
  static constexpr char kTag[] = "[RaptorDecoder]";
  using Job = std::function<void()>;

  explicit RaptorDecoder(Context* context);
  ~RaptorDecoder();  // joins the workers
  RaptorDecoder(const RaptorDecoder&) = delete;
  RaptorDecoder& operator=(const RaptorDecoder&) = delete;

  // Sizes the pool: the smaller of CPU::GetCoreCount and thread_count when
  // the core count is known, else thread_count (at least 1). Workers are
  // named "ZQThread_d%d". A running pool is kept.
  void Initialize(int32_t thread_count);
  // Stops and joins the workers and drops pending jobs.
  void UnInitialize();
  // Queues a job for a worker; false when the pool is not running.
  bool Post(Job job);

  size_t thread_count() const { return workers_.size(); }

 private:
  void WorkerMain(int index);

  Context* context_;  // not owned
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;  // guarded by mutex_
  bool stopping_ = false;  // guarded by mutex_
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_DRIP_RAPTOR_DECODER_H_
