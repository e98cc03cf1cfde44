#include "quendix/netlib/log/rate_limited_count.h"

namespace lm {

bool RateLimitedCount::Add(uint64_t now_ms) {
  ++count_;
  if (armed_) return false;
  armed_ = true;
  due_ms_ = now_ms + interval_ms_;
  return true;
}

uint64_t RateLimitedCount::Take(uint64_t now_ms) {
  if (!armed_ || now_ms < due_ms_) return 0;
  const uint64_t count = count_;
  count_ = 0;
  if (count == 0) {
    armed_ = false;
    return 0;
  }
  // The next window starts where this one was due, not where a late timer
  // fired, so the lines keep their pace.
  due_ms_ += interval_ms_;
  if (due_ms_ <= now_ms) due_ms_ = now_ms + interval_ms_;
  return count;
}

void RateLimitedCount::Reset() {
  count_ = 0;
  armed_ = false;
  due_ms_ = 0;
}

}  // namespace lm
