/*
 * Judges the RTT trend by how many samples a time-ordered window holds, not by the RTT values
 * stored in it. Update compares each value with last_rtt_, where 0 means none seen yet, and
 * changes the window through Insert; RttTrend only compares its size with the threshold.
 */
#include "quendix/src/core/river/rtt_estimator.h"

#include <algorithm>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/river_config.h"

namespace zq {

RttEstimator::RttEstimator(std::shared_ptr<RiverConfig> config)
    : config_(std::move(config)),
      increase_times_threshold_(static_cast<uint32_t>(config_->rtt_increase_times_threshold)),
      max_window_ms_(static_cast<uint32_t>(config_->rtt_max_window_duration_ms)) {}

void RttEstimator::Insert(const Sample& s) {
  // upper_bound puts a late sample in its place by time, so the front stays the oldest, as the
  // trimming in Update needs.
  auto at = std::upper_bound(samples_.begin(), samples_.end(), s.time_ms,
                             [](uint64_t t, const Sample& x) { return t < x.time_ms; });
  samples_.insert(at, s);
}

void RttEstimator::Update(uint32_t rtt_ms, uint64_t recv_time_ms) {
  if (config_->task_verbose_log) {
    ZLOG(lm::kDebug, "%s RttEstimator Update rtt:%d ms, recv_time:%llu", tag.c_str(),
         static_cast<int>(rtt_ms), static_cast<unsigned long long>(recv_time_ms));
  }
  if (rtt_ms == 0 || rtt_ms == last_rtt_) return;
  if (rtt_ms < last_rtt_) samples_.clear();
  const Sample s{rtt_ms, recv_time_ms};
  if (last_rtt_ == 0) {
    last_rtt_ = rtt_ms;
    samples_.push_back(s);
    return;
  }
  // From 100 to 140 is a ratio of 1.4, so the sample goes in here and again below.
  if (static_cast<double>(rtt_ms) / static_cast<double>(last_rtt_) > 1.3) Insert(s);
  last_rtt_ = rtt_ms;
  Insert(s);
  // The time comparison keeps the unsigned subtraction from wrapping when a sample arrives out of
  // order.
  while (samples_.size() > 1 && recv_time_ms > samples_.front().time_ms &&
         recv_time_ms - samples_.front().time_ms > max_window_ms_) {
    samples_.pop_front();
  }
}

bool RttEstimator::RttTrend() const {
  const bool result = samples_.size() <= increase_times_threshold_;
  if (config_->task_verbose_log) {
    ZLOG(lm::kDebug, "%s RttEstimator RttTrend result:%d, window size:%zu", tag.c_str(),
         result ? 1 : 0, samples_.size());
  }
  return result;
}

}  // namespace zq
