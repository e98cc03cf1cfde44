#include "quendix/src/core/proxy/play/player_writer.h"

#include <algorithm>
#include <utility>

#include "quendix/netlib/http/http_client_codes.h"
#include "quendix/netlib/http/http_responder.h"
#include "quendix/netlib/http/http_stream.h"
#include "quendix/netlib/log/header_for_log.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/proxy/http_status.h"
#include "quendix/src/core/proxy/origin_redirect.h"
#include "quendix/src/core/proxy/play/play_numbers.h"

namespace zq {
namespace {

using play::U;

// A read piece cut to the count the reader returned.
void FitPiece(std::string* data, uint64_t n) { data->resize(static_cast<size_t>(n)); }
void FitPiece(SharedBytes*, uint64_t) {}

}  // namespace

PlayerWriter::PlayerWriter(std::string tag, event_base* base, Callbacks callbacks)
    : tag_(std::move(tag)), callbacks_(std::move(callbacks)) {
  send_timer_.Init(base, [this] {
    send_pending_ = false;
    if (callbacks_.on_send_turn) callbacks_.on_send_turn();
  });
  send_timeout_timer_.Init(base, [this] { OnSendTimeout(); });
  drain_timer_.Init(base, [this] { OnDrainCheck(); });
}

PlayerWriter::~PlayerWriter() {
  send_timer_.Stop();
  send_timeout_timer_.Stop();
  drain_timer_.Stop();
  Close();
}

void PlayerWriter::Attach(http::Responder* responder, int64_t socket_buffer) {
  Close();
  responder_ = responder;
  waiting_drain_ = false;
  drain_timer_.Stop();
  responder_->SetErrorCallback([this](int code) {
    ZLOG(lm::kError, "%s player session error %p: %d", tag_.c_str(),
         static_cast<void*>(responder_), code);
    responder_ = nullptr;
    std::function<void(int)> cb = callbacks_.on_error;
    if (cb) cb(code);
  });
  if (socket_buffer != 0 && responder_->stream() != nullptr) {
    responder_->stream()->SetSendBufferSize(
        static_cast<int>(std::min<int64_t>(socket_buffer, INT32_MAX)));
  }
}

void PlayerWriter::Close() {
  if (responder_ == nullptr) return;
  http::Responder* responder = responder_;
  responder_ = nullptr;
  waiting_drain_ = false;
  drain_timer_.Stop();
  responder->Close(false);
}

void PlayerWriter::CloseReplaced() {
  if (responder_ == nullptr) return;
  // What is queued goes out before the connection closes: a head still in
  // the stream's queue would otherwise be dropped and the player left
  // without any status. An ended answer goes out whole; one cut short ends
  // short of its length.
  if (responder_->state() == http::Responder::kEnded) {
    Release();
    return;
  }
  if (responder_->state() == http::Responder::kHeadSent) {
    Release()->Close(true);
    return;
  }
  HeaderMap headers;
  headers["Connection"] = "close";
  headers["Content-Length"] = "0";
  LogResponseHead(kStatusBadGateway, headers);
  // The server frees the responder once the answer has gone out.
  http::Responder* responder = Release();
  if (responder->WriteHead(kStatusBadGateway, std::move(headers)) != 0 || responder->End() != 0) {
    responder->Close(false);
  }
}

bool PlayerWriter::CloseOrLetFinish() {
  if (responder_ == nullptr || responder_->state() != http::Responder::kEnded) {
    Close();
    return false;
  }
  Release();
  return true;
}

http::Responder* PlayerWriter::Release() {
  http::Responder* responder = responder_;
  responder_ = nullptr;
  waiting_drain_ = false;
  drain_timer_.Stop();
  if (responder != nullptr) {
    responder->SetFinishCallback(nullptr);
    responder->SetErrorCallback(nullptr);
    responder->SetDrainCallback(0, nullptr);
  }
  return responder;
}

bool PlayerWriter::head_sent() const {
  return responder_ == nullptr || responder_->state() != http::Responder::kFresh;
}

uint64_t PlayerWriter::PendingBytes() const {
  if (responder_ == nullptr || responder_->stream() == nullptr) return 0;
  return responder_->stream()->GetPendingBytes();
}

void PlayerWriter::OwnQueuedBytes() {
  if (responder_ != nullptr && responder_->stream() != nullptr) {
    responder_->stream()->OwnQueuedBytes();
  }
}

void PlayerWriter::WriteHead(int status, const HeaderMap& headers, bool chunked) {
  if (head_sent()) return;
  // An origin's chunked framing, undone by the HTTP client, is never
  // announced: the responder frames the body itself when `chunked` is set.
  // A key made once: a literal this long would be a heap string per call.
  // Never destroyed: the network thread may still answer while exit runs.
  static const std::string& kTransferEncoding = *new std::string("Transfer-Encoding");
  if (headers.count(kTransferEncoding) != 0) {
    HeaderMap plain = headers;
    plain.erase(kTransferEncoding);
    return WriteHead(status, plain, chunked);
  }
  if (chunked && lm::GetLevel() >= lm::kDebug) {
    // The head as the responder writes it.
    HeaderMap shown = headers;
    shown.erase("Content-Length");
    shown["Transfer-Encoding"] = "chunked";
    LogResponseHead(status, shown);
  } else {
    LogResponseHead(status, headers);
  }
  responder_->WriteHead(status, headers, chunked);
}

PlayerWriter::SendResult PlayerWriter::Send(uint64_t* offset, uint64_t last, uint64_t piece_bytes,
                                            bool stop_on_short_read, const Reader& read) {
  return SendPieces<std::string>(offset, last, piece_bytes, stop_on_short_read, read);
}

PlayerWriter::SendResult PlayerWriter::Send(uint64_t* offset, uint64_t last, uint64_t piece_bytes,
                                            bool stop_on_short_read, const SharedReader& read) {
  return SendPieces<SharedBytes>(offset, last, piece_bytes, stop_on_short_read, read);
}

template <typename Piece, typename ReadFn>
PlayerWriter::SendResult PlayerWriter::SendPieces(uint64_t* offset, uint64_t last,
                                                  uint64_t piece_bytes, bool stop_on_short_read,
                                                  const ReadFn& read) {
  SendResult result;
  if (responder_ == nullptr || *offset > last) return result;
  const uint64_t piece = std::max<uint64_t>(piece_bytes, 1);
  const uint64_t batch_start = *offset;
  while (true) {
    // Bytes stay with the task, not on the connection, while the player
    // lags; the drain notice picks up from here. The queue is summed once.
    const uint64_t queued = PendingBytes();
    if (queued >= bound_) {
      WaitForDrain();
      break;
    }
    // No more than the room under the bound: with many downloads the bound
    // is smaller than a piece, and each would overshoot by the difference.
    uint64_t want = std::min(piece, bound_ - queued);
    if (last - *offset < want) want = last - *offset + 1;
    Piece data;
    uint64_t n = read(&data, *offset, want);
    if (n == 0) break;
    FitPiece(&data, n);
    int rc = responder_->Write(std::move(data));
    if (rc != 0) {
      ZLOG(lm::kWarn, "%s send data to player error %d, status %d", tag_.c_str(), rc,
           static_cast<int>(responder_->state()));
      break;
    }
    *offset += n;
    result.bytes += n;
    if (*offset > last) {
      uint64_t pending = PendingBytes();
      End(false);
      ZLOG(lm::kDebug, "%s send data to player end, send buf %zu KB", tag_.c_str(),
           static_cast<size_t>(pending / 1024));
      result.ended = true;
      break;
    }
    if (stop_on_short_read && n < want) break;
  }
  if (result.bytes != 0) {
    ZLOG(lm::kDebug,
         "%s send data to player, start offset %lld, end offset %lld, len %lld KB, send buf %zu KB",
         tag_.c_str(), static_cast<long long>(batch_start), static_cast<long long>(*offset),
         static_cast<long long>(result.bytes / 1024), static_cast<size_t>(PendingBytes() / 1024));
    if (result.ended) {
      StopSendTimeout();
    } else {
      RestartSendTimeout();
    }
  }
  return result;
}

void PlayerWriter::ScheduleSend() {
  if (send_pending_) return;
  send_pending_ = true;
  send_timer_.Start(0);
}

void PlayerWriter::StopTimers() {
  send_timer_.Stop();
  send_pending_ = false;
  send_timeout_timer_.Stop();
  drain_timer_.Stop();
  waiting_drain_ = false;
}

void PlayerWriter::WaitForDrain(uint64_t below) {
  if (responder_ == nullptr) return;
  if (below == 0) below = bound_ / 2 + 1;
  // Already waiting: the drain callback and its poll are in place (the check
  // re-arms the poll until the queue is low), so nothing is set up again on
  // every send pass; a higher mark wakes both waiters, which re-check.
  if (waiting_drain_) {
    if (below > drain_below_) {
      drain_below_ = below;
      responder_->SetDrainCallback(drain_below_, [this] { OnDrainCheck(); });
    }
    return;
  }
  waiting_drain_ = true;
  drain_below_ = below;
  ZLOG(lm::kDebug, "%s player queue %llu bytes over %llu, wait for drain", tag_.c_str(),
       U(PendingBytes()), U(bound_));
  responder_->SetDrainCallback(drain_below_, [this] { OnDrainCheck(); });
  drain_timer_.Start(kDrainPollMs);
}

void PlayerWriter::OnDrainCheck() {
  if (!waiting_drain_ || responder_ == nullptr) return;
  if (PendingBytes() >= drain_below_) {
    drain_timer_.Start(kDrainPollMs);
    return;
  }
  waiting_drain_ = false;
  drain_timer_.Stop();
  responder_->SetDrainCallback(0, nullptr);
  ScheduleSend();
  std::function<void()> cb = callbacks_.on_drained;
  if (cb) cb();
}

void PlayerWriter::RestartSendTimeout() {
  send_timeout_timer_.Stop();
  if (send_timeout_ms_ > 0) send_timeout_timer_.Start(static_cast<uint64_t>(send_timeout_ms_));
}

void PlayerWriter::StopSendTimeout() { send_timeout_timer_.Stop(); }

void PlayerWriter::OnSendTimeout() {
  ZLOG(lm::kError, "%s send data to player timeout", tag_.c_str());
  uint64_t pending = PendingBytes();
  if (pending != 0 && !stall_with_queued_bytes_) {
    ZLOG(lm::kWarn, "%s send buffer size: %zu, wait next timeout", tag_.c_str(),
         static_cast<size_t>(pending));
    RestartSendTimeout();
    return;
  }
  WeakRef self = weak_.Ref();
  std::function<bool()> cb = callbacks_.on_send_stalled;
  bool keep = cb ? cb() : false;
  if (!self || !keep) return;
  RestartSendTimeout();
}

void PlayerWriter::End(bool delete_now) {
  responder_->SetFinishCallback([this, delete_now] {
    ZLOG(lm::kDebug, "%s send data to player finish.", tag_.c_str());
    responder_ = nullptr;
    std::function<void(bool)> cb = callbacks_.on_finish;
    if (cb) cb(delete_now);
  });
  responder_->End();
}

void PlayerWriter::EndAfterLastByte() {
  if (responder_ == nullptr || responder_->state() != http::Responder::kHeadSent) return;
  StopSendTimeout();
  End(false);
}

void PlayerWriter::EndWithHead(int status, HeaderMap headers, bool delete_now) {
  LogResponseHead(status, headers);
  responder_->WriteHead(status, std::move(headers));
  End(delete_now);
}

void PlayerWriter::Answer416(uint64_t file_size) {
  HeaderMap headers;
  headers["Server"] = "Quendix";
  headers["Connection"] = "close";
  headers["Cache-Control"] = "no-cache";
  if (file_size != 0) headers["Content-Range"] = "bytes */" + std::to_string(file_size);
  EndWithHead(kStatusBadRange, std::move(headers), file_size == 0);
}

void PlayerWriter::Answer302(const std::string& location) {
  OriginRedirectFields fields;
  fields.server_name = true;
  EndWithHead(kStatusFound, OriginRedirectHeaders(location, fields), true);
}

void PlayerWriter::Answer403() {
  HeaderMap headers;
  headers["Connection"] = "close";
  headers["Server"] = "Quendix";
  headers["Content-Length"] = "0";
  EndWithHead(kStatusForbidden, std::move(headers), true);
}

void PlayerWriter::EndWithError(int status, HeaderMap headers) {
  if (!head_sent()) {
    headers["Content-Length"] = "0";
    headers.erase("Transfer-Encoding");
    LogResponseHead(status, headers);
    responder_->WriteHead(status, std::move(headers));
  }
  End(true);
}

void PlayerWriter::EndWithSourceFailure(int code) {
  if (head_sent()) return Close();
  HeaderMap headers;
  headers["Connection"] = "close";
  EndWithError(IsClientTimeout(code) ? kStatusGatewayTimeout : kStatusBadGateway, std::move(headers));
}

void PlayerWriter::LogResponseHead(int status, const HeaderMap& headers) const {
  if (lm::GetLevel() < lm::kDebug) return;
  ZLOG(lm::kDebug, "%s response http code: %u", tag_.c_str(), static_cast<unsigned>(status));
  for (const auto& h : headers) {
    // A fallback's Location is the origin URL, signed query and all.
    ZLOG(lm::kDebug, "%s response header: [%s: %s]", tag_.c_str(), h.first.c_str(),
         lm::HeaderForLog(h.first, h.second).c_str());
  }
}

}  // namespace zq
