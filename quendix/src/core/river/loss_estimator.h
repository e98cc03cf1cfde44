#ifndef QUENDIX_SRC_CORE_RIVER_LOSS_ESTIMATOR_H_
#define QUENDIX_SRC_CORE_RIVER_LOSS_ESTIMATOR_H_

#include <cstdint>
#include <deque>
#include <string>

namespace zq {

// Sent-versus-received share over a window of samples kept in time order.
// Nothing in the River task feeds it yet, so its rate reads 0 there.
// Network thread only.
class LossEstimator {
 public:
  struct Sample {
    uint32_t sent = 0;
    uint32_t received = 0;
    uint64_t recv_time_ms = 0;
  };

  LossEstimator(uint32_t min_elements, uint32_t min_window_ms, uint32_t max_window_ms);

  // A sample with fewer sent than received is raised to received sent (the
  // caller's copy too).
  void Update(Sample& sample);
  double loss_rate() const;

  size_t size() const { return samples_.size(); }
  std::string tag;

 private:
  uint32_t min_elements_;
  uint32_t min_window_ms_;
  uint32_t max_window_ms_;
  std::deque<Sample> samples_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_RIVER_LOSS_ESTIMATOR_H_
