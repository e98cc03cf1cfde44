/*
 * Carries fcp frames over a ZQPConnection, one frame per message. The constructor binds the
 * connection's callbacks to this object, so they must not run after it is gone. Received bytes go
 * through OnData to the owner's message callback, while OnClose moves to kClosed and hands the
 * code to the owner, which may delete this object there.
 */
#include "quendix/src/core/swarm/drip_conn_zqp.h"

#include <vector>

#include "quendix/src/core/swarm/fcp_message.h"
#include "quendix/src/core/swarm/peer_status_code.h"
#include "quendix/src/core/swarm/zqp_connection.h"

namespace zq {

DripConnZQP::DripConnZQP(ZQPManager* manager, zqp::ConnectParams&& params, bool ipv4, std::string tag)
    : DripConn(ipv4 ? kTransportZqp4 : kTransportZqp6),
      connection_(std::make_unique<ZQPConnection>(manager, std::move(params), std::move(tag))) {
  connection_->on_connected_ = [this] {
    state_ = kConnected;
    std::function<int()> cb = onConnectedCallback_;
    return cb ? cb() : 0;
  };
  connection_->on_data_ = [this](const char* data, size_t size) { return OnData(data, size); };
  connection_->on_close_ = [this](int code) {
    OnClose(code);
    return 0;
  };
}

DripConnZQP::~DripConnZQP() = default;

int DripConnZQP::Connect() {
  if (state_ != kIdle) return kNotIdle;
  if (!connection_) return kNoConnection;
  if (connection_->Connect()) state_ = kConnecting;
  return 0;
}

int DripConnZQP::Send(const char* data, size_t size) {
  if (!connection_) return kNoConnection;
  return connection_->Write(data, size) < 0 ? kSendFailed : 0;
}

int DripConnZQP::GetRtt() {
  if (!connection_) return -1;
  // Dividing by 1000 drops the fraction: 999 gives 0 and 25400 gives 25.
  return connection_->GetRtt() / 1000;
}

int DripConnZQP::GetMinRtt() {
  if (!connection_) return -1;
  return connection_->GetMinRtt() / 1000;
}

int DripConnZQP::OnData(const char* data, size_t size) {
  // The engine's read buffer is ours for the call; the frame is unscrambled
  // in place.
  uint8_t* p = reinterpret_cast<uint8_t*>(const_cast<char*>(data));
  fcp::Message message(1, 0);
  size_t need = 0;
  const int64_t r = message.DecodeFrame(p, size, &need);
  // A later read can't complete this frame, because each message must hold a whole one, so a short
  // message ends the connection.
  if (r == 0) {
    OnClose(kShortDatagram);
    return -1;
  }
  // The local copy keeps the callable alive even if the callback destroys this object and its
  // members.
  std::function<int(const fcp::Message&)> cb = onMessageCallback_;
  if (cb && cb(message) < 0) return -1;
  return 0;
}

void DripConnZQP::OnClose(int code) {
  // Dropped before the callback, so a Send made from inside it returns kNoConnection and GetRtt
  // returns -1.
  connection_.reset();
  state_ = kClosed;
  std::function<void(int)> cb = onCloseCallback_;
  if (cb) cb(code);  // last: the owner deletes us here
}

}  // namespace zq
