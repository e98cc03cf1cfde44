// Round-trip statistics of one session, fed by DataAcks and Pongs.
#ifndef QUENDIX_ZQP_RTT_STATS_H_
#define QUENDIX_ZQP_RTT_STATS_H_

#include <cstdint>
#include <string>

namespace zqp {

// All values µs. A zero sample is ignored.
struct RttStats {
  uint64_t count = 0;
  uint64_t min = UINT64_MAX;
  uint64_t max = 0;
  uint64_t avg = 0;
  uint64_t total = 0;
  uint64_t var = 0;
  uint64_t init = 0;
  uint64_t latest = 0;
  uint64_t smoothed = 0;
  void Update(uint64_t sample_us);
  std::string Describe() const;
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_RTT_STATS_H_
