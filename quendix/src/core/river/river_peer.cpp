/*
 * Keeps the task's books on one seed link: what was asked, what is still in flight and how fast
 * pieces come in. Request records and queues, and request_timer_ later sends the queue; Replenish
 * records and sends at once. An arriving piece is taken off the books and fed to bwe_ in
 * OnSeedPiece before the task's callback sees it. Once retired_ is set, link events no longer
 * reach the task's callbacks.
 */
#include "quendix/src/core/river/river_peer.h"

#include <algorithm>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/river_config.h"

namespace zq {
namespace {

BandwidthEstimator::Window PeerWindow(const RiverConfig& c) {
  BandwidthEstimator::Window w;
  // Negative settings count as 0; cast directly, -1 would become 4294967295.
  w.min_elements = static_cast<uint32_t>(std::max(c.bwe_peer_min_elements, 0));
  w.max_window_ms = static_cast<uint32_t>(std::max(c.bwe_peer_max_window_duration_ms, 0));
  w.min_window_ms = static_cast<uint32_t>(std::max(c.bwe_peer_min_window_duration_ms, 0));
  return w;
}

SeedLinkEnv LinkEnv(const RiverPeerEnv& env) {
  SeedLinkEnv e;
  e.base = env.base;
  e.device_id = env.device_id;
  e.nat6_type = env.nat6_type;
  e.use_cppc_count = env.use_cppc_count;
  e.zqp_available = env.has_zqp_manager && static_cast<bool>(env.make_zqp);
  if (e.zqp_available) e.make_zqp = env.make_zqp;
  e.zqp_min_rtt = env.zqp_min_rtt;
  e.now_ms = env.now_ms;
  e.draw_0_32767 = env.draw;
  // An interval of 0 would ping without pause: no Ping at all then.
  e.ping_once_at_zero_interval = false;
  return e;
}

}  // namespace

// The base is built first and gets config before it is moved into config_. bwe_ is declared after
// config_, so dereferencing config_ for its window is valid.
RiverPeer::RiverPeer(RiverPeerEnv env, std::shared_ptr<RiverConfig> config, DripPeerInfo info, FileInfo file,
                     const std::string& task_tag, uint8_t version)
    : SeedLink(this, LinkEnv(env), config, std::move(info), std::move(file), task_tag, version),
      config_(std::move(config)),
      bwe_(config_, PeerWindow(*config_)) {
  bwe_.tag = tag_;
  request_timer_.Init(env.base, [this] { OnRequestTimer(); });
}

RiverPeer::~RiverPeer() { request_timer_.Stop(); }

int RiverPeer::OnSeedReady() {
  if (retired_) return -1;
  return onReadyCallback_ ? onReadyCallback_() : 0;
}

void RiverPeer::OnSeedClosed(int code, int old_status) {
  requests_outstanding_ = false;
  request_timer_.Stop();
  if (!retired_ && onCloseCallback_) onCloseCallback_(code, old_status);
}

int RiverPeer::OnSeedPiece(const fcp::MessagePieceResponse& r, uint64_t now) {
  max_chunk_received_ = std::max(max_chunk_received_, r.ChunkIndex);
  bytes_received_ += r.PieceLength;
  // ClearRequests zeroes this count while pieces may still be on their way; without the check a
  // late one would wrap the unsigned value.
  if (inflight_pieces_ > 0) --inflight_pieces_;
  auto it = requested_chunks_.find(r.ChunkIndex);
  if (it != requested_chunks_.end() && --it->second == 0) requested_chunks_.erase(it);
  LogPiece(r);
  bwe_.Update(r.PieceLength, now);
  const DripResponse resp = ToResponse(r);
  // A retired peer still counts the piece above, but the task's callback is skipped.
  if (retired_) return -1;
  if (onPieceCallback_ && onPieceCallback_(resp) != 0) return -1;
  // Checked after the callback, so requests the task adds while handling this piece keep the flag
  // set.
  if (requests_outstanding_ && requested_chunks_.empty()) {
    if (config_->peer_verbose_log) ZLOG(lm::kDebug, "%s all requests has received responses.", tag_.c_str());
    inflight_pieces_ = 0;
    requests_outstanding_ = false;
  }
  return 0;
}

// Books the whole range now and leaves the sending to the timer. Start 10, count 3, pieces 1 adds
// 3 to inflight_pieces_, enters chunks 10, 11 and 12 and raises max_chunk_requested_ to at least
// 12.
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
  // With start 0 and count 0 the last index would wrap to 4294967295.
  if (count > 0) max_chunk_requested_ = std::max(max_chunk_requested_, start + count - 1);
  pending_.push_back({start, count, static_cast<uint16_t>(pieces)});
  // The delay that started the timer holds for the whole queue: a later call joins that batch and
  // its own delay_ms is ignored.
  if (request_timer_.IsActive()) return 0;
  if (config_->peer_verbose_log) {
    ZLOG(lm::kDebug, "%s delay request time: %u rtt: %d, cppc: %u, use cppc: %u, request index: %u, chunk count:%u, piece count: %u",
         tag_.c_str(), delay_ms, GetMinRtt(), peer_info_.cppc, use_cppc_, start, count, pieces);
  }
  request_timer_.Start(delay_ms);
  return 0;
}

void RiverPeer::OnRequestTimer() {
  // Sending may end in OnError, which closes and may delete us: take the
  // list first and stop at the first failure.
  std::vector<Pending> batch;
  batch.swap(pending_);
  for (const Pending& p : batch) {
    const int code = SendPieceRequest(p.start, p.count, p.pieces, 1);
    if (code != 0) {
      OnError(code);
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
  Halt();
  request_timer_.Stop();
}

// Forgets what is still owed but leaves requested_pieces_total_ and max_chunk_requested_ as they
// are.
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

uint64_t RiverPeer::GetRecvSpeed() const { return static_cast<uint64_t>(bwe_.Rate()) * 1024; }

uint64_t RiverPeer::GetRequestDuration() const {
  return first_request_time() == 0 ? 0 : Now() - first_request_time();
}

uint64_t RiverPeer::ConnectFailureFlags() const {
  uint64_t flags = 0;
  // Each failure slot owns one byte and sets its lowest bit: failures in slots 0 and 2 give
  // 0x10001. The 1 must be 64 bits wide because slot 7 shifts by 56.
  for (int i = 0; i < 8; ++i) {
    if (connect_failures_[i] != 0) flags |= uint64_t{1} << (8 * i);
  }
  return flags;
}

}  // namespace zq
