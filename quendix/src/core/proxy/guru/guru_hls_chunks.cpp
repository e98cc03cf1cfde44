// The peer side of an HLS session: one chunk source from the Context's
// PeerSourceFactory whose content is the playlist's media (one ranged file,
// or all segment files in order), a cache of its chunks that serves the
// segment requests, and the checks that hand a request back to the CDN.
#include <algorithm>
#include <numeric>
#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/guru_hls_config.h"
#include "quendix/src/core/proxy/guru/guru_hls_task.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/snapshot.h"
#include "quendix/src/core/proxy/snapshot_manager.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {
namespace {


using play::Pos;
using play::U;

}  // namespace

// Tells whether the playlist's media can be treated as one continuous content. Separate segment
// files need only a non-empty list, since their sizes are checked later in OnChunkReady.
bool GuruHlsTask::ChunkSourceFits() const {
  if (!parser_.is_range_byte_) return !parser_.segments_.empty();
  // Cached chunks carry no file identity: every segment must be a range of
  // one and the same file.
  for (const M3u8Segment& s : parser_.segments_) {
    // A segment with no definite end is refused as well. front() exists here because the loop body
    // only runs for a non-empty list.
    if (s.range_end == UINT64_MAX || s.uri != parser_.segments_.front().uri) return false;
  }
  return !parser_.segments_.empty();
}

// Position of the next response byte within the whole content. With separate files the offset
// counts within the segment: mapped_start_ 1000 and response_offset_ 300 give 1300.
uint64_t GuruHlsTask::GetMappedOffset() const {
  return parser_.is_range_byte_ ? response_offset_ : response_offset_ + mapped_start_;
}

std::string GuruHlsTask::ChunkUrl() const {
  return parser_.is_range_byte_ ? segment_request_.target : parser_.url_;
}

void GuruHlsTask::OpenChunkTask() {
  if (config_->drip_disable) {
    ZLOG(lm::kDebug, "%s chunk is disabled.", tag_.c_str());
    return;
  }
  // An open source is kept, so repeated calls do nothing.
  if (chunk_task_) return;
  if (!ChunkSourceFits()) {
    ZLOG(lm::kDebug, "%s playlist ranges span several files, no chunk task.", tag_.c_str());
    return;
  }
  if (!ChunkSourceAllowed()) return;
  // 0: one ranged file; 1: the segment files one after the other.
  OpenChunkSource(parser_.is_range_byte_ ? 0 : 1, parser_.url_, ChunkUrl(), nullptr);
}

// The first accepted call fixes the file size, chunk size and segment layout; chunk_size_ 0 means
// there was none yet. A later source must announce the same figures, because offsets and cached
// chunks rest on them. A mismatch drops the source and returns -1.
int GuruHlsTask::OnChunkReady(uint64_t file_size, uint32_t chunk_size) {
  ZLOG(lm::kInfo, "%s on chunk ready, file size: %llu, chunk size: %u", tag_.c_str(), U(file_size), chunk_size);
  auto refuse = [this](const char* why) {
    ZLOG(lm::kError, "%s %s, delete chunk.", tag_.c_str(), why);
    DropChunkTask();
    return -1;
  };
  if (chunk_size == 0 || file_size == 0) return refuse("chunk size or file size is 0");
  // RequestChunks passes indexes and counts as uint32_t. A quotient of at most 4294967294 leaves
  // room for a partial last chunk, so the count still fits in 32 bits.
  if (file_size / chunk_size >= UINT32_MAX) return refuse("content beyond 32-bit chunk indexes");
  // A reference into the chunk source, so it must not be read after DropChunkTask.
  const std::vector<uint64_t>& sizes = chunk_task_->part_lengths_;
  if (chunk_size_ == 0) {
    if (parser_.is_range_byte_) {
      // The size may already be known here; 0 means it is not, and then the source's figure is
      // taken.
      if (file_size_ != 0 && file_size != file_size_) {
        ZLOG(lm::kError, "%s expect file size: %llu, got: %llu, delete chunk.", tag_.c_str(), U(file_size_),
             U(file_size));
        DropChunkTask();
        return -1;
      }
    } else {
      if (sizes.size() != parser_.segments_.size()) {
        ZLOG(lm::kError, "%s ts size count: %zu, ts file count: %zu, delete chunk.", tag_.c_str(), sizes.size(),
             parser_.segments_.size());
        DropChunkTask();
        return -1;
      }
      // Checked before anything is kept: a refused ready leaves no sizes behind.
      uint64_t sum = 0;
      bool wrapped = false;
      for (uint64_t v : sizes) {
        // An empty segment would get an end before its start. A sum smaller than before has
        // overflowed, and could otherwise match the file size by chance.
        if (v == 0 || sum + v < sum) wrapped = true;
        sum += v;
      }
      if (wrapped || sum != file_size) {
        ZLOG(lm::kError, "%s ts size sum: %llu != file size: %llu, delete chunk.", tag_.c_str(), U(sum),
             U(file_size));
        DropChunkTask();
        return -1;
      }
      uint64_t offset = 0;
      for (size_t i = 0; i < sizes.size(); ++i) {
        // Lays the segments end to end with inclusive ends: sizes 1000 and 500 become 0-999 and
        // 1000-1499 of a 1500-byte content.
        M3u8Segment& s = parser_.segments_[i];
        s.range_offset = offset;
        s.range_size = sizes[i];
        s.range_end = offset + sizes[i] - 1;
        offset += sizes[i];
      }
      // Kept as a copy, since later sources are compared with it after this one is gone.
      ts_sizes_ = sizes;
      cycle_.file_size_ = file_size;
    }
    file_size_ = file_size;
    chunk_size_ = chunk_size;
    // Rounds up for a partial last chunk: 1500 bytes in chunks of 400 give 1899 / 400 = 4.
    chunk_count_ = (file_size + chunk_size - 1) / chunk_size;
    return 0;
  }
  if (file_size != file_size_) {
    ZLOG(lm::kError, "%s expect file size: %llu, got: %llu, delete chunk.", tag_.c_str(), U(file_size_),
         U(file_size));
    DropChunkTask();
    return -1;
  }
  if (chunk_size != chunk_size_) {
    ZLOG(lm::kError, "%s expect chunk size: %u, got: %u, delete chunk.", tag_.c_str(), chunk_size_, chunk_size);
    DropChunkTask();
    return -1;
  }
  if (!parser_.is_range_byte_) {
    if (sizes.size() != ts_sizes_.size()) {
      ZLOG(lm::kError, "%s expect ts sizes count: %zu, got: %zu, delete chunk.", tag_.c_str(),
           parser_.segments_.size(), sizes.size());
      DropChunkTask();
      return -1;
    }
    // Equal totals are not enough: 1000 + 500 and 500 + 1000 add up alike but put the segment
    // border elsewhere.
    if (sizes != ts_sizes_) {
      ZLOG(lm::kError, "%s ts sizes changed, delete chunk.", tag_.c_str());
      DropChunkTask();
      return -1;
    }
  }
  return 0;
}

void GuruHlsTask::RequestChunks(uint64_t offset) {
  if (!chunk_task_ || chunk_size_ == 0) return;
  const uint64_t end = std::min(file_size_, offset + Pos(config_->drip_request_length));
  // Covers an offset at or past the end of the file, and a request length of 0.
  if (end <= offset) return;
  // Whole chunks up to the end, the last one counted when it is partial.
  const uint64_t count = (end - offset + chunk_size_ - 1) / chunk_size_;
  // With chunks of 400, a file of 1500, offset 800 and a request length of 1000, end is 1500 and
  // count is 1099 / 400 = 2, so chunks 2 and 3 are asked for.
  const int32_t rc = chunk_task_->Request(static_cast<uint32_t>(offset / chunk_size_),
                                          static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX)));
  if (rc != 0) OnChunkError(rc);
}

// Continues the open segment from the cache once the head is out. It stands back while CDN data is
// queued or a CDN request runs, so the two cannot mix in the response.
void GuruHlsTask::SendCachedChunks() {
  // CDN bytes on their way go first; the cache continues where they end.
  if (!segment_open_ || !writer_.has_player() || !writer_.head_sent() || chunk_cache_.empty() ||
      chunk_size_ == 0 || !pending_.empty() || !segment_cdn_.IsIdle() || response_offset_ > RangeEnd()) {
    return;
  }
  // The same mapping as GetMappedOffset: with mapped_start_ 1000, offset 300 and chunks of 400 the
  // next byte is at 1300, in chunk 3.
  const uint64_t shift = parser_.is_range_byte_ ? 0 : mapped_start_;
  chunk_cache_.Serve(&writer_, &response_offset_, RangeEnd(), shift, chunk_size_, LowCache());
  // Serve may have moved response_offset_. The queue is empty at this point, so moving its offset
  // along skips no bytes.
  pending_offset_ = response_offset_;
}

uint64_t GuruHlsTask::LowCache() const { return Pos(config_->drip_low_cache); }

void GuruHlsTask::StartStatusTimer() {
  const uint64_t interval = Pos(config_->snapshot_update_interval);
  // An interval of 0 leaves the timer off. A running timer is not restarted, so repeated calls do
  // not put off its next tick.
  if (interval != 0 && !status_timer_.IsActive()) status_timer_.Start(interval, interval);
  if (last_snapshot_ms_ == 0) last_snapshot_ms_ = GetSteadyTimeMs();
}

void GuruHlsTask::UpdateSnapshot() { PublishSnapshot(m3u8_request_.target, parser_.fid_, 1); }

// The order matters: SendCachedChunks returns at once while pending_ holds data, so emptying it
// first lets the cache follow in the same turn.
void GuruHlsTask::OnWriterTurn() {
  SendPending();
  SendCachedChunks();
}

}  // namespace zq
