#ifndef QUENDIX_NETLIB_HTTP_HTTP_CONNECTION_H_
#define QUENDIX_NETLIB_HTTP_HTTP_CONNECTION_H_

#include <event2/util.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_io.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/weak_ref.h"
#include "quendix/netlib/http/connection_target.h"
#include "quendix/netlib/net/read_budget.h"

typedef struct ssl_st SSL;

namespace zq {

class HttpContext;

// Codes of the HTTP layer that a connection returns or reports through its
// error handler. They are shared with the client, pool, server and stream, so
// values are never renumbered or reused. Socket failures are
// SocketErrorCode(errno) (1000 + errno).
enum HttpConnectionCode : int {
  kConnOk = 0,
  kConnSocketFailed = 1,            // Connect: socket creation failed
  kConnNonBlockingFailed = 2,       // Connect: socket could not be made non-blocking
  kConnBadAddress = 5,              // Connect: target address text not of its family
  kConnConnectFailed = 8,           // connect failed (at once or on completion), or no local address
  kConnPeerClosed = 10,             // a receive or send returned 0 bytes
  kConnConnectEventInitFailed = 11, // Connect: connect event not bound
  kConnConnectEventStartFailed = 12,// Connect: connect event not started
  kConnWriteEventInitFailed = 13,   // write event not bound
  kConnWriteEventStartFailed = 14,  // Send: write event not started; nothing queued
  kConnReadEventInitFailed = 15,    // read event not bound
  kConnReadEventStartFailed = 16,   // read event not started
  kConnNotConnected = 17,           // Send: not Connected or null data
  kConnTlsWriteFailed = 17,         // a TLS write failed
  kConnTlsReadFailed = 19,          // a TLS read failed
  kConnTlsFailed = 25,              // TLS session not created/attached, handshake or verification failed
  kConnWrongState = 29,             // operation not allowed in the current state
  kConnRemovedFromPool = 30,        // data handler of a pooled connection: it is gone
  kConnEncryptFailed = 49,          // private protocol: outgoing bytes not encrypted
  kConnBadFrame = 50,               // private protocol: malformed or undecryptable frame
};

// One outgoing TCP connection of the HTTP client: plain, TLS (peer certificate
// and host name always verified) or wrapped in the private framing. It knows
// nothing of HTTP. Network thread only.
//
// Owned by a client, or by its context's idle pool in between requests.
// Handlers that end an operation (connected, error, sent) and the data
// handler may delete the connection; it touches nothing of itself after that.
class HttpConnection {
 public:
  enum State : int { kIdle = 0, kConnecting = 1, kHandshaking = 2, kConnected = 3, kClosed = 4 };

  static constexpr size_t kDefaultRecvBufferBytes = 32768;
  // A TLS read pass stops after this many bytes and yields to the loop, so
  // one fast source cannot hold it while timers and the other sockets wait
  // (plain and framed passes stop after kReadBytesPerTurn). A TLS pass costs
  // more to start and stop: at a quarter of this, proxied https took twice
  // the CPU per byte; 1 MiB decrypts in about a millisecond. Bytes the
  // session already holds do not wake the socket event, so a pass that stops
  // with some left schedules the next one.
  static constexpr size_t kTlsReadPassBytes = 4 * kReadBytesPerTurn;

  using ConnectedHandler = std::function<void()>;
  // Returns 0 to go on reading; anything else means the connection may be
  // deleted and the reader returns at once.
  using DataHandler = std::function<int(const char* data, size_t size)>;
  using ErrorHandler = std::function<void(int code)>;
  using SentHandler = std::function<void()>;
  // Memory the next plain or TLS read may land in instead of the receive
  // buffer: sets *out and returns its size, or returns 0 for the receive
  // buffer. The data handler then gets that memory. Its size is what the
  // owner takes before it may pause: a TLS read takes no more from the
  // socket past the record it decrypts.
  using ReadTarget = std::function<size_t(char** out)>;

  // context: not owned; outlives the connection. verbose false makes it quiet.
  HttpConnection(HttpContext* context, ConnectionTarget target, std::string prefix, bool verbose);
  // Stops the events, frees the TLS session, closes the socket; no handler runs.
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void SetOnConnected(ConnectedHandler handler) { on_connected_ = std::move(handler); }
  void SetOnData(DataHandler handler) { on_data_ = std::move(handler); }
  void SetOnError(ErrorHandler handler) { on_error_ = std::move(handler); }
  void SetOnSent(SentHandler handler) { on_sent_ = std::move(handler); }
  void SetReadTarget(ReadTarget target) { read_target_ = std::move(target); }

  // 0 when the connect started (the outcome arrives through the connected or
  // error handler), else an HttpConnectionCode; 29 when not Idle.
  int Connect();
  // Queues bytes for the following write events: 0, 17 (not Connected or
  // null data; nothing queued), 14.
  int Send(const void* data, size_t size);
  // 29 unless Connected. While paused nothing is read from the socket, so
  // TCP flow control holds the peer back. ResumeRead also delivers, on the
  // next loop turn, bytes a paused pass left in the TLS session or the frame
  // buffer: the socket event would not fire for them.
  int ResumeRead();
  int PauseRead();
  // Closes once and reports `code` to the error handler; a second call only
  // logs. May delete this.
  void Close(int code);

  // Taken back from the pool by a client: use count + 1, new name and prefix.
  void Reuse(std::string prefix);
  // Put into the pool: prefix without the client's tag, idle since now.
  void Detach();
  void SetPrefix(std::string text);
  // Before Connect: local address to bind; also the target's bind address.
  void SetBindIp(const std::string& ip);
  void SetKeepAlive(bool on, int idle_ms, int interval_ms, int count);
  // -1 without a socket, else the socket call's result.
  int SetRecvBufferSize(int bytes);
  int SetSendBufferSize(int bytes);
  // -1 without a socket or when the query fails.
  int GetRecvBufferSize() const;
  int GetSendBufferSize() const;
  // True when expire_ms is not 0 and idle_since + expire_ms < now_ms; now_ms 0
  // reads the steady clock.
  bool IsExpired(uint64_t now_ms = 0) const;
  // Connected, and bytes from the server wait unread: in the socket, the TLS
  // session or the frame buffer. A connection between answers holds none
  // unless the server sent more than it was asked for. The socket is looked
  // at once per answer: a look that found it empty holds until the socket
  // is next readable or the connection is reused, since a connection whose
  // read watch has not fired since holds no byte the loop has seen.
  bool HasUnreadInput() const;
  // Round-trip figures from the kernel's TCP statistics; kept on failure.
  void UpdateRtt();

  // Settings for the owner, before Connect.
  void set_disable_sni(bool on) { disable_sni_ = on; }
  void set_private_protocol(bool on) { private_protocol_ = on; }
  void set_expire_ms(uint64_t ms) { expire_ms_ = ms; }
  // Before the first read.
  void set_recv_buffer_bytes(size_t bytes) { recv_buffer_bytes_ = bytes; }

  const std::string& name() const { return name_; }
  uint32_t id() const { return id_; }
  int use_count() const { return use_count_; }
  HttpContext* context() const { return context_; }
  const ConnectionTarget& target() const { return target_; }
  const std::string& prefix() const { return prefix_; }
  State state() const { return state_; }
  bool disable_sni() const { return disable_sni_; }
  bool private_protocol() const { return private_protocol_; }
  const std::string& local_address() const { return local_address_; }
  uint16_t local_port() const { return local_port_; }
  evutil_socket_t socket() const { return socket_; }
  uint64_t handshake_time_ms() const { return handshake_time_ms_; }
  // The peer check's result (X509_V_OK, 0, unless a handshake failed because
  // the server's certificate was not accepted).
  long tls_verify_result() const { return tls_verify_result_; }
  uint64_t idle_since_ms() const { return idle_since_ms_; }
  uint64_t expire_ms() const { return expire_ms_; }
  size_t recv_buffer_bytes() const { return recv_buffer_bytes_; }
  int rtt_ms() const { return rtt_ms_; }
  int rtt_var_ms() const { return rtt_var_ms_; }
  // Memory the TLS socket BIO keeps for bytes read past the session's asks.
  size_t tls_hold_room_bytes() const;

 private:
  void RebuildName();
  void OnConnectWritable();
  bool StartTls();
  void FreeTls();
  bool GetLocalAddress();
  void OnReadable();
  // Where the next read lands: the read target's memory, else the pass's
  // scratch buffer; *room is its size (recv_buffer_bytes_ for scratch), and
  // *target_bytes the size the target offered (0 for the scratch buffer).
  char* ReadInto(char* scratch, size_t scratch_size, size_t* room, size_t* target_bytes = nullptr);
  void OnWritable();
  void DoHandshake();
  // A handshake step failed with ssl_err: logs it, and the certificate check's
  // reason when that is what failed, then closes with 25. May delete this.
  void FailHandshake(int ssl_err);
  // Connected after a finished handshake. May delete this.
  void OnHandshakeDone();
  void ReadPlain();
  void ReadTls();
  void ReadPrivate();
  // Hands each complete buffered frame to the data handler, in order. False
  // when the reader must stop (closed, paused, the handler's result, or
  // deleted). May delete this.
  bool DeliverFrames();
  // Decrypted or record bytes in the TLS session, or frame bytes.
  bool HoldsUnreadBytes() const;
  void OnResumePass();
  // Whether the TLS socket BIO reads what the socket has (a reader that goes
  // on) or no further than the next record header (paused or idle).
  void SetTlsBulkReads(bool on);
  void WritePlain();
  void WriteTls();
  void WritePrivate();
  // Drops the written front of the output buffer.
  void ConsumeOutput(size_t bytes);
  // 0 when the framed output is fully sent, 1 when it must wait for the next
  // write event, -1 when the connection was closed. May delete this.
  int SendFramed();
  // Stops the write event, then runs the sent handler. May delete this.
  void RunSent();
  void StopEvents();

  std::string name_;
  uint32_t id_ = 0;
  int use_count_ = 1;
  HttpContext* context_;  // not owned
  ConnectionTarget target_;
  std::string prefix_;
  bool quiet_;
  std::string logger_name_;
  bool disable_sni_ = false;
  std::string local_address_;
  uint16_t local_port_ = 0;
  evutil_socket_t socket_ = -1;
  SSL* ssl_ = nullptr;  // owned
  bool tls_bulk_reads_ = true;  // the BIO is made reading in bulk
  uint64_t handshake_start_ms_ = 0;
  uint64_t handshake_time_ms_ = 0;
  long tls_verify_result_ = 0;  // X509_V_OK
  bool private_protocol_ = false;
  std::string framed_output_;
  size_t framed_sent_ = 0;  // written front of framed_output_
  // Received frame bytes; the first recv_consumed_ are already delivered.
  std::string recv_accumulation_;
  size_t recv_consumed_ = 0;
  EventIO connect_event_;
  EventIO write_event_;
  EventIO read_event_;
  EventTimer resume_timer_;  // reads held bytes after ResumeRead
  uint64_t idle_since_ms_ = 0;
  // HasUnreadInput found the socket empty, and it has not been readable since.
  mutable bool socket_seen_empty_ = false;
  uint64_t expire_ms_ = 0;
  State state_ = kIdle;
  // Bytes queued by Send; the first output_sent_ of them are already written.
  // Consumed through the offset so a large queue is not moved on every send.
  std::string output_;
  size_t output_sent_ = 0;
  size_t recv_buffer_bytes_ = kDefaultRecvBufferBytes;  // size of a pass's reads
  int rtt_ms_ = 0;
  int rtt_var_ms_ = 0;
  ConnectedHandler on_connected_;
  DataHandler on_data_;
  ErrorHandler on_error_;
  SentHandler on_sent_;
  ReadTarget read_target_;
  // Last member: expires first when a handler deletes the connection.
  WeakOwner weak_;
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_HTTP_CONNECTION_H_
