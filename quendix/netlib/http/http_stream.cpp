#include "quendix/netlib/http/http_stream.h"

#include <event2/event.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstdint>

#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/recv_scratch.h"
#include "quendix/netlib/http/server_name_certificates.h"
#include "quendix/netlib/http/tls_socket_bio.h"
#include "quendix/netlib/net/read_budget.h"
#include "quendix/netlib/net/socket_utils.h"

namespace http {

Stream::Stream(zq::HttpContext* context, bool ipv4)
    : context_(context), ipv4_(ipv4), bucket_(context->event_base()) {
  resume_timer_.Init(context->event_base(), [this] {
    if (state_ == kEstablished && read_event_.IsActive()) ReadLoop();  // may delete this
  });
}

Stream::~Stream() {
  if (flush_on_destroy_) FlushSync();
  on_error_ = nullptr;
  if (state_ != kClosed) {
    // A finished answer on a TLS connection ends with close_notify, so the
    // client can tell an answer delimited by the close from a truncated one.
    if (ssl_ != nullptr && state_ == kEstablished) {
      ERR_clear_error();
      SSL_shutdown(ssl_);
    }
    // An answered connection is ended rather than dropped, so that the
    // answer's tail still in flight is not lost to a reset.
    if (answered_ && state_ == kEstablished && socket_ >= 0) {
      const int socket = socket_;
      socket_ = -1;
      Close(kStreamOk);  // stops the events and frees the session, not the socket
      context_->lingering_closer()->Close(socket);
      return;
    }
    Close(kStreamOk);
  }
}

int Stream::Open(int socket, std::string peer_ip, int peer_port) {
  if (state_ != kNew) return kStreamWrongState;
  socket_ = socket;
  peer_ip_ = std::move(peer_ip);
  peer_port_ = peer_port;
  struct event_base* base = context_->event_base();
  if (write_event_.Init(base, socket_, EV_WRITE | EV_PERSIST, [this] { OnWritable(); }) != 0) {
    CloseSocketOnly();
    return kStreamOpenWriteBind;
  }
  if (read_event_.Init(base, socket_, EV_READ | EV_PERSIST, [this] { OnReadable(); }) != 0) {
    CloseSocketOnly();
    return kStreamOpenReadBind;
  }
  if (read_event_.Start() != 0) {
    CloseSocketOnly();
    return kStreamOpenReadStart;
  }
  // A client writes its request right after connecting: it is looked for on
  // this loop turn, after the owner has wired the stream, not after another
  // poll.
  read_event_.Activate();
  state_ = kOpened;
  return kStreamOk;
}

void Stream::CloseSocketOnly() {
  write_event_.Release();
  read_event_.Release();
  if (socket_ >= 0) zq::CloseSocket(socket_);
  socket_ = -1;
}

int Stream::Write(std::string data, uint64_t start_offset) {
  // A chunk with nothing after its start offset could never complete through
  // a send, so it is refused like empty data.
  if (state_ != kEstablished || start_offset >= data.size()) return kStreamNotWritable;
  return Queue(Chunk{std::move(data), zq::SharedBytes(), start_offset});
}

int Stream::Write(zq::SharedBytes data) {
  if (state_ != kEstablished || data.empty()) return kStreamNotWritable;
  return Queue(Chunk{std::string(), std::move(data), 0});
}

int Stream::Queue(Chunk chunk) {
  // A plain answer with nothing queued ahead goes out on this loop turn,
  // after the running callbacks, without a round through the poller; Flush
  // arms the write event when the socket is full.
  const bool now = queue_.empty() && ssl_ == nullptr && bucket_.rate() == 0;
  queue_.push_back(std::move(chunk));
  answered_ = true;
  if ((now ? write_event_.Activate() : write_event_.Start()) != 0) return kStreamWriteEventFailed;
  return kStreamOk;
}

void Stream::OwnQueuedBytes() {
  for (Chunk& chunk : queue_) {
    if (chunk.shared.empty()) continue;
    // A TLS retry may pass another pointer to the same bytes (moving write
    // buffers are accepted).
    chunk.data.assign(chunk.shared.data() + chunk.sent, static_cast<size_t>(chunk.size() - chunk.sent));
    chunk.shared.reset();
    chunk.sent = 0;
  }
}

uint64_t Stream::GetPendingBytes() const {
  uint64_t pending = 0;
  for (const Chunk& chunk : queue_) {
    if (chunk.sent < chunk.size()) pending += chunk.size() - chunk.sent;
  }
  return pending;
}

int Stream::GetSendBufferSize() const {
  if (socket_ < 0) return -1;
  int bytes = 0;
  if (zq::GetSocketSendBufferSize(socket_, &bytes) != 0) return -1;
  return bytes;
}

int Stream::SetSendBufferSize(int bytes) {
  if (socket_ < 0) return -1;
  return zq::SetSocketSendBufferSize(socket_, bytes);
}

void Stream::SetSendRate(uint64_t rate, uint64_t interval_ms) {
  bucket_.set_on_refill([this](uint64_t) { OnRefill(); });
  bucket_.SetRate(rate, interval_ms);
}

void Stream::OnRefill() {
  grant_left_ = 0;
  // Only a waiting queue needs the write event; armed on an empty queue it
  // would fire on every loop turn for as long as the socket is writable.
  if (state_ == kEstablished && !queue_.empty()) write_event_.Start();
}

int Stream::PauseRead() {
  if (state_ != kEstablished) return kStreamWrongState;
  read_event_.Stop();
  resume_timer_.Stop();
  return kStreamOk;
}

int Stream::ResumeRead() {
  if (state_ != kEstablished) return kStreamWrongState;
  read_event_.Start();
  return kStreamOk;
}

void Stream::StopEvents() {
  write_event_.Stop();
  read_event_.Stop();
  resume_timer_.Stop();
}

void Stream::Close(int code) {
  if (state_ == kClosed) return;
  state_ = kClosed;
  write_event_.Stop();
  read_event_.Stop();
  resume_timer_.Stop();
  if (ssl_ != nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (socket_ >= 0) zq::CloseSocket(socket_);
  socket_ = -1;
  // Nothing can be sent any more; shared bytes go back to their owner now,
  // not when the stream is freed.
  queue_.clear();
  tls_retry_bytes_ = 0;
  if (code != kStreamOk && on_error_) {
    ErrorHandler handler = on_error_;
    handler(code);  // may delete this
  }
}

bool Stream::StartTls() {
  SSL_CTX* ctx = context_->GetSslContext();
  if (ctx == nullptr) return false;
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return false;
  // The socket stays owned by the stream; the BIO only borrows it.
  BIO* bio = zq::NewNoSignalSocketBio(socket_);
  if (bio == nullptr) {
    SSL_free(ssl);
    return false;
  }
  SSL_set_bio(ssl, bio, bio);
  if (server_certs_ && !zq::AttachServerNameCertificates(ssl, server_certs_.get())) {
    SSL_free(ssl);
    return false;
  }
  SSL_set_accept_state(ssl);
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  ssl_ = ssl;
  return true;
}

void Stream::OnReadable() {
  if (state_ == kOpened) {
    unsigned char first = 0;
    ssize_t n = recv(socket_, &first, 1, MSG_PEEK);
    if (n == 0) return Close(kStreamPeerClosed);
    if (n < 0) {
      int err = zq::GetSocketError();
      if (zq::IsSocketWouldBlock(err)) return;
      return Close(zq::SocketErrorCode(err));
    }
    if (first == kTlsHandshakeRecord) {
      // No session means no TLS: the same answer as a failed handshake.
      if (!StartTls()) return Close(kStreamTlsFailed);
      state_ = kHandshaking;
      return DoHandshake();
    }
    state_ = kEstablished;
  }
  if (state_ == kHandshaking) return DoHandshake();
  if (state_ == kEstablished) ReadLoop();
}

void Stream::OnWritable() {
  if (state_ == kHandshaking) return DoHandshake();
  if (state_ == kEstablished) Flush();
}

void Stream::DoHandshake() {
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    write_event_.Stop();
    state_ = kEstablished;
    // The client's first request may already sit decrypted in the session.
    if (SSL_pending(ssl_) > 0) ReadLoop();
    return;
  }
  int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ) return;
  if (err == SSL_ERROR_WANT_WRITE) {
    // The next step waits for the socket to take the handshake bytes.
    write_event_.Start();
    return;
  }
  Close(kStreamTlsFailed);
}

void Stream::ReadLoop() {
  size_t pass_bytes = 0;
  zq::RecvScratch buffer(kRecvBufferBytes);
  for (;;) {
    if (pass_bytes >= zq::kReadBytesPerTurn) {
      // Yield to the loop. The socket's own bytes wake the next turn; bytes a
      // TLS session already holds would not.
      if (ssl_ != nullptr && SSL_pending(ssl_) > 0) resume_timer_.Start(0);
      return;
    }
    ssize_t n;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      int r = SSL_read(ssl_, buffer.data(), static_cast<int>(kRecvBufferBytes));
      if (r <= 0) {
        int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_WANT_READ) return;
        if (err == SSL_ERROR_WANT_WRITE) {
          write_event_.Start();
          return;
        }
        if (err == SSL_ERROR_ZERO_RETURN) return Close(kStreamPeerClosed);
        return Close(kStreamTlsFailed);
      }
      n = r;
    } else {
      n = recv(socket_, buffer.data(), kRecvBufferBytes, 0);
      if (n == 0) return Close(kStreamPeerClosed);
      if (n < 0) {
        int err = zq::GetSocketError();
        if (zq::IsSocketWouldBlock(err)) return;
        return Close(zq::SocketErrorCode(err));
      }
    }
    DataHandler handler = on_data_;
    if (!handler) return;
    if (handler(buffer.data(), static_cast<size_t>(n)) < 0) return;  // may have deleted this
    // A short plain read emptied the socket: its next bytes wake the next
    // turn, without a read here that finds nothing.
    if (ssl_ == nullptr && static_cast<size_t>(n) < kRecvBufferBytes) return;
    pass_bytes += static_cast<size_t>(n);
  }
}

void Stream::Flush() {
  // A pass run on this turn rather than by the poller can find the socket
  // full; only bytes that left make room for more.
  bool sent_any = false;
  while (!queue_.empty()) {
    if (ssl_ == nullptr && bucket_.rate() == 0 && queue_.size() > 1) {
      // Several queued chunks go out in one call: on a fast reader the
      // per-call cost, not the copy, bounds the rate.
      iovec vectors[kSendVectors];
      int count = 0;
      uint64_t gathered = 0;
      for (auto it = queue_.begin(); it != queue_.end() && count < kSendVectors; ++it, ++count) {
        vectors[count].iov_base = const_cast<char*>(it->bytes() + it->sent);
        vectors[count].iov_len = static_cast<size_t>(it->size() - it->sent);
        gathered += vectors[count].iov_len;
      }
      msghdr message{};
      message.msg_iov = vectors;
      message.msg_iovlen = static_cast<size_t>(count);
      const ssize_t n = sendmsg(socket_, &message, zq::SendFlags());
      if (n == 0) return Close(kStreamPeerClosed);
      if (n < 0) {
        const int err = zq::GetSocketError();
        if (zq::IsSocketWouldBlock(err)) break;
        return Close(zq::SocketErrorCode(err));
      }
      sent_any = true;
      uint64_t left = static_cast<uint64_t>(n);
      while (left > 0) {
        Chunk& front = queue_.front();
        const uint64_t take = std::min<uint64_t>(left, front.size() - front.sent);
        front.sent += take;
        left -= take;
        if (front.sent == front.size()) queue_.pop_front();
      }
      if (queue_.empty()) return OnQueueSent();  // may delete this
      if (static_cast<uint64_t>(n) < gathered) break;  // the socket is full
      continue;
    }
    Chunk& chunk = queue_.front();
    const uint64_t unsent = chunk.size() - chunk.sent;
    size_t want;
    if (tls_retry_bytes_ > 0) {
      want = tls_retry_bytes_;
    } else if (bucket_.rate() == 0) {
      want = static_cast<size_t>(unsent);
    } else {
      if (grant_left_ == 0) grant_left_ = bucket_.Consume(unsent);
      if (grant_left_ == 0) {
        write_event_.Stop();  // the bucket's refill starts it again
        return;
      }
      want = static_cast<size_t>(grant_left_ < unsent ? grant_left_ : unsent);
    }
    // A TLS retry passes the same pointer and length: the chunk's bytes
    // neither move nor change while it is queued.
    const char* from = chunk.bytes() + chunk.sent;
    ssize_t n;
    if (ssl_ != nullptr) {
      ERR_clear_error();
      int r = SSL_write(ssl_, from, static_cast<int>(want > INT32_MAX ? INT32_MAX : want));
      if (r <= 0) {
        int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_WANT_WRITE) {
          tls_retry_bytes_ = want;
          write_event_.Start();
          break;
        }
        if (err == SSL_ERROR_WANT_READ) {
          tls_retry_bytes_ = want;
          break;
        }
        return Close(kStreamTlsFailed);
      }
      n = r;
    } else {
      n = send(socket_, from, want, zq::SendFlags());
      if (n == 0) return Close(kStreamPeerClosed);
      if (n < 0) {
        int err = zq::GetSocketError();
        if (zq::IsSocketWouldBlock(err)) break;
        return Close(zq::SocketErrorCode(err));
      }
    }
    tls_retry_bytes_ = 0;
    sent_any = true;
    grant_left_ -= static_cast<uint64_t>(n) < grant_left_ ? static_cast<uint64_t>(n) : grant_left_;
    chunk.sent += static_cast<uint64_t>(n);
    if (chunk.sent < chunk.size()) break;
    queue_.pop_front();
    if (queue_.empty()) return OnQueueSent();  // may delete this
  }
  if (queue_.empty()) {
    write_event_.Stop();
  } else {
    write_event_.Start();  // the socket is full: wait until it takes more
  }
  if (sent_any && on_drain_ && GetPendingBytes() < low_water_bytes_) {
    std::function<void()> handler = on_drain_;
    handler();  // may delete this
  }
}

void Stream::OnQueueSent() {
  write_event_.Stop();
  if (on_sent_) {
    std::function<void()> handler = on_sent_;
    handler();  // may delete this
  }
}

void Stream::FlushSync() {
  while (socket_ >= 0 && !queue_.empty()) {
    Chunk& chunk = queue_.front();
    size_t want = static_cast<size_t>(chunk.size() - chunk.sent);
    const char* from = chunk.bytes() + chunk.sent;
    ssize_t n;
    if (ssl_ != nullptr) {
      if (state_ != kEstablished) return;
      ERR_clear_error();
      if (tls_retry_bytes_ > 0) want = tls_retry_bytes_;
      n = SSL_write(ssl_, from, static_cast<int>(want > INT32_MAX ? INT32_MAX : want));
    } else {
      n = send(socket_, from, want, zq::SendFlags());
    }
    if (n <= 0) return;
    tls_retry_bytes_ = 0;
    chunk.sent += static_cast<uint64_t>(n);
    if (chunk.sent < chunk.size()) return;
    queue_.pop_front();
  }
}

}  // namespace http
