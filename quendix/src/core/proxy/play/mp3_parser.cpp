/*
 * Reads the tag size and the first frame's bitrate from the start of an MP3, then converts
 * linearly between offsets and times. Both conversions return -1 and leave the output alone until
 * ParseHeader has returned 0.
 */
#include "quendix/src/core/proxy/play/mp3_parser.h"

#include <algorithm>

namespace zq {

namespace {
constexpr uint32_t kLayer3Bitrates[15] = {0,      32000,  40000,  48000,  56000,
                                          64000,  80000,  96000,  112000, 128000,
                                          160000, 192000, 224000, 256000, 320000};
}  // namespace

int mp3_parser::ParseHeader(const uint8_t* data, size_t length, uint64_t file_size) {
  if (parsed_) return 0;
  if (length < 10) return 1;
  if (data[0] != 'I' || data[1] != 'D' || data[2] != '3' || (data[3] != 3 && data[3] != 4) ||
      data[4] != 0 || data[5] != 0) {
    return -1;
  }
  // Each size byte carries seven bits, so 0, 0, 2, 1 gives 2 * 128 + 1 = 257. The 10 header bytes
  // are not included.
  const uint64_t tag = (uint64_t{data[6] & 0x7fu} << 21) | (uint64_t{data[7] & 0x7fu} << 14) |
                       (uint64_t{data[8] & 0x7fu} << 7) | (data[9] & 0x7fu);
  if (tag > file_size || tag > kMaxTagBytes) return -1;
  if (length < tag + 10) return static_cast<int>(tag + 10);
  if (length < tag + 14) return static_cast<int>(tag + 14);
  const uint8_t* p = data + tag + 10;
  const uint32_t h = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  const uint32_t index = (h >> 12) & 0xf;
  // Requires the frame sync, MPEG-1 and Layer III. Refusing index 0 also keeps bitrate_ non-zero,
  // which GetTimeByOffset divides by.
  if ((h & 0xffe00000u) != 0xffe00000u || ((h >> 19) & 3) != 3 || ((h >> 17) & 3) != 1 ||
      index < 1 || index > 14) {
    return -1;
  }
  bitrate_ = kLayer3Bitrates[index];
  tag_size_ = tag;
  file_size_ = file_size;
  parsed_ = true;
  return 0;
}

// At 128000 bit/s, 16000 bytes past tag_size_ give 16000 * 8000 / 128000 = 1000 ms.
int mp3_parser::GetTimeByOffset(uint64_t offset, uint64_t* time_ms) const {
  if (!parsed_) return -1;
  *time_ms = offset <= tag_size_ ? 0 : (std::min(offset, file_size_) - tag_size_) * 8000 / bitrate_;
  return 0;
}

int mp3_parser::GetOffsetByTime(uint64_t time_ms, uint64_t* offset) const {
  if (!parsed_) return -1;
  *offset = std::min(time_ms * bitrate_ / 8000 + tag_size_, file_size_);
  return 0;
}

}  // namespace zq
