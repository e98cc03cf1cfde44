#include "quendix/zqp/reliable_receiver.h"

#include <vector>

#include "quendix/zqp/config.h"
#include "quendix/zqp/connection.h"
#include "quendix/zqp/packet.h"
#include "quendix/zqp/result.h"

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
    AckNow(now_us);
  } else {
    AckLater(now_us);
  }
}

void ReliableReceiver::BuildAck(uint64_t now_us, proto::PayloadDataAck* ack) {
  ack_due_ = kNever;
  ack->flags = latest_flags_;
  ack->latest = latest_seq_;
  ack->delay = now_us > latest_time_ ? now_us - latest_time_ : 0;
  ack->cum = buffer_.Cum();
  ack->flow_ctr = buffer_.Flow();
  ack->ranges = proto::PayloadDataAck::BuildRanges(buffer_.Selective());
  // Drop the highest ranges until the ack fits one packet; the sender learns
  // of them from a later ack.
  std::vector<uint8_t> scratch(max_ack_bytes_);
  size_t lo = 0, hi = ack->ranges.size();
  if (ack->Encode(scratch.data(), scratch.size()) >= 0) return;
  std::vector<proto::AckRange> all = std::move(ack->ranges);
  while (lo < hi) {  // the largest prefix that encodes
    size_t mid = (lo + hi + 1) / 2;
    ack->ranges.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(mid));
    if (ack->Encode(scratch.data(), scratch.size()) >= 0) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  ack->ranges.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(lo));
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
