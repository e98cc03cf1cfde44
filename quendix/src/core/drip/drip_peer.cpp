#include "quendix/src/core/drip/drip_peer.h"

#include <xxhash.h>

#include <random>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/uniform_random.h"
#include "quendix/src/core/drip/drip_conn_zqp.h"
#include "quendix/zqp/connection.h"

namespace zq {

DripPeer::DripPeer(DripPeerEnv env, std::shared_ptr<DripConfig> config, DripPeerInfo info,
                   FileInfo file, std::string tag, uint8_t version)
    : peer_info_(std::move(info)),
      file_info_(std::move(file)),
      version_(version),
      env_(std::move(env)),
      config_(std::move(config)) {
  tag_ = tag + "[" + peer_info_.hostname + "]";
  if (!env_.draw_0_32767) {
    auto gen = std::make_shared<UniformRandom>(0, 32767);
    env_.draw_0_32767 = [gen] { return static_cast<uint32_t>(gen->Draw()); };
  }
  reconnect_timer_.Init(env_.base, [this] { Connect(); });
  connect_timer_.Init(env_.base, [this] { OnConnectTimeout(); });
  handshake_timer_.Init(env_.base, [this] { OnHandshakeTimeout(); });
  ping_timer_.Init(env_.base, [this] { OnPingTimer(); });
  request_timer_.Init(env_.base, [this] { OnRequestTimer(); });
  rate_timer_.Init(env_.base, [this] { SampleRate(); });
  ZLOG(lm::kInfo, "%s CREATE", tag_.c_str());
  int32_t slots = config_->peer_rate_sample_count > 0 ? config_->peer_rate_sample_count : 1;
  rate_ring_.assign(static_cast<size_t>(slots), ~uint64_t{0});
  eligible_[0] = peer_info_.CanTcp4();
  eligible_[1] = env_.nat6_type != 0 && peer_info_.CanTcp6();
  const bool zqp = env_.zqp_manager != nullptr && ZqpReadyNow();
  eligible_[2] = zqp && peer_info_.CanZqp4();
  eligible_[3] = zqp && env_.nat6_type != 0 && peer_info_.CanZqp6();
  quick_request_ = config_->peer_quick_request;
}

DripPeer::~DripPeer() {
  if (close_reason_ != 0) SetCloseInfo(std::to_string(close_reason_));
  DeleteTransport();
  ZLOG(lm::kInfo, "%s DELETE", tag_.c_str());
}

uint64_t DripPeer::Now() const { return env_.now_ms ? env_.now_ms() : GetSteadyTimeMs(); }

void DripPeer::DeleteTransport() {
  // Safe inside the transport's own callbacks: it touches nothing of itself
  // after calling us.
  delete transport_;
  transport_ = nullptr;
}

void DripPeer::Start() { reconnect_timer_.Start(0); }

DripConn* DripPeer::CreateTransport(int32_t id) {
  const bool opt = config_->use_tcp_decode_optimized;
  if (id == kTransportTcp4) {
    ZLOG(lm::kDebug, "%s begin to connect TCP IPv4 peer addr: '%s:%u', peer id: %s, decode optimized %lld",
         tag_.c_str(), peer_info_.tcp_host.c_str(), peer_info_.tcp_port, peer_info_.peerId.c_str(),
         static_cast<long long>(opt));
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
  const bool v6 = id == kTransportZqp6;
  if (v6) {
    ZLOG(lm::kDebug, "%s begin to connect ZQP IPv6 peer addr: '%s', hostname: %s, vexo_addr6: %s", tag_.c_str(),
         peer_info_.zqp6.c_str(), peer_info_.hostname.c_str(), peer_info_.zqpm6.c_str());
  } else {
    ZLOG(lm::kDebug, "%s begin to connect ZQP IPv4 peer addr: '%s', hostname: %s, vexo_addr: %s", tag_.c_str(),
         peer_info_.zqp.c_str(), peer_info_.hostname.c_str(), peer_info_.zqpm.c_str());
  }
  if (env_.zqp_manager == nullptr || !ZqpReadyNow()) {
    ZLOG(lm::kWarn, "%s zqp not usable", tag_.c_str());
    return nullptr;
  }
  zqp::ConnectParams params;
  FillConnectParams(v6, &params);
  eligible_[v6 ? 3 : 2] = false;
  transport_id_ = v6 ? kTransportZqp6 : kTransportZqp4;
  return new DripConnZQP(env_.zqp_manager, std::move(params), !v6, tag_);
}

bool DripPeer::ZqpReadyNow() const { return env_.zqp_ready_now ? env_.zqp_ready_now() : env_.zqp_ready; }

void DripPeer::FillConnectParams(bool ipv6, zqp::ConnectParams* params) {
  params->mode = 2;
  params->timeout = 0;
  params->use_private_address = config_->use_private_address;
  params->pid = peer_info_.hostname;
  const std::string& direct = ipv6 ? peer_info_.zqp6 : peer_info_.zqp;
  const std::string& relay = ipv6 ? peer_info_.zqpm6 : peer_info_.zqpm;
  const bool skip_relay = (peer_info_.nt == 1 || peer_info_.nt == 2) &&
                          (ipv6 ? config_->enable_zqp_connect_nat12_without_vexo_ipv6
                                : config_->enable_zqp_connect_nat12_without_vexo_ipv4);
  if (!direct.empty()) params->destinations.push_back(direct);
  if (!relay.empty() && !skip_relay) params->destinations.push_back(relay);
  hello_carried_ = false;
  if (!config_->enable_zqp_connect_with_handshake) return;
  fcp::MessageFileRequest m;
  FillFileRequest(&m);
  m.set_version(version_);
  std::vector<uint8_t> buf(m.GetFrameSize());
  if (!m.Encode(buf.data(), buf.size())) return;
  params->message.assign(buf.begin(), buf.end());
  hello_carried_ = true;
  if (!relay.empty()) params->omit_addresses.push_back(relay);
  ZLOG(lm::kDebug, "%s try connect with handshake", tag_.c_str());
}

void DripPeer::Connect() {
  if (transport_ != nullptr) {
    ZLOG(lm::kWarn, "%s connection should be null when connect.", tag_.c_str());
    return;
  }
  DripConn* conn = nullptr;
  for (int32_t id : config_->connect_order) {
    int slot = id == 1 ? 0 : id == 2 ? 1 : id == 5 ? 2 : id == 6 ? 3 : -1;
    if (slot < 0 || !eligible_[slot]) continue;
    conn = CreateTransport(id);
    break;
  }
  if (conn == nullptr) {
    Close(last_error_ != 0 ? last_error_ : kPeerNoEligibleTransport);
    return;
  }
  transport_ = conn;
  conn->onConnectedCallback_ = [this] { return OnConnected(); };
  conn->onMessageCallback_ = [this](const fcp::Message& m) { return OnMessage(m); };
  conn->onCloseCallback_ = [this](int code) { OnError(code); };
  status_ = kPeerConnecting;
  int code = conn->Connect();
  if (code != 0) {
    OnError(code);
    return;
  }
  connect_start_ = Now();
  connect_timer_.Start(static_cast<uint64_t>(std::max(config_->peer_connect_timeout, 0)));
}

int DripPeer::OnConnected() {
  connect_timer_.Stop();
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
  // The FileRequest already travelled in the zqp handshake.
  if ((transport_id_ == kTransportZqp4 || transport_id_ == kTransportZqp6) && hello_carried_) return 0;
  int code = SendFileRequest();
  if (code != 0) {
    OnError(code);
    return -1;
  }
  return 0;
}

int DripPeer::OnReady() {
  status_ = kPeerReady;
  if (onReadyCallback_ && onReadyCallback_() != 0) return -1;
  // The jitter draws from an explicit 0..32767 range (the C library's
  // rand() range is wider on some systems). An interval of 0 has no
  // jitter: one ping on the next loop turn.
  const uint64_t interval = static_cast<uint64_t>(std::max(config_->peer_ping_interval, 0));
  uint64_t delay = interval;
  if (interval != 0) delay += (env_.draw_0_32767() % interval) / 10;
  first_ping_delay_ = delay;
  ping_timer_.Start(delay, interval);
  return 0;
}

int DripPeer::OnMessage(const fcp::Message& m) {
  const uint8_t t = m.type();
  const bool known = t == fcp::kFileResponse || t == fcp::kPieceResponse || t == fcp::kPieceMiss ||
                     t == fcp::kPong || t == fcp::kClose;
  if ((version_ != 0 && version_ != m.version()) || !known) return Fail(kPeerBadFrame, "7");
  version_ = m.version();
  last_receive_ = Now();
  switch (t) {
    case fcp::kFileResponse: return OnFileResponse(m);
    case fcp::kPieceResponse: return OnPieceResponse(m);
    case fcp::kPieceMiss: return OnPieceMiss(m);
    case fcp::kPong: return OnPong(m);
    default: return OnPeerClose(m);
  }
}

int DripPeer::Fail(int code, const std::string& info) {
  SetCloseInfo(info);
  OnError(code);
  return -1;
}

int DripPeer::OnFileResponse(const fcp::Message& m) {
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
  if (env_.use_cppc_count != 0 || r.CPPC == peer_info_.cppc) return OnReady();
  ZLOG(lm::kError, "%s expect cppc: %d, got: %d", tag_.c_str(), peer_info_.cppc, r.CPPC);
  return Fail(kPeerCppcMismatch, "24");
}

int DripPeer::OnPieceMiss(const fcp::Message& m) {
  fcp::MessagePieceMiss r;
  if (!r.Decode(m.body(), m.body_length())) {
    ZLOG(lm::kError, "%s[S2C PieceMiss] decode failed.", tag_.c_str());
    return Fail(kPeerDecodeFailed, "6");
  }
  ZLOG(lm::kDebug, "%s[S2C PieceMiss] ChunkIndex:%u", tag_.c_str(), r.ChunkIndex);
  return Fail(kPeerPieceMiss, "15");
}

int DripPeer::OnPong(const fcp::Message& m) {
  fcp::MessagePong r;
  if (!r.Decode(m.body(), m.body_length())) {
    ZLOG(lm::kError, "%s[S2C Pong] decode failed.", tag_.c_str());
    return Fail(kPeerDecodeFailed, "6");
  }
  if (config_->peer_verbose_log) {
    ZLOG(lm::kDebug, "%s[S2C Pong] Timestamp:%llu", tag_.c_str(),
         static_cast<unsigned long long>(r.Timestamp));
  }
  return 0;
}

int DripPeer::OnPeerClose(const fcp::Message& m) {
  fcp::MessageClose r;
  if (!r.Decode(m.body(), m.body_length())) {
    ZLOG(lm::kError, "%s[S2C Close] decode failed.", tag_.c_str());
    return Fail(kPeerDecodeFailed, "6");
  }
  if (quick_request_) CancelRequests();
  ZLOG(lm::kDebug, "%s[S2C Close] ErrorCode:%d", tag_.c_str(), r.ErrorCode);
  OnError(r.ErrorCode == 0 ? 0 : kPeerRemoteCloseBase + r.ErrorCode);
  return -1;
}

int DripPeer::OnPieceResponse(const fcp::Message& m) {
  fcp::MessagePieceResponse r;
  if (!r.Decode(m.body(), m.body_length())) {
    ZLOG(lm::kError, "%s[S2C PieceResponse] decode failed.", tag_.c_str());
    return Fail(kPeerDecodeFailed, "6");
  }
  if (r.PieceLength != file_info_.PieceSize) {
    ZLOG(lm::kError, "%s[S2C PieceResponse] expect piece size: %u, got %u", tag_.c_str(),
         file_info_.PieceSize, r.PieceLength);
    return Fail(kPeerPieceSizeMismatch, "13");
  }
  if (config_->enable_verify_piece_data) {
    uint32_t h = XXH32(r.PieceData, r.PieceLength, 0);
    if (h != r.PieceHash) {
      ZLOG(lm::kError, "%s[S2C PieceResponse] expect piece hash: %u, got %u", tag_.c_str(),
           r.PieceHash, h);
      fcp::MessagePieceCheck check;
      check.ChunkIndex = r.ChunkIndex;
      ZLOG(lm::kDebug, "%s[C2S PieceCheck] ChunkIndex:%u", tag_.c_str(), r.ChunkIndex);
      SendMessage(check);
      return Fail(kPeerBadPieceHash,
                  "9_" + std::to_string(r.ChunkIndex) + "_" + std::to_string(h));
    }
    if (config_->peer_verbose_log) {
      ZLOG(lm::kDebug, "%s chunk index:%u, piece esid:%u is verified", tag_.c_str(), r.ChunkIndex,
           r.PieceEsid);
    }
  }
  const uint64_t now = Now();
  highest_chunk_ = std::max(highest_chunk_, r.ChunkIndex);
  ++pieces_received_;
  if (first_piece_cost_ == 0) first_piece_cost_ = static_cast<uint32_t>(now - first_request_time_);
  received_bytes_ += r.PieceLength;
  window_bytes_ += r.PieceLength;
  if (queued_pieces_ > 0) --queued_pieces_;
  auto it = outstanding_chunks_.find(r.ChunkIndex);
  if (it != outstanding_chunks_.end() && --it->second == 0) outstanding_chunks_.erase(it);
  if (config_->peer_verbose_log) {
    ZLOG(lm::kDebug, "%s[S2C PieceResponse] ChunkIndex:%u ChunkHash:%11u PieceEsid:%11u PieceHash:%11u PieceSize:%u",
         tag_.c_str(), r.ChunkIndex, r.ChunkHash, r.PieceEsid, r.PieceHash, r.PieceLength);
  }
  DripResponse resp;
  resp.ChunkIndex = r.ChunkIndex;
  resp.ChunkHash = r.ChunkHash;
  resp.PieceEsid = r.PieceEsid;
  resp.PieceSize = r.PieceLength;
  resp.PieceData = r.PieceData;
  if (onPieceCallback_ && onPieceCallback_(resp) != 0) return -1;
  if (batch_outstanding_ && outstanding_chunks_.empty()) {
    if (config_->peer_verbose_log) ZLOG(lm::kDebug, "%s all requests has received responses.", tag_.c_str());
    SampleRate();
    window_start_ = 0;
    window_bytes_ = 0;
    queued_pieces_ = 0;
    rate_timer_.Stop();
    batch_outstanding_ = false;
  }
  return 0;
}

void DripPeer::OnPingTimer() {
  const uint64_t now = Now();
  if (last_receive_ != 0 &&
      now - last_receive_ > static_cast<uint64_t>(std::max(config_->peer_no_data_timeout, 0))) {
    SetCloseInfo("18");
    OnError(kPeerNoData);
    return;
  }
  fcp::MessagePing ping;
  ping.Timestamp = now;
  if (config_->peer_verbose_log) {
    ZLOG(lm::kDebug, "%s[C2S Ping] Timestamp:%llu", tag_.c_str(), static_cast<unsigned long long>(now));
  }
  int code = SendMessage(ping);
  if (code != 0) {
    ZLOG(lm::kError, "%s send failed: %d", tag_.c_str(), code);
    OnError(code);
  }
}

void DripPeer::OnConnectTimeout() {
  ZLOG(lm::kError, "%s connect timeout.", tag_.c_str());
  OnError(kPeerConnectTimeout);
}

void DripPeer::OnHandshakeTimeout() {
  ZLOG(lm::kError, "%s handshake timeout.", tag_.c_str());
  if (!config_->close_with_error_info) {
    fcp::MessageClose c;
    c.ErrorCode = kPeerHandshakeTimeout;
    ZLOG(lm::kDebug, "%s[C2S Close] ErrorCode:%d", tag_.c_str(), c.ErrorCode);
    SendMessage(c);
  }
  SetCloseInfo("2");
  OnError(kPeerHandshakeTimeout);
}

void DripPeer::SetCloseInfo(const std::string& text) {
  if (!config_->close_with_error_info || transport_ == nullptr) return;
  ZLOG(lm::kDebug, "%s[C2S Close] ErrorInfo: %s", tag_.c_str(), text.c_str());
  transport_->SetCloseInfo(text);
}

void DripPeer::OnError(int code) {
  ZLOG(lm::kError, "%s on drip error:%d,status: %d", tag_.c_str(), code, status_);
  last_error_ = code;
  DeleteTransport();
  if (status_ == kPeerConnecting) {
    if (transport_id_ >= 1 && transport_id_ <= 8) connect_failures_[transport_id_ - 1] = 1;
    connect_timer_.Stop();
    if (eligible_[0] || eligible_[1] || eligible_[2] || eligible_[3]) {
      reconnect_timer_.Start(0);
      return;
    }
  }
  Close(code);
}

void DripPeer::Close(int32_t code) {
  if (status_ == kPeerClosed) {
    ZLOG(lm::kError, "%s has been closed.", tag_.c_str());
    return;
  }
  ZLOG(lm::kInfo, "%s close with code: %d", tag_.c_str(), code);
  DeleteTransport();
  const int old = status_;
  status_ = kPeerClosed;
  batch_outstanding_ = false;
  reconnect_timer_.Stop();
  connect_timer_.Stop();
  handshake_timer_.Stop();
  ping_timer_.Stop();
  request_timer_.Stop();
  rate_timer_.Stop();
  if (onCloseCallback_) onCloseCallback_(code, old);
}

void DripPeer::FillFileRequest(fcp::MessageFileRequest* m) const {
  m->ClientType = 4;
  m->ClientId = env_.device_id;
  m->FileIndex = file_info_.FileIndex;
  m->FileSize = file_info_.FileSize;
  m->PieceSize = file_info_.PieceSize;
  m->PPC = file_info_.PPC;
  m->CPPC = peer_info_.cppc;
}

int DripPeer::SendFileRequest() {
  fcp::MessageFileRequest m;
  FillFileRequest(&m);
  ZLOG(lm::kDebug, "%s[C2S FileRequest] ClientId:%s ClientType:%d FileIndex:%s FileSize:%llu PieceSize:%d PPC:%d CPPC:%d",
       tag_.c_str(), m.ClientId.c_str(), m.ClientType, m.FileIndex.c_str(),
       static_cast<unsigned long long>(m.FileSize), m.PieceSize, m.PPC, m.CPPC);
  return SendMessage(m);
}

int DripPeer::SendMessage(fcp::Message& m) {
  if (transport_ == nullptr) return kPeerNoTransport;
  m.set_version(version_);
  send_buffer_.resize(m.GetFrameSize());
  if (!m.Encode(send_buffer_.data(), send_buffer_.size())) return kPeerEncodeFailed;
  return transport_->Send(reinterpret_cast<const char*>(send_buffer_.data()), send_buffer_.size());
}

// ---- requests, pieces and rate ----

int DripPeer::SendPieceRequest(uint32_t chunk, uint32_t count, uint32_t pieces, uint8_t mode) {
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
    ZLOG(lm::kDebug, "%s[C2S PieceRequest] ChunkIndex:%u ChunkCount:%u PieceCount:%u Mode:%u",
         tag_.c_str(), chunk, count, pieces, mode);
  }
  return SendMessage(r);
}

int DripPeer::Request(uint32_t chunk_index, uint32_t chunk_count, uint32_t piece_count) {
  if (status_ != kPeerReady) {
    ZLOG(lm::kError, "%s cannot request when status is %d", tag_.c_str(), status_);
    return kPeerNotReady;
  }
  queued_pieces_ += static_cast<uint64_t>(chunk_count) * piece_count;
  if (outstanding_chunks_.find(chunk_index) == outstanding_chunks_.end())
    outstanding_chunks_[chunk_index] = static_cast<uint16_t>(piece_count);
  return SendPieceRequest(chunk_index, chunk_count, piece_count, 1);
}

int DripPeer::DelayRequest(uint32_t chunk_index, uint32_t chunk_count, uint32_t delay_ms,
                           uint32_t piece_count) {
  if (status_ != kPeerReady) {
    ZLOG(lm::kError, "%s cannot request when status is %d", tag_.c_str(), status_);
    return kPeerNotReady;
  }
  batch_outstanding_ = true;
  for (uint32_t i = chunk_index; i < chunk_index + chunk_count; ++i) {
    if (outstanding_chunks_.find(i) == outstanding_chunks_.end())
      outstanding_chunks_[i] = static_cast<uint16_t>(piece_count);
  }
  queued_pieces_ += static_cast<uint64_t>(chunk_count) * piece_count;
  pending_.push_back({chunk_index, chunk_count, static_cast<uint16_t>(piece_count)});
  if (request_timer_.IsActive()) return 0;
  if (config_->peer_verbose_log) {
    ZLOG(lm::kDebug, "%s delay request time: %u rtt: %d, protocol: %d, cppc: %u, use cppc: %u, request index: %u, chunk count:%u, piece count: %u",
         tag_.c_str(), delay_ms, GetMinRtt(), transport_id_, peer_info_.cppc, use_cppc_, chunk_index,
         chunk_count, piece_count);
  }
  request_timer_.Start(delay_ms);
  return 0;
}

void DripPeer::OnRequestTimer() {
  for (const Pending& p : pending_) {
    int code = SendPieceRequest(p.chunk_index, p.chunk_count, p.piece_count, 1);
    if (code != 0) {
      OnError(code);
      return;
    }
  }
  pending_.clear();
  last_request_time_ = Now();
  const uint64_t period = static_cast<uint64_t>(std::max(config_->peer_rate_update_interval, 1));
  // Every peer samples on the same phase of the period: the peers of a task
  // then share one loop wake-up per period instead of one each. A sample
  // divides by the time it really covers, so a shorter first one is exact.
  if (!rate_timer_.IsActive()) rate_timer_.Start(period - Now() % period, period);
  if (window_start_ == 0) window_start_ = Now();
}

void DripPeer::CancelRequests() {
  pending_.clear();
  request_timer_.Stop();
  if (outstanding_chunks_.empty()) return;
  SampleRate();
  outstanding_chunks_.clear();
  queued_pieces_ = 0;
  window_start_ = 0;
  window_bytes_ = 0;
  rate_timer_.Stop();
}

void DripPeer::SampleRate() {
  const uint64_t now = Now();
  if (window_start_ == 0 || now == window_start_) return;
  const uint64_t elapsed = now - window_start_;
  const uint32_t rate = static_cast<uint32_t>(window_bytes_ * 1000 / elapsed);
  const size_t slot = samples_taken_ % rate_ring_.size();
  rate_ring_[slot] = rate;
  ++samples_taken_;
  const uint64_t f = static_cast<uint64_t>(std::max(config_->peer_rate_smooth_factor, 0));
  if (f != 0) {
    review_.average_rate = review_.average_rate == 0
                               ? rate
                               : static_cast<uint32_t>((f * review_.average_rate + (1000 - f) * rate) / 1000);
  }
  if (config_->peer_verbose_log) {
    ZLOG(lm::kDebug, "%s ReceiveBytes=%llu Time=%llu Rate=%llu AverageRate=%llu", tag_.c_str(),
         static_cast<unsigned long long>(window_bytes_), static_cast<unsigned long long>(elapsed),
         static_cast<unsigned long long>(rate), static_cast<unsigned long long>(GetAverageRate()));
  }
  window_start_ = now;
  window_bytes_ = 0;
  if (onRateCallback_) {
    uint64_t previous = 0;
    if (rate_ring_.size() >= 2 && samples_taken_ >= 2)
      previous = rate_ring_[(slot + rate_ring_.size() - 1) % rate_ring_.size()];
    onRateCallback_(rate, previous);
  }
}

int DripPeer::GetRtt() const {
  const int t = transport_ != nullptr ? transport_->GetRtt() : -1;
  if (t > 0) return t;
  if (handshake_cost_ != 0) return static_cast<int>(handshake_cost_);
  return t;
}

int DripPeer::GetMinRtt() const {
  if (transport_ == nullptr || (transport_id_ != kTransportZqp4 && transport_id_ != kTransportZqp6)) return -1;
  return static_cast<DripConnZQP*>(transport_)->GetMinRtt();
}

uint64_t DripPeer::GetAverageRate() const {
  if (config_->peer_rate_smooth_factor != 0) return review_.average_rate;
  uint64_t sum = 0, n = 0;
  for (uint64_t v : rate_ring_) {
    if (v == ~uint64_t{0}) continue;
    sum += v;
    ++n;
  }
  return n == 0 ? 0 : sum / n;
}

uint64_t DripPeer::GetLastRate() const {
  if (samples_taken_ == 0) return 0;
  return rate_ring_[(samples_taken_ - 1) % rate_ring_.size()];
}

uint64_t DripPeer::GetSampledTime() const {
  return static_cast<uint64_t>(samples_taken_) *
         static_cast<uint64_t>(std::max(config_->peer_rate_update_interval, 0));
}

void DripPeer::ResetReview() {
  review_.queued_pieces = static_cast<uint32_t>(queued_pieces_);
  review_.rate = -1;
  review_.state = -1;
  review_.loss = -1.0f;
  review_.rtt = -1;
  // Microseconds; only zqp transports measure a minimum RTT.
  if (transport_id_ == kTransportZqp4 || transport_id_ == kTransportZqp6) review_.rtt = GetMinRtt() * 1000;
}

void DripPeer::SetUseCppc(uint16_t value) {
  if (config_->peer_verbose_log) {
    ZLOG(lm::kDebug, value != 0 ? "%s set use cppc: %u, have cppc: %u" : "%s reset use cppc: %u, have cppc: %u",
         tag_.c_str(), value, peer_info_.cppc);
  }
  use_cppc_ = value;
}

}  // namespace zq
