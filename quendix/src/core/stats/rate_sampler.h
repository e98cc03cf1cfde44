#ifndef QUENDIX_SRC_CORE_STATS_RATE_SAMPLER_H_
#define QUENDIX_SRC_CORE_STATS_RATE_SAMPLER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quendix/netlib/event/event_timer.h"

namespace zq {

class Context;

// Measured download speeds: the global CDN samples (key "CDN"), the global
// task samples (key "TASK") and the last speed per peer host (any other key).
// The HTTP sources feed it at each range end and rank peers by it. Owned by
// the Context; network thread only. Thresholds come from RateSamplerConfig at
// each use ("ci" once, at construction).
class RateSampler {
 public:
  static constexpr char kTag[] = "[RateSampler]";
  static constexpr char kCdnKey[] = "CDN";
  static constexpr char kTaskKey[] = "TASK";
  // PeerInfo type of a tracker peer listed as "ms": weighted by "sw".
  static constexpr int kWeightedPeerType = 2;
  using Clock = std::function<uint64_t()>;  // steady milliseconds

  // context: not owned, owns this; its loop carries the sweep timer (none
  // when null). clock: null means GetSteadyTimeMs.
  explicit RateSampler(Context* context, Clock clock = nullptr);
  ~RateSampler();
  RateSampler(const RateSampler&) = delete;
  RateSampler& operator=(const RateSampler&) = delete;

  // speed in bytes per second; download_size in bytes (0 for an open range).
  void AddSample(const std::string& key, uint64_t speed, uint64_t download_size);
  // 0 for an empty host; the last speed of a sampled host (until the sweep
  // drops it); else the configured estimate, weighted for type 2.
  uint64_t GetPeerRate(const std::string& host, int peer_type) const;
  // Mean of the unexpired samples; stored and logged when it changes.
  uint64_t GetCdnAvgSpeed();
  uint64_t GetTaskAvgSpeed();
  // The sweep: drops every peer entry whose time is up.
  void RemoveExpiredPeers();

  size_t peer_count() const { return peer_rates_.size(); }
  size_t cdn_sample_count() const { return cdn_samples_.size(); }
  size_t task_sample_count() const { return task_samples_.size(); }
  bool HasPeer(const std::string& host) const { return peer_rates_.count(host) != 0; }

 private:
  struct PeerRate {
    uint64_t expire_ms = 0;
    uint64_t speed = 0;
  };
  using Sample = std::pair<uint64_t, uint64_t>;  // expire ms, bytes per second

  uint64_t Average(const std::vector<Sample>& samples, uint64_t* stored, const char* changed_format);
  void TrimSamples();

  Context* context_;  // not owned; owns this
  Clock clock_;
  EventTimer check_timer_;
  const std::string tag_ = kTag;
  std::unordered_map<std::string, PeerRate> peer_rates_;
  uint64_t cdn_avg_speed_ = 0;
  std::vector<Sample> cdn_samples_;  // oldest first
  uint64_t task_avg_speed_ = 0;
  std::vector<Sample> task_samples_;  // oldest first
};

// Registers the "rsr" settings step.
void RegisterRateSamplerSection();

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_STATS_RATE_SAMPLER_H_
