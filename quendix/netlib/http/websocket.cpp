#include "quendix/netlib/http/websocket.h"

#include <cstdint>
#include <cstdlib>

#include "quendix/netlib/http/http_stream.h"
#include "quendix/netlib/http/websocket_frame.h"
#include "quendix/netlib/log/logger.h"

namespace http {

namespace {

constexpr char kTag[] = "[http][WebSocket]";

// The owner must set every callback right after construction; running on
// without one would drop a message or a close silently.
template <typename Fn>
const Fn& Required(const Fn& fn, const char* name) {
  if (!fn) {
    ZLOG(lm::kError, "%s %s callback not set", kTag, name);
    std::abort();
  }
  return fn;
}

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {
  stream_->SetSentHandler(nullptr);
  stream_->SetDrainHandler(0, nullptr);
  stream_->SetDataHandler([this](const char* data, size_t size) { return OnData(data, size); });
  stream_->SetErrorHandler([this](int code) { OnStreamError(code); });
}

WebSocket::~WebSocket() { stream_.reset(); }

int WebSocket::Close(int code, const std::string& reason) {
  std::string payload = BuildClosePayload(code, reason);
  return SendFrame(payload.data(), payload.size(), kOpClose);
}

int WebSocket::Send(const std::string& data, int opcode) {
  return SendFrame(data.data(), data.size(), opcode);
}

int WebSocket::SendFrame(const void* data, size_t size, int opcode) {
  if (state_ != kOpen) return kWebSocketWrongState;
  if (!stream_) return kWebSocketNoStream;
  // A server never masks its frames.
  return stream_->Write(EncodeFrame(static_cast<const char*>(data), size, opcode, /*mask=*/false), 0);
}

void WebSocket::Finish() {
  if (!stream_) return;
  stream_->set_flush_on_destroy(true);
  stream_.reset();
}

void WebSocket::OnStreamError(int code) {
  if (state_ == kClosed) return;
  state_ = kClosed;
  stream_.reset();  // the stream is inside its own close call, which allows it
  std::function<void(int)> cb = Required(OnError, "OnError");
  cb(code);  // may delete this
}

int WebSocket::OnData(const char* data, size_t size) {
  recv_buffer_.append(data, size);
  return ProcessFrames();  // may delete this
}

int WebSocket::FailConnection(int code, const char* reason) {
  Close(code, reason);
  // Keeping the stream would decode the same bad bytes again on every read,
  // answering each time and holding whatever the peer goes on sending.
  Finish();
  recv_buffer_.clear();
  recv_offset_ = 0;
  fragments_.clear();
  fragment_opcode_ = 0;
  return -1;
}

int WebSocket::ProcessFrames() {
  while (recv_offset_ < recv_buffer_.size()) {
    DecodedFrame frame =
        DecodeFrame(reinterpret_cast<const uint8_t*>(recv_buffer_.data()) + recv_offset_,
                    recv_buffer_.size() - recv_offset_);
    if (frame.status == kFrameNeedMore) break;
    if (frame.status == kFrameTooLarge) return FailConnection(kCloseTooLarge, kTooLargeReason);
    if (frame.status != kFrameComplete) return FailConnection(kCloseProtocolError, kMalformedReason);
    // Every frame from a client is masked; one that is not breaks the
    // protocol, whatever it carries.
    if (!frame.masked) return FailConnection(kCloseProtocolError, kMalformedReason);
    recv_offset_ += frame.consumed;

    switch (frame.opcode) {
      case kOpContinuation: {
        // A continuation belongs to a message that a text or binary frame
        // opened; alone it has no type to report.
        if (fragment_opcode_ == 0) return FailConnection(kCloseProtocolError, kMalformedReason);
        if (frame.payload.size() > kMaxMessageBytes - fragments_.size()) {
          return FailConnection(kCloseTooLarge, kTooLargeReason);
        }
        fragments_ += frame.payload;
        if (!frame.fin) break;
        const int opcode = fragment_opcode_;
        std::string message = std::move(fragments_);
        fragments_.clear();
        fragment_opcode_ = 0;
        if (!message.empty()) {
          std::function<bool(int, std::string&)> cb = Required(OnMessage, "OnMessage");
          if (cb(opcode, message)) return -1;  // may have deleted this
        }
        break;
      }
      case kOpText:
      case kOpBinary:
        if (!frame.fin) {
          fragment_opcode_ = frame.opcode;
          fragments_ = std::move(frame.payload);
        } else if (!frame.payload.empty()) {
          std::function<bool(int, std::string&)> cb = Required(OnMessage, "OnMessage");
          if (cb(frame.opcode, frame.payload)) return -1;  // may have deleted this
        }
        break;
      case kOpClose: {
        Close(kCloseNormal, "");
        Finish();
        uint16_t code = 0;
        std::string reason;
        ParseClosePayload(frame.payload, code, reason);
        std::function<void(int, std::string&)> cb = Required(OnClose, "OnClose");
        cb(code, reason);  // may delete this
        return -1;
      }
      case kOpPing:
        Send(frame.payload, kOpPong);
        break;
      default:  // pong
        break;
    }
  }
  // Only an incomplete frame (or nothing) is left: drop what was decoded.
  recv_buffer_.erase(0, recv_offset_);
  recv_offset_ = 0;
  return 0;
}

}  // namespace http
