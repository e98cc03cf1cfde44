// The FullReliable io mode of a session: the thin shells that run the
// reliable sender and receiver on the loop. Each arms one timer for the
// moment its core next needs to run and raises Readable and Writable a loop
// turn later, so an application callback never runs inside the core.
//
// What an application sees through zqp::Connection in this mode:
//  - Write(data, size) takes one whole message (1 byte up to FlowSndBuf,
//    256 KiB by default) or nothing: 0 on success; -523 when the send
//    buffer is full for now: wait for signal Writable (raised once the
//    unacknowledged bytes fall to WriteAgain % of FlowSndBuf) and write
//    again; -518 for an empty message or one larger than FlowSndBuf.
//  - Messages arrive whole and in order. On signal Readable call
//    Read(buffer, size) until it returns -522: each call returns one message
//    and its size; -518 means the buffer is too small for the next message
//    (it stays queued; 256 KiB always suffices with the default FlowSndBuf).
//    With ReadUnordered on, complete messages held behind a gap are handed
//    out too.
//  - The peer may send FlowRcvBuf packets (about 1337 bytes each) past the
//    oldest message not yet read: a reader that stops reading stops the
//    writer, so read on every Readable.
//  - Options 100-102 tune the sender (initial window, window mode, maximum
//    rate in bytes/s), 150-152 the receiver (window, ack mode, ack delay).
//  - The first message may ride in the IHello (ConnectParams::message); the
//    peer reads it exactly once as the first message.
// Loop thread only.
#ifndef QUENDIX_ZQP_SESSION_FULL_H_
#define QUENDIX_ZQP_SESSION_FULL_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/zqp/reliable_receiver.h"
#include "quendix/zqp/reliable_sender.h"
#include "quendix/zqp/session.h"
#include "quendix/zqp/us_timer.h"

namespace zqp {

// µs of the steady clock: the time base of the reliable cores.
uint64_t SteadyUs();

class SessionSndFull : public SessionSndBase {
 public:
  explicit SessionSndFull(Session* s);
  ~SessionSndFull() override;

  // SessionSndBase
  int Write(const void* data, size_t size) override;
  int OnPacket(const PacketMeta& meta, const proto::Header& header) override;
  int Option(int id, int value) override;
  void GetStats(ConnectionStats* stats) override;

  const ReliableSender& core() const { return *core_; }

 private:
  void OnTimer();
  // Arms the timer for the core's next deadline and raises Writable when
  // due; -501 when a timer fails.
  int Rearm();

  Session* session_;  // owns this sender and outlives it
  std::unique_ptr<ReliableSender> core_;
  UsTimer timer_;
  uint64_t armed_due_ = ReliableSender::kNever;  // what timer_ is armed for
  zq::EventTimer writable_;
};

class SessionRcvFull : public SessionRcvBase {
 public:
  explicit SessionRcvFull(Session* s);
  ~SessionRcvFull() override;

  // SessionRcvBase
  int Read(void* buffer, size_t size) override;
  int OnPacket(const PacketMeta& meta, const proto::Header& header) override;
  int Option(int id, int value) override;

  const ReliableReceiver& core() const { return core_; }

 private:
  void SendAck();
  int RearmAck();

  Session* session_;  // owns this receiver and outlives it
  ReliableReceiver core_;
  proto::PayloadDataAck ack_;  // reused: its ranges keep their capacity
  UsTimer ack_timer_;
  uint64_t armed_ack_due_ = ReliableReceiver::kNever;
  zq::EventTimer readable_;
  bool readable_pending_ = false;
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_SESSION_FULL_H_
