/*
 * Each Data payload goes through OnData into the buffer and sets ack_due_, at once or after the
 * delay; BuildAck then turns the buffer's state into one ack and clears the schedule. The latest_
 * fields describe the last arrival, whatever the buffer did with it, so the ack names the exact
 * transmission the sender can time.
 */
#include "quendix/zqp/reliable_receiver.h"

#include "quendix/zqp/config.h"
#include "quendix/zqp/connection.h"
#include "quendix/zqp/packet.h"
#include "quendix/zqp/result.h"
#include "quendix/zqp/wire.h"

namespace zqp {

ReceiverSettings ReceiverSettings::FromConfig() {
  const Config& c = Config::Instance();
  ReceiverSettings s;
  s.ack_mode = c.GetAckMode();
  s.ack_delay_ms = c.GetDAckTO();
  s.window = static_cast<uint32_t>(c.GetFlowRcvBuf());
  s.read_unordered = c.GetReadUnordered();
  // The packet less its header and the largest padding.
  uint64_t pad = c.GetMaxPadLen();
  uint64_t room = Config::kPacketSize - proto::kHeaderSize;
  // Compared against pad + 64 before subtracting, so a large pad cannot wrap the unsigned
  // difference; the limit never falls below 64 bytes.
  s.max_ack_bytes = static_cast<size_t>(room > pad + 64 ? room - pad : 64);
  return s;
}

void ReliableReceiver::OnData(std::unique_ptr<proto::PayloadData> p, uint64_t now_us) {
  uint8_t flags = p->flags;
  latest_flags_ = flags;
  latest_seq_ = p->seq;
  latest_time_ = now_us;
  bool in_order = buffer_.Insert(std::move(p));
  if (ack_mode_ == 1) {
    AckNow(now_us);
  } else if (ack_mode_ == 2) {
    AckLater(now_us);
  } else if ((flags & 4) || (flags >> 4) != 0 || !in_order) {
    // The sender asked for it (the bit of value 4), the payload is a retransmission (a count in
    // the high four bits), or the seq was not the next one. This pulls an already delayed ack
    // forward.
    AckNow(now_us);
  } else {
    AckLater(now_us);
  }
}

void ReliableReceiver::BuildAck(uint64_t now_us, proto::PayloadDataAck* ack) {
  ack_due_ = kNever;
  ack->flags = latest_flags_;
  ack->latest = latest_seq_;
  // The time the ack was held back, which the sender subtracts from its round trip.
  ack->delay = now_us > latest_time_ ? now_us - latest_time_ : 0;
  ack->cum = buffer_.Cum();
  ack->flow_ctr = buffer_.Flow();
  ack->ranges = proto::PayloadDataAck::BuildRanges(buffer_.Selective());
  // Drop the highest ranges until the ack fits one packet; the sender learns
  // of them from a later ack. Sized, not encoded: the ack is encoded once,
  // into the socket's buffer.
  size_t size = proto::VarintSize(ack->delay) + proto::VarintSize(ack->latest) + 1 +
                proto::VarintSize(ack->flow_ctr) + proto::VarintSize(ack->cum);
  size_t ranges_size = 0, fit = 0;
  for (size_t i = 0; i < ack->ranges.size(); ++i) {
    const proto::AckRange& r = ack->ranges[i];
    // Range starts are sized relative to cum: with cum 100, a range from 105 costs the varint of
    // 5.
    ranges_size += proto::VarintSize(static_cast<uint32_t>(r.first - ack->cum)) +
                   proto::VarintSize(r.count);
    if (size + proto::VarintSize(i + 1) + ranges_size > max_ack_bytes_) break;
    fit = i + 1;
  }
  ack->ranges.resize(fit);
}

int ReliableReceiver::Option(int id, int value) {
  switch (id) {
    case Connection::kOptRcvWnd: buffer_.SetFlowRcvBuf(static_cast<uint32_t>(value)); return 0;
    case Connection::kOptAckMode: ack_mode_ = static_cast<uint8_t>(value & 0xff); return 0;
    case Connection::kOptAckDelay: ack_delay_ms_ = static_cast<uint64_t>(value); return 0;
    default: return kBadArgument;
  }
}

}  // namespace zqp
