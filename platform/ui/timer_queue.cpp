/*
 * Keeps timers in a map by id and finds due ones by a linear scan against a time the caller passes
 * in, so no clock is read here.
 */
#include "platform/ui/timer_queue.h"

namespace ui {

void TimerQueue::Set(uintptr_t id, int64_t interval_ms, int64_t now_ms) {
  if (interval_ms < kMinIntervalMs) interval_ms = kMinIntervalMs;
  timers_[id] = Timer{interval_ms, now_ms + interval_ms};
}

bool TimerQueue::Kill(uintptr_t id) { return timers_.erase(id) != 0; }

bool TimerQueue::TakeDue(int64_t now_ms, uintptr_t* id) {
  auto best = timers_.end();
  for (auto it = timers_.begin(); it != timers_.end(); ++it) {
    // The strict comparison lets the lowest id win a tie, since the map is walked in id order.
    if (it->second.due_ms <= now_ms && (best == timers_.end() || it->second.due_ms < best->second.due_ms)) {
      best = it;
    }
  }
  if (best == timers_.end()) return false;
  *id = best->first;
  best->second.due_ms = now_ms + best->second.interval_ms;
  return true;
}

int64_t TimerQueue::NextDeadline() const {
  int64_t next = -1;
  for (const auto& kv : timers_) {
    if (next < 0 || kv.second.due_ms < next) next = kv.second.due_ms;
  }
  return next;
}

}  // namespace ui
