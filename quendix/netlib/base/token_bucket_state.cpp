#include "quendix/netlib/base/token_bucket_state.h"

#include <algorithm>
#include <limits>

namespace zq {

bool TokenBucketState::SetRate(int64_t now_ms, uint64_t rate, uint64_t interval_ms) {
  rate_ = rate;
  interval_ms_ = interval_ms;
  if (rate != 0 && interval_ms != 0) {
    next_refill_ms_ = now_ms;
    return false;
  }
  next_refill_ms_ = kNoRefill;
  Refill();
  return true;
}

uint64_t TokenBucketState::Consume(uint64_t wanted) {
  if (rate_ == 0) return wanted;
  const uint64_t granted = std::min(wanted, tokens_);
  tokens_ -= granted;
  return granted;
}

bool TokenBucketState::OnTimeout(int64_t now_ms) {
  if (next_refill_ms_ == kNoRefill || now_ms < next_refill_ms_) return false;
  Refill();
  // A late expiry does not bunch refills up: the next one is a whole interval
  // away, as with a timer re-armed at expiry.
  const uint64_t max_step = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - now_ms);
  next_refill_ms_ = now_ms + static_cast<int64_t>(std::min(interval_ms_, max_step));
  return true;
}

void TokenBucketState::Refill() {
  // 128-bit product: a huge rate times the interval must not wrap to a tiny
  // allowance.
  const unsigned __int128 t = static_cast<unsigned __int128>(rate_) * interval_ms_ / 1000;
  tokens_ = t > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                     : static_cast<uint64_t>(t);
}

}  // namespace zq
