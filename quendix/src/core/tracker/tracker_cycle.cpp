#include "quendix/src/core/tracker/tracker_cycle.h"

#include <algorithm>
#include <utility>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/tracker/tracker_fcp.h"
#include "quendix/src/core/tracker/tracker_peer_count.h"

namespace zq {

// Fields in declaration order: pacing, formal pool name, file-index modes,
// file index defaults to the task id, clamp negative settings, back-off cap
// floor, reset interval on open.
const TrackerCycle::Options TrackerCycle::kDrip = {
    Options::Pacing::kPeriodic, "formal", (1u << 2) | (1u << 4), false, true, 0, true,
};

// Only the pacing, the file-index modes and the file-index default apply.
const TrackerCycle::Options TrackerCycle::kMDrip = {
    Options::Pacing::kOnShortfall, "formal", 1u << 2, false, true, 0, false,
};

const TrackerCycle::Options TrackerCycle::kRiver = {
    Options::Pacing::kPeriodic, "using", 1u << 2, true, false, 1, false,
};

TrackerCycle::TrackerCycle(const TrackerCycleConfig* config, const Options& options)
    : config_(config), options_(options) {
  interval_ms_ = InitialInterval();
}

void TrackerCycle::Bind(std::string tag, Timer timer) {
  tag_ = std::move(tag);
  timer_ = std::move(timer);
}

uint32_t TrackerCycle::InitialInterval() const {
  const int32_t tri = config_->tracker_request_interval;
  return static_cast<uint32_t>(options_.clamp_negative_settings ? std::max(tri, 0) : tri);
}

void TrackerCycle::OnOpen() {
  if (options_.pacing == Options::Pacing::kPeriodic && options_.reset_interval_on_open) interval_ms_ = InitialInterval();
}

void TrackerCycle::Start() { timer_.start(0, interval_ms_); }

bool TrackerCycle::CanAsk(bool request_in_flight) const {
  if (!request_in_flight) return true;
  ZLOG(lm::kWarn, "%s last tracker request not finish yet.", tag_.c_str());
  return false;
}

bool TrackerCycle::WantsPeers(const Pools& pools, uint32_t total, uint32_t want) const {
  const char* first = options_.formal_pool_name;
  ZLOG(lm::kDebug, "%s %s=%zu backup=%zu prepare=%zu unused=%zu, total_peers=%u, expect peers = %u",
       tag_.c_str(), first, pools.formal, pools.backup, pools.prepare, pools.unused, total, want);
  if (total < want) return true;
  ZLOG(lm::kInfo, "%s enough peers (%s=%zu backup=%zu prepare=%zu unused=%zu), skip new tracker request.",
       tag_.c_str(), first, pools.formal, pools.backup, pools.prepare, pools.unused);
  return false;
}

int32_t TrackerCycle::CheckPeerCount(uint32_t total, uint32_t expect) {
  return CheckTrackerPeerCount(tag_, total, expect, config_->tracker_peer_threshold, config_->tracker_max_failed,
                               &failed_count_);
}

void TrackerCycle::BackOff() {
  timer_.stop();
  const int32_t trim = std::max(config_->tracker_request_interval_max,
                                static_cast<int32_t>(options_.backoff_cap_floor_ms));
  interval_ms_ = static_cast<uint32_t>(std::min<uint64_t>(2ull * interval_ms_, static_cast<uint64_t>(trim)));
  timer_.start(interval_ms_, interval_ms_);
}

bool TrackerCycle::BackOffAfterAnswer(uint32_t usable) {
  const int32_t tbc = config_->tracker_backoff_count;
  const uint32_t least = static_cast<uint32_t>(options_.clamp_negative_settings ? std::max(tbc, 0) : tbc);
  if (options_.pacing != Options::Pacing::kPeriodic || least == 0 || usable >= least) return false;
  BackOff();
  ZLOG(lm::kDebug, "%s after filter peers count: %u, back off interval: %u", tag_.c_str(), usable, interval_ms_);
  return true;
}

bool TrackerCycle::BackOffAfterError() {
  if (options_.pacing != Options::Pacing::kPeriodic || config_->tracker_backoff_count == 0) return false;
  BackOff();
  ZLOG(lm::kDebug, "%s tracker error back off interval: %u", tag_.c_str(), interval_ms_);
  return true;
}

TrackerCycle::ShortfallStep TrackerCycle::OnShortfall(const ShortfallBudget& budget) {
  if (requests_ < static_cast<uint64_t>(budget.request_limit)) {
    if (shortfalls_ < static_cast<uint64_t>(budget.failure_threshold)) {
      timer_.start(0, 0);
      return ShortfallStep::kAsk;
    }
    return ShortfallStep::kGiveUp;
  }
  timer_.stop();
  return ShortfallStep::kBudgetSpent;
}

TrackerCycle::Supply TrackerCycle::JudgeSupply(uint64_t total, uint64_t minimum, uint64_t target) {
  if (total < minimum) {
    ZLOG(lm::kError, "%s failed to recruit peers for minimum service[%zu < %zu]", tag_.c_str(),
         static_cast<size_t>(total), static_cast<size_t>(minimum));
    return Supply::kBelowMinimum;
  }
  if (total < target) {
    ++shortfalls_;
    ZLOG(lm::kWarn, "%s failed to recruit enough[%zu vs %zu] peers for %zu consecutive times", tag_.c_str(),
         static_cast<size_t>(total), static_cast<size_t>(target), static_cast<size_t>(shortfalls_));
    return Supply::kShort;
  }
  shortfalls_ = 0;
  ZLOG(lm::kDebug, "%s has recruited enough peers", tag_.c_str());
  return Supply::kEnough;
}

void TrackerCycle::SetFileIndex(TrackerFCP& request, int32_t tracker_mode, const std::string& file_index,
                                const std::string& task_id) const {
  if (tracker_mode < 0 || tracker_mode > 31 || (options_.file_index_modes & (1u << tracker_mode)) == 0) return;
  request.file_index_ = file_index.empty() && options_.file_index_defaults_to_task_id ? task_id : file_index;
}

}  // namespace zq
