#ifndef QUENDIX_SRC_CORE_RIVER_BANDWIDTH_ESTIMATOR_H_
#define QUENDIX_SRC_CORE_RIVER_BANDWIDTH_ESTIMATOR_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

namespace zq {

class RiverConfig;

// Receive rate over a sliding window of (bytes, time) samples, in KBps
// (bytes per millisecond). Old samples leave only while more than the
// minimum count remain. Times come from the caller. Network thread only.
class BandwidthEstimator {
 public:
  struct Window {
    uint32_t min_elements = 0;
    uint32_t max_window_ms = 0;
    uint32_t min_window_ms = 0;
  };

  BandwidthEstimator(std::shared_ptr<RiverConfig> config, Window window);

  void Update(uint32_t size, uint64_t recv_time_ms);
  // 0 while the window holds too few samples or spans too short a time.
  uint32_t Rate() const;

  size_t size() const { return samples_.size(); }
  std::string tag;

 private:
  struct Sample {
    uint32_t size;
    uint64_t time_ms;
  };
  bool Verbose() const;

  std::shared_ptr<RiverConfig> config_;
  Window window_;
  std::deque<Sample> samples_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_RIVER_BANDWIDTH_ESTIMATOR_H_
