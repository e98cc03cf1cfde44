// The tracker cycle of a Drip task: asking for peers, their answers and
// errors; the cycle decides when to ask, the peer-count verdict and the
// back-off.
#include "quendix/src/core/drip/drip_task.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/drip_config.h"
#include "quendix/src/core/swarm/peer_status_code.h"
#include "quendix/src/core/tracker/tracker_answer_intake.h"
#include "quendix/src/core/tracker/tracker_fcp.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace zq {

// The callback captures a raw this, so it is cleared before the tracker leaves the task's hands.
// The object goes to graveyard_ instead of being deleted here, because OnTracker and
// OnTrackerError may be running inside its own callback.
void DripTask::ReleaseTracker() {
  if (!tracker_) return;
  tracker_->result_callback_ = nullptr;
  graveyard_.Bury(std::move(tracker_));
}

void DripTask::RequestPeers() {
  if (status_ == Status::Closed) return;
  if (!tracker_cycle_.CanAsk(tracker_ != nullptr)) return;
  // Peers left from earlier answers are used before the tracker is asked for more, and the counts
  // below are taken after that.
  if (!unused_peers_.empty()) PreparePeers();
  const uint32_t total = TotalPeerCount();
  const uint32_t want = static_cast<uint32_t>(std::max(config_->redundancy_backup_peers, 0)) + redundancy_ +
                        file_info_.PPC;
  if (!tracker_cycle_.WantsPeers(
          {formal_peers_.size(), backup_peers_.size(), prepare_peers_.size(), unused_peers_.size()}, total, want)) {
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
  t->task_number_ = task_number_;
  tracker_cycle_.SetFileIndex(*t, tracker_mode_, file_info_.FileIndex, task_id_);
  // Asks for more than the shortfall, as some connections fail: with 40 wanted, 10 present and a
  // success ratio of 0.5, the count is 60. With no peers at all peer_count_ is left alone.
  if (config_->tracker_request_need_peer && total != 0 && config_->connect_success_ratio > 0) {
    t->peer_count_ = static_cast<uint16_t>(
        std::ceil(static_cast<double>(want - total) / config_->connect_success_ratio));
  }
  // Settled by the first non-zero size and then kept, so later requests report the same value even
  // if file_info_ changes.
  if (report_file_size_ == 0) report_file_size_ = file_info_.FileSize != 0 ? file_info_.FileSize : cdn_file_size_;
  t->report_file_size_ = report_file_size_;
  t->bitrate_ = bitrate_;
  t->player_info_.ua = user_agent_;
  t->player_info_.tt = task_type_;
  // Passes on the detail that OnTrackerError saved from the previous failed request.
  t->last_result_detail_ = last_tracker_result_;
  t->result_callback_ = [this](int32_t code) {
    if (code == 0) {
      OnTracker(tracker_->result_);
    } else {
      OnTrackerError(code);
    }
  };
  const int32_t r = t->Request();
  tracker_request_time_ms_ = Now();
  // A request that fails at once takes the same path as a failure reported later, including the
  // back-off.
  if (r != 0) OnTrackerError(r);
}

// answer refers to the result inside tracker_, so the tracker is released only as the last step.
void DripTask::OnTracker(const FcpTrackerResult& answer) {
  if (!TrackerFileSizeAgrees(tag_, cdn_file_size_, answer)) {
    (void)RaiseError(kErrFileSizeMismatch);
    return;
  }
  // Only the first answer is timed; 0 stands for not yet recorded.
  if (time_stats_[1] == 0) {
    time_stats_[1] = static_cast<uint32_t>(Now() - tracker_request_time_ms_);
    ZLOG(lm::kInfo, "%s on tracker peers, cost time: %llu", tag_.c_str(),
         static_cast<unsigned long long>(time_stats_[1]));
  }
  // The file's layout is taken from the answer only while the size is unknown; later answers
  // contribute just peers. The chunk counts are computed after the fields they derive from are
  // set.
  if (file_info_.FileSize == 0) {
    file_info_.FileSize = answer.fSize;
    file_info_.PieceSize = answer.pSize;
    file_info_.PPC = answer.ppc;
    part_lengths_ = answer.tl;
    GetDefaultRedundancy();
    ZLOG(lm::kInfo, "%s on tracker peers, file size: %llu, piece size: %u, ppc: %u, redundancy: %u", tag_.c_str(),
         static_cast<unsigned long long>(file_info_.FileSize), file_info_.PieceSize, file_info_.PPC, redundancy_);
    file_info_.FileIndex = !answer.mUrl.empty() ? answer.mUrl : task_id_;
    // A package owner finds its file in the package by this name.
    package_url_ = file_info_.FileIndex;
    total_chunks_ = file_info_.ComputeChunkCount();
    last_chunk_size_ = file_info_.ComputeLastChunkSize();
    if (config_->enable_detach_chunk_xxh32_get_symbol) {
      file_info_.ChunkCount = total_chunks_;
      file_info_.LastChunkSize = last_chunk_size_;
    }
    // At least 1 ms: a period of 0 would make the request timer one-shot.
    chunk_request_interval_ =
        std::max<uint32_t>(1, (file_info_.PPC + redundancy_) * peer_request_interval_ / peer_request_group_);
    ZLOG(lm::kDebug, "%s ppc: %u, peer request interval: %u, group: %u, chunk request interval: %u",
         tag_.c_str(), file_info_.PPC, peer_request_interval_, peer_request_group_, chunk_request_interval_);
  }
  const TrackerPeerIntake taken = TakeTrackerPeers(
      tag_, answer,
      [this](const DripPeerInfo& info) {
        // With the setting on, a new peer is kept only if at least one transport is both enabled
        // in this task and offered by the peer.
        if (!IsNewPeer(info)) return false;
        if (!config_->use_valid_trakcer_response) return true;
        return (use_tcp_ && (info.CanTcp4() || info.CanTcp6())) || (use_zqp_ && (info.CanZqp4() || info.CanZqp6())) ||
               (use_rtmfp_ && info.CanRtmfp()) || (use_zqtp_ && info.CanTpm());
      },
      &unused_peers_, tracker_.get());
  // The callback may destroy the task, so self is checked before any member is touched again. The
  // callback is copied to a local so that it outlives a change to onTrackerCallback_ during the
  // call.
  WeakRef self = weak_.Ref();
  if (status_ == Status::Opened && onTrackerCallback_) {
    TrackerCallback cb = onTrackerCallback_;
    const int r = cb(file_info_.FileSize, file_info_.GetChunkSize());
    if (!self) return;
    if (r != 0) {
      ZLOG(lm::kDebug, "%s on tracker filesize error", tag_.c_str());
      return;
    }
  }
  if (CheckPeerCount() < 0) {
    (void)RaiseError(kErrNotEnoughPeers);
    return;
  }
  // The back-off is given the number of peers accepted, not the number the answer listed.
  tracker_cycle_.BackOffAfterAnswer(taken.accepted);
  ReleaseTracker();
}

void DripTask::OnTrackerError(int32_t code) {
  ZLOG(lm::kError, "%s tracker error: %d", tag_.c_str(), code);
  // Saved before ReleaseTracker gives the tracker away; the next RequestPeers sends it along.
  if (tracker_) last_tracker_result_ = tracker_->last_result_detail_;
  // A refusal is final for the task and skips the back-off; other codes lead to another attempt as
  // long as the peer count passes.
  if (code == kErrTrackerRefused) {
    (void)RaiseError(kErrTrackerRefused);
    return;
  }
  if (CheckPeerCount() < 0) {
    (void)RaiseError(kErrNotEnoughPeers);
    return;
  }
  tracker_cycle_.BackOffAfterError();
  ReleaseTracker();
}

// Returns -1 when the cycle's verdict is negative, which both callers turn into
// kErrNotEnoughPeers. Unused peers are prepared only after the count has passed.
int32_t DripTask::CheckPeerCount() {
  if (tracker_cycle_.CheckPeerCount(TotalPeerCount(), ExpectPeerCount()) != 0) return -1;
  if (!unused_peers_.empty()) PreparePeers();
  return 0;
}

}  // namespace zq
