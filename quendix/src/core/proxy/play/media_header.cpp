/*
 * Collects the leading bytes of a media file until one of two parsers accepts them as a header,
 * then passes time and offset questions to that parser. WriteHeader appends each piece that
 * continues the buffer and parses the whole buffer again, MP4 first and MP3 if that fails.
 * media_type_ remembers the choice between pieces, and state_ tells the caller whether to go on
 * feeding.
 */
#include "quendix/src/core/proxy/play/media_header.h"

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/proxy/play/play_numbers.h"

namespace zq {

namespace {
using play::U;
}  // namespace

// cost_ first holds the start time and becomes a duration once a header is parsed. clock_ is
// declared before it, so it is ready to be called here.
MediaHeader::MediaHeader(const std::string& owner_tag, std::function<int64_t()> clock)
    : tag_(owner_tag + "[MediaHeader]"), clock_(std::move(clock)), cost_(clock_()) {
  ZLOG(lm::kInfo, "%s CREATE", tag_.c_str());
}

MediaHeader::~MediaHeader() { ZLOG(lm::kInfo, "%s DELETE", tag_.c_str()); }

void MediaHeader::ReleaseBuffer() { std::vector<uint8_t>().swap(buffer_); }

int MediaHeader::WriteHeader(bool enable_mp3, const uint8_t* data, size_t length, uint64_t offset,
                             uint64_t file_size) {
  if (state_ == kFailed) return kFailed;
  if (header_offset_ > offset + length) return kFailed;
  const uint64_t next = header_offset_ + buffer_.size();
  if (offset > next || offset + length <= next) return state_;
  ZLOG(lm::kDebug, "%s write header length %zu at offset %llu, mp3 enable %d, type %d",
       tag_.c_str(), length, U(offset), enable_mp3 ? 1 : 0, media_type_);
  // Drops the part of the piece that is already buffered. With 100 bytes held from offset 0, a
  // piece of 50 bytes at offset 80 skips 20 and adds 30.
  const size_t skip = static_cast<size_t>(next - offset);
  buffer_.insert(buffer_.end(), data + skip, data + length);

  if (media_type_ == kUnknown || media_type_ == kMp4) {
    uint64_t next_offset = 0;
    const int rc = mp4_.ParseHeader(buffer_.data(), buffer_.size(), &next_offset);
    if (rc == -1) {
      ZLOG(lm::kError, "%s parse mp4 header failed, no header", tag_.c_str());
      state_ = kFailed;
      // Back to unknown, so that the MP3 branch below can try the same bytes in this call and
      // overwrite the failure. If it does not, kFailed is final.
      media_type_ = kUnknown;
    } else {
      media_type_ = kMp4;
      if (rc == -2) {
        // next_offset counts from the buffer's start, hence the addition. The buffer is emptied
        // because collection restarts at the new header_offset_.
        header_offset_ += next_offset;
        ZLOG(lm::kError, "%s parse mp4 header failed, header at the tail, offset %llu",
             tag_.c_str(), U(header_offset_));
        ReleaseBuffer();
        state_ = kMore;
      } else if (rc == 0) {
        state_ = kParsed;
        cost_ = clock_() - cost_;
        ZLOG(lm::kDebug, "%s parse mp4 header success, cost %llu, header size %llu", tag_.c_str(),
             U(static_cast<uint64_t>(cost_)), U(static_cast<uint64_t>(header_size_)));
      } else {
        header_size_ = rc;
        state_ = kMore;
      }
    }
  }
  if (enable_mp3 && (media_type_ == kUnknown || media_type_ == kMp3)) {
    const int rc = mp3_.ParseHeader(buffer_.data(), buffer_.size(), file_size);
    if (rc == -1) {
      ZLOG(lm::kError, "parse mp3 header failed, no header");
      state_ = kFailed;
      media_type_ = kUnknown;
    } else {
      media_type_ = kMp3;
      if (rc == 0) {
        state_ = kParsed;
        cost_ = clock_() - cost_;
        ZLOG(lm::kDebug, "%s parse mp3 header success, cost %llu, header size %llu", tag_.c_str(),
             U(static_cast<uint64_t>(cost_)), U(static_cast<uint64_t>(header_size_)));
      } else {
        header_size_ = rc;
        state_ = kMore;
      }
    }
  }
  if (state_ == kFailed || state_ == kParsed) ReleaseBuffer();
  return state_;
}

// The output is left untouched while the type is unknown or its parser has not finished, so
// callers must initialise it.
void MediaHeader::GetTimeByOffset(uint64_t offset, uint64_t* time_ms) const {
  if (media_type_ == kMp4) {
    mp4_.GetTimeByOffset(offset, time_ms);
  } else if (media_type_ == kMp3) {
    mp3_.GetTimeByOffset(offset, time_ms);
  } else {
    ZLOG(lm::kDebug, "%s media type is unknown.", tag_.c_str());
  }
}

void MediaHeader::GetOffsetByTime(uint64_t time_ms, uint64_t* offset) const {
  if (media_type_ == kMp4) {
    mp4_.GetOffsetByTime(time_ms, offset);
  } else if (media_type_ == kMp3) {
    mp3_.GetOffsetByTime(time_ms, offset);
  } else {
    ZLOG(lm::kDebug, "%s media type is unknown.", tag_.c_str());
  }
}

}  // namespace zq
