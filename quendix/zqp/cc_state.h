// The reliable sender's byte accounting (outstanding, lost, resent,
// delivered), its congestion window and pacing rate, and the delivery-rate
// estimation that turns each DataAck into a RateSample. Byte counters are
// 64-bit: one connection may carry more than 4 GiB. Pure: times are µs
// arguments.
#ifndef QUENDIX_ZQP_CC_STATE_H_
#define QUENDIX_ZQP_CC_STATE_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace zqp {

struct Chunk;

enum CaState : uint32_t { kCaOpen = 0, kCaRecovery = 1, kCaLoss = 2 };

struct RateSample {
  bool is_app_limited = false;
  uint64_t delivered = 0;  // bytes delivered over the interval
  uint32_t seq = 0;        // chunk that set the sample
  uint64_t prior_delivered = 0;
  uint64_t rtt = 0;  // µs
  uint64_t interval = 0;
  uint64_t rate = 0;  // bytes per second
  uint64_t prior_mstamp = 0;
  uint64_t snd_elapse = 0;
  uint64_t ack_elapse = 0;
  uint64_t newly_acked = 0;
  uint64_t newly_lost = 0;
  uint64_t prior_in_flight = 0;
  std::string Describe() const;
};

struct CcSettings {
  uint64_t mss = 1337;
  uint64_t init_wnd = 10;  // packets
  uint64_t min_wnd = 4;    // packets
  uint64_t min_rate = 153600;
  uint32_t cong_wnd_mode = 1;
};

class CcState {
 public:
  explicit CcState(const CcSettings& s = CcSettings());

  uint64_t Pipe() const { return once_out + rtx_out - lost_out; }
  uint64_t Unacked() const { return write_bytes - snd_una; }
  bool CanSend(uint64_t size, uint64_t offset) const;
  bool WindowFull(uint64_t offset, uint64_t size) const {
    return offset + size + mss > snd_una + cwnd;
  }
  void CheckAppLimited();
  // The chunk's send_time is already set.
  void OnSent(Chunk* c);
  void OnLost(Chunk* c);
  void OnDelivered(const Chunk& c, RateSample* rs);
  // `delay` is the peer's word; arithmetic with it saturates.
  void GenerateRate(uint64_t now_us, uint64_t delay_us, RateSample* rs);
  void SetCwnd(uint64_t v) { cwnd = v > min_cwnd ? v : min_cwnd; }
  void SetRate(uint64_t v) { rate = v > min_rate ? v : min_rate; }
  void SetInitWnd(uint64_t packets);
  std::string Describe() const;

  uint64_t app_limited = 0;
  uint64_t delivered = 0;
  uint64_t delivered_mstamp = 0;
  uint64_t first_tx_mstamp = 0;
  uint64_t once_out = 0;
  uint64_t rtx_out = 0;
  uint64_t lost_out = 0;
  uint64_t rtx = 0;
  uint64_t lost = 0;
  uint64_t write_bytes = 0;
  uint64_t snd_nxt = 0;
  uint64_t snd_una = 0;
  uint64_t high_seq = 0;
  uint32_t tsn = 0;
  uint32_t max_rcv_tsn = 0;
  uint32_t cong_wnd_mode = 1;
  uint32_t ca = kCaOpen;
  uint64_t rate = 0;
  uint64_t mss = 1337;
  uint64_t cwnd = 0;
  uint64_t init_cwnd = 0;
  uint64_t min_cwnd = 0;
  uint64_t ssthresh = UINT64_MAX;
  uint64_t min_rate = 153600;
  uint32_t last_contiguous_seq = 0;
  std::map<uint32_t, uint64_t> delivered_map;  // acknowledged past a gap
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_CC_STATE_H_
