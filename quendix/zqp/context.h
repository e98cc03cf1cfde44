// The transport's entry object: one per network thread, on its event base.
// It binds the main UDP socket, answers stray datagrams, runs NAT detection
// and (with the session layer) opens and accepts sessions. Event-base thread
// only.
#ifndef QUENDIX_ZQP_CONTEXT_H_
#define QUENDIX_ZQP_CONTEXT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quendix/zqp/connection.h"
#include "quendix/zqp/connection_info.h"

struct event_base;

namespace zqp {

class ContextImpl;

struct NatResult {
  std::string external;  // "ip:port" or "[ip]:port"; empty without a result
  int32_t type = 0;      // NatType; 0 without a result
};

class Context {
 public:
  enum Signal : int { kError = 0, kAccept = 1, kNat4 = 2, kNat6 = 3 };
  using SignalHandler = std::function<void(Signal)>;
  // Fills the record for a hello whose peer id this context does not serve.
  using RedirectHandler =
      std::function<void(ConnectionInfo* info, const std::string& ip, const std::string& pid)>;

  // An invalid peer id (length outside 4..128, or a character other than
  // ASCII letters, digits, "-", "." and "_") is replaced by 8 random ones.
  Context(struct event_base* base, const std::string& peer_id);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // The socket number, -518 for an empty IP, -502 when the socket cannot be
  // made or bound, -501 when reading cannot start. A failed Bind keeps the
  // earlier main socket.
  int Bind(const std::string& ip, uint16_t port, const std::string& interface_name = "");
  // "ip:port" or "[ipv6]:port": 0 when started, -502 without a main socket,
  // -500 for a bad address, else the client's start result. Safe from
  // inside the Nat4/Nat6 handler.
  int DetectNat(const std::string& server);
  // A new session dialling params.pid; null when it cannot start (the
  // reason is logged). Destroy connections before their context.
  std::unique_ptr<Connection> Connect(const ConnectParams& params);
  // The most recently queued incoming session; null when none waits.
  std::unique_ptr<Connection> Accept();
  NatResult GetNat4() const;
  NatResult GetNat6() const;
  std::string GetPeerId() const;
  int GetError() const;
  uint16_t GetLocalPort() const;
  void OnNetworkChange();
  void SetSignalHandler(SignalHandler handler);
  void SetRedirectHandler(RedirectHandler handler);
  static std::string GetVersion() { return "8.1.4"; }

  // For the session layer and tests.
  ContextImpl* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<ContextImpl> impl_;
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_CONTEXT_H_
