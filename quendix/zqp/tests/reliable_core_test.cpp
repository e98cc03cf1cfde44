// The reliable-delivery cores in virtual time: receive buffer and ack
// schedule, fragmentation, the sender's flow and send-buffer gates, RTT,
// probe timeout, TSN and RACK marking, the pacer, the byte accounting and
// BBRv1. Times are µs; the clock starts at 1 s (0 means "never sent").
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quendix/zqp/bbr.h"
#include "quendix/zqp/cc_state.h"
#include "quendix/zqp/loss_detection.h"
#include "quendix/zqp/pacer.h"
#include "quendix/zqp/random.h"
#include "quendix/zqp/rcv_buffer.h"
#include "quendix/zqp/reliable_receiver.h"
#include "quendix/zqp/reliable_sender.h"
#include "quendix/zqp/result.h"
#include "quendix/zqp/rtt_stats.h"
#include "quendix/zqp/snd_buffer.h"

namespace {

using namespace zqp;

constexpr uint64_t kT0 = 1000000;

// The flags as these tests use them: the low two bits place a chunk in its message (0 whole, 1
// first, 2 middle, 3 last), 4 asks for an immediate ack, and the high four bits count
// retransmissions, so 16 is a first resend.
std::unique_ptr<proto::PayloadData> Data(uint32_t seq, const std::string& bytes,
                                         uint8_t flags = 0) {
  std::unique_ptr<proto::PayloadData> p(new proto::PayloadData());
  p->seq = seq;
  p->flags = flags;
  p->data = bytes;
  return p;
}

// Expands the ack ranges into single sequence numbers: {4, 3} becomes 4, 5, 6.
std::vector<uint32_t> Sel(const proto::PayloadDataAck& a) {
  std::vector<uint32_t> out;
  for (const auto& r : a.ranges) {
    for (uint32_t i = 0; i < r.count; ++i) out.push_back(r.first + i);
  }
  return out;
}

// ---- Receive ----------------------------------------------------------------

TEST(ZqpReliableReceive, ReorderedArrivalAndAckContents) {
  ReceiverSettings s;
  ReliableReceiver r(s);
  r.OnData(Data(1, "a"), kT0);
  EXPECT_EQ(r.ack_due(), kT0 + 5000) << "in order: delayed ack";
  r.OnData(Data(3, "c"), kT0 + 100);
  EXPECT_EQ(r.ack_due(), kT0 + 100) << "past a gap: immediate ack";
  proto::PayloadDataAck a;
  r.BuildAck(kT0 + 150, &a);
  EXPECT_EQ(a.cum, 1u);
  EXPECT_EQ(Sel(a), std::vector<uint32_t>{3});
  EXPECT_EQ(a.latest, 3u);
  // Seq 3 arrived at +100 and the ack was built at +150, so the reported delay is 50.
  EXPECT_EQ(a.delay, 50u);
  // Seq 2 closes the gap, so cum jumps from 1 to 3 and nothing is left to report selectively.
  r.OnData(Data(2, "b"), kT0 + 200);
  r.BuildAck(kT0 + 200, &a);
  EXPECT_EQ(a.cum, 3u);
  EXPECT_TRUE(a.ranges.empty());
  char buf[8];
  std::string got;
  for (int n; (n = r.Read(buf, sizeof(buf))) > 0;) got.append(buf, n);
  EXPECT_EQ(got, "abc");
  EXPECT_EQ(r.Read(buf, sizeof(buf)), kNothingToRead);
}

TEST(ZqpReliableReceive, FlowWindowEdges) {
  RcvBuffer b(512, false);
  for (uint32_t seq = 1; seq <= 10; ++seq) ASSERT_TRUE(b.Insert(Data(seq, "x")));
  char buf[4];
  for (int i = 0; i < 10; ++i) ASSERT_EQ(b.Read(buf, sizeof(buf)), 1);
  for (uint32_t seq = 11; seq <= 15; ++seq) ASSERT_TRUE(b.Insert(Data(seq, "x")));
  // The limit counts from the first unread chunk, 11 + 512 = 523. Once all is read it counts from
  // the last chunk taken, 15 + 512 = 527, not from the next one expected.
  EXPECT_EQ(b.Flow(), 523u) << "5 unread from seq 11";
  for (int i = 0; i < 5; ++i) ASSERT_EQ(b.Read(buf, sizeof(buf)), 1);
  EXPECT_EQ(b.Flow(), 527u);
  EXPECT_FALSE(b.Insert(Data(528, "x"))) << "one above flow_ctr";
  EXPECT_EQ(b.held(), 0u);
  // Insert returns false here although the chunk is kept, because 527 lies behind the gap that
  // starts at 16. Only held() tells a kept chunk from a refused one.
  EXPECT_FALSE(b.Insert(Data(527, "x")));
  EXPECT_EQ(b.held(), 1u) << "seq = flow_ctr is held";
  EXPECT_FALSE(b.SetFlowRcvBuf(16)) << "window fixed once data arrived in order";
  EXPECT_EQ(b.window(), 512u);

  ReliableReceiver r(ReceiverSettings{});
  r.OnData(Data(1, "x"), kT0);
  r.OnData(Data(1000, "x"), kT0 + 10);  // out of window: dropped, acked at once
  EXPECT_EQ(r.ack_due(), kT0 + 10);
  EXPECT_EQ(r.buffer().held(), 0u);
}

TEST(ZqpReliableReceive, AckSchedule) {
  struct Case { const char* name; uint8_t mode; uint8_t flags; bool in_order; bool now; };
  // In mode 0 the ack goes at once for flag 4, a raised retransmission count or a gap. Mode 1 acks
  // a plain in-order chunk at once, and mode 2 delays even for flag 4 or a gap.
  const Case cases[] = {
      {"mode0 plain", 0, 0, true, false},     {"mode0 res1", 0, 4, true, true},
      {"mode0 rtx", 0, 16, true, true},       {"mode0 gap", 0, 0, false, true},
      {"mode1 plain", 1, 0, true, true},      {"mode2 res1", 2, 4, true, false},
      {"mode2 gap", 2, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiverSettings s;
    s.ack_mode = c.mode;
    ReliableReceiver r(s);
    // Starting with seq 2 leaves seq 1 missing, which makes the gap.
    r.OnData(Data(c.in_order ? 1 : 2, "x", c.flags), kT0);
    EXPECT_EQ(r.ack_due(), c.now ? kT0 : kT0 + 5000);
  }
  // Mode 2: a stream of packets never pushes the delayed ack back.
  ReceiverSettings s;
  s.ack_mode = 2;
  ReliableReceiver r(s);
  // Seq 1 arrives at +200 and sets the due time to +5200. Seq 50 arrives at +10000, past that
  // time, yet the due time stands because no ack has been built.
  for (uint32_t seq = 1; seq <= 50; ++seq) r.OnData(Data(seq, "x"), kT0 + seq * 200);
  EXPECT_EQ(r.ack_due(), kT0 + 200 + 5000);
}

TEST(ZqpReliableReceive, FragmentReads) {
  char buf[4096];
  {
    RcvBuffer b(512, false);
    b.Insert(Data(1, std::string(100, 'a'), 1));
    b.Insert(Data(2, std::string(100, 'b'), 2));
    // The 200 bytes already held exceed 150, so the read fails before the last fragment is in.
    // Nothing is consumed: the full message can still be read below.
    EXPECT_EQ(b.Read(buf, 150), kBadArgument) << "too small even though incomplete";
    EXPECT_EQ(b.Read(buf, sizeof(buf)), kNothingToRead);
    b.Insert(Data(3, std::string(100, 'c'), 3));
    EXPECT_EQ(b.Read(buf, 299), kBadArgument);
    EXPECT_EQ(b.Read(buf, sizeof(buf)), 300);
    EXPECT_EQ(std::string(buf + 100, 100), std::string(100, 'b'));
  }
  {
    RcvBuffer b(512, false);
    b.Insert(Data(1, "m", 2));
    // A middle fragment cannot open a message. The chunk stays in place, so a second read reports
    // the same error.
    EXPECT_EQ(b.Read(buf, sizeof(buf)), kFragmentOrder);
    EXPECT_EQ(b.Read(buf, sizeof(buf)), kFragmentOrder);
  }
  {
    RcvBuffer b(512, false);
    b.Insert(Data(1, "f", 1));
    // A whole message arrives while the one begun by seq 1 is still open.
    b.Insert(Data(2, "w", 0));
    EXPECT_EQ(b.Read(buf, sizeof(buf)), kFragmentOrder);
  }
  // The arguments are checked before the contents: an empty buffer reports kBadArgument here, not
  // kNothingToRead.
  EXPECT_EQ(RcvBuffer(4, false).Read(nullptr, 10), kBadArgument);
  EXPECT_EQ(RcvBuffer(4, false).Read(buf, 0), kBadArgument);
}

TEST(ZqpReliableReceive, UnorderedReadBehindGap) {
  RcvBuffer b(512, true);
  for (uint32_t seq = 1; seq <= 3; ++seq) b.Insert(Data(seq, "w"));
  char buf[64];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(b.Read(buf, sizeof(buf)), 1);
  // Seq 4 is missing, but 5 and 6 form a complete message, which unordered mode hands out early.
  // Both stay listed for selective acks until 4 arrives and cum can move to 6.
  b.Insert(Data(5, "he", 1));
  b.Insert(Data(6, "llo", 3));
  ASSERT_EQ(b.Read(buf, sizeof(buf)), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(b.Selective(), (std::vector<uint32_t>{5, 6})) << "still held and acked";
  EXPECT_EQ(b.Read(buf, sizeof(buf)), kNothingToRead);
  b.Insert(Data(4, "four"));
  ASSERT_EQ(b.Read(buf, sizeof(buf)), 4);
  EXPECT_EQ(b.Read(buf, sizeof(buf)), kNothingToRead) << "5 and 6 are not read twice";
  EXPECT_EQ(b.Cum(), 6u);
}

TEST(ZqpReliableReceive, AckFitsOnePacketLowestRangesFirst) {
  ReceiverSettings s;
  // The window must hold seqs up to 19998. With every odd seq missing, each even one is a range of
  // its own, 9999 in all, far more than 1300 bytes can carry.
  s.window = 1 << 16;
  s.max_ack_bytes = 1300;
  ReliableReceiver r(s);
  for (uint32_t seq = 2; seq < 20000; seq += 2) r.OnData(Data(seq, "x"), kT0);
  proto::PayloadDataAck a;
  r.BuildAck(kT0, &a);
  ASSERT_FALSE(a.ranges.empty());
  EXPECT_LT(a.ranges.size(), 9999u);
  // The ranges nearest cum are the ones kept when the ack is cut short.
  EXPECT_EQ(a.ranges.front().first, 2u);
  uint8_t out[1300];
  EXPECT_GT(a.Encode(out, sizeof(out)), 0);
}

// ---- Send -------------------------------------------------------------------

TEST(ZqpReliableSend, Fragmentation) {
  struct Case { size_t size; std::vector<size_t> want; };
  // Split takes the fewest parts that fit and spreads the bytes evenly, with the larger parts
  // first. 2675 bytes need three parts: 2675 / 3 is 891 with 2 left over, giving 892, 892 and 891.
  const Case cases[] = {
      {1, {1}},
      {1337, {1337}},
      {1338, {669, 669}},
      {2500, {1250, 1250}},
      {2501, {1251, 1250}},
      {2674, {1337, 1337}},
      {2675, {892, 892, 891}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(SndBuffer::Split(c.size, 1337), c.want);
  }
  // Sweeps many sizes to check that no part is empty or over the limit and that no byte is lost.
  for (size_t size = 1; size < 40000; size += 7) {
    std::vector<size_t> parts = SndBuffer::Split(size, 1337);
    size_t sum = 0;
    for (size_t p : parts) {
      ASSERT_GT(p, 0u);
      ASSERT_LE(p, 1337u);
      sum += p;
    }
    ASSERT_EQ(sum, size);
  }
  SndBuffer b;
  std::string msg(2501, 'q');
  ASSERT_EQ(b.Write(reinterpret_cast<const uint8_t*>(msg.data()), msg.size(), 1337), 0);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b.front()->flags, 1);
  EXPECT_EQ(b.front()->seq, 1u);
}

// A sender whose transmissions land in `sent`.
struct SenderRig {
  // The callback records the chunk before it returns its result, so a send that is made to fail
  // shows up in sent as well.
  explicit SenderRig(SenderSettings s = SenderSettings(), uint32_t seed = 1)
      : random(seed),
        sender(s, random, &rtt, "[t]", [this](Chunk& c) {
          sent.push_back({c.seq, c.flags, c.size()});
          return fail_sends ? -519 : 0;
        }, kT0) {}
  struct Sent { uint32_t seq; uint8_t flags; size_t size; };
  // Moves virtual time from one deadline to the next. A deadline already past fires at now, so
  // time never runs backwards. OnTimer must sooner or later push its deadline beyond t, or this
  // loop does not end.
  void RunUntil(uint64_t t) {
    while (sender.NextDeadline() <= t) {
      now = std::max(now, sender.NextDeadline());
      sender.OnTimer(now);
    }
    now = std::max(now, t);
  }
  // latest and flags describe one chunk as it was sent, so tests usually pass the flags recorded
  // in sent.
  proto::PayloadDataAck Ack(uint32_t cum, uint32_t flow, uint32_t latest, uint8_t flags,
                            std::vector<proto::AckRange> ranges = {}) {
    proto::PayloadDataAck a;
    a.cum = cum;
    a.flow_ctr = flow;
    a.latest = latest;
    a.flags = flags;
    a.ranges = std::move(ranges);
    return a;
  }
  SeededRandom random;
  RttStats rtt;
  std::vector<Sent> sent;
  bool fail_sends = false;
  uint64_t now = kT0;
  // Declared last because members are built in declaration order: the sender is given random and
  // rtt, and its callback writes to sent.
  ReliableSender sender;
};

TEST(ZqpReliableSend, SendBufferLimitAndWritable) {
  SenderRig rig;
  std::string big(262144, 'x');
  // Exactly the limit still fits. One byte more is refused with kSendBufferFull, which passes once
  // acks free space, unlike the kBadArgument for a message larger than the whole buffer.
  EXPECT_EQ(rig.sender.Write(big.data(), big.size(), kT0), 0);
  EXPECT_EQ(rig.sender.Write("y", 1, kT0), kSendBufferFull);
  EXPECT_TRUE(rig.sender.write_blocked());
  std::string huge(262145, 'x');
  EXPECT_EQ(rig.sender.Write(huge.data(), huge.size(), kT0), kBadArgument)
      << "never fits: refused at once instead of waiting for Writable forever";
  EXPECT_EQ(rig.sender.Write(nullptr, 1, kT0), kBadArgument);
  rig.RunUntil(kT0);
  ASSERT_FALSE(rig.sent.empty());
  // Acknowledge chunk by chunk; Writable comes once 196608 or fewer bytes
  // are unacknowledged.
  uint32_t cum = 0;
  uint64_t t = kT0;
  while (!rig.sender.TakeWritable()) {
    // The acks have to keep new chunks flowing. Without this check a stalled sender would lead to
    // an index past the end of sent.
    ASSERT_LT(cum, rig.sent.back().seq) << "ran out of sent chunks";
    ++cum;
    t += 1000;
    // Seqs start at 1, so sent[cum - 1] is chunk cum as long as nothing has been resent.
    rig.sender.OnAck(rig.Ack(cum, 100000, cum, rig.sent[cum - 1].flags), t);
    rig.RunUntil(t);
  }
  EXPECT_LE(rig.sender.cc().Unacked(), 196608u);
  // No chunk exceeds 1337 bytes, so this shows that Writable came at the first ack that allowed
  // it, not one or more acks later.
  EXPECT_GT(rig.sender.cc().Unacked() + 1337, 196608u);
  EXPECT_EQ(rig.sender.Write("y", 1, t), 0);
}

TEST(ZqpReliableSend, FirstAndLastChunkFlags) {
  SenderRig rig;
  std::string m(1338, 'm');
  rig.sender.Write(m.data(), m.size(), kT0);
  rig.RunUntil(kT0);
  ASSERT_EQ(rig.sent.size(), 2u);
  EXPECT_EQ(rig.sent[0].flags, 1) << "first fragment";
  // The last fragment's 3 and the ack request bit 4 together give 7.
  EXPECT_EQ(rig.sent[1].flags, 3 | 4) << "last fragment asks for an immediate ack";
  EXPECT_EQ(rig.sent[0].size, 669u);
}

TEST(ZqpReliableSend, PeerFlowLimit) {
  SenderSettings s;
  s.cc.init_wnd = 2000;  // the window never binds here
  SenderRig rig(s);
  std::string m(1000, 'm');
  for (int i = 0; i < 200; ++i) ASSERT_EQ(rig.sender.Write(m.data(), m.size(), kT0), 0);
  rig.RunUntil(kT0 + 1);
  EXPECT_EQ(rig.sent.size(), 200u) << "no flow limit before the first DataAck";
  // Cum 200 with flow_ctr 230 leaves room for seqs 201 to 230, so 30 of the 60 chunks written next
  // may go.
  rig.sender.OnAck(rig.Ack(200, 230, 200, rig.sent[199].flags), kT0 + 2);
  rig.sent.clear();
  for (int i = 0; i < 60; ++i) ASSERT_EQ(rig.sender.Write(m.data(), m.size(), kT0 + 3), 0);
  rig.RunUntil(kT0 + 5000);  // before the first probe timeout
  ASSERT_EQ(rig.sent.size(), 30u);
  EXPECT_EQ(rig.sent.back().seq, 230u) << "nothing above flow_ctr";
  rig.sent.clear();
  // An ack that acknowledges nothing new raises the limit but starts nothing.
  rig.sender.OnAck(rig.Ack(200, 240, 200, 0), kT0 + 5001);
  EXPECT_EQ(rig.sender.peer_flow_limit(), 240u);
  rig.RunUntil(kT0 + 5500);
  EXPECT_EQ(rig.sent.size(), 0u);
  // Ten chunks are newly acknowledged, which starts sending again. Seq 230 was the last one sent
  // and the limit is 240, so ten chunks follow.
  rig.sender.OnAck(rig.Ack(210, 240, 210, 0), kT0 + 5501);
  rig.RunUntil(kT0 + 5600);
  ASSERT_EQ(rig.sent.size(), 10u);
  EXPECT_EQ(rig.sent.back().seq, 240u);
  rig.sent.clear();
  // flow_ctr equal to cum: one more chunk may go, no deadlock.
  rig.sender.OnAck(rig.Ack(240, 240, 240, 0), kT0 + 5601);
  EXPECT_EQ(rig.sender.peer_flow_limit(), 241u);
  rig.RunUntil(kT0 + 5700);
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.sent[0].seq, 241u);
}

TEST(ZqpReliableSend, ChunkAckedWhileLostIsNotResent) {
  SenderRig rig;
  std::string m(1000, 'm');
  for (int i = 0; i < 6; ++i) rig.sender.Write(m.data(), m.size(), kT0);
  rig.RunUntil(kT0);
  ASSERT_EQ(rig.sent.size(), 6u);
  // Seq 6 acked with an RTT sample: tsn 6 - 3 marks 1, 2 and 3 lost.
  rig.sender.OnAck(rig.Ack(0, 600, 6, rig.sent[5].flags, {{4, 3}}), kT0 + 20000);
  EXPECT_EQ(rig.sender.cc().ca, kCaRecovery);
  EXPECT_EQ(rig.sender.lost_queued(), 3u);
  // Seq 2 turns up before the retransmission goes out.
  rig.sender.OnAck(rig.Ack(0, 600, 2, rig.sent[1].flags, {{2, 1}, {4, 3}}), kT0 + 20001);
  // From here on sent holds only retransmissions. The late ack must have taken seq 2 off the lost
  // queue, or 1, 2 and 3 would all go out.
  rig.sent.clear();
  rig.RunUntil(kT0 + 20002);
  std::vector<uint32_t> resent;
  for (const auto& s : rig.sent) resent.push_back(s.seq);
  EXPECT_EQ(resent, (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(rig.sent[0].flags >> 4, 1) << "retransmission count raised";
}

TEST(ZqpReliableSend, TsnMarkingThreshold) {
  for (int thresh : {3, 0}) {
    SCOPED_TRACE(thresh);
    SenderSettings s;
    s.pkt_reorder_thresh = thresh;
    SenderRig rig(s);
    std::string m(1000, 'm');
    for (int i = 0; i < 5; ++i) rig.sender.Write(m.data(), m.size(), kT0);
    rig.RunUntil(kT0);
    rig.sender.OnAck(rig.Ack(0, 600, 5, rig.sent[4].flags, {{5, 1}}), kT0 + 100);
    EXPECT_EQ(rig.sender.cc().max_rcv_tsn, 5u);
    // With a threshold of 3 and tsn 5 acknowledged, 5 - 3 = 2, so chunks 1 and 2 are marked lost
    // while 3 and 4 stay in flight. A threshold of 0 turns this marking off instead of making it
    // strictest.
    EXPECT_EQ(rig.sender.lost_queued(), thresh ? 2u : 0u);
    EXPECT_EQ(rig.sender.cc().ca, thresh ? kCaRecovery : kCaOpen);
  }
}

TEST(ZqpReliableSend, ProbeTimeoutEntersLossAndReopensAtHighSeq) {
  SenderRig rig;
  std::string m(1000, 'm');
  for (int i = 0; i < 3; ++i) rig.sender.Write(m.data(), m.size(), kT0);
  rig.RunUntil(kT0);
  EXPECT_EQ(rig.sender.pto_due(), kT0 + 200000) << "InitPTO before any sample";
  rig.sent.clear();
  rig.RunUntil(kT0 + 200000);
  EXPECT_EQ(rig.sender.cc().ca, kCaLoss);
  ASSERT_EQ(rig.sent.size(), 1u);
  EXPECT_EQ(rig.sent[0].seq, 1u) << "the probe is the oldest chunk";
  EXPECT_EQ(rig.sender.pto_due(), kT0 + 200000 + 200000) << "no backoff before a sample";
  EXPECT_GE(rig.sender.cc().cwnd, 4u * 1337);
  // high_seq is a byte offset, not a sequence number: three chunks of 1000 bytes had been sent
  // when Loss began.
  EXPECT_EQ(rig.sender.cc().high_seq, 3000u);
  // Data written after the timeout lies beyond high_seq, so Loss ends without an ack for it.
  rig.sender.Write(m.data(), m.size(), kT0 + 200001);
  rig.RunUntil(kT0 + 200001);
  // Acks up to seq 2: snd_una 2000 < high_seq, still Loss; seq 3 reopens.
  rig.sender.OnAck(rig.Ack(2, 600, 2, rig.sent[0].flags), kT0 + 210000);
  EXPECT_EQ(rig.sender.cc().ca, kCaLoss);
  rig.sender.OnAck(rig.Ack(3, 600, 3, 0), kT0 + 210001);
  EXPECT_EQ(rig.sender.cc().ca, kCaOpen);
}

// A probe timeout found due fires on the next run (the shell's next loop
// turn, after the socket was read), so an ack that was already waiting, as
// when a stalled process wakes with both, moves it on instead.
TEST(ZqpReliableSend, DueProbeTimeoutWaitsOneRunForAnAckAlreadyIn) {
  for (bool acked : {true, false}) {
    SCOPED_TRACE(acked ? "ack between the runs" : "no ack");
    SenderRig rig;
    std::string m(1000, 'm');
    for (int i = 0; i < 3; ++i) rig.sender.Write(m.data(), m.size(), kT0);
    rig.RunUntil(kT0);
    ASSERT_EQ(rig.sent.size(), 3u);
    // Saved before sent is cleared, because the ack below has to carry the flags seq 3 was sent
    // with.
    uint8_t last_flags = rig.sent[2].flags;
    rig.sent.clear();
    const uint64_t late = kT0 + 350000;  // the 200 ms timeout passed unseen
    // OnTimer is called by hand here. RunUntil would step to the deadline at +200000 and keep
    // running until the probe had fired, hiding the run in between.
    rig.sender.OnTimer(late);
    EXPECT_EQ(rig.sender.probe_timeouts(), 0u);
    EXPECT_EQ(rig.sender.NextDeadline(), kT0 + 200000) << "still due: decided on the next run";
    if (acked) rig.sender.OnAck(rig.Ack(3, 600, 3, last_flags), late);
    rig.sender.OnTimer(late);
    EXPECT_EQ(rig.sender.probe_timeouts(), acked ? 0u : 1u);
    EXPECT_EQ(rig.sent.size(), acked ? 0u : 1u);
    EXPECT_EQ(rig.sender.cc().ca, acked ? kCaOpen : kCaLoss);
  }
}

TEST(ZqpReliableSend, HostileAcksReleaseOnlyWhatWasSent) {
  // The fixed seed makes a failing sequence repeat.
  SeededRandom gen(7);
  SenderRig rig;
  std::string m(3000, 'm');
  for (int i = 0; i < 20; ++i) rig.sender.Write(m.data(), m.size(), kT0);
  rig.RunUntil(kT0);
  uint32_t sent_max = rig.sent.back().seq;
  uint64_t t = kT0;
  for (int i = 0; i < 3000; ++i) {
    proto::PayloadDataAck a;
    // Twenty messages of 3000 bytes make 60 chunks, so a cum or latest of up to 79 and ranges
    // reaching seq 106 name chunks that never existed.
    a.cum = gen.U16() % 80;
    a.flow_ctr = gen.U16() % 90;
    a.latest = gen.U16() % 80;
    a.flags = gen.U8();
    // Unless the upper draw is zero, the delay is at least 2^48 us, far longer than the test's
    // whole run of virtual time.
    a.delay = (uint64_t{gen.U16()} << 48) | gen.U16();  // huge or small
    if (gen.U8() & 1) a.ranges.push_back({static_cast<uint32_t>(a.cum + 1 + gen.U8() % 8), 1u + gen.U8() % 20});
    t += gen.U16();
    rig.sender.OnAck(a, t);
    rig.RunUntil(t);
    // The byte counters must keep the order snd_una <= delivered <= snd_nxt: delivered also counts
    // chunks acknowledged past a gap, and neither may pass what was sent.
    ASSERT_LE(rig.sender.cc().delivered, rig.sender.cc().snd_nxt);
    ASSERT_LE(rig.sender.cc().snd_una, rig.sender.cc().delivered);
    ASSERT_LT(rig.rtt.max, 1ull << 40) << "no huge RTT from a huge delay";
  }
  for (const auto& s : rig.sent) ASSERT_LE(s.seq, sent_max + 1000);
}

// ---- RTT and probe timeout --------------------------------------------------

TEST(ZqpLossDetection, RttSamples) {
  RttStats r;
  // The first sample is taken as it is, with half of it as the variation.
  r.Update(100);
  EXPECT_EQ(r.smoothed, 100u);
  EXPECT_EQ(r.var, 50u);
  // Smoothed is (7 * 100 + 200) / 8 = 112 and the variation (3 * 50 + 100) / 4 = 62, both rounded
  // down. The difference of 100 is taken against the old smoothed value.
  r.Update(200);
  EXPECT_EQ(r.smoothed, 112u);
  EXPECT_EQ(r.var, 62u);
  // Now (7 * 112 + 300) / 8 = 135 and (3 * 62 + 188) / 4 = 93, where 188 is 300 - 112. The earlier
  // rounding carries into this step.
  r.Update(300);
  EXPECT_EQ(r.smoothed, 135u);
  EXPECT_EQ(r.var, 93u);
  EXPECT_EQ(r.init, 100u);
  EXPECT_EQ(r.avg, 200u);
}

TEST(ZqpLossDetection, ProbeTimeoutBackoff) {
  loss::Pto pto(200, 4000, 5, 1);
  for (int i = 0; i < 5; ++i) pto.Backoff();
  EXPECT_EQ(pto.Timeout(), 200u) << "no sample: the initial timeout, never backed off";
  pto.SetSrtt(50000);
  pto.SetRttVar(10000);
  // Samples go in as microseconds and timeouts come out as milliseconds. Each Backoff doubles 96,
  // and 96 * 64 = 6144 is the first value cut to 4000. The list starts at 96 because the backoffs
  // made before the first sample leave no trace.
  const uint64_t want[] = {96, 192, 384, 768, 1536, 3072, 4000, 4000};
  for (uint64_t w : want) {
    EXPECT_EQ(pto.Timeout(), w) << "backoff " << pto.backoff();
    pto.Backoff();
  }
  for (int i = 0; i < 200; ++i) pto.Backoff();
  EXPECT_EQ(pto.Timeout(), 4000u) << "a shift past 64 bits stays capped";
  pto.SetSrtt(50000);
  EXPECT_EQ(pto.Timeout(), 96u) << "a new sample resets the backoff";
}

TEST(ZqpLossDetection, RackNewer) {
  loss::Rack r;
  // The later send time decides, and the higher seq only breaks a tie. Seq 9 sent at 99 is
  // therefore not newer than seq 5 sent at 100.
  r.Update(5, 100);
  EXPECT_TRUE(r.IsNewer(6, 100));
  EXPECT_FALSE(r.IsNewer(4, 100));
  EXPECT_FALSE(r.IsNewer(9, 99));
  r.Update(3, 90);
  EXPECT_EQ(r.seq(), 5u) << "older chunks never replace the RACK chunk";
}

// ---- Pacer ------------------------------------------------------------------

TEST(ZqpPacer, Examples) {
  Pacer p("[t]");
  p.SetInterval(1000);
  p.SetRate(1000000);
  EXPECT_EQ(p.Pass(1337, kT0), 0u) << "first packet: due at once";
  EXPECT_EQ(p.Pass(1337, kT0), 1u) << "1337 us due, 1000 early allowed: ceil(337 us)";
  // The refused call changed nothing, so the packet is still due at +1337. That is 937 us ahead,
  // within the 1000 allowed.
  EXPECT_EQ(p.Pass(1337, kT0 + 400), 0u);
  // last moves to the due time, not to the moment of passing. The next 663 bytes are thus due at
  // 1337 + 663 = 2000, exactly 1000 us after the call at +1000.
  EXPECT_EQ(p.last(), kT0 + 1337);
  // Exactly one interval ahead passes.
  EXPECT_EQ(p.Pass(663, kT0 + 1000), 0u);

  Pacer b("[t]");
  b.SetRate(100000);
  // 13370 bytes of burst cover ten packets of 1337, all at the same instant.
  b.SetBurst(13370);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(b.Pass(1337, kT0), 0u) << i;
  EXPECT_GT(b.Pass(1337, kT0), 0u) << "the eleventh is paced";

  Pacer m("[t]");
  m.SetMaxRate(200000);
  m.SetRate(1000000);
  EXPECT_EQ(m.rate(), 200000u);
  // Setting the rate again must not slip past the maximum.
  m.SetRate(1000000);
  EXPECT_EQ(m.rate(), 200000u);
}

// A late packet keeps the credit it was owed, up to the cap; the pacer
// answers in microseconds.
TEST(ZqpPacer, LateFiringKeepsCreditWithinCap) {
  struct Case { const char* name; uint64_t cap; uint64_t late_us; int passes; uint64_t wait_us; };
  // 1 MB/s: a 1337-byte packet is due every 1337 us; one interval (1000 us)
  // early is allowed.
  const Case cases[] = {
      // Due at T0+1337, fired at T0+3337: it and the two owed packets pass
      // (the third of them early, within the interval); the next is due at
      // T0+5348, 1011 us past the interval.
      {"2 ms late, 3-packet cap", 4011, 2000, 3, 1011},
      // 10 ms late: only the cap's worth is owed (3 packets) plus the one
      // due now.
      {"10 ms late, 3-packet cap", 4011, 10000, 4, 337},
      // Without a cap the pace restarts at the late packet: one passes.
      {"2 ms late, no credit", 0, 2000, 1, 337},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pacer p("[t]");
    p.SetInterval(1000);
    p.SetRate(1000000);
    // The first packet anchors the pace at kT0, which makes the next one due at kT0 + 1337.
    ASSERT_EQ(p.PassUs(1337, kT0), 0u);
    p.SetCreditCap(c.cap);
    // In the second case now is kT0 + 11337 and the credit reaches back 4011 us. Four packets
    // pass, stamped now - 4011, now - 2674, now - 1337 and now. A fifth would be due 1337 us
    // ahead, 337 beyond the interval.
    uint64_t now = kT0 + 1337 + c.late_us;
    int passes = 0;
    uint64_t wait = 0;
    while ((wait = p.PassUs(1337, now)) == 0) ++passes;
    EXPECT_EQ(passes, c.passes);
    EXPECT_EQ(wait, c.wait_us);
    // A refused PassUs leaves the pacer as it was, so the same question can be asked again: 1011
    // us becomes 2 ms and 337 us becomes 1 ms.
    EXPECT_EQ(p.Pass(1337, now), (c.wait_us + 999) / 1000) << "the millisecond answer rounds up";
  }
}

// The gate reads the clock before each pacer decision: chunks whose sending
// itself takes the pacing time all leave in one run of the send timer.
TEST(ZqpReliableSend, GateRefreshesNowPerChunk) {
  for (bool clocked : {true, false}) {
    SCOPED_TRACE(clocked ? "with clock" : "without clock");
    SenderSettings s;
    s.pace_burst = 0;
    s.max_rate = 1337000;  // one 1337-byte chunk per ms
    s.cc.init_wnd = 100;
    uint64_t clock = kT0;
    SeededRandom random(1);
    RttStats rtt;
    int sent = 0;
    ReliableSender sender(s, random, &rtt, "[t]", [&](Chunk&) {
      ++sent;
      clock += 1000;  // a slow socket: each send takes the pacing time
      return 0;
    }, kT0);
    if (clocked) sender.set_clock([&] { return clock; });
    std::string m(1337, 'm');
    ASSERT_EQ(sender.Write(m.data(), m.size(), kT0), 0);
    sender.OnTimer(kT0);
    ASSERT_EQ(sent, 1);
    proto::PayloadDataAck a;
    a.cum = 1;
    a.latest = 1;
    // A high limit keeps the peer's flow control out of this test, so only the pacer can hold
    // chunks back.
    a.flow_ctr = 1000;
    clock = kT0 + 50000;
    sender.OnAck(a, clock);
    ASSERT_EQ(sender.pacer().rate(), 1337000u);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(sender.Write(m.data(), m.size(), clock), 0);
    sent = 0;
    sender.OnTimer(clock);
    // With the clock, each send moves time on by the 1000 us until the next chunk is due, so all
    // 20 leave. Without it now stands still: the first chunk is due, the second passes 1000 us
    // early, and the third would be 2000 us early.
    EXPECT_EQ(sent, clocked ? 20 : 2);
  }
}

// ---- Accounting -------------------------------------------------------------

std::shared_ptr<Chunk> MakeChunk(uint32_t seq, size_t size, uint64_t offset) {
  auto c = std::make_shared<Chunk>();
  c->seq = seq;
  c->data.assign(size, 'c');
  c->offset = offset;
  return c;
}

TEST(ZqpCcState, SndUnaAndLostAccounting) {
  CcState st;
  std::vector<std::shared_ptr<Chunk>> c;
  for (uint32_t i = 1; i <= 3; ++i) {
    c.push_back(MakeChunk(i, 100 * i, 0));
    c.back()->send_time = kT0 + i;
    st.OnSent(c.back().get());
  }
  // Nothing was in flight before this chunk, so its own send time starts the delivery stamps.
  EXPECT_EQ(c[0]->delivered_mstamp, kT0 + 1);
  EXPECT_EQ(c[1]->first_tx_mstamp, kT0 + 1) << "second chunk keeps the first's stamps";
  RateSample rs;
  st.OnDelivered(*c[0], &rs);
  EXPECT_EQ(st.snd_una, 100u);
  // Chunk 3 arrives past the missing chunk 2: delivered grows to 100 + 300 = 400 while snd_una
  // waits at 100. Chunk 2 then moves both to 600.
  st.OnDelivered(*c[2], &rs);
  EXPECT_EQ(st.snd_una, 100u);
  EXPECT_EQ(st.delivered, 400u);
  st.OnDelivered(*c[1], &rs);
  EXPECT_EQ(st.snd_una, 600u);
  EXPECT_EQ(st.delivered, 600u);

  CcState l;
  auto x = MakeChunk(1, 500, 0);
  x->send_time = kT0;
  l.OnSent(x.get());
  l.OnLost(x.get());
  l.OnSent(x.get());
  // The same 500 bytes are lost a second time. They count once in lost_out and leave rtx_out,
  // while rtx keeps the running total of bytes resent.
  l.OnLost(x.get());
  EXPECT_EQ(l.lost_out, 500u);
  EXPECT_EQ(l.rtx_out, 0u);
  EXPECT_EQ(l.Pipe(), 0u);
  EXPECT_EQ(l.rtx, 500u);

  CcState r;
  // A rate this low is raised to the floor of 153600.
  r.SetRate(1000);
  EXPECT_EQ(r.rate, 153600u);

  // A delay beyond the time since prior_mstamp: the send phase alone.
  CcState g;
  RateSample s;
  s.prior_mstamp = kT0;
  s.interval = 3000;
  s.newly_acked = 1;
  g.delivered = 5000;
  // Only 10000 us have passed since prior_mstamp, so subtracting a delay of 20000 would wrap in
  // unsigned arithmetic. The ack phase is taken as 0 instead.
  g.GenerateRate(kT0 + 10000, 20000, &s);
  EXPECT_EQ(s.ack_elapse, 0u);
  EXPECT_EQ(s.interval, 3000u);
  g.GenerateRate(kT0 + 10000, UINT64_MAX, &s);
  EXPECT_EQ(s.ack_elapse, 0u) << "a huge delay saturates";
}

TEST(ZqpCcState, WindowModes) {
  CcState st;  // cwnd 13370
  auto a = MakeChunk(1, 1000, 0);
  a->send_time = kT0;
  st.OnSent(a.get());
  EXPECT_TRUE(st.CanSend(1337, 12000));
  // Mode 0 measures from snd_una, here 0: 12500 + 1337 = 13837 is past the window of 13370. The
  // offset of 12000 used above would still fit, with 13337.
  st.cong_wnd_mode = 0;
  EXPECT_FALSE(st.CanSend(1337, 12500)) << "anchored at snd_una though little is in flight";
}

TEST(ZqpCcState, CountersPast4GiB) {
  CcState st;
  // 5 GiB does not fit in 32 bits and would wrap to 1 GiB there. The braces make the shift itself
  // 64 bits wide, as 5 << 30 overflows an int.
  st.snd_nxt = st.delivered = st.snd_una = (uint64_t{5} << 30);
  st.high_seq = (uint64_t{5} << 30) - 10;
  EXPECT_GE(st.snd_una, st.high_seq);
  st.write_bytes = st.snd_una + 100;
  EXPECT_EQ(st.Unacked(), 100u);
}

// ---- BBRv1 ------------------------------------------------------------------

TEST(ZqpBbr, InitialPacingAndRounds) {
  SeededRandom gen(3);
  cc::BBRv1 b(CcSettings(), gen, kT0);
  // The initial window of 13370 bytes spread over 1000 us is 13.37 MB/s. The start gain of 277 %
  // and a factor of 99 % bring it to about 36.66 MB/s.
  EXPECT_EQ(b.state().rate, 13370ull * 1000000 / 1000 * 277 * 99 / 10000);
  EXPECT_NEAR(static_cast<double>(b.state().rate), 36.66e6, 0.01e6);
  RateSample rs;
  rs.delivered = 1337;
  rs.interval = 10000;
  rs.rate = 133700;
  rs.prior_delivered = 0;
  rs.newly_acked = 1337;
  b.state().delivered = 1337;
  b.OnRateSample(rs, kT0 + 10000);
  EXPECT_EQ(b.rtt_cnt(), 0u) << "the first sample never starts a round";
  EXPECT_EQ(b.mode(), cc::BBRv1::kStartUp);
  EXPECT_EQ(b.pacing_gain(), 277u);
}

// Feeds one round per call: delivered grows by `bytes` at `rate`.
struct BbrRig {
  explicit BbrRig(uint32_t seed) : gen(seed), b(CcSettings(), gen, kT0) {}
  void Round(uint64_t rate, uint64_t rtt = 20000, uint64_t lost = 0) {
    t += rtt;
    RateSample rs;
    // Read before delivered is raised, so each sample starts where the one before it ended and
    // counts as a new round.
    rs.prior_delivered = b.state().delivered;
    b.state().delivered += 10000;
    b.state().delivered_mstamp = t;
    rs.delivered = 10000;
    rs.interval = rtt;
    // The rate is given by the caller and need not match the 10000 bytes per rtt, so tests can
    // steer the bandwidth estimate directly.
    rs.rate = rate;
    rs.rtt = rtt;
    rs.newly_acked = 10000;
    rs.newly_lost = lost;
    rs.prior_in_flight = b.state().Pipe();
    b.OnRateSample(rs, t);
  }
  SeededRandom gen;
  cc::BBRv1 b;
  uint64_t t = kT0;
};

TEST(ZqpBbr, StartUpDrainProbeBw) {
  BbrRig r(11);
  r.Round(100000);
  r.Round(200000);
  EXPECT_FALSE(r.b.full_bw_reached());
  // Growth has to reach 125 % of 200000, that is 250000, to count. 210000 falls short three times,
  // which ends StartUp.
  for (int i = 0; i < 3; ++i) r.Round(210000);
  EXPECT_TRUE(r.b.full_bw_reached()) << "three rounds below 125 %";
  // Nothing in flight: Drain ends at once and ProbeBw starts.
  EXPECT_EQ(r.b.mode(), cc::BBRv1::kProbeBw);
  EXPECT_NE(r.b.cycle_idx(), 1u);
}

TEST(ZqpBbr, ProbeBwNeverStartsAtSeventyFivePercent) {
  // The starting phase is drawn from the random source, so one seed would prove little. Index 1 is
  // the 75 % phase.
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    BbrRig r(seed);
    // The first round sets the bandwidth and the next three show no growth, so six rounds are
    // enough to leave StartUp.
    for (int i = 0; i < 6; ++i) r.Round(200000);
    ASSERT_EQ(r.b.mode(), cc::BBRv1::kProbeBw) << "seed " << seed;
    ASSERT_NE(r.b.cycle_idx(), 1u) << "seed " << seed;
  }
}

TEST(ZqpBbr, ProbeRttAfterTenSeconds) {
  BbrRig r(5);
  for (int i = 0; i < 6; ++i) r.Round(200000, 20000);
  ASSERT_EQ(r.b.mode(), cc::BBRv1::kProbeBw);
  // 10 s of samples no lower than the minimum.
  while (r.t < kT0 + 11 * 1000000 && r.b.mode() != cc::BBRv1::kProbeRtt) {
    // 30 ms never undercuts the 20 ms minimum, so the minimum is not refreshed and grows stale.
    // The bound of 11 s turns a missing ProbeRtt into a failed check instead of an endless loop.
    r.Round(200000, 30000);
  }
  EXPECT_EQ(r.b.mode(), cc::BBRv1::kProbeRtt);
  // ProbeRtt holds the window at four packets, 4 * 1337 = 5348.
  EXPECT_EQ(r.b.state().cwnd, 5348u);
  uint64_t entered = r.t;
  while (r.b.mode() == cc::BBRv1::kProbeRtt && r.t < entered + 2000000) r.Round(200000, 30000);
  EXPECT_EQ(r.b.mode(), cc::BBRv1::kProbeBw);
  // The small window has to last at least 200 ms. The loop above gives up after 2 s, so a mode
  // that never ends fails the check before this one.
  EXPECT_GE(r.t - entered, 200000u);
}

TEST(ZqpBbr, LossClearsFullBwOnly) {
  BbrRig r(9);
  for (int i = 0; i < 6; ++i) r.Round(200000);
  ASSERT_TRUE(r.b.full_bw_reached());
  ASSERT_NE(r.b.full_bw(), 0u);
  // No sender runs here, so the state field is set by hand along with the call.
  r.b.state().ca = kCaLoss;
  r.b.SetCaState(kCaLoss);
  // Loss forgets the measured plateau but not the verdict that full bandwidth was reached.
  EXPECT_EQ(r.b.full_bw(), 0u);
  EXPECT_TRUE(r.b.full_bw_reached());
  // Taken after the Loss call, so the comparison covers only what Recovery and Open do to the
  // window.
  uint64_t cwnd = r.b.state().cwnd;
  r.b.SetCaState(kCaRecovery);
  r.b.SetCaState(kCaOpen);
  EXPECT_EQ(r.b.state().cwnd, cwnd) << "Recovery and Open act at the next sample";
}

}  // namespace
