// Sessions: one zqp connection each, found by peer id. A session owns small
// children that each handle one part of the protocol (handshake, accept,
// relay, hole punching, address update, keepalive, close, termination,
// datagram send and receive). The pure cores (state table, close spacing,
// keepalive bookkeeping, rate limits) are free of timers and sockets so they
// run in virtual time. Loop thread only.
#ifndef QUENDIX_ZQP_SESSION_H_
#define QUENDIX_ZQP_SESSION_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/zqp/address.h"
#include "quendix/zqp/connection.h"
#include "quendix/zqp/payload.h"
#include "quendix/zqp/port_prediction.h"
#include "quendix/zqp/rate_limiter.h"
#include "quendix/zqp/rtt_stats.h"
#include "quendix/zqp/session_base.h"
#include "quendix/zqp/udp_socket.h"

namespace zqp {

class ContextImpl;
namespace socket {
class IOSocket;
}

// A session starts in kStateInit. The Readable and Writable callbacks of the FullReliable mode run
// one loop turn after they are posted, so they test for kStateClosed before they signal.
enum SessionState : uint32_t {
  kStateInit = 0,
  kStateIHelloSent = 1,
  kStateEstablished = 2,
  kStateClosing = 3,
  kStateClosed = 4,
};

const char* StateName(uint32_t state);
const char* IoModeName(uint32_t mode);

// ---- Pure cores -----------------------------------------------------------

bool StateChangeAllowed(bool active, uint32_t state, uint32_t target);

// Delay before the next Close after `sends` Closes: the smoothed RTT doubled
// per send, capped at close_to_ms; saturates rather than overflowing.
uint64_t CloseDelayMs(uint64_t srtt_us, uint64_t sends, uint64_t close_to_ms);


// Ping ids and send times; a Ping stays outstanding until answered or until
// its id comes round again.
class KeepAliveCore {
 public:
  bool IsDead(uint64_t ka_ret) const;
  // Ids are 8 bits wide and wrap from 255 to 0, so an id names a Ping just within the last 256
  // sent.
  uint8_t OnPingSent(uint32_t now_us);  // the id sent
  // True when the id was outstanding; *rtt_us is 0 when no sample results.
  bool OnPong(uint8_t id, uint32_t now_us, uint64_t* rtt_us);
  uint8_t next_id() const { return next_id_; }
  uint64_t pings() const { return pings_; }
  uint64_t pongs() const { return pongs_; }

 private:
  uint8_t next_id_ = 0;
  uint64_t pings_ = 0;
  uint64_t pongs_ = 0;
  // Send time by ping id, which bounds the map at 256 entries. The times are 32-bit microseconds
  // and wrap about every 71.6 minutes, but a difference taken in uint32_t stays right across the
  // wrap: sent at 4294967290 and answered at 10 gives 16.
  std::map<uint8_t, uint32_t> outstanding_;
};


uint64_t SteadyMs();
uint32_t SteadyUs32();

// ---- Session --------------------------------------------------------------

class Session;

// The outgoing half of a session, held by it as sender_. Acknowledgements arrive here rather than
// at the receiver: SessionSndFull::OnPacket accepts kDataAck and refuses other types. GetStats
// fills in just the fields a sender knows, so the caller must initialise the rest.
class SessionSndBase {
 public:
  virtual ~SessionSndBase() = default;
  virtual int Write(const void* data, size_t size) = 0;
  virtual int OnPacket(const PacketMeta& meta, const proto::Header& header) = 0;
  virtual int Option(int id, int value) = 0;
  virtual void GetStats(ConnectionStats* stats) = 0;
};

// The incoming half, held as receiver_. SessionRcvFull::OnPacket takes kData packets; the acks
// that answer them go out through Session::Send, not through the sender.
class SessionRcvBase {
 public:
  virtual ~SessionRcvBase() = default;
  virtual int Read(void* buffer, size_t size) = 0;
  virtual int OnPacket(const PacketMeta& meta, const proto::Header& header) = 0;
  virtual int Option(int id, int value) = 0;
};

// Unreliable halves: one Raw payload per write, a bounded queue of datagrams.
class SessionSndNone : public SessionSndBase {
 public:
  explicit SessionSndNone(Session* s) : session_(s) {}
  int Write(const void* data, size_t size) override;
  int OnPacket(const PacketMeta& meta, const proto::Header& header) override;
  // Accepts any id and value with 0 and changes nothing, so success here does not mean that a
  // setting took effect.
  int Option(int, int) override { return 0; }
  // Leaves the struct as it was: with this sender the counters keep whatever the caller put there.
  void GetStats(ConnectionStats*) override {}

 private:
  // A plain pointer, because the session holds this object through a shared_ptr and a strong
  // pointer back would form a cycle that keeps both alive.
  Session* session_;
};

class SessionRcvNone : public SessionRcvBase {
 public:
  explicit SessionRcvNone(Session* s);
  int Read(void* buffer, size_t size) override;
  int OnPacket(const PacketMeta& meta, const proto::Header& header) override;
  int Option(int, int) override { return 0; }
  size_t queued() const { return queue_.size(); }

 private:
  Session* session_;
  // One element per datagram, so message boundaries survive the queue.
  std::deque<std::vector<uint8_t>> queue_;
  zq::EventTimer readable_;
};

// Joins the bookkeeping in core_ to a real timer. The core never reads a clock itself, so the
// caller has to pass the time in with each Ping and Pong.
class SessionKeepAlive {
 public:
  explicit SessionKeepAlive(Session* s);
  int Touch(uint64_t first_delay_ms);
  int OnPing(const PacketMeta& meta, const proto::Header& header);
  int OnPong(const PacketMeta& meta, const proto::Header& header);
  void GetStats(ConnectionStats* stats) const;
  // Stops the timer alone. The core keeps its counts and outstanding ids, so GetStats still has
  // them afterwards.
  void Stop() { timer_.Stop(); }

 private:
  void OnTimer();
  Session* session_;
  KeepAliveCore core_;
  zq::EventTimer timer_;
};

class SessionClose {
 public:
  explicit SessionClose(Session* s);
  int Start();
  int OnCloseAck(const PacketMeta& meta);
  uint64_t sends() const { return sends_; }

 private:
  void OnTimer();
  Session* session_;
  uint64_t sends_ = 0;
  zq::EventTimer timer_;
};

// Handles the peer's side of ending a session. It has no timer and no state of its own, so
// whatever must be remembered about a Close or Reset lives in the session.
class SessionTerminator {
 public:
  explicit SessionTerminator(Session* s) : session_(s) {}
  int OnClose(const PacketMeta& meta, const proto::Header& header);
  int OnReset(const PacketMeta& meta, const proto::Header& header);

 private:
  Session* session_;
};

// Still abstract: UpdateAddr and the inherited RelayHello are left to SessionActive and
// SessionPassive. Children point back with plain pointers and are owned here, so none may be used
// after its session is gone. shared_from_this works only once a shared_ptr owns the session, which
// rules it out in constructors.
class Session : public SessionBase, public std::enable_shared_from_this<Session> {
 public:
  using Handler = std::function<void(Connection::Signal)>;
  // Replaces how a session makes its sender and receiver for a non-zero io
  // mode (tests); without one, FullReliable sessions get SessionSndFull and
  // SessionRcvFull.
  using ReliableFactory = std::function<void(Session*, std::shared_ptr<SessionSndBase>*,
                                             std::shared_ptr<SessionRcvBase>*)>;
  // Static, so one factory serves the sessions of all contexts in the process and not a single
  // connection.
  static void SetReliableFactory(ReliableFactory f);

  Session(ContextImpl* context, bool active);
  ~Session() override;

  // SessionBase
  uint16_t local_cid() const override { return local_cid_; }
  uint16_t remote_cid() const override { return remote_cid_; }
  const std::string& remote_pid() const override { return remote_pid_; }
  // Role 1 is the passive side and also the initial value of role_, so a session counts as passive
  // until its role is set to something else.
  bool is_passive() const override { return role_ == 1; }
  const Address& peer_address() const override { return peer_; }
  // Payload types every session serves (keepalive, data, close, reset).
  int Dispatch(const PacketMeta& meta, const proto::Header& header) override;
  virtual int UpdateAddr(const std::vector<std::string>& addresses) = 0;

  bool IsReady() const;
  int ChangeState(uint32_t target);
  void SetState(uint32_t s);
  // The payload stays the caller's: SessionRcvFull::SendAck passes a member that it fills again
  // for the next ack. A negative result means the send failed.
  int Send(proto::PayloadBase* payload);
  // The application's handler may let go of the session while it runs, which also destroys the
  // children. A child that calls this must return without touching its own members again.
  void Signal(int n);
  // Carries the same hazard as Signal: the calling child may be gone on return.
  // SessionSndFull::OnPacket therefore returns a constant afterwards rather than reading a member.
  void SetError(int code);
  void SetSignalHandler(Handler h);
  void Close();
  void OnNetworkChange();

  int Read(void* buffer, size_t size);
  int Write(const void* data, size_t size);
  // Takes raw bytes, while the Option methods of sender and receiver take an int, so the value has
  // to be checked for size and converted before it reaches them.
  int Option(int id, const void* value, size_t size);
  // Static, so an option can be checked before there is a session to apply it to.
  static int CheckOption(int id, const void* value, size_t size);
  void GetStats(ConnectionStats* stats) const;
  void GetInfo(ConnectionInfo* info) const;

  void ChangeRoute();
  void CommitRoute(int n);
  uint32_t LocalNat() const;
  bool PredictPeerPort() const;
  bool PredictOwnPort() const;
  // Feeds the same RttStats that the FullReliable sender works with through mutable_rtt(), so
  // samples from here and the sender's own timing share one estimate.
  void UpdateRtt(uint64_t sample_us) { rtt_.Update(sample_us); }

  std::string Tag() const;
  static std::string Origin(const PacketMeta& meta);

  ContextImpl* context() const { return context_; }
  uint32_t state() const { return state_; }
  uint32_t role() const { return role_; }
  uint32_t io_mode() const { return io_mode_; }
  uint32_t peer_nat() const { return peer_nat_; }
  uint32_t family() const { return family_; }
  const Ip& local_ip() const { return local_; }
  const std::vector<Address>& aux() const { return aux_; }
  const RttStats& rtt() const { return rtt_; }
  RttStats* mutable_rtt() { return &rtt_; }
  int error() const { return error_; }
  // Refers to the member itself. Copy the shared_ptr to keep the socket alive across a call that
  // may change the route.
  const std::shared_ptr<socket::IOSocket>& route() const { return route_; }
  const std::map<int, std::shared_ptr<socket::IOSocket>>& candidates() const { return candidates_; }
  // This getter and the two below return null while the child has not been created, and they pass
  // on no ownership.
  SessionKeepAlive* keepalive() const { return keepalive_.get(); }
  SessionRcvBase* receiver() const { return receiver_.get(); }
  SessionSndBase* sender() const { return sender_.get(); }
  bool has_handler() const { return static_cast<bool>(handler_); }

  void set_remote_cid(uint16_t c) { remote_cid_ = c; }
  void set_peer_nat(uint32_t n) { peer_nat_ = n; }
  void set_remote_pid(const std::string& p) { remote_pid_ = p; }
  void set_family(uint32_t f) { family_ = f; }
  // Stores the number alone. A sender and receiver that already exist are not replaced, so the
  // mode must be set before they are made.
  void set_io_mode(uint32_t m) { io_mode_ = m; }
  void set_local_ip(const Ip& ip) { local_ = ip; }
  void set_peer_address(const Address& a) { peer_ = a; }
  void set_aux(std::vector<Address> a) { aux_ = std::move(a); }

 protected:
  // Moves the peer address to where the packet came from (sid non-zero).
  void FollowPeer(const PacketMeta& meta);
  // Close, CloseAck and Reset count only from the peer's address once the
  // session is established.
  bool FromPeer(const PacketMeta& meta) const;

  ContextImpl* context_;  // not owned; outlives its sessions
  uint32_t role_ = 1;
  uint32_t state_ = kStateInit;
  uint32_t io_mode_ = 0;
  // Declared ahead of sender_ because the FullReliable sender's core keeps a pointer to it.
  // Members are destroyed in reverse order, so the estimate outlives the sender; moving it below
  // would break that.
  RttStats rtt_;
  uint32_t peer_nat_ = 0;
  uint16_t local_cid_ = 0;
  uint16_t remote_cid_ = 0;
  std::string remote_pid_;
  uint32_t family_ = 0;
  Ip local_;
  Address peer_;
  std::vector<Address> aux_;
  std::shared_ptr<socket::IOSocket> route_;
  // Sockets are shared, so one can be a candidate and the route at once and lives until the last
  // holder drops it.
  std::map<int, std::shared_ptr<socket::IOSocket>> candidates_;

  Handler handler_;
  // The children from here on come after the addresses, route and RTT estimate, so they are
  // destroyed first, while the state they reach through their back pointer still exists.
  std::shared_ptr<SessionKeepAlive> keepalive_;
  int error_ = 0;
  std::shared_ptr<SessionSndBase> sender_;
  std::shared_ptr<SessionRcvBase> receiver_;
  std::shared_ptr<SessionClose> close_;
  std::shared_ptr<SessionTerminator> terminator_;
};

// The children below take the concrete role rather than Session, which ties each to one side:
// handshake, hole punching and address update to the active one, accept and relay to the passive
// one.
class SessionActive;
class SessionPassive;

// Drives the connecting side. The hello and the application's first message are kept as members
// because a round may be run from the timer, long after the ConnectParams given to Start are gone.
class SessionHandshake {
 public:
  explicit SessionHandshake(SessionActive* s);
  int Start(const ConnectParams& params);
  int OnPacket(const PacketMeta& meta, const proto::Header& header);
  const std::set<Address>& destinations() const { return destinations_; }
  uint64_t rounds() const { return rounds_; }

 private:
  void OnTimer();
  int OnRHello(const PacketMeta& meta, const proto::Header& header);
  // Gets no header, so it has just the packet's meta to go by.
  int OnEHello(const PacketMeta& meta);
  int OnRedirect(const PacketMeta& meta, const proto::Header& header);

  SessionActive* session_;
  uint64_t rounds_ = 0;
  uint64_t start_ = 0;
  uint64_t deadline_ = 0;
  zq::EventTimer timer_;
  // A set, so an address that is offered twice is held once.
  std::set<Address> destinations_;
  proto::PayloadIHello hello_;
  bool rearmed_ = false;
  bool use_private_ = false;
  std::string message_;
  std::set<Address> omit_;
};

class SessionPunchHole {
 public:
  explicit SessionPunchHole(SessionActive* s);
  int OnFIHello(const PacketMeta& meta, const proto::Header& header);
  int SendProbe(const std::shared_ptr<socket::IOSocket>& route);

 private:
  SessionActive* session_;
  PortPrediction prediction_;
  RateLimiter injected_;
};

class SessionUpdateAddr {
 public:
  explicit SessionUpdateAddr(SessionActive* s);
  int Update(const std::vector<std::string>& addresses);
  int OnAck(const PacketMeta& meta, const proto::Header& header);
  const proto::PayloadUpdateAddr& update() const { return update_; }
  uint64_t sends() const { return sends_; }

 private:
  void OnTimer();
  SessionActive* session_;
  uint64_t sends_ = 0;
  zq::EventTimer timer_;
  // A single member, so one update is held at a time. Its acknowledgement arrives in a later loop
  // turn, which is why it cannot be a local of Update.
  proto::PayloadUpdateAddr update_;
};

class SessionActive : public Session {
 public:
  explicit SessionActive(ContextImpl* context);
  ~SessionActive() override;
  int Dispatch(const PacketMeta& meta, const proto::Header& header) override;
  int RelayHello(const PacketMeta& meta, const proto::Header& header,
                 const proto::PayloadIHello& hello) override;
  int UpdateAddr(const std::vector<std::string>& addresses) override;
  int Connect(const ConnectParams& params);
  SessionHandshake* handshake() const { return handshake_.get(); }
  SessionUpdateAddr* update_addr() const { return update_addr_.get(); }

 private:
  // An established session moves to a new peer address only after a Ping
  // sent there is answered from there.
  void ProbeNewAddress(const PacketMeta& meta);
  // Both the id and the source address have to match. If the probe with id 7 went to the new
  // address, a Pong 7 from the old address proves nothing about the new one.
  bool ConfirmsProbe(const PacketMeta& meta, const proto::Header& header);

  std::shared_ptr<SessionHandshake> handshake_;
  std::shared_ptr<SessionPunchHole> punch_hole_;
  std::shared_ptr<SessionUpdateAddr> update_addr_;
  // One address and one id, so a single new address can be under probe at a time.
  Address probe_addr_;
  uint8_t probe_id_ = 0;
};

class SessionAccept {
 public:
  explicit SessionAccept(SessionPassive* s) : session_(s) {}
  int OnIHello(const PacketMeta& meta, const proto::Header& header);

 private:
  // The hello can be received more than once, but the message in it must be read exactly once and
  // before any other message.
  void DeliverMessage(const PacketMeta& meta, const proto::Header& header,
                      const proto::PayloadIHello& hello);
  // Kept for the life of the session rather than per packet, so a repeated hello sees what an
  // earlier one did.
  bool route_committed_ = false;
  SessionPassive* session_;
};

// Serves hellos meant for this session's peer. Such a hello can be answered to its sender with a
// Redirect or passed on to the peer, and each way has its own helper below.
class SessionRelay {
 public:
  explicit SessionRelay(SessionPassive* s);
  int RelayHello(const PacketMeta& meta, const proto::Header& header,
                 const proto::PayloadIHello& hello);
  int OnUpdateAddr(const PacketMeta& meta, const proto::Header& header);
  // Hands out the live object, so what a caller changes is seen by the relay. Valid as long as the
  // relay is.
  PortPrediction& prediction() { return prediction_; }

 private:
  int SendRedirect(const PacketMeta& meta, const proto::Header& header,
                   const proto::PayloadIHello& hello);
  int ForwardHello(const PacketMeta& meta, const proto::Header& header,
                   const proto::PayloadIHello& hello);
  SessionPassive* session_;
  PortPrediction prediction_;
};

class SessionPassive : public Session {
 public:
  explicit SessionPassive(ContextImpl* context);
  ~SessionPassive() override;
  int Dispatch(const PacketMeta& meta, const proto::Header& header) override;
  int RelayHello(const PacketMeta& meta, const proto::Header& header,
                 const proto::PayloadIHello& hello) override;
  // Reports success without sending anything: on the passive side 0 does not mean that the peer
  // learned the new addresses.
  int UpdateAddr(const std::vector<std::string>&) override { return 0; }
  SessionRelay* relay() const { return relay_.get(); }

 private:
  std::shared_ptr<SessionRelay> relay_;
  std::shared_ptr<SessionAccept> accept_;
};

// The application's handle on a session. It shares ownership, so a session dropped from the
// context's tables stays valid until this object goes too.
class ConnectionImpl : public Connection {
 public:
  explicit ConnectionImpl(std::shared_ptr<Session> s) : session_(std::move(s)) {}
  ~ConnectionImpl() override;
  void SetSignalHandler(SignalHandler handler) override;
  ConnectionInfo& GetInfo(ConnectionInfo& info) override;
  ConnectionStats& GetStats(ConnectionStats& stats) override;
  int GetError() override;
  int Read(void* buffer, size_t size) override;
  int Write(const void* data, size_t size) override;
  int UpdateAddr(const std::vector<std::string>& addresses) override;
  int Option(int id, const void* value, size_t size) override;
  Session* session() const { return session_.get(); }

 private:
  std::shared_ptr<Session> session_;
};

// Installs the passive-session factory into a context.
void InstallSessionLayer(ContextImpl* context);

}  // namespace zqp

#endif  // QUENDIX_ZQP_SESSION_H_
