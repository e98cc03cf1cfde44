// The tracker cycle of a River task: peers from an fcp tracker, the file
// description from its first answer, the peer-count checks and the back-off.
#include <algorithm>

#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/river_config.h"
#include "quendix/src/core/river/river_task.h"
#include "quendix/src/core/swarm/raptorq/decoder_core.h"
#include "quendix/src/core/tracker/tracker_answer_intake.h"
#include "quendix/src/core/tracker/tracker_fcp.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace zq {

void RiverTask::RequestTracker() {
  if (status_ == Status::Closed) return;
  if (!tracker_cycle_.CanAsk(tracker_ != nullptr)) return;
  if (!unused_.empty()) ConnectPeers();
  const uint32_t total = TotalPeerCount();
  const uint32_t target = TrackerPeerTarget();
  if (!tracker_cycle_.WantsPeers({formal_.size(), backup_.size(), prepare_.size(), unused_.size()}, total,
                                 target)) {
    return;
  }
  ZLOG(lm::kInfo, "%s begin to request peers for '%s'", tag_.c_str(), lm::UrlForLog(url_).c_str());
  tracker_ = std::make_unique<TrackerFCP>(context_->tracker_manager_.get(), tag_);
  TrackerFCP* t = tracker_.get();
  t->url_ = url_;
  t->file_size_ = file_info_.FileSize;
  t->piece_size_ = file_info_.PieceSize;
  t->ppc_ = file_info_.PPC;
  t->mode_ = static_cast<uint32_t>(tracker_mode_);
  t->task_number_ = static_cast<uint32_t>(task_number_);
  tracker_cycle_.SetFileIndex(*t, tracker_mode_, file_info_.FileIndex, task_id_);
  t->player_info_.ua = user_agent_;
  t->player_info_.tt = task_type_;
  t->bitrate_ = bitrate_;
  t->last_result_detail_ = last_tracker_result_;
  t->report_file_size_ = file_info_.FileSize != 0 ? file_info_.FileSize : cdn_file_size_;
  t->result_callback_ = [this](int32_t code) { OnTrackerResult(code); };
  const int32_t rc = t->Request();
  // The tracker cost counts from the hand-over; Request never answers
  // synchronously, so no answer can read the stamp before it is set.
  tracker_request_time_ = Now();
  if (rc != 0) OnTrackerError(rc);
}

void RiverTask::OnTrackerResult(int32_t code) {
  // The owner may delete the task from inside this call: the destructor then
  // leaves the tracker, still on the stack, to the next loop turn.
  ++peer_callback_depth_;
  WeakRef self = weak_.Ref();
  if (code != 0) {
    OnTrackerError(code);
  } else {
    // The answer is copied: handling it may bury the tracker.
    const FcpTrackerResult answer = tracker_->result_;
    OnTrackerPeers(answer);
  }
  if (self) --peer_callback_depth_;
}

void RiverTask::OnTrackerError(int32_t code) {
  ZLOG(lm::kError, "%s tracker error: %d", tag_.c_str(), code);
  if (tracker_) last_tracker_result_ = code;
  if (code == kErrTracker14) {
    // The tracker object stays until Close: no further request.
    Fail(kErrTracker14);
    return;
  }
  if (CheckPeerCount() < 0) {
    Fail(kErrTrackerPeers);
    return;
  }
  tracker_cycle_.BackOffAfterError();
  BuryTracker();
}

bool RiverTask::ApplyFileInfo(const FcpTrackerResult& a) {
  // An answer that cannot describe chunks is a tracker error: no division by
  // zero, no decoder beyond its symbol limit, no more chunks than 32 bits count.
  if (a.fSize == 0 || a.pSize == 0 || a.ppc == 0 || a.ppc > raptorq::kMaxSourceSymbols) return false;
  const uint64_t chunk_size = static_cast<uint64_t>(a.pSize) * a.ppc;
  if ((a.fSize + chunk_size - 1) / chunk_size > kMaxChunks) return false;
  file_info_.FileSize = a.fSize;
  file_info_.PieceSize = a.pSize;
  file_info_.PPC = a.ppc;
  part_lengths_ = a.tl;
  const RiverConfig& c = *config_;
  const uint32_t ppc = a.ppc;
  if (static_cast<int64_t>(ppc) > c.big_file_ppc) {
    redundancy_ = ppc * static_cast<uint32_t>(c.big_file_redundancy) / 100;
    horsing_enabled_ = c.big_file_enable_horsing;
    backup_peer_count_ = static_cast<uint32_t>(c.big_file_redundancy_backup_peers);
    horsing_peer_count_ = static_cast<uint32_t>(c.big_file_horsing_peer_count);
  } else {
    redundancy_ = ppc * static_cast<uint32_t>(c.small_file_redundancy) / 100;
    horsing_enabled_ = c.small_file_enable_horsing;
    backup_peer_count_ = static_cast<uint32_t>(c.redundancy_backup_peers);
    horsing_peer_count_ = static_cast<uint32_t>(c.horsing_peer_count);
  }
  file_info_.FileIndex = a.mUrl.empty() ? task_id_ : a.mUrl;
  // A package owner finds its file in the package by this name.
  package_url_ = file_info_.FileIndex;
  chunk_count_ = file_info_.ComputeChunkCount();
  last_chunk_size_ = file_info_.ComputeLastChunkSize();
  if (c.enable_detach_chunk_xxh32_get_symbol) {
    file_info_.ChunkCount = chunk_count_;
    file_info_.LastChunkSize = last_chunk_size_;
  }
  chunk_request_interval_ = (ExpectPeerCount() / peer_request_group_ + 1) *
                            static_cast<uint32_t>(std::max(peer_request_interval_, 1));
  return true;
}

void RiverTask::OnTrackerPeers(const FcpTrackerResult& a) {
  if (!TrackerFileSizeAgrees(tag_, cdn_file_size_, a)) {
    // The answer is not used; the tracker object stays until Close.
    Fail(kErrFileSize);
    return;
  }
  const uint64_t now = Now();
  if (tracker_cost_ == 0) {
    tracker_cost_ = std::max<uint64_t>(now - tracker_request_time_, 1);
    ZLOG(lm::kInfo, "%s on tracker peers, cost time: %llu", tag_.c_str(),
         static_cast<unsigned long long>(now - tracker_request_time_));
  }
  if (file_info_.FileSize == 0 && !ApplyFileInfo(a)) {
    ZLOG(lm::kError, "%s tracker file size: %llu, piece size: %u, ppc: %u cannot describe chunks",
         tag_.c_str(), static_cast<unsigned long long>(a.fSize), a.pSize, a.ppc);
    OnTrackerError(-41);
    return;
  }
  if (config_->reuse_slow_peers) {
    for (auto it = history_slow_.begin(); it != history_slow_.end();) {
      it = it->second < next_return_chunk_index_ ? history_slow_.erase(it) : std::next(it);
    }
  }
  const TrackerPeerIntake taken = TakeTrackerPeers(
      tag_, a, [this](const DripPeerInfo& p) { return CanUsePeer(p.hostname); }, &unused_, tracker_.get());
  if (CheckPeerCount() < 0) {
    Fail(kErrTrackerPeers);
    return;
  }
  if (status_ == Status::Opened && onTrackerCallback_) {
    WeakRef self = weak_.Ref();
    const int rc = onTrackerCallback_(file_info_.FileSize, file_info_.GetChunkSize());
    if (!self) return;
    if (rc != 0) {
      ZLOG(lm::kDebug, "%s on tracker filesize error", tag_.c_str());
      return;
    }
  }
  ConnectPeers();
  tracker_cycle_.BackOffAfterAnswer(taken.accepted);
  BuryTracker();
}

int32_t RiverTask::CheckPeerCount() {
  return tracker_cycle_.CheckPeerCount(TotalPeerCount(), ExpectPeerCount());
}

}  // namespace zq
