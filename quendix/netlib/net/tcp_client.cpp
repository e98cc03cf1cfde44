/*
 * Runs one TCP stream on a libevent loop, from connecting or taking over a socket to closing it.
 * Connect prepares the socket and waits for write readiness; OnConnect then checks the outcome and
 * sets up the same events and buffer that Attach sets up directly. Received bytes go from
 * recv_buffer_ to on_read_, while Send fills send_queue_, which OnWritable empties. state_ only
 * moves forward, and Close gives up the events, socket and buffer. Owner callbacks may destroy the
 * object, so they run from local copies, and the code after them checks a weak reference or
 * returns.
 */
#include "quendix/netlib/net/tcp_client.h"

#include <event2/event.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <new>

#include "quendix/netlib/base/address_utils.h"
#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/net/read_budget.h"
#include "quendix/netlib/net/socket_utils.h"

namespace zq {
namespace {

// Fills the socket address of the given family; false when ip is not of it.
bool FillAddress(bool ipv4, const std::string& ip, uint16_t port, sockaddr_storage* out,
                 socklen_t* len) {
  *out = sockaddr_storage{};
  if (ipv4) {
    *len = sizeof(sockaddr_in);
    return FillSockaddrIn(ip, port, reinterpret_cast<sockaddr_in*>(out));
  }
  *len = sizeof(sockaddr_in6);
  return FillSockaddrIn6(ip, port, reinterpret_cast<sockaddr_in6*>(out));
}

}  // namespace

TcpClient::TcpClient(struct event_base* base, bool ipv4) : base_(base), ipv4_(ipv4) {}

TcpClient::TcpClient(EventBase* base, bool ipv4)
    : TcpClient(base != nullptr ? base->base() : nullptr, ipv4) {}

TcpClient::~TcpClient() {
  // Flushing has to come before Close, which gives up the socket. Code 0 keeps on_close_ from
  // being called during destruction.
  if (flush_on_destroy_ && state_ == kStateConnected) FlushQueue();
  Close(0);
}

// state_ stays kStateNew until OnConnect succeeds, so Send answers kTcpNotConnected while the
// handshake runs. Failures here are reported by the return value alone, without on_close_.
int TcpClient::Connect(const std::string& ip, int port) {
  // One connection per object: a second attempt must not replace the socket
  // the events are bound to.
  if (state_ != kStateNew || socket_ != kInvalidSocket) return kTcpConnectEventInitFailed;
  // Checked before a socket exists, so after this failure the object is unchanged and Connect can
  // be called again.
  if (ipv4_ ? !IsIpv4Address(ip) : !IsIpv6Address(ip)) return kTcpBadRemoteIp;
  remote_ip_ = ip;
  remote_port_ = static_cast<uint16_t>(port);

  evutil_socket_t fd = ::socket(ipv4_ ? AF_INET : AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) {
    last_error_ = GetSocketError();
    return kTcpSocketFailed;
  }
  socket_ = fd;
  if (evutil_make_socket_nonblocking(socket_) != 0) {
    last_error_ = GetSocketError();
    return kTcpNonBlockingFailed;
  }
  (void)SetTcpNoDelay(socket_, true);
  (void)SetSocketNoSigPipe(socket_, true);

  // strict_options_ is tested last in these conditions: the option is attempted either way, and
  // the flag only decides whether a failure ends the attempt.
  if (!bind_device_.empty() && BindSocketToDevice(socket_, bind_device_) != 0 &&
      strict_options_) {
    last_error_ = GetSocketError();
    return kTcpDeviceBindFailed;
  }
  if (keep_alive_ &&
      SetSocketKeepAlive(socket_, true, kKeepAliveIdleMs, kKeepAliveIntervalMs,
                         kKeepAliveProbes) != 0 &&
      strict_options_) {
    last_error_ = GetSocketError();
    return kTcpOptionFailed;
  }

  if (!bind_ip_.empty()) {
    // Text that is no address at all gives kTcpBadBindIp here; a valid address of the other family
    // passes and fails in BindLocal as kTcpBindFailed. BindLocal also applies local_port_, so
    // address and port can be fixed together.
    if (!IsIpv4Address(bind_ip_) && !IsIpv6Address(bind_ip_)) return kTcpBadBindIp;
    if (BindLocal(bind_ip_) != 0) {
      last_error_ = GetSocketError();
      return kTcpBindFailed;
    }
  } else if (local_port_ != 0) {
    if (reuse_port_ && SetSocketReusePort(socket_, true) != 0 && strict_options_) {
      last_error_ = GetSocketError();
      return kTcpOptionFailed;
    }
    // Address reuse must be set before bind, which is when the kernel looks at it.
    if (reuse_addr_ && SetSocketReuseAddr(socket_, true) != 0 && strict_options_) {
      last_error_ = GetSocketError();
      return kTcpOptionFailed;
    }
    if (BindLocal(ipv4_ ? "0.0.0.0" : "::") != 0) return kTcpBindFailed;
  }

  sockaddr_storage remote;
  socklen_t remote_len = 0;
  FillAddress(ipv4_, remote_ip_, remote_port_, &remote, &remote_len);
  // A handshake still in progress is the usual result for a non-blocking socket. Should connect
  // succeed at once, the socket is writable and the event below still leads to OnConnect, so both
  // cases share one path.
  if (::connect(socket_, reinterpret_cast<sockaddr*>(&remote), remote_len) != 0 &&
      !IsConnectInProgress(GetSocketError())) {
    return kTcpConnectFailed;
  }

  if (connect_event_.Init(base_, socket_, EV_WRITE | EV_PERSIST, [this] { OnConnect(); }) != 0) {
    return kTcpConnectEventInitFailed;
  }
  if (connect_event_.Start() != 0) return kTcpConnectEventStartFailed;
  return kTcpOk;
}

// Ownership of fd passes here whatever the result: on failure it is closed, so the caller must not
// close it again.
int TcpClient::Attach(evutil_socket_t fd, const std::string& remote_ip, int remote_port) {
  if (state_ != kStateNew || socket_ != kInvalidSocket) {
    // The events are bound to the socket we already hold.
    CloseSocket(fd);
    return kTcpWriteEventInitFailed;
  }
  socket_ = fd;
  remote_ip_ = remote_ip;
  remote_port_ = static_cast<uint16_t>(remote_port);
  int code = SetUpStream();
  if (code != kTcpOk) {
    // Code 0 closes without on_close_, since the caller gets the reason as the return value. The
    // object ends up closed and cannot be attached again.
    Close(0);
    return code;
  }
  state_ = kStateConnected;
  return kTcpOk;
}

int TcpClient::BindLocal(const std::string& ip) {
  sockaddr_storage local;
  socklen_t len = 0;
  if (!FillAddress(ipv4_, ip, local_port_, &local, &len)) {
    // Set by hand because no system call has failed yet, and Connect reads errno into last_error_.
    errno = EAFNOSUPPORT;  // the bind address is of the other family
    return -1;
  }
  return ::bind(socket_, reinterpret_cast<sockaddr*>(&local), len);
}

bool TcpClient::ReadLocalAddress() {
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (socket_ == kInvalidSocket ||
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    return false;
  }
  local_ip_ = SockaddrToString(reinterpret_cast<sockaddr*>(&local));
  // Replaces the requested port with the bound one, so a request of 0 ends up as the port the
  // kernel picked.
  local_port_ = SockaddrPort(reinterpret_cast<sockaddr*>(&local));
  return true;
}

int TcpClient::SetUpStream() {
  // Only set up here, not started: an idle socket is nearly always writable and would wake the
  // loop on every turn. ArmWriteEvent starts it once data is queued.
  if (write_event_.Init(base_, socket_, EV_WRITE | EV_PERSIST, [this] { OnWritable(); }) != 0) {
    return kTcpWriteEventInitFailed;
  }
  if (read_event_.Init(base_, socket_, EV_READ | EV_PERSIST, [this] { OnReadable(); }) != 0) {
    return kTcpReadEventInitFailed;
  }
  if (read_event_.Start() != 0) return kTcpReadEventStartFailed;
  // The read event is already started, but its callback runs from the loop, not from within this
  // call, so OnReadable finds the buffer in place. A failed allocation becomes a code instead of
  // an exception, and both callers then close.
  recv_buffer_.reset(new (std::nothrow) char[recv_buffer_size_]);
  if (!recv_buffer_) return kTcpNoRecvBuffer;
  return kTcpOk;
}

void TcpClient::OnConnect() {
  // Writability would keep firing this persistent event after the handshake has ended.
  connect_event_.Stop();
  int error = 0;
  socklen_t len = sizeof(error);
  // Write readiness reports the end of the attempt, good or bad; SO_ERROR tells which.
  if (::getsockopt(socket_, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0 ||
      !ReadLocalAddress()) {
    Close(kTcpConnectFailed);  // May delete this.
    return;
  }
  int code = SetUpStream();
  if (code != kTcpOk) {
    Close(code);  // May delete this.
    return;
  }
  state_ = kStateConnected;
  if (on_connected_) {
    std::function<void()> cb = on_connected_;  // the call may destroy on_connected_
    cb();
  }
}

void TcpClient::OnReadable() {
  size_t read_this_turn = 0;
  for (;;) {
    ssize_t n = ::recv(socket_, recv_buffer_.get(), recv_buffer_size_, 0);
    if (n == 0) {
      Close(kTcpPeerClosed);  // May delete this.
      return;
    }
    if (n < 0) {
      int error = GetSocketError();
      if (IsSocketInterrupted(error)) continue;
      if (IsSocketWouldBlock(error)) return;
      Close(SocketErrorCode(error));  // May delete this.
      return;
    }
    WeakRef self = weak_.Ref();
    std::function<int(const char*, size_t)> cb = on_read_;  // the call may destroy on_read_
    // The data pointer is valid only during this call. Closing the client from inside it frees the
    // buffer at once.
    int result = cb(recv_buffer_.get(), static_cast<size_t>(n));
    // The owner may have destroyed or closed the client whatever it returned;
    // after a Close the socket number may already belong to someone else.
    if (!self || result < 0 || state_ != kStateConnected) return;
    // A read that did not fill the buffer has most likely emptied the socket, which saves a recv
    // that would only report would-block. Anything arriving later, the peer's end of stream
    // included, raises the event again.
    if (static_cast<size_t>(n) < recv_buffer_size_) return;  // drained
    // The rest wakes the next turn: other sockets and timers go first.
    read_this_turn += static_cast<size_t>(n);
    // With 32768-byte reads and a limit of 262144, the loop stops after the eighth full read.
    if (read_this_turn >= kReadBytesPerTurn) return;
  }
}

void TcpClient::OnWritable() {
  while (!send_queue_.empty()) {
    SendChunk& chunk = send_queue_.front();
    ssize_t n = ::send(socket_, chunk.data.data() + chunk.sent, chunk.data.size() - chunk.sent,
                       SendFlags());
    if (n > 0) {
      chunk.sent += static_cast<uint64_t>(n);
      if (chunk.sent < chunk.data.size()) return;  // socket full; wait for the next event
      send_queue_.pop_front();
      continue;
    }
    if (n == 0) {
      Close(kTcpPeerClosed);  // May delete this.
      return;
    }
    int error = GetSocketError();
    if (IsSocketInterrupted(error)) continue;
    if (IsSocketWouldBlock(error)) return;
    // A peer that reset may have sent its last messages first (a close
    // reason, a piece check): hand them over before the failed send closes us.
    if (read_event_.IsActive() && !ReadRemaining()) return;
    Close(SocketErrorCode(error));  // May delete this.
    return;
  }
  // Stopped before on_sent_, because that callback may call Send, which finds the queue empty and
  // starts the event again. Stopping afterwards would strand those bytes, or touch a destroyed
  // object.
  write_event_.Stop();
  if (on_sent_) {
    std::function<void()> cb = on_sent_;  // the call may destroy on_sent_
    cb();
  }
}

bool TcpClient::ReadRemaining() {
  WeakRef self = weak_.Ref();
  for (;;) {
    const ssize_t n = ::recv(socket_, recv_buffer_.get(), recv_buffer_size_, 0);
    if (n < 0 && IsSocketInterrupted(GetSocketError())) continue;
    if (n <= 0) return true;  // the end, or the reset the send already met
    std::function<int(const char*, size_t)> cb = on_read_;  // the call may destroy on_read_
    const int result = cb(recv_buffer_.get(), static_cast<size_t>(n));
    // self is tested first, since state_ must not be read once the client is gone. False tells
    // OnWritable to return without touching a member.
    if (!self || state_ != kStateConnected) return false;
    // The owner wants no more data but the client is still alive, so OnWritable goes on to close
    // it with the send error.
    if (result < 0) return true;
  }
}

// was_idle must be taken before the chunk is queued, as the queue is never empty afterwards.
int TcpClient::ArmWriteEvent(bool was_idle) {
  if (!was_idle) return kTcpOk;  // armed since the queue became non-empty
  if (write_event_.Start() != 0) {
    // The queue was empty before, so this empties it again. A chunk left behind would make the
    // next Send believe the event is armed, and nothing would ever drain the queue.
    send_queue_.pop_back();
    return kTcpWriteEventStartFailed;
  }
  return kTcpOk;
}

size_t TcpClient::SendNow(const char* data, size_t size) {
  // Returning 0 makes the caller queue everything, which is also the answer when the socket is
  // full or the send fails.
  if (!send_at_once_) return 0;
  for (;;) {
    const ssize_t n = ::send(socket_, data, size, SendFlags());
    if (n > 0) return static_cast<size_t>(n);
    // A failure shows again at the write event, where closing is allowed.
    if (n < 0 && IsSocketInterrupted(GetSocketError())) continue;
    return 0;
  }
}

int TcpClient::Send(std::string&& data) {
  if (state_ != kStateConnected || data.empty()) return kTcpNotConnected;
  bool was_idle = send_queue_.empty();
  // Sending directly is allowed only with an empty queue; otherwise these bytes would overtake
  // queued ones.
  const size_t taken = was_idle ? SendNow(data.data(), data.size()) : 0;
  if (taken == data.size()) return kTcpOk;
  // The whole string is kept and the offset marks progress: if 4000 of 10000 bytes were taken,
  // OnWritable continues at byte 4000.
  send_queue_.push_back(SendChunk{std::move(data), taken});
  return ArmWriteEvent(was_idle);
}

int TcpClient::Send(const void* data, size_t size) {
  if (state_ != kStateConnected || size == 0) return kTcpNotConnected;
  const char* bytes = static_cast<const char*>(data);
  if (!send_queue_.empty()) {
    std::string& last = send_queue_.back().data;
    // Appending must fit without reallocating. A chunk with capacity 2048 holding 100 bytes has
    // 1948 free, so it accepts up to 1947 more. The event is already armed because the queue is
    // not empty, and a partly sent chunk may grow since sent counts from its start.
    if (last.capacity() - last.size() > size) {
      last.append(bytes, size);
      return kTcpOk;
    }
  }
  bool was_idle = send_queue_.empty();
  if (was_idle) {
    const size_t taken = SendNow(bytes, size);
    if (taken == size) return kTcpOk;
    // Unlike the moving overload, only the remainder is copied, so the new chunk starts with sent
    // at 0.
    bytes += taken;
    size -= taken;
  }
  SendChunk chunk;
  if (size < send_chunk_reserve_) chunk.data.reserve(send_chunk_reserve_);
  chunk.data.append(bytes, size);
  send_queue_.push_back(std::move(chunk));
  return ArmWriteEvent(was_idle);
}

// Never waits and never calls Close or a callback, which is why the destructor can use it.
void TcpClient::FlushQueue() {
  while (!send_queue_.empty()) {
    SendChunk& chunk = send_queue_.front();
    ssize_t n = ::send(socket_, chunk.data.data() + chunk.sent, chunk.data.size() - chunk.sent,
                       SendFlags());
    if (n <= 0) return;  // what the socket does not take now is dropped
    chunk.sent += static_cast<uint64_t>(n);
    if (chunk.sent < chunk.data.size()) return;
    send_queue_.pop_front();
  }
}

void TcpClient::Close(int code) {
  if (state_ == kStateClosed) return;
  // Set before anything else, so a nested Close, from on_close_ for instance, returns at once and
  // the owner hears of the end only once.
  state_ = kStateClosed;
  // The events are stopped while the descriptor is still open; once closed, its number may be
  // given to another socket.
  connect_event_.Stop();
  write_event_.Stop();
  read_event_.Stop();
  if (socket_ != kInvalidSocket) {
    CloseSocket(socket_);
    socket_ = kInvalidSocket;
  }
  recv_buffer_.reset();
  if (code != 0 && on_close_) {
    std::function<void(int)> cb = on_close_;  // the call may destroy on_close_
    cb(code);
  }
}

const std::string& TcpClient::LocalIp() {
  if (local_ip_.empty() && state_ == kStateConnected) ReadLocalAddress();
  return local_ip_;
}

uint16_t TcpClient::LocalPort() {
  // Tests local_ip_ and not the port, because local_port_ may already hold the value from
  // set_local_port.
  if (local_ip_.empty() && state_ == kStateConnected) ReadLocalAddress();
  return local_port_;
}

const std::string& TcpClient::RemoteIp() {
  // Asks the kernel only when Attach was given an empty address. Text already stored remains
  // available after Close.
  if (remote_ip_.empty() && state_ == kStateConnected) {
    sockaddr_storage peer{};
    socklen_t len = sizeof(peer);
    if (::getpeername(socket_, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      remote_ip_ = SockaddrToString(reinterpret_cast<sockaddr*>(&peer));
      remote_port_ = SockaddrPort(reinterpret_cast<sockaddr*>(&peer));
    }
  }
  return remote_ip_;
}

uint16_t TcpClient::RemotePort() {
  // Called for its side effect: it may fill remote_port_ along with the address.
  RemoteIp();
  return remote_port_;
}

uint64_t TcpClient::PendingSendBytes() const {
  uint64_t bytes = 0;
  // A chunk of 10000 bytes with 4000 sent counts as 6000. Close keeps the queue, so afterwards
  // this still tells how much was never handed to the socket.
  for (const SendChunk& chunk : send_queue_) bytes += chunk.data.size() - chunk.sent;
  return bytes;
}

int TcpClient::GetSendBufferSize() const {
  int bytes = 0;
  if (socket_ == kInvalidSocket || GetSocketSendBufferSize(socket_, &bytes) != 0) return -1;
  return bytes;
}

int TcpClient::SetSendBufferSize(int bytes) {
  if (socket_ == kInvalidSocket) return -1;
  return SetSocketSendBufferSize(socket_, bytes);
}

int TcpClient::UpdateRtt() {
  if (socket_ == kInvalidSocket) return EBADF;
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (::getsockopt(socket_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return GetSocketError();
  // A connection whose peer has already ended its side is no longer in this state and gives
  // ENOTCONN too. On failure the earlier RTT figures stay.
  if (info.tcpi_state != TCP_ESTABLISHED) return ENOTCONN;
  // The kernel reports microseconds: 45678 becomes 45 ms, and anything below 1000 becomes 0.
  rtt_ms_ = static_cast<int32_t>(info.tcpi_rtt / 1000);
  rtt_var_ms_ = static_cast<int32_t>(info.tcpi_rttvar / 1000);
  return 0;
}

}  // namespace zq
