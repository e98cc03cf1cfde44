#include "quendix/netlib/http/http_responder.h"

#include <http_parser.h>

#include <cstdio>

#include "quendix/netlib/base/digest.h"
#include "quendix/netlib/base/encoding.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/http/http_server.h"
#include "quendix/netlib/http/http_stream.h"
#include "quendix/netlib/http/websocket.h"

namespace http {

Responder::Responder(zq::HttpServer* server, std::unique_ptr<Stream> stream)
    : server_(server), stream_(std::move(stream)) {
  // One request per connection: bytes from the client while the answer is
  // open are a protocol error; -1 stops the stream's read loop.
  stream_->SetDataHandler([this](const char*, size_t) {
    Fail(kResponderClientData);
    return -1;
  });
  stream_->SetErrorHandler([this](int code) { Fail(code); });
}

Responder::~Responder() {
  finish_timer_.Release();
  stream_.reset();
}

int Responder::WriteHead(int status, zq::HeaderMap headers, bool chunked) {
  if (!stream_) return kResponderNoStream;
  if (state_ != kFresh) return kResponderWrongState;
  if (head_filter_) head_filter_(&headers);
  if (!zq::AnswerHeadersAreSafe(headers)) return kResponderBadHeader;
  std::string head;
  head.reserve(kHeadReserveBytes);
  head += "HTTP/1.1 ";
  head += std::to_string(status);
  head += ' ';
  head += http_status_str(static_cast<enum http_status>(status));
  head += "\r\n";
  if (headers.find("Connection") == headers.end()) headers["Connection"] = "close";
  if (chunked) {
    headers.erase("Content-Length");
    headers["Transfer-Encoding"] = "chunked";
  }
  for (const auto& [name, value] : headers) {
    // Each Set-Cookie on a line of its own; a comma would split Expires.
    size_t begin = 0;
    for (;;) {
      const size_t end = value.find(zq::kSetCookieSeparator, begin);
      head += name;
      head += ": ";
      head.append(value, begin, end == std::string::npos ? std::string::npos : end - begin);
      head += "\r\n";
      if (end == std::string::npos) break;
      begin = end + 1;
    }
  }
  head += "\r\n";
  int r = stream_->Write(std::move(head), 0);
  if (r != kStreamOk) return r;
  state_ = kHeadSent;
  chunked_ = chunked;
  return kResponderOk;
}

int Responder::Write(std::string data, uint64_t start_offset) {
  if (!stream_) return kResponderNoStream;
  if (state_ != kHeadSent) return kResponderWrongState;
  // Empty data is refused as without chunks: an empty chunk is the last one.
  if (!chunked_ || start_offset >= data.size()) return stream_->Write(std::move(data), start_offset);
  char size_line[24];
  snprintf(size_line, sizeof(size_line), "%llx\r\n",
           static_cast<unsigned long long>(data.size() - start_offset));
  int r = stream_->Write(size_line);
  if (r == kStreamOk) r = stream_->Write(std::move(data), start_offset);
  if (r == kStreamOk) r = stream_->Write("\r\n");
  return r;
}

int Responder::Write(zq::SharedBytes data) {
  if (!stream_) return kResponderNoStream;
  if (state_ != kHeadSent) return kResponderWrongState;
  if (!chunked_ || data.empty()) return stream_->Write(std::move(data));
  char size_line[24];
  snprintf(size_line, sizeof(size_line), "%llx\r\n", static_cast<unsigned long long>(data.size()));
  int r = stream_->Write(size_line);
  if (r == kStreamOk) r = stream_->Write(std::move(data));
  if (r == kStreamOk) r = stream_->Write("\r\n");
  return r;
}

int Responder::End() { return EndAnswer(true); }

int Responder::EndAnswer(bool complete) {
  if (!stream_) return kResponderNoStream;
  if (state_ == kEnded) return kResponderWrongState;
  // A failed write leaves the stream failing: its error ends the answer.
  if (complete && chunked_ && state_ == kHeadSent) stream_->Write("0\r\n\r\n");
  state_ = kEnded;
  // From here the sent handler is the finish check's, not a drain waiter's.
  stream_->SetSentHandler(nullptr);
  finish_timer_.Init(server_->GetEventBase(), [this] { CheckFinish(); });
  finish_timer_.Start(0, 0);
  return kResponderOk;
}

void Responder::CheckFinish() {
  if (!stream_) return Fail(kResponderNoStream);
  if (state_ != kEnded) return Fail(kResponderWrongState);
  if (stream_->GetPendingBytes() == 0) return Finish();
  stream_->SetSentHandler([this] { Finish(); });
}

void Responder::Finish() {
  if (released_) return;
  std::function<void()> cb = on_finish_;
  if (cb) cb();
  if (!released_) server_->RemoveResponder(this);
}

void Responder::Fail(int code) {
  if (released_) return;
  std::function<void(int)> cb = on_error_;
  if (cb) cb(code);
  if (!released_) server_->RemoveResponder(this);
}

void Responder::Close(bool flush) {
  if (released_) return;
  if (!flush) return server_->RemoveResponder(this);
  if (stream_) stream_->set_flush_on_destroy(true);
  on_error_ = nullptr;
  on_finish_ = nullptr;
  if (EndAnswer(false) != kResponderOk) server_->RemoveResponder(this);
}

int Responder::Send(std::string body) {
  if (headers_.find("Content-Length") == headers_.end()) {
    headers_["Content-Length"] = std::to_string(body.size());
  }
  if (headers_.find("Content-Type") == headers_.end()) headers_["Content-Type"] = "plain/text";
  zq::HeaderMap headers = std::move(headers_);
  headers_.clear();
  int r = WriteHead(status_, std::move(headers));
  if (r != kResponderOk) return r;
  // An empty body has nothing to queue; the stream would refuse it.
  if (!body.empty()) {
    r = Write(std::move(body), 0);
    if (r != kResponderOk) return r;
  }
  return End();
}

int Responder::SendJson(std::string body) {
  headers_["Content-Type"] = "application/json";
  return Send(std::move(body));
}

void Responder::SetSendRate(uint64_t rate, uint64_t interval_ms) {
  if (stream_) stream_->SetSendRate(rate, interval_ms);
}

void Responder::SetDrainCallback(uint64_t threshold, std::function<void()> cb) {
  if (!stream_) return;
  // A pass that empties the queue runs the stream's sent handler, not its
  // drain handler; until End takes the sent handler over, an emptied queue
  // is a drain as well, or a writer waiting for it would wait for a pass
  // that never comes.
  if (state_ != kEnded) stream_->SetSentHandler(cb);
  stream_->SetDrainHandler(threshold, std::move(cb));
}

std::unique_ptr<WebSocket> Responder::UpgradeToWebSocket(const Request& request) {
  // Fixed by the WebSocket handshake: the accept value proves the server read
  // this very key.
  static constexpr char kWebSocketGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  static constexpr int kStatusSwitchingProtocols = 101;
  const std::string& key = zq::HeaderValue(request.headers, "Sec-WebSocket-Key");
  if (key.empty()) return nullptr;
  zq::HeaderMap headers;
  headers["Connection"] = "Upgrade";
  headers["Upgrade"] = "websocket";
  headers["Sec-WebSocket-Accept"] = zq::Base64Encode(zq::Sha1Digest(key + kWebSocketGuid));
  auto protocol = request.headers.find("Sec-WebSocket-Protocol");
  if (protocol != request.headers.end()) headers["Sec-WebSocket-Protocol"] = protocol->second;
  if (WriteHead(kStatusSwitchingProtocols, std::move(headers)) != kResponderOk) return nullptr;
  // The connection replaces this responder's handlers on the stream before
  // the server releases the responder, which then holds no stream.
  auto socket = std::make_unique<WebSocket>(std::move(stream_));
  server_->RemoveResponder(this);
  return socket;
}

std::string Responder::GetPeerAddress() const { return stream_ ? stream_->peer_ip() : ""; }
int Responder::GetPeerPort() const { return stream_ ? stream_->peer_port() : 0; }
int Responder::IsPeerIpv4() const { return stream_ && stream_->ipv4() ? 1 : 0; }

void Responder::Detach() {
  released_ = true;
  finish_timer_.Stop();
  on_error_ = nullptr;
  on_finish_ = nullptr;
  if (stream_) {
    stream_->SetDataHandler([](const char*, size_t) { return -1; });
    stream_->SetErrorHandler(nullptr);
    stream_->SetSentHandler(nullptr);
    stream_->SetDrainHandler(0, nullptr);
    stream_->StopEvents();
  }
}

}  // namespace http
