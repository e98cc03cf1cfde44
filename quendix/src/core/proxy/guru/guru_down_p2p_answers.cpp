// Answers of the download task's peer source: range heads and bodies,
// chunks with their missions and cache, errors and ends.
#include <algorithm>
#include <utility>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/config/guru_down_config.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/swarm/chunk_task.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/http/range_task.h"
#include "quendix/src/core/proxy/guru/guru_down_helpers.h"
#include "quendix/src/core/proxy/guru/guru_down_task.h"
#include "quendix/src/core/proxy/proxy_stats_task_info.h"

namespace zq {
namespace {

using guru_down::kRangeOtherSize;
using guru_down::kSourceChunk;
using guru_down::kSourceRange;
using play::Clamp32;
using play::Pos;
using play::U;

}  // namespace

// The range source's ready notice carries no sizes, so unlike OnP2PReady nothing is compared here;
// the size check waits for OnP2PHead.
void GuruDownTask::OnRangeReady() {
  ZLOG(lm::kInfo, "%s OnP2PReady", tag_.c_str());
  if (config_->enable_infos && p2p_ready_cost_ == 0) {
    // Taking the smaller of Now() and the open time keeps the unsigned difference from wrapping if
    // the clock went back. The floor of 1 matters because zero means "not recorded yet" in the
    // test above, so the first cost stays.
    p2p_ready_cost_ = std::max<uint64_t>(Now() - std::min(Now(), p2p_open_ms_), 1);
    if (task_info_) task_info_->swarm_.rc = p2p_ready_cost_;
    ZLOG(lm::kDebug, "%s update http ready cost: %llu for stats cycle.", tag_.c_str(),
         U(p2p_ready_cost_));
    cycle_.SetInfoString("drc", std::to_string(p2p_ready_cost_));
  }
  if (status_ == kAllPieces || status_ == kClosed) {
    ZLOG(lm::kDebug, "%s status is Closed, ignore it", tag_.c_str());
    return;
  }
  // Takes over when the CDN has no peer. In other cases the source just stays ready until the next
  // P2P turn.
  if (p2p_support_ && status_ == kPureCdn && !cdn_.has_peer()) {
    ZLOG(lm::kDebug, "%s cdn not available, begin to p2p support", tag_.c_str());
    if (task_info_) task_info_->SetInfoNumber("perr", 0);
    cdn_timer_.Stop();
    p2p_timer_.Start(0);
    status_ = kPureP2P;
  }
}

// Returns 0 to let the source go on and -1 when it has been dropped or the player's head could not
// be written.
int GuruDownTask::OnP2PHead(const RangeHead& head) {
  if (status_ == kAllPieces || status_ == kClosed) {
    ZLOG(lm::kDebug, "%s status is Closed, ignore it", tag_.c_str());
    return 0;
  }
  InitFileSize(head.file_size);
  if (file_size_ != 0 && head.file_size != file_size_) {
    ZLOG(lm::kError, "%s p2p file size is different from cdn, delete p2p. p2p: %llu, cdn: %llu",
         tag_.c_str(), U(head.file_size), U(file_size_));
    // DeleteP2P is not used here so that the source is closed with the code for another file size.
    // The generation therefore has to be raised by hand, or the dropped source's callbacks would
    // still pass as current.
    ++chunk_generation_;
    DropRangeTask(kRangeOtherSize);
    ++p2p_fail_count_;
    p2p_size_mismatch_ = true;
    const uint64_t delay = Pos(config_->create_drip_interval) * p2p_fail_count_;
    RetryP2PAfter(delay);
    ZLOG(lm::kDebug, "%s p2p fail count: %zu, delay %zu ms retry p2p, try cdn", tag_.c_str(),
         static_cast<size_t>(p2p_fail_count_), static_cast<size_t>(delay));
    // Its speed checks have nothing left to look at.
    speed_timer_.Stop();
    status_ = kPureCdn;
    cdn_timer_.Start(0);
    return -1;
  }
  // Later ranges bring a head too, but the player gets just one.
  if (head_sent_) return 0;
  cdn_head_headers_.clear();
  return SendResponseHead() == 0 ? 0 : -1;
}

// Writes the useful part of a range body straight to the player; nothing is cached on this road.
// Returns 0 when the body was sent or harmlessly dropped, -2 when the task is not downloading, and
// -1 after closing the task.
int GuruDownTask::OnP2PBody(const RangeBody& body) {
  ZLOG(lm::kInfo, "%s OnP2PBody recv data offset: %llu, body size: %zu", tag_.c_str(), U(body.offset),
       body.length);
  last_p2p_error_ = 0;
  // Counted before any filtering, so CheckP2PSpeed judges what the source delivers even if part of
  // it turns out to be waste.
  period_p2p_bytes_ += body.length;
  speed_p2p_bytes_ += body.length;
  if (task_info_) task_info_->AddDownloadBytes(body.length, kSourceRange);
  if (status_ != kPureCdn && status_ != kPureP2P) {
    cycle_.AddWasteBytes(Clamp32(body.length), kSourceRange);
    ZLOG(lm::kWarn, "%s status should not download, status: %d", tag_.c_str(), status_);
    return -2;
  }
  // An empty body has no last byte: the subtraction below would give an end before its own offset,
  // or wrap at offset 0.
  if (body.length == 0) return 0;
  const uint64_t end = body.offset + body.length - 1;
  const uint64_t o = response_offset_;
  // Wholly behind the send offset or past the request, for example bytes 400 to 899 when the
  // offset is 1000. That is waste, not an error.
  if (end < o || o > request_end_) {
    ZLOG(lm::kDebug, "%s response end: %llu less than send offset: %llu, drop it", tag_.c_str(),
         U(end), U(o));
    cycle_.AddWasteBytes(Clamp32(body.length), kSourceRange);
    return 0;
  }
  // A gap. The player must get its bytes in order and this road has nowhere to keep later ones, so
  // the task ends instead of sending a hole.
  if (body.offset > o) {
    ZLOG(lm::kError, "%s http response offset error, its offset: %llu, bigger than send offset: %llu",
         tag_.c_str(), U(body.offset), U(o));
    cycle_.AddWasteBytes(Clamp32(body.length), kSourceRange);
    Close(kGuruDownPeerOffset);
    return -1;
  }
  // Overlap at the front is cut off. A body at 900 with 300 bytes and a send offset of 1000 gives
  // skip 100, end 1199 and want 200, if the request reaches that far. The earlier checks ensure
  // that neither this nor want can wrap.
  const uint64_t skip = o - body.offset;
  if (skip != 0) cycle_.AddWasteBytes(Clamp32(skip), kSourceRange);
  if (!writer_.has_player()) {
    Close(kGuruDownWriteError);
    return -1;
  }
  const uint64_t last = std::min(request_end_, end);
  const uint64_t want = last - o + 1;
  ZLOG(lm::kDebug, "%s send player body offset: %llu, size: %zu", tag_.c_str(), U(o),
       static_cast<size_t>(want));
  const PlayerWriter::SendResult sent = SendBody(body, want);
  cycle_.AddSendBytes(sent.bytes);
  sent_bytes_ += sent.bytes;
  // A short write means the player can no longer be served in order; the unsent rest is waste.
  if (sent.bytes != want) {
    ZLOG(lm::kError, "%s send responder body error: %d", tag_.c_str(), -1);
    cycle_.AddWasteBytes(Clamp32(want - sent.bytes), kSourceRange);
    Close(kGuruDownWriteError);
    return -1;
  }
  // The player may take the last byte before the source reports its end.
  if (sent.ended) {
    AllPiecesSent();
    return 0;
  }
  if (writer_.has_player()) {
    const uint64_t pending = writer_.PendingBytes();  // a sum: once per body
    // Called here just for the case above the limit, where it suspends the task. OnP2PEnd runs the
    // full check between ranges.
    if (pending > send_buffer_limit_) CheckQueued(pending);
  }
  return 0;
}

// Gives each chunk from first to last, both included, a staggered expiry, as they are expected one
// after another. With now 10000, cost 300 and redundancy 200, chunks 10 to 12 expire at 10500,
// 11000 and 11500. Existing entries are overwritten, which is why TryP2P restores earlier expiries
// afterwards.
void GuruDownTask::UpdateMissions(uint32_t first, uint32_t last) {
  const GuruDownConfig& c = *config_;
  const uint64_t cost = GetSingleChunkCost();
  const uint64_t redundancy = Pos(segment_mode_ ? c.pure_dl_chunk_delay_time : c.chunk_delay_time);
  const uint64_t now = Now();
  ZLOG(lm::kDebug, "%s estimate single chunk cost: %u, redundancy time: %zu, per chunk expire time: %u",
       tag_.c_str(), static_cast<uint32_t>(cost), static_cast<size_t>(redundancy),
       static_cast<uint32_t>(cost + redundancy));
  // The counter is 64-bit because last may be UINT32_MAX, which a 32-bit counter could never
  // exceed.
  for (uint64_t i = first; i <= last; ++i) {
    const uint64_t expiry = now + (i - first + 1) * (cost + redundancy);
    auto it = missions_.find(static_cast<uint32_t>(i));
    if (it != missions_.end()) {
      if (c.verbose_log) {
        ZLOG(lm::kDebug, "%s update mission chunk: %u, update expire timestamp %llu -> %llu",
             tag_.c_str(), static_cast<uint32_t>(i), U(it->second), U(expiry));
      }
      it->second = expiry;
    } else {
      if (c.verbose_log) {
        ZLOG(lm::kDebug, "%s insert mission chunk: %u, expire timestamp: %llu", tag_.c_str(),
             static_cast<uint32_t>(i), U(expiry));
      }
      missions_.emplace(static_cast<uint32_t>(i), expiry);
    }
  }
}

// Finds the overdue chunks the CDN should fetch and returns them as one byte range, ends included.
// The scan goes by index from the lowest mission and stops at the first that is not due, at a gap,
// or at max_count. With 1000-byte chunks, 3, 4 and 6 overdue, and a send offset of 3500, the range
// is 3500 to 4999.
bool GuruDownTask::PatchRange(uint64_t* start, uint64_t* end) {
  if (chunk_size_ == 0 || missions_.empty()) return false;
  const uint64_t now = Now();
  // The configured number is an extra on top of the first chunk: a value of 2 allows three.
  const uint64_t max_count = Pos(config_->replenish_chunk_size) + 1;
  uint32_t first = 0;
  uint32_t last = 0;
  uint64_t count = 0;
  for (const auto& [index, expiry] : missions_) {
    if (expiry > now || count >= max_count || (count != 0 && index != last + 1)) break;
    if (count == 0) first = index;
    last = index;
    ++count;
  }
  if (count == 0) return false;
  // Renews the expiry of the chosen chunks, so the next call does not pick them again while the
  // CDN is still fetching them.
  UpdateMissions(first, last);
  *start = std::max<uint64_t>(uint64_t{first} * chunk_size_, response_offset_);
  *end = std::min<uint64_t>(request_end_, chunk_size_ * (uint64_t{last} + 1) - 1);
  ZLOG(lm::kDebug, "%s need patch chunk index start: %u, end: %u, actual cdn request range: %llu-%llu",
       tag_.c_str(), first, last, U(*start), U(*end));
  // False when the chosen chunks lie wholly behind the send offset or past the request, leaving
  // nothing to fetch.
  return *start <= *end;
}

void GuruDownTask::CheckChunkTimeout() {
  // Restarted before the early return, so the check goes on whether or not a chunk is overdue.
  chunk_timer_.Start(std::max<uint64_t>(Pos(config_->check_replenish_time), 1));
  // Looking at the lowest index is enough, because PatchRange starts there too and gives up if
  // that one is not due.
  if (missions_.empty() || missions_.begin()->second > Now()) {
    ZLOG(lm::kDebug, "%s check no chunk timeout", tag_.c_str());
    return;
  }
  cdn_reason_ = 17;
  cdn_timer_.Start(0);
  ZLOG(lm::kDebug, "%s check have chunk timeout, index begin: %u, request cdn to replenish.",
       tag_.c_str(), missions_.begin()->first);
}

// Callers must ensure data_offset <= response_offset_ <= last, or the unsigned differences wrap. A
// failure is just reported with -1; closing the task is left to OnChunkBody.
int GuruDownTask::SendChunkData(const std::string& data, uint64_t data_offset, uint64_t last) {
  // data covers data_offset..; bytes from response_offset_ to last are written.
  const uint64_t want = last - response_offset_ + 1;
  ZLOG(lm::kDebug, "%s send player body offset: %llu, size: %zu", tag_.c_str(), U(response_offset_),
       static_cast<size_t>(want));
  if (!writer_.has_player()) return -1;
  PlayerWriter::SendResult sent = writer_.Send(
      &response_offset_, request_end_, want, true,
      [&data, data_offset](std::string* out, uint64_t offset, uint64_t n) -> uint64_t {
        // The writer asks by absolute file offset, which is turned into a position in data here;
        // returning 0 says there are no more bytes.
        const uint64_t from = offset - data_offset;
        if (from >= data.size()) return 0;
        n = std::min<uint64_t>(n, data.size() - from);
        out->assign(data, static_cast<size_t>(from), static_cast<size_t>(n));
        return n;
      });
  cycle_.AddSendBytes(sent.bytes);
  sent_bytes_ += sent.bytes;
  if (sent.bytes != want) {
    ZLOG(lm::kError, "%s send responder body error: %d", tag_.c_str(), -1);
    cycle_.AddWasteBytes(Clamp32(want - sent.bytes), kSourceChunk);
    return -1;
  }
  // Sets the status to kAllPieces, which also stops the loop in SendCachedChunks.
  if (sent.ended) AllPiecesSent();
  return 0;
}

void GuruDownTask::ClearChunkCache() {
  for (const auto& [index, data] : chunk_cache_) {
    cycle_.AddWasteBytes(Clamp32(data.size()), kSourceChunk);
  }
  chunk_cache_.clear();
  chunk_cache_bytes_ = 0;
}

// Sends cached chunks as long as they join on to the send offset. With 1000-byte chunks, an offset
// of 5000 and 5, 6 and 8 cached, it sends 5 and 6 and puts 8 back to wait for 7. Returns -1 only
// when a write fails.
int GuruDownTask::SendCachedChunks() {
  while (!chunk_cache_.empty() && status_ != kAllPieces && status_ != kClosed) {
    auto it = chunk_cache_.begin();
    const uint32_t index = it->first;
    std::string data = std::move(it->second);
    chunk_cache_.erase(it);
    chunk_cache_bytes_ -= std::min<uint64_t>(chunk_cache_bytes_, data.size());
    const uint64_t c = uint64_t{index} * chunk_size_;
    // The subtraction relies on cached chunks not being empty; OnChunkBody turns empty ones away
    // before caching.
    if (c + data.size() - 1 < response_offset_) {
      ZLOG(lm::kDebug, "%s chunk: %u have send, drop it", tag_.c_str(), index);
      cycle_.AddWasteBytes(Clamp32(data.size()), kSourceChunk);
      continue;
    }
    if (c > response_offset_) {
      ZLOG(lm::kDebug, "%s first cache chunk index: %u, need offset: %llu, send it later",
           tag_.c_str(), index, U(response_offset_));
      // The entry was taken out above, so both the byte count and the map have to be restored.
      chunk_cache_bytes_ += data.size();
      chunk_cache_.emplace(index, std::move(data));
      return 0;
    }
    if (c < response_offset_) {
      const uint64_t d = response_offset_ - c;
      ZLOG(lm::kDebug, "%s send cache chunk: %u, valid data offset: %u", tag_.c_str(), index,
           static_cast<uint32_t>(d));
      cycle_.AddWasteBytes(Clamp32(d), kSourceChunk);
    } else {
      ZLOG(lm::kDebug, "%s send cache chunk: %u", tag_.c_str(), index);
    }
    const uint64_t last = std::min(request_end_, c + data.size() - 1);
    if (SendChunkData(data, c, last) != 0) return -1;
    missions_.erase(index);
  }
  return 0;
}

// Sorts a chunk by its place against the send offset: behind it is waste, ahead of it is cached,
// and across it is sent at once. data may be shortened or moved from, so the caller must not count
// on its content afterwards.
int GuruDownTask::OnChunkBody(uint32_t index, std::string& data) {
  ZLOG(lm::kInfo, "%s OnChunkBody recv chunk_index: %u, body size: %zu", tag_.c_str(), index,
       data.size());
  const GuruDownConfig& c = *config_;
  auto m = missions_.find(index);
  if (m != missions_.end()) {
    if (c.verbose_log) ZLOG(lm::kDebug, "%s delete mission unfinished index: %u", tag_.c_str(), index);
    // The mission ends on arrival, before the chunk is judged, so the CDN is not asked for a chunk
    // that came but was of no use. The full-cache case below puts it back.
    missions_.erase(m);
  }
  last_p2p_error_ = 0;
  period_p2p_bytes_ += data.size();
  speed_p2p_bytes_ += data.size();
  if (task_info_) task_info_->AddDownloadBytes(data.size(), kSourceChunk);
  if (status_ != kPureP2P || chunk_size_ == 0 || data.empty()) {
    ZLOG(lm::kDebug, "%s not p2p download status, ignore it", tag_.c_str());
    cycle_.AddWasteBytes(Clamp32(data.size()), kSourceChunk);
    return 0;
  }
  const uint64_t start = uint64_t{index} * chunk_size_;
  if (start > request_end_) {
    ZLOG(lm::kDebug, "%s chunk_index: %u beyond the request, record p2p waste bytes", tag_.c_str(), index);
    cycle_.AddWasteBytes(Clamp32(data.size()), kSourceChunk);
    return 0;
  }
  // The chunk holding the request's last byte is cut there. With request_end_ 2499 and 1000-byte
  // chunks, index 2 keeps 500 bytes. A remainder of 0, as with 2999, means the whole chunk is
  // wanted.
  if (index == request_end_ / chunk_size_) {
    uint64_t n = (request_end_ + 1) % chunk_size_;
    if (n == 0) n = chunk_size_;
    if (data.size() > n) {
      const uint64_t cut = data.size() - n;
      ZLOG(lm::kDebug,
           "%s last chunk index: %u, size: %llu, effective size: %u waste size: %llu, record p2p "
           "waste bytes.",
           tag_.c_str(), index, U(data.size()), static_cast<uint32_t>(n), U(cut));
      cycle_.AddWasteBytes(Clamp32(cut), kSourceChunk);
      data.resize(static_cast<size_t>(n));
    }
  }
  const uint64_t o = response_offset_;
  const uint64_t chunk_end = start + data.size() - 1;
  if (chunk_end < o) {
    ZLOG(lm::kDebug, "%s chunk_index: %u had send player, record p2p waste bytes", tag_.c_str(), index);
    cycle_.AddWasteBytes(Clamp32(data.size()), kSourceChunk);
    return 0;
  }
  if (start > o) {
    ZLOG(lm::kDebug, "%s p2p recv disorder chunk: %u, save it to cache", tag_.c_str(), index);
    if (chunk_cache_.count(index) != 0) {
      ZLOG(lm::kDebug, "%s chunk_index: %u had exist, record p2p waste bytes", tag_.c_str(), index);
      cycle_.AddWasteBytes(Clamp32(data.size()), kSourceChunk);
      return 0;
    }
    // The cache holds at most one run; a chunk beyond it is dropped and left
    // to the CDN at once.
    const uint64_t cap = std::max<uint64_t>(Pos(c.p2p_range_length), 1) + chunk_size_;
    if (chunk_cache_bytes_ + data.size() > cap) {
      ZLOG(lm::kWarn, "%s chunk cache full, drop chunk: %u", tag_.c_str(), index);
      cycle_.AddWasteBytes(Clamp32(data.size()), kSourceChunk);
      // An expiry equal to the current time already counts as overdue in PatchRange, which skips
      // just those later than now.
      missions_[index] = Now();
      return 0;
    }
    chunk_cache_bytes_ += data.size();
    chunk_cache_.emplace(index, std::move(data));
    return 0;
  }
  if (start < o) {
    ZLOG(lm::kDebug, "%s part of chunk data had send player, record waste size: %llu", tag_.c_str(),
         U(o - start));
    cycle_.AddWasteBytes(Clamp32(o - start), kSourceChunk);
  }
  if (SendChunkData(data, start, std::min(request_end_, chunk_end)) != 0) {
    Close(kGuruDownWriteError);
    return -1;
  }
  // Sending this chunk moved the send offset, so chunks cached behind a gap may now be next in
  // line.
  if (SendCachedChunks() != 0) {
    Close(kGuruDownWriteError);
    return -1;
  }
  return 0;
}

void GuruDownTask::OnChunkTaskError(int32_t code) {
  ZLOG(lm::kError, "%s OnChunkTaskError:%d", tag_.c_str(), code);
  OnP2PError(code, -1);
}

void GuruDownTask::OnRangeTaskError(int code) {
  ZLOG(lm::kError, "%s OnRangeTaskError:%d", tag_.c_str(), code);
  OnP2PError(code, -2);
}

// failure_code: the source's own code for "no peer could serve".
void GuruDownTask::OnP2PError(int code, int failure_code) {
  ZLOG(lm::kDebug, "%s delete p2p", tag_.c_str());
  // Done before the status test, so a failed source is released even if the task has already
  // finished.
  DeleteP2P();
  if (status_ == kAllPieces || status_ == kClosed) {
    ZLOG(lm::kDebug, "%s status is closed, ignore it", tag_.c_str());
    return;
  }
  const GuruDownConfig& c = *config_;
  if (c.p2p_error_set.count(code) != 0) {
    ZLOG(lm::kInfo, "%s error code:%d in p2p_error_set, forbid p2p", tag_.c_str(), code);
    p2p_forbidden_ = true;
  }
  last_p2p_error_ = code;
  if (task_info_) task_info_->SetInfoNumber("perr", static_cast<uint64_t>(static_cast<int64_t>(code)));
  // The player is cut off just when nothing is left to serve it: no CDN peer and no CDN attempt
  // waiting on its timer. A pending attempt still gets its chance.
  if (p2p_support_ && status_ == kPureCdn && !cdn_.has_peer() && !cdn_timer_.IsActive()) {
    ZLOG(lm::kError, "%s cdn and p2p both unavailable, disconnect player", tag_.c_str());
    Close(kGuruDownCdnFailed);
    return;
  }
  ++p2p_fail_count_;
  uint64_t delay = Pos(c.create_drip_interval);
  // With an interval of 2000 ms the third failure waits 6000 ms in grow mode and 2000 ms
  // otherwise.
  if (c.create_p2p_grow_mode) delay *= p2p_fail_count_;
  RetryP2PAfter(delay);
  ZLOG(lm::kDebug, "%s p2p fail count: %zu, create p2p grow mode: %s, delay %zu ms retry p2p",
       tag_.c_str(), static_cast<size_t>(p2p_fail_count_), c.create_p2p_grow_mode ? "true" : "false",
       static_cast<size_t>(delay));
  // The same number can mean different things by source: -2 gives reason 6 from a range source but
  // 8 from a chunk source, whose own code is -1.
  cdn_reason_ = code == failure_code ? 6 : 8;
  // If the CDN was already downloading, it just carries on; the hand-over is needed only when P2P
  // was the active road.
  if (status_ == kPureP2P) {
    missions_.clear();
    speed_timer_.Stop();
    chunk_timer_.Stop();
    cdn_timer_.Start(0);
    status_ = kPureCdn;
    ZLOG(lm::kDebug, "%s status turn to PureCDN, begin use cdn download", tag_.c_str());
  }
}

// May be reached from a body and again from the source's end notice; the status test makes the
// second call harmless. The new status is also what makes later answers get ignored.
void GuruDownTask::AllPiecesSent() {
  if (status_ == kAllPieces || status_ == kClosed) return;
  ZLOG(lm::kInfo, "%s all pieces had receive", tag_.c_str());
  StopTimers();
  status_ = kAllPieces;
  response_ended_ = true;
}

void GuruDownTask::TakeDecodeCounts() {
  if (!UsesChunkTask()) return;
  AddDecodeCounts(chunk_task_.get(), PeerSourceKindFor(kPeerModes, p2p_mode_), &decode_normal_,
                  &decode_extra_);
}

// The source reports the end of one run or range, not of the whole response, so this either starts
// the next one or finishes the task.
void GuruDownTask::OnP2PEnd() {
  ZLOG(lm::kInfo, "%s OnP2PEnd", tag_.c_str());
  if (status_ == kAllPieces || status_ == kClosed) {
    ZLOG(lm::kDebug, "%s status is closed, ignore it", tag_.c_str());
    return;
  }
  TakeDecodeCounts();
  // request_end_ is the last byte wanted, not one past it, so equal offsets mean one byte is still
  // to be sent.
  if (request_end_ >= response_offset_) {
    // The checks keep running into the next run (see TryP2P).
    CheckSendBuffer();
    // Read after CheckSendBuffer, which can suspend or resume the task. While the player's queue
    // is over the limit no new run is asked for.
    if (!suspended_) {
      p2p_timer_.Start(0);
    } else {
      ZLOG(lm::kInfo, "%s task suspend, status: %d, stop request drip.", tag_.c_str(), status_);
    }
    return;
  }
  speed_timer_.Stop();
  chunk_timer_.Stop();
  cdn_.Retire();
  AllPiecesSent();
}

}  // namespace zq
