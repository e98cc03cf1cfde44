#ifndef QUENDIX_NETLIB_HTTP_HTTP_RESPONDER_H_
#define QUENDIX_NETLIB_HTTP_HTTP_RESPONDER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quendix/netlib/base/shared_bytes.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/http/header_map.h"

namespace zq {
class HttpServer;
}

namespace http {

class Stream;
class WebSocket;
struct Request;

// Results of the responder's operations and codes of its error callback,
// besides the stream's own write and close codes (17, 14, 10, 25, 1000 + n).
enum ResponderCode : int {
  kResponderOk = 0,
  kResponderWrongState = 29,  // head sent twice, write before head or after end, end twice
  kResponderBadHeader = 34,   // a header name or value would break the head (CR, LF, ':')
  kResponderClientData = 41,  // the client sent bytes while its answer was open
  kResponderNoStream = 42,    // the responder has no stream
};

// Writes the answer to one request: status line and headers once, then body
// bytes, then the end. Owned by the server; the code that answers borrows it
// and must drop its pointer in the finish or error callback, or right after
// Close. Every connection carries one request and one answer: when the
// responder goes, its stream and the connection go with it.
class Responder {
 public:
  enum State { kFresh = 0, kHeadSent = 1, kEnded = 2 };
  static constexpr size_t kHeadReserveBytes = 2048;

  // Takes over the stream's data and error handlers. The server registers the
  // responder (HttpServer::AddResponder).
  Responder(zq::HttpServer* server, std::unique_ptr<Stream> stream);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void SetErrorCallback(std::function<void(int code)> cb) { on_error_ = std::move(cb); }
  void SetFinishCallback(std::function<void()> cb) { on_finish_ = std::move(cb); }
  // Runs on the headers of every head this responder writes, whoever builds
  // them, before they are checked and sent: the server's own rules for what
  // its answers may carry.
  void SetHeadFilter(std::function<void(zq::HeaderMap*)> filter) { head_filter_ = std::move(filter); }

  // "HTTP/1.1 <status> <reason>", the headers (with "Connection: close" when
  // none is given; each value of a Set-Cookie that holds several on a line
  // of its own), the empty line. 0, 42, 29 unless Fresh, 34 (nothing
  // written) when a header would break its line, or the stream's write result.
  // chunked: the head says "Transfer-Encoding: chunked" and the body is sent
  // in chunks (for HTTP/1.1 clients only); otherwise the headers go as given.
  int WriteHead(int status, zq::HeaderMap headers, bool chunked = false);
  // Queues data[start_offset..] after the head (as one chunk in a chunked
  // body). 0, 42, 29 unless HeadSent, or the stream's write result.
  int Write(std::string data, uint64_t start_offset = 0);
  // The same for bytes the stream queues without copying (Stream::Write).
  int Write(zq::SharedBytes data);
  // Finishes the answer (with the last chunk of a chunked body): the finish
  // callback runs, on a later loop turn, once everything queued has been
  // sent. 0, 42, or 29 when already ended.
  int End();
  // Ends the responder's life. flush: the stream makes one last synchronous
  // attempt to send what it holds, and no callback runs; a chunked body gets
  // no last chunk, so the client sees it cut. Without flush the responder is
  // released at once and queued bytes are dropped.
  void Close(bool flush);
  // Whole answer with the stored status and headers (Content-Length and
  // Content-Type "plain/text" added when absent); the first non-zero code.
  int Send(std::string body);
  int SendJson(std::string body);
  void SetSendRate(uint64_t rate, uint64_t interval_ms);
  // cb runs after a send pass that leaves fewer than threshold bytes queued,
  // including one that empties the queue (until End).
  void SetDrainCallback(uint64_t threshold, std::function<void()> cb);

  // Turns the connection into a WebSocket when the request carries
  // "Sec-WebSocket-Key": answers 101 with the handshake headers, takes the
  // stream out, lets the server delete the responder and returns the new
  // connection, owned by the caller. Null (nothing changed) without the key
  // or when the head cannot be written.
  std::unique_ptr<WebSocket> UpgradeToWebSocket(const Request& request);

  std::string GetPeerAddress() const;
  int GetPeerPort() const;
  int IsPeerIpv4() const;

  // Status and headers that Send writes.
  int status_ = 200;
  zq::HeaderMap headers_;

  State state() const { return state_; }
  // The connection, for its pending byte count and send-buffer size; null
  // once the responder has been released.
  Stream* stream() const { return stream_.get(); }

  // Called by the server when it releases the responder: no callback runs
  // afterwards and the stream stops reading.
  void Detach();

 private:
  // complete: a chunked body gets its last chunk.
  int EndAnswer(bool complete);
  void CheckFinish();
  void Finish();
  void Fail(int code);

  State state_ = kFresh;
  zq::HttpServer* server_;  // owner
  std::unique_ptr<Stream> stream_;
  std::function<void(int)> on_error_;
  std::function<void()> on_finish_;
  std::function<void(zq::HeaderMap*)> head_filter_;
  zq::EventTimer finish_timer_;
  bool released_ = false;  // handed to the server for deletion
  bool chunked_ = false;   // the body goes in chunks (WriteHead)
};

}  // namespace http

#endif  // QUENDIX_NETLIB_HTTP_HTTP_RESPONDER_H_
