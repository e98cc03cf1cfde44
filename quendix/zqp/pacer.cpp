/*
 * Keeps one moving due time, last_: a packet's cost in microseconds at the current rate is added
 * to it, and the packet passes once the clock is close enough. Passing commits the new due time or
 * the reduced burst; a refusal changes nothing, so the caller asks again later. Limits and gain
 * are only stored by their setters and take part when SetRate computes a rate.
 */
#include "quendix/zqp/pacer.h"

#include "quendix/zqp/log.h"

namespace zqp {
namespace {

unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

void Pacer::SetBurst(uint64_t bytes) {
  burst_ = bytes;
  ZQP_LOG(lm::kDebug, "%s[Pacer][Updt] burst %zu", name_.c_str(), static_cast<size_t>(bytes));
}

void Pacer::SetRate(uint64_t r) {
  if (r == rate_) return;
  // Gain is a percentage: 1000000 at gain 125 becomes 1250000. The maximum is applied last, so it
  // wins over a larger minimum.
  unsigned __int128 v = static_cast<unsigned __int128>(r) * gain_ / 100;
  uint64_t nr = v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v);
  if (nr < min_rate_) nr = min_rate_;
  if (max_rate_ < nr) nr = max_rate_;
  rate_ = nr;
  ZQP_LOG(lm::kDebug, "%s[Pacer][Updt] pacing rate %llu BPS min-cur-max: %llu-%llu-%llu BPS",
          name_.c_str(), Ull(r), Ull(min_rate_), Ull(rate_), Ull(max_rate_));
}

void Pacer::SetMaxRate(uint64_t rate) {
  max_rate_ = rate;
  ZQP_LOG(lm::kDebug, "%s[Pacer][Updt] max rate %llu", name_.c_str(), Ull(rate));
}

void Pacer::SetMinRate(uint64_t rate) {
  min_rate_ = rate;
  ZQP_LOG(lm::kDebug, "%s[Pacer][Updt] min rate %llu", name_.c_str(), Ull(rate));
}

void Pacer::SetGain(uint64_t percent) {
  gain_ = percent;
  ZQP_LOG(lm::kDebug, "%s[Pacer][Updt] gain %zu", name_.c_str(), static_cast<size_t>(percent));
}

void Pacer::SetInterval(uint64_t us) {
  interval_ = us;
  ZQP_LOG(lm::kDebug, "%s[Pacer][Updt] interval %llu", name_.c_str(), Ull(us));
}

uint64_t Pacer::Pass(uint64_t bytes, uint64_t now_us) {
  uint64_t us = PassUs(bytes, now_us);
  if (us == 0) return 0;
  // Rounds up so the wait does not end early: 1001 us becomes 2 ms.
  uint64_t ms = (us + 999) / 1000;
  return ms < 1 ? 1 : ms;
}

uint64_t Pacer::PassUs(uint64_t bytes, uint64_t now_us) {
  if (rate_ == 0) {
    ZQP_LOG(lm::kDebug, "%s[Pacer][Pass] no pacing rate", name_.c_str());
    return 0;
  }
  if (burst_ > 0) {
    // A packet larger than what is left of the burst still passes and uses it up.
    burst_ = bytes > burst_ ? 0 : burst_ - bytes;
    last_ = now_us;
    ZQP_LOG(lm::kDebug, "%s[Pacer][Pass] burst %zu", name_.c_str(), static_cast<size_t>(burst_));
    return 0;
  }
  uint64_t delta = static_cast<uint64_t>(static_cast<unsigned __int128>(bytes) * 1000000u / rate_);
  uint64_t due = last_ + delta;
  if (now_us >= due) {
    ZQP_LOG(lm::kDebug, "%s[Pacer][Pass] rate: %llu BPS bytes: %zu Bytes delta: %llu us +: %-6llu us",
            name_.c_str(), Ull(rate_), static_cast<size_t>(bytes), Ull(delta), Ull(now_us - due));
    // The time this packet was late is owed to the next ones, up to the cap:
    // a timer that fires late sends what the elapsed time allows.
    uint64_t cap_us =
        static_cast<uint64_t>(static_cast<unsigned __int128>(credit_cap_) * 1000000u / rate_);
    // With a credit worth 3000 us, a packet 5000 us late moves last_ to 3000 us before now, while
    // one 2000 us late keeps its due time.
    last_ = now_us - due > cap_us ? now_us - cap_us : due;
    return 0;
  }
  // Due 3500 us ahead with an interval of 2000 us means a wait of 1500 us.
  if (due - now_us > interval_) {
    uint64_t ahead = due - interval_ - now_us;
    ZQP_LOG(lm::kDebug, "%s[Pacer][Deny] rate: %llu BPS bytes: %zu Bytes delta: %llu us d: %-6llu us",
            name_.c_str(), Ull(rate_), static_cast<size_t>(bytes), Ull(delta), Ull(ahead));
    return ahead < 1 ? 1 : ahead;
  }
  ZQP_LOG(lm::kDebug, "%s[Pacer][Pass] rate: %llu BPS bytes: %zu Bytes delta: %llu us -: %-6llu us",
          name_.c_str(), Ull(rate_), static_cast<size_t>(bytes), Ull(delta), Ull(due - now_us));
  last_ = due;
  return 0;
}

}  // namespace zqp
