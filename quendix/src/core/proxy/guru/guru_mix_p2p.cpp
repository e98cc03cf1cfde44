// The peer side of the mixed task: one chunk source from the Context's
// PeerSourceFactory takes pieces next to the CDN's; the MixedBuffer orders
// what both deliver.
#include <algorithm>
#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/mixed_buffer.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/guru_mix_config.h"
#include "quendix/src/core/proxy/guru/guru_mix_task.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/proxy_stats_task_info.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {
namespace {

// Tags peer chunks in the download and waste counts, which take a source number next to the byte
// count.
constexpr int kMixSourceChunk = 2;

using play::Pos;
using play::U;

}  // namespace

// Ready is the one state in which TryP2P may hand out a request; OnCdnDone also asks it to decide
// who gets the next piece.
bool GuruMixTask::P2PReady() const {
  return chunk_task_ != nullptr && chunk_task_->status() == ChunkTask::Status::Ready;
}

// True while a chunk request is running. TryCdn then leaves a hole to the peers that hold it, and
// OnCdnDone need not start the CDN unless there is a hole.
bool GuruMixTask::P2PInRequest() const {
  return chunk_task_ != nullptr && chunk_task_->status() == ChunkTask::Status::Request;
}

// Does nothing without a source, so error paths may call it freely. A hole held by the peers
// becomes unowned, while one held by the CDN keeps its owner.
void GuruMixTask::DeleteP2P() {
  if (!chunk_task_) return;
  ++chunk_generation_;
  // This may run inside the source's own callback: it goes on the next turn.
  DropChunkTask();
  if (gap_owner_ == 1) gap_owner_ = -1;
}

// Opens the existing source again from offset 0 with the file size the task knows. Returns -1
// without a source, otherwise the code of Open, where 0 is success.
int GuruMixTask::ReopenP2P() {
  if (!chunk_task_) return -1;
  if (!trace_tag_.empty()) chunk_task_->user_agent_ = trace_tag_;
  return chunk_task_->Open(url_, 0, file_size_);
}

// Takes p2p_range_prop percent of the peers' file size, or the fixed length while size or
// percentage is unset. Whole hundreds and the remainder are multiplied apart, so the product stays
// small: 1050 bytes at 10 percent give 10 * 10 + 50 * 10 / 100 = 105. The lower bound of 1 keeps
// "length - 1" in TryP2P from wrapping.
uint64_t GuruMixTask::P2PPieceLength() const {
  const GuruMixConfig& c = *config_;
  if (p2p_file_size_ != 0 && c.p2p_range_prop > 0) {
    const uint64_t prop = static_cast<uint64_t>(c.p2p_range_prop);
    return std::max<uint64_t>(p2p_file_size_ / 100 * prop + p2p_file_size_ % 100 * prop / 100, 1);
  }
  return std::max<uint64_t>(Pos(c.p2p_range_length), 1);
}

void GuruMixTask::OpenP2P() {
  if (!PrepareP2P()) return;
  const GuruMixConfig& c = *config_;
  if (c.disable_p2p) {
    ZLOG(lm::kInfo, "%s disable use p2p.", tag_.c_str());
    return;
  }
  // A source kept from an earlier request is used again as it is.
  if (chunk_task_) return;
  if (context_->peer_source_factory_) {
    chunk_task_ = context_->peer_source_factory_->CreateChunkTask(PeerArgs(kPeerModes, c.peer_sources()));
  }
  if (!chunk_task_) {
    // No source of this mode: the CDN serves alone.
    ZLOG(lm::kDebug, "%s no p2p source for mode %d", tag_.c_str(), p2p_mode_);
    return;
  }
  WireChunkTask(c.enable_drip_order);
  p2p_open_ms_ = GetSteadyTimeMs();
  const int32_t rc = chunk_task_->Open(url_, 0, file_size_);
  // A source that does not open is dropped at once, and the CDN is started without delay, so the
  // request does not wait for peers.
  if (rc != 0) {
    DeleteP2P();
    ZLOG(lm::kError, "%s open p2p failed, code: %d", tag_.c_str(), rc);
    cdn_timer_.Start(0);
    status_ = kPureCdn;
    ZLOG(lm::kDebug, "%s status turn to PureCDN, begin use cdn download", tag_.c_str());
  }
}

// Takes the source's sizes and starts the first peer piece through the timer. Returns -1 when the
// source was dropped, 0 otherwise, also when the request has already finished.
int GuruMixTask::OnP2PReady(uint64_t file_size, uint32_t chunk_size) {
  ZLOG(lm::kInfo, "%s OnP2PReady FileSize:%llu ChunkSize:%u", tag_.c_str(), U(file_size), chunk_size);
  if (chunk_size == 0 || file_size == 0) {
    // Chunk arithmetic and the player's head need both: a failed source.
    ZLOG(lm::kError, "%s p2p chunk size is 0, delete p2p", tag_.c_str());
    DeleteP2P();
    return -1;
  }
  // Stored before the status check: a source reopened after the end of a request reports here too,
  // and Start passes the chunk size on to the next buffer.
  chunk_size_ = chunk_size;
  p2p_file_size_ = file_size;
  // When the peers know the size first, it becomes the task's size, and the comparison with the
  // CDN further down then passes trivially.
  if (file_size_ == 0 && file_size != 0) {
    file_size_ = file_size;
    buffer_->SetFileSize(file_size_);
  }
  buffer_->SetChunkSize(chunk_size);
  RecordReadyCost(GetSteadyTimeMs());
  if (status_ == kAllPieces || status_ == kClosed) {
    ZLOG(lm::kDebug, "%s status is Closed, ignore it", tag_.c_str());
    return 0;
  }
  // Chunks of a file of another length would put wrong bytes at the player's offsets, for example
  // 1000 bytes from the peers against 1200 from the CDN.
  if (p2p_file_size_ != file_size_) {
    ZLOG(lm::kError, "%s p2p file size is different from cdn, delete p2p. p2p: %llu, cdn: %llu",
         tag_.c_str(), U(p2p_file_size_), U(file_size_));
    DeleteP2P();
    p2p_size_mismatch_ = true;
    return -1;
  }
  ZLOG(lm::kDebug, "%s mix cdn and p2p", tag_.c_str());
  p2p_timer_.Start(0);
  return 0;
}

// Gives the peers one request: the hole at the receive offset, or else the next piece at
// alloc_offset_. The bookkeeping changes after the source has accepted the request, so on a
// refusal the CDN can cut the same bytes.
void GuruMixTask::TryP2P() {
  if (status_ == kAllPieces || status_ == kClosed) return;
  const uint64_t gap = buffer_->GetRangeGap();
  // Having handed out the whole range is not enough to stop, since a hole may still need fetching.
  if (alloc_offset_ > request_end_ && gap == 0) {
    ZLOG(lm::kDebug, "%s try p2p, request offset:%llu exceed range end:%llu", tag_.c_str(),
         U(alloc_offset_), U(request_end_));
    return;
  }
  ZLOG(lm::kInfo, "%s try p2p, status: %d", tag_.c_str(), status_);
  if (!P2PReady() || chunk_size_ == 0) {
    ZLOG(lm::kError, "%s p2p is not ready.", tag_.c_str());
    return;
  }
  if (suffix_pending_) return;  // the CDN learns the size first
  // The peers can be first to deliver, so the player's head goes out here without headers from a
  // CDN answer. If it cannot be sent, no chunks are requested.
  if (!head_sent_) {
    cdn_head_headers_.clear();
    if (SendResponseHead() != 0) return;
  }
  const uint64_t recv = buffer_->GetRecvOffset();
  // The hole comes first unless the CDN is fetching it right now, or the
  // peers already ended once without filling it.
  const bool cdn_on_gap = gap_owner_ == 0 && gap_start_ == recv && !cdn_.IsIdle();
  // Peers skip a hole they already failed at this very offset. Once the receive offset moves, the
  // mark no longer matches and they may take holes again.
  const bool take_gap = gap != 0 && !cdn_on_gap && peer_failed_gap_ != recv;
  uint64_t start = 0;
  uint64_t end = 0;
  if (take_gap) {
    start = recv;
    // The gap is a length and the end is inclusive: 500 bytes missing at 1000 give 1000-1499.
    end = std::min(request_end_, start + (gap - 1));
  } else {
    if (alloc_offset_ > request_end_) return;
    start = alloc_offset_;
    const uint64_t length = P2PPieceLength();
    // Compares lengths instead of adding first, so a huge piece length cannot overflow. With start
    // 900, request end 999 and length 200, 199 < 99 fails and the piece ends at 999.
    end = length - 1 < request_end_ - start ? start + (length - 1) : request_end_;
    // alloc_offset_ stays where it is, so TryCdn cuts its piece from this same start.
    if (config_->last_range_use_cdn && end == request_end_) {
      ZLOG(lm::kDebug, "%s last range use cdn [%llu-%llu], instead of p2p", tag_.c_str(), U(start),
           U(end));
      cdn_timer_.Start(0);
      return;
    }
  }
  // The source works in whole chunks, so the byte range is widened to the chunks it touches. With
  // 1000-byte chunks, bytes 1500-3499 become chunks 1 to 3, a count of 3.
  const uint64_t first = start / chunk_size_;
  const uint64_t last = end / chunk_size_;
  if (last > UINT32_MAX) {
    // Chunk indexes are 32-bit: such a file cannot come from this source.
    ZLOG(lm::kError, "%s chunk index %llu out of range, delete p2p", tag_.c_str(), U(last));
    DeleteP2P();
    p2p_forbidden_ = true;
    cdn_timer_.Start(0);
    status_ = kPureCdn;
    return;
  }
  const uint32_t count = static_cast<uint32_t>(last - first + 1);
  ZLOG(lm::kDebug, "%s begin drip request, start_index:%u, chunk_cnt:%u", tag_.c_str(),
       static_cast<uint32_t>(first), count);
  ZLOG(lm::kInfo, "%s alloc range chunk [%llu-%llu], size %llu", tag_.c_str(), U(first * chunk_size_),
       U(end), U(end - start + 1));
  if (chunk_task_->Request(static_cast<uint32_t>(first), count) != 0) {
    DeleteP2P();
    cdn_timer_.Start(0);
    status_ = kPureCdn;
    return;
  }
  status_ = kMixed;
  // A hole lies before alloc_offset_ and must not move it; a new piece advances it and records the
  // peers as the last to allocate, which OnChunkTaskError relies on.
  if (take_gap) {
    gap_owner_ = 1;
    gap_start_ = recv;
  } else {
    last_alloc_source_ = 1;
    alloc_offset_ = end + 1;
  }
}

// Counts the chunk, parks it by index in the buffer and wakes the writer when the ordered part has
// grown.
int GuruMixTask::OnChunkBody(uint32_t index, std::string& data) {
  ZLOG(lm::kInfo, "%s OnChunkBody recv chunk_index: %u, body size: %zu", tag_.c_str(), index, data.size());
  last_p2p_error_ = 0;
  period_p2p_bytes_ += data.size();
  if (task_info_) task_info_->AddDownloadBytes(data.size(), kMixSourceChunk);
  // A chunk arriving after the end was still downloaded, so it counts as both downloaded and
  // wasted.
  if (status_ == kAllPieces || status_ == kClosed) {
    cycle_.AddWasteBytes(static_cast<uint32_t>(data.size()), kMixSourceChunk);
    return 0;
  }
  // Read before the move below, after which the string's size can no longer be relied on.
  const size_t size = data.size();
  uint64_t wasted = 0;
  const uint64_t saved = buffer_->InsertChunk(index, std::move(data), &wasted);
  ZLOG(lm::kInfo, "%s OnChunkBody, p2p %s chunk index:%llu, body size:%llu, ordered saved:%llu, wasted:%llu",
       tag_.c_str(), saved > 0 ? "save" : "recv", U(index), U(size), U(saved), U(wasted));
  if (wasted > 0) cycle_.AddWasteBytes(static_cast<uint32_t>(std::min<uint64_t>(wasted, UINT32_MAX)), kMixSourceChunk);
  // A chunk parked behind a hole gives saved == 0: the player cannot get it yet, so no send is
  // scheduled.
  if (saved != 0 && writer_.has_player()) writer_.ScheduleSend();
  return 0;
}

// Drops the source and gives the remaining work to the CDN. The source goes even when the request
// is finished; the rest is for a running one.
void GuruMixTask::OnChunkTaskError(int32_t code) {
  ZLOG(lm::kError, "%s OnChunkTaskError:%d", tag_.c_str(), code);
  ZLOG(lm::kDebug, "%s delete p2p", tag_.c_str());
  DeleteP2P();
  if (status_ == kAllPieces || status_ == kClosed) {
    ZLOG(lm::kDebug, "%s status is closed, ignore it", tag_.c_str());
    return;
  }
  if (config_->p2p_error_set.count(code) != 0) {
    ZLOG(lm::kInfo, "%s error code:%d in p2p_error_set, forbid p2p", tag_.c_str(), code);
    p2p_forbidden_ = true;
  }
  last_p2p_error_ = code;
  cdn_timer_.Start(0);
  // If the peers cut the last piece and no hole is left, the missing part is the tail. With
  // alloc_offset_ at 2000 and buffered bytes ending at 1400, allocation goes back to 1400. With a
  // hole, TryCdn finds the missing part by itself.
  if (last_alloc_source_ == 1 && buffer_->GetRangeGap() == 0) {
    alloc_offset_ = std::min(alloc_offset_, buffer_->GetPendingEnd());
  }
  status_ = kPureCdn;
  ZLOG(lm::kDebug, "%s status turn to PureCDN, begin use cdn download", tag_.c_str());
}

void GuruMixTask::TakeDecodeCounts() {
  AddDecodeCounts(chunk_task_.get(), PeerSourceKindFor(kPeerModes, p2p_mode_), &decode_success_,
                  &decode_failure_);
}

// Runs when a chunk request ends: settles who owns the hole, finishes the request if the player
// has everything, and otherwise asks for the next piece unless the task is suspended.
void GuruMixTask::OnP2PEnd() {
  ZLOG(lm::kInfo, "%s OnP2PEnd", tag_.c_str());
  if (status_ == kAllPieces || status_ == kClosed) {
    ZLOG(lm::kDebug, "%s status is closed, ignore it", tag_.c_str());
    return;
  }
  TakeDecodeCounts();
  const uint64_t recv = buffer_->GetRecvOffset();
  if (gap_owner_ == 1) {
    gap_owner_ = -1;
    // The peers did not fill the hole they took: the CDN gets it.
    if (buffer_->GetRangeGap() != 0 && recv == gap_start_) peer_failed_gap_ = recv;
  }
  // A piece of the peers that left a hole behind is fetched first as well.
  if (buffer_->GetRangeGap() != 0) cdn_timer_.Start(0);
  // response_offset_ is the next byte to send and request_end_ is inclusive, so being past it
  // means the whole range went out.
  if (response_offset_ > request_end_) {
    Complete(true);
    return;
  }
  // Must come before the test of suspended_, which it updates from the bytes held now.
  CheckSendBuffer();
  if (!suspended_) {
    p2p_timer_.Start(0);
  } else {
    ZLOG(lm::kInfo, "%s task suspend, status: %d, stop request drip.", tag_.c_str(), status_);
  }
}

// Ends the request but not necessarily the task. from_p2p tells whether the peers' own end led
// here; SendData and OnCdnDone pass false.
void GuruMixTask::Complete(bool from_p2p) {
  ZLOG(lm::kInfo, "%s all pieces had receive", tag_.c_str());
  StopTimers();
  cdn_.Retire();
  status_ = kAllPieces;
  response_ended_ = true;
  if (config_->delay_delete_task_time == 0 || !chunk_task_) return;
  // When the end did not come from the peers, a source still in Opened is left alone instead of
  // being closed and opened again.
  if (!from_p2p && chunk_task_->status() == ChunkTask::Status::Opened) return;
  // The source stays open for a request that reuses the task.
  chunk_task_->Close();
  const int rc = ReopenP2P();
  // A failed reopening costs just the source; the finished request keeps its status.
  if (rc != 0) {
    ZLOG(lm::kError, "%s open p2p '%s' failed: %d", tag_.c_str(), lm::UrlForLog(url_).c_str(), rc);
    DeleteP2P();
  }
}

}  // namespace zq
