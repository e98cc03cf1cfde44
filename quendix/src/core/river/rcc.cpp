/*
 * Estimates the usable bandwidth from one measured receive rate per round. It starts in a probing
 * phase that multiplies the rate while the measurements keep up, then drops to the measured rate
 * and enters a normal phase that moves the estimate in fixed ratio steps. Update picks the phase
 * through in_probe, and TargetBandwidth turns the estimate into the rate to aim for. The code here
 * only ever leaves probing; it does not go back.
 */
#include "quendix/src/core/river/rcc.h"

#include "quendix/netlib/base/document_number.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/river_config.h"

namespace zq {
namespace {

// The section refuses negative values; one set otherwise counts as none.
uint32_t Unsigned(int32_t value) { return IntegerIn<uint32_t>(int64_t{value}).value_or(0); }

}  // namespace

// The configuration must not be null. It is moved into config_, which is declared before the other
// private members and therefore ready when their initialisers read it.
RCC::RCC(std::shared_ptr<RiverConfig> config)
    : config_(std::move(config)),
      initial_bw_(Unsigned(config_->rcc_initial_bw)),
      probe_wait_time_(Unsigned(config_->rcc_probe_wait_time)),
      probe_increase_ratio_(config_->rcc_probe_increase_ratio),
      probe_success_ratio_(config_->rcc_probe_success_ratio),
      probe_success_times_needed_(Unsigned(config_->rcc_probe_success_times)),
      probe_failed_times_needed_(Unsigned(config_->rcc_probe_failed_times)),
      normal_extra_ratio_(config_->rcc_normal_extra_ratio),
      decrease_ratio_thre_(config_->rcc_decrease_ratio_thre),
      increase_ratio_thre_(config_->rcc_increase_ratio_thre),
      decrease_times_needed_(Unsigned(config_->rcc_decrease_times)),
      increase_times_needed_(Unsigned(config_->rcc_increase_times)) {
  bwe_ = initial_bw_;
  probe_bw_ = initial_bw_;
}

double RCC::TargetBandwidth() const { return in_probe ? bwe_ : bwe_ * normal_extra_ratio_; }

void RCC::Update(const RccSample& s) {
  const bool verbose = config_->task_verbose_log && lm::GetLevel() >= lm::kDebug;
  if (verbose) {
    ZLOG(lm::kDebug, "%s RCC Update recv_bw:%u KBps, recv_time:%llu", tag.c_str(), s.recv_bw_kbps,
         static_cast<unsigned long long>(s.recv_time_ms));
  }
  // A round without a measurement changes no counter and no timer, so it counts neither as a
  // failure nor as a drop in rate.
  if (s.recv_bw_kbps == 0) return;
  recv_bw_ = s.recv_bw_kbps;
  if (in_probe) {
    ProbeStep(s);
  } else {
    NormalStep();
  }
  if (verbose) {
    ZLOG(lm::kDebug, "%s RCC Update bwe_:%.2lf KBps, probe_bw_:%.2lf KBps, rtt_trend:%d, probe_success_times_:%u, probe_failed_times_:%u, increase_times_:%u, decrease_times_:%u, in_probe:%d",
         tag.c_str(), bwe_, probe_bw_, s.rtt_trend, probe_success_times_, probe_failed_times_,
         increase_times_, decrease_times_, in_probe ? 1 : 0);
  }
}

void RCC::ProbeStep(const RccSample& s) {
  const uint64_t t = s.recv_time_ms;
  // Zero means no probe has started; the first measured round only starts the clock.
  if (last_probe_time_ == 0) {
    last_probe_time_ = t;
    return;
  }
  // The clock restarts only when the rate changes. Once the wait is over, every further measured
  // round is judged until a decision falls.
  if (t - last_probe_time_ < probe_wait_time_) return;
  if (recv_bw_ > probe_bw_ * probe_success_ratio_) {
    ++probe_success_times_;
  } else {
    ++probe_failed_times_;
  }
  const bool use_rtt = config_->rcc_use_rtt;
  // An RTT rise seen in any judged round is remembered until the next decision, so it need not
  // coincide with the last failure.
  if (use_rtt && s.rtt_trend == 0) rtt_increase_seen_ = true;
  double r;
  // Successes and failures add up separately and need not be consecutive. With a probe rate of
  // 1000, a success ratio of 0.8 and an increase ratio of 1.5, rounds above 800 count as
  // successes, and enough of them raise the rate to 1500.
  if (probe_success_times_ >= probe_success_times_needed_) {
    r = probe_bw_ * probe_increase_ratio_;
  } else {
    if (probe_failed_times_ < probe_failed_times_needed_) return;
    // With the RTT switch on, failures alone do not end probing; they keep adding up until a rise
    // has been seen.
    if (use_rtt && !rtt_increase_seen_) return;
    in_probe = false;
    r = recv_bw_;
  }
  probe_bw_ = r;
  bwe_ = r;
  probe_success_times_ = 0;
  probe_failed_times_ = 0;
  rtt_increase_seen_ = false;
  last_probe_time_ = t;
}

void RCC::NormalStep() {
  // Only consecutive rounds on the same side add up, because a round on the other side or between
  // the thresholds clears the count. With an estimate of 1000 and a threshold of 0.9, enough
  // rounds below 900 lower it to 900, not to the measured rate.
  if (recv_bw_ < bwe_ * decrease_ratio_thre_) {
    ++decrease_times_;
    increase_times_ = 0;
    if (decrease_times_ >= decrease_times_needed_) {
      bwe_ *= decrease_ratio_thre_;
      decrease_times_ = 0;
    }
    return;
  }
  decrease_times_ = 0;
  if (recv_bw_ > bwe_ * increase_ratio_thre_) {
    ++increase_times_;
    if (increase_times_ >= increase_times_needed_) {
      bwe_ *= increase_ratio_thre_;
      increase_times_ = 0;
    }
    return;
  }
  increase_times_ = 0;
}

}  // namespace zq
