/*
 * Computes the share of sent units that were not received, summed over a time-ordered window.
 * Update places each sample by its time, so late reports are accepted, then trims the oldest ones.
 * loss_rate reads the span from the two ends of the queue and weights samples by their sent counts
 * rather than averaging separate rates.
 */
#include "quendix/src/core/river/loss_estimator.h"

#include <algorithm>

#include "quendix/netlib/log/logger.h"

namespace zq {

LossEstimator::LossEstimator(uint32_t min_elements, uint32_t min_window_ms, uint32_t max_window_ms)
    : min_elements_(min_elements), min_window_ms_(min_window_ms), max_window_ms_(max_window_ms) {}

void LossEstimator::Update(Sample& sample) {
  if (sample.sent < sample.received) sample.sent = sample.received;
  ZLOG(lm::kDebug, "%s LossEstimator Update sent:%d, recv:%d, recv_time:%llu", tag.c_str(),
       static_cast<int>(sample.sent), static_cast<int>(sample.received),
       static_cast<unsigned long long>(sample.recv_time_ms));
  // Stable insert: after every sample with a time not later than this one.
  auto at = std::upper_bound(samples_.begin(), samples_.end(), sample.recv_time_ms,
                             [](uint64_t t, const Sample& s) { return t < s.recv_time_ms; });
  samples_.insert(at, sample);
  // The front is never later than the sample just inserted, so this subtraction cannot wrap. A
  // late sample trims by its own time, not by the newest one.
  while (samples_.size() > min_elements_ &&
         sample.recv_time_ms - samples_.front().recv_time_ms > max_window_ms_) {
    samples_.pop_front();
  }
}

double LossEstimator::loss_rate() const {
  if (!samples_.empty() && samples_.back().recv_time_ms - samples_.front().recv_time_ms < min_window_ms_) {
    return 0;
  }
  if (samples_.size() < min_elements_ || samples_.empty()) return 0;
  uint64_t sent = 0, recv = 0;
  for (const Sample& s : samples_) {
    sent += s.sent;
    recv += s.received;
  }
  // Keeps the unsigned subtraction below from wrapping, whatever the totals are.
  recv = std::min(sent, recv);
  if (sent == 0) return 0;
  // With 100 sent and 90 received, then 100 and 100, the result is (200 - 190) / 200 = 0.05.
  const double loss = static_cast<double>(sent - recv) / static_cast<double>(sent);
  ZLOG(lm::kDebug, "%s LossEstimator loss_rate:%.2lf, total_recv:%llu, total_sent:%llu, window size:%zu",
       tag.c_str(), loss, static_cast<unsigned long long>(recv), static_cast<unsigned long long>(sent),
       samples_.size());
  return loss;
}

}  // namespace zq
