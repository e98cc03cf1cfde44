// The CDN side of the download task: ranges that grow while the CDN serves
// alone, their heads, bodies, errors and ends.
#include "quendix/src/core/proxy/guru/guru_down_task.h"

#include <algorithm>

#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/config/guru_down_config.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/proxy/guru/guru_down_helpers.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/proxy_stats_task_info.h"

namespace zq {
namespace {

using play::Pos;
using play::U;

// P2P forbidden: one range reaches the rest of the request.
constexpr uint64_t kWholeRange = 4294967295u;

}  // namespace

// Callers subtract 1 from a range length, so the result is never below 1, even when the limit or
// the factor is 0.
uint64_t GuruDownTask::LimitedRangeLength() const {
  // 64-bit: the limit times the per-mille factor.
  const uint64_t rlt = Pos(config_->range_limit_threshold);
  // Splitting the limit into whole thousands and a remainder keeps the intermediate products small
  // without losing the remainder's share. With a limit of 2500 and a factor of 300 this is 2 * 300
  // + 500 * 300 / 1000 = 750.
  return std::max<uint64_t>(send_buffer_limit_ / 1000 * rlt + send_buffer_limit_ % 1000 * rlt / 1000, 1);
}

// Picks the length of the next CDN range and, when growth applies, advances cdn_grow_count_, so
// call it once per range sent. The send-buffer limit overrules every other choice and leaves the
// count alone. The result is at least 1 on each path.
uint64_t GuruDownTask::CdnRangeLength() {
  const GuruDownConfig& c = *config_;
  if (buffer_limit_active_) return LimitedRangeLength();
  uint64_t length = 0;
  bool grow = c.enable_pure_cdn_grow;
  if (p2p_forbidden_) {
    ZLOG(lm::kDebug, "%s try cdn, p2p is forbiden, request_range:%llu", tag_.c_str(),
         U(kWholeRange));
    length = kWholeRange;
    if (segment_mode_) grow = false;
  } else if (segment_mode_) {
    length = static_cast<uint64_t>(std::max<int64_t>(c.pure_dl_cdn_range_length, 1));
    grow = false;
  } else {
    // request_end_ is inclusive, so this difference is one less than the byte count. With a
    // threshold of 1000, bytes 0-1000 give 1000, which is not above it and still takes the
    // small-range length.
    const uint64_t request_length = request_end_ - request_start_;
    const int64_t l = request_length > static_cast<uint64_t>(std::max<int64_t>(c.small_range_threshold, 0))
                          ? c.cdn_range_length
                          : c.cdn_small_range_length;
    length = static_cast<uint64_t>(std::max<int64_t>(l, 1));
  }
  if (grow) {
    // The count rises before it is used as the factor. Starting from 0 with a maximum of 3,
    // successive ranges are 1, 2, 3, 3 times the base length. A maximum of 0 leaves the count at
    // 0, and the factor is then raised to 1.
    if (cdn_grow_count_ < c.cdn_max_grow_count) {
      ++cdn_grow_count_;
      ZLOG(lm::kDebug, "%s need to grow cdn range, grow count: %d", tag_.c_str(),
           static_cast<int>(cdn_grow_count_));
    } else {
      ZLOG(lm::kDebug, "%s cdn grow range count: %u >= threshold: %zu, stop grow range.",
           tag_.c_str(), cdn_grow_count_, static_cast<size_t>(c.cdn_max_grow_count));
    }
    // 64-bit product, saturated.
    const uint64_t factor = std::max<uint32_t>(cdn_grow_count_, 1);
    length = length > UINT64_MAX / factor ? UINT64_MAX : length * factor;
  }
  return length;
}

// Requests one CDN range beginning at the next byte the player needs. In kPureCdn the range is
// sized here. In kPureP2P PatchRange picks it or declines, and any other status sends nothing. The
// retry budget is checked first, so an exhausted task closes even while a range is still running.
void GuruDownTask::TryCdn() {
  ZLOG(lm::kInfo, "%s try cdn, status: %d", tag_.c_str(), status_);
  const GuruDownConfig& c = *config_;
  if (CdnRetriesUsedUp()) {
    Close(kGuruDownCdnFailed);
    return;
  }
  if (!cdn_.IsIdle()) {
    ZLOG(lm::kWarn, "%s last cdn not finished,,please delay to request", tag_.c_str());
    return;
  }
  uint64_t start = response_offset_;
  uint64_t end = request_end_;
  if (status_ == kPureP2P) {
    if (!PatchRange(&start, &end)) return;
  } else if (status_ != kPureCdn) {
    ZLOG(lm::kDebug, "%s should not request cdn, status:%d", tag_.c_str(), status_);
    return;
  } else if (!suffix_pending_) {
    const uint64_t length = CdnRangeLength();
    // Compared as distances, since start + length could overflow when the length is saturated. For
    // start 1000, end 9999 and length 4000, 3999 is below 8999 and the end becomes 4999.
    if (length - 1 < end - start) end = start + (length - 1);
    // Stops the range just before the first cached chunk, whose bytes need no second download;
    // OnCdnBody sends cached chunks after each body. With chunk 3 cached and a chunk size of 1000,
    // a range 1000-4999 shrinks to 1000-2999. A chunk that begins at or before start is skipped,
    // as the end would fall below the start.
    if (!chunk_cache_.empty() && chunk_size_ != 0) {
      const uint64_t cached = uint64_t{chunk_cache_.begin()->first} * chunk_size_;
      if (end >= cached && cached > start) {
        end = cached - 1;
        ZLOG(lm::kDebug, "%s correct cdn rang end offset: %llu", tag_.c_str(), U(end));
      }
    }
    ZLOG(lm::kDebug, "%s cdn request range: %llu-%llu, status: %d", tag_.c_str(), U(start),
         U(end), status_);
  }
  // The self-defined headers replace the player's of the same name.
  for (const auto& [name, value] : c.headers) request_.headers[name] = value;
  cdn_.Prepare(url_, c.cdn, std::string(), request_.headers);
  // Reason 2, set by OnCdnError, is kept; any other value gives way to 19 while P2P is forbidden.
  if (p2p_forbidden_ && cdn_reason_ != 2) cdn_reason_ = 19;
  range_size_ = suffix_pending_ ? suffix_length_ : end - start + 1;
  if (cdn_reason_ != -1) {
    // The whole range is charged to its reason up front. OnCdnError takes back what was not
    // delivered, using last_cdn_reason_ because cdn_reason_ may have changed by then.
    cdn_bytes_by_reason_[cdn_reason_] += range_size_;
    last_cdn_reason_ = cdn_reason_;
  }
  range_delivered_ = 0;
  int rc = 0;
  if (suffix_pending_) {
    ZLOG(lm::kInfo, "%s alloc range cdn [-%llu], size %llu", tag_.c_str(), U(suffix_length_),
         U(range_size_));
    rc = cdn_.RequestSuffix(suffix_length_);
  } else {
    ZLOG(lm::kInfo, "%s alloc range cdn [%llu-%llu], size %llu", tag_.c_str(), U(start), U(end),
         U(range_size_));
    rc = cdn_.Request(start, end);
  }
  if (rc != 0) {
    RetryCdnRequest(rc);
  }
}

// The first usable partial head fixes the file size and produces the player's head; heads of later
// ranges are only checked against that size. The branches that set a code fall through to the
// shared close at the end.
int GuruDownTask::OnCdnHeader(const RangeHead& head) {
  ZLOG(lm::kDebug, "%s receive cdn header", tag_.c_str());
  answers_.LogHead(head.status_code, head.headers, file_size_);
  if (status_ == kAllPieces || status_ == kClosed) {
    ZLOG(lm::kDebug, "%s status is Closed, ignore it", tag_.c_str());
    return 0;
  }
  // Kept only until the player's head is out, so heads of later ranges do not replace these
  // headers.
  if (!head_sent_) cdn_head_headers_ = head.headers;
  int code = 0;
  if (head.status_code == kStatusOk || head.status_code == kStatusPartial) {
    // A file_size_ of 0 means not known yet, so the first head passes this check and InitFileSize
    // takes its size.
    if (head.partial && file_size_ != 0 && head.file_size != file_size_) {
      // Checked for every range: bytes of another file must never follow.
      ZLOG(lm::kError, "%s receive error file size %llu from cdn %s, file size %llu", tag_.c_str(),
           U(head.file_size), cdn_.peer() ? cdn_.peer()->GetIp().c_str() : "", U(file_size_));
      code = kGuruDownOtherSize;
    } else if (head_sent_) {
      ZLOG(lm::kDebug, "%s had send player header, skip it", tag_.c_str());
      return 0;
    } else if (head.partial) {
      // The size must be set before the limits below are tested. Both limits are inclusive: a file
      // of exactly the minimum or maximum size keeps P2P. Forbidding it here also changes the
      // length CdnRangeLength gives the next range.
      InitFileSize(head.file_size);
      const GuruDownConfig& c = *config_;
      if (!p2p_forbidden_ && c.task_choice_filesize &&
          (file_size_ < c.task_choice_filesize_min || file_size_ > c.task_choice_filesize_max)) {
        ZLOG(lm::kDebug, "%s file size invalid, forbid p2p, filesize %llu, min %llu, max %llu",
             tag_.c_str(), U(file_size_), U(c.task_choice_filesize_min),
             U(c.task_choice_filesize_max));
        p2p_forbidden_ = true;
      }
      return SendResponseHead() == 0 ? 0 : -1;
    } else {
      ZLOG(lm::kError, "%s url is disable range, return 302,  disconnect player", tag_.c_str());
      SendErrorHead(kStatusFound);
      code = kGuruDownCdnFailed;
    }
  } else {
    cdn_.Retire();
    if (status_ != kPureCdn) return -1;  // a patch is simply dropped
    // With P2P support an error status does not end the task. A ready source takes over through
    // the timer; otherwise the status stays kPureCdn and the player is left connected.
    if (p2p_support_ && has_p2p()) {
      if (P2PReady()) {
        ZLOG(lm::kDebug, "%s use p2p support, p2p had ready, try it", tag_.c_str());
        p2p_timer_.Start(0);
        status_ = kPureP2P;
      } else {
        ZLOG(lm::kDebug, "%s cdn unavailable, wait p2p result", tag_.c_str());
      }
      return -1;
    }
    // Once a head has gone out, a second status cannot be sent, so the player only sees the
    // connection close.
    if (!head_sent_) SendErrorHead(head.status_code);
    ZLOG(lm::kDebug, "%s receive cdn header error, disconnect player", tag_.c_str());
    code = kGuruDownCdnFailed;
  }
  cdn_.Retire();
  response_ended_ = false;
  Close(code);
  return -1;
}

// Passes on the part of a body that begins exactly at response_offset_, so the player gets
// contiguous bytes. Bytes before that offset are dropped as waste, and a gap after it closes the
// task.
int GuruDownTask::OnCdnBody(const RangeBody& body) {
  ZLOG(lm::kInfo, "%s OnCdnBody recv data offset: %llu, body size: %zu", tag_.c_str(),
       U(body.offset), body.length);
  // Counted before the status check, so bytes that are then discarded appear both as downloaded
  // and as waste.
  period_cdn_bytes_ += body.length;
  cycle_.AddDownloadBytes(static_cast<uint32_t>(body.length), body.peer_type, body.ip_family);
  if (task_info_) task_info_->AddDownloadBytes(body.length, body.peer_type);
  if (status_ != kPureCdn && status_ != kPureP2P) {
    cycle_.AddWasteBytes(static_cast<uint32_t>(body.length), body.peer_type);
    ZLOG(lm::kWarn, "%s status should not download, status: %d", tag_.c_str(), status_);
    return -2;
  }
  // An empty body must leave here: length - 1 would wrap at offset 0.
  if (body.length == 0) return 0;
  const uint64_t end = body.offset + body.length - 1;
  const uint64_t o = response_offset_;
  if (end < o) {
    ZLOG(lm::kDebug, "%s response end: %llu less than send offset: %llu, drop it", tag_.c_str(),
         U(end), U(o));
    cycle_.AddWasteBytes(static_cast<uint32_t>(body.length), body.peer_type);
    return 0;
  }
  if (body.offset > o) {
    ZLOG(lm::kError, "%s cdn response offset error, its offset: %llu, bigger than send offset: %llu",
         tag_.c_str(), U(body.offset), U(o));
    cycle_.AddWasteBytes(static_cast<uint32_t>(body.length), body.peer_type);
    Close(kGuruDownWriteError);
    return -2;
  }
  // For a body of 1000-1499 and a send offset of 1200, the first 200 bytes are waste and sending
  // starts at 1200.
  const uint64_t skip = o - body.offset;
  if (skip != 0) cycle_.AddWasteBytes(static_cast<uint32_t>(skip), body.peer_type);
  ZLOG(lm::kDebug, "%s send player body offset: %llu, size: %zu", tag_.c_str(), U(o),
       static_cast<size_t>(body.length - skip));
  if (!writer_.has_player()) {
    Close(kGuruDownWriteError);
    return -1;
  }
  // Cuts off bytes past the inclusive end of the request. With o at 1200, a body end of 1499 and
  // request_end_ at 1399, want is 200.
  const uint64_t last = std::min(request_end_, end);
  const uint64_t want = last - o + 1;
  const PlayerWriter::SendResult sent = SendBody(body, want);
  if (sent.bytes != want) {
    ZLOG(lm::kError, "%s send responder body error: %d", tag_.c_str(), -1);
    cycle_.AddWasteBytes(static_cast<uint32_t>(want - sent.bytes), body.peer_type);
    Close(kGuruDownWriteError);
    return -1;
  }
  cycle_.AddSendBytes(sent.bytes);
  sent_bytes_ += sent.bytes;
  range_delivered_ += sent.bytes;
  if (sent.bytes != 0) NoteCdnProgress();
  // TryCdn ends a range right before a cached chunk, so the bytes just sent may have made that
  // chunk the next one due.
  if (SendCachedChunks() != 0) {
    Close(kGuruDownWriteError);
    return -1;
  }
  // Missions the CDN has now covered.
  while (!missions_.empty() && chunk_size_ != 0 &&
         (uint64_t{missions_.begin()->first} + 1) * chunk_size_ - 1 < response_offset_) {
    // With a chunk size of 1000, chunk 2 ends at 2999 and its mission goes once response_offset_
    // reaches 3000.
    missions_.erase(missions_.begin());
  }
  if (writer_.has_player()) {
    const uint64_t pending = writer_.PendingBytes();  // a sum: once per body
    if (pending > send_buffer_limit_) CheckQueued(pending);
  }
  return 0;
}

void GuruDownTask::OnCdnError(int code) {
  ZLOG(lm::kError, "%s OnCDNError:%d ", tag_.c_str(), code);
  cdn_.Retire();
  if (status_ == kAllPieces || status_ == kClosed) {
    ZLOG(lm::kDebug, "%s status is Closed, ignore it", tag_.c_str());
    return;
  }
  CountCdnFailure();
  if (last_cdn_reason_ != -1) {
    // Takes back the undelivered part of the up-front charge. A range of 4000 that delivered 1000
    // lowers an entry of 10000 to 7000. The min calls keep the unsigned subtractions from
    // wrapping.
    uint64_t& entry = cdn_bytes_by_reason_[last_cdn_reason_];
    const uint64_t missing = range_size_ - std::min(range_delivered_, range_size_);
    if (range_delivered_ < entry) entry -= std::min(entry, missing);
  }
  range_delivered_ = 0;
  cdn_reason_ = 2;
  // Only a pure CDN range switches over here; a failed patch in kPureP2P goes on to the delayed
  // retry.
  if (p2p_support_ && status_ == kPureCdn && P2PReady()) {
    p2p_timer_.Start(0);
    status_ = kPureP2P;
    ZLOG(lm::kDebug, "%s use p2p support, p2p had ready, try it", tag_.c_str());
    return;
  }
  RetryCdnLater();
}

// The end of a range is not the end of the request: bytes remain while request_end_, which is
// inclusive, is at or past response_offset_. A request ending at 9999 is complete at offset 10000.
void GuruDownTask::OnCdnDone() {
  const uint64_t speed = cdn_.peer() != nullptr ? cdn_.peer()->GetSpeed() : 0;
  ZLOG(lm::kInfo, "%s cdn end, speed: %llu B/s, status: %d", tag_.c_str(), U(speed), status_);
  if (status_ == kAllPieces || status_ == kClosed) {
    ZLOG(lm::kDebug, "%s status is closed, ignore it", tag_.c_str());
    return;
  }
  if (request_end_ >= response_offset_) {
    // A finished patch schedules nothing here and adds no speed sample.
    if (status_ != kPureCdn) return;
    cdn_speed_samples_.push_back(static_cast<uint32_t>(std::min<uint64_t>(speed, UINT32_MAX)));
    while (cdn_speed_samples_.size() >
           static_cast<size_t>(std::max<int64_t>(config_->cdn_speed_sample, 1))) {
      cdn_speed_samples_.pop_front();
    }
    if (P2PReady()) {
      ZLOG(lm::kDebug, "%s p2p already ready, status turn to PureP2P", tag_.c_str());
      status_ = kPureP2P;
    }
    // The status is settled before this check, so a suspended task already holds the right mode.
    // While suspended, no timer is started and no further range is asked for from here.
    CheckSendBuffer();
    if (suspended_) return;
    if (status_ == kPureCdn) {
      cdn_timer_.Start(0);
    } else {
      ZLOG(lm::kDebug, "%s begin to use p2p", tag_.c_str());
      p2p_timer_.Start(0);
    }
    return;
  }
  ZLOG(lm::kInfo, "%s all pieces had receive", tag_.c_str());
  StopTimers();
  cdn_.Retire();
  // From here on, late CDN heads, errors and ends are ignored, and late bodies count as waste.
  status_ = kAllPieces;
  if (config_->delay_delete_task_time != 0 && has_p2p() && !P2POpening()) {
    // The source stays open for a request that reuses the task.
    CloseP2P();
    // A failed reopen deletes the source and raises p2p_fail_count_, but the completed response is
    // still marked as ended below.
    const int rc = ReopenP2P();
    if (rc != 0) {
      ZLOG(lm::kError, "%s open p2p '%s' failed: %d", tag_.c_str(), lm::UrlForLog(url_).c_str(), rc);
      DeleteP2P();
      ++p2p_fail_count_;
      ZLOG(lm::kDebug, "%s drip fail count: %zu", tag_.c_str(), static_cast<size_t>(p2p_fail_count_));
    }
  }
  // The writer ended the response with the last byte; its finish closes the
  // task with 0.
  response_ended_ = true;
}

}  // namespace zq
