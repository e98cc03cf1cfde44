/*
 * Serves one player request from CDN ranges and peer chunks at the same time. Start resets the
 * per-request state and starts the sources; TryCdn then cuts ranges from a shared allocation
 * offset, and OnCdnHeader, OnCdnBody, OnCdnDone and OnCdnError handle what comes back. Bodies are
 * parked in the buffer by offset, and SendData moves the ordered part to the player. The response
 * head must go out before data, and it needs the file size. Bytes held for a slow player are
 * measured against a limit that suspends and resumes the work.
 */
#include "quendix/src/core/proxy/guru/guru_mix_task.h"

#include <strings.h>

#include <algorithm>
#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/mixed_buffer.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/config_manager.h"
#include "quendix/src/core/config/guru_mix_config.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/proxy/guru/guru_down_period.h"
#include "quendix/src/core/proxy/http_status.h"
#include "quendix/src/core/proxy/media_info.h"
#include "quendix/src/core/proxy/play/buffered_body_log.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/proxy_stats_task_info.h"
#include "quendix/src/core/proxy/task_factory.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {
namespace {

using play::U;

}  // namespace

// Settings() dereferences config_, so it is loaded here already, before Start loads it again for
// the request.
GuruMixTask::GuruMixTask(const TaskArgs& args)
    : GuruTaskShell(args, TaskKind::kGuruMix, NumberedTag<GuruMixTask>("GMT"), kTaskType,
                    GuruTaskCodes{0, -1, -7, -16, -17, kClosed, "GuruMixTask"}, true) {
  config_ = context_->config_manager_->GetGuruMixConfig(domain_, false);
  ZLOG(lm::kInfo, "%s CREATE ", tag_.c_str());
}

// Shutdown runs here rather than in the base destructor because the overrides and buffer_ of this
// class still exist at this point.
GuruMixTask::~GuruMixTask() { Shutdown(); }

GuruShellSettings GuruMixTask::Settings() const { return GuruShellSettings::Of(*config_); }

// Prepares the task for one request, possibly after an earlier one. The order matters: the buffer
// exists before the player is attached, the range is checked before allocation starts at it, and
// the sources come last.
void GuruMixTask::Start(TaskRequest&& start, const MediaInfo& media) {
  http::Request request = TakeRequest(&start);
  config_ = context_->config_manager_->GetGuruMixConfig(domain_, false);
  const GuruMixConfig& c = *config_;
  trace_tag_ = media.cdn_trace_tag;
  KeepTls(c.enable_force_http_url);
  buffer_ = std::make_unique<MixedBuffer>(&context_->block_pool_, c.buffer_type == 1 ? 1 : 0, tag_);
  // CDN bodies and chunks are both parked by offset.
  buffer_->offset_mode_ = true;
  // A peer source kept open from an earlier request has already told its chunk size, and the new
  // buffer must learn it before chunks arrive.
  if (chunk_size_ != 0) buffer_->SetChunkSize(static_cast<uint32_t>(chunk_size_));
  ZLOG(lm::kDebug, c.buffer_type == 1 ? "%s use link buffer" : "%s use string buffer",
       tag_.c_str());
  ReplaceRunningRequest();
  ApplyRequest(std::move(request));
  ApplyP2PMode();
  StartRecords();
  AttachPlayer(start.responder);
  if (start.responder != nullptr) {
    // The connection may hold as much as the task does: with no bound the
    // writer waited for an empty queue after every read-sized piece, so the
    // player's socket ran dry between pieces.
    writer_.set_bound(static_cast<uint64_t>(std::max<int64_t>(c.resume_threshold, 1)));
  }
  if (!CheckRequestRange()) return;
  // A suffix request has no start until the file size is known; SendResponseHead sets the range
  // then.
  if (!suffix_pending_) buffer_->SetRange(request_start_, request_end_);
  if (file_size_ != 0) buffer_->SetFileSize(file_size_);
  ResetForRequest();
  // With the size known from earlier, the player gets its head before a source has answered.
  if (file_size_ != 0 && SendResponseHead() != 0) return;
  StartSources(static_cast<uint64_t>(std::max<int64_t>(c.rate_update_interval, 1)));
}

// Puts allocation back to the start of the request and forgets hole ownership. UINT64_MAX stands
// for no failed hole, as it matches no real receive offset.
void GuruMixTask::ResetForRequest() {
  ResetRequestState();
  alloc_offset_ = request_start_;
  gap_owner_ = -1;
  peer_failed_gap_ = UINT64_MAX;
  decode_success_ = 0;
  decode_failure_ = 0;
}

// Fits the range to the known file size, gives it to the buffer and writes the head. Returns -1
// when the range does not fit or the head cannot be written.
int GuruMixTask::SendResponseHead() {
  const bool suffix = suffix_pending_ && suffix_length_ != 0;
  if (!FitRangeToSize()) return -1;
  // The start of a suffix is known from here on, so allocation moves there: the last 500 bytes of
  // a 2000-byte file begin at 1500.
  if (suffix) alloc_offset_ = request_start_;
  buffer_->SetRange(request_start_, request_end_);
  return WriteHead() ? 0 : -1;
}

// Moves ordered bytes from the buffer to the writer in pieces of at least one byte. Nothing goes
// out before the head or past the end of the range.
void GuruMixTask::SendData() {
  if (!writer_.has_player() || !head_sent_ || response_offset_ > request_end_) return;
  const uint64_t piece = static_cast<uint64_t>(std::max<int32_t>(config_->read_buffer_size, 1));
  if (config_->enable_buffer_full_to_send) {
    const uint64_t readable = buffer_->GetReadableSize();
    // Holds back a short piece unless it reaches the end. With pieces of 1000 and range end 4999,
    // 600 readable bytes at offset 0 wait, but 500 at offset 4500 go out, since no more will
    // follow them.
    if (response_offset_ + readable < request_end_ && readable < piece) {
      ZLOG(lm::kDebug,
           "%s buffer not enough to send, buffer size %llu KB, start offset %llu, range_end %llu",
           tag_.c_str(), U(readable / 1024), U(response_offset_), U(request_end_));
      return;
    }
  }
  // The writer gets the address of response_offset_ and moves it on; the lambda is how it pulls
  // bytes from the buffer.
  PlayerWriter::SendResult sent = writer_.Send(
      &response_offset_, request_end_, piece, false,
      [this](std::string* data, uint64_t offset, uint64_t want) {
        return buffer_->Read(*data, offset, want);
      });
  if (sent.bytes != 0) {
    cycle_.AddSendBytes(sent.bytes);
    sent_bytes_ += sent.bytes;
  }
  if (sent.ended) Complete(false);
}

void GuruMixTask::RemoveFromProxy() { proxy_->RemoveTask(this); }

// Without a player nothing is being held back, so neither suspending nor resuming applies.
void GuruMixTask::CheckSendBuffer() {
  if (!writer_.has_player()) return;
  CheckHeld(writer_.PendingBytes(), buffer_->GetBufferedSize());
}

// Compares the bytes waiting in the connection plus those parked in the buffer with
// resume_threshold, then suspends or resumes the task and tells the CDN side either way.
void GuruMixTask::CheckHeld(uint64_t queued, uint64_t parked) {
  const uint64_t pending = queued + parked;
  const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(config_->resume_threshold, 1));
  ZLOG(lm::kDebug, "%s check responder send buff size: %zu, limit: %zu", tag_.c_str(),
       static_cast<size_t>(pending), static_cast<size_t>(limit));
  const bool above = pending > limit;
  cdn_.UpdatePause(above, pending, limit);
  if (above) {
    Suspend();
    // Woken when the connection has drained below what brings the total
    // back to the limit. Bytes parked behind a hole do not drain that way,
    // so a buffer over the limit by itself keeps to the poll.
    if (parked < limit) writer_.WaitForDrain(limit - parked + 1);
    // The poll runs beside the drain wait, so a total that falls in another way is noticed too.
    drain_timer_.Start(PlayerWriter::kDrainPollMs);
  } else {
    Resume();
  }
}

// Sends first, because that changes the held bytes the check looks at. The send can also complete
// the request, hence the status test before checking again.
void GuruMixTask::OnDrained() {
  SendData();
  if (suspended_ && status_ != kClosed && status_ != kAllPieces) CheckSendBuffer();
}

// Percentage of the file once its size is known, the fixed length before that. Splitting off the
// remainder keeps it exact: 1000050 bytes at 5 percent give 10000 * 5 + 50 * 5 / 100 = 50002. The
// result is at least 1, which TryCdn needs for "length - 1".
uint64_t GuruMixTask::CdnPieceLength() const {
  const GuruMixConfig& c = *config_;
  if (file_size_ != 0 && c.cdn_range_prop > 0) {
    // 64-bit product: 5 % of a file beyond 4 GiB.
    return std::max<uint64_t>(file_size_ / 100 * static_cast<uint64_t>(c.cdn_range_prop) +
                                  file_size_ % 100 * static_cast<uint64_t>(c.cdn_range_prop) / 100,
                              1);
  }
  return static_cast<uint64_t>(std::max<int64_t>(c.cdn_range_length, 1));
}

// Asks the CDN for one range: the suffix, the hole at the receive offset, or the next new piece,
// in that order. It gives up with -4 once the retries are used up.
void GuruMixTask::TryCdn() {
  if (alloc_offset_ > request_end_ && buffer_->GetRangeGap() == 0) {
    ZLOG(lm::kDebug, "%s try cdn, request offset:%llu exceed range end:%llu", tag_.c_str(),
         U(alloc_offset_), U(request_end_));
    return;
  }
  ZLOG(lm::kInfo, "%s try cdn, status: %d", tag_.c_str(), status_);
  const GuruMixConfig& c = *config_;
  if (CdnRetriesUsedUp()) {
    Close(-4);
    return;
  }
  // One CDN range runs at a time; its end or error decides what is asked next.
  if (!cdn_.IsIdle()) {
    ZLOG(lm::kWarn, "%s last cdn not finished,,please delay to request", tag_.c_str());
    return;
  }
  // Configured headers replace the player's headers of the same name, and being written into
  // request_ they stay for later ranges.
  for (const auto& [name, value] : c.headers) request_.headers[name] = value;
  cdn_.Prepare(url_, c.cdn, std::string(), request_.headers);
  if (suffix_pending_) {
    ZLOG(lm::kInfo, "%s alloc range cdn [-%llu]", tag_.c_str(), U(suffix_length_));
    const int rc = cdn_.RequestSuffix(suffix_length_);
    if (rc != 0) RetryCdnRequest(rc);
    return;
  }
  // A hole behind the send position comes first, whoever left it: the
  // player can get nothing past it. The peers may be fetching it already.
  const uint64_t gap = buffer_->GetRangeGap();
  const uint64_t recv = buffer_->GetRecvOffset();
  const bool peers_on_gap = gap_owner_ == 1 && gap_start_ == recv && P2PInRequest();
  uint64_t start = 0;
  uint64_t end = 0;
  bool new_piece = false;
  if (gap != 0 && !peers_on_gap) {
    start = buffer_->GetRecvOffset();
    end = std::min(request_end_, start + (gap - 1));
  } else {
    // Reached with nothing left to allocate when the one remaining hole is already being fetched
    // by the peers.
    if (alloc_offset_ > request_end_) return;
    const uint64_t length = CdnPieceLength();
    start = alloc_offset_;
    end = length - 1 < request_end_ - start ? start + (length - 1) : request_end_;
    new_piece = true;
  }
  ZLOG(lm::kDebug, "%s cdn request range: %llu-%llu, status: %d", tag_.c_str(), U(start), U(end),
       status_);
  ZLOG(lm::kInfo, "%s alloc range cdn [%llu-%llu], size %llu", tag_.c_str(), U(start), U(end),
       U(end - start + 1));
  int rc = cdn_.Request(start, end);
  if (rc != 0) {
    RetryCdnRequest(rc);
    return;
  }
  // Recorded after the request was accepted. A new piece moves allocation on, while a hole is just
  // marked as the CDN's so that TryP2P leaves it alone.
  if (new_piece) {
    alloc_offset_ = end + 1;
    last_alloc_source_ = 0;
  } else {
    gap_owner_ = 0;
    gap_start_ = start;
  }
}

// Checks a range's head against the file and, for the first good one, sends the player's head.
// Returns 0 to let the body come and -1 to stop it.
int GuruMixTask::OnCdnHeader(const RangeHead& head) {
  ZLOG(lm::kDebug, "%s receive cdn header", tag_.c_str());
  answers_.LogHead(head.status_code, head.headers, file_size_);
  if (status_ == kAllPieces || status_ == kClosed) return 0;
  if (!head_sent_) cdn_head_headers_ = head.headers;
  int code = 0;
  if (head.status_code == kStatusOk || head.status_code == kStatusPartial) {
    if (head.partial && file_size_ != 0 && head.file_size != file_size_) {
      // Bytes of another file must never be mixed into this one.
      ZLOG(lm::kError, "%s receive error file size %llu from cdn, file size %llu", tag_.c_str(),
           U(head.file_size), U(file_size_));
      code = -10;
    } else if (head_sent_) {
      // Later ranges need no head of their own; the player has received one for the whole request.
      return 0;
    } else if (head.partial) {
      // When the peers reported another size before the CDN answered, the CDN's size wins and the
      // peer source is dropped.
      if (status_ == kPureCdn && p2p_file_size_ != 0 && p2p_file_size_ != head.file_size &&
          chunk_task_) {
        ZLOG(lm::kError, "%s p2p file size is different from cdn, delete p2p. p2p: %llu, cdn: %llu",
             tag_.c_str(), U(p2p_file_size_), U(head.file_size));
        DeleteP2P();
        p2p_size_mismatch_ = true;
      }
      // Stored before SendResponseHead, which needs the size to fit the range.
      file_size_ = head.file_size;
      buffer_->SetFileSize(file_size_);
      if (task_info_) task_info_->file_size_ = file_size_;
      return SendResponseHead() == 0 ? 0 : -1;
    } else {
      ZLOG(lm::kError, "%s url is disable range, return 302,  disconnect player", tag_.c_str());
      SendErrorHead(kStatusFound);
      code = -4;
    }
  } else {
    // A failing status frees the CDN and its hole. With the peers active the task stays open; on
    // the CDN alone the player gets the status and the task closes.
    cdn_.Retire();
    if (gap_owner_ == 0) gap_owner_ = -1;
    if (status_ != kPureCdn) return -1;  // the peers continue
    if (!head_sent_) SendErrorHead(head.status_code);
    ZLOG(lm::kDebug, "%s receive cdn header error, disconnect player", tag_.c_str());
    code = -4;
  }
  // Only failing branches get here; the good ones have returned above.
  cdn_.Retire();
  response_ended_ = false;
  Close(code);
  return -1;
}

// Parks the body by offset and wakes the writer if the ordered part grew.
int GuruMixTask::OnCdnBody(const RangeBody& body) {
  period_cdn_bytes_ += body.length;
  cycle_.AddDownloadBytes(static_cast<uint32_t>(body.length), body.peer_type, body.ip_family);
  if (task_info_) task_info_->AddDownloadBytes(body.length, body.peer_type);
  uint64_t wasted = 0;
  const uint64_t saved = buffer_->InsertHttpData(body, &wasted);
  // A body made up entirely of bytes the buffer already had is no progress for the retry count.
  if (body.length > wasted) NoteCdnProgress();
  LogBufferedBody(tag_, "OnCdnBody", body, saved, wasted, buffer_->GetRecvOffset());
  if (saved != 0 && writer_.has_player()) writer_.ScheduleSend();
  if (writer_.has_player()) {
    // Both are sums: each once per body.
    const uint64_t queued = writer_.PendingBytes();
    const uint64_t parked = buffer_->GetBufferedSize();
    // Checked here just for crossing the limit upwards; resuming is left to OnDrained and the ends
    // of pieces.
    if (queued + parked > static_cast<uint64_t>(std::max<int64_t>(config_->resume_threshold, 1))) {
      CheckHeld(queued, parked);
    }
  }
  return 0;
}

// Frees the CDN and its hole, counts the failure and plans a retry. On a finished request just the
// release matters.
void GuruMixTask::OnCdnError(int code) {
  ZLOG(lm::kError, "%s OnCDNError:%d ", tag_.c_str(), code);
  cdn_.Retire();
  if (status_ == kAllPieces || status_ == kClosed) return;
  if (gap_owner_ == 0) gap_owner_ = -1;
  CountCdnFailure();
  // The unfinished part of the piece is cut again (as the hole, when the
  // buffer has one; else from where the buffer's bytes end).
  if (last_alloc_source_ == 0 && buffer_->GetRangeGap() == 0) {
    // The minimum can move allocation back but not forward: 3000 with bytes ending at 2600 becomes
    // 2600, so 2600 onwards is asked again.
    alloc_offset_ = std::min(alloc_offset_, buffer_->GetPendingEnd());
  }
  RetryCdnLater();
}

// Decides who works next after a finished range, or completes the request when the player has
// everything.
void GuruMixTask::OnCdnDone() {
  ZLOG(lm::kInfo, "%s cdn end, speed: %llu B/s, status: %d", tag_.c_str(),
       U(cdn_.peer() ? cdn_.peer()->GetSpeed() : 0), status_);
  if (status_ == kAllPieces || status_ == kClosed) return;
  if (gap_owner_ == 0) gap_owner_ = -1;
  if (response_offset_ > request_end_) {
    Complete(false);
    return;
  }
  CheckSendBuffer();
  if (suspended_) return;
  // A hole goes to the free CDN first; the peers, when ready, take the next
  // piece beside it.
  const bool hole = buffer_->GetRangeGap() != 0;
  // Ready peers take the next piece and the CDN a possible hole. With the peers busy and no hole
  // neither timer starts, and OnP2PEnd carries on from there.
  if (P2PReady()) {
    ZLOG(lm::kDebug, "%s begin to use p2p", tag_.c_str());
    if (hole) cdn_timer_.Start(0);
    p2p_timer_.Start(0);
  } else if (!P2PInRequest() || hole) {
    cdn_timer_.Start(0);
  }
}

void GuruMixTask::ReportStatus() {
  const uint64_t now = GetSteadyTimeMs();
  // Keeps the period above zero, since the rates are measured over it.
  if (now <= period_start_ms_) return;
  const double t = static_cast<double>(now - period_start_ms_) / 1000.0;
  const GuruDownPeriod p = MeasurePeriod(t);
  const double all = p.cdn_rate + p.p2p_rate;
  // The threshold is a percentage of the best rate so far: 30 with a best of 1000 KB/s starts the
  // CDN below 300 KB/s. At 0 or less the rule is off, as a rate is not negative.
  const double low = static_cast<double>(std::max<int64_t>(config_->low_speed_threashold, 0)) / 100.0;
  if (status_ != kAllPieces && status_ != kClosed && all < low * history_rate_kb_) {
    ZLOG(lm::kInfo,
         "%s p2p low speed, try cdn. SendRate: %.2f KB/s, HistorySendRate: %.2f KB/s Period "
         "DownRate:(all:%.2f KB/s, cdn:%.2f KB/s, p2p:%.2f KB/s) P2pShareRatio:(%.2f%%)",
         tag_.c_str(), p.send_rate, history_rate_kb_, all, p.cdn_rate, p.p2p_rate, p.share);
    cdn_timer_.Start(0);
  }
  // Updated after the test, so a period is compared with earlier ones and not with itself.
  history_rate_kb_ = std::max(history_rate_kb_, all);
  EndPeriod(p, now, config_->update_task_info);
}

void GuruMixTask::ReportTaskInfo() {
  if (!task_info_) return;
  FillTaskInfo(chunk_task_.get());
  // Taken before the two counts are written below, so the report includes what the source decoded
  // up to now.
  TakeDecodeCounts();
  task_info_->SetInfoNumber("suc", decode_success_);
  task_info_->SetInfoNumber("fac", decode_failure_);
  // Widened with its sign before becoming unsigned, so -1 is reported as 18446744073709551615 and
  // not as 4294967295.
  task_info_->SetInfoNumber("tc", static_cast<uint64_t>(static_cast<int64_t>(last_p2p_error_)));
  task_info_->SetInfoNumber("tt", static_cast<uint64_t>(static_cast<int64_t>(p2p_mode_)));
  SendTaskInfo();
}

}  // namespace zq
