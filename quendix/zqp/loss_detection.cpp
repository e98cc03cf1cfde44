/*
 * Computes the probe timeout from the RTT estimates and the backoff count, and formats the RACK
 * chunk as text.
 */
#include "quendix/zqp/loss_detection.h"

#include "quendix/zqp/util.h"

namespace zqp {
namespace loss {

uint64_t Pto::Timeout() const {
  if (srtt_ == 0) return init_ms_;
  // Summed in microseconds, hence the factors of 1000; the loop stops at the cap, so 128 bits hold
  // every doubling.
  unsigned __int128 base = static_cast<unsigned __int128>(srtt_) + dack_ms_ * 1000ull +
                           granularity_ms_ * 1000ull + static_cast<unsigned __int128>(rttvar_) * 4;
  unsigned __int128 cap = static_cast<unsigned __int128>(max_ms_) * 1000;
  // Shifting further than the cap needs can only give the cap.
  for (uint64_t i = 0; i < backoff_ && base < cap; ++i) base <<= 1;
  uint64_t ms = base >= cap ? max_ms_ : static_cast<uint64_t>(base / 1000);
  return ms < max_ms_ ? ms : max_ms_;
}

std::string Rack::Describe() const {
  return Format("Rack[seq:%u|xmit_ts:%llu]", seq_, static_cast<unsigned long long>(xmit_ts_));
}

}  // namespace loss
}  // namespace zqp
