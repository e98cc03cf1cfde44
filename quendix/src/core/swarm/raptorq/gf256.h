#ifndef QUENDIX_SRC_CORE_SWARM_RAPTORQ_GF256_H_
#define QUENDIX_SRC_CORE_SWARM_RAPTORQ_GF256_H_

#include <cstddef>
#include <cstdint>

namespace zq::raptorq {

// GF(256) with the octet tables of RaptorQ (field polynomial 0x11D, alpha 2).
// The tables are built once, on first use, and only read afterwards.
struct Gf256Tables {
  uint8_t exp[510];
  uint8_t log[256];
  uint8_t inv[256];
  uint8_t product[256][256];
  // Products of each factor with the 16 low and the 16 high nibble values,
  // for the 16-byte shuffle multiply.
  uint8_t nibble_lo[256][16];
  uint8_t nibble_hi[256][16];
};

const Gf256Tables& Gf();

inline uint8_t GfMul(uint8_t a, uint8_t b) { return Gf().product[a][b]; }
inline uint8_t GfInv(uint8_t a) { return Gf().inv[a]; }

// dst[i] ^= factor * src[i] for n bytes; any n, no alignment needed.
void MulAddRow(uint8_t* dst, const uint8_t* src, uint8_t factor, size_t n);
// row[i] = factor * row[i].
void ScaleRow(uint8_t* row, uint8_t factor, size_t n);

}  // namespace zq::raptorq

#endif  // QUENDIX_SRC_CORE_SWARM_RAPTORQ_GF256_H_
