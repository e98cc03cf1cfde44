#ifndef QUENDIX_SRC_CORE_PROXY_PLAY_MP3_PARSER_H_
#define QUENDIX_SRC_CORE_PROXY_PLAY_MP3_PARSER_H_

#include <cstddef>
#include <cstdint>

namespace zq {

// An MP3 file's ID3v2 tag and first MPEG-1 Layer III frame header; times are
// taken at the first frame's bitrate over the whole file. Pure.
class mp3_parser {
 public:
  static constexpr uint64_t kMaxTagBytes = 500000000;

  virtual ~mp3_parser() = default;

  // 0 parsed, -1 not an MP3 header, > 0 bytes needed.
  int ParseHeader(const uint8_t* data, size_t length, uint64_t file_size);
  int GetTimeByOffset(uint64_t offset, uint64_t* time_ms) const;
  int GetOffsetByTime(uint64_t time_ms, uint64_t* offset) const;

  bool parsed() const { return parsed_; }
  uint64_t tag_size() const { return tag_size_; }
  uint64_t bitrate() const { return bitrate_; }

 private:
  bool parsed_ = false;
  uint64_t file_size_ = 0;
  uint64_t tag_size_ = 0;
  uint64_t bitrate_ = 0;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_MP3_PARSER_H_
