// WorkerSlot: one stage's thread. At most one thread runs per slot; a
// finished thread is joined before the next one starts, so a retry reuses the
// slot. Used on the UI thread only (the thread itself only marks its end).
#ifndef INSTALLER_WORKER_SLOT_H_
#define INSTALLER_WORKER_SLOT_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class WorkerSlot {
 public:
  enum class StartResult { kStarted, kStillRunning, kFailed };

  WorkerSlot() = default;
  // Joins a thread still running; the caller must have made it end first.
  ~WorkerSlot();
  WorkerSlot(const WorkerSlot&) = delete;
  WorkerSlot& operator=(const WorkerSlot&) = delete;

  // Runs `proc` on a new thread; its return value becomes last_result().
  StartResult Start(std::function<int32_t()> proc);
  // True when the slot is empty or its thread ended within `timeout_ms`.
  bool WaitFor(int timeout_ms);
  // Waits for the thread without a limit and empties the slot.
  void Join();
  bool running() const;
  // The result of the last thread that ended (0 before any).
  int32_t last_result() const;

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = true;
    int32_t result = 0;
  };

  std::thread thread_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

#endif  // INSTALLER_WORKER_SLOT_H_
