/*
 * Drives a conversation with one peer from connecting to closing, as a state machine held in
 * status_. Start() leads through a timer to Connect(), which builds a transport and hooks its
 * callbacks to OnConnected, OnMessage and OnError. A connected link goes through the file
 * handshake, or straight to OnReady in quick request mode, and then handles pieces and pings.
 * Failures converge on OnError, which either tries another transport or ends in Close. Delegate
 * calls may destroy the link, so handlers pass the -1 result up and touch no members after it.
 */
#include "quendix/src/core/swarm/seed_link.h"

#include <xxhash.h>

#include <algorithm>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/uniform_random.h"
#include "quendix/zqp/connection.h"

namespace zq {

SeedLink::SeedLink(SeedLinkDelegate* delegate, SeedLinkEnv env, std::shared_ptr<const SeedLinkConfig> config,
                   DripPeerInfo info, FileInfo file, const std::string& tag, uint8_t version)
    : peer_info_(std::move(info)),
      file_info_(std::move(file)),
      version_(version),
      delegate_(delegate),
      env_(std::move(env)),
      config_(std::move(config)) {
  tag_ = tag + "[" + peer_info_.hostname + "]";
  // std::function needs a copyable callable, so the generator sits in a shared_ptr that the lambda
  // keeps alive.
  if (!env_.draw_0_32767) {
    auto gen = std::make_shared<UniformRandom>(0, 32767);
    env_.draw_0_32767 = [gen] { return static_cast<uint32_t>(gen->Draw()); };
  }
  // Each slot is a one-time ticket: CreateTransport clears it when that transport is made, and
  // nothing sets it again. Both IPv6 slots also need a nonzero nat6_type.
  eligible_[0] = peer_info_.CanTcp4();
  eligible_[1] = env_.nat6_type != 0 && peer_info_.CanTcp6();
  eligible_[2] = env_.zqp_available && peer_info_.CanZqp4();
  eligible_[3] = env_.zqp_available && env_.nat6_type != 0 && peer_info_.CanZqp6();
  quick_request_ = config_->peer_quick_request;
  connect_timer_.Init(env_.base, [this] { Connect(); });
  connect_timeout_timer_.Init(env_.base, [this] { OnConnectTimeout(); });
  handshake_timer_.Init(env_.base, [this] { OnHandshakeTimeout(); });
  ping_timer_.Init(env_.base, [this] { OnPingTimer(); });
  ZLOG(lm::kInfo, "%s CREATE", tag_.c_str());
}

SeedLink::~SeedLink() {
  // The timers stop first so that none can fire into a dying object. Close information must be set
  // before the transport is deleted, because SetCloseInfo does nothing without one.
  Halt();
  if (close_reason_ != 0) SetCloseInfo(std::to_string(close_reason_));
  DeleteTransport();
  ZLOG(lm::kInfo, "%s DELETE", tag_.c_str());
}

uint64_t SeedLink::Now() const { return env_.now_ms ? env_.now_ms() : GetSteadyTimeMs(); }

// Clearing the pointer makes repeated calls harmless, which matters because OnError deletes the
// transport and Close then calls this again.
void SeedLink::DeleteTransport() {
  // Safe inside the transport's own callbacks: it touches nothing of itself
  // after calling us.
  delete transport_;
  transport_ = nullptr;
}

bool SeedLink::AnyEligible() const { return eligible_[0] || eligible_[1] || eligible_[2] || eligible_[3]; }

// Going through the timer keeps connecting out of the caller's stack and lets Halt() cancel it.
void SeedLink::Start() { connect_timer_.Start(0); }

void SeedLink::Halt() {
  // Stopping the timers is not enough, since a later OnError may arm connect_timer_ again.
  // Connect() then sees this flag and returns. Nothing resets it, so a halted link cannot be
  // restarted.
  halted_ = true;
  connect_timer_.Stop();
  connect_timeout_timer_.Stop();
  handshake_timer_.Stop();
  ping_timer_.Stop();
}

DripConn* SeedLink::CreateTransport(int32_t id) {
  const bool opt = config_->use_tcp_decode_optimized;
  if (id == kTransportTcp4) {
    ZLOG(lm::kDebug, "%s begin to connect TCP IPv4 peer addr: '%s:%u', peer id: %s, decode optimized %lld",
         tag_.c_str(), peer_info_.tcp_host.c_str(), peer_info_.tcp_port, peer_info_.peerId.c_str(),
         static_cast<long long>(opt));
    // The slot is used up before the attempt, so a failure moves on to another transport instead
    // of repeating this one.
    eligible_[0] = false;
    transport_id_ = kTransportTcp4;
    return new DripConnTCP(env_.base, peer_info_.tcp_host, peer_info_.tcp_port, true, opt);
  }
  if (id == kTransportTcp6) {
    ZLOG(lm::kDebug, "%s begin to connect TCP IPv6 peer addr: '%s:%u', peer id: %s", tag_.c_str(),
         peer_info_.tcp6_host.c_str(), peer_info_.tcp6_port, peer_info_.peerId.c_str());
    eligible_[1] = false;
    transport_id_ = kTransportTcp6;
    return new DripConnTCP(env_.base, peer_info_.tcp6_host, peer_info_.tcp6_port, false, opt);
  }
  const bool ipv4 = id == kTransportZqp4;
  if (ipv4) {
    ZLOG(lm::kDebug, "%s begin to connect ZQP IPv4 peer addr: '%s', hostname: %s, vexo_addr: %s", tag_.c_str(),
         peer_info_.zqp.c_str(), peer_info_.hostname.c_str(), peer_info_.zqpm.c_str());
  } else {
    ZLOG(lm::kDebug, "%s begin to connect ZQP IPv6 peer addr: '%s', hostname: %s, vexo_addr6: %s", tag_.c_str(),
         peer_info_.zqp6.c_str(), peer_info_.hostname.c_str(), peer_info_.zqpm6.c_str());
  }
  DripConn* conn = nullptr;
  if (env_.make_zqp) {
    zqp::ConnectParams params;
    FillConnectParams(ipv4, &params);
    conn = env_.make_zqp(std::move(params), ipv4, tag_);
  }
  if (conn == nullptr) {
    ZLOG(lm::kWarn, "%s zqp not usable", tag_.c_str());
    return nullptr;
  }
  // The slot and transport_id_ change only once a connection object exists.
  eligible_[ipv4 ? 2 : 3] = false;
  transport_id_ = ipv4 ? kTransportZqp4 : kTransportZqp6;
  return conn;
}

void SeedLink::FillConnectParams(bool ipv4, zqp::ConnectParams* params) {
  params->mode = 2;
  params->timeout = 0;
  params->use_private_address = config_->use_private_address;
  params->pid = peer_info_.hostname;
  const std::string& direct = ipv4 ? peer_info_.zqp : peer_info_.zqp6;
  const std::string& relay = ipv4 ? peer_info_.zqpm : peer_info_.zqpm6;
  // The relay address is left out only for nt 1 or 2 with the switch for this IP family on. With
  // nt 1, the IPv4 switch on and both addresses set, only zqp is added; with nt 3 both are, the
  // direct one first.
  const bool skip_relay = (peer_info_.nt == 1 || peer_info_.nt == 2) &&
                          (ipv4 ? config_->enable_zqp_connect_nat12_without_vexo_ipv4
                                : config_->enable_zqp_connect_nat12_without_vexo_ipv6);
  if (!direct.empty()) params->destinations.push_back(direct);
  if (!relay.empty() && !skip_relay) params->destinations.push_back(relay);
  // An earlier zqp attempt may have set this. OnConnected relies on it to know whether the
  // FileRequest still has to be sent.
  hello_carried_ = false;
  if (!config_->enable_zqp_connect_with_handshake) return;
  fcp::MessageFileRequest m;
  FillFileRequest(&m);
  LogFileRequest(m);
  // This request does not pass through SendMessage, which stamps the version on other messages, so
  // it is stamped here.
  m.set_version(version_);
  std::vector<uint8_t> buf(m.GetFrameSize());
  // If encoding fails, hello_carried_ stays false and the FileRequest goes out as a normal message
  // after connecting.
  if (!m.Encode(buf.data(), buf.size())) return;
  params->message.assign(buf.begin(), buf.end());
  hello_carried_ = true;
  if (!relay.empty()) params->omit_addresses.push_back(relay);
  ZLOG(lm::kDebug, "%s try connect with handshake", tag_.c_str());
}

void SeedLink::Connect() {
  if (halted_) return;
  if (transport_ != nullptr) {
    ZLOG(lm::kWarn, "%s connection should be null when connect.", tag_.c_str());
    return;
  }
  DripConn* conn = nullptr;
  // The first listed transport whose slot is still open wins; unknown ids are skipped. If zqp4
  // comes first but its slot is spent, an open tcp4 slot listed next is used.
  for (int32_t id : config_->connect_order) {
    const int slot = id == kTransportTcp4   ? 0
                     : id == kTransportTcp6 ? 1
                     : id == kTransportZqp4 ? 2
                     : id == kTransportZqp6 ? 3
                                            : -1;
    if (slot < 0 || !eligible_[slot]) continue;
    conn = CreateTransport(id);
    break;
  }
  if (conn == nullptr) {
    // AnyEligible() does not look at connect_order, so a fallback can arrive here with open slots
    // that the order never lists. The link then closes with the last failure, or with
    // kPeerNoEligibleTransport if there was none.
    Close(last_error_ != 0 ? last_error_ : kPeerNoEligibleTransport);
    return;
  }
  // The transport, its callbacks and the connecting status must all be in place before
  // conn->Connect(): an immediate failure goes to OnError, which deletes transport_ and falls back
  // only while the status is connecting.
  transport_ = conn;
  conn->onConnectedCallback_ = [this] { return OnConnected(); };
  conn->onMessageCallback_ = [this](const fcp::Message& m) { return OnMessage(m); };
  conn->onCloseCallback_ = [this](int code) { OnError(code); };
  status_ = kPeerConnecting;
  const int code = conn->Connect();
  if (code != 0) {
    OnError(code);
    return;
  }
  connect_start_ = Now();
  // Clamping at zero keeps a negative setting from turning into an enormous unsigned delay. The
  // other timeouts and the ping interval are clamped for the same reason.
  connect_timeout_timer_.Start(static_cast<uint64_t>(std::max(config_->peer_connect_timeout, 0)));
}

int SeedLink::OnConnected() {
  connect_timeout_timer_.Stop();
  connect_cost_ = Now() - connect_start_;
  ZLOG(lm::kInfo, "%s connect success, cost time: %llu", tag_.c_str(),
       static_cast<unsigned long long>(connect_cost_));
  // No FileRequest is sent in this mode. The first SendPieceRequest carries the file's details
  // instead.
  if (quick_request_) {
    ZLOG(lm::kInfo, "%s quick request mode, direct on ready.", tag_.c_str());
    return OnReady();
  }
  status_ = kPeerHandshaking;
  handshake_start_ = Now();
  // The timer is armed before the early return below, so it also covers a FileRequest that went
  // out with the connection.
  handshake_timer_.Start(static_cast<uint64_t>(std::max(config_->peer_handshake_timeout, 0)));
  // The FileRequest already travelled in the zqp handshake.
  if (is_zqp() && hello_carried_) return 0;
  const int code = SendFileRequest();
  if (code != 0) {
    OnError(code);
    return -1;
  }
  return 0;
}

int SeedLink::OnReady() {
  status_ = kPeerReady;
  // The status is already ready when the delegate hears of it. A non-zero result means this object
  // may be gone, so no member may be read after it.
  if (delegate_->OnSeedReady() != 0) return -1;
  // The jitter draws from an explicit 0..32767 range (the C library's
  // rand() range is wider on some systems).
  const uint64_t interval = static_cast<uint64_t>(std::max(config_->peer_ping_interval, 0));
  if (interval == 0 && !env_.ping_once_at_zero_interval) return 0;
  uint64_t delay = interval;
  // With an interval of 10000 and a draw of 25000, the remainder is 5000 and a tenth of it is 500,
  // so the first ping comes after 10500 ms and later ones every 10000. The jitter stays below a
  // tenth of the interval. The zero test also prevents a division by zero.
  if (interval != 0) delay += (env_.draw_0_32767() % interval) / 10;
  first_ping_delay_ = delay;
  ping_timer_.Start(delay, interval);
  return 0;
}

int SeedLink::OnMessage(const fcp::Message& m) {
  const uint8_t t = m.type();
  const bool known = t == fcp::kFileResponse || t == fcp::kPieceResponse || t == fcp::kPieceMiss ||
                     t == fcp::kPong || t == fcp::kClose;
  // A version_ of 0 accepts whatever the peer uses and is then fixed by the first valid message.
  // If that one says 2, a later message with 3 ends the link.
  if ((version_ != 0 && version_ != m.version()) || !known) return Fail(kPeerBadFrame, "7");
  version_ = m.version();
  // Any known message type counts as a sign of life, even before its body is decoded. OnPingTimer
  // measures silence from this time.
  last_receive_ = Now();
  switch (t) {
    case fcp::kFileResponse: return OnFileResponse(m);
    case fcp::kPieceResponse: return OnPieceResponse(m);
    case fcp::kPieceMiss: return OnPieceMiss(m);
    case fcp::kPong: return OnPong(m);
    default: return OnPeerClose(m);
  }
}

int SeedLink::Fail(int code, const std::string& info) {
  // The information has to reach the transport first, because OnError deletes it.
  SetCloseInfo(info);
  OnError(code);
  return -1;
}

int SeedLink::OnFileResponse(const fcp::Message& m) {
  // A response in any other state is dropped without error, including one that arrives in quick
  // request mode, where the handshaking state is never entered.
  if (status_ != kPeerHandshaking) {
    ZLOG(lm::kWarn, "%s[S2C FileResponse] ignore, current status not handshaking", tag_.c_str());
    return 0;
  }
  fcp::MessageFileResponse r;
  if (!r.Decode(m.body(), m.body_length())) {
    ZLOG(lm::kError, "%s[S2C FileResponse] decode failed.", tag_.c_str());
    return Fail(kPeerDecodeFailed, "6");
  }
  handshake_timer_.Stop();
  handshake_cost_ = Now() - handshake_start_;
  ZLOG(lm::kDebug, "%s[S2C FileResponse] FileSize:%llu PieceSize:%u PPC:%u CPPC:%u TimeCost:%llu",
       tag_.c_str(), static_cast<unsigned long long>(r.FileSize), r.PieceSize, r.PPC, r.CPPC,
       static_cast<unsigned long long>(handshake_cost_));
  if (r.FileSize != file_info_.FileSize) {
    ZLOG(lm::kError, "%s expect file size: %llu, got: %llu", tag_.c_str(),
         static_cast<unsigned long long>(file_info_.FileSize), static_cast<unsigned long long>(r.FileSize));
    return Fail(kPeerFileSizeMismatch, "12");
  }
  if (r.PieceSize != file_info_.PieceSize) {
    ZLOG(lm::kError, "%s expect piece size: %d, got %d", tag_.c_str(), file_info_.PieceSize, r.PieceSize);
    return Fail(kPeerPieceSizeMismatch, "13");
  }
  if (r.PPC != file_info_.PPC) {
    ZLOG(lm::kError, "%s expect ppc: %d, got: %d", tag_.c_str(), file_info_.PPC, r.PPC);
    return Fail(kPeerPpcMismatch, "14");
  }
  // A differing CPPC is tolerated when use_cppc_count is nonzero, while the three checks above
  // have no such exception.
  if (env_.use_cppc_count != 0 || r.CPPC == peer_info_.cppc) return OnReady();
  ZLOG(lm::kError, "%s expect cppc: %d, got: %d", tag_.c_str(), peer_info_.cppc, r.CPPC);
  return Fail(kPeerCppcMismatch, "24");
}

int SeedLink::OnPieceMiss(const fcp::Message& m) {
  fcp::MessagePieceMiss r;
  if (!r.Decode(m.body(), m.body_length())) {
    ZLOG(lm::kError, "%s[S2C PieceMiss] decode failed.", tag_.c_str());
    return Fail(kPeerDecodeFailed, "6");
  }
  ZLOG(lm::kDebug, "%s[S2C PieceMiss] ChunkIndex:%u", tag_.c_str(), r.ChunkIndex);
  // A single missing chunk ends the whole conversation, not just the request for it.
  return Fail(kPeerPieceMiss, "15");
}

// The timestamp is only logged. What keeps the link alive is the receive time that OnMessage has
// already recorded.
int SeedLink::OnPong(const fcp::Message& m) {
  fcp::MessagePong r;
  if (!r.Decode(m.body(), m.body_length())) {
    ZLOG(lm::kError, "%s[S2C Pong] decode failed.", tag_.c_str());
    return Fail(kPeerDecodeFailed, "6");
  }
  if (config_->peer_verbose_log) {
    ZLOG(lm::kDebug, "%s[S2C Pong] Timestamp:%llu", tag_.c_str(), static_cast<unsigned long long>(r.Timestamp));
  }
  return 0;
}

int SeedLink::OnPeerClose(const fcp::Message& m) {
  fcp::MessageClose r;
  if (!r.Decode(m.body(), m.body_length())) {
    ZLOG(lm::kError, "%s[S2C Close] decode failed.", tag_.c_str());
    return Fail(kPeerDecodeFailed, "6");
  }
  delegate_->OnSeedCloseMessage();
  ZLOG(lm::kDebug, "%s[S2C Close] ErrorCode:%d", tag_.c_str(), r.ErrorCode);
  // Zero stays zero, and other peer codes are shifted by the base to keep them apart from local
  // ones: 3 is reported as kPeerRemoteCloseBase + 3.
  OnError(r.ErrorCode == 0 ? 0 : kPeerRemoteCloseBase + r.ErrorCode);
  return -1;
}

int SeedLink::OnPieceResponse(const fcp::Message& m) {
  fcp::MessagePieceResponse r;
  if (!r.Decode(m.body(), m.body_length())) {
    ZLOG(lm::kError, "%s[S2C PieceResponse] decode failed.", tag_.c_str());
    return Fail(kPeerDecodeFailed, "6");
  }
  // The length is checked before the hash because the hash runs over PieceLength bytes.
  if (r.PieceLength != file_info_.PieceSize) {
    ZLOG(lm::kError, "%s[S2C PieceResponse] expect piece size: %u, got %u", tag_.c_str(), file_info_.PieceSize,
         r.PieceLength);
    return Fail(kPeerPieceSizeMismatch, "13");
  }
  if (config_->enable_verify_piece_data) {
    const uint32_t h = XXH32(r.PieceData, r.PieceLength, 0);
    if (h != r.PieceHash) {
      ZLOG(lm::kError, "%s[S2C PieceResponse] expect piece hash: %u, got %u", tag_.c_str(), r.PieceHash, h);
      fcp::MessagePieceCheck check;
      check.ChunkIndex = r.ChunkIndex;
      ZLOG(lm::kDebug, "%s[C2S PieceCheck] ChunkIndex:%u", tag_.c_str(), r.ChunkIndex);
      // This must go out before Fail, which deletes the transport. Its result is ignored since the
      // link closes either way.
      SendMessage(check);
      // The text joins the reason, the chunk and the hash computed here, so chunk 12 with hash 345
      // gives "9_12_345".
      return Fail(kPeerBadPieceHash, "9_" + std::to_string(r.ChunkIndex) + "_" + std::to_string(h));
    }
    if (config_->peer_verbose_log) {
      ZLOG(lm::kDebug, "%s chunk index:%u, piece esid:%u is verified", tag_.c_str(), r.ChunkIndex, r.PieceEsid);
    }
  }
  const uint64_t now = Now();
  // Counting before the delegate call lets GetFirstPieceCost() return the cost during the first
  // piece's callback; from the second piece on it returns 0.
  ++pieces_received_;
  if (pieces_received_ == 1) {
    first_piece_cost_ = static_cast<uint32_t>(now - first_request_time_);
    if (config_->peer_verbose_log) {
      ZLOG(lm::kDebug, "%s first piece cost time: %llu", tag_.c_str(),
           static_cast<unsigned long long>(first_piece_cost_));
    }
  }
  return delegate_->OnSeedPiece(r, now);
}

void SeedLink::OnPingTimer() {
  const uint64_t now = Now();
  // Before anything has been received the silence check is skipped. With a timeout of 20000 and
  // data last seen at 1000, a tick at 21000 still pings and one at 21001 closes. Silence is
  // noticed only on a ping tick, so closing can lag the timeout.
  if (last_receive_ != 0 &&
      now - last_receive_ > static_cast<uint64_t>(std::max(config_->peer_no_data_timeout, 0))) {
    Fail(kPeerNoData, "18");
    return;
  }
  fcp::MessagePing ping;
  ping.Timestamp = now;
  if (config_->peer_verbose_log) {
    ZLOG(lm::kDebug, "%s[C2S Ping] Timestamp:%llu", tag_.c_str(), static_cast<unsigned long long>(now));
  }
  const int code = SendMessage(ping);
  if (code != 0) {
    ZLOG(lm::kError, "%s send failed: %d", tag_.c_str(), code);
    OnError(code);
  }
}

void SeedLink::OnConnectTimeout() {
  ZLOG(lm::kError, "%s connect timeout.", tag_.c_str());
  // The status is still connecting here, so this moves on to another open transport before giving
  // up.
  OnError(kPeerConnectTimeout);
}

void SeedLink::OnHandshakeTimeout() {
  ZLOG(lm::kError, "%s handshake timeout.", tag_.c_str());
  // The peer is told in one of two ways: by a Close message here, or by the close information that
  // Fail sets when this option is on.
  if (!config_->close_with_error_info) {
    fcp::MessageClose c;
    c.ErrorCode = kPeerHandshakeTimeout;
    ZLOG(lm::kDebug, "%s[C2S Close] ErrorCode:%d", tag_.c_str(), c.ErrorCode);
    SendMessage(c);
  }
  Fail(kPeerHandshakeTimeout, "2");
}

void SeedLink::SetCloseInfo(const std::string& text) {
  if (!config_->close_with_error_info || transport_ == nullptr) return;
  ZLOG(lm::kDebug, "%s[C2S Close] ErrorInfo: %s", tag_.c_str(), text.c_str());
  transport_->SetCloseInfo(text);
}

void SeedLink::OnError(int code) {
  ZLOG(lm::kError, "%s on drip error:%d,status: %d", tag_.c_str(), code, status_);
  // Kept so that Connect() can report the real cause if no transport is left to try.
  last_error_ = code;
  DeleteTransport();
  if (status_ == kPeerConnecting) {
    // transport_id_ starts at 0, meaning none chosen yet, and ids from 1 map to index id - 1, so
    // id 3 marks entry 2.
    if (transport_id_ >= 1 && transport_id_ <= 8) connect_failures_[transport_id_ - 1] = 1;
    connect_timeout_timer_.Stop();
    if (AnyEligible()) {
      // The retry goes through the timer so that it does not run inside the failed transport's
      // callback. Connect() also needs transport_ to be null, which the deletion above ensures.
      connect_timer_.Start(0);
      return;
    }
  }
  Close(code);
}

void SeedLink::Close(int32_t code) {
  // A second close is only logged, so the delegate gets OnSeedClosed at most once per link.
  if (status_ == kPeerClosed) {
    ZLOG(lm::kError, "%s has been closed.", tag_.c_str());
    return;
  }
  ZLOG(lm::kInfo, "%s close with code: %d", tag_.c_str(), code);
  DeleteTransport();
  const int old = status_;
  status_ = kPeerClosed;
  connect_timer_.Stop();
  connect_timeout_timer_.Stop();
  handshake_timer_.Stop();
  ping_timer_.Stop();
  // This comes last because the owner may delete the link in the call. The state is already closed
  // and the timers are stopped by then.
  delegate_->OnSeedClosed(code, old);
}

// Fills the same fields for all three carriers: the zqp hello, the plain FileRequest and the
// QuickRequest.
void SeedLink::FillFileRequest(fcp::MessageFileRequest* m) const {
  m->ClientType = 4;
  m->ClientId = env_.device_id;
  m->FileIndex = file_info_.FileIndex;
  m->FileSize = file_info_.FileSize;
  m->PieceSize = file_info_.PieceSize;
  m->PPC = file_info_.PPC;
  m->CPPC = peer_info_.cppc;
}

void SeedLink::LogFileRequest(const fcp::MessageFileRequest& m) const {
  ZLOG(lm::kDebug, "%s[C2S FileRequest] ClientId:%s ClientType:%d FileIndex:%s FileSize:%llu PieceSize:%d PPC:%d CPPC:%d",
       tag_.c_str(), m.ClientId.c_str(), m.ClientType, m.FileIndex.c_str(),
       static_cast<unsigned long long>(m.FileSize), m.PieceSize, m.PPC, m.CPPC);
}

int SeedLink::SendFileRequest() {
  fcp::MessageFileRequest m;
  FillFileRequest(&m);
  LogFileRequest(m);
  return SendMessage(m);
}

// The version is stamped at send time, so messages follow the version learned from the peer. The
// buffer is kept between calls to reuse its memory. After a close this returns kPeerNoTransport.
int SeedLink::SendMessage(fcp::Message& m) {
  if (transport_ == nullptr) return kPeerNoTransport;
  m.set_version(version_);
  send_buffer_.resize(m.GetFrameSize());
  if (!m.Encode(send_buffer_.data(), send_buffer_.size())) return kPeerEncodeFailed;
  return transport_->Send(reinterpret_cast<const char*>(send_buffer_.data()), send_buffer_.size());
}

int SeedLink::SendPieceRequest(uint32_t chunk, uint32_t count, uint32_t pieces, uint8_t mode) {
  // Set once, even if the send then fails; the cost of the first piece is measured from here.
  if (first_request_time_ == 0) first_request_time_ = Now();
  // Only the first request can be a QuickRequest. The counter rises before sending, so a failed
  // attempt uses up that chance too. The mode argument is not carried by it.
  const bool quick = quick_request_ && requests_sent_ == 0;
  ++requests_sent_;
  if (quick) {
    fcp::MessageQuickRequest q;
    FillFileRequest(&q);
    q.ChunkIndex = chunk;
    q.ChunkCount = count;
    q.PieceCount = static_cast<uint16_t>(pieces);
    ZLOG(lm::kDebug, "%s[C2S QuickRequest] ClientId:%s ClientType:%d FileIndex:%s FileSize:%llu PieceSize:%d PPC:%d CPPC:%d ChunkIndex:%u ChunkCount:%u PieceCount:%u",
         tag_.c_str(), q.ClientId.c_str(), q.ClientType, q.FileIndex.c_str(),
         static_cast<unsigned long long>(q.FileSize), q.PieceSize, q.PPC, q.CPPC, chunk, count, pieces);
    return SendMessage(q);
  }
  fcp::MessagePieceRequest r;
  r.ChunkIndex = chunk;
  r.ChunkCount = count;
  r.PieceCount = static_cast<uint16_t>(pieces);
  r.Mode = mode;
  if (config_->peer_verbose_log) {
    ZLOG(lm::kDebug, "%s[C2S PieceRequest] ChunkIndex:%u ChunkCount:%u PieceCount:%u Mode:%u", tag_.c_str(),
         chunk, count, pieces, mode);
  }
  return SendMessage(r);
}

void SeedLink::LogPiece(const fcp::MessagePieceResponse& r) const {
  if (!config_->peer_verbose_log) return;
  ZLOG(lm::kDebug, "%s[S2C PieceResponse] ChunkIndex:%u ChunkHash:%11u PieceEsid:%11u PieceHash:%11u PieceSize:%u",
       tag_.c_str(), r.ChunkIndex, r.ChunkHash, r.PieceEsid, r.PieceHash, r.PieceLength);
}

DripResponse SeedLink::ToResponse(const fcp::MessagePieceResponse& r) {
  DripResponse resp;
  resp.ChunkIndex = r.ChunkIndex;
  resp.ChunkHash = r.ChunkHash;
  resp.PieceEsid = r.PieceEsid;
  resp.PieceSize = r.PieceLength;
  resp.PieceData = r.PieceData;
  return resp;
}

int SeedLink::TransportRtt() const { return transport_ != nullptr ? transport_->GetRtt() : -1; }

int SeedLink::GetMinRtt() const {
  // An unset zqp_min_rtt also gives -1, since calling an empty std::function would throw.
  if (transport_ == nullptr || !is_zqp() || !env_.zqp_min_rtt) return -1;
  return env_.zqp_min_rtt(transport_);
}

}  // namespace zq
