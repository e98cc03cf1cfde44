#ifndef QUENDIX_NETLIB_HTTP_WEBSOCKET_H_
#define QUENDIX_NETLIB_HTTP_WEBSOCKET_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "quendix/netlib/http/websocket_base.h"

namespace http {

class Stream;

// Results of the connection's send operations, besides the stream's own
// write codes (17, 14).
enum WebSocketCode : int {
  kWebSocketOk = 0,
  kWebSocketWrongState = 29,  // the connection is closed (a stream error came)
  kWebSocketNoStream = 42,    // the stream has been let go (Finish, a close, a protocol error)
};

// The server side of a WebSocket connection on an accepted stream, made by
// Responder::UpgradeToWebSocket. Owned by whoever upgraded the request; the
// owner sets all three callbacks right after construction. Loop thread only.
//
// A close frame from the peer is answered, the stream is flushed and let go
// and OnClose runs; a stream failure lets the stream go and OnError runs
// once; a protocol error from the peer (bad opcode, unmasked frame, frame or
// message above its limit) is answered with a close frame and the stream is
// flushed and let go, with no callback. In every case the owner destroys the
// connection afterwards.
class WebSocket : public WebSocketBase {
 public:
  enum State { kOpen = 0, kClosed = 2 };
  // Bound on a message joined from fragments: the frames are each within
  // their limit, but their sum is not.
  static constexpr size_t kMaxMessageBytes = 10485760;
  static constexpr char kMalformedReason[] = "frame malformed";
  static constexpr char kTooLargeReason[] = "frame too large, should below 10MB";

  // Takes the stream over: its data and close handlers come here, its sent
  // and drain handlers are cleared.
  explicit WebSocket(std::unique_ptr<Stream> stream);
  // Destroys a held stream without flushing it; runs no callback.
  ~WebSocket() override;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // A complete text (1) or binary (2) message, never empty. Return true when
  // the callback closed or destroyed the connection: processing stops at once.
  std::function<bool(int opcode, std::string& data)> OnMessage;
  // The stream failed with its close code (10 peer closed, 25 TLS, 1000 + n).
  std::function<void(int code)> OnError;
  // The peer sent a close frame: its code (1006 when it had none) and reason.
  std::function<void(int code, std::string& reason)> OnClose;

  // WebSocketBase
  // Close frame with BuildClosePayload(code, reason); the SendFrame result.
  int Close(int code, const std::string& reason) override;
  int Send(const std::string& data, int opcode) override;
  // One unmasked final frame. 29 when closed, 42 without a stream, else the
  // stream's write result.
  int SendFrame(const void* data, size_t size, int opcode) override;
  void Finish() override;

  // Called by the stream. May delete this: 0 keep reading, -1 stop (the
  // connection or its stream may be gone).
  int OnData(const char* data, size_t size);
  // Called by the stream when it closes with an error. May delete this.
  void OnStreamError(int code);

  State state() const { return state_; }
  bool has_stream() const { return stream_ != nullptr; }

 private:
  // May delete this; same results as OnData.
  int ProcessFrames();
  // Answers a protocol error with a close frame and lets the stream go;
  // returns -1.
  int FailConnection(int code, const char* reason);

  std::string recv_buffer_;  // bytes not yet decoded, from recv_offset_ on
  size_t recv_offset_ = 0;
  int fragment_opcode_ = 0;  // opcode of the message being joined; 0: none open
  std::string fragments_;
  State state_ = kOpen;
  std::unique_ptr<Stream> stream_;  // owned; null once let go
};

}  // namespace http

#endif  // QUENDIX_NETLIB_HTTP_WEBSOCKET_H_
