/*
 * Reads the five tracker-cycle keys through the section's own SectionReader, so that sections
 * sharing these fields also share their keys and ranges.
 */
#include "quendix/src/core/config/tracker_cycle_config.h"

#include "quendix/src/core/config/section_reader.h"

namespace zq {

void TrackerCycleConfig::ParseTrackerCycle(SectionReader& p, PeerThresholdRange threshold_range) {
  using Range = SectionReader::Range;
  using RatioRange = SectionReader::RatioRange;
  // The caller's choice matters only for infinity; zero and negative thresholds are refused either
  // way.
  const RatioRange tpt = threshold_range == PeerThresholdRange::kPositiveFinite ? RatioRange::kPositiveFinite
                                                                                 : RatioRange::kPositive;
  p.Int("tri", "tracker_request_interval", &tracker_request_interval, Range::kPositive);
  p.Ratio("tpt", "tracker_peer_threshold", &tracker_peer_threshold, tpt);
  // The one key without a lower bound: -2 is stored as given.
  p.Int("tmf", "tracker_max_failed", &tracker_max_failed, Range::kAny);
  p.Int("tbc", "tracker_backoff_count", &tracker_backoff_count, Range::kNonNegative);
  p.Int("trim", "tracker_request_interval_max", &tracker_request_interval_max, Range::kPositive);
}

}  // namespace zq
