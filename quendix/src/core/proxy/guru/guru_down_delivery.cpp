// Delivery to the player of the download task: the response head, error
// heads, range bodies, the send-buffer limit with suspend and resume, and the
// end of the player's connection.
#include "quendix/src/core/proxy/guru/guru_down_task.h"

#include <algorithm>

#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/range_body.h"
#include "quendix/src/core/config/guru_down_config.h"
#include "quendix/src/core/http/range_head.h"
#include "quendix/src/core/proxy/guru/guru_down_helpers.h"
#include "quendix/src/core/proxy/guru/guru_task_steps.h"

namespace zq {
namespace {

using namespace guru_down;  // NOLINT: the task's own helpers

}  // namespace
int GuruDownTask::SendResponseHead() {
  ZLOG(lm::kDebug, "%s init file size:%llu", tag_.c_str(), U(file_size_));
  if (suffix_pending_ && suffix_length_ != 0) {
    request_start_ = file_size_ > suffix_length_ ? file_size_ - suffix_length_ : 0;
    request_end_ = file_size_ - 1;
    response_offset_ = request_start_;
    suffix_pending_ = false;
  }
  if (request_end_ >= file_size_) {
    request_end_ = file_size_ - 1;
    ZLOG(lm::kDebug, "%s correct player request end to %llu", tag_.c_str(), U(request_end_));
  }
  if (request_start_ > request_end_) {
    ZLOG(lm::kError, "%s invalid request range.", tag_.c_str());
    cdn_head_headers_["Content-Range"] = "bytes */" + std::to_string(file_size_);
    SendErrorHead(kStatusBadRange);
    Close(kGuruDownBadRange);
    return -1;
  }
  if (!answers_.WriteRangeHead(&cdn_head_headers_, has_range_, request_start_, request_end_,
                               file_size_)) {
    Close(kGuruDownWriteError);
    return -1;
  }
  head_sent_ = true;
  return 0;
}

void GuruDownTask::SendErrorHead(int status) {
  response_ended_ = false;
  answers_.EndWithShortHead(status, cdn_head_headers_, url_, file_size_);
}

void GuruDownTask::OnResponderFinish() {
  ZLOG(lm::kInfo, "%s responder done.", tag_.c_str());
  Close(kGuruDownOk);
}

void GuruDownTask::OnResponderError(int code) {
  ZLOG(lm::kError, "%s responder error: %d", tag_.c_str(), code);
  response_ended_ = false;
  Close(kGuruDownPlayerGone);
}

void GuruDownTask::CheckSendBuffer() {
  if (!writer_.has_player()) return;
  const uint64_t pending = writer_.PendingBytes();
  ZLOG(lm::kDebug, "%s check responder send buff size: %zu, limit: %zu", tag_.c_str(),
       static_cast<size_t>(pending), static_cast<size_t>(send_buffer_limit_));
  const bool above = pending > send_buffer_limit_;
  // The range in flight stops reading too, so the queue, not the process,
  // holds what the player has not taken yet.
  cdn_.UpdatePause(above, pending, send_buffer_limit_);
  http::Responder* responder = writer_.responder();
  if (above) {
    Suspend();
    // A fast player drains the queue well within a check interval: the
    // connection tells when it is back at the limit (looked at on the next
    // turn), and the poll covers a queue that empties without a notice.
    if (responder != nullptr) {
      const uint64_t threshold = std::max<uint64_t>(send_buffer_limit_ + 1, send_buffer_limit_);
      responder->SetDrainCallback(threshold, [this] { drain_timer_.Start(0); });
    }
    drain_timer_.Start(PlayerWriter::kDrainPollMs);
  } else {
    if (responder != nullptr) responder->SetDrainCallback(0, nullptr);
    Resume();
  }
}

void GuruDownTask::Suspend() {
  guru::Suspend(tag_, status_, config_->buffer_check_interval, &suspended_, &buffer_timer_);
}

void GuruDownTask::Resume() {
  if (!guru::Resume(tag_, &suspended_, &buffer_timer_)) return;
  if (status_ != kPureCdn && status_ != kPureP2P) return;
  if (P2PReady()) {
    p2p_timer_.Start(0);
  } else {
    cdn_timer_.Start(0);
  }
}

void GuruDownTask::SetBufferLimit(uint64_t limit) {
  ZLOG(lm::kDebug, "%s set buffer limit: %llu", tag_.c_str(), U(limit));
  buffer_limit_ = limit;
  if (limit != 0) {
    send_buffer_limit_ = limit;
    CheckSendBuffer();
    if (!buffer_limit_active_ && config_->buffer_limit_reset_download) StopRunningRequest();
    ++limit_set_count_;
    buffer_limit_active_ = true;
  } else {
    send_buffer_limit_ = static_cast<uint64_t>(std::max<int64_t>(config_->resume_threshold, 1));
    CheckSendBuffer();
    ++limit_clear_count_;
    buffer_limit_active_ = false;
  }
}

PlayerWriter::SendResult GuruDownTask::SendBody(const RangeBody& body, uint64_t want) {
  return writer_.Send(&response_offset_, request_end_, want, true,
                      [&body](std::string* data, uint64_t offset, uint64_t n) -> uint64_t {
                        const uint64_t from = offset - body.offset;
                        if (from >= body.length) return 0;
                        n = std::min<uint64_t>(n, body.length - from);
                        data->assign(body.data + from, static_cast<size_t>(n));
                        return n;
                      });
}

}  // namespace zq
