/*
 * Runs both ends of a connection: an active session repeats hellos until one is answered, a
 * passive one answers a hello and can relay other callers' hellos to its peer. Packets enter
 * through the Dispatch of either side, which checks ids and source, follows the peer's address and
 * rearms the keepalive before a helper gets the payload. The helpers hold plain pointers to their
 * session and share its state, route, peer address and round-trip figures. Outcomes reach the
 * application as signals; with no handler set, a signal normally closes the session instead.
 */
#include "quendix/zqp/session.h"

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "quendix/zqp/config.h"
#include "quendix/zqp/context_impl.h"
#include "quendix/zqp/io_socket.h"
#include "quendix/zqp/log.h"
#include "quendix/zqp/packet.h"
#include "quendix/zqp/result.h"
#include "quendix/zqp/session_full.h"
#include "quendix/zqp/util.h"

namespace zqp {
namespace {

// The function-local static is built on first use, so a factory can be stored even during another
// file's static initialisation.
Session::ReliableFactory& ReliableFactorySlot() {
  static Session::ReliableFactory f;
  return f;
}

bool IsCone(uint32_t nat) { return nat == 4 || nat == 11; }
bool IsSymmetric(uint32_t nat) { return nat == 5 || nat == 51; }

}  // namespace

// The steady clock does not jump when the system time is changed, so deadlines and rate windows
// measured with it hold.
uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Wraps after 2^32 µs, about 71 minutes. KeepAliveCore::OnPong copes by giving no round trip when
// the stored stamp is not below the current one.
uint32_t SteadyUs32() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

const char* StateName(uint32_t state) {
  switch (state) {
    case kStateInit: return "Init";
    case kStateIHelloSent: return "IHelloSent";
    case kStateEstablished: return "Established";
    case kStateClosing: return "Closing";
    case kStateClosed: return "Closed";
    default: return "Unknown";
  }
}

const char* IoModeName(uint32_t mode) {
  switch (mode) {
    case 0: return "None";
    case 1: return "Semi";
    case 2: return "Full";
    default: return "Void";
  }
}

// ---- Pure cores -----------------------------------------------------------

bool StateChangeAllowed(bool active, uint32_t state, uint32_t target) {
  // Each target lists the states it may be entered from. The active side must pass through
  // IHelloSent, the passive side goes from Init straight to Established. Closed may be entered
  // from everywhere, itself included, so closing twice is not an error.
  switch (target) {
    case kStateIHelloSent: return active && state == kStateInit;
    case kStateEstablished:
      return (active && state == kStateIHelloSent) || (!active && state == kStateInit);
    case kStateClosing: return state == kStateEstablished;
    case kStateClosed: return true;
    default: return false;
  }
}

// Doubles the smoothed round trip with the number of Closes sent, capped by close_to_ms. With
// 50000 µs and sends 2, e is 200000 and the delay 200 ms, if the cap allows it. Without a sample
// the cap itself is the delay.
uint64_t CloseDelayMs(uint64_t srtt_us, uint64_t sends, uint64_t close_to_ms) {
  if (srtt_us == 0) return close_to_ms;
  // Shifting a 64-bit value by 64 or more is undefined, hence the modulo. The comparison below
  // saturates e where the shift would push high bits out.
  unsigned shift = static_cast<unsigned>(sends % 64);
  uint64_t e = srtt_us > (UINT64_MAX >> shift) ? UINT64_MAX : srtt_us << shift;
  return std::min(close_to_ms, e / 1000);
}

// The peer counts as dead when none of the last ka_ret pings has been answered; one recent pong is
// enough to keep it alive. With ka_ret 3 and next_id_ 1, the ids 0, 255 and 254 must all be
// outstanding.
bool KeepAliveCore::IsDead(uint64_t ka_ret) const {
  if (pings_ < ka_ret) return false;
  // Ids are one byte wide, so looking back further than 256 would test the same ids again.
  uint64_t n = std::min<uint64_t>(ka_ret, 256);
  for (uint64_t i = 1; i <= n; ++i) {
    uint8_t id = static_cast<uint8_t>(next_id_ - i);
    if (outstanding_.count(id) == 0) return false;
  }
  return true;
}

// To be called after the ping went out under next_id(), with no other ping in between, or the
// stored stamp belongs to a different id. When ids come round again, the new stamp replaces one
// that was left unanswered.
uint8_t KeepAliveCore::OnPingSent(uint32_t now_us) {
  uint8_t id = next_id_++;
  ++pings_;
  outstanding_[id] = now_us;
  return id;
}

// Returns false for an id that is not outstanding. Erasing the entry makes a duplicate pong fall
// into that case, so it is neither counted nor measured twice.
bool KeepAliveCore::OnPong(uint8_t id, uint32_t now_us, uint64_t* rtt_us) {
  auto it = outstanding_.find(id);
  *rtt_us = 0;
  if (it == outstanding_.end()) return false;
  // A round trip of 0 tells the caller that there is no sample, either because no time passed or
  // because the clock wrapped between ping and pong.
  if (it->second < now_us) *rtt_us = now_us - it->second;
  ++pongs_;
  outstanding_.erase(it);
  return true;
}

// Counts calls per key in fixed windows. With window_ms_ 1000 and a window started at 5000, a call
// at 5999 still counts there, while one at 6000 opens a new window. Up to limit_ calls pass in a
// window.
bool RateLimiter::Allow(const std::string& key, uint64_t now_ms) {
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    // Keeps the map bounded: at max_keys_ a new key pushes out the one whose window began
    // earliest. An evicted key starts with a fresh count if it comes back.
    if (windows_.size() >= max_keys_) {
      auto oldest = windows_.begin();
      for (auto w = windows_.begin(); w != windows_.end(); ++w) {
        if (w->second.start < oldest->second.start) oldest = w;
      }
      windows_.erase(oldest);
    }
    it = windows_.emplace(key, Window{now_ms, 0}).first;
  }
  Window& w = it->second;
  if (now_ms >= w.start + window_ms_) {
    w.start = now_ms;
    w.count = 0;
  }
  // A refused call changes nothing, so steady excess traffic does not prolong the window.
  if (w.count >= limit_) return false;
  ++w.count;
  return true;
}

// ---- Sender and receiver without reliability ------------------------------

int SessionSndNone::Write(const void* data, size_t size) {
  // Each write becomes one Raw packet and is not split, so the upper bound on the size is the
  // packet size.
  if (!data || size == 0) return kBadArgument;
  if (size > Config::kPacketSize) return kBadArgument;
  proto::PayloadRaw raw;
  raw.length = static_cast<uint16_t>(size);
  // PayloadRaw has a single data pointer, which SessionRcvNone also uses as the target for
  // decoding, so it cannot be const.
  raw.data = const_cast<uint8_t*>(static_cast<const uint8_t*>(data));
  raw.capacity = size;
  int r = session_->Send(&raw);
  return r < 0 ? r : static_cast<int>(size);
}

int SessionSndNone::OnPacket(const PacketMeta& meta, const proto::Header&) {
  ZQP_LOG(lm::kError, "%s Ack <- %s", session_->Tag().c_str(), Session::Origin(meta).c_str());
  return kUnexpected;
}

// The readable signal comes from a zero-delay timer and not from OnPacket, so the handler, which
// may destroy its connection, does not run in the middle of packet handling.
SessionRcvNone::SessionRcvNone(Session* s) : session_(s) {
  if (s->context()->GetEventBase()) {
    readable_.Init(s->context()->GetEventBase(), [this] {
      // The session may have closed between the arming of the timer and this callback.
      if (session_->state() == kStateClosed) return;
      session_->Signal(Connection::kReadable);
    });
  }
}

int SessionRcvNone::OnPacket(const PacketMeta& meta, const proto::Header& header) {
  if (header.type() != proto::kRaw) {
    ZQP_LOG(lm::kError, "%s invalid data %s <- %s", session_->Tag().c_str(),
            header.Describe().c_str(), Session::Origin(meta).c_str());
    return kUnexpected;
  }
  std::vector<uint8_t> bytes(Config::kPacketSize);
  proto::PayloadRaw raw;
  raw.data = bytes.data();
  raw.capacity = bytes.size();
  if (raw.Decode(header.payload, header.length()) != 0) return kBadPayload;
  if (LogEnabled(lm::kDebug)) {
    ZQP_LOG(lm::kDebug, "%s %s <- %s", session_->Tag().c_str(), raw.Describe().c_str(),
            Session::Origin(meta).c_str());
  }
  // The buffer was allocated at full packet size for decoding. Read takes the vector's size as the
  // datagram's length, so it must be cut to what was decoded.
  bytes.resize(raw.length);
  // When the application reads too slowly, the oldest datagram makes way for the new one. Nothing
  // is retransmitted in this mode, so the dropped data is gone.
  if (queue_.size() >= Config::Instance().GetFlowRcvBuf()) {
    ZQP_LOG(lm::kWarn, "%s rcv buffer reaches limit %zu", session_->Tag().c_str(),
            queue_.size());
    queue_.pop_front();
  }
  queue_.push_back(std::move(bytes));
  if (readable_.Start(0) < 0) return kTimerFailed;
  return 0;
}

// Hands out one whole datagram per call. A buffer that is too small gives kBadArgument and leaves
// the datagram queued, so the caller can try again with a larger one. An empty datagram returns 0,
// unlike an empty queue, which returns kNothingToRead.
int SessionRcvNone::Read(void* buffer, size_t size) {
  if (!buffer || size == 0) return kBadArgument;
  if (queue_.empty()) return kNothingToRead;
  if (queue_.front().size() > size) return kBadArgument;
  size_t n = queue_.front().size();
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (n) std::memcpy(buffer, queue_.front().data(), n);
  queue_.pop_front();
  return static_cast<int>(n);
}

// ---- Keepalive, close, termination ----------------------------------------

SessionKeepAlive::SessionKeepAlive(Session* s) : session_(s) {
  if (s->context()->GetEventBase()) timer_.Init(s->context()->GetEventBase(), [this] { OnTimer(); });
}

// Both Dispatch overrides call this with their idle timeout, so incoming packets put off the next
// ping. OnNetworkChange passes 0 to get a ping out at once. The second argument of Start is the
// interval of the pings that follow.
int SessionKeepAlive::Touch(uint64_t first_delay_ms) {
  return timer_.Start(first_delay_ms, Config::Instance().GetKAItv()) < 0 ? kTimerFailed : 0;
}

void SessionKeepAlive::OnTimer() {
  if (session_->state() == kStateClosed) {
    timer_.Stop();
    return;
  }
  // SetError runs the application's handler or closes the session. This reference keeps the
  // session, and with it this helper, alive until the method returns.
  std::shared_ptr<Session> hold = session_->shared_from_this();
  // Checked before a new ping is sent, so the latest ping has had a full interval to be answered.
  if (core_.IsDead(Config::Instance().GetKARet())) {
    session_->SetError(kPeerDead);
    return;
  }
  proto::PayloadPing ping(core_.next_id());
  int r = session_->Send(&ping);
  if (r < 0) {
    session_->SetError(r);
    return;
  }
  // Recorded after the send succeeded, so that a ping that did not leave is not counted as
  // unanswered.
  core_.OnPingSent(SteadyUs32());
}

int SessionKeepAlive::OnPing(const PacketMeta& meta, const proto::Header& header) {
  proto::PayloadPing ping;
  if (ping.Decode(header.payload, header.length()) != 0) return kBadPayload;
  ZQP_LOG(lm::kDebug, "%s %s <- %s", session_->Tag().c_str(), ping.Describe().c_str(),
          Session::Origin(meta).c_str());
  // The pong repeats the ping's id, by which the other end finds the time of sending.
  proto::PayloadPong pong(ping.id());
  return session_->Send(&pong);
}

int SessionKeepAlive::OnPong(const PacketMeta& meta, const proto::Header& header) {
  proto::PayloadPong pong;
  if (pong.Decode(header.payload, header.length()) != 0) return kBadPayload;
  uint64_t rtt = 0;
  if (core_.OnPong(pong.id(), SteadyUs32(), &rtt)) {
    if (rtt) session_->UpdateRtt(rtt);
    ZQP_LOG(lm::kDebug, "%s %s <- %s with pong/ping = %zu/%zu and %s", session_->Tag().c_str(),
            pong.Describe().c_str(), Session::Origin(meta).c_str(),
            static_cast<size_t>(core_.pongs()), static_cast<size_t>(core_.pings()),
            session_->rtt().Describe().c_str());
  } else {
    ZQP_LOG(lm::kWarn, "%s no corresponding ping match %s <- %s", session_->Tag().c_str(),
            pong.Describe().c_str(), Session::Origin(meta).c_str());
  }
  return 0;
}

void SessionKeepAlive::GetStats(ConnectionStats* stats) const {
  stats->pings = core_.pings();
  stats->pongs = core_.pongs();
}

SessionClose::SessionClose(Session* s) : session_(s) {
  if (s->context()->GetEventBase()) timer_.Init(s->context()->GetEventBase(), [this] { OnTimer(); });
}

// Just arms the timer. The first Close leaves from OnTimer, once Session::Close has moved the
// state on to Closing.
int SessionClose::Start() { return timer_.Start(0) < 0 ? kTimerFailed : 0; }

void SessionClose::OnTimer() {
  if (session_->state() == kStateClosed) return;
  std::shared_ptr<Session> hold = session_->shared_from_this();
  Config& cfg = Config::Instance();
  // The test comes before the send and uses a strict comparison, so one Close more than
  // GetACloseRet() goes out. With 2, Closes are sent at sends_ 0, 1 and 2, and the fourth call
  // gives up and closes without an ack.
  if (sends_ > cfg.GetACloseRet()) {
    session_->ChangeState(kStateClosed);
    return;
  }
  proto::PayloadClose close;
  int r = session_->Send(&close);
  if (r < 0) {
    session_->SetError(r);
    return;
  }
  // Uses sends_ before it is incremented, so the first wait is one smoothed round trip, the second
  // two and the third four, up to the cap.
  uint64_t delay = CloseDelayMs(session_->rtt().smoothed, sends_, cfg.GetACloseTo());
  if (timer_.Start(delay) < 0) {
    session_->SetError(kTimerFailed);
    return;
  }
  ++sends_;
}

// Does not stop the timer: OnTimer returns without sending once it finds the session Closed.
int SessionClose::OnCloseAck(const PacketMeta& meta) {
  ZQP_LOG(lm::kDebug, "%s CloseAck <- %s", session_->Tag().c_str(), Session::Origin(meta).c_str());
  return session_->ChangeState(kStateClosed);
}

int SessionTerminator::OnClose(const PacketMeta& meta, const proto::Header&) {
  std::shared_ptr<Session> hold = session_->shared_from_this();
  ZQP_LOG(lm::kDebug, "%s Close <- %s", session_->Tag().c_str(), Session::Origin(meta).c_str());
  proto::PayloadCloseAck ack;
  // Sent before the state changes. The result is ignored because the session ends either way.
  session_->Send(&ack);
  // Comes before ChangeState so that the handler can learn the reason. Without a handler SetError
  // has normally closed the session already, and the change below then has no effect.
  session_->SetError(kPeerClosed);
  return session_->ChangeState(kStateClosed);
}

// Like OnClose but without a reply. The payload is decoded first, so a malformed reset leaves the
// session as it was.
int SessionTerminator::OnReset(const PacketMeta& meta, const proto::Header& header) {
  proto::PayloadReset reset;
  if (reset.Decode(header.payload, header.length()) != 0) return kBadPayload;
  std::shared_ptr<Session> hold = session_->shared_from_this();
  ZQP_LOG(lm::kDebug, "%s %s <- %s", session_->Tag().c_str(), reset.Describe().c_str(),
          Session::Origin(meta).c_str());
  session_->SetError(kPeerReset);
  return session_->ChangeState(kStateClosed);
}

// ---- Session --------------------------------------------------------------

void Session::SetReliableFactory(ReliableFactory f) { ReliableFactorySlot() = std::move(f); }

// The id or the route may be unobtainable, which a constructor cannot return, so IsReady has to be
// asked before the session is used. The helpers get a plain pointer: shared_from_this does not
// work yet, and owning references back would keep the session alive for good.
Session::Session(ContextImpl* context, bool active) : context_(context) {
  role_ = active ? 0 : 1;
  local_cid_ = context_->AllocCid();
  route_ = context_->MainSocket();
  close_ = std::make_shared<SessionClose>(this);
  keepalive_ = std::make_shared<SessionKeepAlive>(this);
  terminator_ = std::make_shared<SessionTerminator>(this);
}

Session::~Session() {
  // Children first: their timers must not outlive the session they point at.
  sender_.reset();
  receiver_.reset();
  keepalive_.reset();
  close_.reset();
  route_.reset();
  candidates_.clear();
  // Comes after route_ and candidates_ were cleared, so this session no longer holds any socket
  // when the sweep is requested.
  context_->ScheduleSweep();
  // Id 0 stands for none allocated, the case in which IsReady is false.
  if (local_cid_) context_->FreeCid(local_cid_);
  ZQP_LOG(lm::kDebug, "%s deconstructed", Tag().c_str());
}

bool Session::IsReady() const { return local_cid_ != 0 && route_ != nullptr; }

std::string Session::Tag() const {
  return Format("[Session|%u-%u|%s]", local_cid_, remote_cid_, IoModeName(io_mode_));
}

std::string Session::Origin(const PacketMeta& meta) {
  return Format("%s[%d]", meta.source.ToText().c_str(), meta.socket);
}

// Entering Established creates the sender and receiver, so io_mode_ must be set before the call.
// Mode 0 uses the plain pair; for other modes an installed factory takes precedence over the
// built-in pair for mode 2. Mode 1 without a factory leaves both empty, and Read and Write then
// return kWrongState.
int Session::ChangeState(uint32_t target) {
  if (!StateChangeAllowed(role_ == 0, state_, target)) return kWrongState;
  if (target == kStateEstablished) {
    if (io_mode_ == 0) {
      sender_ = std::make_shared<SessionSndNone>(this);
      receiver_ = std::make_shared<SessionRcvNone>(this);
    } else if (ReliableFactorySlot()) {
      ReliableFactorySlot()(this, &sender_, &receiver_);
    } else if (io_mode_ == 2) {
      sender_ = std::make_shared<SessionSndFull>(this);
      receiver_ = std::make_shared<SessionRcvFull>(this);
    }
  }
  // Set after sender and receiver are in place, so that no code sees Established while they are
  // still being made.
  SetState(target);
  return 0;
}

void Session::SetState(uint32_t s) {
  // Makes a repeated change to the same state harmless; the clean-up for Closed below runs once.
  if (s == state_) return;
  ZQP_LOG(lm::kInfo, "%s move from %s -> %s", Tag().c_str(), StateName(state_), StateName(s));
  state_ = s;
  if (s != kStateClosed) return;
  keepalive_->Stop();
  std::shared_ptr<Session> self = shared_from_this();
  // The entry is removed if it holds this very session, so a session that is not registered cannot
  // remove another one's.
  if (context_->table().Get(local_cid_) == self) {
    context_->table().Remove(local_cid_);
    // Whoever called us may still be running inside this session.
    context_->DeferRelease(self);
  }
}

// Sends to the current peer_ over the current route and returns 0, not a byte count. The handshake
// relies on this: it sets the peer address anew before each hello.
int Session::Send(proto::PayloadBase* payload) {
  if (!route_) return kNoRoute;
  if (route_->Send(local_cid_, remote_cid_, local_, peer_, payload) < 0) return kSendFailed;
  // Checked up front because building the description costs time for every packet sent.
  if (LogEnabled(lm::kDebug)) {
    ZQP_LOG(lm::kDebug, "%s %s -> %s[%d]", Tag().c_str(), payload->Describe().c_str(),
            peer_.ToText().c_str(), route_->number());
  }
  return 0;
}

void Session::Signal(int n) {
  std::shared_ptr<Session> hold = shared_from_this();
  if (handler_) {
    // Destroying the connection calls Close, which clears handler_. Without the copy the function
    // object would be destroyed while it is running.
    Handler h = handler_;  // the handler may destroy its connection
    h(static_cast<Connection::Signal>(n));
    return;
  }
  // An orderly close ends with the peer's CloseAck or the last Close sent:
  // data still arriving (a retransmission whose ack was lost) must not end
  // it before the peer has heard the Close, or the peer's next packet meets
  // a Reset and it takes a complete delivery for a failure.
  if (state_ == kStateClosing && n != Connection::kError) return;
  ChangeState(kStateClosed);
}

// The code is stored before the signal goes out, so a handler can fetch it with GetError.
void Session::SetError(int code) {
  error_ = code;
  Signal(Connection::kError);
}

void Session::SetSignalHandler(Handler h) {
  handler_ = std::move(h);
  ZQP_LOG(lm::kInfo, "%s register signal handler", Tag().c_str());
}

// Clearing the handler first means that nothing is signalled to the application from here on; a
// later error goes through Signal and closes the session. A second call during Closing leaves the
// running exchange with the peer alone.
void Session::Close() {
  handler_ = nullptr;
  if (state_ == kStateClosing) return;
  uint32_t target = kStateClosed;
  // The peer is told just when the session is Established and the timer starts. Otherwise the
  // session goes straight to Closed and no Close is sent.
  if (state_ == kStateEstablished && close_->Start() >= 0) target = kStateClosing;
  ChangeState(target);
}

// A ping sent now reaches the peer from the new address, and the peer can then follow or probe it
// without waiting for the next regular packet.
void Session::OnNetworkChange() {
  if (peer_nat_ > 2) return;
  keepalive_->Touch(0);
  ZQP_LOG(lm::kInfo, "%s on network change", Tag().c_str());
}

// Handles the types common to both sides; the derived classes check the packet and take out their
// own types first. Data that arrives before sender and receiver exist is dropped without an error.
int Session::Dispatch(const PacketMeta& meta, const proto::Header& header) {
  switch (header.type()) {
    case proto::kPing: return keepalive_->OnPing(meta, header);
    case proto::kPong: return keepalive_->OnPong(meta, header);
    case proto::kData:
    case proto::kRaw: return receiver_ ? receiver_->OnPacket(meta, header) : 0;
    case proto::kDataAck: return sender_ ? sender_->OnPacket(meta, header) : 0;
    case proto::kClose: return terminator_->OnClose(meta, header);
    case proto::kCloseAck: return close_->OnCloseAck(meta);
    case proto::kReset: return terminator_->OnReset(meta, header);
    default: return kUnexpected;
  }
}

// The address is binding in Established and Closing. During the handshake several destinations may
// answer, so there is no single address to compare with.
bool Session::FromPeer(const PacketMeta& meta) const {
  if (state_ != kStateEstablished && state_ != kStateClosing) return true;
  return meta.source == peer_;
}

// Takes over the local address as well, so that replies leave from the address the peer sent to.
void Session::FollowPeer(const PacketMeta& meta) {
  local_ = meta.local;
  peer_ = meta.source;
}

int Session::Read(void* buffer, size_t size) {
  // Reading ends with the Established state: data still queued when the session starts closing can
  // no longer be fetched.
  if (state_ != kStateEstablished || !receiver_) return kWrongState;
  return receiver_->Read(buffer, size);
}

int Session::Write(const void* data, size_t size) {
  if (state_ != kStateEstablished || !sender_) return kWrongState;
  return sender_->Write(data, size);
}

int Session::CheckOption(int id, const void* value, size_t size) {
  if (!value || size != 4) return kBadArgument;
  int32_t v;
  // Copied instead of cast, because the caller's pointer need not be aligned for an int32_t.
  std::memcpy(&v, value, 4);
  bool ok = false;
  switch (id) {
    case Connection::kOptInitWnd: ok = v > 0; break;
    case Connection::kOptCwndMode: ok = v == 0 || v == 1; break;
    case Connection::kOptMaxRate: ok = v >= 0; break;
    case Connection::kOptRcvWnd: ok = v > 0; break;
    case Connection::kOptAckMode: ok = v >= 0 && v <= 2; break;
    case Connection::kOptAckDelay: ok = v >= 0; break;
    default: ok = false;
  }
  return ok ? 0 : kBadArgument;
}

// The id decides who gets the option: those below kOptRcvWnd go to the sender, the others to the
// receiver. The number given to a new option must respect this split.
int Session::Option(int id, const void* value, size_t size) {
  int r = CheckOption(id, value, size);
  if (r < 0) return r;
  int32_t v;
  std::memcpy(&v, value, 4);
  // Nothing to hand the option to before the session is established.
  if (id < Connection::kOptRcvWnd) return sender_ ? sender_->Option(id, v) : kWrongState;
  return receiver_ ? receiver_->Option(id, v) : kWrongState;
}

void Session::GetStats(ConnectionStats* stats) const {
  *stats = ConnectionStats();
  // Until the first round-trip sample this is UINT64_MAX, the starting value in RttStats, and not
  // 0.
  stats->min_rtt = rtt_.min;
  stats->max_rtt = rtt_.max;
  stats->smoothed_rtt = rtt_.smoothed;
  stats->avg_rtt = rtt_.avg;
  stats->rtt_var = rtt_.var;
  stats->init_rtt = rtt_.init;
  stats->latest_rtt = rtt_.latest;
  keepalive_->GetStats(stats);
  if (sender_) sender_->GetStats(stats);
}

void Session::GetInfo(ConnectionInfo* info) const {
  info->local_cid = local_cid_;
  info->remote_cid = remote_cid_;
  info->local_pid = context_->peer_id();
  info->remote_pid = remote_pid_;
  info->family = peer_.IsValid() ? static_cast<uint32_t>(peer_.ip.family) : 0;
  info->peer_nat = peer_nat_;
  info->peer_address = peer_.IsValid() ? peer_.ToText() : std::string();
}

// Moves to a socket not tried before, by passing the numbers of those already used. The old route
// stays among the candidates, since an answer to an earlier hello may still arrive there. If no
// other socket is to be had, the current one remains in use.
void Session::ChangeRoute() {
  std::set<int> used;
  for (const auto& kv : candidates_) used.insert(kv.first);
  if (route_) used.insert(route_->number());
  std::shared_ptr<socket::IOSocket> r = context_->GetRoute(used);
  if (!r) return;
  if (route_) candidates_[route_->number()] = route_;
  route_ = r;
  candidates_[r->number()] = r;
  ZQP_LOG(lm::kDebug, "%s change route -> %d", Tag().c_str(), r->number());
}

// Settles on the candidate on which the peer was heard and lets go of the others. An unknown
// number changes nothing, so the passive side can call this for packet after packet: once the
// candidates are cleared, further calls do nothing.
void Session::CommitRoute(int n) {
  if (n < 0) return;
  auto it = candidates_.find(n);
  if (it == candidates_.end()) return;
  route_ = it->second;
  candidates_.clear();
  context_->ScheduleSweep();
  ZQP_LOG(lm::kDebug, "%s commit route -> %d", Tag().c_str(), n);
}

// Depends on family_, which must therefore be set earlier; without a family or a NAT client the
// result is 0, which neither prediction below matches.
uint32_t Session::LocalNat() const {
  if (family_ != AF_INET && family_ != AF_INET6) return 0;
  NatClient* c = context_->nat_client(family_ == AF_INET6);
  return c ? static_cast<uint32_t>(c->nat_type()) : 0;
}

// The two tests mirror each other. A symmetric NAT gives a new port for a new destination, so the
// end behind it tries fresh sockets and the cone end works with predicted ports.
bool Session::PredictPeerPort() const { return IsCone(LocalNat()) && IsSymmetric(peer_nat_); }
bool Session::PredictOwnPort() const { return IsSymmetric(LocalNat()) && IsCone(peer_nat_); }

// ---- Active side ----------------------------------------------------------

SessionActive::SessionActive(ContextImpl* context) : Session(context, true) {
  punch_hole_ = std::make_shared<SessionPunchHole>(this);
  handshake_ = std::make_shared<SessionHandshake>(this);
  update_addr_ = std::make_shared<SessionUpdateAddr>(this);
}

SessionActive::~SessionActive() {
  update_addr_.reset();
  handshake_.reset();
  punch_hole_.reset();
}

int SessionActive::Connect(const ConnectParams& params) { return handshake_->Start(params); }

int SessionActive::UpdateAddr(const std::vector<std::string>& addresses) {
  return update_addr_->Update(addresses);
}

int SessionActive::RelayHello(const PacketMeta& meta, const proto::Header& header,
                              const proto::PayloadIHello& hello) {
  ZQP_LOG(lm::kError, "%s %s <- %s", Tag().c_str(), hello.Describe().c_str(),
          Origin(meta).c_str());
  (void)header;
  return kUnexpected;
}

// Asks a new source address for proof before the session moves there: peer_ stays as it is until
// the pong arrives. Further packets from the same address trigger no second probe. The route is
// used directly because Session::Send would go to the old address.
void SessionActive::ProbeNewAddress(const PacketMeta& meta) {
  if (probe_addr_ == meta.source || !route_) return;
  probe_addr_ = meta.source;
  probe_id_ = RandomU8();
  proto::PayloadPing ping(probe_id_);
  route_->Send(local_cid_, remote_cid_, meta.local, meta.source, &ping);
  ZQP_LOG(lm::kInfo, "%s probe new peer address %s", Tag().c_str(),
          meta.source.ToText().c_str());
}

// Accepts a pong from the probed address that carries the probe's id, and then moves the session
// there. Clearing probe_addr_ allows the same address to be probed again later.
bool SessionActive::ConfirmsProbe(const PacketMeta& meta, const proto::Header& header) {
  if (header.type() != proto::kPong || !probe_addr_.IsValid() || meta.source != probe_addr_) {
    return false;
  }
  proto::PayloadPong pong;
  if (pong.Decode(header.payload, header.length()) != 0 || pong.id() != probe_id_) return false;
  FollowPeer(meta);
  probe_addr_ = Address();
  ZQP_LOG(lm::kInfo, "%s peer address moved -> %s", Tag().c_str(), peer_.ToText().c_str());
  return true;
}

int SessionActive::Dispatch(const PacketMeta& meta, const proto::Header& header) {
  // The check is skipped while the peer's id is still unknown, as it is when the first RHello
  // arrives, and for packets without a source id.
  if (header.sid != 0 && remote_cid_ != 0 && header.sid != remote_cid_) {
    return context_->SendReset(meta, header, proto::kResetNoSourceCid);
  }
  uint8_t type = header.type();
  // Must come before FollowPeer, which would make the source equal to peer_ and the test
  // pointless. An ignored packet does not rearm the keepalive either.
  if ((type == proto::kClose || type == proto::kCloseAck || type == proto::kReset) &&
      !FromPeer(meta)) {
    ZQP_LOG(lm::kWarn, "%s ignore %s <- %s", Tag().c_str(), header.Describe().c_str(),
            Origin(meta).c_str());
    return 0;
  }
  if (header.sid != 0) {
    // Outside Established the address is followed at once, which also points peer_ at the
    // destination that answered. Once Established, a different source has to pass the probe.
    if (state_ != kStateEstablished) {
      FollowPeer(meta);
    } else if (meta.source != peer_) {
      // The confirming pong ends here: its id belongs to the probe, and KeepAliveCore would report
      // it as unmatched or take it for the answer to one of its own pings.
      if (ConfirmsProbe(meta, header)) {
        keepalive_->Touch(Config::Instance().GetAIdleTo());
        return 0;
      }
      ProbeNewAddress(meta);
    }
  }
  keepalive_->Touch(Config::Instance().GetAIdleTo());
  switch (type) {
    case proto::kRHello:
    case proto::kEHello:
    case proto::kRedirect: return handshake_->OnPacket(meta, header);
    case proto::kFIHello: return punch_hole_->OnFIHello(meta, header);
    case proto::kUpdateAddrAck: return update_addr_->OnAck(meta, header);
    default: return Session::Dispatch(meta, header);
  }
}

// ---- Handshake ------------------------------------------------------------

SessionHandshake::SessionHandshake(SessionActive* s) : session_(s) {
  if (s->context()->GetEventBase()) timer_.Init(s->context()->GetEventBase(), [this] { OnTimer(); });
}

int SessionHandshake::Start(const ConnectParams& p) {
  std::string tag = session_->Tag();
  if (p.mode == 1) {
    ZQP_LOG(lm::kError, "%s SemiReliable mode is not supported so far", tag.c_str());
    return kBadArgument;
  }
  if (!p.message.empty() && p.mode != 2) {
    ZQP_LOG(lm::kError, "%s Handshaking with message is supported ONLY for FullReliable",
            tag.c_str());
    return kBadArgument;
  }
  size_t max = Config::Instance().GetMaxPayload();
  if (p.message.size() > max) {
    ZQP_LOG(lm::kError, "%s size of message is required to be no larger than %zu", tag.c_str(),
            max);
    return kBadArgument;
  }
  for (const std::string& a : p.omit_addresses) {
    Address addr = Address::FromText(a);
    if (!addr.IsValid()) {
      ZQP_LOG(lm::kError, "%s found invalid message omit address %s", tag.c_str(), a.c_str());
      return kBadAddress;
    }
    omit_.insert(addr);
  }
  for (const std::string& a : p.destinations) {
    Address addr = Address::FromText(a);
    if (!addr.IsValid()) {
      ZQP_LOG(lm::kError, "%s found invalid destination address %s", tag.c_str(), a.c_str());
      return kBadAddress;
    }
    destinations_.insert(addr);
  }
  if (destinations_.empty()) return kNoDestination;
  // The session keeps a single family, used to look up the local NAT type, so mixed destinations
  // are refused.
  int family = destinations_.begin()->ip.family;
  for (const Address& a : destinations_) {
    if (a.ip.family != family) return kBadAddress;
  }
  // Has to precede the LocalNat call below, which returns 0 while no family is set.
  session_->set_family(static_cast<uint32_t>(family));
  hello_.io_mode = static_cast<uint8_t>(p.mode);
  hello_.src_nat = static_cast<uint8_t>(session_->LocalNat());
  hello_.src_pid = session_->context()->peer_id();
  hello_.dst_pid = p.pid;
  // The first hellos are sent from OnTimer, which does nothing unless the state is IHelloSent; the
  // rest of this method prepares what it needs.
  if (timer_.Start(0) < 0) {
    ZQP_LOG(lm::kError, "%s failed to start handshake timer", tag.c_str());
    return kTimerFailed;
  }
  start_ = SteadyMs();
  // A timeout of 0 means no deadline; the number of rounds then remains as the limit.
  deadline_ = p.timeout ? start_ + p.timeout : 0;
  message_ = p.message;
  use_private_ = p.use_private_address;
  session_->set_remote_pid(p.pid);
  session_->set_io_mode(p.mode);
  session_->set_peer_address(*destinations_.begin());
  return session_->ChangeState(kStateIHelloSent);
}

// Each call is one round that sends a hello to every destination. With GetAHsRet() 3, rounds go
// out at rounds_ 0 to 3 and the fifth call reports the timeout, unless the deadline ends it
// sooner.
void SessionHandshake::OnTimer() {
  if (session_->state() != kStateIHelloSent) return;
  std::shared_ptr<Session> hold = session_->shared_from_this();
  Config& cfg = Config::Instance();
  if ((deadline_ && SteadyMs() > deadline_) || rounds_ > cfg.GetAHsRet()) {
    ZQP_LOG(lm::kError, "%s connect timeout", session_->Tag().c_str());
    session_->SetError(kConnectTimeout);
    return;
  }
  // Comes before the loop so that the whole round uses the fresh socket. The answer may come in on
  // an earlier one, which CommitRoute then selects.
  if (session_->PredictOwnPort()) session_->ChangeRoute();
  for (const Address& d : destinations_) {
    hello_.msg = omit_.count(d) ? std::string() : message_;
    session_->set_peer_address(d);
    int r = session_->Send(&hello_);
    // A failed send is logged and not fatal, since another destination may still answer.
    if (r < 0) {
      ZQP_LOG(lm::kError, "%s failed to send %s -> %s with err %d", session_->Tag().c_str(),
              hello_.Describe().c_str(), d.ToText().c_str(), r);
    }
  }
  ++rounds_;
  timer_.Start(cfg.GetAHsTo());
}

int SessionHandshake::OnPacket(const PacketMeta& meta, const proto::Header& header) {
  // Several destinations can answer the same hello, so a late reply after the handshake is normal
  // and not an error.
  if (session_->state() != kStateIHelloSent) {
    ZQP_LOG(lm::kWarn, "%s %s <- %s in state %d", session_->Tag().c_str(),
            header.Describe().c_str(), Session::Origin(meta).c_str(),
            static_cast<int>(session_->state()));
    return 0;
  }
  switch (header.type()) {
    case proto::kRHello: return OnRHello(meta, header);
    case proto::kEHello: return OnEHello(meta);
    case proto::kRedirect: return OnRedirect(meta, header);
    default: return kUnexpected;
  }
}

// Both peer ids must match, so an answer from or for someone else cannot complete the handshake.
// Dispatch has by now pointed peer_ at the answering address for a packet with a source id,
// replacing the last destination that OnTimer had set.
int SessionHandshake::OnRHello(const PacketMeta& meta, const proto::Header& header) {
  proto::PayloadRHello rh;
  if (rh.Decode(header.payload, header.length()) != 0) return kBadPayload;
  if (rh.src_pid != session_->remote_pid() || rh.dst_pid != session_->context()->peer_id()) {
    return kPeerIdMismatch;
  }
  ZQP_LOG(lm::kDebug, "%s %s <- %s in %llu ms", session_->Tag().c_str(), rh.Describe().c_str(),
          Session::Origin(meta).c_str(),
          static_cast<unsigned long long>(SteadyMs() - start_));
  session_->CommitRoute(meta.socket);
  if (timer_.Stop() < 0) return kTimerFailed;
  if (session_->ChangeState(kStateEstablished) < 0) return kWrongState;
  // Must come before the write below, as Send puts this id into the packet.
  session_->set_remote_cid(header.sid);
  session_->set_peer_nat(rh.src_nat);
  // The peer's DeliverMessage may already have taken the hello's copy as sequence 1, so this has
  // to be the first write. It therefore precedes kConnected, after which the application may write
  // too.
  if (!message_.empty()) session_->Write(message_.data(), message_.size());
  session_->Signal(Connection::kConnected);
  return 0;
}

// Gives up one destination. The connect attempt fails when the last one is gone; until then the
// remaining ones are still tried.
int SessionHandshake::OnEHello(const PacketMeta& meta) {
  ZQP_LOG(lm::kError, "%s EHello <- %s", session_->Tag().c_str(), Session::Origin(meta).c_str());
  destinations_.erase(meta.source);
  if (destinations_.empty()) session_->SetError(kNoDestination);
  return 0;
}

int SessionHandshake::OnRedirect(const PacketMeta& meta, const proto::Header& header) {
  proto::PayloadRedirect rd;
  if (rd.Decode(header.payload, header.length()) != 0) return kBadPayload;
  // A redirect counts if it comes from an address that hellos are being sent to.
  if (destinations_.count(meta.source) == 0) {
    ZQP_LOG(lm::kWarn, "%s receive unexpected redirect %s from %s", session_->Tag().c_str(),
            rd.Describe().c_str(), Session::Origin(meta).c_str());
    return 0;
  }
  ZQP_LOG(lm::kDebug, "%s %s <- %s", session_->Tag().c_str(), rd.Describe().c_str(),
          Session::Origin(meta).c_str());
  hello_.dst_nat = rd.nat;
  session_->set_peer_nat(rd.nat);
  // Type 1 replaces the redirecting address and changes the peer id to the new one. With other
  // types that address stays a destination and the new ones are added to it.
  if (rd.redirect_type == 1) {
    destinations_.erase(meta.source);
    session_->set_remote_pid(rd.pid);
    hello_.dst_pid = rd.pid;
  }
  // Earlier guesses are dropped, so that a new set of predicted ports does not pile up on the old
  // ones. The redirecting address is spared and goes on answering with fresh predictions.
  if (session_->PredictPeerPort()) {
    for (auto it = destinations_.begin(); it != destinations_.end();) {
      it = *it == meta.source ? std::next(it) : destinations_.erase(it);
    }
  }
  for (const Address& a : rd.addresses) {
    if (!a.IsValid()) return kBadAddress;
    if (use_private_ || !a.ip.IsPrivate()) destinations_.insert(a);
  }
  // From the next round on, hellos to the redirecting address go without the message.
  omit_.insert(meta.source);
  // The first redirect starts a round at once to reach the new addresses quickly. Later ones wait
  // for the running timer, so repeated redirects do not cause extra rounds.
  if (!rearmed_) {
    if (timer_.Start(0) < 0) return kTimerFailed;
    rearmed_ = true;
  }
  return 0;
}

// ---- Hole punching and address update -------------------------------------

SessionPunchHole::SessionPunchHole(SessionActive* s)
    : session_(s), injected_(kInjectedHellosPerRelayPerSecond, 1000, 1) {}

// Runs on a session with a relay: the relay forwards a caller's hello, which is checked and then
// injected to create or find a passive session for that caller. The checks come before the
// limiter, so malformed hellos do not use up its allowance.
int SessionPunchHole::OnFIHello(const PacketMeta& meta, const proto::Header& header) {
  if (session_->state() != kStateEstablished) return kWrongState;
  proto::PayloadFIHello f;
  if (f.Decode(header.payload, header.length()) != 0) return kBadPayload;
  if (f.cid == 0) return kNoSourceCid;
  if (!f.caddr.IsValid()) return kBadAddress;
  if (f.hello.dst_pid != session_->context()->peer_id()) return kPeerIdMismatch;
  uint64_t now = SteadyMs();
  // The key is the same for every call, so the limit covers all hellos relayed over this session
  // together.
  if (!injected_.Allow(std::string(), now)) {
    ZQP_LOG(lm::kWarn, "%s drop %s <- %s: too many relayed hellos", session_->Tag().c_str(),
            f.Describe().c_str(), Session::Origin(meta).c_str());
    return 0;
  }
  ZQP_LOG(lm::kDebug, "%s %s <- %s", session_->Tag().c_str(), f.Describe().c_str(),
          Session::Origin(meta).c_str());
  // The port the relay saw is not the one such a caller will use towards this end, so it is
  // replaced by a prediction from the samples. A result of 0 means there is none, and the port
  // stays as reported.
  if (IsSymmetric(f.hello.src_nat) && IsCone(session_->LocalNat())) {
    prediction_.AddSample(f.caddr, now);
    uint16_t port = prediction_.Predict(f.caddr.ip.ToText(), now);
    if (port) f.caddr.port = port;
  }
  std::shared_ptr<SessionBase> s = session_->context()->InjectHello(f);
  if (!s) return kNoPassiveSession;
  auto passive = std::static_pointer_cast<Session>(s);
  // Here this end is the one whose port changes, so the relay is shown the port of the passive
  // session's new socket.
  if (passive->PredictOwnPort()) return SendProbe(passive->route());
  return 0;
}

// Goes out on the passive session's socket but to this session's peer, the relay. The source id 0
// matters: the relay's Dispatch then neither follows the new address nor commits a route, and
// OnUpdateAddr records the source as a prediction sample.
int SessionPunchHole::SendProbe(const std::shared_ptr<socket::IOSocket>& route) {
  if (!route) return 0;
  proto::PayloadUpdateAddr u;
  u.update_type = 2;
  ZQP_LOG(lm::kDebug, "%s %s -> %s[%d]", session_->Tag().c_str(), u.Describe().c_str(),
          session_->peer_address().ToText().c_str(), route->number());
  return route->Send(0, session_->remote_cid(), session_->local_ip(), session_->peer_address(),
                     &u);
}

SessionUpdateAddr::SessionUpdateAddr(SessionActive* s) : session_(s) {
  if (s->context()->GetEventBase()) timer_.Init(s->context()->GetEventBase(), [this] { OnTimer(); });
}

// Replaces an update still under way; the new id keeps a late ack for the old one from stopping
// the timer. An invalid address or one of the wrong family ends the call with the old update
// cancelled and nothing sent.
int SessionUpdateAddr::Update(const std::vector<std::string>& addresses) {
  Config& cfg = Config::Instance();
  if (cfg.GetMaxUptAddr() == 0) {
    ZQP_LOG(lm::kWarn, "%s not allowed to update address", session_->Tag().c_str());
    return 0;
  }
  sends_ = 0;
  timer_.Stop();
  update_.addresses.clear();
  update_.id = RandomU8();
  update_.update_type = 1;
  update_.nat = static_cast<uint8_t>(session_->LocalNat());
  int family = session_->peer_address().ip.family;
  for (const std::string& a : addresses) {
    Address addr = Address::FromText(a);
    if (!addr.IsValid() || addr.ip.family != family) return kBadAddress;
    update_.addresses.push_back(addr);
  }
  if (const auto& route = session_->route()) {
    for (const Ip& ip : route->udp().LocalAddresses()) {
      if (ip.family == family) update_.addresses.emplace_back(ip, route->udp().bound().port);
    }
  }
  // Cuts from the end, so the caller's addresses take precedence over local ones. With a maximum
  // of 4, three given and two local addresses lose the last local one.
  if (update_.addresses.size() > cfg.GetMaxUptAddr()) update_.addresses.resize(cfg.GetMaxUptAddr());
  return timer_.Start(0) < 0 ? kTimerFailed : 0;
}

void SessionUpdateAddr::OnTimer() {
  if (session_->state() == kStateClosed) return;
  std::shared_ptr<Session> hold = session_->shared_from_this();
  Config& cfg = Config::Instance();
  // As with Close, one send more than the configured count is made. After that the missing ack is
  // reported as an error of the session.
  if (sends_ > cfg.GetUptAddrRet()) {
    ZQP_LOG(lm::kError, "%s failed to update address", session_->Tag().c_str());
    session_->SetError(kUpdateUnacked);
    return;
  }
  int r = session_->Send(&update_);
  if (r < 0) {
    ZQP_LOG(lm::kError, "%s failed to update address", session_->Tag().c_str());
    session_->SetError(r);
    return;
  }
  ++sends_;
  timer_.Start(cfg.GetUptAddrTo());
}

int SessionUpdateAddr::OnAck(const PacketMeta& meta, const proto::Header& header) {
  proto::PayloadUpdateAddrAck ack;
  if (ack.Decode(header.payload, header.length()) != 0) return kBadPayload;
  ZQP_LOG(lm::kDebug, "%s %s <- %s", session_->Tag().c_str(), ack.Describe().c_str(),
          Session::Origin(meta).c_str());
  if (ack.id() == update_.id) {
    ZQP_LOG(lm::kDebug, "%s update address successfully", session_->Tag().c_str());
    return timer_.Stop() < 0 ? kTimerFailed : 0;
  }
  ZQP_LOG(lm::kWarn, "%s <- inconsistent id %u[%u]", session_->Tag().c_str(), ack.id(),
          update_.id);
  return 0;
}

// ---- Passive side ---------------------------------------------------------

SessionPassive::SessionPassive(ContextImpl* context) : Session(context, false) {
  accept_ = std::make_shared<SessionAccept>(this);
  relay_ = std::make_shared<SessionRelay>(this);
}

SessionPassive::~SessionPassive() {
  relay_.reset();
  accept_.reset();
}

int SessionPassive::RelayHello(const PacketMeta& meta, const proto::Header& header,
                               const proto::PayloadIHello& hello) {
  return relay_->RelayHello(meta, header, hello);
}

int SessionPassive::Dispatch(const PacketMeta& meta, const proto::Header& header) {
  if (header.sid != 0 && remote_cid_ != 0 && header.sid != remote_cid_) {
    return context_->SendReset(meta, header, proto::kResetNoSourceCid);
  }
  uint8_t type = header.type();
  if ((type == proto::kClose || type == proto::kCloseAck || type == proto::kReset) &&
      !FromPeer(meta)) {
    ZQP_LOG(lm::kWarn, "%s ignore %s <- %s", Tag().c_str(), header.Describe().c_str(),
            Origin(meta).c_str());
    return 0;
  }
  // This side follows a moved peer without a probe. Packets with source id 0, such as those from
  // SendProbe, come from another socket than the peer's own session and must not move peer_.
  if (header.sid != 0 && meta.socket > 0) {
    FollowPeer(meta);
    CommitRoute(meta.socket);
  }
  keepalive_->Touch(Config::Instance().GetPIdleTo());
  switch (type) {
    case proto::kIHello: return accept_->OnIHello(meta, header);
    case proto::kUpdateAddr: return relay_->OnUpdateAddr(meta, header);
    default: return Session::Dispatch(meta, header);
  }
}

int SessionAccept::OnIHello(const PacketMeta& meta, const proto::Header& header) {
  proto::PayloadIHello hello;
  if (hello.Decode(header.payload, header.length()) != 0) return kBadPayload;
  ZQP_LOG(lm::kDebug, "%s %s <- %s", session_->Tag().c_str(), hello.Describe().c_str(),
          Session::Origin(meta).c_str());
  // The first hello fills in the session. A repeated one skips this but is still answered below,
  // because the previous RHello may have been lost.
  if (session_->state() == kStateInit) {
    session_->set_local_ip(meta.local);
    session_->set_peer_address(meta.source);
    session_->set_family(static_cast<uint32_t>(meta.source.ip.family));
    session_->set_remote_cid(header.sid);
    session_->set_remote_pid(hello.src_pid);
    session_->set_peer_nat(hello.src_nat);
    // Must be set before ChangeState, which chooses sender and receiver by it.
    session_->set_io_mode(hello.io_mode);
    if (session_->ChangeState(kStateEstablished) < 0) return kWrongState;
  }
  DeliverMessage(meta, header, hello);
  // While hellos come with a negative socket number, each one moves on to another socket. The
  // first with a real number fixes the route, and later hellos leave it alone.
  if (session_->PredictOwnPort() && !route_committed_) {
    if (meta.socket < 0) {
      session_->ChangeRoute();
    } else {
      route_committed_ = true;
      session_->CommitRoute(meta.socket);
    }
  }
  proto::PayloadRHello rh;
  rh.src_nat = static_cast<uint8_t>(session_->LocalNat());
  rh.src_pid = session_->context()->peer_id();
  rh.dst_pid = hello.src_pid;
  const auto& route = session_->route();
  if (!route) return kNoRoute;
  ZQP_LOG(lm::kDebug, "%s %s -> %s[%d]", session_->Tag().c_str(), rh.Describe().c_str(),
          meta.source.ToText().c_str(), route->number());
  return route->Send(session_->local_cid(), header.sid, meta.local, meta.source, &rh);
}

// Turns the message in a hello into an ordinary Data packet with sequence 1 and sends it through
// Dispatch, so the receiver treats it like data from the network. Repeated hellos carry the same
// sequence number again.
void SessionAccept::DeliverMessage(const PacketMeta& meta, const proto::Header& header,
                                   const proto::PayloadIHello& hello) {
  if (session_->io_mode() != 2 || hello.io_mode != 2 || meta.socket < 0 || hello.msg.empty()) {
    return;
  }
  proto::PayloadData data;
  data.seq = 1;
  data.data = hello.msg;
  uint8_t buffer[Config::kPacketSize];
  proto::Header h;
  // Both ids are copied from the hello, so the check of the source id in Dispatch sees the value
  // it expects.
  h.sid = header.sid;
  h.did = header.did;
  size_t size = 0;
  if (!proto::EncodePacket(&h, buffer, sizeof(buffer), &data, 0, &size)) return;
  proto::Header decoded;
  if (!proto::DecodePacket(&decoded, buffer, size)) return;
  session_->Dispatch(meta, decoded);
}

SessionRelay::SessionRelay(SessionPassive* s) : session_(s) {}

int SessionRelay::RelayHello(const PacketMeta& meta, const proto::Header& header,
                             const proto::PayloadIHello& hello) {
  if (session_->state() != kStateEstablished) {
    ZQP_LOG(lm::kError, "receive %s from %s in state %d", header.Describe().c_str(),
            Session::Origin(meta).c_str(), static_cast<int>(session_->state()));
    return kWrongState;
  }
  // Counts per source address, and the limiter belongs to the context, so a caller's hellos to
  // different sessions share one allowance.
  if (!session_->context()->relay_limiter().Allow(meta.source.ToText(), SteadyMs())) {
    ZQP_LOG(lm::kWarn, "%s drop %s <- %s: too many hellos to relay", session_->Tag().c_str(),
            hello.Describe().c_str(), Session::Origin(meta).c_str());
    return 0;
  }
  ZQP_LOG(lm::kInfo, "%s %s <- %s", session_->Tag().c_str(), hello.Describe().c_str(),
          Session::Origin(meta).c_str());
  // The caller learns the peer's addresses and the peer learns the caller's, so both can send
  // towards each other. If the redirect cannot be sent, the peer is not bothered with the hello.
  int r = SendRedirect(meta, header, hello);
  if (r < 0) return r;
  return ForwardHello(meta, header, hello);
}

int SessionRelay::SendRedirect(const PacketMeta& meta, const proto::Header& header,
                               const proto::PayloadIHello& hello) {
  proto::PayloadRedirect rd;
  // With type 0 the caller keeps this relay as a destination and goes on sending it hellos.
  rd.redirect_type = 0;
  rd.nat = static_cast<uint8_t>(session_->peer_nat());
  rd.addresses.insert(session_->peer_address());
  // For a peer whose port varies, the addresses it reported are of little use to the caller, so
  // predicted ones are sent instead. The address seen by this session is included either way.
  if (IsCone(hello.src_nat) && IsSymmetric(session_->peer_nat())) {
    for (const Address& a : prediction_.PredictAll(SteadyMs())) rd.addresses.insert(a);
  } else {
    for (const Address& a : session_->aux()) rd.addresses.insert(a);
  }
  return session_->context()->Send(0, header.sid, meta.local, meta.source, &rd);
}

// Adds the caller's connection id and the address seen here, since the peer receives the packet
// from this relay and could not tell them otherwise.
int SessionRelay::ForwardHello(const PacketMeta& meta, const proto::Header& header,
                               const proto::PayloadIHello& hello) {
  proto::PayloadFIHello f;
  f.cid = header.sid;
  f.caddr = meta.source;
  f.hello = hello;
  return session_->Send(&f);
}

int SessionRelay::OnUpdateAddr(const PacketMeta& meta, const proto::Header& header) {
  if (session_->state() != kStateEstablished) return 0;
  proto::PayloadUpdateAddr u;
  if (u.Decode(header.payload, header.length()) != 0) return kBadPayload;
  ZQP_LOG(lm::kDebug, "%s %s <- %s", session_->Tag().c_str(), u.Describe().c_str(),
          Session::Origin(meta).c_str());
  // Type 2 comes from SendProbe: its source address is the information, and as the sender does not
  // wait for an answer, none is sent.
  if (u.update_type == 2) {
    prediction_.AddSample(meta.source, SteadyMs());
    return 0;
  }
  if (u.update_type != 1) return kUnexpected;
  // Replaces the whole list, so a repeated update does no harm and is acked again in case the
  // first ack was lost.
  session_->set_aux(u.addresses);
  session_->set_peer_nat(u.nat);
  proto::PayloadUpdateAddrAck ack(u.id);
  return session_->Send(&ack);
}

// ---- Connection -----------------------------------------------------------

ConnectionImpl::~ConnectionImpl() {
  // Close clears the handler, so the application hears nothing more, while an Established session
  // may live on to finish its exchange with the peer.
  if (!session_) return;
  session_->Close();
  ZQP_LOG(lm::kDebug, "%s is deconstructed", session_->Tag().c_str());
}

void ConnectionImpl::SetSignalHandler(SignalHandler handler) {
  if (session_) session_->SetSignalHandler(std::move(handler));
}

// Without a session, info comes back as the caller passed it in; GetStats does the same.
ConnectionInfo& ConnectionImpl::GetInfo(ConnectionInfo& info) {
  if (session_) session_->GetInfo(&info);
  return info;
}

ConnectionStats& ConnectionImpl::GetStats(ConnectionStats& stats) {
  if (session_) session_->GetStats(&stats);
  return stats;
}

int ConnectionImpl::GetError() { return session_ ? session_->error() : kNoSession; }

int ConnectionImpl::Read(void* buffer, size_t size) {
  return session_ ? session_->Read(buffer, size) : kNoSession;
}

int ConnectionImpl::Write(const void* data, size_t size) {
  return session_ ? session_->Write(data, size) : kNoSession;
}

int ConnectionImpl::UpdateAddr(const std::vector<std::string>& addresses) {
  return session_ ? session_->UpdateAddr(addresses) : kNoSession;
}

int ConnectionImpl::Option(int id, const void* value, size_t size) {
  if (!session_) return kNoSession;
  return session_->Option(id, value, size);
}

// Must run before the context needs a passive session. The factory returns null when no id or
// route was available, and the half-made session is destroyed at once.
void InstallSessionLayer(ContextImpl* context) {
  context->set_passive_factory([](ContextImpl* c) -> std::shared_ptr<SessionBase> {
    auto s = std::make_shared<SessionPassive>(c);
    if (!s->IsReady()) return nullptr;
    return s;
  });
}

}  // namespace zqp
