#ifndef QUENDIX_SRC_CORE_PROXY_PLAY_TASK_RATES_H_
#define QUENDIX_SRC_CORE_PROXY_PLAY_TASK_RATES_H_

#include <cstdint>

namespace zq {

struct Snapshot;

// The per-second figures of a play task: bytes from the CDN and from peers
// and bytes sent to the player since the last tick, the speeds of the last
// tick and the running totals. The task's rate timer calls Tick with the
// time of each tick (and once more when a request stops); everything else
// only counts. No clock of its own.
class TaskRates {
 public:
  // Starts counting afresh at now_ms (the start of a request); totals stay.
  void Restart(uint64_t now_ms);
  void AddCdn(uint64_t bytes, bool ipv6);
  void AddPeer(uint64_t bytes);
  void AddSent(uint64_t bytes);

  // Closes the tick at now_ms and writes the bytes not yet handed to a
  // snapshot and the speeds into snapshot; the totals take those bytes. A
  // tick at the previous tick's time keeps the previous speeds and carries
  // its bytes over to the next speed.
  void Tick(uint64_t now_ms, Snapshot* snapshot);

  double cdn_speed() const { return cdn_speed_; }    // bytes per second
  double peer_speed() const { return peer_speed_; }  // bytes per second
  double send_speed() const { return send_speed_; }  // bytes per second
  uint64_t total_cdn_bytes() const { return total_cdn_bytes_; }
  uint64_t total_peer_bytes() const { return total_peer_bytes_; }

 private:
  uint64_t tick_cdn_bytes_ = 0;
  uint64_t tick_cdn6_bytes_ = 0;
  uint64_t tick_peer_bytes_ = 0;
  uint64_t tick_sent_bytes_ = 0;
  // Counted apart from the tick counters: a tick at an unchanged time keeps
  // those, and the snapshot store and the totals add what they are given.
  uint64_t unreported_cdn_bytes_ = 0;
  uint64_t unreported_peer_bytes_ = 0;
  uint64_t total_cdn_bytes_ = 0;
  uint64_t total_peer_bytes_ = 0;
  double cdn_speed_ = 0;
  double peer_speed_ = 0;
  double send_speed_ = 0;
  uint64_t last_tick_ms_ = 0;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_PLAY_TASK_RATES_H_
