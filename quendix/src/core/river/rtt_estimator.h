#ifndef QUENDIX_SRC_CORE_RIVER_RTT_ESTIMATOR_H_
#define QUENDIX_SRC_CORE_RIVER_RTT_ESTIMATOR_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace zq {

class RiverConfig;

// Whether the round-trip time keeps rising: a fall restarts the window, a
// rise adds a sample (a sharp rise two), rises older than the window span
// fall out. Network thread only.
class RttEstimator {
 public:
  explicit RttEstimator(std::shared_ptr<RiverConfig> config);

  void Update(uint32_t rtt_ms, uint64_t recv_time_ms);
  // True: no RTT increase (the window holds at most the threshold samples).
  bool RttTrend() const;

  size_t size() const { return samples_.size(); }
  std::string tag;

 private:
  struct Sample {
    uint32_t rtt_ms;
    uint64_t time_ms;
  };
  void Insert(const Sample& s);

  std::shared_ptr<RiverConfig> config_;
  uint32_t increase_times_threshold_;
  uint32_t max_window_ms_;
  std::deque<Sample> samples_;
  uint32_t last_rtt_ = 0;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_RIVER_RTT_ESTIMATOR_H_
