#pragma once

#include <cstdint>
#include <functional>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/log/rate_limited_count.h"

struct event_base;

namespace zq {

// lm::RateLimitedCount on a loop: Add counts an event, and the timer hands
// each window's count to the writer, which writes the one line. Loop thread
// only.
class RateLimitedCountTimer {
 public:
  using Clock = std::function<uint64_t()>;  // steady milliseconds
  // Writes the line for `count` events (never 0).
  using WriteLine = std::function<void(uint64_t count)>;

  explicit RateLimitedCountTimer(uint64_t interval_ms) : count_(interval_ms) {}
  RateLimitedCountTimer(const RateLimitedCountTimer&) = delete;
  RateLimitedCountTimer& operator=(const RateLimitedCountTimer&) = delete;

  // Results as EventTimer::Init.
  int Init(struct event_base* base, Clock clock, WriteLine write);
  void Add();
  // Stops the timer; a count not yet written is dropped, never written.
  void Release();

 private:
  void OnDue();
  void Arm(uint64_t now_ms);

  lm::RateLimitedCount count_;
  Clock clock_;
  WriteLine write_;
  EventTimer timer_;
};

}  // namespace zq
