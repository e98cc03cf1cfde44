#ifndef QUENDIX_SRC_CORE_ZQP_ZQP_MANAGER_H_
#define QUENDIX_SRC_CORE_ZQP_ZQP_MANAGER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quendix/netlib/event/graveyard.h"
#include "quendix/src/core/zqp/zqp_engine.h"

namespace zq {

class Context;
class ZQPDetector;

// The NAT type of one address family as the transport reports it; 0 = not
// detected.
using NatType = int32_t;

// The library's single owner of the zqp transport: the transport context and
// its UDP socket, outgoing connections for the peer transports, the context's
// signals, and one NAT detector per address family. Owned by the Context;
// network thread only.
class ZQPManager {
 public:
  static constexpr char kTag[] = "[ZQPManager]";
  static constexpr size_t kPeerIdBytes = 16;

  using NatCallback = std::function<void(const std::string& external_address, NatType type)>;

  // engine: null runs the real transport context on the Context's loop,
  // with a fresh 32-hex-digit peer id.
  ZQPManager(Context* context, const std::string& app_info, std::unique_ptr<ZQPEngine> engine = nullptr);
  ~ZQPManager();
  ZQPManager(const ZQPManager&) = delete;
  ZQPManager& operator=(const ZQPManager&) = delete;

  // The transport's bind result: the socket number, negative on failure.
  int Bind(const std::string& address, int port);
  // Null when the session cannot start.
  std::unique_ptr<zqp::Connection> Connect(const zqp::ConnectParams& params);
  std::string GetPeerId() const;
  void SetNatCallback(NatCallback callback, bool ipv6);
  // Takes a connection whose owner is done with it, possibly from inside
  // that connection's own signal: it is destroyed on the next loop turn,
  // and always before the engine.
  void Retire(std::unique_ptr<zqp::Connection> connection);
  // -1 without a callback for the family, else the transport's result.
  int32_t DetectNatWithServer(const std::string& server_ip, uint16_t port, bool ipv6);
  // Starts the IPv6 detector, then the IPv4 one.
  int32_t DetectNat();

  void set_error_callback(std::function<void(int code)> cb) { error_callback_ = std::move(cb); }
  ZQPEngine* engine() const { return zqp_context_.get(); }
  ZQPDetector* detector(bool ipv6) const { return ipv6 ? detector6_.get() : detector4_.get(); }

  // The Context's handler of transport errors.
  std::function<void(int32_t)> error_callback_;

 private:
  void OnSignal(ZQPEngine::Signal signal);

  Context* context_;  // not owned; owns this
  std::unique_ptr<ZQPDetector> detector4_;
  std::unique_ptr<ZQPDetector> detector6_;
  NatCallback nat4_callback_;
  NatCallback nat6_callback_;
  std::unique_ptr<ZQPEngine> zqp_context_;
  Graveyard retired_;  // connections let go inside their own signal
};

// Registers the "zqp" settings step.
void RegisterZqpSection();

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_ZQP_ZQP_MANAGER_H_
