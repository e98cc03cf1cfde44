// Batched socket I/O: the datagrams a batch puts on the wire are the ones
// the plain path sends, in the same order; reading is bounded per loop turn.
#include "quendix/zqp/io_socket.h"

#include <event2/event.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/event/event_base.h"
#include "quendix/netlib/event/event_timer.h"
#include "quendix/zqp/packet.h"
#include "quendix/zqp/payload.h"
#include "quendix/zqp/tests/zqp_test_peer.h"

namespace {

using namespace zqp;
using zqp_test::Bytes;
using zqp_test::RawPeer;

// A datagram as the peer sees it: decoded header fields and payload, or the
// raw bytes of one that is no zqp packet. Pad bytes are whatever the send
// buffer held (so is the checksum over them): only their count is compared.
std::string Normalize(Bytes b) {
  proto::Header h;
  if (!proto::DecodePacket(&h, b.data(), b.size())) return "raw:" + std::string(b.begin(), b.end());
  return "zqp:" + std::to_string(b.size()) + "|" + std::to_string(h.sid) + "|" +
         std::to_string(h.did) + "|" + std::to_string(h.type_len) + "|" + std::to_string(h.pad) +
         "|" + std::string(h.payload, h.payload + h.length());
}

struct Capture {
  std::vector<std::string> at_one, at_two;
  uint64_t calls = 0, datagrams = 0;
};

// Sends a fixed mix from a socket on `port` with the given batch size:
// runs of full-size Data to one peer (GSO-sized runs), a short Data ending
// a run, Data to a second peer in between, an ack, a raw datagram.
Capture SendMix(zq::EventBase& loop, uint16_t port, size_t batch, RawPeer& one, RawPeer& two) {
  auto s = std::make_shared<socket::IOSocket>(loop.base());
  EXPECT_GE(s->Bind("127.0.0.1", port, ""), 0);
  s->udp().set_batch(batch);
  Capture c;
  size_t want_one = 0, want_two = 0;
  auto data = [&](RawPeer& to, uint32_t seq, size_t size) {
    proto::PayloadData d;
    d.seq = seq;
    d.data.assign(size, static_cast<char>('a' + seq % 26));
    EXPECT_EQ(s->Send(7, 9, Ip(), to.address(), &d), 0);
    ++(&to == &one ? want_one : want_two);
  };
  {
    socket::SendBatch b(s);
    for (uint32_t seq = 1; seq <= 70; ++seq) data(one, seq, 1337);  // over one batch
    data(one, 71, 200);
    data(one, 72, 1337);
    data(two, 1, 1337);
    data(two, 2, 1337);
    data(one, 73, 1337);
    proto::PayloadDataAck ack;
    ack.cum = 5;
    ack.latest = 5;
    ack.ranges = {{8, 2}};
    EXPECT_EQ(s->Send(7, 9, Ip(), one.address(), &ack), 0);
    ++want_one;
    uint8_t raw[121] = {0xD5, 1, 2, 3};
    EXPECT_EQ(s->SendRaw(one.address(), raw, sizeof(raw)), 0);
    ++want_one;
    for (uint32_t seq = 74; seq <= 80; ++seq) data(one, seq, 1337);
  }
  c.calls = s->udp().send_calls();
  c.datagrams = s->udp().datagrams_sent();
  Bytes b;
  Address from;
  while (c.at_one.size() < want_one && one.Recv(&b, &from, 2000)) c.at_one.push_back(Normalize(b));
  while (c.at_two.size() < want_two && two.Recv(&b, &from, 2000)) c.at_two.push_back(Normalize(b));
  EXPECT_EQ(c.at_one.size(), want_one);
  EXPECT_EQ(c.at_two.size(), want_two);
  return c;
}

TEST(ZqpIOSocket, BatchedSendsPutTheSameDatagramsOnTheWire) {
  zq::EventBase loop;
  RawPeer one("127.0.0.1"), two("127.0.0.1");
  uint16_t port = 0;
  {
    socket::UdpSocket probe;  // a free port, used by both runs: same padding
    ASSERT_GE(probe.Bind("127.0.0.1", 0), 0);
    port = probe.bound().port;
  }
  Capture plain = SendMix(loop, port, 1, one, two);
  Capture batched = SendMix(loop, port, 48, one, two);
  EXPECT_EQ(plain.at_one, batched.at_one);
  EXPECT_EQ(plain.at_two, batched.at_two);
  EXPECT_EQ(plain.datagrams, 84u);
  EXPECT_EQ(batched.datagrams, 84u);
  EXPECT_EQ(plain.calls, 84u) << "one system call per datagram without batching";
  EXPECT_LE(batched.calls, 3u) << "two full queues and the rest";
}

// A flood cannot hold the loop: one read turn takes at most the budget, and
// a timer due meanwhile runs before the flood is drained.
TEST(ZqpIOSocket, ReadTurnIsBounded) {
  zq::EventBase loop;
  auto s = std::make_shared<socket::IOSocket>(loop.base());
  ASSERT_GE(s->Bind("127.0.0.1", 0, ""), 0);
  s->udp().set_batch(48);
  size_t got = 0, got_when_timer_ran = 0;
  ASSERT_EQ(s->StartRead([&](const PacketMeta&, uint8_t*, size_t) { ++got; }), 0);
  RawPeer flood("127.0.0.1");
  const size_t kFlood = 600;
  for (size_t i = 0; i < kFlood; ++i) {
    ASSERT_TRUE(flood.SendTo(s->udp().bound(), Bytes(100, static_cast<uint8_t>(i))));
  }
  zq::EventTimer timer;
  timer.Init(loop.base(), [&] { got_when_timer_ran = got; });
  timer.Start(1);
  usleep(5000);  // the timer is due when the flood is first read
  event_base_loop(loop.base(), EVLOOP_ONCE);
  EXPECT_GT(got, 0u);
  EXPECT_LE(got, socket::IOSocket::kReadBudget) << "one turn reads at most the budget";
  for (int i = 0; i < 100 && got < kFlood; ++i) event_base_loop(loop.base(), EVLOOP_ONCE);
  EXPECT_EQ(got, kFlood);
  EXPECT_LE(got_when_timer_ran, socket::IOSocket::kReadBudget)
      << "the timer ran before the flood was drained";
}

}  // namespace
