/*
 * Counts events and arms a one-shot timer for the count's due time, when OnDue takes the total and
 * passes it to the writer.
 */
#include "quendix/netlib/event/rate_limited_count_timer.h"

#include <utility>

namespace zq {

int RateLimitedCountTimer::Init(struct event_base* base, Clock clock, WriteLine write) {
  clock_ = std::move(clock);
  write_ = std::move(write);
  return timer_.Init(base, [this] { OnDue(); });
}

void RateLimitedCountTimer::Add() {
  const uint64_t now = clock_();
  if (count_.Add(now)) Arm(now);
}

void RateLimitedCountTimer::Release() {
  timer_.Release();
  count_.Reset();
}

void RateLimitedCountTimer::Arm(uint64_t now_ms) {
  // A due time already passed gives delay 0, since the unsigned difference would wrap to a huge
  // delay.
  timer_.Start(count_.due_ms() > now_ms ? count_.due_ms() - now_ms : 0);
}

void RateLimitedCountTimer::OnDue() {
  const uint64_t now = clock_();
  const uint64_t count = count_.Take(now);
  if (count_.armed()) Arm(now);
  if (count != 0) write_(count);
}

}  // namespace zq
