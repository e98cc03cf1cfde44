#ifndef QUENDIX_NETLIB_BASE_TOKEN_BUCKET_STATE_H_
#define QUENDIX_NETLIB_BASE_TOKEN_BUCKET_STATE_H_

#include <cstdint>

namespace zq {

// The send-rate bookkeeping of TokenBucket, fed the time of every event so it
// can run in virtual time. Each refill replaces the count with
// rate * interval / 1000; unused tokens are not carried over.
class TokenBucketState {
 public:
  static constexpr uint64_t kDefaultIntervalMs = 1000;
  static constexpr int64_t kNoRefill = -1;

  // With both non-zero the first refill falls due at now_ms and then every
  // interval after the previous one. Otherwise refills stop and the bucket
  // refills once at once (rate 0 then grants everything; a rate with
  // interval 0 grants nothing). Returns true when it refilled here.
  bool SetRate(int64_t now_ms, uint64_t rate, uint64_t interval_ms);

  // Bytes that may be sent now, taken from the tokens. Rate 0 grants all.
  uint64_t Consume(uint64_t wanted);

  // Refills when one is due by now_ms and schedules the next one interval
  // later. Returns true when it refilled.
  bool OnTimeout(int64_t now_ms);

  // When the next refill is due, or kNoRefill.
  int64_t next_refill_ms() const { return next_refill_ms_; }
  uint64_t tokens() const { return tokens_; }
  uint64_t rate() const { return rate_; }
  uint64_t interval_ms() const { return interval_ms_; }

 private:
  void Refill();

  uint64_t rate_ = 0;    // bytes per second; 0 = unlimited
  uint64_t tokens_ = 0;  // bytes left in this interval
  uint64_t interval_ms_ = kDefaultIntervalMs;
  int64_t next_refill_ms_ = kNoRefill;
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_BASE_TOKEN_BUCKET_STATE_H_
