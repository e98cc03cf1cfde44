#pragma once

#include <event2/util.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "quendix/netlib/event/event_io.h"
#include "quendix/netlib/event/weak_ref.h"

struct event_base;

namespace zq {

class EventBase;

// Results of Connect, Attach and Send, and the codes on_close_ reports. The
// peer transport reports them to its owner as 100 + code, so values are never
// renumbered or reused. Socket failures are SocketErrorCode(errno) (1000 + errno).
enum TcpClientCode : int {
  kTcpOk = 0,
  kTcpSocketFailed = 1,             // Connect: socket creation failed (last_error_ kept)
  kTcpNonBlockingFailed = 2,        // Connect: non-blocking mode failed (last_error_ kept)
  kTcpBadBindIp = 3,                // Connect: bind_ip_ is not an IP address text
  kTcpBindFailed = 4,               // Connect: binding the local address or port failed
  kTcpBadRemoteIp = 5,              // Connect: remote address is not of the client's family
  kTcpConnectFailed = 7,            // connect failed at once, or the attempt ended in an error
  kTcpPeerClosed = 8,               // close: the peer ended the stream (recv or send gave 0)
  kTcpConnectEventInitFailed = 9,   // Connect: connect event not set up; also a second Connect
  kTcpConnectEventStartFailed = 10, // Connect: connect event not started
  kTcpWriteEventInitFailed = 11,    // close/Attach: write event not set up
  kTcpWriteEventStartFailed = 12,   // Send: write event not started; nothing queued
  kTcpReadEventInitFailed = 13,     // close/Attach: read event not set up
  kTcpReadEventStartFailed = 14,    // close/Attach: read event not started
  kTcpNotConnected = 15,            // Send: not connected, or nothing to send
  kTcpOptionFailed = 21,            // Connect: a socket option failed with strict_options_
  kTcpDeviceBindFailed = 25,        // Connect: device binding failed with strict_options_
  kTcpNoRecvBuffer = 26,            // close/Attach: the receive buffer could not be allocated
};

// One outgoing TCP connection on a libevent loop: a non-blocking socket, a
// receive buffer handed to on_read_ without copies, and a queue of outgoing
// strings. One connection per object; network thread only.
//
// Every callback may destroy the client; it touches nothing of itself after a
// callback that did so. on_close_ is always the last thing a failing step does.
class TcpClient {
 public:
  enum State : uint32_t { kStateNew = 0, kStateConnected = 1, kStateClosed = 2 };

  static constexpr size_t kRecvBufferBytes = 32768;
  static constexpr size_t kSendChunkReserveBytes = 2048;
  static constexpr int kKeepAliveIdleMs = 60000;
  static constexpr int kKeepAliveIntervalMs = 30000;
  static constexpr int kKeepAliveProbes = 5;

  // base: the loop that drives the socket events; must outlive the client.
  TcpClient(struct event_base* base, bool ipv4);
  TcpClient(EventBase* base, bool ipv4);
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // 0 when the attempt has started (the outcome arrives through on_connected_
  // or on_close_), else a TcpClientCode. A failed step leaves the socket open
  // until Close or destruction. Set on_read_ first.
  int Connect(const std::string& ip, int port);
  // Takes over a connected, non-blocking socket. On failure the socket is
  // closed without on_close_ and 11, 13, 14 or 26 is returned.
  int Attach(evutil_socket_t fd, const std::string& remote_ip, int remote_port);

  // Moves the bytes into the queue: 0, 15 (not connected or empty), 12.
  int Send(std::string&& data);
  // Copies; small sends share the last chunk while it has room.
  int Send(const void* data, size_t size);

  // Stops the events, closes the socket and frees the receive buffer; calls
  // on_close_(code) last when code != 0. Does nothing once closed. The send
  // queue stays until destruction.
  // May delete this (through on_close_).
  void Close(int code);

  // Read once connected (getsockname / getpeername); empty text and port 0 before.
  const std::string& LocalIp();
  uint16_t LocalPort();
  const std::string& RemoteIp();
  uint16_t RemotePort();

  uint64_t PendingSendBytes() const;
  int GetSendBufferSize() const;       // -1 without a socket or on failure
  int SetSendBufferSize(int bytes);    // -1 without a socket

  // Reads the kernel's smoothed RTT and its variation into rtt_ms() and
  // rtt_var_ms(); 0, or the errno of the failed query (ENOTCONN when the
  // connection is not established).
  int UpdateRtt();

  uint32_t state() const { return state_; }
  evutil_socket_t socket() const { return socket_; }
  uint32_t last_error() const { return last_error_; }
  int32_t rtt_ms() const { return rtt_ms_; }
  int32_t rtt_var_ms() const { return rtt_var_ms_; }
  // The port to bind before connecting when non-zero.
  void set_local_port(uint16_t port) { local_port_ = port; }

  // Settings and callbacks, written by the owner before Connect.
  std::string bind_device_;  // accepted, but binding to a device does nothing here
  std::string bind_ip_;      // local address to bind before connecting; empty = none
  std::function<void()> on_connected_;
  // Bytes received; a negative return stops reading until the next read event.
  // Must be set before Connect.
  std::function<int(const char* data, size_t size)> on_read_;
  std::function<void(int code)> on_close_;  // never called with 0
  std::function<void()> on_sent_;           // optional: the send queue became empty
  bool reuse_port_ = false;  // accepted, does nothing here
  bool reuse_addr_ = false;  // SO_REUSEADDR before binding a bare local port
  bool keep_alive_ = false;  // keep-alive with kKeepAlive* timings
  // On destruction, push out what the socket takes at once; the rest is dropped.
  bool flush_on_destroy_ = false;
  // A failing socket option (keep-alive, address reuse, device) fails Connect.
  bool strict_options_ = false;
  // A send to an empty queue goes to the socket at once instead of waiting
  // for the write event: one system call instead of two event changes, a
  // loop turn and the send. on_sent_ then fires only for bytes that had to
  // wait in the queue.
  bool send_at_once_ = false;

 private:
  struct SendChunk {
    std::string data;
    uint64_t sent = 0;  // bytes of data already handed to the socket
  };

  void OnConnect();
  void OnReadable();
  void OnWritable();
  // After a failed send: hands the owner what the socket still holds. False
  // when the owner closed or destroyed this meanwhile.
  bool ReadRemaining();
  // Bytes of data the socket took at once when send_at_once_ is set, else 0.
  size_t SendNow(const char* data, size_t size);
  // Binds the write and read events, starts reading and allocates the
  // receive buffer: 0 or 11, 13, 14, 26.
  int SetUpStream();
  int BindLocal(const std::string& ip);
  bool ReadLocalAddress();
  void FlushQueue();
  // 0, or 12 after dropping the chunk just queued.
  int ArmWriteEvent(bool was_idle);

  uint32_t state_ = kStateNew;
  struct event_base* base_;  // not owned; the loop outlives the client
  const bool ipv4_;
  evutil_socket_t socket_ = -1;
  int32_t rtt_ms_ = 0;
  int32_t rtt_var_ms_ = 0;
  uint32_t last_error_ = 0;
  std::string local_ip_;
  uint16_t local_port_ = 0;
  std::string remote_ip_;
  uint16_t remote_port_ = 0;
  std::unique_ptr<char[]> recv_buffer_;  // allocated once connected
  size_t recv_buffer_size_ = kRecvBufferBytes;
  size_t send_chunk_reserve_ = kSendChunkReserveBytes;
  std::deque<SendChunk> send_queue_;
  EventIO connect_event_;  // write readiness, only while connecting
  EventIO write_event_;    // write readiness, only while the queue holds data
  EventIO read_event_;     // read readiness, while connected
  // Expires when the client is destroyed; checked after every owner callback.
  WeakOwner weak_;
};

}  // namespace zq
