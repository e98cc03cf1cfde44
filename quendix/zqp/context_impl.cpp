/*
 * Runs the receive path and the services that sessions share. A datagram from the main socket or a
 * route socket enters OnPacket, is decoded, and goes to Dispatch, which hands it to the session
 * named by its destination cid. With cid 0 it must be a hello or a NAT response. A hello is
 * accepted, relayed, redirected or refused, in that order of preference. Bind has to succeed
 * first, since sending, route sockets and NAT detection build on the main socket.
 */
#include "quendix/zqp/context_impl.h"

#include <chrono>
#include <cstring>

#include "quendix/zqp/io_socket.h"
#include "quendix/zqp/log.h"
#include "quendix/zqp/packet.h"
#include "quendix/zqp/packet_stats.h"
#include "quendix/zqp/result.h"
#include "quendix/zqp/payload.h"
#include "quendix/zqp/util.h"

namespace zqp {
namespace {

// Fixed part of the decoy datagram (bytes 5 to 27); the rest is random.
constexpr uint8_t kDecoyFixed[] = {0x0A, 0x26, 0x0A, 0x06, 0x08, 0x02, 0x10, 0x03,
                                   0x18, 0x00, 0x10, 0x00, 0x18, 0x0A, 0x20, 0x00,
                                   0x2A, 0x00, 0x30, 0x00, 0x38, 0x00, 0x40};

// std::random_device may throw where no entropy source is available; the clock then supplies the
// seed, so constructing a context does not fail over it. The seed feeds the decoy filler bytes.
unsigned SeedFromDevice() {
  try {
    return std::random_device()();
  } catch (...) {
    return static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
}

}  // namespace

// Length is tested first, so an over-long id is refused before it is scanned or written to the
// log.
bool ContextImpl::ValidatePeerId(const std::string& pid) {
  if (pid.size() < Config::kPidMinLen || pid.size() > Config::kPidMaxLen) return false;
  for (char c : pid) {
    unsigned char u = static_cast<unsigned char>(c);
    bool ok = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
              u == '-' || u == '.' || u == '_';
    if (!ok) {
      ZQP_LOG(lm::kError, "found invalid character %c <- %s", c, pid.c_str());
      return false;
    }
  }
  return true;
}

ContextImpl::ContextImpl(struct event_base* base, const std::string& peer_id)
    : base_(base),
      decoy_gen_(SeedFromDevice()),
      relay_limiter_(kRelayHellosPerSourcePerSecond, 1000) {
  std::memset(decoy_, 0, sizeof(decoy_));
  decoy_[0] = 0xD5;
  // The 23 fixed bytes land on 5 to 27, exactly between the ranges that SendDecoy refills, 1 to 4
  // and 28 to 120. Change the table's length and those loop bounds must change too.
  std::memcpy(decoy_ + 5, kDecoyFixed, sizeof(kDecoyFixed));
  peer_id_ = ValidatePeerId(peer_id) ? peer_id : RandomPeerId(Config::kPidLen);
  name_ = Format("[Context|%s]", peer_id_.c_str());
  if (base_) {
    sweep_timer_.Init(base_, [this] { SweepRoutes(); });
    graveyard_.Init(base_);
  }
  ZQP_LOG(lm::kInfo, "%s is constructed", name_.c_str());
}

ContextImpl::~ContextImpl() { ZQP_LOG(lm::kDebug, "%s is deconstructed", name_.c_str()); }

std::shared_ptr<socket::IOSocket> ContextImpl::NewSocket() {
  auto s = std::make_shared<socket::IOSocket>(base_);
  s->set_name(name_);
  return s;
}

int ContextImpl::Bind(const std::string& ip, uint16_t port, const std::string& interface_name) {
  if (ip.empty()) return kBadArgument;
  // The new socket replaces the main one only once it is bound and reading:
  // a failed Bind keeps the working socket.
  std::shared_ptr<socket::IOSocket> s = NewSocket();
  int fd = s->Bind(ip, port, interface_name);
  if (fd < 0) return kSocketFailed;
  // A weak pointer, because the context owns the socket and the socket owns its callbacks: a
  // strong one would close a cycle and keep both alive for good.
  std::weak_ptr<ContextImpl> weak = weak_from_this();
  auto on_packet = [weak](const PacketMeta& meta, uint8_t* data, size_t size) {
    // Holding the context for the call: a handler may destroy its Context.
    if (std::shared_ptr<ContextImpl> self = weak.lock()) self->OnPacket(meta, data, size);
  };
  if (s->StartRead(on_packet) < 0) return kTimerFailed;
  s->set_error_callback([weak] {
    if (std::shared_ptr<ContextImpl> self = weak.lock()) self->RaiseError(kSocketFailed);
  });
  // Drops the context's hold on the previous main socket. Route sockets opened earlier stay as
  // they are, on the address that was bound when they were made.
  main_socket_ = std::move(s);
  return fd;
}

int ContextImpl::DetectNat(const std::string& server) {
  if (!main_socket_) return kSocketFailed;
  Address addr = Address::FromText(server);
  if (!addr.IsValid()) return kBadAddress;
  // One client per address family, chosen by the server's address, so IPv4 and IPv6 detection can
  // run side by side.
  std::unique_ptr<NatClient>& slot = addr.ip.IsV6() ? nat6_ : nat4_;
  // The old client leaves the slot before the new one fills it. OnNatResponse finds its client
  // through the slot, so a late answer to the old detection reaches the new client.
  if (slot) {
    slot->Cancel();
    graveyard_.Bury(std::move(slot));
  }
  slot = std::make_unique<NatClient>(this, main_socket_->udp().bound().port);
  return slot->Detect(addr);
}

// Reads the client in its current state, whether or not detection has finished. DetectNat replaces
// the client, so the earlier result for that family is gone from then on.
NatResult ContextImpl::GetNat(bool v6) const {
  NatResult r;
  const NatClient* c = nat_client(v6);
  if (!c) {
    ZQP_LOG(lm::kDebug, v6 ? "%s nat6 is not existed" : "%s nat4 is not existed", name_.c_str());
    return r;
  }
  r.external = c->external().ToText();
  r.type = c->nat_type();
  return r;
}

// Returns a route socket whose number is not in the caller's used set, opening one only if none is
// left. With routes 7 and 9, used {7} gives 9, while used {7, 9} opens a third, provided the limit
// allows more than two.
std::shared_ptr<socket::IOSocket> ContextImpl::GetRoute(const std::set<int>& used) {
  for (auto& kv : routes_) {
    if (used.count(kv.first) == 0) return kv.second;
  }
  uint64_t max = Config::Instance().GetMaxRoute();
  if (routes_.size() >= max) {
    ZQP_LOG(lm::kWarn, "%s reach route number limit[%zu]", name_.c_str(),
            static_cast<size_t>(max));
    return nullptr;
  }
  if (!main_socket_) return nullptr;
  std::shared_ptr<socket::IOSocket> s = NewSocket();
  const Address& bound = main_socket_->udp().bound();
  // Same local IP as the main socket, but port 0 lets the system pick a free port, which gives the
  // route a port of its own.
  if (s->Bind(bound.ip.ToText(), 0, std::string()) < 0) return nullptr;
  std::weak_ptr<ContextImpl> weak = weak_from_this();
  if (s->StartRead([weak](const PacketMeta& meta, uint8_t* data, size_t size) {
        if (std::shared_ptr<ContextImpl> self = weak.lock()) self->OnPacket(meta, data, size);
      }) < 0) {
    return nullptr;
  }
  // Stored only once it is bound and reading, so GetRoute can hand out an entry of the map without
  // checking it again.
  routes_[s->number()] = s;
  return s;
}

// The sweep waits for the timer because a caller may still hold its route here; the extra
// reference would make SweepRoutes keep the socket.
void ContextImpl::ScheduleSweep() {
  if (!routes_.empty() && !sweep_timer_.IsActive()) sweep_timer_.Start(0);
}

void ContextImpl::SweepRoutes() {
  for (auto it = routes_.begin(); it != routes_.end();) {
    // A count of 1 means the map is the sole owner and no session uses the route. Code that stores
    // another lasting reference to a route keeps it from being swept.
    if (it->second.use_count() == 1) {
      it = routes_.erase(it);
    } else {
      ++it;
    }
  }
}

int ContextImpl::Send(uint16_t sid, uint16_t did, const Ip& local, const Address& peer,
                      proto::PayloadBase* payload) {
  if (!main_socket_) return kSocketFailed;
  // Checked up front so that the description and address strings are not built for each packet
  // while debug logging is off.
  if (LogEnabled(lm::kDebug)) {
    ZQP_LOG(lm::kDebug, "%s %s -> %s[%d]", name_.c_str(), payload->Describe().c_str(),
            peer.ToText().c_str(), main_socket_->number());
  }
  return main_socket_->Send(sid, did, local, peer, payload);
}

int ContextImpl::SendReset(const PacketMeta& meta, const proto::Header& header, uint8_t reason) {
  // Without a source cid there is nobody to address, and answering a Reset with a Reset could make
  // two endpoints bounce them forever. The Reset sent below carries source cid 0, so it cannot
  // draw one in return either.
  if (header.sid == 0 || header.type() == proto::kReset) return 0;
  proto::PayloadReset reset(reason);
  return Send(0, header.sid, meta.local, meta.source, &reset);
}

void ContextImpl::DeferRelease(std::shared_ptr<SessionBase> s) {
  graveyard_.Bury(std::move(s));
}

void ContextImpl::RaiseError(int code) {
  // Stored before the signal, so a handler that calls GetError sees this code. Nothing may touch
  // members after the signal, as the handler may destroy the context.
  last_error_ = code;
  EmitSignal(Context::kError);
}

void ContextImpl::EmitSignal(Context::Signal signal) {
  if (!signal_handler_) return;
  Context::SignalHandler handler = signal_handler_;  // the call may replace it
  handler(signal);
}

void ContextImpl::OnNatFinished(NatClient* client) {
  EmitSignal(client->server().ip.IsV6() ? Context::kNat6 : Context::kNat4);
}

std::string ContextImpl::Origin(const PacketMeta& meta) const {
  std::string s = Format("%s[%d]", meta.source.ToText().c_str(), meta.socket);
  if (s.size() > 59) s.resize(59);
  return s;
}

int ContextImpl::OnPacket(const PacketMeta& meta, uint8_t* data, size_t size) {
  proto::Header header;
  if (!proto::DecodePacket(&header, data, size)) {
    ZQP_LOG(lm::kError, "%s failed to decode packet from %s with len %zu", name_.c_str(),
            Origin(meta).c_str(), size);
    return kBadDatagram;
  }
  return Dispatch(meta, header);
}

int ContextImpl::Dispatch(const PacketMeta& meta, const proto::Header& header) {
  if (header.did != 0) {
    // The shared pointer keeps the session alive through its own Dispatch, even if handling the
    // packet removes it from the table.
    std::shared_ptr<SessionBase> s = table_.Get(header.did);
    if (s) return s->Dispatch(meta, header);
    return SendReset(meta, header, proto::kResetNoDestinationCid);
  }
  if (header.type() == proto::kIHello) return OnHello(meta, header);
  if (header.type() == proto::kNatResponse) return OnNatResponse(meta, header);
  ZQP_LOG(lm::kError, "%s invalid packet %s <- %s", name_.c_str(), header.Describe().c_str(),
          Origin(meta).c_str());
  return kUnexpected;
}

int ContextImpl::OnNatResponse(const PacketMeta& meta, const proto::Header& header) {
  NatClient* c = nat_client(meta.source.ip.IsV6());
  if (!c) return kUnexpected;
  return c->OnResponse(meta, header);
}

int ContextImpl::OnHello(const PacketMeta& meta, const proto::Header& header) {
  if (header.sid == 0) {
    ZQP_LOG(lm::kError, "receive invalid packet %s from %s where src_cid is %u[positive]",
            header.Describe().c_str(), Origin(meta).c_str(), header.sid);
    return kNoSourceCid;
  }
  proto::PayloadIHello hello;
  if (hello.Decode(header.payload, header.length()) != 0) {
    ZQP_LOG(lm::kError, "failed to decode %s from %s", header.Describe().c_str(),
            Origin(meta).c_str());
    return kBadPayload;
  }
  bool v6 = meta.source.ip.IsV6();
  PacketStats& stats = PacketStats::Instance();
  // Addressed to this context itself. The other branches serve hellos meant for a different peer
  // id.
  if (hello.dst_pid == peer_id_) {
    int r = AcceptHello(meta, header, hello);
    stats.Add(v6, r == 0 ? PacketStats::kHelloAccepted : PacketStats::kHelloRefused);
    return r;
  }
  // Looks for a session accepted from the wanted peer and relays through the first one whose
  // address family matches the sender's. An IPv6 hello thus skips a session whose peer is reached
  // over IPv4.
  for (uint16_t cid : table_.PassiveCids(hello.dst_pid)) {
    std::shared_ptr<SessionBase> s = table_.Get(cid);
    if (!s || s->peer_address().ip.family != meta.source.ip.family) continue;
    stats.Add(v6, PacketStats::kHelloRelayed);
    return s->RelayHello(meta, header, hello);
  }
  if (redirect_handler_) {
    ConnectionInfo info;
    Context::RedirectHandler handler = redirect_handler_;
    handler(&info, meta.source.ip.ToText(), hello.dst_pid);
    // Both cids still 0 means the handler left the record unfilled, which is answered with an
    // EHello just as if no handler were set.
    if (info.local_cid == 0 && info.remote_cid == 0) {
      ZQP_LOG(lm::kError, "%s application return empty connection info", name_.c_str());
      stats.Add(v6, PacketStats::kEHelloEmptyAnswer);
      proto::PayloadEHello ehello;
      return Send(0, header.sid, meta.local, meta.source, &ehello);
    }
    proto::PayloadRedirect redirect;
    redirect.redirect_type = 1;
    redirect.nat = static_cast<uint8_t>(info.peer_nat);
    redirect.pid = info.remote_pid;
    Address to = Address::FromText(info.peer_address);
    // An address that does not parse is left out; the redirect still goes out with the peer id and
    // NAT type.
    if (to.IsValid()) redirect.addresses.insert(to);
    stats.Add(v6, PacketStats::kRedirectSent);
    return Send(0, header.sid, meta.local, meta.source, &redirect);
  }
  stats.Add(v6, PacketStats::kEHelloNoHandler);
  proto::PayloadEHello ehello;
  return Send(0, header.sid, meta.local, meta.source, &ehello);
}

int ContextImpl::AcceptHello(const PacketMeta& meta, const proto::Header& header,
                             const proto::PayloadIHello& hello) {
  // A repeated hello, with the same peer id and source cid, goes to the session it already
  // created. Testing this before the backlog limit lets a dialer's retries be answered even when
  // the backlog is full.
  if (std::shared_ptr<SessionBase> s = table_.FindPassive(hello.src_pid, header.sid)) {
    return s->Dispatch(meta, header);
  }
  // Refuse before the new session answers: an RHello followed by Resets
  // would tell the dialer it got through.
  if (table_.backlog_size() >= Config::Instance().GetMaxHsBL()) return kBacklogFull;
  std::shared_ptr<SessionBase> s = passive_factory_ ? passive_factory_(this) : nullptr;
  if (!s) return kSessionNotReady;
  int r = s->Dispatch(meta, header);
  if (r < 0) return r;
  if (Config::Instance().GetHide()) SendDecoy(meta.source);
  if (table_.PushBacklog(s) < 0) return kBacklogFull;
  // Signalled after the push, so a handler that calls Accept at once finds the session. The
  // handler may also destroy the context, hence no member is used afterwards.
  EmitSignal(Context::kAccept);
  return 0;
}

void ContextImpl::SendDecoy(const Address& to) {
  // Drawn as int and narrowed, because the standard does not allow uniform_int_distribution over
  // uint8_t.
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t i = 1; i <= 4; ++i) decoy_[i] = static_cast<uint8_t>(byte(decoy_gen_));
  for (size_t i = 28; i < kDecoySize; ++i) decoy_[i] = static_cast<uint8_t>(byte(decoy_gen_));
  if (main_socket_) main_socket_->SendRaw(to, decoy_, kDecoySize);  // after the RHello
}

// Turns a hello forwarded by a relay into a packet and decodes it again, so AcceptHello gets the
// same kind of header as for one received directly.
std::shared_ptr<SessionBase> ContextImpl::InjectHello(const proto::PayloadFIHello& f) {
  thread_local uint8_t buffer[Config::kPacketSize];  // one per network thread
  proto::Header header;
  header.sid = f.cid;
  header.did = 0;
  proto::PayloadIHello hello = f.hello;
  size_t size = 0;
  if (!proto::EncodePacket(&header, buffer, Config::kPacketSize, &hello, 0, &size)) return nullptr;
  proto::Header decoded;
  if (!proto::DecodePacket(&decoded, buffer, size)) return nullptr;
  PacketMeta meta;
  // No socket received this packet, so the number is -1; the source is the address carried in the
  // forwarded hello, which makes the new session answer the initiator and not the relay.
  meta.socket = -1;
  meta.source = f.caddr;
  if (AcceptHello(meta, decoded, f.hello) < 0) return nullptr;
  // AcceptHello returns just a status, so the session is fetched by the same key, peer id and cid,
  // that identifies repeated hellos.
  return table_.FindPassive(f.hello.src_pid, f.cid);
}

}  // namespace zqp
