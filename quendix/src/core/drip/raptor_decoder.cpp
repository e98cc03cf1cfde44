/*
 * Runs posted jobs on a fixed set of threads that share one first-in, first-out queue. Initialize
 * must come before Post, which otherwise refuses the job; stopping_ ends the worker loops.
 */
#include "quendix/src/core/drip/raptor_decoder.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/cpu.h"
#include "quendix/src/core/platform_hooks.h"

namespace zq {

RaptorDecoder::RaptorDecoder(Context* context) : context_(context) {
  ZLOG(lm::kInfo, "%s CREATE", kTag);
}

RaptorDecoder::~RaptorDecoder() {
  UnInitialize();
  ZLOG(lm::kInfo, "%s DELETE", kTag);
}

void RaptorDecoder::Initialize(int32_t thread_count) {
  if (!workers_.empty()) return;
  int32_t cores = CPU::GetCoreCount();
  // With 4 cores, a thread_count of 8 gives 4 workers; with the core count unknown (-1) it gives
  // 8.
  int32_t count = cores != -1 ? std::min(cores, thread_count) : thread_count;
  count = std::max(count, 1);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Still true after an earlier UnInitialize; new workers would return at once.
    stopping_ = false;
  }
  for (int32_t i = 0; i < count; ++i) workers_.emplace_back(&RaptorDecoder::WorkerMain, this, i);
}

void RaptorDecoder::UnInitialize() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    jobs_.clear();
  }
  wake_.notify_all();
  // Joined without mutex_, which workers need to see stopping_. Blocks until running jobs end, so
  // no job may call this.
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

bool RaptorDecoder::Post(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (workers_.empty() || stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void RaptorDecoder::WorkerMain(int index) {
  char name[32];
  snprintf(name, sizeof(name), "ZQThread_d%d", index);
  PlatformHooks::SetThreadName(name);
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Checked before the queue, so stopping wins over waiting jobs.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // An exception must not leave the worker thread.
    try {
      // Runs with mutex_ released, so other workers proceed and the job may itself call Post.
      job();
    } catch (const std::exception& e) {
      ZLOG(lm::kError, "%s exception: %s", kTag, e.what());
    }
  }
}

}  // namespace zq
