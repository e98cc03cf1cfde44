/*
 * Keeps recent download speeds and answers how fast a source is likely to be. AddSample sorts each
 * speed by its key into the CDN list, the task list or the peer map, stamps it with an expiry time
 * and then trims the containers. A repeating timer sweeps expired peers out of the map. Expired
 * CDN and task samples stay in their lists until the count limit pushes them out, and the averages
 * skip them meanwhile.
 */
#include "quendix/src/core/stats/rate_sampler.h"

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/config_sections.h"
#include "quendix/src/core/config/rate_sampler_config.h"

namespace zq {

RateSampler::RateSampler(Context* context, Clock clock)
    : context_(context), clock_(clock ? std::move(clock) : Clock(&GetSteadyTimeMs)) {
  // Without a context there is no sweep, so peer entries leave only through trimming or a direct
  // call of RemoveExpiredPeers.
  if (context_ != nullptr) {
    check_timer_.Init(context_->event_base_, [this] { RemoveExpiredPeers(); });
    const uint64_t interval = RateSamplerConfig::check_interval;
    check_timer_.Start(interval, interval);
  }
  ZLOG(lm::kInfo, "%s CREATE", kTag);
}

RateSampler::~RateSampler() {
  // The timer callback uses this, so it is stopped before the map is emptied.
  check_timer_.Stop();
  peer_rates_.clear();
  ZLOG(lm::kInfo, "%s DELETE", kTag);
}

void RateSampler::AddSample(const std::string& key, uint64_t speed, uint64_t download_size) {
  const uint64_t now = clock_();
  const bool cdn = key == kCdnKey;
  if (cdn || key == kTaskKey) {
    const uint32_t min_size =
        cdn ? RateSamplerConfig::cdn_speed_calculate_min_size : RateSamplerConfig::task_speed_calculate_min_size;
    // Short downloads are left out of the averages. A size of 0, as for an open range, is refused
    // whenever the minimum is above 0.
    if (download_size < min_size) {
      ZLOG(lm::kInfo, "download size %llu lower than %u, do not calc avg speed.",
           static_cast<unsigned long long>(download_size), min_size);
      return;
    }
    ZLOG(lm::kInfo, cdn ? "set global cdn speed, %.2f KB/s" : "set global task speed, %.2f KB/s",
         static_cast<double>(speed) / 1024);
    if (cdn) {
      cdn_samples_.emplace_back(now + RateSamplerConfig::cdn_speed_calculate_timeout, speed);
      // Called for its effect: it refreshes the stored mean and logs a change.
      GetCdnAvgSpeed();
    } else {
      task_samples_.emplace_back(now + RateSamplerConfig::task_speed_calculate_timeout, speed);
      GetTaskAvgSpeed();
    }
    TrimSamples();
    return;
  }
  // Creates the entry or reuses it, so a host keeps only its latest speed, and each sample renews
  // its expiry.
  PeerRate& rate = peer_rates_[key];
  rate.speed = speed;
  rate.expire_ms = now + RateSamplerConfig::expire_timeout;
  ZLOG(lm::kDebug, "%s Insert PeerRate hostname: %s, speed: %llu", tag_.c_str(), key.c_str(),
       static_cast<unsigned long long>(speed));
  TrimSamples();
}

uint64_t RateSampler::GetPeerRate(const std::string& host, int peer_type) const {
  if (host.empty()) return 0;
  auto it = peer_rates_.find(host);
  if (it != peer_rates_.end()) return it->second.speed;
  // The weight is a percentage: 150 with an estimate of 2000 gives 3000, while 100 leaves the
  // estimate as it is.
  const uint64_t weight = peer_type == kWeightedPeerType ? RateSamplerConfig::skj_weight : 100;
  // 64 bits: an estimate above ~42.9 MB/s would wrap in 32.
  return weight * RateSamplerConfig::estimate_speed / 100;
}

// Live samples of 1000 and 2000 beside an expired one give 1500. A sample that expires exactly now
// still counts, and with no live sample the mean is 0.
uint64_t RateSampler::Average(const std::vector<Sample>& samples, uint64_t* stored, const char* changed_format) {
  const uint64_t now = clock_();
  uint64_t sum = 0;
  uint64_t count = 0;
  for (const Sample& s : samples) {
    if (s.first < now) continue;  // time is up; the count limit removes it later
    sum += s.second;
    ++count;
  }
  const uint64_t mean = count == 0 ? 0 : sum / count;
  // Logs only on a change, so repeated reads with the same result stay silent.
  if (mean != *stored) {
    *stored = mean;
    ZLOG(lm::kInfo, changed_format, static_cast<double>(mean) / 1024);
  }
  return *stored;
}

uint64_t RateSampler::GetCdnAvgSpeed() {
  return Average(cdn_samples_, &cdn_avg_speed_, "global cdn avg speed changed, now: %.2f KB/s");
}

uint64_t RateSampler::GetTaskAvgSpeed() {
  return Average(task_samples_, &task_avg_speed_, "global task avg speed changed, now: %.2f KB/s");
}

// Removes at most one entry per container and call, which keeps pace with AddSample, as that adds
// at most one before each call.
void RateSampler::TrimSamples() {
  if (peer_rates_.size() > RateSamplerConfig::sample_size) {
    auto oldest = peer_rates_.begin();
    // The map has no order, so the entry with the earliest expiry has to be searched for.
    for (auto it = peer_rates_.begin(); it != peer_rates_.end(); ++it) {
      if (it->second.expire_ms < oldest->second.expire_ms) oldest = it;
    }
    ZLOG(lm::kDebug, "%s delete oldest peer rate: %s", tag_.c_str(), oldest->first.c_str());
    peer_rates_.erase(oldest);
  }
  if (cdn_samples_.size() > RateSamplerConfig::cdn_speed_calculate_count) cdn_samples_.erase(cdn_samples_.begin());
  if (task_samples_.size() > RateSamplerConfig::task_speed_calculate_count) {
    task_samples_.erase(task_samples_.begin());
  }
}

void RateSampler::RemoveExpiredPeers() {
  // erase returns the following iterator, so the loop steps forward itself only when it keeps an
  // entry.
  for (auto it = peer_rates_.begin(); it != peer_rates_.end();) {
    if (it->second.expire_ms < clock_()) {
      it = peer_rates_.erase(it);
    } else {
      ++it;
    }
  }
}

void RegisterRateSamplerSection() {
  // The settings are static, so parsing needs neither a sampler nor the updater.
  RegisterConfigSection("rsr", [](ConfigUpdater*, cJSON* section) { RateSamplerConfig::Parse(section); });
}

}  // namespace zq
