#include "quendix/src/core/river/river_peer.h"

#include <xxhash.h>

#include <algorithm>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/uniform_random.h"
#include "quendix/src/core/river/river_config.h"

namespace zq {
namespace {

BandwidthEstimator::Window PeerWindow(const RiverConfig& c) {
  BandwidthEstimator::Window w;
  w.min_elements = static_cast<uint32_t>(std::max(c.bwe_peer_min_elements, 0));
  w.max_window_ms = static_cast<uint32_t>(std::max(c.bwe_peer_max_window_duration_ms, 0));
  w.min_window_ms = static_cast<uint32_t>(std::max(c.bwe_peer_min_window_duration_ms, 0));
  return w;
}

}  // namespace

RiverPeer::RiverPeer(RiverPeerEnv env, std::shared_ptr<RiverConfig> config, DripPeerInfo info,
                     FileInfo file, const std::string& task_tag, uint8_t version)
    : peer_info_(std::move(info)),
      file_info_(std::move(file)),
      version_(version),
      env_(std::move(env)),
      config_(std::move(config)),
      bwe_(config_, PeerWindow(*config_)) {
  tag_ = task_tag + "[" + peer_info_.hostname + "]";
  bwe_.tag = tag_;
  if (!env_.draw) {
    auto gen = std::make_shared<UniformRandom>(0, 32767);
    env_.draw = [gen] { return static_cast<uint32_t>(gen->Draw()); };
  }
  const bool v6 = env_.nat6_type != 0;
  const bool zqp = env_.has_zqp_manager && static_cast<bool>(env_.make_zqp);
  usable_[0] = peer_info_.CanTcp4();
  usable_[1] = v6 && peer_info_.CanTcp6();
  // RTMFP is never attempted by River peers.
  usable_[4] = zqp && (!peer_info_.zqpm.empty() || !peer_info_.zqp.empty());
  usable_[5] = zqp && v6 && (!peer_info_.zqpm6.empty() || !peer_info_.zqp6.empty());
  zqp_hello_ = config_->enable_zqp_connect_with_handshake;
  quick_request_ = config_->peer_quick_request;
  connect_timer_.Init(env_.base, [this] { Connect(); });
  connect_timeout_timer_.Init(env_.base, [this] { OnConnectTimeout(); });
  handshake_timer_.Init(env_.base, [this] { OnHandshakeTimeout(); });
  ping_timer_.Init(env_.base, [this] { OnPingTimer(); });
  request_timer_.Init(env_.base, [this] { OnRequestTimer(); });
  ZLOG(lm::kInfo, "%s CREATE", tag_.c_str());
}

RiverPeer::~RiverPeer() {
  connect_timer_.Stop();
  connect_timeout_timer_.Stop();
  handshake_timer_.Stop();
  ping_timer_.Stop();
  request_timer_.Stop();
  if (delete_reason_ != 0) SendCloseInfo(std::to_string(delete_reason_));
  DestroyConnection();
  ZLOG(lm::kInfo, "%s DELETE", tag_.c_str());
}

uint64_t RiverPeer::Now() const { return env_.now_ms ? env_.now_ms() : GetSteadyTimeMs(); }

void RiverPeer::DestroyConnection() {
  // Safe inside the connection's own callbacks: it touches nothing of itself
  // after calling us.
  delete conn_;
  conn_ = nullptr;
}

bool RiverPeer::AnyUsable() const {
  for (bool u : usable_) {
    if (u) return true;
  }
  return false;
}

void RiverPeer::Start() { connect_timer_.Start(0); }

bool RiverPeer::FillZqpParams(bool ipv4, zqp::ConnectParams* p) {
  p->timeout = 0;
  p->pid = peer_info_.hostname;
  p->use_private_address = config_->use_private_address;
  p->mode = 2;
  const std::string& addr = ipv4 ? peer_info_.zqp : peer_info_.zqp6;
  const std::string& relay = ipv4 ? peer_info_.zqpm : peer_info_.zqpm6;
  const bool skip_relay_nat12 = ipv4 ? config_->enable_zqp_connect_nat12_without_vexo_ipv4
                                     : config_->enable_zqp_connect_nat12_without_vexo_ipv6;
  if (!addr.empty()) p->destinations.push_back(addr);
  if (!relay.empty() && !(skip_relay_nat12 && (peer_info_.nt == 1 || peer_info_.nt == 2))) {
    p->destinations.push_back(relay);
  }
  hello_carried_ = false;
  if (!zqp_hello_) return true;
  fcp::MessageFileRequest m;
  FillFileRequest(&m);
  ZLOG(lm::kDebug, "%s[C2S FileRequest] ClientId:%s ClientType:%d FileIndex:%s FileSize:%llu PieceSize:%d PPC:%d CPPC:%d",
       tag_.c_str(), m.ClientId.c_str(), m.ClientType, m.FileIndex.c_str(),
       static_cast<unsigned long long>(m.FileSize), m.PieceSize, m.PPC, m.CPPC);
  m.set_version(version_);
  p->message.assign(m.GetFrameSize(), '\0');
  if (m.Encode(reinterpret_cast<uint8_t*>(&p->message[0]), p->message.size())) {
    hello_carried_ = true;
    if (!relay.empty()) p->omit_addresses.push_back(relay);
    ZLOG(lm::kDebug, "%s try connect with handshake", tag_.c_str());
  } else {
    p->message.clear();
  }
  return true;
}

DripConn* RiverPeer::CreateConnection(uint32_t id) {
  const bool opt = config_->use_tcp_decode_optimized;
  usable_[id - 1] = false;
  transport_ = id;
  if (id == kTransportTcp4) {
    ZLOG(lm::kDebug, "%s begin to connect TCP IPv4 peer addr: '%s:%u', peer id: %s, decode optimized %lld",
         tag_.c_str(), peer_info_.tcp_host.c_str(), peer_info_.tcp_port, peer_info_.peerId.c_str(),
         static_cast<long long>(opt));
    return new DripConnTCP(env_.base, peer_info_.tcp_host, peer_info_.tcp_port, true, opt);
  }
  if (id == kTransportTcp6) {
    ZLOG(lm::kDebug, "%s begin to connect TCP IPv6 peer addr: '%s:%u', peer id: %s", tag_.c_str(),
         peer_info_.tcp6_host.c_str(), peer_info_.tcp6_port, peer_info_.peerId.c_str());
    return new DripConnTCP(env_.base, peer_info_.tcp6_host, peer_info_.tcp6_port, false, opt);
  }
  const bool ipv4 = id == kTransportZqp4;
  if (ipv4) {
    ZLOG(lm::kDebug, "%s begin to connect ZQP IPv4 peer addr: '%s', hostname: %s, vexo_addr: %s",
         tag_.c_str(), peer_info_.zqp.c_str(), peer_info_.hostname.c_str(), peer_info_.zqpm.c_str());
  } else {
    ZLOG(lm::kDebug, "%s begin to connect ZQP IPv6 peer addr: '%s', hostname: %s, vexo_addr6: %s",
         tag_.c_str(), peer_info_.zqp6.c_str(), peer_info_.hostname.c_str(), peer_info_.zqpm6.c_str());
  }
  if (!env_.has_zqp_manager || !env_.make_zqp) {
    ZLOG(lm::kWarn, "%s zqp not usable", tag_.c_str());
    return nullptr;
  }
  zqp::ConnectParams params;
  FillZqpParams(ipv4, &params);
  return env_.make_zqp(std::move(params), ipv4, tag_);
}

void RiverPeer::Connect() {
  if (retired_) return;
  if (conn_ != nullptr) {
    ZLOG(lm::kWarn, "%s connection should be null when connect.", tag_.c_str());
    return;
  }
  DripConn* conn = nullptr;
  for (int32_t id : config_->connect_order) {
    const bool known = id == kTransportTcp4 || id == kTransportTcp6 || id == kTransportZqp4 ||
                       id == kTransportZqp6;
    if (!known || !usable_[id - 1]) continue;
    conn = CreateConnection(static_cast<uint32_t>(id));
    break;
  }
  if (conn == nullptr) {
    Close(last_error_ != 0 ? static_cast<int32_t>(last_error_) : kPeerNoEligibleTransport);
    return;
  }
  conn_ = conn;
  conn->onConnectedCallback_ = [this] { return OnConnected(); };
  conn->onMessageCallback_ = [this](const fcp::Message& m) { return OnMessage(m); };
  conn->onCloseCallback_ = [this](int code) { OnDripError(code); };
  status_ = kPeerConnecting;
  const int code = conn->Connect();
  if (code != 0) {
    OnDripError(code);
    return;
  }
  connect_start_ = Now();
  connect_timeout_timer_.Start(static_cast<uint64_t>(std::max(config_->peer_connect_timeout, 0)));
}

int RiverPeer::OnConnected() {
  connect_timeout_timer_.Stop();
  connect_cost_ = Now() - connect_start_;
  ZLOG(lm::kInfo, "%s connect success, cost time: %llu", tag_.c_str(),
       static_cast<unsigned long long>(connect_cost_));
  if (quick_request_) {
    ZLOG(lm::kInfo, "%s quick request mode, direct on ready.", tag_.c_str());
    return OnReady();
  }
  status_ = kPeerHandshaking;
  handshake_start_ = Now();
  handshake_timer_.Start(static_cast<uint64_t>(std::max(config_->peer_handshake_timeout, 0)));
  if ((transport_ == kTransportZqp4 || transport_ == kTransportZqp6) && hello_carried_) return 0;
  const int code = SendFileRequest();
  if (code != 0) {
    OnDripError(code);
    return -1;
  }
  return 0;
}

int RiverPeer::OnReady() {
  status_ = kPeerReady;
  if (retired_) return -1;
  if (onReadyCallback_ && onReadyCallback_() != 0) return -1;
  // An interval of 0 would divide the jitter by zero and ping without
  // pause: no Ping at all then.
  const uint64_t p = static_cast<uint64_t>(std::max(config_->peer_ping_interval, 0));
  if (p == 0) return 0;
  first_ping_delay_ = p + (env_.draw() % p) / 10;
  ping_timer_.Start(first_ping_delay_, p);
  return 0;
}

int RiverPeer::CloseWith(int code) {
  SendCloseInfo(std::to_string(code));
  OnDripError(code);
  return -1;
}

int RiverPeer::OnMessage(const fcp::Message& m) {
  if (m.version() != version_) return CloseWith(kPeerBadFrame);
  last_receive_ = Now();
  switch (m.type()) {
    case fcp::kFileResponse:
      return OnFileResponse(m);
    case fcp::kPieceResponse:
      return OnPieceResponse(m);
    case fcp::kPieceMiss: {
      fcp::MessagePieceMiss r;
      if (!r.Decode(m.body(), m.body_length())) {
        ZLOG(lm::kError, "%s[S2C PieceMiss] decode failed.", tag_.c_str());
        return CloseWith(kPeerDecodeFailed);
      }
      ZLOG(lm::kDebug, "%s[S2C PieceMiss] ChunkIndex:%u", tag_.c_str(), r.ChunkIndex);
      return CloseWith(kPeerPieceMiss);
    }
    case fcp::kPong: {
      fcp::MessagePong r;
      if (!r.Decode(m.body(), m.body_length())) {
        ZLOG(lm::kError, "%s[S2C Pong] decode failed.", tag_.c_str());
        return CloseWith(kPeerDecodeFailed);
      }
      if (config_->peer_verbose_log) {
        ZLOG(lm::kDebug, "%s[S2C Pong] Timestamp:%llu", tag_.c_str(),
             static_cast<unsigned long long>(r.Timestamp));
      }
      return 0;
    }
    case fcp::kClose: {
      fcp::MessageClose r;
      if (!r.Decode(m.body(), m.body_length())) {
        ZLOG(lm::kError, "%s[S2C Close] decode failed.", tag_.c_str());
        return CloseWith(kPeerDecodeFailed);
      }
      ZLOG(lm::kDebug, "%s[S2C Close] ErrorCode:%d", tag_.c_str(), r.ErrorCode);
      OnDripError(r.ErrorCode == 0 ? 0 : kPeerRemoteCloseBase + r.ErrorCode);
      return -1;
    }
    default:
      return CloseWith(kPeerBadFrame);
  }
}

int RiverPeer::OnFileResponse(const fcp::Message& m) {
  if (status_ != kPeerHandshaking) {
    ZLOG(lm::kWarn, "%s[S2C FileResponse] ignore, current status not handshaking", tag_.c_str());
    return 0;
  }
  fcp::MessageFileResponse r;
  if (!r.Decode(m.body(), m.body_length())) {
    ZLOG(lm::kError, "%s[S2C FileResponse] decode failed.", tag_.c_str());
    return CloseWith(kPeerDecodeFailed);
  }
  handshake_timer_.Stop();
  handshake_cost_ = Now() - handshake_start_;
  ZLOG(lm::kDebug, "%s[S2C FileResponse] FileSize:%llu PieceSize:%u PPC:%u CPPC:%u TimeCost:%llu",
       tag_.c_str(), static_cast<unsigned long long>(r.FileSize), r.PieceSize, r.PPC, r.CPPC,
       static_cast<unsigned long long>(handshake_cost_));
  if (r.FileSize != file_info_.FileSize) {
    ZLOG(lm::kError, "%s expect file size: %llu, got: %llu", tag_.c_str(),
         static_cast<unsigned long long>(file_info_.FileSize), static_cast<unsigned long long>(r.FileSize));
    return CloseWith(kPeerFileSizeMismatch);
  }
  if (r.PieceSize != file_info_.PieceSize) {
    ZLOG(lm::kError, "%s expect piece size: %d, got %d", tag_.c_str(), file_info_.PieceSize, r.PieceSize);
    return CloseWith(kPeerPieceSizeMismatch);
  }
  if (r.PPC != file_info_.PPC) {
    ZLOG(lm::kError, "%s expect ppc: %d, got: %d", tag_.c_str(), file_info_.PPC, r.PPC);
    return CloseWith(kPeerPpcMismatch);
  }
  if (env_.use_cppc_count == 0 && r.CPPC != peer_info_.cppc) {
    ZLOG(lm::kError, "%s expect cppc: %d, got: %d", tag_.c_str(), peer_info_.cppc, r.CPPC);
    return CloseWith(kPeerCppcMismatch);
  }
  return OnReady();
}

int RiverPeer::OnPieceResponse(const fcp::Message& m) {
  fcp::MessagePieceResponse r;
  if (!r.Decode(m.body(), m.body_length())) {
    ZLOG(lm::kError, "%s[S2C PieceResponse] decode failed.", tag_.c_str());
    return CloseWith(kPeerDecodeFailed);
  }
  if (r.PieceLength != file_info_.PieceSize) {
    ZLOG(lm::kError, "%s[S2C PieceResponse] expect piece size: %u, got %u", tag_.c_str(),
         file_info_.PieceSize, r.PieceLength);
    return CloseWith(kPeerPieceSizeMismatch);
  }
  if (config_->enable_verify_piece_data) {
    const uint32_t h = XXH32(r.PieceData, r.PieceLength, 0);
    if (h != r.PieceHash) {
      ZLOG(lm::kError, "%s[S2C PieceResponse] expect piece hash: %u, got %u", tag_.c_str(), r.PieceHash, h);
      fcp::MessagePieceCheck check;
      check.ChunkIndex = r.ChunkIndex;
      ZLOG(lm::kDebug, "%s[C2S PieceCheck] ChunkIndex:%u", tag_.c_str(), r.ChunkIndex);
      SendMessage(check);
      SendCloseInfo("9_" + std::to_string(r.ChunkIndex) + "_" + std::to_string(h));
      OnDripError(kPeerBadPieceHash);
      return -1;
    }
    if (config_->peer_verbose_log) {
      ZLOG(lm::kDebug, "%s chunk index:%u, piece esid:%u is verified", tag_.c_str(), r.ChunkIndex,
           r.PieceEsid);
    }
  }
  const uint64_t now = Now();
  max_chunk_received_ = std::max(max_chunk_received_, r.ChunkIndex);
  ++pieces_received_;
  if (pieces_received_ == 1) {
    first_piece_cost_ = static_cast<uint32_t>(now - first_request_time_);
    if (config_->peer_verbose_log) {
      ZLOG(lm::kDebug, "%s first piece cost time: %llu", tag_.c_str(),
           static_cast<unsigned long long>(first_piece_cost_));
    }
  }
  bytes_received_ += r.PieceLength;
  if (inflight_pieces_ > 0) --inflight_pieces_;
  auto it = requested_chunks_.find(r.ChunkIndex);
  if (it != requested_chunks_.end() && --it->second == 0) requested_chunks_.erase(it);
  if (config_->peer_verbose_log) {
    ZLOG(lm::kDebug, "%s[S2C PieceResponse] ChunkIndex:%u ChunkHash:%11u PieceEsid:%11u PieceHash:%11u PieceSize:%u",
         tag_.c_str(), r.ChunkIndex, r.ChunkHash, r.PieceEsid, r.PieceHash, r.PieceLength);
  }
  bwe_.Update(r.PieceLength, now);
  DripResponse resp;
  resp.ChunkIndex = r.ChunkIndex;
  resp.ChunkHash = r.ChunkHash;
  resp.PieceEsid = r.PieceEsid;
  resp.PieceSize = r.PieceLength;
  resp.PieceData = r.PieceData;
  if (retired_) return -1;
  if (onPieceCallback_ && onPieceCallback_(resp) != 0) return -1;
  if (requests_outstanding_ && requested_chunks_.empty()) {
    if (config_->peer_verbose_log) ZLOG(lm::kDebug, "%s all requests has received responses.", tag_.c_str());
    inflight_pieces_ = 0;
    requests_outstanding_ = false;
  }
  return 0;
}

void RiverPeer::OnPingTimer() {
  const uint64_t now = Now();
  if (last_receive_ != 0 &&
      now - last_receive_ > static_cast<uint64_t>(std::max(config_->peer_no_data_timeout, 0))) {
    CloseWith(kPeerNoData);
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
    OnDripError(code);
  }
}

void RiverPeer::OnConnectTimeout() {
  ZLOG(lm::kError, "%s connect timeout.", tag_.c_str());
  OnDripError(kPeerConnectTimeout);
}

void RiverPeer::OnHandshakeTimeout() {
  ZLOG(lm::kError, "%s handshake timeout.", tag_.c_str());
  if (!config_->close_with_error_info) {
    fcp::MessageClose c;
    c.ErrorCode = kPeerHandshakeTimeout;
    ZLOG(lm::kDebug, "%s[C2S Close] ErrorCode:%d", tag_.c_str(), c.ErrorCode);
    SendMessage(c);
  }
  SendCloseInfo("2");
  OnDripError(kPeerHandshakeTimeout);
}

void RiverPeer::SendCloseInfo(const std::string& text) {
  if (!config_->close_with_error_info || conn_ == nullptr) return;
  ZLOG(lm::kDebug, "%s[C2S Close] ErrorInfo: %s", tag_.c_str(), text.c_str());
  conn_->SetCloseInfo(text);
}

void RiverPeer::OnDripError(int code) {
  ZLOG(lm::kError, "%s on drip error:%d,status: %d", tag_.c_str(), code, status_);
  last_error_ = static_cast<uint32_t>(code);
  DestroyConnection();
  if (status_ == kPeerConnecting) {
    connect_timeout_timer_.Stop();
    if (transport_ >= 1 && transport_ <= 8) failed_transports_[transport_ - 1] = true;
    if (AnyUsable()) {
      connect_timer_.Start(0);
      return;
    }
  }
  Close(code);
}

void RiverPeer::Close(int32_t code) {
  if (status_ == kPeerClosed) {
    ZLOG(lm::kError, "%s has been closed.", tag_.c_str());
    return;
  }
  ZLOG(lm::kInfo, "%s close with code: %d", tag_.c_str(), code);
  const int old = status_;
  status_ = kPeerClosed;
  requests_outstanding_ = false;
  DestroyConnection();
  connect_timer_.Stop();
  connect_timeout_timer_.Stop();
  handshake_timer_.Stop();
  ping_timer_.Stop();
  request_timer_.Stop();
  if (!retired_ && onCloseCallback_) onCloseCallback_(code, old);
}

void RiverPeer::FillFileRequest(fcp::MessageFileRequest* m) const {
  m->ClientType = 4;
  m->ClientId = env_.device_id;
  m->FileIndex = file_info_.FileIndex;
  m->FileSize = file_info_.FileSize;
  m->PieceSize = file_info_.PieceSize;
  m->PPC = file_info_.PPC;
  m->CPPC = peer_info_.cppc;
}

int RiverPeer::SendFileRequest() {
  fcp::MessageFileRequest m;
  FillFileRequest(&m);
  ZLOG(lm::kDebug, "%s[C2S FileRequest] ClientId:%s ClientType:%d FileIndex:%s FileSize:%llu PieceSize:%d PPC:%d CPPC:%d",
       tag_.c_str(), m.ClientId.c_str(), m.ClientType, m.FileIndex.c_str(),
       static_cast<unsigned long long>(m.FileSize), m.PieceSize, m.PPC, m.CPPC);
  return SendMessage(m);
}

int RiverPeer::SendMessage(fcp::Message& m) {
  if (conn_ == nullptr) return kPeerNoTransport;
  m.set_version(version_);
  send_buffer_.resize(m.GetFrameSize());
  if (!m.Encode(send_buffer_.data(), send_buffer_.size())) return kPeerEncodeFailed;
  return conn_->Send(reinterpret_cast<const char*>(send_buffer_.data()), send_buffer_.size());
}

int RiverPeer::SendPieceRequest(uint32_t chunk, uint32_t count, uint32_t pieces, uint8_t mode) {
  if (first_request_time_ == 0) first_request_time_ = Now();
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

int RiverPeer::Request(uint32_t start, uint32_t count, uint32_t delay_ms, uint32_t pieces) {
  if (status_ != kPeerReady) {
    ZLOG(lm::kError, "%s cannot request when status is %d", tag_.c_str(), status_);
    return kPeerNotReady;
  }
  requests_outstanding_ = true;
  for (uint32_t i = 0; i < count; ++i) {
    requested_chunks_.emplace(start + i, static_cast<uint16_t>(pieces));
  }
  inflight_pieces_ += static_cast<uint64_t>(count) * pieces;
  requested_pieces_total_ += static_cast<uint64_t>(count) * pieces;
  if (count > 0) max_chunk_requested_ = std::max(max_chunk_requested_, start + count - 1);
  pending_.push_back({start, count, static_cast<uint16_t>(pieces)});
  if (request_timer_.IsActive()) return 0;
  if (config_->peer_verbose_log) {
    ZLOG(lm::kDebug, "%s delay request time: %u rtt: %d, cppc: %u, use cppc: %u, request index: %u, chunk count:%u, piece count: %u",
         tag_.c_str(), delay_ms, GetMinRtt(), peer_info_.cppc, use_cppc_, start, count, pieces);
  }
  request_timer_.Start(delay_ms);
  return 0;
}

void RiverPeer::OnRequestTimer() {
  // Sending may end in OnDripError, which closes and may delete us: take the
  // list first and stop at the first failure.
  std::vector<Pending> batch;
  batch.swap(pending_);
  for (const Pending& p : batch) {
    const int code = SendPieceRequest(p.start, p.count, p.pieces, 1);
    if (code != 0) {
      OnDripError(code);
      return;
    }
  }
}

int RiverPeer::Replenish(uint32_t index, uint32_t count, uint32_t pieces) {
  if (status_ != kPeerReady) {
    ZLOG(lm::kError, "%s cannot request when status is %d", tag_.c_str(), status_);
    return kPeerNotReady;
  }
  if (config_->peer_verbose_log) {
    ZLOG(lm::kDebug, "%s Replenish chunk index: %u chunk_count: %u, piece count: %u", tag_.c_str(), index,
         count, pieces);
  }
  inflight_pieces_ += static_cast<uint64_t>(count) * pieces;
  requested_pieces_total_ += static_cast<uint64_t>(count) * pieces;
  requested_chunks_.emplace(index, static_cast<uint16_t>(pieces));
  if (count > 0) max_chunk_requested_ = std::max(max_chunk_requested_, index + count - 1);
  return SendPieceRequest(index, count, pieces, 1);
}

void RiverPeer::Retire() {
  retired_ = true;
  connect_timer_.Stop();
  connect_timeout_timer_.Stop();
  handshake_timer_.Stop();
  ping_timer_.Stop();
  request_timer_.Stop();
}

void RiverPeer::ClearRequests() {
  pending_.clear();
  request_timer_.Stop();
  if (requested_chunks_.empty()) return;
  requested_chunks_.clear();
  inflight_pieces_ = 0;
}

uint32_t RiverPeer::TakeRateSnapshot() {
  const uint32_t rate = bwe_.Rate();
  snapshot_.inflight = static_cast<uint32_t>(inflight_pieces_);
  snapshot_.rate_kbps = static_cast<int32_t>(rate);
  snapshot_.v2 = -1;
  snapshot_.v3 = -1.0f;
  snapshot_.v4 = -1;
  return rate;
}

int RiverPeer::GetRtt() const { return conn_ != nullptr ? conn_->GetRtt() : -1; }

int RiverPeer::GetMinRtt() const {
  if (conn_ == nullptr || (transport_ != kTransportZqp4 && transport_ != kTransportZqp6)) return -1;
  return env_.zqp_min_rtt ? env_.zqp_min_rtt(conn_) : -1;
}

uint64_t RiverPeer::GetRecvSpeed() const { return static_cast<uint64_t>(bwe_.Rate()) * 1024; }

uint64_t RiverPeer::GetRequestDuration() const {
  return first_request_time_ == 0 ? 0 : Now() - first_request_time_;
}

uint64_t RiverPeer::ConnectFailureFlags() const {
  uint64_t flags = 0;
  for (int i = 0; i < 8; ++i) {
    if (failed_transports_[i]) flags |= uint64_t{1} << (8 * i);
  }
  return flags;
}

}  // namespace zq
