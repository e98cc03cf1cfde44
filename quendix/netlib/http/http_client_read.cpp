// AsyncClient: reading the answer, its head and its body, and the
// connection's errors while it is read.
#include "quendix/netlib/http/http_client.h"

#include <algorithm>
#include <string>
#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/chunked_decoder.h"
#include "quendix/netlib/http/http_connection.h"
#include "quendix/netlib/http/response_framer.h"
#include "quendix/netlib/log/logger.h"

namespace zq {
namespace {

const char* ChunkErrorText(int code) {
  switch (code) {
    case kChunkTooLarge:
      return "chunk size too large";
    case kChunkLineTooLong:
      return "chunk size line too long";
    default:
      return "invalid hexadecimal chunk size";
  }
}

}  // namespace

void AsyncClient::RestartRecvTimer() {
  if (recv_timeout_ms > 0 && !read_paused_) recv_timer_.Start(recv_timeout_ms);
}

int AsyncClient::PauseRead() {
  if (!connection_ || status_ < kSending || status_ > kReadingBody) return kClientWrongState;
  if (read_paused_) return kClientOk;
  int rc = connection_->PauseRead();
  if (rc != kConnOk) return rc;
  read_paused_ = true;
  recv_timer_.Stop();
  return kClientOk;
}

int AsyncClient::ResumeRead() {
  if (!connection_ || status_ < kSending || status_ > kReadingBody) return kClientWrongState;
  if (!read_paused_) return kClientOk;
  int rc = connection_->ResumeRead();
  if (rc != kConnOk) return rc;
  read_paused_ = false;
  RestartRecvTimer();
  return kClientOk;
}

bool AsyncClient::StatusAccepted() const {
  return valid_status_codes_.count(response_.status) != 0;
}

int AsyncClient::OnData(const char* data, size_t size) {
  if (status_ != kWaitingHead && status_ != kReadingBody) {
    NLOG(lm::kError, "%s receive data when status is %d, close connection silently.",
         tag_.c_str(), status_);
    DeleteConnection();
    return kClientMovedOn;
  }
  if (status_ == kReadingBody) {
    recv_timer_.Stop();
    return ReadBody(data, size);
  }
  if (timings_.first_response_byte_ms == 0) {
    timings_.first_response_byte_ms = Since(timings_.request_start_ms, GetSteadyTimeMs());
  }
  const uint32_t interim = response_.interim_count;
  response_framer::Step step = response_framer::ReadHead(&response_, data, size);
  if (response_.interim_count != interim) {
    NLOG(lm::kDebug, "%s skipped %u interim answer(s) before the final one.", tag_.c_str(),
         response_.interim_count - interim);
  }
  if (step.code == response_framer::kHeadTooLarge) {
    Finish(kClientHeadTooLarge);
    return kClientHeadTooLarge;
  }
  if (step.code == response_framer::kBadHead) {
    Finish(kClientBadHead);
    return kClientBadHead;
  }
  // The receive timer runs on from the request: the head as a whole (with
  // any interim answers before it) must arrive within it, so a server
  // dripping its head cannot hold us for ever.
  if (step.code == response_framer::kNeedMore) return kClientOk;
  recv_timer_.Stop();
  // Body bytes of this piece, pointed at in place.
  return OnHeadComplete(data + step.consumed, size - step.consumed);
}

int AsyncClient::OnHeadComplete(const char* rest, size_t rest_size) {
  const uint32_t status = response_.status;
  const response_framer::BodyPlan plan =
      response_framer::PlanBody(response_, request_.method == "HEAD");
  const bool no_body = plan.no_body;
  const bool to_close = plan.to_close;
  close_after_ = !plan.reusable;

  // A server switches protocols only for a request that asked it to; after
  // an unasked 101 whatever follows on the connection is no answer of ours.
  if (status == 101 && request_.headers.count("Upgrade") == 0) {
    NLOG(lm::kError, "%s 101 to a request that asked no upgrade, answer refused.", tag_.c_str());
    Finish(kClientBadHead);
    return kClientBadHead;
  }
  const auto location = response_.headers.find("Location");
  const bool has_location = location != response_.headers.end() && !location->second.empty();
  // Neither followed nor relayable: a redirect that names no place.
  if (IsRedirectStatus(status) && !has_location) {
    NLOG(lm::kError, "%s header 'Location' not found.", tag_.c_str());
    Finish(kClientBadHead);
    return kClientBadHead;
  }
  if (FollowsRedirect(status) && redirect_count_ < kMaxRedirects) {
    // Only a connection whose redirect body is fully in hand, and nothing
    // past it, can carry the next request; unread bytes would be taken for
    // the next response.
    bool body_complete = no_body ? rest_size == 0
                                 : !to_close && !response_.chunked &&
                                       response_.content_length == rest_size;
    return Redirect(location->second, body_complete);
  }
  if (!StatusAccepted()) {
    NLOG(lm::kError, "%s status code is %u, clear dns cache for '%s'", tag_.c_str(), status,
         target_.host.c_str());
    ClearDnsCache(target_.host, target_.address.ip);
  }
  // Identity was asked for: a body in another coding is not the resource.
  if (plan.bad_coding) {
    NLOG(lm::kError, "%s body in a transfer coding not asked for, answer refused.",
         tag_.c_str());
    Finish(kClientBadHead);
    return kClientBadHead;
  }

  if (OnHeaderCallback) {
    WeakRef self = weak_.Ref();
    auto callback = OnHeaderCallback;
    if (callback(response_.head.data(), response_.head.size()) != 0) return kClientBadHead;
    if (!self) return kClientMovedOn;
  }

  // An HTTP/1.0 body with a length (or a 206's range) ends there, as in
  // HTTP/1.1; only a body of unknown size runs to the close.
  if (plan.http10) {
    NLOG(lm::kInfo, "%s http 1.0, assume close after body", tag_.c_str());
  } else if (to_close) {
    NLOG(lm::kInfo, "%s no content length nor chunked, read until close", tag_.c_str());
  }
  if (to_close) {
    response_.content_length = UINT64_MAX;
    read_to_close_ = true;
  }
  if (no_body || (!response_.chunked && response_.content_length == 0)) {
    // Bytes after an answer without a body are no part of it, and would be
    // taken for the next request's answer.
    if (rest_size != 0) {
      NLOG(lm::kError, "%s %zu bytes after an answer without body, close connection.",
           tag_.c_str(), rest_size);
      close_after_ = true;
    }
    Complete();
    return kClientMovedOn;
  }
  status_ = kReadingBody;
  if (rest_size == 0) {
    RestartRecvTimer();
    return kClientOk;
  }
  return ReadBody(rest, rest_size);
}

int AsyncClient::DeliverBody(const char* data, size_t size) {
  if (OnBodyCallback) {
    WeakRef self = weak_.Ref();
    auto callback = OnBodyCallback;
    if (callback(data, size) != 0 || !self) return kClientMovedOn;
    return kClientOk;
  }
  if (response_.body.size() + size > kMaxStoredBodyBytes) {
    NLOG(lm::kError, "%s body exceeds %llu bytes", tag_.c_str(),
         static_cast<unsigned long long>(kMaxStoredBodyBytes));
    Finish(kClientExtraBody);
    return kClientExtraBody;
  }
  response_.body.append(data, size);
  return kClientOk;
}

size_t AsyncClient::BodyTarget(char** out) {
  // Chunk framing and read-to-close bodies interleave bytes that are not
  // body; only a plain body of known length goes straight to the owner.
  if (status_ != kReadingBody || response_.chunked || read_to_close_ || !OnBodyCallback ||
      !OnBodyTargetCallback || response_.received_body_bytes >= response_.content_length) {
    return 0;
  }
  const uint64_t left = response_.content_length - response_.received_body_bytes;
  auto callback = OnBodyTargetCallback;
  // Never past the body: the next answer's bytes must not land there.
  return static_cast<size_t>(std::min<uint64_t>(callback(out, left), left));
}

int AsyncClient::ReadBody(const char* data, size_t size) {
  if (timings_.first_body_byte_ms == 0) {
    timings_.first_body_byte_ms = Since(timings_.request_start_ms, GetSteadyTimeMs());
  }
  const bool chunked = response_.chunked;
  if (verbose_log && chunked) {
    NLOG(lm::kDebug, "%s receive chunk body size: %zu", tag_.c_str(), size);
  } else if (verbose_log) {
    NLOG(lm::kDebug, "%s receive plain body size: %zu", tag_.c_str(), size);
  }
  // Decode straight from the piece; only an undecodable chunked tail (a
  // partial size line or CR LF) is kept, so the work stays linear in the body
  // size. The kept tail moves to a local first: a body callback may destroy
  // the client.
  std::string joined;
  const char* p = data;
  size_t n = size;
  if (!response_.chunk_buffer.empty()) {
    joined = std::move(response_.chunk_buffer);
    response_.chunk_buffer.clear();
    joined.append(data, size);
    p = joined.data();
    n = joined.size();
  }
  size_t pos = 0;
  for (;;) {
    response_framer::Step step = response_framer::NextBodyStep(&response_, read_to_close_,
                                                                p + pos, n - pos);
    if (chunked && verbose_log) LogChunkFraming(step.chunk);
    pos += step.consumed;
    switch (step.code) {
      case response_framer::kNeedMore:
        if (chunked) {
          if (verbose_log && response_.chunk_state == 0) {
            NLOG(lm::kDebug, "%s chunk terminator not found yet, wait for more data.",
                 tag_.c_str());
          } else if (verbose_log && response_.chunk_state == 2) {
            NLOG(lm::kDebug, "%s chunk buffer length '%zu' is too small for '\r\n'", tag_.c_str(),
                 n - pos);
          }
          response_.chunk_buffer.assign(p + pos, n - pos);
        }
        RestartRecvTimer();
        return kClientOk;
      case response_framer::kBody: {
        if (chunked && verbose_log) LogChunkData(step, static_cast<size_t>(p + n - step.data));
        int rc = DeliverBody(step.data, step.size);
        if (rc != 0) return rc;
        break;
      }
      case response_framer::kDone:
        Complete();
        return kClientMovedOn;
      case response_framer::kExtraBody:
        NLOG(lm::kError, "%s got unexpected extra body", tag_.c_str());
        Finish(kClientExtraBody);
        return kClientExtraBody;
      case response_framer::kShortBody:
        NLOG(lm::kError, "%s body ended at %llu bytes of the range's %llu", tag_.c_str(),
             static_cast<unsigned long long>(response_.received_body_bytes),
             static_cast<unsigned long long>(response_.content_length));
        Finish(kClientShortBody);
        return kClientShortBody;
      default:
        if (step.chunk.code == kChunkDone) {
          NLOG(lm::kError, "%s extra data found after trailer chunk.", tag_.c_str());
        } else if (verbose_log && step.chunk.code == kChunkBadTerminator) {
          NLOG(lm::kError,
               "%s chunk terminator not valid, expect: '{%02x}{%02x}, got: '{%02x}{%02x}'",
               tag_.c_str(), 13, 10, step.chunk.bad[0], step.chunk.bad[1]);
        } else if (verbose_log) {
          NLOG(lm::kError, "%s decode chunk size failed %s", tag_.c_str(),
               ChunkErrorText(step.chunk.code));
        }
        Finish(kClientBadChunk);
        return kClientBadChunk;
    }
  }
}

void AsyncClient::LogChunkFraming(const ChunkStep& chunk) const {
  for (uint8_t i = 0; i < chunk.passed_count; ++i) {
    if (chunk.passed[i] == ChunkStep::kPassedTerminator) {
      NLOG(lm::kDebug, "%s erase chunk terminator from buffer.", tag_.c_str());
      continue;
    }
    NLOG(lm::kDebug, "%s chunk size (%llu) decode finish, wait chunk data.", tag_.c_str(),
         static_cast<unsigned long long>(chunk.line_size));
    if (chunk.line_size == 0) NLOG(lm::kDebug, "%s trailer chunk found.", tag_.c_str());
  }
}

void AsyncClient::LogChunkData(const response_framer::Step& step, size_t buffered) const {
  // The decoder has already moved past the piece; the line shows the state
  // it was taken from.
  const uint64_t offset = response_.chunk_offset - step.size;
  const uint64_t need = response_.chunk_length - offset;
  NLOG(lm::kDebug, "%s ChunkLength:%llu ChunkOffset:%llu need:%llu size:%llu BufferLeft:%llu", tag_.c_str(),
       static_cast<unsigned long long>(response_.chunk_length), static_cast<unsigned long long>(offset),
       static_cast<unsigned long long>(need), static_cast<unsigned long long>(buffered),
       static_cast<unsigned long long>(buffered > need ? buffered - need : 0));
  if (response_.chunk_state == 2) {
    NLOG(lm::kDebug, "%s chunk data decode finish, wait chunk terminator.", tag_.c_str());
  }
}

void AsyncClient::OnConnectionError(int code) {
  if ((code == kConnConnectFailed || code == kConnTlsFailed) && connection_) {
    ClearDnsCache(connection_->target().host, connection_->target().address.ip);
  }
  if (status_ == kDone) {
    NLOG(lm::kDebug, "%s connection error: %d, current status is 'Done', close connection silently.",
         tag_.c_str(), code);
    DeleteConnection();
    return;
  }
  // Only an orderly close ends a read-to-close body; a reset is a truncation.
  if (read_to_close_ && status_ == kReadingBody && code == kConnPeerClosed) {
    NLOG(lm::kWarn, "%s http 1.0, reach connection close: %d", tag_.c_str(), code);
    Complete();
    return;
  }
  if (RepeatOnNewConnection(code)) return;
  NLOG(lm::kError, "%s connection error: %d, close client.", tag_.c_str(), code);
  // A refused certificate is not a generic TLS failure: the caller sees why.
  if (code == kConnTlsFailed && connection_ && connection_->tls_verify_result() != 0) {
    code = kClientTlsVerifyFailed;
  }
  Finish(code);
}

}  // namespace zq
