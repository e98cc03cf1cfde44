// The peer side of a DASH session: one chunk source from the Context's
// PeerSourceFactory whose content is every file of the manifest one after
// the other, a cache of its chunks that serves the segment requests, and the
// checks that hand a request back to the CDN.
#include <algorithm>
#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/guru_dash_config.h"
#include "quendix/src/core/proxy/guru/guru_dash_task.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/snapshot.h"
#include "quendix/src/core/proxy/snapshot_manager.h"
#include "quendix/src/core/report/report_config.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {
namespace {

constexpr int32_t kContentOfAllFiles = 3;  // the chunk source's tracker mode

using play::Pos;
using play::U;

}  // namespace

void GuruDashTask::StartStatusTimer() {
  EnsureConfig();
  const uint64_t interval = Pos(config_->snapshot_update_interval);
  if (interval == 0 || status_timer_.IsActive()) return;
  status_timer_.Start(interval, interval);
  last_snapshot_ms_ = GetSteadyTimeMs();
}

void GuruDashTask::UpdateSnapshot() {
  // The video and the audio task of a session write under the manifest's key.
  PublishSnapshot(mpd_request_.target, mpd_request_.path_key, 9);
}

uint64_t GuruDashTask::LowCache() const {
  return Pos(media_type_ == 1 ? config_->chunk_video_low_cache : config_->chunk_audio_low_cache);
}

void GuruDashTask::OpenChunkTask() {
  EnsureConfig();
  const GuruDashConfig& c = *config_;
  if (c.chunk_disable) {
    ZLOG(lm::kDebug, "%s chunk is disabled.", tag_.c_str());
    return;
  }
  if (chunk_task_) return;
  if (!peer_stats_ && LocalStaticConfig<ReportConfig>::Instance().EnableReportPeerStats) {
    peer_stats_ = std::make_unique<StatsPeerStats>(parser_.url_);
  }
  // With preload_open_chunk the peers start on the preload whatever the counts.
  if (!(c.preload_open_chunk && state_ == kPreload) && !ChunkSourceAllowed()) return;
  OpenChunkSource(kContentOfAllFiles, parser_.url_, parser_.url_, peer_stats_.get());
}

int GuruDashTask::OnChunkReady(uint64_t file_size, uint32_t chunk_size) {
  ZLOG(lm::kInfo, "%s OnChunkReady, file size: %llu, chunk size: %u", tag_.c_str(), U(file_size), chunk_size);
  const std::vector<uint64_t>& sizes = chunk_task_->part_lengths_;
  auto refuse = [this] {
    ++chunk_error_count_;
    DropChunkTask();
    return -1;
  };
  if (chunk_size == 0 || file_size == 0 || file_size / chunk_size >= UINT32_MAX) {
    ZLOG(lm::kError, "%s chunk size: %u, file size: %llu, delete chunk.", tag_.c_str(), chunk_size, U(file_size));
    return refuse();
  }
  if (chunk_size_ != 0) {
    if (file_size != chunk_file_size_) {
      ZLOG(lm::kError, "%s expect file size: %llu, got: %llu, delete chunk.", tag_.c_str(), U(chunk_file_size_),
           U(file_size));
      return refuse();
    }
    if (chunk_size != chunk_size_) {
      ZLOG(lm::kError, "%s expect chunk size: %u, got: %u, delete chunk.", tag_.c_str(), chunk_size_, chunk_size);
      return refuse();
    }
    if (sizes.size() != parser_.ranges_.size()) {
      ZLOG(lm::kError, "%s expect dash sizes count: %zu, got: %d, delete chunk.", tag_.c_str(),
           parser_.ranges_.size(), static_cast<int>(sizes.size()));
      return refuse();
    }
    return 0;
  }
  if (parser_.ranges_.empty()) {
    if (sizes.size() != parser_.GetFileCount()) {
      ZLOG(lm::kError, "%s dash size count: %zu, dash file count: %u, delete chunk.", tag_.c_str(), sizes.size(),
           parser_.GetFileCount());
      return refuse();
    }
    // Checked before anything is kept: a refused ready leaves no ranges.
    std::vector<MPDRange> ranges;
    uint64_t offset = 0;
    bool wrapped = false;
    for (uint64_t size : sizes) {
      if (offset + size < offset) wrapped = true;
      MPDRange r;
      r.offset = offset;
      r.size = size;
      ranges.push_back(r);
      offset += size;
    }
    if (wrapped || offset != file_size) {
      ZLOG(lm::kError, "%s dash size sum: %llu != file size: %llu, delete chunk.", tag_.c_str(), U(offset),
           U(file_size));
      return refuse();
    }
    parser_.ranges_ = std::move(ranges);
  } else if (sizes.size() != parser_.ranges_.size()) {
    ZLOG(lm::kError, "%s dash size count: %zu, dash file count: %u, delete chunk.", tag_.c_str(), sizes.size(),
         static_cast<uint32_t>(parser_.ranges_.size()));
    return refuse();
  }
  cycle_.file_size_ = file_size;
  chunk_file_size_ = file_size;
  chunk_size_ = chunk_size;
  chunk_count_ = (file_size + chunk_size - 1) / chunk_size;
  return 0;
}

void GuruDashTask::RequestChunks(uint64_t offset) {
  if (!chunk_task_ || chunk_size_ == 0 || parser_.ranges_.empty()) return;
  const GuruDashConfig& c = *config_;
  const bool video = media_type_ == 1;
  uint64_t length = 0;
  if (c.chunk_request_dash) {
    length = chunk_file_size_ / parser_.ranges_.size() *
             Pos(video ? c.chunk_video_request_dash : c.chunk_audio_request_dash);
  } else {
    length = Pos(video ? c.chunk_video_request_length : c.chunk_audio_request_length);
  }
  if (length == 0 || offset > file_range_end_offset_) return;
  const uint64_t end = std::min(file_range_end_offset_, offset + length - 1);
  // Every chunk from the one holding offset to the one holding end.
  const uint64_t first = offset / chunk_size_;
  const uint64_t count = end / chunk_size_ - first + 1;
  const int32_t rc = chunk_task_->Request(static_cast<uint32_t>(first),
                                          static_cast<uint32_t>(std::min<uint64_t>(count, UINT32_MAX)));
  if (rc != 0) OnChunkError(rc);
}

void GuruDashTask::SendCachedChunks() {
  // CDN bytes on their way go first; the cache continues where they end.
  if (!mapped_ || chunk_size_ == 0 || chunk_cache_.empty() || !pending_.empty() || !segment_cdn_.IsIdle() ||
      !writer_.has_player() || !writer_.head_sent() || response_offset_ > RangeEnd()) {
    return;
  }
  chunk_cache_.Serve(&writer_, &response_offset_, RangeEnd(), range_offset_, chunk_size_,
                     LowCache());
  pending_offset_ = response_offset_;
}

}  // namespace zq
