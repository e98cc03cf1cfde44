#ifndef QUENDIX_SRC_CORE_PROXY_PLAY_MEDIA_HEADER_H_
#define QUENDIX_SRC_CORE_PROXY_PLAY_MEDIA_HEADER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "quendix/src/core/proxy/play/mp3_parser.h"
#include "quendix/src/core/proxy/play/mp4_parser.h"

namespace zq {

// Watches the bytes a play task sends from the start of a media file, finds
// its MP4 or MP3 header and then converts between byte offsets and play
// times. Owned by its task; network thread only.
class MediaHeader {
 public:
  enum State : int { kNew = 0, kMore = 1, kParsed = 2, kFailed = -1 };
  enum MediaType : int { kUnknown = 0, kMp3 = 1, kMp4 = 2 };

  // clock: steady milliseconds, for the parse cost in the log.
  MediaHeader(const std::string& owner_tag, std::function<int64_t()> clock);
  ~MediaHeader();
  MediaHeader(const MediaHeader&) = delete;
  MediaHeader& operator=(const MediaHeader&) = delete;

  // One piece of the file at offset; returns the state after it. A piece that
  // does not hold the next byte still needed (a seek) is passed over.
  int WriteHeader(bool enable_mp3, const uint8_t* data, size_t length, uint64_t offset,
                  uint64_t file_size);
  void GetTimeByOffset(uint64_t offset, uint64_t* time_ms) const;
  void GetOffsetByTime(uint64_t time_ms, uint64_t* offset) const;
  int GetState() const { return state_; }
  int media_type() const { return media_type_; }
  uint64_t header_offset() const { return header_offset_; }
  size_t buffered() const { return buffer_.size(); }

 private:
  void ReleaseBuffer();

  std::string tag_;
  std::function<int64_t()> clock_;
  int64_t header_size_ = 0;
  uint64_t header_offset_ = 0;
  int64_t cost_ = 0;
  int state_ = kNew;
  std::vector<uint8_t> buffer_;
  mp3_parser mp3_;
  mp4_parser mp4_;
  int media_type_ = kUnknown;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_MEDIA_HEADER_H_
