// Window timers as plain state fed the time: which id is due, and when next.
#ifndef PLATFORM_UI_TIMER_QUEUE_H_
#define PLATFORM_UI_TIMER_QUEUE_H_

#include <cstdint>
#include <map>

namespace ui {

class TimerQueue {
 public:
  // Shorter periods are raised to this, as window timers are.
  static constexpr int64_t kMinIntervalMs = 10;

  // Setting an id that runs restarts it with the new period.
  void Set(uintptr_t id, int64_t interval_ms, int64_t now_ms);
  bool Kill(uintptr_t id);
  void Clear() { timers_.clear(); }
  bool Has(uintptr_t id) const { return timers_.count(id) != 0; }
  // The earliest due timer, re-armed one period from now: a late timer fires
  // once, never a burst of missed ticks. False when none is due.
  bool TakeDue(int64_t now_ms, uintptr_t* id);
  // -1 when no timer runs.
  int64_t NextDeadline() const;

 private:
  struct Timer {
    int64_t interval_ms;
    int64_t due_ms;
  };
  std::map<uintptr_t, Timer> timers_;
};

}  // namespace ui

#endif  // PLATFORM_UI_TIMER_QUEUE_H_
