#ifndef QUENDIX_NETLIB_BASE_TOKEN_BUCKET_H_
#define QUENDIX_NETLIB_BASE_TOKEN_BUCKET_H_

#include <cstdint>
#include <functional>

#include "quendix/netlib/base/token_bucket_state.h"
#include "quendix/netlib/event/event_timer.h"

struct event_base;

namespace zq {

// Send-rate limiter of a server stream: TokenBucketState driven by a timer of
// the owner's loop. Network thread only.
class TokenBucket {
 public:
  using NowMsFn = std::function<int64_t()>;
  using RefillCb = std::function<void(uint64_t tokens)>;

  // `now_ms` defaults to the steady clock. Rate 0 (unlimited), interval 1000 ms.
  explicit TokenBucket(struct event_base* base, NowMsFn now_ms = nullptr);
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Set before SetRate. Called with the new count after every refill.
  void set_on_refill(RefillCb cb) { on_refill_ = std::move(cb); }
  // For owners that only need the wake-up.
  void set_on_refill(std::function<void()> cb);

  // With both non-zero, refills from the next loop turn and then every
  // interval_ms. Otherwise stops refilling and refills at once, calling
  // on_refill_ as the last step (it may delete this).
  void SetRate(uint64_t rate, uint64_t interval_ms);
  void Configure(uint64_t rate, uint64_t interval_ms) { SetRate(rate, interval_ms); }

  uint64_t Consume(uint64_t wanted) { return state_.Consume(wanted); }
  uint64_t Take(uint64_t wanted) { return Consume(wanted); }

  uint64_t tokens() const { return state_.tokens(); }
  uint64_t rate() const { return state_.rate(); }
  uint64_t interval_ms() const { return state_.interval_ms(); }
  bool refill_scheduled() const { return state_.next_refill_ms() != TokenBucketState::kNoRefill; }

 private:
  // May delete this (through on_refill_).
  void OnTimer();
  void Arm(int64_t now_ms);
  void NotifyRefill();

  TokenBucketState state_;
  NowMsFn now_ms_;
  RefillCb on_refill_;
  EventTimer timer_;  // last member: stops before the rest goes
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_BASE_TOKEN_BUCKET_H_
