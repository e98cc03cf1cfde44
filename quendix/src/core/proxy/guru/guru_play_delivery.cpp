// Delivery to the player of the seekable task: the response head, bodies,
// error answers, back-pressure and the end of a request.
#include "quendix/src/core/proxy/guru/guru_play_task.h"

#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/http/http_stream.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/guru_play_config.h"
#include "quendix/src/core/proxy/guru/guru_play_helpers.h"
#include "quendix/src/core/proxy/origin_redirect.h"

namespace zq {
namespace {

using guru_play::LoggedValue;
using guru_play::NonNegative;
using guru_play::Positive;

}  // namespace

// With no player connection the bytes are dropped without an error, so a host preload can run the
// same delivery code; StartSkj still advances response_offset_ after the call.
void GuruPlayTask::WriteToPlayer(const char* data, size_t length) {
  if (responder_ == nullptr || length == 0) return;
  responder_->Write(std::string(data, length));
}

uint64_t GuruPlayTask::PendingBytes() const {
  if (responder_ == nullptr || responder_->stream() == nullptr) return 0;
  return responder_->stream()->GetPendingBytes();
}

void GuruPlayTask::EndResponse() {
  if (responder_ != nullptr) {
    // A responder still at kFresh or already at kEnded is left alone. With a connection present,
    // OnResponderFinish is not called here, since the responder reports its own end.
    if (responder_->state() == http::Responder::kHeadSent) responder_->End();
    return;
  }
  // A request without a player connection (a host preload) ends here.
  OnResponderFinish();
}

void GuruPlayTask::TryReturnHeader() {
  // Status 1 means the head is still owed. Moving to 2 at the end makes a second call for the same
  // request return here.
  if (status_ != 1) {
    ZLOG(lm::kInfo, "%s, TryReturnHeader, status_:%d", tag_.c_str(), status_);
    return;
  }
  if (responder_ != nullptr && responder_->state() != http::Responder::kFresh) {
    ZLOG(lm::kInfo, "%s, TryReturnHeader, responder_ status:%d", tag_.c_str(),
         static_cast<int>(responder_->state()));
    return;
  }
  request_end_ = RequestEnd();
  if (request_.has_range) {
    response_status_ = kStatusPartial;
    // Both ends are inclusive, hence the + 1 in the length. Start 100 and end 199 of a 1000-byte
    // file give "bytes 100-199/1000" and a length of 100.
    response_headers_["Content-Range"] = "bytes " + std::to_string(request_start_) + "-" +
                                         std::to_string(request_end_) + "/" +
                                         std::to_string(file_size_);
    response_headers_["Content-Length"] = std::to_string(request_end_ - request_start_ + 1);
  } else {
    response_status_ = kStatusOk;
    response_headers_.erase("Content-Range");
    response_headers_["Content-Length"] = std::to_string(file_size_);
  }
  response_headers_["Connection"] = "close";
  // The body is framed by Content-Length, and HTTP does not allow Transfer-Encoding beside it.
  // Location has no place in a 200 or 206 answer.
  response_headers_.erase("Transfer-Encoding");
  response_headers_.erase("Location");
  ZLOG(lm::kDebug, "%s send head, status code: %u", tag_.c_str(),
       static_cast<unsigned>(response_status_));
  if (lm::GetLevel() >= lm::kDebug) {
    for (const auto& [name, value] : response_headers_) {
      ZLOG(lm::kDebug, "%s send head, header: [%s: %s]", tag_.c_str(), name.c_str(),
           LoggedValue(name, value).c_str());
    }
  }
  if (responder_ != nullptr) responder_->WriteHead(response_status_, response_headers_);
  // The status advances even without a responder, because Suspend and Resume act only at status 2.
  status_ = 2;
}

void GuruPlayTask::SendPlayerToOrigin() {
  // Only a player that has seen nothing can still be answered. The answer
  // is left to the server, which frees it once it has gone out.
  if (responder_ == nullptr || responder_->state() != http::Responder::kFresh) return;
  ZLOG(lm::kError, "%s cdn failed before the head, return 302 to player.", tag_.c_str());
  RedirectPlayer();
}

void GuruPlayTask::RedirectPlayer() {
  http::Responder* responder = responder_;
  // The member is cleared and both callbacks removed before End, so the end of the redirect cannot
  // come back into this task as a finished or failed request. The caller must have checked that
  // responder_ is set.
  responder_ = nullptr;
  responder->SetErrorCallback(nullptr);
  responder->SetFinishCallback(nullptr);
  WriteOriginRedirect(responder, request_.target, OriginRedirectFields());
  responder->End();
}

void GuruPlayTask::SendErrorResponse(bool close_now) {
  ZLOG(lm::kInfo, "%s, SendErrorResponse, status_:%d", tag_.c_str(), status_);
  // Remembered before End because OnResponderFinish sets responder_ to null. Testing the member
  // afterwards could end the same request twice.
  const bool had_responder = responder_ != nullptr;
  if (responder_ != nullptr) {
    // At status 1 the head can still carry the error status. Once it has gone out, the player can
    // only be told by ending the body.
    if (status_ == 1) responder_->WriteHead(response_status_, response_headers_);
    responder_->End();
  }
  UpdateSnapshot();
  ReleaseCdn();
  // From status 3 on, TryDuz and TryDrip return at once, so a late retry starts no new source for
  // this request.
  status_ = 3;
  if (close_now && cfg().enable_close_task_quickly) {
    ZLOG(lm::kInfo, "%s, SendErrorResponse, close task right now", tag_.c_str());
    close_timer_.Start(0);
  } else if (!had_responder) {
    // No player connection will report the end: the request ends here.
    OnResponderFinish();
  }
}

void GuruPlayTask::CheckSendBuffer() {
  if (closed_) return;
  if (responder_ == nullptr || responder_->state() == http::Responder::kEnded) {
    ZLOG(lm::kDebug, "%s responder is close, stop check buffer", tag_.c_str());
    if (buffer_check_timer_.IsActive()) buffer_check_timer_.Stop();
    return;
  }
  const GuruPlayConfig& c = cfg();
  if (c.delete_longtime_idle_p2p) CheckP2PIdle();
  // While suspended, each check calls CreateP2P, which leaves an open source as it is and reopens
  // a closed one. A peer source can thus be ready by the time of Resume, until
  // suspend_duration_threshold has passed.
  if (mode_ == kSuspend) {
    ZLOG(lm::kDebug, "%s, call CreateP2P", tag_.c_str());
    CreateP2P();
  }
  const uint64_t level = PendingBytes();
  // The slow download setting wins over the preload one, and that over the play one. The same
  // limit serves both directions: with 1000, a level of 1001 suspends and 1000 resumes. A negative
  // setting becomes 0, so the buffer must then drain completely.
  const uint64_t threshold = NonNegative(enable_slow_download_ ? c.slow_download_resume_threshold
                                         : if_preload_         ? c.preload_task_resume_threshold
                                                               : c.play_task_resume_threshold);
  ZLOG(lm::kInfo, "%s responder buffer size:%zu, buffer threshold:%zu", tag_.c_str(),
       static_cast<size_t>(level), static_cast<size_t>(threshold));
  if (level > threshold && mode_ != kSuspend) {
    Suspend();
  } else if (level <= threshold && mode_ == kSuspend) {
    Resume();
  }
}

void GuruPlayTask::Suspend() {
  if (status_ != 2) {
    ZLOG(lm::kWarn, "%s suspend on error status %d .", tag_.c_str(), status_);
    return;
  }
  ZLOG(lm::kInfo, "%s suspend, status: %d", tag_.c_str(), status_);
  mode_ = kSuspend;
  suspend_start_ts_ = Now();
  // Positive turns an interval of 0 or below into 1, so the repeating timer never gets a zero
  // period.
  const uint64_t bci = Positive(cfg().buffer_check_interval);
  buffer_check_timer_.Start(bci, bci);
  if (p2p_speed_timer_.IsActive()) {
    ZLOG(lm::kDebug, "%s stop check p2p speed. ", tag_.c_str());
    // While delivery is paused a low reading says little about the peers, yet CheckP2PSpeed would
    // count it as a peer error and switch to the CDN.
    p2p_speed_timer_.Stop();
  }
}

void GuruPlayTask::Resume() {
  if (status_ != 2) {
    ZLOG(lm::kWarn, "%s resume on error status %d .", tag_.c_str(), status_);
    return;
  }
  if (mode_ != kSuspend) return;
  // This has to change before a new peer attempt, since TryDuz and TryDrip return while the mode
  // is kSuspend.
  mode_ = kNormal;
  suspend_start_ts_ = 0;
  ZLOG(lm::kInfo, "%s resume, status: %d", tag_.c_str(), status_);
  peer_error_ = false;
  peer_switch_fail_count_ = 0;
  buffer_check_timer_.Stop();
  if (cdn_.IsIdle()) {
    p2p_try_timer_.Start(0);
  } else {
    ZLOG(lm::kInfo, "%s resume, cdn is busy, not start p2p request", tag_.c_str());
  }
}

void GuruPlayTask::OnResponderFinish() {
  ZLOG(lm::kInfo, "%s responder done.", tag_.c_str());
  responder_ = nullptr;
  if (closed_) return;
  ClearTask(file_size_ != 0 && response_offset_ != 0 ? kGuruPlayOk : kGuruPlayNothing);
  // A preload, or a play request that stopped short of the file's end, keeps the task for KeepTime
  // so a following request can use it. For a 1000-byte file, a play task at offset 500 waits and
  // one at offset 1000 closes now.
  if (if_preload_ || response_offset_ != file_size_) {
    const uint64_t keep = KeepTime();
    ZLOG(lm::kDebug, "%s if no new request in %zu ms, task will close.", tag_.c_str(),
         static_cast<size_t>(keep));
    close_timer_.Start(keep);
    return;
  }
  ZLOG(lm::kInfo, "%s play task has downloaded the entire file, call Close()", tag_.c_str());
  Close(kGuruPlayDelivered);
}

void GuruPlayTask::OnResponderError(int code) {
  ZLOG(lm::kError, "%s responder error: %d", tag_.c_str(), code);
  responder_ = nullptr;
  if (closed_) return;
  ClearTask(kGuruPlayPlayerGone);
  // Zero stands for "not measured": GetP2PAvailableBySpeed lets it pass, so the speed seen by the
  // lost player does not count against the next request.
  p2p_speed_ = 0;
  CloseP2PTask(kP2PAbandoned);
  speed_check_count_ = 0;
  peer_switch_fail_count_ = 0;
  // Where the CDN-first rule of StartDuz and StartSkj is in force, the next request has to earn
  // its peer ranges again.
  http_request_count_ = 0;
  ZLOG(lm::kDebug, "%s reset http request count to %zu", tag_.c_str(),
       static_cast<size_t>(http_request_count_));
  const uint64_t keep = KeepTime();
  ZLOG(lm::kDebug, "%s if no new request in %zu ms, task will close.", tag_.c_str(),
       static_cast<size_t>(keep));
  close_timer_.Start(keep);
}

}  // namespace zq
