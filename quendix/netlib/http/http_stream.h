#ifndef QUENDIX_NETLIB_HTTP_HTTP_STREAM_H_
#define QUENDIX_NETLIB_HTTP_HTTP_STREAM_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "quendix/netlib/base/shared_bytes.h"
#include "quendix/netlib/base/token_bucket.h"
#include "quendix/netlib/event/event_io.h"
#include "quendix/netlib/event/event_timer.h"

typedef struct ssl_st SSL;

namespace zq {
class HttpContext;
struct ServerNameCertificates;
}

namespace http {

// Result and close codes of a server stream.
enum StreamCode : int {
  kStreamOk = 0,
  kStreamPeerClosed = 10,        // close: the client closed (0 bytes received or sent)
  kStreamWriteEventFailed = 14,  // Write: the write event could not be started
  kStreamOpenWriteBind = 13,     // Open: write event not bound
  kStreamOpenReadBind = 15,      // Open: read event not bound
  kStreamOpenReadStart = 16,     // Open: read event not started
  kStreamNotWritable = 17,       // Write: not established, or nothing to send
  kStreamTlsFailed = 25,         // close: TLS session, handshake, read or write failure
  kStreamWrongState = 29,        // Open, PauseRead, ResumeRead: wrong state
  // 1000 + n: socket error n (zq::SocketErrorCode).
};

// One accepted connection of the HTTP server. Detects TLS by the first byte
// the client sends (0x16, a handshake record), hands received bytes to its
// current reader, and sends a queue of chunks as fast as the socket and an
// optional token-bucket limit allow. Loop thread only.
class Stream {
 public:
  enum State { kNew = 0, kOpened = 1, kHandshaking = 2, kEstablished = 3, kClosed = 4 };
  static constexpr size_t kRecvBufferBytes = 32768;
  static constexpr uint8_t kTlsHandshakeRecord = 0x16;
  // Queued chunks handed to one send call on plain connections.
  static constexpr int kSendVectors = 16;

  // Returns a negative value when the stream must stop reading at once,
  // because its owner may have been destroyed by the call.
  using DataHandler = std::function<int(const char* data, size_t size)>;
  using ErrorHandler = std::function<void(int code)>;

  // context: not owned; outlives the stream.
  Stream(zq::HttpContext* context, bool ipv4);
  // Pushes out what is still queued when flush on destroy is set; then closes
  // without running any handler (an answered connection through the
  // context's LingeringCloser).
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Takes ownership of a connected non-blocking socket (closed on failure).
  int Open(int socket, std::string peer_ip, int peer_port);
  // Queues data[start_offset..]; the bytes leave on write events. 17 unless
  // Established or when nothing would be sent.
  int Write(std::string data, uint64_t start_offset = 0);
  // Queues bytes without copying them: the queue keeps their storage alive
  // until they are sent or the stream closes. 17 as above.
  int Write(zq::SharedBytes data);
  // Bytes queued and not yet sent.
  uint64_t GetPendingBytes() const;
  // Copies the unsent part of every shared chunk into the queue's own
  // memory, so their storage goes back to its owner: for a reader that stopped
  // taking bytes, whose queue would otherwise keep whole blocks alive for a
  // few bytes of each. The bytes sent stay the same.
  void OwnQueuedBytes();
  int GetSendBufferSize() const;
  int SetSendBufferSize(int bytes);
  // rate bytes per second refilled every interval_ms; rate 0 removes the limit.
  void SetSendRate(uint64_t rate, uint64_t interval_ms);
  int PauseRead();
  int ResumeRead();
  // Stops both socket events: the stream neither reads nor sends until it is
  // destroyed (a flush on destroy still runs). For an owner that has released
  // it and deletes it on the next loop turn.
  void StopEvents();
  // Closes once and drops what is queued (shared bytes go back to their
  // owner); a non-zero code reaches the error handler, which may delete this.
  void Close(int code);

  void SetDataHandler(DataHandler handler) { on_data_ = std::move(handler); }
  void SetErrorHandler(ErrorHandler handler) { on_error_ = std::move(handler); }
  // Runs when the queue becomes empty after a send.
  void SetSentHandler(std::function<void()> handler) { on_sent_ = std::move(handler); }
  // Runs after a flush pass that leaves fewer than threshold bytes queued.
  void SetDrainHandler(uint64_t threshold, std::function<void()> handler) {
    low_water_bytes_ = threshold;
    on_drain_ = std::move(handler);
  }
  void set_flush_on_destroy(bool flush) { flush_on_destroy_ = flush; }
  // The certificates a TLS session of this stream answers server names with.
  void set_server_certificates(std::shared_ptr<const zq::ServerNameCertificates> certs) {
    server_certs_ = std::move(certs);
  }

  State state() const { return state_; }
  bool is_tls() const { return ssl_ != nullptr; }
  bool ipv4() const { return ipv4_; }
  const std::string& peer_ip() const { return peer_ip_; }
  int peer_port() const { return peer_port_; }

 private:
  // Owns its bytes (data) or shares them (shared, set when data is empty).
  struct Chunk {
    std::string data;
    zq::SharedBytes shared;
    uint64_t sent = 0;
    const char* bytes() const { return shared.empty() ? data.data() : shared.data(); }
    uint64_t size() const { return shared.empty() ? data.size() : shared.size(); }
  };

  void OnReadable();
  void OnWritable();
  // May delete this (through the handlers); returns after any close.
  void DoHandshake();
  void ReadLoop();
  void Flush();
  // Everything queued went out: stops watching for writability and runs the
  // sent handler. May delete this.
  void OnQueueSent();
  void FlushSync();
  bool StartTls();
  void CloseSocketOnly();
  void OnRefill();
  int Queue(Chunk chunk);

  State state_ = kNew;
  zq::HttpContext* context_;  // not owned
  bool ipv4_;
  int socket_ = -1;
  zq::EventIO write_event_;
  zq::EventIO read_event_;
  SSL* ssl_ = nullptr;  // owned; null for plain connections
  // Attached to ssl_, which it outlives (ssl_ is freed before the members).
  std::shared_ptr<const zq::ServerNameCertificates> server_certs_;
  // A TLS write that wanted to wait must be retried with the same length.
  size_t tls_retry_bytes_ = 0;
  // Bytes granted by the bucket in this interval and not yet sent: a partial
  // send keeps them instead of losing them, and the next refill drops them.
  uint64_t grant_left_ = 0;
  DataHandler on_data_;
  std::function<void()> on_sent_;
  std::function<void()> on_drain_;
  ErrorHandler on_error_;
  std::string peer_ip_;
  int peer_port_ = 0;
  std::deque<Chunk> queue_;
  uint64_t low_water_bytes_ = 0;
  bool flush_on_destroy_ = false;
  // Something was queued for the client: the destructor hands the socket to
  // the context's LingeringCloser instead of closing it.
  bool answered_ = false;
  zq::TokenBucket bucket_;
  // Continues a read pass that yielded while the TLS session held bytes.
  zq::EventTimer resume_timer_;
};

}  // namespace http

#endif  // QUENDIX_NETLIB_HTTP_HTTP_STREAM_H_
