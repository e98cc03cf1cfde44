#ifndef QUENDIX_SRC_CORE_PROXY_PLAY_PLAY_NUMBERS_H_
#define QUENDIX_SRC_CORE_PROXY_PLAY_PLAY_NUMBERS_H_

#include <algorithm>
#include <cstdint>

namespace zq {
namespace play {

// For %llu in log lines.
inline unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// Counters the records keep in 32 bits saturate instead of wrapping.
inline uint32_t Clamp32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
}

// start + size - 1, or the open end (all ones) where that would wrap.
inline uint64_t LastOf(uint64_t start, uint64_t size) {
  uint64_t last = start + (size - 1);
  return last < start ? ~uint64_t{0} : last;
}

}  // namespace play
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_PLAY_NUMBERS_H_
