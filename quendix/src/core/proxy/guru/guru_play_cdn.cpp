// The CDN side of the seekable task: short CDN ranges, their heads, bodies,
// errors and ends, and the switch back to the CDN.
#include "quendix/src/core/proxy/guru/guru_play_task.h"

#include <algorithm>

#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/config/guru_play_config.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/proxy/guru/guru_play_helpers.h"
#include "quendix/src/core/proxy/play/play_numbers.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/proxy_stats_task_info.h"
#include "quendix/src/core/stats/stats_cycle.h"

namespace zq {
namespace {

using guru_play::LoggedValue;
using guru_play::NonNegative;
using guru_play::Positive;
using guru_play::kIpv6;
using play::U;

}  // namespace

void GuruPlayTask::ReleaseCdn() { cdn_.Retire(); }

// Notes why the task stays with the CDN and restarts the count of requests. DealCdnEnd passes 4
// for a slow CDN and 3 for a short player buffer.
void GuruPlayTask::CdnSwitch(int reason) {
  http_request_count_ = 0;
  AddReason(reason, cdn_range_length_);
  switch_reason_ = reason;
  if (cfg().delete_longtime_idle_p2p) CheckP2PIdle();
}

// True while at least one byte is still due. The end is inclusive, so an offset equal to it still
// has one byte to fetch.
bool GuruPlayTask::CheckRange() {
  if (response_offset_ <= RequestEnd()) return true;
  ZLOG(lm::kInfo, "%s CheckRange response_offset_[%llu], request_.range_end[%llu], file_size_:%llu",
       tag_.c_str(), U(response_offset_), U(request_end_), U(file_size_));
  return false;
}

void GuruPlayTask::SetCdnRequestHeaders() {
  if (HttpPeer* peer = cdn_.mutable_peer()) peer->SetRequestHeaders(request_.headers);
}

// Requests the next range from response_offset_. Returns 0 also when nothing is left to ask for;
// another value is the failure of the request, which OnTryCdn hands to OnCDNError.
int GuruPlayTask::StartCdn() {
  const GuruPlayConfig& c = cfg();
  const int made = cdn_.peers_made();
  cdn_.Prepare(request_.target, c.cdn, request_.headers);
  // The count of peers made tells whether Prepare created a new one, which does not have the local
  // address yet.
  if (cdn_.peers_made() != made && !local_bind_ip_.empty()) {
    cdn_.mutable_peer()->bind_ip_ = local_bind_ip_;
  }
  if (!CheckRange()) {
    ZLOG(lm::kError, "%s CheckRange return false, return", tag_.c_str());
    return 0;
  }
  // The range end is rounded up to this unit. With chunks of 1000, offset 2500 and range length
  // 3000, the target is 5500, (5500 + 999) / 1000 is 6, and the range becomes 2500-5999.
  const uint64_t unit = chunk_size_ != 0 ? chunk_size_ : cdn_range_length_;
  // Remembered because the flag may be cleared below, while the reason can be recorded only once
  // the end is known.
  const bool reduced = reduce_range_;
  uint64_t target = 0;
  if (reduce_range_) {
    const uint64_t carl = Positive(c.cdn_align_range_length);
    ZLOG(lm::kDebug,
         "%s recv continue request or p2p ready, response_offset_:%llu, use reduce range: %zu ",
         tag_.c_str(), U(response_offset_), static_cast<size_t>(carl));
    target = response_offset_ + carl;
    // The short range is used once, unless small range mode keeps it for the following requests.
    if (!small_range_mode_) reduce_range_ = false;
  } else {
    target = response_offset_ + cdn_range_length_;
  }
  ZLOG(lm::kDebug, "%s response_offset_:%llu, end_offset:%llu, align_size:%zu", tag_.c_str(),
       U(response_offset_), U(target), static_cast<size_t>(unit));
  // Whole units: the range ends on a chunk boundary so P2P can go on aligned.
  uint64_t end = (target + unit - 1) / unit * unit - 1;
  // The last range may therefore end inside a chunk.
  end = std::min(end, RequestEnd());
  if (reduced) {
    AddReason(1, end - response_offset_ + 1);
    switch_reason_ = 1;
  }
  SetCdnRequestHeaders();
  ZLOG(lm::kInfo, "%s alloc range cdn [%llu-%llu], size %llu", tag_.c_str(), U(response_offset_),
       U(end), U(end - response_offset_ + 1));
  return cdn_.Request(response_offset_, end);
}

// Does nothing for a closed or suspended task. A request that fails at once takes the same retry
// path as one that fails later.
void GuruPlayTask::OnTryCdn() {
  if (closed_ || mode_ == kSuspend) return;
  // One range at a time per peer: the running one decides the next step.
  if (!cdn_.IsIdle()) {
    ZLOG(lm::kDebug, "%s cdn is busy, not request cdn", tag_.c_str());
    return;
  }
  const int rc = StartCdn();
  if (rc != 0) {
    AddReason(10, 1);
    OnCDNError(rc);
  }
}

// Turns the head of the first CDN range into the head for the player's whole request. Returns 0
// when the body may follow and -1 when the range is of no use.
int GuruPlayTask::DealCdnHeader(const RangeHead& head) {
  response_status_ = head.status_code;
  response_headers_ = head.headers;
  // The player gets a head with a length of its own, so the CDN's transfer coding must not be
  // passed on with it.
  response_headers_["Connection"] = "close";
  response_headers_.erase("Transfer-Encoding");
  const bool ok_status = head.status_code == kStatusOk || head.status_code == kStatusPartial;
  // A good status without range information means the server sent the file as a whole. The player
  // is redirected to the target with an empty body.
  if (ok_status && !head.partial) {
    response_headers_["Content-Length"] = "0";
    response_headers_["Location"] = request_.target;
    response_status_ = kStatusFound;
    SendErrorResponse(true);
    ZLOG(lm::kError, "%s DealCdnHeader, url %s is disable range, return 302.", tag_.c_str(),
         lm::UrlForLog(request_.target).c_str());
    return -1;
  }
  // The head is written while status_ is 1. For later ranges it has been sent, so their good heads
  // just let the body through.
  if (ok_status && status_ != 1) {
    ZLOG(lm::kInfo, "%s, DealCdnHeader, status_:%d", tag_.c_str(), status_);
    return 0;
  }
  if (!ok_status) {
    response_headers_["Content-Length"] = "0";
    SendErrorResponse(true);
    ZLOG(lm::kError, "%s DealCdnHeader, http code:%d, called SendErrorResponse", tag_.c_str(),
         head.status_code);
    return -1;
  }
  // The first head sets the size, and later ones must agree. A different size goes through the
  // error path, which releases the CDN and spends a retry.
  if (file_size_ == 0) {
    file_size_ = head.file_size;
    ZLOG(lm::kInfo, "%s DealCdnHeader, init file size:%llu", tag_.c_str(), U(file_size_));
  } else if (file_size_ != head.file_size) {
    ZLOG(lm::kError,
         "%s DealCdnHeader, file_size_:%llu is different with cdn header file size:%llu, return -1",
         tag_.c_str(), U(file_size_), U(head.file_size));
    OnCDNError(kGuruPlayCdnSize);
    return -1;
  }
  if (const HttpPeer* peer = cdn_.peer()) cdn_ip_ = peer->GetIp();
  // Fixed here because the file size is known from this point, and the length sent to the player
  // is computed from it.
  request_end_ = RequestEnd();
  // The CDN's size decides: P2P with another size is closed and its speed values are cleared,
  // while the CDN goes on.
  if (p2p_file_size_ != 0 && p2p_file_size_ != file_size_) {
    speed_check_count_ = 0;
    ZLOG(lm::kError, "%s DealCdnHeader, filesize diff, p2p_file_size_:%llu, file_size_:%llu",
         tag_.c_str(), U(p2p_file_size_), U(file_size_));
    p2p_speed_ = 0;
    report_numbers_[11] = 0;
    CloseP2PTask(kP2POtherSize);
  }
  cycle_->file_size_ = file_size_;
  stats_task_info_->file_size_ = file_size_;
  ZLOG(lm::kDebug, "%s DealCdnHeader, response status code: %u", tag_.c_str(),
       static_cast<unsigned>(head.status_code));
  int send_status = kStatusOk;
  // The CDN's length and range describe one short piece, so both are replaced by the request's. If
  // the CDN answers 0-2999 for a request of 0-9999, the player is told a length of 10000. A player
  // that sent no range gets 200 without Content-Range.
  if (head.status_code == kStatusPartial) {
    response_headers_.erase("Content-Length");
    response_headers_.erase("Content-Range");
    response_headers_["Content-Range"] = "bytes " + std::to_string(request_start_) + "-" +
                                         std::to_string(request_end_) + "/" +
                                         std::to_string(head.file_size);
    response_headers_["Content-Length"] = std::to_string(request_end_ - request_start_ + 1);
    send_status = request_.has_range ? kStatusPartial : kStatusOk;
    if (send_status == kStatusOk) response_headers_.erase("Content-Range");
  }
  response_status_ = send_status;
  // The level is tested first, so the header values are not prepared when they would not be
  // logged.
  if (lm::GetLevel() >= lm::kDebug) {
    for (const auto& [name, value] : response_headers_) {
      ZLOG(lm::kDebug, "%s DealCdnHeader, response header [%s: %s]", tag_.c_str(), name.c_str(),
           LoggedValue(name, value).c_str());
    }
  }
  if (responder_ != nullptr) responder_->WriteHead(send_status, response_headers_);
  // From here DealCdnResponse accepts bodies; it refuses them in other states.
  status_ = 2;
  return 0;
}

// Passes a CDN body straight to the player, with no buffer for reordering in between. Returns -1
// for a body that cannot be used.
int GuruPlayTask::DealCdnResponse(const RangeBody& body) {
  if (status_ != 2) {
    ZLOG(lm::kInfo, "%s DealCdnResponse status_:%d,data_size:%llu", tag_.c_str(), status_,
         U(body.length));
    return -1;
  }
  // The bytes must continue exactly where the player stands. Otherwise the range is given up, and
  // the retry asks again from response_offset_.
  if (body.offset != response_offset_) {
    ZLOG(lm::kError, "%s OnCdnBody receive body offset:%llu != response offset:%llu ", tag_.c_str(),
         U(body.offset), U(response_offset_));
    OnCDNError(-9);
    return -1;
  }
  // Nothing past the request's end goes to the player.
  const size_t length =
      static_cast<size_t>(std::min<uint64_t>(body.length, RequestEnd() - response_offset_ + 1));
  // Download counts use the full body, but the send counts and the offset use the clipped length.
  // At offset 900 with end 999, a body of 200 counts as 200 received and 100 sent.
  request_received_bytes_ += body.length;
  cycle_->AddDownloadBytes(static_cast<uint32_t>(body.length), body.peer_type, body.ip_family);
  stats_task_info_->AddDownloadBytes(body.length, body.peer_type);
  ZLOG(lm::kInfo, "%s OnCdnBody body size:%llu offset: %llu to player.", tag_.c_str(),
       U(body.length), U(body.offset));
  response_offset_ += length;
  tick_cdn_bytes_ += length;
  if (body.ip_family == kIpv6) tick_cdn6_bytes_ += length;
  // Delivered bytes are reported to the retry budget, so it can tell failures in a row from
  // failures with progress between them.
  cdn_retry_.NoteProgress();
  tick_sent_bytes_ += length;
  WriteToPlayer(body.data, length);
  cycle_->AddSendBytes(length);
  return 0;
}

// A retry count of 3 gives 4 attempts. The cap keeps the result within the signed type that
// ResetCdnRetries converts it to.
uint64_t GuruPlayTask::CdnAttempts() const {
  // The first attempt, then cdn_retry_count retries.
  const uint64_t limit = NonNegative(cfg().cdn_retry_count);
  return limit < INT64_MAX ? limit + 1 : INT64_MAX;
}

void GuruPlayTask::ResetCdnRetries() {
  // The retry interval of the settings keeps spacing the retries.
  const uint64_t interval = NonNegative(cfg().cdn_retry_timeout);
  cdn_retry_.Reset(static_cast<int64_t>(CdnAttempts()), interval, interval);
}

// Releases the CDN, charges the retry budget and then either starts the CDN again after the
// budget's delay or gives up. Calls in state 3 are ignored, so a finished task does not retry.
void GuruPlayTask::OnCDNError(int code) {
  if (status_ == 3) return;
  ZLOG(lm::kError, "%s OnCDNError:%d ", tag_.c_str(), code);
  ReleaseCdn();
  // Spent on failure: the same source asks range after range.
  cdn_retry_.Spend();
  if (cdn_.last_error_was_framing()) cdn_retry_.NoteFramingError();
  const RetryBudget::Decision retry = cdn_retry_.OnFailure();
  const uint64_t limit = NonNegative(cfg().cdn_retry_count);
  // The failures in a row without progress, the first attempt's included.
  const uint64_t count = CdnAttempts() - NonNegative(cdn_retry_.left());
  // The player is sent to the origin before Close, while the task can still answer it.
  if (!retry.retry) {
    ZLOG(lm::kError, "%s cdn retry count: %zu > limit: %zu, close task", tag_.c_str(),
         static_cast<size_t>(count), static_cast<size_t>(limit));
    if (proxy_ != nullptr) proxy_->RecordException();
    EventInfoReport(kGuruPlayCdnRetries);
    SendPlayerToOrigin();
    Close(kGuruPlayCdnRetries);
    return;
  }
  ZLOG(lm::kInfo, "%s try cdn status: %d, retry: %zu limit: %zu", tag_.c_str(), status_,
       static_cast<size_t>(count), static_cast<size_t>(limit));
  cdn_try_timer_.Start(retry.delay_ms);
  AddReason(2, cdn_range_length_);
  switch_reason_ = 2;
}

// Chooses the next step after a range: end the response, stay with the CDN when it is slow or the
// player's buffer is short, stop when suspended, or go over to P2P. The first case that fits wins.
void GuruPlayTask::DealCdnEnd() {
  if (status_ == 3) {
    ZLOG(lm::kError, "%s DealCdnEnd(), abnormal status", tag_.c_str());
    EventInfoReport(kGuruPlayPlayerGone);
    return;
  }
  const GuruPlayConfig& c = cfg();
  const uint64_t speed = cdn_.peer() != nullptr ? cdn_.peer()->GetSpeed() : 0;
  ZLOG(lm::kInfo, "%s cdn end, speed: %llu B/s", tag_.c_str(), U(speed));
  // The speed is judged on a sliding window, so one slow range weighs less. With a sample of 3,
  // speeds 300, 400 and 500 followed by 600 leave 400, 500 and 600, an average of 500.
  cdn_speeds_.push_back(static_cast<double>(speed));
  while (cdn_speeds_.size() > Positive(c.cdn_speed_sample)) cdn_speeds_.pop_front();
  double sum = 0;
  for (double s : cdn_speeds_) sum += s;
  cdn_speed_criteria_ = sum / static_cast<double>(cdn_speeds_.size());
  ++http_request_count_;
  const double criterion = static_cast<double>(c.cdn_speed_min_criteria);
  // Tested before the speed, so a slow last range is still counted as slow but the response ends
  // instead of asking again.
  if (response_offset_ > RequestEnd()) {
    ZLOG(lm::kDebug, "%s all download finished, range end:%llu, response offset:%llu ",
         tag_.c_str(), U(RequestEnd()), U(response_offset_));
    if (cdn_speed_criteria_ < criterion) {
      ZLOG(lm::kDebug,
           "%s cdn speed %f < config cdn speed min criteria: %llu, reset http request count to 0.",
           tag_.c_str(), cdn_speed_criteria_, U(NonNegative(c.cdn_speed_min_criteria)));
      ++cdn_low_speed_count_;
      http_request_count_ = 0;
    }
    EndResponse();
    return;
  }
  // On a low average the next range is asked at once and the P2P step below is skipped.
  if (cdn_speed_criteria_ < criterion) {
    cdn_try_timer_.Start(0);
    ZLOG(lm::kDebug,
         "%s cdn speed %f < config cdn speed min criteria: %llu, reset http request count to 0.",
         tag_.c_str(), cdn_speed_criteria_, U(NonNegative(c.cdn_speed_min_criteria)));
    ++cdn_low_speed_count_;
    CdnSwitch(4);
    return;
  }
  // Reset by a range that meets the criterion, so the count covers slow ranges in a row.
  cdn_low_speed_count_ = 0;
  // A buffer value of 0 or less does not count as short; with a minimum of 5, values 1 to 4 do.
  if (player_buffer_ > 0 && player_buffer_ < c.min_player_buffer) {
    cdn_try_timer_.Start(0);
    ZLOG(lm::kDebug,
         "%s player buffer not enough %llu, min buffer %zu, reset http request count to 0.",
         tag_.c_str(), U(static_cast<uint64_t>(player_buffer_)),
         static_cast<size_t>(NonNegative(c.min_player_buffer)));
    CdnSwitch(3);
    return;
  }
  // The check can suspend or close the task, so both states are tested again before more work is
  // started.
  CheckSendBuffer();
  if (closed_) return;
  if (mode_ == kSuspend) {
    ZLOG(lm::kInfo, "%s task suspend, stop request cdn", tag_.c_str());
    return;
  }
  if (c.create_p2p_mode == 1) {
    ZLOG(lm::kDebug, "%s, call CreateP2P", tag_.c_str());
    CreateP2P();
  }
  // The next step is left to the P2P timer; the CDN timer is not started on this path.
  p2p_try_timer_.Start(0);
}

}  // namespace zq
