#ifndef QUENDIX_SRC_CORE_STATS_RATE_METER_H_
#define QUENDIX_SRC_CORE_STATS_RATE_METER_H_

#include <cstdint>
#include <functional>
#include <list>

namespace zq {

// Samples the speed of a byte stream at most every kSampleIntervalMs and
// keeps the highest, lowest non-zero and last few speeds. Plain state fed by
// its clock; network thread only.
class RateMeter {
 public:
  using Clock = std::function<uint64_t()>;  // steady milliseconds
  static constexpr uint64_t kRecentCapacity = 5;
  static constexpr uint64_t kSampleIntervalMs = 500;

  // clock: GetSteadyTimeMs unless a test gives its own.
  explicit RateMeter(Clock clock = nullptr);

  // The first bytes start the first sampling period.
  void AddBytes(uint64_t bytes);
  // Takes a sample when kSampleIntervalMs passed since the last one; returns
  // the last speed in bytes per second.
  uint64_t Sample();
  // Integer mean of the recent speeds, 0 without any.
  uint64_t GetAverage() const;
  uint64_t GetMax() const { return max_speed_; }
  uint64_t GetMin() const { return min_speed_; }
  uint64_t GetLast() const { return last_speed_; }
  // Forgets every figure; the next period starts now.
  void Reset();

  void set_clock(Clock clock);

 private:
  Clock clock_;
  uint64_t bytes_ = 0;
  uint64_t max_speed_ = 0;
  uint64_t min_speed_ = 0;  // lowest non-zero, or the first sample
  uint64_t last_speed_ = 0;
  std::list<uint64_t> recent_speeds_;  // oldest first, at most kRecentCapacity
  uint64_t last_sample_ms_ = 0;        // 0: no period started yet
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_STATS_RATE_METER_H_
