/*
 * Turns received byte counts into a rate by keeping recent samples in a queue and dividing their
 * total bytes by the time between the oldest and the newest. Update appends at the back and trims
 * the front, so Rate can take the span from the two ends without sorting. This relies on callers
 * passing times that do not go backwards.
 */
#include "quendix/src/core/river/bandwidth_estimator.h"

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/river_config.h"

namespace zq {

BandwidthEstimator::BandwidthEstimator(std::shared_ptr<RiverConfig> config, Window window)
    : config_(std::move(config)), window_(window) {}

bool BandwidthEstimator::Verbose() const { return config_ && config_->task_verbose_log; }

void BandwidthEstimator::Update(uint32_t size, uint64_t recv_time_ms) {
  if (Verbose()) {
    ZLOG(lm::kDebug, "%s BandwidthEstimator Update size:%d B, recv_time:%llu", tag.c_str(),
         static_cast<int>(size), static_cast<unsigned long long>(recv_time_ms));
  }
  samples_.push_back({size, recv_time_ms});
  // Age is measured from the sample just added, and one exactly max_window_ms old stays. The
  // minimum count wins over age, so after a long pause old samples can still stretch the span.
  while (samples_.size() > window_.min_elements &&
         recv_time_ms - samples_.front().time_ms > window_.max_window_ms) {
    samples_.pop_front();
  }
}

uint32_t BandwidthEstimator::Rate() const {
  const uint64_t span = samples_.empty() ? 0 : samples_.back().time_ms - samples_.front().time_ms;
  // An empty window rates 0 whatever the minimum count says.
  if (samples_.empty() || samples_.size() < window_.min_elements || span < window_.min_window_ms) {
    if (Verbose()) {
      ZLOG(lm::kDebug, "%s BandwidthEstimator Rate window_.size():%zu, duration:%llu ms, window size:%zu",
           tag.c_str(), samples_.size(), static_cast<unsigned long long>(span), samples_.size());
    }
    return 0;
  }
  uint64_t sum = 0;
  for (const Sample& s : samples_) sum += s.size;
  // Reached when min_window_ms is 0 and all samples share one time; it keeps the division below
  // from dividing by zero.
  if (span == 0) return 0;
  // Bytes per millisecond equal KBps: three samples of 3000 B at 0, 100 and 200 ms give 9000 / 200
  // = 45. The fraction is dropped.
  const uint64_t rate = sum / span;
  if (Verbose()) {
    ZLOG(lm::kDebug, "%s BandwidthEstimator bitrate_kBps:%llu KBps, data size:%llu B, duration:%llu ms, window size:%zu",
         tag.c_str(), static_cast<unsigned long long>(rate), static_cast<unsigned long long>(sum),
         static_cast<unsigned long long>(span), samples_.size());
  }
  return static_cast<uint32_t>(rate);
}

}  // namespace zq
