/*
 * Estimates the bandwidth and minimum round-trip time of a path from delivery samples, and turns
 * them into a pacing rate and congestion window in the manner of BBR version 1. OnRateSample
 * updates the model first, then the rate, then the window, because each step reads what the
 * earlier ones set. The mode goes from StartUp through Drain to ProbeBw, with visits to ProbeRTT
 * when the minimum round-trip time grows stale. Delivery and loss counters are read from the
 * shared state_, and the resulting rate, window and ssthresh are written back to it.
 */
#include "quendix/zqp/bbr.h"

#include <algorithm>

#include "quendix/zqp/random.h"
#include "quendix/zqp/util.h"

namespace zqp {
namespace cc {
namespace {

// Gains are percentages: 277 means 2.77 times the estimate, and the drain gain of 36 is roughly
// its inverse.
constexpr uint64_t kStartUpPacingGain = 277;
constexpr uint64_t kStartUpCwndGain = 200;
constexpr uint64_t kDrainPacingGain = 36;
constexpr uint64_t kProbeBwCwndGain = 200;
// One phase probes above the estimate, the next drains the queue this may have built, and six
// cruise. The eight average exactly 100.
constexpr uint64_t kCycleGains[8] = {125, 75, 100, 100, 100, 100, 100, 100};
constexpr uint64_t kBwFilterRounds = 10;
constexpr uint64_t kMinRttWindowUs = 10 * 1000000ull;
constexpr uint64_t kProbeRttUs = 200 * 1000ull;
constexpr uint64_t kFullBwThresh = 125;
constexpr uint64_t kFullBwRounds = 3;
constexpr uint64_t kLtMinRounds = 4;
constexpr uint64_t kLtMaxRounds = 16;
constexpr uint64_t kLtLossThresh = 20;  // percent
constexpr uint64_t kLtMinIntervalUs = 1000;
constexpr uint64_t kLtBwDiff = 500;  // bytes per second
constexpr uint64_t kLtUseRounds = 48;
constexpr uint64_t kAckWinRounds = 5;
constexpr uint64_t kAckEpochCap = 0xFFFFF;
constexpr uint64_t kAckAggMaxUs = 100000;
constexpr uint64_t kNominalRttUs = 1000;

// a * b / c without overflow in the product; saturates.
uint64_t MulDiv(uint64_t a, uint64_t b, uint64_t c) {
  // The divisor must not be zero; callers pass a constant or check the value first.
  unsigned __int128 v = static_cast<unsigned __int128>(a) * b / c;
  return v > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(v);
}

unsigned long long BbrUll(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

std::string CongestionControlBase::Describe() const { return TypeName(); }

// ---- WindowedMaxFilter ------------------------------------------------------

uint64_t WindowedMaxFilter::Reset(uint64_t t, uint64_t v) {
  s_[0] = s_[1] = s_[2] = Sample{t, v};
  return v;
}

// Keeps the best, second and third best samples in time order, so that when the best one ages out
// a more recent runner-up can replace it without a full history. The time t is in the caller's
// unit, here round trips, and must not go backwards because the ages are unsigned differences.
uint64_t WindowedMaxFilter::Update(uint64_t t, uint64_t v, uint64_t win) {
  Sample val{t, v};
  if (v >= s_[0].v || t - s_[2].t > win) return Reset(t, v);
  if (v >= s_[1].v) {
    s_[2] = s_[1] = val;
  } else if (v >= s_[2].v) {
    s_[2] = val;
  }
  uint64_t dt = t - s_[0].t;
  if (dt > win) {
    s_[0] = s_[1];
    s_[1] = s_[2];
    s_[2] = val;
    if (t - s_[0].t > win) {
      s_[0] = s_[1];
      s_[1] = s_[2];
      s_[2] = val;
    }
  } else if (s_[1].t == s_[0].t && dt > win / 4) {
    // A quarter of the window has passed with no separate runner-up, so this sample becomes one.
    // With a window of 10 the integer quarter is 2, so this applies from age 3.
    s_[2] = s_[1] = val;
  } else if (s_[2].t == s_[1].t && dt > win / 2) {
    s_[2] = val;
  }
  return s_[0].v;
}

// ---- BBRv1 ----------------------------------------------------------------

BBRv1::BBRv1(const CcSettings& s, Random& random, uint64_t now_us)
    : CongestionControlBase(s, kBbrV1),
      random_(random),
      min_rtt_stamp_(now_us),
      ack_epoch_mstamp_(now_us) {
  InitPacingRate();
  ResetLtBw();
}

const char* BBRv1::ModeName(uint32_t mode) {
  switch (mode) {
    case kStartUp: return "StartUp";
    case kDrain: return "Drain";
    case kProbeBw: return "ProbeBw";
    case kProbeRtt: return "ProbeRTT";
    default: return "Unknown";
  }
}

std::string BBRv1::Describe() const {
  return Format(
      "%s[mode:%s|prev_ca:%d|cycle_idx:%zu|pacing_gain:%zu|bw:%llu|max_bw:%llu|lt_bw:%llu[%d]|"
      "full_bw:%llu|full_bw_cnt:%zu|min_rtt:%llu|rtt_cnt:%zu|wnd_gain:%zu|bdp:%zu|agg:%zu|"
      "prior_wnd:%zu]",
      TypeName(), ModeName(mode_), static_cast<int>(prev_ca_), static_cast<size_t>(cycle_idx_),
      static_cast<size_t>(pacing_gain_), BbrUll(Bw()), BbrUll(filter_.Get()), BbrUll(lt_bw_),
      lt_use_bw_ ? 1 : 0, BbrUll(full_bw_), static_cast<size_t>(full_bw_cnt_), BbrUll(min_rtt_),
      static_cast<size_t>(rtt_cnt_), static_cast<size_t>(cwnd_gain_),
      static_cast<size_t>(Bdp(Bw(), cwnd_gain_)), static_cast<size_t>(AggregationCwnd()),
      static_cast<size_t>(prior_cwnd_));
}

uint64_t BBRv1::Bdp(uint64_t bw, uint64_t gain) const {
  // With no round-trip sample yet there is no product to compute, so the initial window stands in
  // and the gain is ignored.
  if (min_rtt_ == UINT64_MAX) return state_.init_cwnd;
  // Bytes per second times microseconds times percent: 1000000 * 50000 * 200 / 100000000 gives
  // 100000 bytes.
  unsigned __int128 v = static_cast<unsigned __int128>(bw) * min_rtt_ * gain / (1000000ull * 100);
  return v > UINT64_MAX / 2 ? UINT64_MAX / 2 : static_cast<uint64_t>(v);
}

uint64_t BBRv1::QuantizationBudget(uint64_t x) const {
  x += x & 1;
  // The upward probing phase gets two more segments, so that a small window does not keep it from
  // raising the data in flight.
  if (mode_ == kProbeBw && cycle_idx_ == 0) x += 2 * state_.mss;
  return x;
}

uint64_t BBRv1::Inflight(uint64_t bw, uint64_t gain) const {
  return QuantizationBudget(Bdp(bw, gain));
}

uint64_t BBRv1::AggregationCwnd() const {
  if (!full_bw_reached_) return 0;
  // Limits the allowance to what the current bandwidth delivers in 100 ms, for example 100000
  // bytes at 1000000 bytes per second.
  uint64_t cap = MulDiv(Bw(), kAckAggMaxUs, 1000000);
  return std::min(cap, std::min(extra_acked_[0], extra_acked_[1]));
}

uint64_t BBRv1::SaveCwnd() {
  if (prev_ca_ == kCaOpen && mode_ != kProbeRtt) {
    prior_cwnd_ = state_.cwnd;
  } else {
    // Outside the open state the window may already have been cut, so the larger saved value is
    // kept for the later restore.
    prior_cwnd_ = std::max(prior_cwnd_, state_.cwnd);
  }
  return state_.ssthresh;
}

void BBRv1::InitPacingRate() {
  uint64_t t = min_rtt_ == UINT64_MAX ? kNominalRttUs : min_rtt_;
  // A measured time of zero would otherwise divide by zero below.
  if (t == 0) t = 1;
  uint64_t r = MulDiv(state_.cwnd, 1000000, t);
  // The factor 99 over 10000 applies the percent gain and paces 1% below it. A 10000-byte window
  // over the nominal 1000 us gives 10000000 bytes per second, then 27423000 after the gain.
  state_.SetRate(MulDiv(r, kStartUpPacingGain * 99, 10000));
}

void BBRv1::SetPacingRate(uint64_t bw, uint64_t gain) {
  uint64_t r = MulDiv(bw, gain * 99, 10000);
  // The rate set at construction rested on the nominal round-trip time; the first real one
  // replaces it, once.
  if (!has_seen_rtt_ && min_rtt_ != UINT64_MAX) {
    has_seen_rtt_ = true;
    InitPacingRate();
  }
  // Until the pipe is known to be full, this step only raises the rate, so low early samples do
  // not slow the start.
  if (full_bw_reached_ || r > state_.rate) state_.SetRate(r);
}

void BBRv1::ResetProbeBw() {
  mode_ = kProbeBw;
  // Picks 1 to 7, which AdvanceCycle turns into 2 to 7 or 0. The cycle thus never begins in phase
  // 1, the draining one.
  cycle_idx_ = 1 + random_.U16() % 7u;
  AdvanceCycle();
}

void BBRv1::AdvanceCycle() {
  cycle_idx_ = (cycle_idx_ + 1) % 8;
  cycle_mstamp_ = state_.delivered_mstamp;
}

void BBRv1::ResetMode() {
  if (full_bw_reached_) {
    ResetProbeBw();
  } else {
    mode_ = kStartUp;
  }
}

void BBRv1::OnRateSample(const RateSample& rs, uint64_t now_us) {
  UpdateModel(rs, now_us);
  SetPacingRate(Bw(), pacing_gain_);
  SetCwnd(rs);
}

// The order matters: UpdateBw sets round_start_ for the steps after it, CheckFullBw decides
// whether CheckDrain may leave StartUp, and UpdateGains comes last because the steps before it can
// change the mode.
void BBRv1::UpdateModel(const RateSample& rs, uint64_t now_us) {
  UpdateBw(rs);
  UpdateAckAggregation(rs);
  UpdateCyclePhase(rs);
  CheckFullBw(rs);
  CheckDrain();
  UpdateMinRtt(rs, now_us);
  UpdateGains();
}

void BBRv1::UpdateBw(const RateSample& rs) {
  round_start_ = false;
  if (rs.delivered == 0 || rs.interval == 0) return;
  // A round ends when the sample's prior_delivered reaches the delivered count noted at the last
  // round start. With a mark of 50000, a sample carrying 49000 stays in the round and one carrying
  // 50000 starts the next.
  if (rs.prior_delivered >= next_rtt_delivered_) {
    next_rtt_delivered_ = state_.delivered;
    ++rtt_cnt_;
    round_start_ = true;
    packet_conservation_ = false;
  }
  LtBwSampling(rs);
  // A sender short of data understates the path, so such a sample counts only if it at least
  // matches the current maximum.
  if (!rs.is_app_limited || rs.rate >= filter_.Get()) {
    filter_.Update(rtt_cnt_, rs.rate, kBwFilterRounds);
  }
}

void BBRv1::UpdateAckAggregation(const RateSample& rs) {
  if (rs.newly_acked == 0 || rs.interval == 0) return;
  if (round_start_) {
    extra_acked_win_rtts_ = std::min<uint64_t>(31, extra_acked_win_rtts_ + 1);
    // Every fifth round the other slot is cleared and filled, so old peaks are forgotten in steps.
    if (extra_acked_win_rtts_ >= kAckWinRounds) {
      extra_acked_win_rtts_ = 0;
      extra_acked_win_idx_ = extra_acked_win_idx_ ? 0 : 1;
      extra_acked_[extra_acked_win_idx_] = 0;
    }
  }
  uint64_t elapsed = state_.delivered_mstamp > ack_epoch_mstamp_
                         ? state_.delivered_mstamp - ack_epoch_mstamp_
                         : 0;
  uint64_t expected = MulDiv(elapsed, Bw(), 1000000);
  // The epoch restarts once acknowledgements have fallen back to the estimated pace, or before the
  // counter would pass its cap.
  if (ack_epoch_acked_ <= expected || ack_epoch_acked_ + rs.newly_acked > kAckEpochCap) {
    ack_epoch_acked_ = 0;
    ack_epoch_mstamp_ = state_.delivered_mstamp;
    expected = 0;
  }
  ack_epoch_acked_ = std::min(ack_epoch_acked_ + rs.newly_acked, kAckEpochCap);
  // With 30000 bytes acknowledged in 10000 us at 1000000 bytes per second, 10000 were expected and
  // 20000 are extra.
  uint64_t extra = ack_epoch_acked_ > expected ? ack_epoch_acked_ - expected : 0;
  extra = std::min(extra, state_.cwnd);
  uint64_t& slot = extra_acked_[extra_acked_win_idx_];
  slot = std::max(slot, extra);
}

void BBRv1::UpdateCyclePhase(const RateSample& rs) {
  if (mode_ != kProbeBw) return;
  bool full_length = state_.delivered_mstamp > cycle_mstamp_ &&
                     state_.delivered_mstamp - cycle_mstamp_ > min_rtt_;
  bool done;
  if (pacing_gain_ == 100) {
    done = full_length;
  } else if (pacing_gain_ > 100) {
    // Probing must last a minimum round-trip time and also either cause loss or reach the raised
    // in-flight target; time alone does not show that the higher rate was tried.
    done = full_length &&
           (rs.newly_lost > 0 || rs.prior_in_flight >= Inflight(filter_.Get(), pacing_gain_));
  } else {
    // Draining may stop early, as soon as the data in flight fits the unscaled estimate.
    done = full_length || Inflight(filter_.Get(), 100) >= rs.prior_in_flight;
  }
  if (done) AdvanceCycle();
}

void BBRv1::CheckFullBw(const RateSample& rs) {
  if (full_bw_reached_ || !round_start_ || rs.is_app_limited) return;
  uint64_t max_bw = filter_.Get();
  // Growth of 25% counts as progress: from 1000000, a new maximum of 1250000 resets the count,
  // while three rounds below that mark the pipe as full.
  if (max_bw >= MulDiv(full_bw_, kFullBwThresh, 100)) {
    full_bw_ = max_bw;
    full_bw_cnt_ = 0;
    return;
  }
  if (++full_bw_cnt_ >= kFullBwRounds) full_bw_reached_ = true;
}

void BBRv1::CheckDrain() {
  if (mode_ == kStartUp && full_bw_reached_) {
    mode_ = kDrain;
    state_.ssthresh = Inflight(filter_.Get(), 100);
  }
  // Tested in the same call that enters Drain, so a queue that is already short leads straight on
  // to ProbeBw.
  if (mode_ == kDrain && Inflight(filter_.Get(), 100) >= state_.Pipe()) ResetProbeBw();
}

void BBRv1::UpdateMinRtt(const RateSample& rs, uint64_t now_us) {
  // Taken before the stamp is renewed below, so an expired minimum can both accept a higher sample
  // and trigger ProbeRTT.
  bool expired = now_us > min_rtt_stamp_ + kMinRttWindowUs;
  if (rs.rtt != 0 && (rs.rtt < min_rtt_ || expired)) {
    min_rtt_ = rs.rtt;
    min_rtt_stamp_ = now_us;
  }
  if (expired && !idle_restart_ && mode_ != kProbeRtt) {
    mode_ = kProbeRtt;
    SaveCwnd();
    probe_rtt_done_stamp_ = 0;
  }
  if (mode_ == kProbeRtt) {
    uint64_t al = state_.delivered + state_.Pipe();
    // Marks the coming samples as limited, so the small window of this mode is not mistaken for
    // low bandwidth. Zero means not limited, hence the 1.
    state_.app_limited = al ? al : 1;
    // The 200 ms hold starts only once the data in flight has fallen to four segments; a full
    // round must pass as well before the mode ends.
    if (probe_rtt_done_stamp_ == 0 && state_.Pipe() <= 4 * state_.mss) {
      probe_rtt_done_stamp_ = now_us + kProbeRttUs;
      probe_rtt_round_done_ = false;
      next_rtt_delivered_ = state_.delivered;
    } else if (probe_rtt_done_stamp_ != 0) {
      if (round_start_) probe_rtt_round_done_ = true;
      if (probe_rtt_round_done_) CheckProbeRttDone(now_us);
    }
  }
  if (rs.delivered != 0) idle_restart_ = false;
}

void BBRv1::CheckProbeRttDone(uint64_t now_us) {
  if (probe_rtt_done_stamp_ == 0 || now_us <= probe_rtt_done_stamp_) return;
  // Restarts the 10 s window; otherwise the minimum could still count as expired and ProbeRTT
  // would begin again.
  min_rtt_stamp_ = now_us;
  state_.SetCwnd(std::max(state_.cwnd, prior_cwnd_));
  ResetMode();
}

void BBRv1::UpdateGains() {
  switch (mode_) {
    case kStartUp:
      pacing_gain_ = kStartUpPacingGain;
      cwnd_gain_ = kStartUpCwndGain;
      break;
    case kDrain:
      pacing_gain_ = kDrainPacingGain;
      cwnd_gain_ = kStartUpCwndGain;
      break;
    case kProbeBw:
      pacing_gain_ = lt_use_bw_ ? 100 : kCycleGains[cycle_idx_];
      cwnd_gain_ = kProbeBwCwndGain;
      break;
    default:
      pacing_gain_ = 100;
      cwnd_gain_ = 100;
  }
}

// Looks for a steady delivery rate under heavy loss. An interval opens at a loss, must span 4 to
// 16 rounds and is dropped when the sender runs short of data. Once a rate is in use, 48 rounds of
// ProbeBw pass before it is discarded and normal probing resumes.
void BBRv1::LtBwSampling(const RateSample& rs) {
  if (lt_use_bw_) {
    if (mode_ == kProbeBw && round_start_ && ++lt_rtt_cnt_ >= kLtUseRounds) {
      ResetLtBw();
      ResetProbeBw();
    }
    return;
  }
  if (!lt_is_sampling_) {
    if (rs.newly_lost == 0) return;
    ResetLtInterval();
    lt_is_sampling_ = true;
  }
  if (rs.is_app_limited) {
    ResetLtBw();
    return;
  }
  if (round_start_) ++lt_rtt_cnt_;
  if (lt_rtt_cnt_ < kLtMinRounds) return;
  if (lt_rtt_cnt_ > kLtMaxRounds) {
    ResetLtBw();
    return;
  }
  if (rs.newly_lost == 0) return;
  uint64_t lost = state_.lost - lt_last_lost_;
  uint64_t delivered = state_.delivered - lt_last_delivered_;
  // With 25000 bytes lost against 100000 delivered the ratio is 25 and passes the threshold of 20.
  if (delivered == 0 || MulDiv(lost, 100, delivered) < kLtLossThresh) return;
  if (state_.delivered_mstamp < lt_last_stamp_) return;
  uint64_t t = state_.delivered_mstamp - lt_last_stamp_;
  if (t < kLtMinIntervalUs) return;
  LtBwIntervalDone(MulDiv(delivered, 1000000, t));
}

void BBRv1::LtBwIntervalDone(uint64_t bw) {
  if (lt_bw_ != 0) {
    uint64_t diff = bw > lt_bw_ ? bw - lt_bw_ : lt_bw_ - bw;
    // Two intervals in a row must agree within an eighth or a small absolute margin. For 800000
    // and then 880000, the difference of 80000 is below 100000, so 840000 is adopted; otherwise
    // the newer rate becomes the reference.
    if (lt_bw_ / 8 >= diff || diff * 99 / 100 <= kLtBwDiff) {
      lt_bw_ = (bw + lt_bw_) / 2;
      lt_use_bw_ = true;
      pacing_gain_ = 100;
      lt_rtt_cnt_ = 0;
      return;
    }
  }
  lt_bw_ = bw;
  ResetLtInterval();
}

void BBRv1::ResetLtBw() {
  lt_bw_ = 0;
  lt_use_bw_ = false;
  lt_is_sampling_ = false;
  ResetLtInterval();
}

void BBRv1::ResetLtInterval() {
  lt_last_stamp_ = state_.delivered_mstamp;
  lt_last_delivered_ = state_.delivered;
  lt_last_lost_ = state_.lost;
  lt_rtt_cnt_ = 0;
}

void BBRv1::SetCwnd(const RateSample& rs) {
  uint64_t c = state_.cwnd;
  if (rs.newly_acked != 0) {
    bool conserve = false;
    // Recover or restore.
    if (rs.newly_lost > 0) c = c > rs.newly_lost + state_.mss ? c - rs.newly_lost : state_.mss;
    if (state_.ca == kCaRecovery && prev_ca_ != kCaRecovery) {
      packet_conservation_ = true;
      // Moves the round mark to now, so conservation lasts a full round before UpdateBw clears it.
      next_rtt_delivered_ = state_.delivered;
      c = state_.Pipe() + rs.newly_acked;
    } else if ((prev_ca_ == kCaRecovery || prev_ca_ == kCaLoss) && state_.ca == kCaOpen) {
      packet_conservation_ = false;
      c = std::max(c, prior_cwnd_);
    }
    prev_ca_ = state_.ca;
    if (packet_conservation_) {
      c = std::max(c, state_.Pipe() + rs.newly_acked);
      conserve = true;
    }
    if (!conserve) {
      uint64_t target = QuantizationBudget(Bdp(Bw(), cwnd_gain_) + AggregationCwnd());
      if (full_bw_reached_) {
        // With the pipe full, the target is a ceiling and can shrink the window at once; before
        // that, the window only grows in this step.
        c = std::min(c + rs.newly_acked, target);
      } else if (c < target || state_.delivered < state_.init_cwnd) {
        c += rs.newly_acked;
      }
      c = std::max(c, 4 * state_.mss);
    }
  }
  state_.SetCwnd(c);
  // Applied after the four-segment floor and the normal growth, so ProbeRTT holds the window down
  // whatever was computed above.
  if (mode_ == kProbeRtt) state_.SetCwnd(std::min(4 * state_.mss, c));
}

void BBRv1::SetCaState(uint32_t ca) {
  if (ca != kCaLoss) return;
  prev_ca_ = kCaLoss;
  // Drops the growth baseline, so the next bandwidth maximum becomes the new one instead of
  // counting as a stalled round.
  full_bw_ = 0;
  round_start_ = true;
  RateSample rs;
  // A made-up loss lets LtBwSampling open an interval right away, without waiting for the next
  // real sample.
  rs.newly_lost = 1;
  LtBwSampling(rs);
}

void BBRv1::OnTxStart(int event, uint64_t now_us) {
  if (event != 0 || state_.app_limited == 0) return;
  // Holds off ProbeRTT until data is delivered again, and the new epoch below keeps idle time out
  // of the expected acknowledgements.
  idle_restart_ = true;
  ack_epoch_mstamp_ = now_us;
  ack_epoch_acked_ = 0;
  if (mode_ == kProbeBw) {
    // Resumes at the estimated bandwidth, without the gain of whichever phase was current before
    // the pause.
    SetPacingRate(Bw(), 100);
  } else if (mode_ == kProbeRtt) {
    CheckProbeRttDone(now_us);
  }
}

}  // namespace cc
}  // namespace zqp
