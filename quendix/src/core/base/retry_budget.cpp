/*
 * Keeps the attempts left and the failures in a row; each delay is worked out afresh from that
 * count.
 */
#include "quendix/src/core/base/retry_budget.h"

#include <algorithm>

namespace zq {

void RetryBudget::Reset(int64_t attempts, uint64_t first_ms, uint64_t cap_ms) {
  attempts_ = std::max<int64_t>(attempts, 0);
  left_ = attempts_;
  first_ms_ = first_ms;
  cap_ms_ = cap_ms;
  failures_ = 0;
  progressed_ = false;
  framing_error_ = false;
}

void RetryBudget::Spend() {
  if (left_ > 0) --left_;
}

RetryBudget::Decision RetryBudget::OnFailure() {
  if (progressed_ && !framing_error_) {
    left_ = attempts_;
    failures_ = 0;
  }
  progressed_ = false;
  framing_error_ = false;
  ++failures_;
  Decision d;
  if (left_ <= 0) return d;
  d.retry = true;
  // Doubled until the cap; a first delay of 0 stays 0.
  uint64_t delay = std::min(first_ms_, cap_ms_);
  // With 100 and 5000 the delays go 100, 200, 400, 800, 1600, 3200, then 5000, where the loop ends
  // early however high the count.
  for (int64_t i = 1; i < failures_ && delay < cap_ms_; ++i) delay = std::min(cap_ms_, delay * 2);
  d.delay_ms = delay;
  return d;
}

}  // namespace zq
