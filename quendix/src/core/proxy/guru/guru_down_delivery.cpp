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
#include "quendix/src/core/proxy/play/play_numbers.h"

namespace zq {
namespace {

using play::U;

}  // namespace
int GuruDownTask::SendResponseHead() {
  ZLOG(lm::kDebug, "%s init file size:%llu", tag_.c_str(), U(file_size_));
  return FitRangeToSize() && WriteHead() ? 0 : -1;
}

void GuruDownTask::CheckSendBuffer() {
  if (!writer_.has_player()) return;
  CheckQueued(writer_.PendingBytes());
}

void GuruDownTask::CheckQueued(uint64_t pending) {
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
