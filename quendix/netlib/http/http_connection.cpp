#include "quendix/netlib/http/http_connection.h"

#include <event2/event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "quendix/netlib/base/address_utils.h"
#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/http/http_context.h"
#include "quendix/netlib/http/private_frame.h"
#include "quendix/netlib/http/recv_scratch.h"
#include "quendix/netlib/http/tls_socket_bio.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/net/read_budget.h"
#include "quendix/netlib/net/socket_utils.h"

namespace zq {
namespace {

constexpr char kConnTag[] = "[Conn ";

uint8_t DrawDictionaryIndex() {
  uint8_t b = 0;
  if (RAND_bytes(&b, 1) != 1) b = 0;
  return b & 0x0F;
}

}  // namespace

HttpConnection::HttpConnection(HttpContext* context, ConnectionTarget target, std::string prefix,
                               bool verbose)
    : id_(static_cast<uint32_t>(++context->connection_counter_)),
      context_(context),
      target_(std::move(target)),
      quiet_(!verbose),
      logger_name_(context->logger_name()),
      local_address_(target_.bind_address) {
  RebuildName();
  SetPrefix(std::move(prefix));
  resume_timer_.Init(context_->event_base(), [this] { OnResumePass(); });
  NLOG(lm::kDebug, "%s CREATE", prefix_.c_str());
}

HttpConnection::~HttpConnection() {
  StopEvents();
  FreeTls();
  if (socket_ != kInvalidSocket) CloseSocket(socket_);
  NLOG(lm::kDebug, "%s DELETE", prefix_.c_str());
}

void HttpConnection::RebuildName() {
  name_ = std::to_string(id_) + "-" + std::to_string(use_count_) + ":" + target_.ToString();
}

void HttpConnection::SetPrefix(std::string text) {
  prefix_ = std::move(text);
  prefix_ += kConnTag;
  prefix_ += name_;
  prefix_ += "]";
}

void HttpConnection::StopEvents() {
  connect_event_.Stop();
  write_event_.Stop();
  read_event_.Stop();
  resume_timer_.Stop();
}

int HttpConnection::Connect() {
  if (state_ != kIdle) {
    NLOG(lm::kError, "%s cannot connect when status is %d", prefix_.c_str(), state_);
    return kConnWrongState;
  }
  const bool ipv6 = target_.address.family == 1;
  socket_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
  if (socket_ == kInvalidSocket) {
    NLOG(lm::kError, "%s create socket failed: %d", prefix_.c_str(), GetSocketError());
    return kConnSocketFailed;
  }
  if (evutil_make_socket_nonblocking(socket_) != 0) return kConnNonBlockingFailed;
  SetTcpNoDelay(socket_, true);

  if (!local_address_.empty()) {
    // A bind that fails is dropped: the connection goes on unbound.
    sockaddr_storage local{};
    socklen_t local_len = 0;
    const char* family_name = nullptr;
    if (IsIpv4Address(local_address_)) {
      FillSockaddrIn(local_address_, local_port_, reinterpret_cast<sockaddr_in*>(&local));
      local_len = sizeof(sockaddr_in);
      family_name = "ipv4";
    } else if (IsIpv6Address(local_address_)) {
      FillSockaddrIn6(local_address_, local_port_, reinterpret_cast<sockaddr_in6*>(&local));
      local_len = sizeof(sockaddr_in6);
      family_name = "ipv6";
    }
    if (family_name == nullptr) {
      NLOG(lm::kError, "%s bind local ip fail: %s, not ipv4 nor ipv6", prefix_.c_str(),
           local_address_.c_str());
      local_address_.clear();
      local_port_ = 0;
    } else {
      const int r = ::bind(socket_, reinterpret_cast<sockaddr*>(&local), local_len);
      if (r == 0) {
        NLOG(lm::kDebug, "%s bind local %s success: %s", prefix_.c_str(), family_name,
             local_address_.c_str());
      } else {
        NLOG(lm::kError, "%s bind local %s fail: %s, result %d, errno %d", prefix_.c_str(),
             family_name, local_address_.c_str(), r, GetSocketError());
        local_address_.clear();
        local_port_ = 0;
      }
    }
  }

  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  if (ipv6) {
    if (!MakeSockaddrV6(target_.address.ip, target_.port, reinterpret_cast<sockaddr_in6*>(&remote))) {
      NLOG(lm::kError, "%s '%s' is not valid IPv6 address.", prefix_.c_str(),
           target_.address.ip.c_str());
      return kConnBadAddress;
    }
    remote_len = sizeof(sockaddr_in6);
  } else {
    if (!MakeSockaddrV4(target_.address.ip, target_.port, reinterpret_cast<sockaddr_in*>(&remote))) {
      NLOG(lm::kError, "%s '%s' is not valid IPv4 address.", prefix_.c_str(),
           target_.address.ip.c_str());
      return kConnBadAddress;
    }
    remote_len = sizeof(sockaddr_in);
  }

  if (::connect(socket_, reinterpret_cast<sockaddr*>(&remote), remote_len) != 0) {
    const int err = GetSocketError();
    if (!IsConnectInProgress(err) && !IsSocketWouldBlock(err)) {
      NLOG(lm::kError, "%s connect failed: %d", prefix_.c_str(), err);
      return kConnConnectFailed;
    }
  }
  if (connect_event_.Init(context_->event_base(), socket_, EV_WRITE | EV_PERSIST,
                          [this] { OnConnectWritable(); }) != 0) {
    return kConnConnectEventInitFailed;
  }
  if (connect_event_.Start() != 0) return kConnConnectEventStartFailed;
  state_ = kConnecting;
  return kConnOk;
}

void HttpConnection::OnConnectWritable() {
  connect_event_.Stop();
  int err = 0;
  socklen_t len = sizeof(err);
  const int r = getsockopt(socket_, SOL_SOCKET, SO_ERROR, &err, &len);
  if (r != 0 || err != 0) {
    NLOG(lm::kError, "%s connect failed: %d %d", prefix_.c_str(), r, r != 0 ? GetSocketError() : err);
    return Close(kConnConnectFailed);
  }
  if (!GetLocalAddress()) {
    NLOG(lm::kError, "%s get local address failed", prefix_.c_str());
    return Close(kConnConnectFailed);
  }
  NLOG(lm::kDebug, "%s connect success, local: [%s:%d], remote: [%s:%d]", prefix_.c_str(),
       local_address_.c_str(), local_port_, target_.address.ip.c_str(), target_.port);

  bool want_write = false;
  if (!private_protocol_ && target_.schema == "https") {
    NLOG(lm::kDebug, "%s schema is https, start ssl handshake.", prefix_.c_str());
    handshake_start_ms_ = GetSteadyTimeMs();
    if (!StartTls()) return Close(kConnTlsFailed);
    const int hr = SSL_do_handshake(ssl_);
    if (hr <= 0) {
      const int ssl_err = SSL_get_error(ssl_, hr);
      if (ssl_err == SSL_ERROR_WANT_WRITE) {
        want_write = true;
      } else if (ssl_err != SSL_ERROR_WANT_READ) {
        return FailHandshake(ssl_err);  // may delete this
      }
    }
  }

  if (write_event_.Init(context_->event_base(), socket_, EV_WRITE | EV_PERSIST,
                        [this] { OnWritable(); }) != 0) {
    return Close(kConnWriteEventInitFailed);
  }
  if (read_event_.Init(context_->event_base(), socket_, EV_READ | EV_PERSIST,
                       [this] { OnReadable(); }) != 0) {
    return Close(kConnReadEventInitFailed);
  }
  if (read_event_.Start() != 0) return Close(kConnReadEventStartFailed);

  if (ssl_ != nullptr) {
    state_ = kHandshaking;
    // On loopback the first step can finish the whole handshake; the server
    // then waits for the request and no event would ever complete it.
    if (SSL_is_init_finished(ssl_)) return OnHandshakeDone();  // may delete this
    // A ClientHello the socket did not take goes out on write readiness.
    if (want_write) write_event_.Start();
    return;
  }
  state_ = kConnected;
  ConnectedHandler handler = on_connected_;
  if (handler) handler();  // may delete this
}

void HttpConnection::OnHandshakeDone() {
  state_ = kConnected;
  handshake_time_ms_ = GetSteadyTimeMs() - handshake_start_ms_;
  write_event_.Stop();
  ConnectedHandler handler = on_connected_;
  if (handler) handler();  // may delete this
}

bool HttpConnection::StartTls() {
  SSL_CTX* ctx = context_->GetSslContext();
  if (ctx == nullptr || target_.host.empty()) return false;
  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) return false;
  BIO* bio = NewRecordSocketBio(socket_);
  if (bio == nullptr) {
    SSL_free(ssl);
    return false;
  }
  SSL_set_bio(ssl, bio, bio);
  ssl_ = ssl;
  tls_bulk_reads_ = true;
  ++context_->tls_sessions_;
  SSL_set_connect_state(ssl);
  // Released buffers: an idle or drained session holds no read-ahead or
  // record buffer, which with many connections is most of their memory.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                        SSL_MODE_RELEASE_BUFFERS);
  // No read-ahead: with it libssl moves the unread rest of its buffer to the
  // front for every record, 3.5 passes over each byte with 128 KiB. The BIO
  // reads in bulk instead and keeps what the session did not ask for in a
  // hold it consumes by offset: one copy more than reading each record into
  // place, and one socket read for many records, not one a record.
  // A server that ends the stream without close_notify reads as a peer close,
  // as on plain connections (the socket BIO tells OpenSSL it met the end);
  // HTTP framing, or the body's own format, catches truncated bodies.
  SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // The peer is always checked: chain against the trust store, name against
  // the target's host. The context is shared with the server side, so the
  // mode is set per client session.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  const bool host_is_ip = IsIpv4Address(target_.host) || IsIpv6Address(target_.host);
  if (host_is_ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_.host.c_str()) != 1) return false;
  } else if (SSL_set1_host(ssl, target_.host.c_str()) != 1) {
    return false;
  }
  if (!disable_sni_ && SSL_set_tlsext_host_name(ssl, target_.host.c_str()) != 1) return false;
  return true;
}

void HttpConnection::FreeTls() {
  if (ssl_ == nullptr) return;
  SSL_free(ssl_);
  ssl_ = nullptr;
  --context_->tls_sessions_;
}

bool HttpConnection::GetLocalAddress() {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    NLOG(lm::kError, "%s getsockname failed: %d", prefix_.c_str(), GetSocketError());
    return false;
  }
  local_address_ = SockaddrToString(reinterpret_cast<sockaddr*>(&local));
  local_port_ = SockaddrPort(reinterpret_cast<sockaddr*>(&local));
  return true;
}

void HttpConnection::OnReadable() {
  socket_seen_empty_ = false;
  if (ssl_ == nullptr) {
    if (state_ != kConnected) return;
    if (private_protocol_) {
      ReadPrivate();
    } else {
      ReadPlain();
    }
  } else if (state_ == kHandshaking) {
    DoHandshake();
  } else if (state_ == kConnected) {
    ReadTls();
  }
}

void HttpConnection::OnWritable() {
  if (ssl_ == nullptr) {
    if (state_ != kConnected) return;
    if (private_protocol_) {
      WritePrivate();
    } else {
      WritePlain();
    }
  } else if (state_ == kHandshaking) {
    DoHandshake();
  } else if (state_ == kConnected) {
    WriteTls();
  }
}

void HttpConnection::DoHandshake() {
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) return OnHandshakeDone();  // may delete this
  const int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ) {
    write_event_.Stop();
    return;
  }
  if (err == SSL_ERROR_WANT_WRITE) {
    write_event_.Start();
    return;
  }
  FailHandshake(err);  // may delete this
}

void HttpConnection::FailHandshake(int ssl_err) {
  NLOG(lm::kError, "%s ssl handshake failed: %d", prefix_.c_str(), ssl_err);
  tls_verify_result_ = SSL_get_verify_result(ssl_);
  if (tls_verify_result_ != X509_V_OK && lm::GetLevel() >= lm::kError) {
    // Written even by a quiet connection: a rejected certificate is what an
    // operator must see to fix the trust store, and it is rare.
    lm::Logger::Log(lm::DefaultLogger(), lm::kError, logger_name_.c_str(), LM_SOURCE_FILE,
                    __LINE__, "%s certificate of '%s' not accepted: %s (verify result %ld)",
                    prefix_.c_str(), target_.host.c_str(),
                    X509_verify_cert_error_string(tls_verify_result_), tls_verify_result_);
  }
  ERR_clear_error();
  Close(kConnTlsFailed);
}

char* HttpConnection::ReadInto(char* scratch, size_t scratch_size, size_t* room,
                               size_t* target_bytes) {
  if (target_bytes != nullptr) *target_bytes = 0;
  if (read_target_) {
    char* target = nullptr;
    const size_t size = read_target_(&target);
    if (size != 0 && target != nullptr) {
      if (target_bytes != nullptr) *target_bytes = size;
      // The whole target, even past the scratch size: it is memory the owner
      // already holds, no more than it takes before it pauses. Fewer, larger
      // reads cost the kernel fewer wake-ups and window updates a byte.
      *room = size;
      return target;
    }
  }
  *room = scratch_size;
  return scratch;
}

void HttpConnection::ReadPlain() {
  RecvScratch buffer(recv_buffer_bytes_);
  WeakRef self = weak_.Ref();
  size_t pass_bytes = 0;
  for (;;) {
    size_t room = 0;
    char* into = ReadInto(buffer.data(), buffer.size(), &room);
    const ssize_t n = recv(socket_, into, room, 0);
    if (n == 0) return Close(kConnPeerClosed);
    if (n < 0) {
      const int err = GetSocketError();
      if (IsSocketInterrupted(err)) continue;
      if (IsSocketWouldBlock(err)) return;
      return Close(SocketErrorCode(err));
    }
    // A short read took everything TCP held: an answer that ends in it is
    // known to have nothing behind it without another look at the socket.
    const bool drained = static_cast<size_t>(n) < room;
    socket_seen_empty_ = drained;
    DataHandler handler = on_data_;
    if (handler && handler(into, static_cast<size_t>(n)) != 0) return;
    // The handler may have closed, paused or (against the contract) deleted us.
    if (!self || state_ != kConnected || !read_event_.IsActive()) return;
    if (drained) return;
    // The socket's own bytes wake the next turn.
    pass_bytes += static_cast<size_t>(n);
    if (pass_bytes >= kReadBytesPerTurn) return;
  }
}

void HttpConnection::ReadTls() {
  RecvScratch buffer(recv_buffer_bytes_);
  WeakRef self = weak_.Ref();
  size_t pass_bytes = 0;
  for (;;) {
    size_t room = 0;
    size_t target_bytes = 0;
    char* into = ReadInto(buffer.data(), buffer.size(), &room, &target_bytes);
    // An owner's target is what it takes before it may pause (a record at
    // most lands in it per read). This read may hand it a record whose bytes
    // the session already holds; socket reads take no more than the rest,
    // so the BIO holds nothing the owner will not take and a pause leaves at
    // most the session's record. Bytes for the scratch buffer (framed
    // bodies, heads) have no such bound: they are read a record at a time.
    if (tls_bulk_reads_) {
      // SSL3_RT_MAX_PLAIN_LENGTH: the most one SSL_read hands out of a record.
      const size_t record = SSL3_RT_MAX_PLAIN_LENGTH;
      const size_t past = target_bytes > record ? target_bytes - record : 0;
      SetRecordSocketBioLimit(SSL_get_rbio(ssl_), past);
    }
    const int want = static_cast<int>(std::min<size_t>(room, INT32_MAX));
    const int n = SSL_read(ssl_, into, want);
    if (n <= 0) {
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_ZERO_RETURN) return Close(kConnPeerClosed);
      if (err == SSL_ERROR_WANT_READ) return;
      if (err == SSL_ERROR_WANT_WRITE) {
        write_event_.Start();
        return;
      }
      ERR_clear_error();
      return Close(kConnTlsReadFailed);
    }
    DataHandler handler = on_data_;
    if (handler && handler(into, static_cast<size_t>(n)) != 0) return;
    if (!self || state_ != kConnected || !read_event_.IsActive()) return;
    // The reader took the bytes and goes on: socket reads may take what the
    // socket has again.
    SetTlsBulkReads(true);
    pass_bytes += static_cast<size_t>(n);
    if (pass_bytes >= kTlsReadPassBytes) {
      // Bytes the session already holds (decrypted or part of a record) would not
      // wake the socket event again; the socket's own bytes would.
      if (HoldsUnreadBytes()) resume_timer_.Start(0);
      return;
    }
  }
}

void HttpConnection::ReadPrivate() {
  RecvScratch buffer(recv_buffer_bytes_);
  // Frames a paused pass left behind go before the socket's bytes.
  if (recv_consumed_ < recv_accumulation_.size() && !DeliverFrames()) return;
  size_t pass_bytes = 0;
  for (;;) {
    const ssize_t n = recv(socket_, buffer.data(), buffer.size(), 0);
    if (n == 0) return Close(kConnPeerClosed);
    if (n < 0) {
      const int err = GetSocketError();
      if (IsSocketInterrupted(err)) continue;
      if (IsSocketWouldBlock(err)) return;
      return Close(SocketErrorCode(err));
    }
    recv_accumulation_.append(buffer.data(), static_cast<size_t>(n));
    if (!DeliverFrames()) return;
    if (static_cast<size_t>(n) < buffer.size()) return;
    // Every complete frame went out; the socket's bytes wake the next turn.
    pass_bytes += static_cast<size_t>(n);
    if (pass_bytes >= kReadBytesPerTurn) return;
  }
}

bool HttpConnection::DeliverFrames() {
  WeakRef self = weak_.Ref();
  // Every complete frame goes to the handler in order, without waiting for
  // more bytes from the socket.
  // Frames are consumed by moving an offset; the delivered front is dropped
  // once per pass, so many small frames in one read cost linear time.
  while (recv_consumed_ < recv_accumulation_.size()) {
    private_frame::Decoded frame = private_frame::Decode(
        reinterpret_cast<const uint8_t*>(recv_accumulation_.data()) + recv_consumed_,
        recv_accumulation_.size() - recv_consumed_, context_->private_key());
    if (frame.code == private_frame::kNeedMore) break;
    if (frame.code != private_frame::kOk) {
      NLOG(lm::kError, "%s bad private frame: %d", prefix_.c_str(), frame.code);
      Close(kConnBadFrame);
      return false;
    }
    // Consumed before the handler runs: it may keep us and return non-zero.
    recv_consumed_ += frame.frame_len;
    DataHandler handler = on_data_;
    if (handler && handler(frame.plain.data(), frame.plain.size()) != 0) return false;
    if (!self || state_ != kConnected || !read_event_.IsActive()) return false;
  }
  recv_accumulation_.erase(0, recv_consumed_);
  recv_consumed_ = 0;
  return true;
}

bool HttpConnection::HoldsUnreadBytes() const {
  // The BIO's bytes (a next record's header) are the session's too.
  if (ssl_ != nullptr) return SSL_has_pending(ssl_) != 0 || BIO_pending(SSL_get_rbio(ssl_)) > 0;
  return private_protocol_ && recv_consumed_ < recv_accumulation_.size();
}

bool HttpConnection::HasUnreadInput() const {
  if (state_ != kConnected) return false;
  if (HoldsUnreadBytes()) return true;
  if (socket_seen_empty_) return false;
  char byte = 0;
  const bool unread = recv(socket_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  socket_seen_empty_ = !unread;
  return unread;
}

void HttpConnection::OnResumePass() {
  // Paused or closed again meanwhile: the next ResumeRead schedules anew.
  if (state_ != kConnected || !read_event_.IsActive()) return;
  OnReadable();  // may delete this
}

void HttpConnection::RunSent() {
  write_event_.Stop();
  SentHandler handler = on_sent_;
  if (handler) handler();  // may delete this
}

void HttpConnection::ConsumeOutput(size_t bytes) {
  output_sent_ += bytes;
  if (output_sent_ >= output_.size()) {
    output_.clear();
    output_sent_ = 0;
  } else if (output_sent_ >= (1u << 20) && output_sent_ * 2 >= output_.size()) {
    output_.erase(0, output_sent_);
    output_sent_ = 0;
  }
}

void HttpConnection::WritePlain() {
  while (!output_.empty()) {
    const ssize_t n = send(socket_, output_.data() + output_sent_, output_.size() - output_sent_,
                           SendFlags());
    if (n == 0) return Close(kConnPeerClosed);
    if (n < 0) {
      const int err = GetSocketError();
      if (IsSocketInterrupted(err)) continue;
      if (IsSocketWouldBlock(err)) {
        write_event_.Start();  // the socket is full: wait for room
        return;
      }
      return Close(SocketErrorCode(err));
    }
    ConsumeOutput(static_cast<size_t>(n));
  }
  RunSent();
}

void HttpConnection::WriteTls() {
  while (!output_.empty()) {
    const int want =
        static_cast<int>(std::min<size_t>(output_.size() - output_sent_, INT32_MAX));
    const int n = SSL_write(ssl_, output_.data() + output_sent_, want);
    if (n <= 0) {
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_ZERO_RETURN) return Close(kConnPeerClosed);
      if (err == SSL_ERROR_WANT_READ) return;
      if (err == SSL_ERROR_WANT_WRITE) {
        write_event_.Start();
        return;
      }
      ERR_clear_error();
      return Close(kConnTlsWriteFailed);
    }
    ConsumeOutput(static_cast<size_t>(n));
  }
  RunSent();
}

int HttpConnection::SendFramed() {
  while (framed_sent_ < framed_output_.size()) {
    const ssize_t n = send(socket_, framed_output_.data() + framed_sent_,
                           framed_output_.size() - framed_sent_, SendFlags());
    if (n == 0) {
      Close(kConnPeerClosed);
      return -1;
    }
    if (n < 0) {
      const int err = GetSocketError();
      if (IsSocketInterrupted(err)) continue;
      if (IsSocketWouldBlock(err)) return 1;
      Close(SocketErrorCode(err));
      return -1;
    }
    framed_sent_ += static_cast<size_t>(n);
  }
  framed_output_.clear();
  framed_sent_ = 0;
  return 0;
}

void HttpConnection::WritePrivate() {
  if (!framed_output_.empty()) {
    if (SendFramed() != 0) return;  // waiting, or closed (and maybe deleted)
    if (output_.empty()) return RunSent();
  }
  if (output_.empty()) return RunSent();
  // All bytes queued since the last write event travel in one frame.
  const long written = private_frame::Encode(reinterpret_cast<const uint8_t*>(output_.data()),
                                             output_.size(), context_->private_key(),
                                             DrawDictionaryIndex(), &framed_output_);
  if (written < 0) {
    NLOG(lm::kError, "%s encrypt private frame failed", prefix_.c_str());
    return Close(kConnEncryptFailed);
  }
  output_.clear();
  if (SendFramed() != 0) return;
  RunSent();
}

int HttpConnection::Send(const void* data, size_t size) {
  if (state_ != kConnected || data == nullptr) return kConnNotConnected;
  // A plain request with nothing queued goes out on this loop turn, after the
  // running callbacks, without a round through the poller; WritePlain arms
  // the write event when the socket is full.
  const bool plain_idle = ssl_ == nullptr && !private_protocol_ && output_.empty();
  const int rc = plain_idle ? write_event_.Activate() : write_event_.Start();
  if (rc != 0) return kConnWriteEventStartFailed;
  output_.append(static_cast<const char*>(data), size);
  return kConnOk;
}

int HttpConnection::ResumeRead() {
  if (state_ != kConnected) return kConnWrongState;
  read_event_.Start();
  // Never read inside the caller: the data handler may delete its owner.
  if (HoldsUnreadBytes()) resume_timer_.Start(0);
  return kConnOk;
}

int HttpConnection::PauseRead() {
  if (state_ != kConnected) return kConnWrongState;
  read_event_.Stop();
  resume_timer_.Stop();
  // What a paused reader has not asked for stays in the socket, where TCP
  // holds the peer back, not in the BIO's hold.
  SetTlsBulkReads(false);
  return kConnOk;
}

void HttpConnection::SetTlsBulkReads(bool on) {
  if (ssl_ == nullptr || tls_bulk_reads_ == on) return;
  tls_bulk_reads_ = on;
  SetRecordSocketBioBulk(SSL_get_rbio(ssl_), on);
}

size_t HttpConnection::tls_hold_room_bytes() const {
  return ssl_ != nullptr ? RecordSocketBioRoomBytes(SSL_get_rbio(ssl_)) : 0;
}

void HttpConnection::Close(int code) {
  if (state_ == kClosed) {
    NLOG(lm::kError, "%s has been closed before", prefix_.c_str());
    return;
  }
  state_ = kClosed;
  StopEvents();
  FreeTls();
  if (socket_ != kInvalidSocket) {
    CloseSocket(socket_);
    socket_ = kInvalidSocket;
  }
  ErrorHandler handler = on_error_;
  if (handler) handler(code);  // may delete this
}

void HttpConnection::Reuse(std::string prefix) {
  socket_seen_empty_ = false;  // the next answer's end looks again
  ++use_count_;
  RebuildName();
  SetPrefix(std::move(prefix));
  NLOG(lm::kDebug, "%s will be reused.", prefix_.c_str());
}

void HttpConnection::Detach() {
  // Idle in the pool: reads no further than a record header and keeps no
  // hold memory; bulk reads come back once its next owner reads on.
  SetTlsBulkReads(false);
  SetPrefix(std::string());
  idle_since_ms_ = GetSteadyTimeMs();
  NLOG(lm::kDebug, "%s detached and prefix removed.", prefix_.c_str());
}

void HttpConnection::SetBindIp(const std::string& ip) {
  local_address_ = ip;
  target_.bind_address = ip;
}

void HttpConnection::SetKeepAlive(bool on, int idle_ms, int interval_ms, int count) {
  if (socket_ == kInvalidSocket) {
    NLOG(lm::kError, "%s socket is -1", prefix_.c_str());
    return;
  }
  const int r = SetSocketKeepAlive(socket_, on, idle_ms, interval_ms, count);
  NLOG(lm::kDebug, "%s set socket keep-alive:%d idle:%d interval:%d count:%d", prefix_.c_str(),
       on ? 1 : 0, idle_ms, interval_ms, count);
  if (r != 0) {
    NLOG(lm::kError, "%s set socket keep-alive failed: %d", prefix_.c_str(), GetSocketError());
  }
}

int HttpConnection::SetRecvBufferSize(int bytes) {
  if (socket_ == kInvalidSocket) return -1;
  return SetSocketRecvBufferSize(socket_, bytes);
}

int HttpConnection::SetSendBufferSize(int bytes) {
  if (socket_ == kInvalidSocket) return -1;
  return SetSocketSendBufferSize(socket_, bytes);
}

int HttpConnection::GetRecvBufferSize() const {
  int bytes = 0;
  if (socket_ == kInvalidSocket || GetSocketRecvBufferSize(socket_, &bytes) != 0) return -1;
  return bytes;
}

int HttpConnection::GetSendBufferSize() const {
  int bytes = 0;
  if (socket_ == kInvalidSocket || GetSocketSendBufferSize(socket_, &bytes) != 0) return -1;
  return bytes;
}

bool HttpConnection::IsExpired(uint64_t now_ms) const {
  if (expire_ms_ == 0) return false;
  if (now_ms == 0) now_ms = GetSteadyTimeMs();
  return idle_since_ms_ + expire_ms_ < now_ms;
}

void HttpConnection::UpdateRtt() {
  if (socket_ == kInvalidSocket) return;
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (getsockopt(socket_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return;
  // The kernel keeps both in microseconds.
  rtt_ms_ = static_cast<int>(info.tcpi_rtt / 1000);
  rtt_var_ms_ = static_cast<int>(info.tcpi_rttvar / 1000);
}

}  // namespace zq
