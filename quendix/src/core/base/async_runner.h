#ifndef QUENDIX_SRC_CORE_BASE_ASYNC_RUNNER_H_
#define QUENDIX_SRC_CORE_BASE_ASYNC_RUNNER_H_

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "quendix/netlib/base/worker_threads.h"
#include "quendix/netlib/event/event_async.h"

struct event_base;

namespace zq {

// Runs one task on a worker thread and brings its completion back to the
// loop thread. Owned by the AsyncJob that started it. Destroying it
// never waits for the task: the task keeps its own share of the state, ends
// on its own and finds nobody to wake.
template <typename Result>
class AsyncRunner {
 public:
  using Task = std::function<Result()>;

  AsyncRunner() = default;
  ~AsyncRunner() { Detach(); }
  AsyncRunner(const AsyncRunner&) = delete;
  AsyncRunner& operator=(const AsyncRunner&) = delete;

  // Starts `task` on a thread named `name`; `completion` runs once on the
  // loop of `base` after the task has ended, unless this is destroyed first.
  // Throws when the event or the thread cannot be made; nothing runs then.
  void Start(struct event_base* base, const std::string& name, std::function<void()> completion,
             Task task) {
    auto shared = std::make_shared<Shared>();
    auto event = std::make_unique<EventAsync>();
    if (event->Init(base, std::move(completion)) != 0) {
      throw std::runtime_error("cannot create the completion event");
    }
    shared->event = event.get();
    WorkerThreads::Start(name, [shared, task = std::move(task)] {
      Result result = task();
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->result = std::move(result);
      if (shared->event != nullptr) shared->event->Activate();
    });
    shared_ = std::move(shared);
    event_ = std::move(event);
  }

  // Loop thread, from the completion: the task's result.
  Result TakeResult() {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return std::move(shared_->result);
  }

 private:
  struct Shared {
    std::mutex mutex;
    EventAsync* event = nullptr;  // cleared under mutex before it is freed
    Result result{};
  };

  void Detach() {
    if (shared_) {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      shared_->event = nullptr;
    }
    shared_.reset();
    event_.reset();
  }

  std::shared_ptr<Shared> shared_;  // shared with the task
  std::unique_ptr<EventAsync> event_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_ASYNC_RUNNER_H_
