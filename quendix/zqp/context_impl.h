// Behind zqp::Context: owns the main socket, the route sockets, the NAT
// clients, the cid allocator and the session tables; receives every datagram
// of every socket and offers sessions the services they share.
#ifndef QUENDIX_ZQP_CONTEXT_IMPL_H_
#define QUENDIX_ZQP_CONTEXT_IMPL_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/graveyard.h"
#include "quendix/zqp/cid_allocator.h"
#include "quendix/zqp/context.h"
#include "quendix/zqp/nat_client.h"
#include "quendix/zqp/rate_limiter.h"
#include "quendix/zqp/session_table.h"
#include "quendix/zqp/udp_socket.h"

namespace zqp {

namespace socket {
class IOSocket;
}
namespace proto {
struct Header;
class PayloadBase;
class PayloadIHello;
class PayloadFIHello;
}  // namespace proto

class ContextImpl : public std::enable_shared_from_this<ContextImpl> {
 public:
  static constexpr size_t kDecoySize = 121;
  // Makes a passive session for an incoming hello; null when none can be
  // made (no cid left, no main socket). Installed by the session layer.
  using PassiveFactory = std::function<std::shared_ptr<SessionBase>(ContextImpl*)>;

  ContextImpl(struct event_base* base, const std::string& peer_id);
  ~ContextImpl();

  static bool ValidatePeerId(const std::string& pid);

  int Bind(const std::string& ip, uint16_t port, const std::string& interface_name);
  int DetectNat(const std::string& server);
  NatResult GetNat(bool v6) const;

  // Services for sessions.
  struct event_base* GetEventBase() const { return base_; }
  std::shared_ptr<socket::IOSocket> MainSocket() const { return main_socket_; }
  uint16_t AllocCid() { return cids_.Alloc(); }
  void FreeCid(uint16_t cid) { cids_.Free(cid); }
  std::shared_ptr<socket::IOSocket> GetRoute(const std::set<int>& used);
  void ScheduleSweep();
  int Send(uint16_t sid, uint16_t did, const Ip& local, const Address& peer,
           proto::PayloadBase* payload);
  int SendReset(const PacketMeta& meta, const proto::Header& header, uint8_t reason);
  // May delete this (through the application's handler).
  void RaiseError(int code);
  void EmitSignal(Context::Signal signal);
  SessionTable& table() { return table_; }
  // Keeps a session alive until the next loop turn: it may have been closed
  // from inside its own code.
  void DeferRelease(std::shared_ptr<SessionBase> s);
  // Hellos this context relays, per initiator address, over all its relay
  // sessions.
  RateLimiter& relay_limiter() { return relay_limiter_; }
  void set_passive_factory(PassiveFactory f) { passive_factory_ = std::move(f); }

  // Receive path.
  int OnPacket(const PacketMeta& meta, uint8_t* data, size_t size);
  int Dispatch(const PacketMeta& meta, const proto::Header& header);
  int OnHello(const PacketMeta& meta, const proto::Header& header);
  int AcceptHello(const PacketMeta& meta, const proto::Header& header,
                  const proto::PayloadIHello& hello);
  int OnNatResponse(const PacketMeta& meta, const proto::Header& header);
  std::shared_ptr<SessionBase> InjectHello(const proto::PayloadFIHello& f);

  // Called by a NAT client as the last thing it does.
  void OnNatFinished(NatClient* client);

  const std::string& peer_id() const { return peer_id_; }
  const std::string& name() const { return name_; }
  int last_error() const { return last_error_; }
  size_t route_count() const { return routes_.size(); }
  void set_signal_handler(Context::SignalHandler h) { signal_handler_ = std::move(h); }
  void set_redirect_handler(Context::RedirectHandler h) { redirect_handler_ = std::move(h); }
  NatClient* nat_client(bool v6) const { return v6 ? nat6_.get() : nat4_.get(); }

 private:
  void SweepRoutes();
  std::shared_ptr<socket::IOSocket> NewSocket();
  std::string Origin(const PacketMeta& meta) const;
  void SendDecoy(const Address& to);

  std::string peer_id_;
  std::string name_;  // "[Context|<peer id>]"
  struct event_base* base_;  // not owned
  Context::SignalHandler signal_handler_;
  Context::RedirectHandler redirect_handler_;
  zq::EventTimer sweep_timer_;
  std::shared_ptr<socket::IOSocket> main_socket_;
  std::map<int, std::shared_ptr<socket::IOSocket>> routes_;
  int last_error_ = 0;
  std::unique_ptr<NatClient> nat4_;
  std::unique_ptr<NatClient> nat6_;
  CidAllocator cids_;
  SessionTable table_;
  uint8_t decoy_[kDecoySize];
  std::mt19937 decoy_gen_;
  PassiveFactory passive_factory_;
  // Replaced NAT clients and released sessions wait here for the next loop
  // turn: a release may come from inside the object's own signal.
  zq::Graveyard graveyard_;
  RateLimiter relay_limiter_;
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_CONTEXT_IMPL_H_
