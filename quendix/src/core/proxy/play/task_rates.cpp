#include "quendix/src/core/proxy/play/task_rates.h"

#include "quendix/src/core/proxy/snapshot.h"

namespace zq {

void TaskRates::Restart(uint64_t now_ms) {
  last_tick_ms_ = now_ms;
  tick_cdn_bytes_ = tick_cdn6_bytes_ = tick_peer_bytes_ = tick_sent_bytes_ = 0;
  cdn_speed_ = peer_speed_ = send_speed_ = 0;
}

void TaskRates::AddCdn(uint64_t bytes, bool ipv6) {
  tick_cdn_bytes_ += bytes;
  if (ipv6) tick_cdn6_bytes_ += bytes;
  unreported_cdn_bytes_ += bytes;
}

void TaskRates::AddPeer(uint64_t bytes) {
  tick_peer_bytes_ += bytes;
  unreported_peer_bytes_ += bytes;
}

void TaskRates::AddSent(uint64_t bytes) { tick_sent_bytes_ += bytes; }

void TaskRates::Tick(uint64_t now_ms, Snapshot* snapshot) {
  snapshot->down_cdn = unreported_cdn_bytes_;
  snapshot->down_peer = unreported_peer_bytes_;
  // The totals take every byte at every tick, as the snapshot does: a stop in
  // the millisecond of the last tick (a small file) must not leave its bytes
  // out of the stop's line, nor lose them when the next request restarts.
  total_cdn_bytes_ += unreported_cdn_bytes_;
  total_peer_bytes_ += unreported_peer_bytes_;
  unreported_cdn_bytes_ = unreported_peer_bytes_ = 0;
  if (now_ms != last_tick_ms_) {
    // A clock that went back counts as one millisecond.
    const double dt = now_ms > last_tick_ms_ ? static_cast<double>(now_ms - last_tick_ms_) : 1.0;
    cdn_speed_ = static_cast<double>(tick_cdn_bytes_) * 1000.0 / dt;
    peer_speed_ = static_cast<double>(tick_peer_bytes_) * 1000.0 / dt;
    send_speed_ = static_cast<double>(tick_sent_bytes_) * 1000.0 / dt;
    tick_cdn_bytes_ = tick_cdn6_bytes_ = tick_peer_bytes_ = tick_sent_bytes_ = 0;
    last_tick_ms_ = now_ms;
  }
  snapshot->down_cdn_speed = cdn_speed_;
  snapshot->down_peer_speed = peer_speed_;
}

}  // namespace zq
