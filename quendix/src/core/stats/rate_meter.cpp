/*
 * Turns byte counts into speeds. AddBytes piles up bytes, and Sample closes the period once it is
 * long enough, updates the figures and starts the next one. There is no timer, so the figures
 * stand still until someone calls Sample.
 */
#include "quendix/src/core/stats/rate_meter.h"

#include <utility>

#include "quendix/netlib/base/time_utils.h"

namespace zq {

RateMeter::RateMeter(Clock clock) { set_clock(std::move(clock)); }

void RateMeter::set_clock(Clock clock) {
  clock_ = clock ? std::move(clock) : Clock(GetSteadyTimeMs);
}

void RateMeter::AddBytes(uint64_t bytes) {
  bytes_ += bytes;
  if (last_sample_ms_ == 0) last_sample_ms_ = clock_();
}

uint64_t RateMeter::Sample() {
  uint64_t now = clock_();
  if (last_sample_ms_ == 0) last_sample_ms_ = now;
  uint64_t elapsed = now - last_sample_ms_;
  if (elapsed < kSampleIntervalMs) return last_speed_;
  // Bytes times 1000 over milliseconds: 3000 bytes in 600 ms give 5000 bytes per second. The
  // interval check above also rules out a division by zero.
  uint64_t speed = bytes_ * 1000 / elapsed;
  last_sample_ms_ = now;
  last_speed_ = speed;
  bytes_ = 0;
  if (speed > max_speed_) max_speed_ = speed;
  // A stored 0 gives way to the next sample, so speeds 0, 800, 500 leave 0, then 800, then 500.
  if (min_speed_ == 0 || (speed != 0 && speed < min_speed_)) min_speed_ = speed;
  while (recent_speeds_.size() >= kRecentCapacity) recent_speeds_.pop_front();
  recent_speeds_.push_back(speed);
  return last_speed_;
}

uint64_t RateMeter::GetAverage() const {
  if (recent_speeds_.empty()) return 0;
  uint64_t sum = 0;
  for (uint64_t speed : recent_speeds_) sum += speed;
  return sum / recent_speeds_.size();
}

void RateMeter::Reset() {
  bytes_ = 0;
  max_speed_ = 0;
  min_speed_ = 0;
  last_speed_ = 0;
  recent_speeds_.clear();
  last_sample_ms_ = clock_();
}

}  // namespace zq
