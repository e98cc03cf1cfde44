#ifndef QUENDIX_SRC_CORE_PROXY_PLAY_MP4_PARSER_H_
#define QUENDIX_SRC_CORE_PROXY_PLAY_MP4_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zq {

// The sample tables of an MP4 file's first track, read from its moov box, and
// the byte offset <-> play time conversions over them. Pure.
class mp4_parser {
 public:
  // A moov larger than this is refused rather than buffered.
  static constexpr uint64_t kMaxMoovBytes = 64ull << 20;
  static constexpr uint64_t kMaxBoxBytes = 20000000000ull;

  virtual ~mp4_parser() = default;

  // 0 parsed, -1 not an MP4 header, -2 the header lies behind the media data
  // (next_offset: just past the last box walked), > 0 bytes needed from data.
  int ParseHeader(const uint8_t* data, size_t length, uint64_t* next_offset);
  int GetTimeByOffset(uint64_t offset, uint64_t* time_ms) const;
  int GetOffsetByTime(uint64_t time_ms, uint64_t* offset) const;

  bool parsed() const { return parsed_; }
  uint64_t timescale() const { return timescale_; }

 private:
  struct TimeToSample {
    uint32_t count;
    uint32_t delta;
  };
  struct SampleToChunk {
    uint32_t first_chunk;
    uint32_t samples_per_chunk;
  };

  int ParseMoov(const uint8_t* content, uint64_t length);
  bool ReadTable(const uint8_t type[4], const uint8_t* content, uint64_t length);
  uint64_t ChunkOffset(size_t i) const { return is64_ ? offsets64_[i] : offsets32_[i]; }
  size_t ChunkCount() const { return is64_ ? offsets64_.size() : offsets32_.size(); }

  bool parsed_ = false;
  uint64_t timescale_ = 1;
  std::vector<TimeToSample> stts_;
  bool is64_ = false;
  std::vector<uint32_t> offsets32_;
  std::vector<uint64_t> offsets64_;
  std::vector<SampleToChunk> stsc_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_MP4_PARSER_H_
