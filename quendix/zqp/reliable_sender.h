// The reliable sender, apart from its timers and socket: messages cut into
// chunks, gated by the peer's flow window, the congestion window and the
// pacer, released by DataAcks, and sent again when TSN, RACK or the probe
// timeout finds them lost. Fed the time in µs; it reports the next moment
// it needs to run (`NextDeadline`), and a shell arms one timer for it.
// Loop thread only.
#ifndef QUENDIX_ZQP_RELIABLE_SENDER_H_
#define QUENDIX_ZQP_RELIABLE_SENDER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "quendix/zqp/bbr.h"
#include "quendix/zqp/loss_detection.h"
#include "quendix/zqp/pacer.h"
#include "quendix/zqp/snd_buffer.h"

namespace zqp {

class Random;
struct RttStats;

struct SenderSettings {
  uint64_t max_payload = 1337;
  uint64_t flow_snd_buf = 262144;
  uint64_t write_again = 75;  // percent of flow_snd_buf below which Writable follows
  uint64_t pace_burst = 10;   // packets
  uint64_t max_rate = UINT64_MAX;
  uint64_t pace_itv_us = 1000;
  uint64_t init_pto_ms = 200;
  uint64_t max_pto_ms = 4000;
  uint64_t dack_to_ms = 5;
  uint64_t granularity_ms = 1;
  int32_t pkt_reorder_thresh = 3;
  CcSettings cc;
  // From the transport's configuration.
  static SenderSettings FromConfig();
};

class ReliableSender {
 public:
  static constexpr uint64_t kNever = UINT64_MAX;
  // Puts one chunk on the wire as a Data payload; negative on failure.
  using Transmitter = std::function<int(Chunk&)>;
  // The steady clock in µs, read before each pacer decision.
  using Clock = std::function<uint64_t()>;

  // `rtt` belongs to the session and outlives the sender; `random` picks the
  // ProbeBw start phase.
  ReliableSender(const SenderSettings& s, Random& random, RttStats* rtt, std::string name,
                 Transmitter transmit, uint64_t now_us);

  // 0 when the whole message was taken; -518 for null, empty or larger than
  // the send buffer can ever hold; -523 when the send buffer is full for now
  // (Writable follows); -529 when a chunk could not be made.
  int Write(const void* data, size_t size, uint64_t now_us);
  // One DataAck; 0 (also when it acknowledged nothing new).
  int OnAck(const proto::PayloadDataAck& ack, uint64_t now_us);
  // Runs whatever is due at now: RACK, probe timeout, sending. A due probe
  // timeout fires on the run after the one that found it due, unless a
  // DataAck moved it in between.
  void OnTimer(uint64_t now_us);
  // The earliest moment OnTimer has work; kNever when idle.
  uint64_t NextDeadline() const;
  // True once after the send buffer drained below the Writable mark.
  bool TakeWritable();
  int Option(int id, int value);
  // Without a clock the time of the last event stands for now.
  void set_clock(Clock clock) { clock_ = std::move(clock); }
  // For tests that compare pacing with and without carried credit.
  void set_pacer_credit_cap(uint64_t bytes) { pacer_.SetCreditCap(bytes); }

  const CcState& cc() const { return cc_->state(); }
  const cc::BBRv1& bbr() const { return *cc_; }
  const Pacer& pacer() const { return pacer_; }
  const loss::Pto& pto() const { return pto_; }
  size_t in_flight() const { return in_flight_.size(); }
  size_t lost_queued() const { return lost_.size(); }
  size_t unsent() const { return snd_buf_.size(); }
  uint32_t peer_flow_limit() const { return peer_flow_; }
  bool write_blocked() const { return write_blocked_; }
  uint64_t send_due() const { return send_due_; }
  uint64_t pto_due() const { return pto_due_; }
  uint64_t rack_due() const { return rack_due_; }
  // Why sending stopped last: 0 nothing pending, 1 flow window, 2 cwnd,
  // 3 pacer, 4 transmit failure; for benchmarks and tests.
  int last_block() const { return last_block_; }
  uint64_t blocked_by_flow() const { return blocked_by_flow_; }
  uint64_t blocked_by_cwnd() const { return blocked_by_cwnd_; }
  uint64_t blocked_by_sndbuf() const { return blocked_by_sndbuf_; }
  // Send-timer runs that found every written byte sent while the writer
  // waited for room: the send buffer, not the controller, held it back.
  uint64_t starved_by_sndbuf() const { return starved_by_sndbuf_; }
  uint64_t blocked_by_pacer() const { return blocked_by_pacer_; }
  uint64_t probe_timeouts() const { return probe_timeouts_; }
  // What held the sender back, as time: for each limit the µs spent in it
  // (measured between the sender's own events).
  enum Limit {
    kLimitNone = 0,     // sending, or nothing written (the application)
    kLimitRcvBuf = 1,   // the peer's flow window
    kLimitWindow = 2,   // the congestion window
    kLimitPacer = 3,
    kLimitSndBuf = 4,   // all written bytes sent while the writer waits for room
    kLimitSocket = 5,   // a send failed
    kLimitCount = 6,
  };
  uint64_t limited_us(Limit l) const { return limited_us_[l]; }
  static const char* LimitName(Limit l);
  uint64_t recoveries() const { return recoveries_; }

  // Exposed for table tests of the detectors.
  void DetectLossByTsn();
  void DetectLossByRack(uint64_t now_us);
  void OnProbeTimeout();

 private:
  bool CanSend(Chunk& c);
  int Transmit(const std::shared_ptr<Chunk>& c);
  bool SendNew();
  bool RetransmitLost();
  void OnSendTimer();
  void StartSendTimer(uint64_t delay_us);
  void ArmPto();
  void MarkLost(const std::shared_ptr<Chunk>& c);
  void EnterRecovery();
  void EnterLoss();
  void EnterOpen();
  void SetCaState(uint32_t ca);
  void OnAcked(RateSample* rs, const proto::PayloadDataAck& ack, const std::shared_ptr<Chunk>& c);
  void UpdatePacer();
  // Books the time since the last event to the limit that held until now.
  void AccountLimit(uint64_t now_us);

  SenderSettings settings_;
  RttStats* rtt_;  // owned by the session
  std::string name_;
  Transmitter transmit_;
  Clock clock_;
  Pacer pacer_;
  SndBuffer snd_buf_;
  std::unique_ptr<cc::BBRv1> cc_;
  loss::Pto pto_;
  loss::Rack rack_;
  std::map<uint32_t, std::shared_ptr<Chunk>> in_flight_;  // seq order
  std::map<uint32_t, std::weak_ptr<Chunk>> lost_;         // waiting to be sent again
  bool write_blocked_ = false;
  bool writable_ = false;
  uint64_t now_ = 0;        // cached; refreshed per DataAck and per pacer decision
  uint32_t peer_flow_ = 0;  // highest seq the peer allows; 0 = no DataAck yet
  uint64_t send_due_ = kNever;
  uint64_t pto_due_ = kNever;
  uint64_t pto_checked_ = kNever;  // the due probe timeout one run has seen
  uint64_t rack_due_ = kNever;
  int last_block_ = 0;
  uint64_t blocked_by_flow_ = 0;
  uint64_t blocked_by_cwnd_ = 0;
  uint64_t blocked_by_sndbuf_ = 0;  // writes refused with -523
  uint64_t starved_by_sndbuf_ = 0;
  uint64_t blocked_by_pacer_ = 0;
  uint64_t probe_timeouts_ = 0;
  uint64_t recoveries_ = 0;
  uint64_t limited_us_[kLimitCount] = {};
  Limit limit_ = kLimitNone;
  uint64_t limit_since_ = 0;
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_RELIABLE_SENDER_H_
