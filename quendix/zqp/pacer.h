// Spaces a sender's packets at a rate: each packet either passes now or gets
// the milliseconds to wait. A burst allowance lets the first packets after a
// start or an idle period leave unpaced. A packet that passes late keeps
// the credit it was owed, up to the credit cap, so a late timer costs no
// rate. Pure: the caller passes the time and arms its own timer.
#ifndef QUENDIX_ZQP_PACER_H_
#define QUENDIX_ZQP_PACER_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace zqp {

class Pacer {
 public:
  explicit Pacer(std::string name) : name_(std::move(name)) {}

  void SetBurst(uint64_t bytes);
  void SetRate(uint64_t rate);
  void SetMaxRate(uint64_t rate);
  void SetMinRate(uint64_t rate);
  void SetGain(uint64_t percent);
  void SetInterval(uint64_t us);
  // Bytes a late packet may carry over as credit for the next ones; 0 (the
  // default) resets the pace to now on every late packet.
  void SetCreditCap(uint64_t bytes) { credit_cap_ = bytes; }
  // 0 = send now; otherwise milliseconds to wait (at least 1).
  uint64_t Pass(uint64_t bytes, uint64_t now_us);
  // 0 = send now; otherwise microseconds until the packet may leave.
  uint64_t PassUs(uint64_t bytes, uint64_t now_us);

  uint64_t rate() const { return rate_; }
  uint64_t max_rate() const { return max_rate_; }
  uint64_t burst() const { return burst_; }
  uint64_t last() const { return last_; }

 private:
  std::string name_;
  uint64_t rate_ = 0;  // bytes per second; 0 = no pacing
  uint64_t max_rate_ = UINT64_MAX;
  uint64_t min_rate_ = 0;
  uint64_t burst_ = 0;
  uint64_t gain_ = 100;
  uint64_t interval_ = 2000;  // µs a packet may leave ahead of its due time
  uint64_t last_ = 0;         // due time of the last paced packet
  uint64_t credit_cap_ = 0;   // bytes
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_PACER_H_
