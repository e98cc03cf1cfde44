// The decisions of the loss detectors, apart from their timers: the probe
// timeout with its backoff, and the RACK chunk (the latest-sent chunk among
// those acknowledged with an RTT sample). Pure.
#ifndef QUENDIX_ZQP_LOSS_DETECTION_H_
#define QUENDIX_ZQP_LOSS_DETECTION_H_

#include <cstdint>
#include <string>

namespace zqp {
namespace loss {

class Pto {
 public:
  Pto(uint64_t init_ms, uint64_t max_ms, uint64_t dack_ms, uint64_t granularity_ms)
      : init_ms_(init_ms), max_ms_(max_ms), dack_ms_(dack_ms), granularity_ms_(granularity_ms) {}
  // Milliseconds until a probe. The shift is applied with saturation: the
  // result stops at the maximum however many backoffs came before.
  uint64_t Timeout() const;
  void SetSrtt(uint64_t us) {
    srtt_ = us;
    backoff_ = 0;
  }
  void SetRttVar(uint64_t us) { rttvar_ = us; }
  void Backoff() {
    if (backoff_ < UINT64_MAX) ++backoff_;
  }
  uint64_t backoff() const { return backoff_; }

 private:
  uint64_t backoff_ = 0;
  uint64_t init_ms_;
  uint64_t max_ms_;
  uint64_t dack_ms_;
  uint64_t granularity_ms_;
  uint64_t rttvar_ = 0;
  uint64_t srtt_ = 0;
};

class Rack {
 public:
  // True when the RACK chunk was sent before (seq, xmit_us), or at the same
  // time with a lower seq.
  bool IsNewer(uint32_t seq, uint64_t xmit_us) const {
    return xmit_ts_ < xmit_us || (xmit_ts_ == xmit_us && seq_ < seq);
  }
  void Update(uint32_t seq, uint64_t xmit_us) {
    if (!IsNewer(seq, xmit_us)) return;
    seq_ = seq;
    xmit_ts_ = xmit_us;
  }
  std::string Describe() const;
  uint32_t seq() const { return seq_; }
  uint64_t xmit_ts() const { return xmit_ts_; }

 private:
  uint64_t xmit_ts_ = 0;
  uint32_t seq_ = 0;
};

}  // namespace loss
}  // namespace zqp

#endif  // QUENDIX_ZQP_LOSS_DETECTION_H_
