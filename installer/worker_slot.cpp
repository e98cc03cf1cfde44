/*
 * Runs a procedure on a thread and tracks it through a mutex-guarded State: Start clears done, the
 * thread stores the result and sets done, and WaitFor sleeps until then.
 */
#include "installer/worker_slot.h"

#include <chrono>
#include <system_error>

WorkerSlot::~WorkerSlot() { Join(); }

WorkerSlot::StartResult WorkerSlot::Start(std::function<int32_t()> proc) {
  if (!proc) return StartResult::kFailed;
  if (running()) return StartResult::kStillRunning;
  // Assigning over a joinable std::thread would terminate the process, even after its procedure
  // has returned.
  Join();
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->done = false;
  }
  std::shared_ptr<State> state = state_;
  try {
    thread_ = std::thread([state, proc = std::move(proc)] {
      int32_t result = proc();
      std::lock_guard<std::mutex> lock(state->mu);
      state->result = result;
      state->done = true;
      state->cv.notify_all();
    });
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(state_->mu);
    // No thread will set this, so left false it would make each later Start answer kStillRunning.
    state_->done = true;
    return StartResult::kFailed;
  }
  return StartResult::kStarted;
}

bool WorkerSlot::WaitFor(int timeout_ms) {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return state_->done; });
}

void WorkerSlot::Join() {
  if (thread_.joinable()) thread_.join();
}

bool WorkerSlot::running() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return !state_->done;
}

int32_t WorkerSlot::last_result() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->result;
}
