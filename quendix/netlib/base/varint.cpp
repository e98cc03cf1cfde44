/*
 * Converts integers to and from masked seven-bit groups.
 */
#include "quendix/netlib/base/varint.h"

namespace zq {

std::string WriteVarint(uint64_t value, uint8_t mask) {
  std::string out;
  do {
    // 300 with mask 0 gives AC 02: low group 2C plus the continuation bit, then 2.
    uint8_t b = value & 0x7F;
    value >>= 7;
    if (value != 0) b |= 0x80;
    out.push_back(static_cast<char>(b ^ mask));
  } while (value != 0);
  return out;
}

int ReadVarint(const void* data, size_t size, size_t* pos, uint8_t mask, uint64_t* value) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t acc = 0;
  unsigned shift = 0;
  for (;;) {
    if (*pos >= size) return kVarintNeedMore;
    if (*pos > kVarintMaxPos) return kVarintTooLong;
    const uint8_t b = p[(*pos)++] ^ mask;
    // Reading from position 0 can reach an eleventh byte at shift 70, undefined for a 64-bit
    // value.
    if (shift < 64) acc |= static_cast<uint64_t>(b & 0x7F) << shift;
    shift += 7;
    if (b < 0x80) break;
  }
  *value = acc;
  return kVarintOk;
}

}  // namespace zq
