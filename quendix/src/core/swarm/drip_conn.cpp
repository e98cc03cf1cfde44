#include "quendix/src/core/swarm/drip_conn.h"

#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/net/tcp_client.h"

namespace zq {

DripConnTCP::DripConnTCP(EventBase* base, std::string address, uint16_t port, bool ipv4,
                         bool decode_optimized)
    : DripConnTCP(base->base(), std::move(address), port, ipv4, decode_optimized) {}

DripConnTCP::DripConnTCP(struct event_base* base, std::string address, uint16_t port, bool ipv4,
                         bool decode_optimized)
    : DripConn(ipv4 ? 1 : 2),
      decode_optimized_(decode_optimized),
      address_(std::move(address)),
      port_(port),
      client_(new TcpClient(base, ipv4)) {
  client_->on_connected_ = [this] { OnConnected(); };
  client_->on_read_ = [this](const char* data, size_t size) { return OnData(data, size); };
  client_->on_close_ = [this](int code) { OnClose(code); };
  client_->flush_on_destroy_ = true;
  // Requests are small and frequent: straight to the socket.
  client_->send_at_once_ = true;
  // A held tail is always shorter than one frame, plus one read appended.
  if (decode_optimized_) buffer_.reserve(kReceiveLimitBytes);
}

DripConnTCP::~DripConnTCP() { delete client_; }

int DripConnTCP::Connect() {
  if (state_ != kIdle) return kNotIdle;
  int code = client_->Connect(address_, port_);
  if (code != 0) return kTcpCodeBase + code;
  state_ = kConnecting;
  return 0;
}

int DripConnTCP::Send(const char* data, size_t size) {
  if (client_ == nullptr) return kSendFailed;
  return client_->Send(std::string(data, size)) != 0 ? kSendFailed : 0;
}

void DripConnTCP::OnConnected() {
  state_ = kConnected;
  if (onConnectedCallback_) onConnectedCallback_();
}

void DripConnTCP::OnClose(int code) {
  // Deleting the client inside its own close callback is allowed: it
  // touches nothing of itself afterwards.
  delete client_;
  client_ = nullptr;
  state_ = kClosed;
  int reported = code == kTcpConnectFailed ? kConnectFailed : kTcpCodeBase + code;
  if (onCloseCallback_) onCloseCallback_(reported);
}

int64_t DripConnTCP::Parse(uint8_t* p, size_t size) {
  size_t used = 0;
  while (used < size) {
    fcp::Message head(1, 0);
    int64_t r = head.DecodeFrame(p + used, size - used, nullptr);
    if (r == 0) return static_cast<int64_t>(used);
    if (onMessageCallback_(head) < 0) return -1;
    // A bad version has no length to skip: the receiver closes on it, so
    // whatever follows is left where it is.
    if (r < 0) return static_cast<int64_t>(used);
    used += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(used);
}

int DripConnTCP::HoldTail() {
  frame_need_ = fcp::Message(1, 0).MissingBytes(buffer_.data(), buffer_.size());
  return CheckHeld();
}

int DripConnTCP::CheckHeld() {
  if (buffer_.size() < kReceiveLimitBytes) return 0;
  delete client_;
  client_ = nullptr;
  state_ = kClosed;
  if (onCloseCallback_) onCloseCallback_(kReceiveLimitReached);
  return -1;
}

int DripConnTCP::ParsePiece(const char* data, size_t size) {
  if (!buffer_.empty()) {
    buffer_.insert(buffer_.end(), data, data + size);
    int64_t used = Parse(buffer_.data(), buffer_.size());
    if (used < 0) return -1;
    buffer_.erase(buffer_.begin(), buffer_.begin() + used);
    return HoldTail();
  }
  // The block is the TCP client's own receive buffer (writable); frames are
  // unscrambled in place there, only an unfinished tail is copied.
  uint8_t* p = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
  int64_t used = Parse(p, size);
  if (used < 0) return -1;
  buffer_.assign(p + used, p + size);
  return HoldTail();
}

int DripConnTCP::OnData(const char* data, size_t size) {
  if (!decode_optimized_) {
    buffer_.insert(buffer_.end(), data, data + size);
    int64_t used = Parse(buffer_.data(), buffer_.size());
    if (used < 0) return -1;
    buffer_.erase(buffer_.begin(), buffer_.begin() + used);
    if (HoldTail() < 0) return -1;
  } else {
    // A held partial frame takes only the bytes that complete it (header
    // first when that is all it knows); what follows is parsed in place.
    while (frame_need_ != 0 && size > frame_need_) {
      const size_t h = frame_need_;
      if (ParsePiece(data, h) < 0) return -1;
      data += h;
      size -= h;
    }
    if (ParsePiece(data, size) < 0) return -1;
  }
  return 0;
}

}  // namespace zq
