// Answers of the seekable task's peer sources: readiness, chunk and range
// bodies for the player, errors and ends.
#include "quendix/src/core/proxy/guru/guru_play_task.h"

#include <algorithm>

#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/config/guru_play_config.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/swarm/chunk_task.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/http/range_task.h"
#include "quendix/src/core/proxy/guru/guru_play_helpers.h"
#include "quendix/src/core/proxy/proxy_stats_task_info.h"
#include "quendix/src/core/stats/stats_cycle.h"

namespace zq {
namespace {

using guru_play::ChunkStatus;
using guru_play::LoggedValue;
using guru_play::kChunkIdle;
using guru_play::kChunkRequesting;
using guru_play::kIpv6;
using guru_play::kPeerTypeChunk;
using guru_play::kPeerTypeEdge;
using play::U;

}  // namespace

// Takes the source's sizes before any chunk arrives. A return of -1 means OnDripError has already
// run and the source is closed or on its way out, so the caller must not go on with it; 0 accepts
// the source.
int GuruPlayTask::OnChunkReady(uint64_t file_size, uint32_t chunk_size) {
  if (chunk_size == 0) {
    // A source without a chunk size cannot place any chunk.
    ZLOG(lm::kError, "%s ==OnReady== ChunkSize 0, set drip error.", tag_.c_str());
    OnDripError(-13);
    return -1;
  }
  // Rounds up so that a short last chunk counts too: 2500 bytes in chunks of 1000 give (2500 +
  // 999) / 1000 = 3.
  chunk_count_ = (file_size + chunk_size - 1) / chunk_size;
  ZLOG(lm::kInfo, "%s ==OnReady== FileSize:%llu ChunkSize:%llu TotalChunks:%llu", tag_.c_str(),
       U(file_size), U(chunk_size), U(chunk_count_));
  UpdateP2PReadyTime();
  p2p_file_size_ = file_size;
  // A file_size_ of 0 means the size is not known yet, so any size from the source passes.
  if (file_size_ != 0 && file_size != file_size_) {
    ZLOG(lm::kDebug, "%s drip file size != file size, set drip error.", tag_.c_str());
    // The zero is a mark, not a value: EventInfoReport skips zero entries but tests whether key 11
    // is present, and then reports "psize". Erasing the key instead would lose that.
    report_numbers_[11] = 0;
    OnDripError(-13);
    return -1;
  }
  stats_task_info_->SetInfoNumber("perr", 0);
  chunk_size_ = chunk_size;
  return 0;
}

// Passes one chunk to the player if it starts exactly at response_offset_. Returns 0 when the
// chunk was used or quietly dropped, and -1 when it was out of order and OnDripError has run.
int GuruPlayTask::OnChunkBody(uint32_t index, std::string& data) {
  if (status_ != 2) {
    ZLOG(lm::kInfo, "%s OnChunkBody,status_:%d,data_size:%llu", tag_.c_str(), status_,
         U(data.size()));
    return 0;
  }
  // A responder whose head is not out, or whose response has moved on, takes no body. These bytes
  // are dropped before any counter sees them.
  if (responder_ != nullptr && responder_->state() != http::Responder::kHeadSent) {
    ZLOG(lm::kInfo, "%s OnChunkBody,responder_:%p,responder_'s status:%d,data_size:%llu",
         tag_.c_str(), static_cast<void*>(responder_), static_cast<int>(responder_->state()),
         U(data.size()));
    return 0;
  }
  // Counted before the order check, so a chunk that is then thrown away still shows up as
  // downloaded.
  uint64_t length = data.size();
  tick_peer_bytes_ += length;
  p2p_session_bytes_ += length;
  request_received_bytes_ += length;
  stats_task_info_->AddDownloadBytes(length, kPeerTypeChunk);
  // With chunks of 1000 bytes, index 3 is accepted only while response_offset_ is 3000. The index
  // is widened first so that the product is not cut to 32 bits in large files.
  if (response_offset_ != uint64_t{index} * chunk_size_) {
    ZLOG(lm::kInfo, "%s OnChunkBody chunk_index: %u is disorder chunk,record drip waste bytes",
         tag_.c_str(), index);
    cycle_->AddWasteBytes(static_cast<uint32_t>(length), kPeerTypeChunk);
    OnDripError(kP2PChunkDisorder);
    return -1;
  }
  // The end is inclusive, hence the + 1: with an end of 2499 and an offset of 2000, 500 bytes are
  // left, and a chunk of 1000 is cut by 500.
  const uint64_t remaining = RequestEnd() - response_offset_ + 1;
  if (length > remaining) {
    const uint64_t cut = length - remaining;
    // The whole chunk is kept, not just the part past the range, and the cut is then not booked as
    // waste.
    if (cfg().enable_cache_partial_chunk) cache_chunk_.emplace(index, data);
    ZLOG(lm::kInfo,
         "%s OnChunkBody chunk_index: %u is last chunk, waste %llu bytes,record drip waste bytes",
         tag_.c_str(), index, U(cut));
    if (!cfg().enable_cache_partial_chunk)
      cycle_->AddWasteBytes(static_cast<uint32_t>(cut), kPeerTypeChunk);
    // Only the tick counter gives the cut back; the session and request totals keep the full chunk
    // length.
    tick_peer_bytes_ -= cut;
    length = remaining;
  }
  ZLOG(lm::kInfo, "%s OnChunkBody chunk index: %u,body size:%llu offset: %llu to player.",
       tag_.c_str(), index, U(length), U(response_offset_));
  response_offset_ += length;
  tick_sent_bytes_ += length;
  cycle_->AddSendBytes(length);
  WriteToPlayer(data.data(), static_cast<size_t>(length));
  // response_offset_ is the next byte to send, so the range is complete only once it lies past the
  // inclusive end.
  if (response_offset_ > RequestEnd()) {
    ZLOG(lm::kInfo, "%s OnChunkBody all download finished, range end:%llu,response offset:%llu ",
         tag_.c_str(), U(RequestEnd()), U(response_offset_));
    EndResponse();
  }
  return 0;
}

// Adds the chunk source's decode counts to the two counters that EventInfoReport sends and zeroes.
// It runs both at the end of a chunk request and just before the report.
void GuruPlayTask::TakeDecodeCounts() {
  AddDecodeCounts(skj_.get(), PeerSourceKindFor(kPeerModes, p2p_mode_), &decode_success_count_,
                  &decode_failure_count_);
}

void GuruPlayTask::OnChunkDone() {
  ZLOG(lm::kInfo, "%s p2p end.", tag_.c_str());
  // Only mode 0 takes the speed from the source when it is done; in other modes p2p_speed_ stays
  // as it was.
  if (calc_p2p_speed_mode_ == 0 && skj_) p2p_speed_ = skj_->GetRecvSpeed();
  if (p2p_speed_timer_.IsActive()) {
    ZLOG(lm::kDebug, "%s stop check drip speed. ", tag_.c_str());
    p2p_speed_timer_.Stop();
  }
  TakeDecodeCounts();
  if (response_offset_ > RequestEnd()) {
    ZLOG(lm::kDebug, "%s all download finished, range end:%llu, response offset:%llu ",
         tag_.c_str(), U(RequestEnd()), U(response_offset_));
    // The close waits for a loop turn, outside the source's own callback. Start stops this timer,
    // so a request that follows at once can still use the ready source.
    p2p_close_timer_.Start(0);
    return;
  }
  ContinueP2P("", "p2p");
}

void GuruPlayTask::OnDripError(int code) {
  ZLOG(lm::kError, "%s OnChunkTaskError:%d", tag_.c_str(), code);
  // Status 3 is set by ClearTask: the request is over, so the source is closed without counting an
  // error or going back to the CDN.
  if (status_ == 3) {
    ZLOG(lm::kError, "%s OnDripError(), abnormal status", tag_.c_str());
    p2p_speed_ = 0;
    CloseP2PTask(kP2PAbandoned);
    return;
  }
  CountP2PError(code, "drip");
  // Only -1 and -10 have reasons of their own; the -13 from OnChunkReady, for example, becomes
  // reason 8.
  const int reason = code == -1 ? 6 : code == -10 ? 17 : 8;
  AddReason(reason, cdn_range_length_);
  switch_reason_ = reason;
  // The source's status has to be read before DropFailedP2P closes it. Unlike OnDuzError, this
  // leaves p2p_error_count_ as counted.
  if (skj_ &&
      (ChunkStatus(skj_.get()) == kChunkIdle || ChunkStatus(skj_.get()) == kChunkRequesting)) {
    speed_check_count_ = 0;
    http_request_count_ = 0;
  }
  DropFailedP2P(code, "OnDripError");
  if (running_state_ != 1 || status_ < 1) return;
  ResumeCdnAfterP2PError();
}

// Common end of both error paths. The speed is zeroed and its timer stopped so that no later check
// judges a source that is gone.
void GuruPlayTask::DropFailedP2P(int code, const char* where) {
  p2p_speed_ = 0;
  CloseP2PTask(code);
  p2p_speed_timer_.Stop();
  ZLOG(lm::kDebug, "%s %s, peer http:%p, idle:%d", tag_.c_str(), where,
       static_cast<const void*>(cdn_.peer()), cdn_.IsIdle() ? 1 : 0);
}

void GuruPlayTask::ResumeCdnAfterP2PError() {
  // A peer that is busy is left alone, since it is already fetching; only an idle one is asked
  // again.
  if (cdn_.has_peer() && cdn_.IsIdle()) {
    ZLOG(lm::kDebug, "%s peer http is idle, try request http.", tag_.c_str());
    OnTryCdn();
  }
  // Tested afresh rather than as an else, so that the state OnTryCdn leaves behind counts. Without
  // a peer the timer makes the next attempt on a later turn.
  if (!cdn_.has_peer() && !closed_) {
    ZLOG(lm::kInfo, "%s peer http is null, start cdn_try_timer_", tag_.c_str());
    cdn_try_timer_.Start(0);
  }
}

void GuruPlayTask::OnDuzReady() {
  UpdateP2PReadyTime();
  if (stats_task_info_) stats_task_info_->SetInfoNumber("perr", 0);
}

// Checks the range source's size against the known one. The error code is returned after
// OnDuzError has already dropped the source.
int GuruPlayTask::OnDuzHead(const RangeHead& head) {
  for (const auto& [name, value] : head.headers) {
    ZLOG(lm::kInfo, "OnDUZHead: [%s: %s]", name.c_str(), LoggedValue(name, value).c_str());
  }
  p2p_file_size_ = head.file_size;
  if (file_size_ != 0 && p2p_file_size_ != file_size_) {
    ZLOG(lm::kError, "%s, GuruPlayTask::OnDuzHead, p2p_file_size_:%llu, file_size_:%llu",
         tag_.c_str(), U(p2p_file_size_), U(file_size_));
    report_numbers_[11] = 0;
    OnDuzError(kP2POtherSize);
    return kP2POtherSize;
  }
  return 0;
}

// Range counterpart of OnChunkBody: the body names its own offset, which must equal
// response_offset_. It never ends the response; OnDuzDone does that.
int GuruPlayTask::OnDuzBody(const RangeBody& body) {
  ZLOG(lm::kInfo, "%s, OnRangeBody body size:%llu recv range body:[%llu, %llu]", tag_.c_str(),
       U(body.length), U(body.offset), U(body.offset + body.length - 1));
  if (status_ != 2) {
    ZLOG(lm::kInfo, "%s OnDuzBody status_:%d,data_size:%llu", tag_.c_str(), status_,
         U(body.length));
    return 0;
  }
  if (responder_ != nullptr && responder_->state() != http::Responder::kHeadSent) {
    ZLOG(lm::kInfo, "%s OnDuzBody,responder_:%p,responder_'s status:%d,data_size:%llu",
         tag_.c_str(), static_cast<void*>(responder_), static_cast<int>(responder_->state()),
         U(body.length));
    return 0;
  }
  request_received_bytes_ += body.length;
  stats_task_info_->AddDownloadBytes(body.length, kPeerTypeEdge);
  if (body.offset != response_offset_) {
    cycle_->AddWasteBytes(static_cast<uint32_t>(body.length), kPeerTypeEdge);
    ZLOG(lm::kInfo, "%s receive body offset:%llu != response offset:%llu", tag_.c_str(),
         U(body.offset), U(response_offset_));
    // The source is released here, inside its own callback: it is kept until
    // the next loop turn.
    OnDuzError(kP2PBadOffset);
    return kP2PBadOffset;
  }
  // Bytes past the end are left out: at offset 900 with an end of 999, a body of 300 sends 100.
  // The request and download totals above have already taken all 300.
  const uint64_t length = std::min<uint64_t>(body.length, RequestEnd() - response_offset_ + 1);
  if (cfg().task_verbose_log) {
    ZLOG(lm::kDebug, "%s send bytes: %llu offset: %llu to player.", tag_.c_str(), U(length),
         U(response_offset_));
  }
  response_offset_ += length;
  tick_peer_bytes_ += length;
  p2p_session_bytes_ += length;
  tick_sent_bytes_ += length;
  // The IPv6 bytes are a part of tick_peer_bytes_, not an addition to it.
  if (body.ip_family == kIpv6) tick_peer6_bytes_ += length;
  WriteToPlayer(body.data, static_cast<size_t>(length));
  cycle_->AddSendBytes(length);
  return 0;
}

void GuruPlayTask::OnDuzDone() {
  ZLOG(lm::kInfo, "%s OnDuzDone end.", tag_.c_str());
  // With no open response to feed, neither the speed nor the next request matters.
  if (responder_ != nullptr && responder_->state() != http::Responder::kHeadSent) return;
  if (calc_p2p_speed_mode_ == 0 && duz_) p2p_speed_ = duz_->GetSpeed();
  if (p2p_speed_timer_.IsActive()) {
    ZLOG(lm::kDebug, "%s OnDuzDone, stop check duz speed. ", tag_.c_str());
    p2p_speed_timer_.Stop();
  }
  if (response_offset_ > RequestEnd()) {
    ZLOG(lm::kDebug, "%s OnDuzDone, all download finished, range end:%llu, response offset:%llu ",
         tag_.c_str(), U(RequestEnd()), U(response_offset_));
    EndResponse();
    return;
  }
  ContinueP2P("OnDuzDone ", "duz");
}

// CheckSendBuffer comes first because the checks after it must see the mode and the closed state
// as it leaves them. The next request goes through a timer, not from inside the source's callback.
void GuruPlayTask::ContinueP2P(const char* where, const char* source) {
  CheckSendBuffer();
  if (closed_) return;
  if (mode_ != kSuspend) {
    p2p_try_timer_.Start(0);
  } else {
    ZLOG(lm::kInfo, "%s %stask suspend, status: %d stop request %s", tag_.c_str(), where, status_, source);
  }
}

void GuruPlayTask::CountP2PError(int code, const char* source) {
  peer_error_ = true;
  // Negative codes are sign-extended, so -13 is stored as 18446744073709551603 and reads as -13
  // again when taken as signed.
  if (stats_task_info_)
    stats_task_info_->SetInfoNumber("perr", static_cast<uint64_t>(static_cast<int64_t>(code)));
  ++p2p_error_count_;
  ++p2p_error_report_count_;
  ZLOG(lm::kDebug, "%s %s fail count: %zu", tag_.c_str(), source, static_cast<size_t>(p2p_error_count_));
}

void GuruPlayTask::OnDuzError(int code) {
  ZLOG(lm::kError, "%s OnRangeTaskError:%d", tag_.c_str(), code);
  if (duz_) ZLOG(lm::kWarn, "%s duz status:%d", tag_.c_str(), duz_->status_);
  CountP2PError(code, "duz");
  const int reason = code == -2 ? 6 : 8;
  AddReason(reason, cdn_range_length_);
  switch_reason_ = reason;
  // This runs after CountP2PError on purpose: for a source in these states, the failure just
  // counted is wiped as well. p2p_error_report_count_ still keeps it for the report.
  if (duz_ && (duz_->status_ == kChunkIdle || duz_->status_ == kChunkRequesting)) {
    p2p_error_count_ = 0;
    http_request_count_ = 0;
  }
  DropFailedP2P(code, "OnDuzError");
  // Status 3 is tested only here, so an error after the request's end is still counted, but the
  // CDN is not started again.
  if (running_state_ != 1 || status_ == 3 || status_ < 1) return;
  ResumeCdnAfterP2PError();
}

}  // namespace zq
