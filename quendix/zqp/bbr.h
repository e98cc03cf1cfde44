// Congestion control: the controller interface over the sender's CcState,
// and BBRv1 (bytes, bytes per second, µs, gains in percent) with long-term
// bandwidth sampling and ack-aggregation compensation. Pure: every input
// carries its time; the ProbeBw start phase comes from an injected Random.
#ifndef QUENDIX_ZQP_BBR_H_
#define QUENDIX_ZQP_BBR_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "quendix/zqp/cc_state.h"

namespace zqp {

class Random;

namespace cc {

// Owns the sender's CcState by value and offers event hooks that do nothing by default, so a
// controller overrides only those it reacts to. With none overridden, the hooks leave the window
// and rate as CcState has them.
class CongestionControlBase {
 public:
  enum Type : uint32_t { kBbrV1 = 1 };
  CongestionControlBase(const CcSettings& s, uint32_t type) : state_(s), type_(type) {}
  // Virtual, so that a controller can be destroyed through a pointer to this base.
  virtual ~CongestionControlBase() = default;
  virtual std::string Describe() const;
  virtual uint64_t SaveCwnd() { return 0; }
  virtual void SetCaState(uint32_t) {}
  virtual void OnTxStart(int /*event*/, uint64_t /*now_us*/) {}
  // Expects a sample that CcState::OnDelivered and then CcState::GenerateRate have filled: the
  // rate and the final interval are set only in the second step.
  virtual void OnRateSample(const RateSample& /*rs*/, uint64_t /*now_us*/) {}

  // Hands out the object itself, not a copy, so whatever the sender counts through this reference
  // is what the controller's next hook reads.
  CcState& state() { return state_; }
  const CcState& state() const { return state_; }
  const char* TypeName() const { return type_ == kBbrV1 ? "BBRv1" : "Unknown"; }

 protected:
  CcState state_;
  uint32_t type_;
};

// Running maximum over a window of rounds, kept as three samples.
class WindowedMaxFilter {
 public:
  uint64_t Update(uint64_t t, uint64_t v, uint64_t win);
  // Looks only at the first sample, so Update has to keep the window's maximum in s_[0]. Before
  // the first update the result is 0.
  uint64_t Get() const { return s_[0].v; }

 private:
  struct Sample {
    uint64_t t = 0;
    uint64_t v = 0;
  };
  uint64_t Reset(uint64_t t, uint64_t v);
  Sample s_[3];
};

class BBRv1 : public CongestionControlBase {
 public:
  enum Mode : uint32_t { kStartUp = 0, kDrain = 1, kProbeBw = 2, kProbeRtt = 3 };

  // The generator is kept by reference in random_, so it must outlive the controller.
  BBRv1(const CcSettings& s, Random& random, uint64_t now_us);

  // CongestionControlBase
  std::string Describe() const override;
  uint64_t SaveCwnd() override;
  void SetCaState(uint32_t ca) override;
  void OnTxStart(int event, uint64_t now_us) override;
  void OnRateSample(const RateSample& rs, uint64_t now_us) override;

  // The long-term estimate replaces the windowed maximum entirely while lt_use_bw_ is set, even
  // when it is lower. With a filter maximum of 2000000 and lt_bw_ at 1500000, Bw() gives 1500000
  // while max_bw() still gives 2000000.
  uint64_t Bw() const { return lt_use_bw_ ? lt_bw_ : filter_.Get(); }
  uint64_t Bdp(uint64_t bw, uint64_t gain) const;
  uint64_t Inflight(uint64_t bw, uint64_t gain) const;
  uint64_t AggregationCwnd() const;

  static const char* ModeName(uint32_t mode);
  uint32_t mode() const { return mode_; }
  uint64_t pacing_gain() const { return pacing_gain_; }
  uint64_t cwnd_gain() const { return cwnd_gain_; }
  uint32_t cycle_idx() const { return cycle_idx_; }
  uint64_t min_rtt() const { return min_rtt_; }
  uint64_t full_bw() const { return full_bw_; }
  bool full_bw_reached() const { return full_bw_reached_; }
  uint64_t rtt_cnt() const { return rtt_cnt_; }
  uint64_t max_bw() const { return filter_.Get(); }
  uint64_t lt_bw() const { return lt_bw_; }
  bool lt_use_bw() const { return lt_use_bw_; }
  uint64_t prior_cwnd() const { return prior_cwnd_; }

 private:
  uint64_t QuantizationBudget(uint64_t x) const;
  void SetPacingRate(uint64_t bw, uint64_t gain);
  void InitPacingRate();
  void ResetProbeBw();
  void AdvanceCycle();
  void ResetMode();
  void UpdateModel(const RateSample& rs, uint64_t now_us);
  void UpdateBw(const RateSample& rs);
  void UpdateAckAggregation(const RateSample& rs);
  void UpdateCyclePhase(const RateSample& rs);
  void CheckFullBw(const RateSample& rs);
  void CheckDrain();
  void UpdateMinRtt(const RateSample& rs, uint64_t now_us);
  void CheckProbeRttDone(uint64_t now_us);
  void UpdateGains();
  void LtBwSampling(const RateSample& rs);
  void LtBwIntervalDone(uint64_t bw);
  void ResetLtBw();
  void ResetLtInterval();
  void SetCwnd(const RateSample& rs);

  Random& random_;  // ProbeBw start phase
  bool packet_conservation_ = false;
  bool probe_rtt_round_done_ = false;
  bool round_start_ = false;
  bool idle_restart_ = false;
  bool full_bw_reached_ = false;
  bool lt_use_bw_ = false;
  bool lt_is_sampling_ = false;
  bool has_seen_rtt_ = false;
  uint64_t prior_cwnd_ = 0;
  uint64_t rtt_cnt_ = 0;
  uint64_t full_bw_cnt_ = 0;
  uint32_t cycle_idx_ = 0;
  uint64_t lt_rtt_cnt_ = 0;
  uint64_t pacing_gain_ = 0;
  uint64_t cwnd_gain_ = 0;
  uint32_t extra_acked_win_idx_ = 0;
  uint64_t extra_acked_[2] = {0, 0};
  uint64_t ack_epoch_acked_ = 0;
  uint64_t extra_acked_win_rtts_ = 0;
  uint64_t lt_last_lost_ = 0;
  uint64_t lt_last_delivered_ = 0;
  uint64_t next_rtt_delivered_ = 1;
  uint64_t probe_rtt_done_stamp_ = 0;
  // The largest value serves as "none", so the first real round trip is smaller than it in a plain
  // comparison. min_rtt() returns it unchanged, so test for it before multiplying or adding, which
  // would wrap.
  uint64_t min_rtt_ = UINT64_MAX;  // none yet
  // Has no initializer here, and neither has ack_epoch_mstamp_, so a constructor must set both
  // before anything reads them.
  uint64_t min_rtt_stamp_;
  uint64_t full_bw_ = 0;
  uint64_t cycle_mstamp_ = 0;
  uint64_t lt_bw_ = 0;
  uint64_t lt_last_stamp_ = 0;
  uint64_t ack_epoch_mstamp_;
  WindowedMaxFilter filter_;
  uint32_t mode_ = kStartUp;
  // Starts equal to the default of CcState::ca, so a fresh controller sees no state change to
  // react to.
  uint32_t prev_ca_ = kCaOpen;
};

}  // namespace cc
}  // namespace zqp

#endif  // QUENDIX_ZQP_BBR_H_
