// The reliable receiver, apart from its timers and socket: Data payloads
// into the RcvBuffer, and the DataAck schedule (now, or after the ack delay
// counted from the first unacknowledged packet). Fed the time in µs.
// Loop thread only.
#ifndef QUENDIX_ZQP_RELIABLE_RECEIVER_H_
#define QUENDIX_ZQP_RELIABLE_RECEIVER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "quendix/zqp/payload.h"
#include "quendix/zqp/rcv_buffer.h"

namespace zqp {

struct ReceiverSettings {
  uint8_t ack_mode = 0;  // 0 on demand, 1 every packet at once, 2 always delayed
  uint64_t ack_delay_ms = 5;
  uint32_t window = 512;  // packets
  bool read_unordered = false;
  // A DataAck fits one packet: this many payload bytes at most.
  size_t max_ack_bytes = 1024;
  static ReceiverSettings FromConfig();
};

class ReliableReceiver {
 public:
  static constexpr uint64_t kNever = UINT64_MAX;
  explicit ReliableReceiver(const ReceiverSettings& s)
      : ack_mode_(s.ack_mode),
        ack_delay_ms_(s.ack_delay_ms),
        max_ack_bytes_(s.max_ack_bytes),
        buffer_(s.window, s.read_unordered) {}

  // Takes one decoded Data payload and schedules its acknowledgement.
  void OnData(std::unique_ptr<proto::PayloadData> p, uint64_t now_us);
  // When the next DataAck is due; kNever when none is pending.
  uint64_t ack_due() const { return ack_due_; }
  // Fills the DataAck now due and clears the schedule. With many holes the
  // ranges that fit one packet are sent, lowest first.
  void BuildAck(uint64_t now_us, proto::PayloadDataAck* ack);
  int Read(void* buffer, size_t size) { return buffer_.Read(buffer, size); }
  int Option(int id, int value);

  const RcvBuffer& buffer() const { return buffer_; }
  uint8_t ack_mode() const { return ack_mode_; }
  uint64_t ack_delay_ms() const { return ack_delay_ms_; }

 private:
  void AckNow(uint64_t now_us) { ack_due_ = std::min(ack_due_, now_us); }
  void AckLater(uint64_t now_us) {
    if (ack_due_ == kNever) ack_due_ = now_us + ack_delay_ms_ * 1000;
  }

  uint8_t ack_mode_;
  uint64_t ack_delay_ms_;
  size_t max_ack_bytes_;
  uint64_t ack_due_ = kNever;
  RcvBuffer buffer_;
  uint8_t latest_flags_ = 0;
  uint32_t latest_seq_ = 0;
  uint64_t latest_time_ = 0;
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_RELIABLE_RECEIVER_H_
