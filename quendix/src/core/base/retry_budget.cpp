#include "quendix/src/core/base/retry_budget.h"

#include <algorithm>

namespace zq {

void RetryBudget::Reset(int64_t attempts, uint64_t cap_ms) {
  attempts_ = attempts;
  cap_ms_ = cap_ms;
  failures_ = 0;
  progressed_ = false;
}

RetryBudget::Decision RetryBudget::OnFailure() {
  if (progressed_) failures_ = 0;
  progressed_ = false;
  ++failures_;
  Decision d;
  if (failures_ >= attempts_) return d;
  d.retry = true;
  // failures_ >= 1 here; past 2^20 the cap has long been reached.
  const int64_t shift = std::min<int64_t>(failures_ - 1, 20);
  d.delay_ms = std::min(cap_ms_, kFirstDelayMs << shift);
  return d;
}

}  // namespace zq
