/*
 * Works out when a chunk task should ask its tracker and what an answer means for the next ask.
 * Under periodic pacing the back-off policy holds the interval and the next ask time, and the
 * timer is armed from it at the start and after a back-off. Under on-shortfall pacing two counters
 * are weighed against the caller's budget. Bind comes first, because the timer is reached through
 * the functions it stores.
 */
#include "quendix/src/core/tracker/tracker_cycle.h"

#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/tracker/tracker_fcp.h"
#include "quendix/src/core/tracker/tracker_peer_count.h"

namespace zq {

// Fields in declaration order: pacing, formal pool name, file-index modes,
// file index defaults to the task id, reset interval on open.
const TrackerCycle::Options TrackerCycle::kDrip = {
    Options::Pacing::kPeriodic, "formal", (1u << 2) | (1u << 4), false, true,
};

// Only the pacing, the file-index modes and the file-index default apply.
const TrackerCycle::Options TrackerCycle::kMDrip = {
    Options::Pacing::kOnShortfall, "formal", 1u << 2, false, false,
};

const TrackerCycle::Options TrackerCycle::kRiver = {
    Options::Pacing::kPeriodic, "using", 1u << 2, true, false,
};

// backoff_ takes its interval from InitialInterval, which reads config_, so config_ has to stay
// declared ahead of backoff_ and the pointer must not be null.
TrackerCycle::TrackerCycle(const TrackerCycleConfig* config, const Options& options, Clock clock)
    : config_(config),
      options_(options),
      clock_(clock ? std::move(clock) : Clock(GetSteadyTimeMs)),
      backoff_(InitialInterval()) {}

void TrackerCycle::Bind(std::string tag, Timer timer) {
  tag_ = std::move(tag);
  timer_ = std::move(timer);
}

// The section stores "tri", "tbc" and "trim" within their ranges ("tri" and
// "trim" > 0, "tbc" >= 0), so they are taken as they stand.
uint32_t TrackerCycle::InitialInterval() const {
  return static_cast<uint32_t>(config_->tracker_request_interval);
}

void TrackerCycle::OnOpen() {
  if (options_.pacing == Options::Pacing::kPeriodic && options_.reset_interval_on_open) {
    backoff_.Reset(InitialInterval());
  }
}

void TrackerCycle::Start() {
  const uint64_t now = clock_();
  backoff_.Start(now);
  timer_.start(backoff_.next_ask_ms() - now, backoff_.interval_ms());
}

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

// The policy keeps an absolute time and the timer wants a delay: a next ask at 50000 with now at
// 20000 gives 30000. Pass the reading the policy was given; a later one could overtake the ask
// time and wrap the unsigned difference.
void TrackerCycle::Rearm(uint64_t now_ms) {
  timer_.stop();
  timer_.start(backoff_.next_ask_ms() - now_ms, backoff_.interval_ms());
}

bool TrackerCycle::BackOffAfterAnswer(uint32_t usable) {
  if (options_.pacing != Options::Pacing::kPeriodic) return false;
  const uint64_t now = clock_();
  // The policy has to move first, because Rearm reads the new ask time and interval from it. When
  // it declines, the timer keeps its old period.
  if (!backoff_.AfterAnswer(now, usable, static_cast<uint32_t>(config_->tracker_backoff_count),
                            static_cast<uint32_t>(config_->tracker_request_interval_max))) {
    return false;
  }
  Rearm(now);
  ZLOG(lm::kDebug, "%s after filter peers count: %u, back off interval: %u", tag_.c_str(), usable,
       backoff_.interval_ms());
  return true;
}

bool TrackerCycle::BackOffAfterError() {
  if (options_.pacing != Options::Pacing::kPeriodic) return false;
  const uint64_t now = clock_();
  if (!backoff_.AfterError(now, static_cast<uint32_t>(config_->tracker_backoff_count),
                           static_cast<uint32_t>(config_->tracker_request_interval_max))) {
    return false;
  }
  Rearm(now);
  ZLOG(lm::kDebug, "%s tracker error back off interval: %u", tag_.c_str(), backoff_.interval_ms());
  return true;
}

// The request limit is tested first, so a spent budget stops the timer whatever the run of short
// answers is; giving up leaves the timer alone. With limit 3 and threshold 2, 1 request and 1
// shortfall ask again, while 2 and 2 give up.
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

// A total below the minimum returns before the counter, so it neither lengthens nor ends the run.
// With minimum 2 and target 5, totals of 4, 1, 3 and 5 leave shortfalls_ at 1, 1, 2 and 0.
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
  // The range test guards the shift, which is undefined for a negative count or one of 32 and
  // more. kDrip's mask is 20, so modes 2 and 4 pass and mode 3 returns.
  if (tracker_mode < 0 || tracker_mode > 31 || (options_.file_index_modes & (1u << tracker_mode)) == 0) return;
  request.file_index_ = file_index.empty() && options_.file_index_defaults_to_task_id ? task_id : file_index;
}

}  // namespace zq
