#ifndef QUENDIX_SRC_CORE_SWARM_RAPTORQ_RAND_TABLES_H_
#define QUENDIX_SRC_CORE_SWARM_RAPTORQ_RAND_TABLES_H_

#include <cstdint>

namespace zq::raptorq {

extern const uint32_t kV0[256];
extern const uint32_t kV1[256];
extern const uint32_t kV2[256];
extern const uint32_t kV3[256];

// Rand[y, i, m]: the pseudo-random value in [0, m) that tuple generation and
// the HDPC rows are built from.
inline uint32_t Rand(uint32_t y, uint32_t i, uint32_t m) {
  uint32_t x0 = (y + i) & 0xff;
  uint32_t x1 = ((y >> 8) + i) & 0xff;
  uint32_t x2 = ((y >> 16) + i) & 0xff;
  uint32_t x3 = ((y >> 24) + i) & 0xff;
  return (kV0[x0] ^ kV1[x1] ^ kV2[x2] ^ kV3[x3]) % m;
}

}  // namespace zq::raptorq

#endif  // QUENDIX_SRC_CORE_SWARM_RAPTORQ_RAND_TABLES_H_
