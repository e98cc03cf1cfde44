// A reliable sender and receiver fed whatever the input says: each step is
// a write, a DataAck decoded from the input, a Data payload decoded from the
// input, or a jump of the clock. Invariants: nothing is delivered that was
// not sent, counters never run backwards past zero.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "quendix/zqp/payload.h"
#include "quendix/zqp/random.h"
#include "quendix/zqp/reliable_receiver.h"
#include "quendix/zqp/reliable_sender.h"
#include "quendix/zqp/rtt_stats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* d, size_t n) {
  zqp::SeededRandom random(1);
  zqp::RttStats rtt;
  uint64_t now = 1000000;
  size_t sent = 0;
  zqp::ReliableSender sender(zqp::SenderSettings(), random, &rtt, "[fz]",
                             [&](zqp::Chunk&) {
                               ++sent;
                               return 0;
                             },
                             now);
  zqp::ReceiverSettings rs;
  rs.window = 64;
  zqp::ReliableReceiver receiver(rs);
  std::string msg(3000, 'f');
  std::vector<char> buf(1 << 16);
  size_t off = 0;
  while (off + 2 <= n) {
    uint8_t op = d[off], len = d[off + 1];
    off += 2;
    size_t take = len < n - off ? len : n - off;
    const uint8_t* body = d + off;
    off += take;
    switch (op % 5) {
      case 0: sender.Write(msg.data(), 1 + len * 11u, now); break;
      case 1: {
        zqp::proto::PayloadDataAck ack;
        if (ack.Decode(body, take) == 0) sender.OnAck(ack, now);
        break;
      }
      case 2: {
        std::unique_ptr<zqp::proto::PayloadData> p(new zqp::proto::PayloadData());
        if (p->Decode(body, take) == 0) receiver.OnData(std::move(p), now);
        while (receiver.Read(buf.data(), buf.size()) >= 0) {
        }
        break;
      }
      case 3: now += uint64_t{len} * 997; break;
      default: {
        zqp::proto::PayloadDataAck ack;
        receiver.BuildAck(now, &ack);
        break;
      }
    }
    if (sender.NextDeadline() <= now) sender.OnTimer(now);
    const zqp::CcState& cc = sender.cc();
    if (cc.delivered > cc.snd_nxt || cc.snd_una > cc.delivered || cc.Pipe() > cc.snd_nxt + cc.rtx) {
      std::abort();
    }
  }
  return 0;
}
