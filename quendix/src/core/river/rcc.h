#ifndef QUENDIX_SRC_CORE_RIVER_RCC_H_
#define QUENDIX_SRC_CORE_RIVER_RCC_H_

#include <cstdint>
#include <memory>
#include <string>

namespace zq {

class RiverConfig;

// One request round's measurements, handed to the rate controller.
struct RccSample {
  uint32_t recv_bw_kbps = 0;  // 0 when the task's window is not ready
  double loss_rate = 0;       // carried, not used
  int rtt_trend = 1;          // 1 no RTT increase, 0 increasing
  uint64_t recv_time_ms = 0;
};

// The River task's rate controller: probes upwards from a starting rate
// until the measured rate stops following, then corrects the estimate
// slowly in both directions. Pure state fed one sample per round; the
// configuration is copied at construction except the verbose and RTT
// switches, read live. Network thread only.
class RCC {
 public:
  explicit RCC(std::shared_ptr<RiverConfig> config);

  void Update(const RccSample& sample);
  // KBps: the estimate while probing, else the estimate times the normal
  // extra ratio.
  double TargetBandwidth() const;

  double recv_bw_ = 0;
  double bwe_ = 0;
  uint32_t decrease_times_ = 0;
  uint32_t increase_times_ = 0;
  double probe_bw_ = 0;
  bool in_probe = true;
  uint32_t probe_success_times_ = 0;
  uint32_t probe_failed_times_ = 0;
  bool rtt_increase_seen_ = false;
  uint64_t last_probe_time_ = 0;
  std::string tag;

 private:
  void ProbeStep(const RccSample& sample);
  void NormalStep();

  std::shared_ptr<RiverConfig> config_;
  uint32_t initial_bw_;
  uint32_t probe_wait_time_;
  double probe_increase_ratio_;
  double probe_success_ratio_;
  uint32_t probe_success_times_needed_;
  uint32_t probe_failed_times_needed_;
  double normal_extra_ratio_;
  double decrease_ratio_thre_;
  double increase_ratio_thre_;
  uint32_t decrease_times_needed_;
  uint32_t increase_times_needed_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_RIVER_RCC_H_
