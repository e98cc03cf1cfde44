/*
 * Wraps one zqp connection obtained from a ZQPManager and turns its signals into the connected,
 * data and close callbacks. The constructor only prepares parameters and the read size; until
 * Connect succeeds, writes and RTT queries return -1. A readable signal drains the connection
 * through ReadAll, and failures from signals or reads end in OnError. Callbacks may destroy the
 * object, which shapes the order of steps in these paths.
 */
#include "quendix/src/core/swarm/zqp_connection.h"

#include <algorithm>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/zqp_config.h"
#include "quendix/src/core/zqp/zqp_manager.h"
#include "quendix/zqp/connection_info.h"

namespace zq {

namespace {

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += ",";
    out += s;
  }
  return out;
}

}  // namespace

ZQPConnection::ZQPConnection(ZQPManager* manager, zqp::ConnectParams&& params, std::string tag)
    : manager_(manager), tag_(std::move(tag)), params_(std::move(params)) {
  const int64_t configured = LocalStaticConfig<ZQPConfig>::Instance().ReadBufferSize;
  // Clamped to 1..kMaxReadBytes, so a configured 0 or negative value still gives a buffer of one
  // byte.
  read_size_ = static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(configured, 1), kMaxReadBytes));
  tag_ += "[" + params_.pid + "]";
  ZLOG(lm::kInfo, "%s params: timeout: %llu, pid:%s, mode:%d, addr:%s, use_private_address: %s", tag_.c_str(),
       static_cast<unsigned long long>(params_.timeout), params_.pid.c_str(), static_cast<int>(params_.mode),
       Join(params_.destinations).c_str(), params_.use_private_address ? "true" : "false");
}

ZQPConnection::~ZQPConnection() {
  // Ownership goes to the manager instead of ending here, since this destructor may run inside a
  // callback made from that connection's own signal.
  if (connection_ && manager_ != nullptr) manager_->Retire(std::move(connection_));
}

bool ZQPConnection::Connect() {
  // A repeated call keeps the existing connection. True means only that one exists; on_connected_
  // reports when it is established.
  if (connection_) return true;
  if (manager_ == nullptr) return false;
  connection_ = manager_->Connect(params_);
  if (!connection_) return false;
  connection_->SetSignalHandler([this](zqp::Connection::Signal s) { OnSignal(s); });
  return true;
}

int ZQPConnection::Write(const char* data, size_t size) {
  if (data == nullptr || size == 0 || !connection_) return -1;
  return connection_->Write(data, size);
}

int ZQPConnection::GetMinRtt() {
  if (!connection_) return -1;
  zqp::ConnectionStats stats;
  return static_cast<int32_t>(connection_->GetStats(stats).min_rtt);
}

int ZQPConnection::GetRtt() {
  if (!connection_) return -1;
  zqp::ConnectionStats stats;
  return static_cast<int32_t>(connection_->GetStats(stats).smoothed_rtt);
}

void ZQPConnection::OnSignal(zqp::Connection::Signal signal) {
  switch (signal) {
    case zqp::Connection::kConnected: {
      // The local copy keeps the callable alive if the callback replaces on_connected_ or destroys
      // this object; no member is touched afterwards.
      std::function<int()> cb = on_connected_;
      if (cb) cb();
      return;
    }
    case zqp::Connection::kReadable:
      ReadAll();
      return;
    case zqp::Connection::kError:
      OnError(connection_ ? connection_->GetError() : 0);
      return;
    default:
      return;
  }
}

void ZQPConnection::ReadAll() {
  if (!connection_) return;
  if (read_buffer_.empty()) read_buffer_.resize(read_size_);
  // Lets the loop notice that on_data_ destroyed this object. It is tested before connection_,
  // which must not be read once the object is gone.
  WeakRef self = weak_.Ref();
  int n = connection_->Read(read_buffer_.data(), read_buffer_.size());
  // A read of 0 also reaches the callback, with size 0. A negative result from the callback stops
  // the loop and leaves further data unread.
  while (n >= 0) {
    std::function<int(const char*, size_t)> cb = on_data_;
    const int r = cb ? cb(reinterpret_cast<const char*>(read_buffer_.data()), static_cast<size_t>(n)) : 0;
    if (r < 0 || !self || !connection_) return;
    n = connection_->Read(read_buffer_.data(), read_buffer_.size());
  }
  // The normal end of a drain; other negative results are errors.
  if (n == kNothingToRead) return;
  OnError(n);
}

void ZQPConnection::OnError(int code) {
  std::string remote;
  if (connection_) {
    zqp::ConnectionInfo info;
    remote = connection_->GetInfo(info).peer_address;
  }
  ZLOG(lm::kError, "%s error[%d] <- %s", tag_.c_str(), code, remote.c_str());
  // Copied and called last, for the same reason as in OnSignal.
  std::function<int(int)> cb = on_close_;
  if (cb) cb(code);
}

}  // namespace zq
