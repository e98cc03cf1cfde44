#ifndef QUENDIX_SRC_CORE_BASE_ASYNC_JOB_H_
#define QUENDIX_SRC_CORE_BASE_ASYNC_JOB_H_

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/src/core/base/async_runner.h"

struct event_base;

namespace zq {

// The shell the local-file readers and writers share: one job at a time on a
// worker thread, its result handed to the owner's callback on the loop, and
// an optional deadline after which the late result is dropped. Owned by the
// reader or writer; loop thread only. Destroying it never waits for the
// worker and runs no callback.
template <typename Result>
class AsyncJob {
 public:
  using Work = std::function<Result()>;
  using Callback = std::function<void(Result)>;
  using Clock = std::function<uint64_t()>;  // steady milliseconds

  // base: the loop, not owned; outlives the job. clock: null means
  // GetSteadyTimeMs.
  explicit AsyncJob(struct event_base* base, Clock clock = nullptr)
      : base_(base), clock_(clock ? std::move(clock) : Clock(&GetSteadyTimeMs)) {
    timer_.Init(base_, [this] { OnDeadline(); });
  }
  ~AsyncJob() {
    callback_ = nullptr;
    timer_.Release();
    runner_.reset();
  }
  AsyncJob(const AsyncJob&) = delete;
  AsyncJob& operator=(const AsyncJob&) = delete;

  // A worker runs, or ran past its deadline and may still run: a cancelled
  // job stays busy, so nothing new starts beside it.
  bool busy() const { return runner_ != nullptr; }
  bool cancelled() const { return cancelled_->load(); }
  // For the work itself: set once the deadline has passed.
  std::shared_ptr<const std::atomic<bool>> cancelled_flag() const { return cancelled_; }
  uint64_t elapsed_ms() const { return clock_() - start_ms_; }

  // Starts `work` on a thread named `thread_name`; a throw inside it (out of
  // memory, a failing hook) gives `if_thrown`. Once it ends, `on_done` runs
  // on the loop; null means Finish(TakeResult()). `callback` runs at most
  // once, later, unless the job is destroyed first. Throws when the thread
  // or its event cannot be made: nothing started, `callback` dropped.
  void Start(const std::string& thread_name, Work work, Result if_thrown, Callback callback,
             std::function<void()> on_done = nullptr) {
    auto runner = std::make_unique<AsyncRunner<Result>>();
    runner->Start(base_, thread_name, [this] { OnWorkDone(); },
                  [work = std::move(work), if_thrown = std::move(if_thrown)]() -> Result {
                    try {
                      return work();
                    } catch (const std::exception&) {
                      return if_thrown;
                    }
                  });
    runner_ = std::move(runner);
    on_done_ = std::move(on_done);
    callback_ = std::move(callback);
  }

  // After Start: `on_deadline` runs once timeout_ms have passed (0: the next
  // loop turn) unless the job finished first; it normally ends in Cancel.
  void StartDeadline(uint64_t timeout_ms, std::function<void()> on_deadline) {
    on_deadline_ = std::move(on_deadline);
    timer_.Start(timeout_ms, 0);
    start_ms_ = clock_();
  }

  // From on_done: the work's result.
  Result TakeResult() { return runner_->TakeResult(); }

  // From on_done: ends the job with `result`. May delete the owner.
  void Finish(Result result) {
    timer_.Stop();
    runner_.reset();  // frees the event whose callback runs now; EventAsync allows that
    Deliver(std::move(result));
  }

  // Hands `result` to the callback now; the work's late result is dropped and
  // the job stays busy. May delete the owner.
  void Cancel(Result result) {
    cancelled_->store(true);
    Deliver(std::move(result));
  }

 private:
  // May delete the owner.
  void Deliver(Result result) {
    Callback callback = std::move(callback_);
    callback_ = nullptr;
    if (callback) callback(std::move(result));
  }

  // May delete the owner.
  void OnWorkDone() {
    if (!on_done_) return Finish(TakeResult());
    std::function<void()> on_done = on_done_;  // the owner may go inside
    on_done();
  }

  // May delete the owner.
  void OnDeadline() {
    std::function<void()> on_deadline = on_deadline_;
    if (on_deadline) on_deadline();
  }

  struct event_base* base_;  // not owned
  const Clock clock_;
  uint64_t start_ms_ = 0;
  // Shared with the work, which may leave its file alone once it is set.
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<AsyncRunner<Result>> runner_;  // null while idle
  std::function<void()> on_done_;
  std::function<void()> on_deadline_;
  EventTimer timer_;
  Callback callback_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_ASYNC_JOB_H_
