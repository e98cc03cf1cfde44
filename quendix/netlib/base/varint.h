#ifndef QUENDIX_NETLIB_BASE_VARINT_H_
#define QUENDIX_NETLIB_BASE_VARINT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace zq {

// Results of ReadVarint.
enum VarintResult : int {
  kVarintOk = 0,        // value read, position behind it
  kVarintTooLong = -1,  // the integer would need a byte past position 10
  kVarintNeedMore = -2, // the buffer ends inside the integer
};

// The framing length field never reaches past this buffer position: it starts
// at offset 1 and may use at most ten bytes.
constexpr size_t kVarintMaxPos = 10;

// Base-128, least significant group first, 0x80 on every byte but the last,
// each byte XORed with `mask`. With mask 0 this is plain LEB128.
std::string WriteVarint(uint64_t value, uint8_t mask);

// Reads from `*pos`, advancing it past each byte read (also on failure).
// `*value` is written only on kVarintOk. Bits beyond bit 63 are dropped.
int ReadVarint(const void* data, size_t size, size_t* pos, uint8_t mask, uint64_t* value);

}  // namespace zq

#endif  // QUENDIX_NETLIB_BASE_VARINT_H_
