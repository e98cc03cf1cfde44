/*
 * Limits sending by feeding clock readings to a state object, which decides when refills fall due,
 * and keeping one timer set to its answer. Rate changes and timer expiries both update the state,
 * re-arm, then notify.
 */
#include "quendix/netlib/base/token_bucket.h"

#include "quendix/netlib/base/time_utils.h"

namespace zq {
namespace {

int64_t SteadyNowMs() { return static_cast<int64_t>(GetSteadyTimeMs()); }

}  // namespace

TokenBucket::TokenBucket(struct event_base* base, NowMsFn now_ms)
    : now_ms_(now_ms ? std::move(now_ms) : NowMsFn(SteadyNowMs)) {
  timer_.Init(base, [this] { OnTimer(); });
}

void TokenBucket::set_on_refill(std::function<void()> cb) {
  // Wrapped in the lambda below, an empty cb would pass NotifyRefill's check and throw when
  // called.
  if (!cb) {
    on_refill_ = nullptr;
    return;
  }
  on_refill_ = [cb = std::move(cb)](uint64_t) { cb(); };
}

void TokenBucket::SetRate(uint64_t rate, uint64_t interval_ms) {
  const int64_t now_ms = now_ms_();
  const bool refilled = state_.SetRate(now_ms, rate, interval_ms);
  // Must precede the callback, which may delete this.
  Arm(now_ms);
  if (refilled) NotifyRefill();
}

void TokenBucket::Arm(int64_t now_ms) {
  const int64_t due_ms = state_.next_refill_ms();
  if (due_ms == TokenBucketState::kNoRefill) {
    timer_.Stop();
    return;
  }
  // An overdue refill gets delay 0; cast to unsigned, the negative difference would become a huge
  // wait.
  timer_.Start(due_ms > now_ms ? static_cast<uint64_t>(due_ms - now_ms) : 0, 0);
}

void TokenBucket::OnTimer() {
  const int64_t now_ms = now_ms_();
  // An expiry a little before the due time (clock rounding) only re-arms.
  const bool refilled = state_.OnTimeout(now_ms);
  Arm(now_ms);
  if (refilled) NotifyRefill();
}

void TokenBucket::NotifyRefill() {
  if (!on_refill_) return;
  // A copy: the callback may replace on_refill_ or delete this.
  RefillCb cb = on_refill_;
  cb(state_.tokens());
}

}  // namespace zq
