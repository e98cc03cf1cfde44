#ifndef QUENDIX_SRC_CORE_PROXY_PLAY_PLAY_NUMBERS_H_
#define QUENDIX_SRC_CORE_PROXY_PLAY_PLAY_NUMBERS_H_

#include <algorithm>
#include <cstdint>

namespace zq {
namespace play {

// For %llu in log lines.
inline unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// a - b, 0 when b is larger: positions and times never wrap.
inline uint64_t Sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// A setting that counts something, negatives read as 0.
inline uint64_t U64(int32_t v) { return static_cast<uint64_t>(std::max(v, 0)); }

// The same for 64-bit settings.
inline uint64_t Pos(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

// Counters the records keep in 32 bits saturate instead of wrapping.
inline uint32_t Clamp32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
}

// start + size - 1, or the open end (all ones) where that would wrap.
inline uint64_t LastOf(uint64_t start, uint64_t size) {
  uint64_t last = start + (size - 1);
  return last < start ? ~uint64_t{0} : last;
}

// The section suffix a file of `size` bytes selects when the settings
// choose by file size (config_choice_filesize): ".minfs", ".maxfs" or
// ".midfs"; null for none.
template <class Config>
const char* FileSizeSection(const Config& c, uint64_t size) {
  if (!c.config_choice_filesize) return nullptr;
  const bool has_min = c.config_choice_filesize_min != 0;
  const bool has_max = c.config_choice_filesize_max != UINT64_MAX;
  if (has_min && size < c.config_choice_filesize_min) return ".minfs";
  if (has_max && size > c.config_choice_filesize_max) return ".maxfs";
  if (has_min && has_max && size >= c.config_choice_filesize_min && size <= c.config_choice_filesize_max) {
    return ".midfs";
  }
  return nullptr;
}

}  // namespace play
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_PLAY_NUMBERS_H_
