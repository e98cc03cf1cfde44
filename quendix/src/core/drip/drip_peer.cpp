/*
 * Sends chunk requests to one seed and measures how fast it answers. Requests go out at once or
 * join a batch that one timer sends. Arriving pieces count down a per-chunk map, and when a batch
 * empties that map, a last rate sample is taken and the window closes. Bytes gather in the window,
 * which a repeating timer turns into rates kept in a ring and, if configured, a smoothed average.
 * A window start of 0 means no window is open, and sampling then does nothing.
 */
#include "quendix/src/core/drip/drip_peer.h"

#include <algorithm>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/swarm/drip_conn_zqp.h"
#include "quendix/zqp/connection.h"

namespace zq {
namespace {

// Builds the link's environment. The lambdas capture copies rather than env itself, because env
// ends with the peer's constructor while a transport may be made much later.
SeedLinkEnv LinkEnv(const DripPeerEnv& env) {
  SeedLinkEnv e;
  e.base = env.base;
  e.device_id = env.device_id;
  e.nat6_type = env.nat6_type;
  e.use_cppc_count = env.use_cppc_count;
  e.now_ms = env.now_ms;
  e.draw_0_32767 = env.draw_0_32767;
  ZQPManager* manager = env.zqp_manager;
  std::function<bool()> ready_now = env.zqp_ready_now;
  const bool ready = env.zqp_ready;
  // The live check, when set, overrides the stored flag: zqp_ready false with zqp_ready_now() true
  // still counts as usable.
  auto usable = [manager, ready_now, ready] { return manager != nullptr && (ready_now ? ready_now() : ready); };
  e.zqp_available = usable();
  // zqp is checked again when a zqp transport is about to be made.
  e.make_zqp = [manager, usable](zqp::ConnectParams&& params, bool ipv4, const std::string& tag) -> DripConn* {
    if (!usable()) return nullptr;
    return new DripConnZQP(manager, std::move(params), ipv4, tag);
  };
  // The cast is unchecked, so this must be given only connections that make_zqp created.
  e.zqp_min_rtt = [](DripConn* c) { return static_cast<DripConnZQP*>(c)->GetMinRtt(); };
  return e;
}

}  // namespace

// The base is built before config_, so config is copied for the link first and moved only
// afterwards.
DripPeer::DripPeer(DripPeerEnv env, std::shared_ptr<DripConfig> config, DripPeerInfo info, FileInfo file,
                   std::string tag, uint8_t version)
    : SeedLink(this, LinkEnv(env), config, std::move(info), std::move(file), tag, version),
      config_(std::move(config)) {
  request_timer_.Init(env.base, [this] { OnRequestTimer(); });
  rate_timer_.Init(env.base, [this] { SampleRate(); });
  // At least one slot, since SampleRate takes a modulo by the ring size. All-ones marks an unused
  // slot; a 0 would be averaged in as a real rate.
  int32_t slots = config_->peer_rate_sample_count > 0 ? config_->peer_rate_sample_count : 1;
  rate_ring_.assign(static_cast<size_t>(slots), ~uint64_t{0});
}

DripPeer::~DripPeer() = default;

int DripPeer::OnSeedReady() { return onReadyCallback_ ? onReadyCallback_() : 0; }

void DripPeer::OnSeedCloseMessage() {
  if (quick_request()) CancelRequests();
}

// The callback comes last because the owner may delete the peer in it.
void DripPeer::OnSeedClosed(int code, int old_status) {
  batch_outstanding_ = false;
  request_timer_.Stop();
  rate_timer_.Stop();
  if (onCloseCallback_) onCloseCallback_(code, old_status);
}

// The counters are updated before the owner's callback, so it sees them with this piece included.
// If it answers nonzero, the peer may be gone, and no member is touched again.
int DripPeer::OnSeedPiece(const fcp::MessagePieceResponse& r, uint64_t /*now*/) {
  highest_chunk_ = std::max(highest_chunk_, r.ChunkIndex);
  received_bytes_ += r.PieceLength;
  window_bytes_ += r.PieceLength;
  // Late pieces can arrive after CancelRequests has zeroed the counter; without the guard it would
  // wrap.
  if (queued_pieces_ > 0) --queued_pieces_;
  auto it = outstanding_chunks_.find(r.ChunkIndex);
  if (it != outstanding_chunks_.end() && --it->second == 0) outstanding_chunks_.erase(it);
  LogPiece(r);
  const DripResponse resp = ToResponse(r);
  if (onPieceCallback_ && onPieceCallback_(resp) != 0) return -1;
  // Only DelayRequest sets the flag. The sample must precede the resets, as SampleRate ignores a
  // closed window. Closing it keeps the idle time before the next batch out of the rate.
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

// Chunks count as outstanding from here on, before anything is sent. Only the first call arms the
// timer: after one with 20 ms, a second with 50 ms joins the batch and leaves at the first one's
// time.
int DripPeer::DelayRequest(uint32_t chunk_index, uint32_t chunk_count, uint32_t delay_ms, uint32_t piece_count) {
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
  // A whole period before the first sample: a window of a few milliseconds
  // would rate the peer on one piece's timing.
  if (!rate_timer_.IsActive()) rate_timer_.Start(period, period);
  // A window still open from an earlier batch goes on, so its bytes stay matched to their time.
  if (window_start_ == 0) window_start_ = Now();
}

void DripPeer::CancelRequests() {
  pending_.clear();
  request_timer_.Stop();
  if (outstanding_chunks_.empty()) return;
  // Sampled before clearing, so bytes already received still count towards the rate.
  SampleRate();
  outstanding_chunks_.clear();
  queued_pieces_ = 0;
  window_start_ = 0;
  window_bytes_ = 0;
  rate_timer_.Stop();
}

// Closes the current window into one rate in bytes per second: 50000 bytes in 200 ms give 250000.
// With no time elapsed it returns, which avoids dividing by zero.
void DripPeer::SampleRate() {
  const uint64_t now = Now();
  if (window_start_ == 0 || now == window_start_) return;
  const uint64_t elapsed = now - window_start_;
  const uint32_t rate = static_cast<uint32_t>(window_bytes_ * 1000 / elapsed);
  const size_t slot = samples_taken_ % rate_ring_.size();
  rate_ring_[slot] = rate;
  ++samples_taken_;
  // The factor is the old average's weight in thousandths. With 800, an average of 1000 and a new
  // rate of 2000, the result is 1200. The first sample is taken as it is.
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
  const int t = TransportRtt();
  if (t > 0) return t;
  if (handshake_cost_ != 0) return static_cast<int>(handshake_cost_);
  return t;
}

// Without smoothing, this is the mean of the filled slots: 100 and 300 in a ring of five give 200.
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

// Nominal time: each sample counts as a full interval, even one cut short by the end of a batch.
uint64_t DripPeer::GetSampledTime() const {
  return static_cast<uint64_t>(samples_taken_) * static_cast<uint64_t>(std::max(config_->peer_rate_update_interval, 0));
}

// The average rate is left alone, so the peer's speed history survives the reset; -1 marks a value
// as unknown.
void DripPeer::ResetReview() {
  review_.queued_pieces = static_cast<uint32_t>(queued_pieces_);
  review_.rate = -1;
  review_.state = -1;
  review_.loss = -1.0f;
  review_.rtt = -1;
  // Microseconds; only zqp transports measure a minimum RTT.
  if (is_zqp()) review_.rtt = GetMinRtt() * 1000;
}

void DripPeer::SetUseCppc(uint16_t value) {
  if (config_->peer_verbose_log) {
    ZLOG(lm::kDebug, value != 0 ? "%s set use cppc: %u, have cppc: %u" : "%s reset use cppc: %u, have cppc: %u",
         tag_.c_str(), value, peer_info_.cppc);
  }
  use_cppc_ = value;
}

}  // namespace zq
