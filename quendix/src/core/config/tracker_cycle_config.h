#ifndef QUENDIX_SRC_CORE_CONFIG_TRACKER_CYCLE_CONFIG_H_
#define QUENDIX_SRC_CORE_CONFIG_TRACKER_CYCLE_CONFIG_H_

#include <cstdint>

namespace zq {

class SectionReader;

// The tracker-cycle tunables the "drip", "mdrip" and "river" sections share:
// how often a task asks its tracker, when too few peers fail it, and how the
// asking backs off. Read at the moment of use.
struct TrackerCycleConfig {
  // Which "tpt" values a section stores besides the positive finite ones.
  enum class PeerThresholdRange {
    kPositive,        // infinity too
    kPositiveFinite,  // no infinity
  };
  // The "drip" and "mdrip" sections refuse an infinite "tpt"; "river" keeps it.
  static constexpr PeerThresholdRange kDripPeerThresholdRange = PeerThresholdRange::kPositiveFinite;
  static constexpr PeerThresholdRange kRiverPeerThresholdRange = PeerThresholdRange::kPositive;

  // Reads "tri", "tpt", "tmf", "tbc" and "trim", in this order, each stored
  // value with its debug line.
  void ParseTrackerCycle(SectionReader& p, PeerThresholdRange threshold_range);

  int32_t tracker_request_interval = 1000;
  double tracker_peer_threshold = 0.7;
  int32_t tracker_max_failed = 3;
  int32_t tracker_backoff_count = 3;
  int32_t tracker_request_interval_max = 60000;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_CONFIG_TRACKER_CYCLE_CONFIG_H_
