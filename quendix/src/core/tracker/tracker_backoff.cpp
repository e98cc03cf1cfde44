/*
 * Computes the doubled, capped wait after a failed or thin tracker answer.
 */
#include "quendix/src/core/tracker/tracker_backoff.h"

#include <algorithm>

namespace zq {

void TrackerBackoff::BackOff(uint64_t now_ms, uint32_t interval_max_ms) {
  // Doubling in 64 bits cannot wrap before the cap applies. With a cap of 5000, 2000 grows to 4000
  // and then to 5000.
  interval_ms_ = static_cast<uint32_t>(std::min<uint64_t>(2ull * interval_ms_, interval_max_ms));
  next_ask_ms_ = now_ms + interval_ms_;
}

bool TrackerBackoff::AfterAnswer(uint64_t now_ms, uint32_t usable, uint32_t backoff_count,
                                 uint32_t interval_max_ms) {
  if (backoff_count == 0 || usable >= backoff_count) return false;
  BackOff(now_ms, interval_max_ms);
  return true;
}

bool TrackerBackoff::AfterError(uint64_t now_ms, uint32_t backoff_count, uint32_t interval_max_ms) {
  if (backoff_count == 0) return false;
  BackOff(now_ms, interval_max_ms);
  return true;
}

}  // namespace zq
