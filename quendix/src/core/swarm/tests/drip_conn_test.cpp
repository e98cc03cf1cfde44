/*
 * Replays encoded frames through the TCP transport in random slices and checks that plain and
 * optimized framing deliver the same messages, then uses loopback sockets for connect failures and
 * a peer that ends the stream. MakeStream builds the bytes together with the expected messages,
 * Splits cuts their length into reads, and Feed pushes those reads into a fresh connection. Both
 * modes get the same bytes and cuts, so a mismatch points to the framing mode. One seeded
 * generator drives stream and splits in turn, so the order of those calls is part of what a seed
 * reproduces.
 */
#include "quendix/src/core/swarm/drip_conn.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/netlib/net/tcp_client.h"
#include "quendix/src/core/tests/loopback_socket.h"

namespace zq {
namespace {

// Holds its own copy of the body, because the bytes a message points to may be gone once the read
// that delivered it is over.
struct Seen {
  int type;
  int version;
  std::string body;
};

// A stream of frames of every size class, ending with the largest legal
// frames: a padded body of 65535 bytes and a 65519-byte piece.
std::vector<uint8_t> MakeStream(std::mt19937* rng, std::vector<Seen>* expect) {
  std::vector<uint8_t> out;
  auto add = [&](fcp::Message& m, uint8_t v) {
    m.set_version(v);
    std::vector<uint8_t> buf(m.GetFrameSize());
    EXPECT_TRUE(m.Encode(buf.data(), buf.size()));
    fcp::Message head(1, 0);
    size_t need = 0;
    // DecodeFrame takes a mutable buffer, so it gets a copy and the stream keeps the bytes just as
    // Encode wrote them.
    std::vector<uint8_t> copy = buf;
    EXPECT_EQ(head.DecodeFrame(copy.data(), copy.size(), &need), static_cast<int64_t>(copy.size()));
    expect->push_back({head.type(), head.version(),
                       std::string(reinterpret_cast<const char*>(head.body()), head.body_length())});
    out.insert(out.end(), buf.begin(), buf.end());
  };
  std::vector<uint8_t> piece(65519);
  for (auto& b : piece) b = static_cast<uint8_t>((*rng)());
  for (int i = 0; i < 60; ++i) {
    uint8_t v = 1 + (*rng)() % 2;
    switch ((*rng)() % 4) {
      case 0: {
        fcp::MessagePing p;
        p.Timestamp = (*rng)();
        add(p, v);
        break;
      }
      case 1: {
        fcp::MessagePieceResponse r;
        r.ChunkIndex = i;
        r.PieceData = piece.data();
        // Gives 1 to 40000 bytes, so a piece is never empty and some can be longer than 32768, the
        // largest slice that Splits makes.
        r.PieceLength = static_cast<uint16_t>(1 + (*rng)() % 40000);
        add(r, v);
        break;
      }
      case 2: {
        fcp::MessageFileResponse f;
        f.ResponseId = std::string((*rng)() % 300, 'r');
        f.FileSize = (*rng)();
        add(f, v);
        break;
      }
      default: {
        fcp::MessageClose c;
        c.ErrorCode = static_cast<uint8_t>(i);
        add(c, v);
      }
    }
  }
  fcp::MessagePieceResponse big;
  big.PieceData = piece.data();
  big.PieceLength = 65519;
  add(big, 2);
  for (int salt = 0; salt < 4; ++salt) {
    fcp::MessageFileRequest fr;
    fr.ClientId = std::string(65535 - 19, 'c');
    fr.SetSaltIndex(static_cast<uint8_t>(salt | 0x10), 7);
    add(fr, 2);
  }
  return out;
}

// Cuts total into reads of at least one byte that add up to it: 1 to 41 bytes each when tiny, else
// 1 to 32768. About one in eight is redrawn as 1 to 7 bytes, so that reads can end inside a frame
// header, and the last is cut to what is left.
std::vector<size_t> Splits(std::mt19937* rng, size_t total, bool tiny) {
  std::vector<size_t> s;
  size_t left = total;
  while (left > 0) {
    size_t n = tiny ? 1 + (*rng)() % 41 : 1 + (*rng)() % 32768;
    if ((*rng)() % 8 == 0) n = 1 + (*rng)() % 7;
    n = std::min(n, left);
    s.push_back(n);
    left -= n;
  }
  return s;
}

// Leaves *closed alone unless the transport reports a close, so callers preset it. A negative
// OnData result ends the replay early, which callers notice as a list shorter than expected.
std::vector<Seen> Feed(bool optimized, const std::vector<uint8_t>& stream,
                       const std::vector<size_t>& splits, int* closed) {
  zq_conn_test::TestLoop loop;
  DripConnTCP conn(loop.base(), "127.0.0.1", 1, true, optimized);
  std::vector<Seen> seen;
  conn.onMessageCallback_ = [&](const fcp::Message& m) {
    seen.push_back({m.type(), m.version(),
                    std::string(reinterpret_cast<const char*>(m.body()), m.body_length())});
    return 0;
  };
  conn.onCloseCallback_ = [&](int code) { *closed = code; };
  size_t off = 0;
  for (size_t n : splits) {
    // A fresh copy per read, like the TCP client's receive buffer.
    std::vector<char> block(stream.begin() + off, stream.begin() + off + n);
    off += n;
    if (conn.OnData(block.data(), block.size()) < 0) break;
    EXPECT_LT(conn.buffered(), DripConnTCP::kReceiveLimitBytes);
  }
  return seen;
}

TEST(DripConnTcpTest, PlainAndOptimizedFramingAgreeForRandomSplits) {
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    std::mt19937 rng(seed);
    std::vector<Seen> expect;
    std::vector<uint8_t> stream = MakeStream(&rng, &expect);
    std::vector<size_t> splits = Splits(&rng, stream.size(), seed % 2 == 0);
    int closed_plain = 0, closed_opt = 0;
    std::vector<Seen> plain = Feed(false, stream, splits, &closed_plain);
    std::vector<Seen> opt = Feed(true, stream, splits, &closed_opt);
    EXPECT_EQ(closed_plain, 0) << "seed " << seed;
    EXPECT_EQ(closed_opt, 0) << "seed " << seed;
    ASSERT_EQ(plain.size(), expect.size()) << "seed " << seed;
    ASSERT_EQ(opt.size(), expect.size()) << "seed " << seed;
    for (size_t i = 0; i < expect.size(); ++i) {
      EXPECT_EQ(plain[i].type, expect[i].type);
      EXPECT_EQ(opt[i].type, expect[i].type);
      EXPECT_EQ(plain[i].version, expect[i].version);
      EXPECT_EQ(opt[i].version, expect[i].version);
      EXPECT_TRUE(plain[i].body == expect[i].body) << "seed " << seed << " frame " << i;
      EXPECT_TRUE(opt[i].body == expect[i].body) << "seed " << seed << " frame " << i;
    }
  }
}

// 5 held bytes (need 3) and a 40-byte block: the header is completed from
// the front of the block, the rest parsed in place; same frames as plain.
TEST(DripConnTcpTest, PartialHeaderThenBlockGivesTheSameFrames) {
  std::mt19937 rng(9);
  std::vector<Seen> expect;
  std::vector<uint8_t> stream = MakeStream(&rng, &expect);
  std::vector<size_t> splits = {5, 40};
  // Starts after the first two reads, 5 + 40 = 45 bytes, and cuts the rest into blocks of at most
  // 1000.
  for (size_t left = stream.size() - 45; left > 0;) {
    size_t n = std::min<size_t>(left, 1000);
    splits.push_back(n);
    left -= n;
  }
  int closed = 0;
  std::vector<Seen> plain = Feed(false, stream, splits, &closed);
  std::vector<Seen> opt = Feed(true, stream, splits, &closed);
  EXPECT_EQ(closed, 0);
  ASSERT_EQ(plain.size(), expect.size());
  ASSERT_EQ(opt.size(), expect.size());
  for (size_t i = 0; i < expect.size(); ++i) EXPECT_TRUE(opt[i].body == plain[i].body);
}

// Frames over 32 KiB arrive whatever the read boundaries (the bound counts
// only the held tail); a negative receiver result stops at once.
TEST(DripConnTcpTest, ReceiverStopEndsParsingAtOnce) {
  std::mt19937 rng(11);
  std::vector<Seen> expect;
  std::vector<uint8_t> stream = MakeStream(&rng, &expect);
  for (bool optimized : {false, true}) {
    zq_conn_test::TestLoop loop;
    auto* conn = new DripConnTCP(loop.base(), "127.0.0.1", 1, true, optimized);
    int count = 0;
    conn->onMessageCallback_ = [&](const fcp::Message&) {
      if (++count == 3) {
        // The callback may itself be freed along with conn, so it returns a constant and touches
        // no capture afterwards. OnData, still running on the deleted object, has to pass the -1
        // straight up.
        delete conn;
        return -1;
      }
      return 0;
    };
    std::vector<char> all(stream.begin(), stream.end());
    // All frames come in one call, so more of them wait behind the third; count staying at 3 shows
    // that they were not delivered.
    EXPECT_EQ(conn->OnData(all.data(), all.size()), -1);
    EXPECT_EQ(count, 3);
  }
}

TEST(DripConnTcpTest, ConnectCodes) {
  zq_conn_test::TestLoop loop;
  // A port nobody listens on: the attempt fails with 22.
  // A bound socket that never listens: the connection is refused.
  int listen_port = 0;
  const int fd = test::BindLoopback(&listen_port);
  ASSERT_GE(fd, 0);
  DripConnTCP conn(loop.base(), "127.0.0.1", static_cast<uint16_t>(listen_port), true, true);
  int closed = -1;
  conn.onCloseCallback_ = [&](int code) { closed = code; };
  EXPECT_EQ(conn.Connect(), 0);
  // The first attempt is still pending, since its failure is only reported from the loop, so a
  // second call is turned away.
  EXPECT_EQ(conn.Connect(), DripConn::kNotIdle);
  ASSERT_TRUE(loop.RunUntil([&] { return closed != -1; }));
  EXPECT_EQ(closed, DripConn::kConnectFailed);
  EXPECT_EQ(conn.state(), DripConn::kClosed);
  EXPECT_EQ(conn.Send("x", 1), DripConn::kSendFailed);
  EXPECT_EQ(conn.GetRtt(), -1);

  // The false in fourth place selects IPv6, for which the IPv4 literal is no valid address:
  // Connect fails at once with a code and the state stays idle instead of closed.
  DripConnTCP v6(loop.base(), "127.0.0.1", 1, false, false);
  EXPECT_EQ(v6.transport_id(), 2);
  EXPECT_EQ(v6.Connect(), 100 + kTcpBadRemoteIp);
  EXPECT_EQ(v6.state(), DripConn::kIdle);
  close(fd);
}

TEST(DripConnTcpTest, PeerEndingTheStreamClosesWith108) {
  zq_conn_test::TestLoop loop;
  zq_conn_test::ScriptedPeer peer([](int fd) {
    fcp::MessagePong p;
    p.set_version(2);
    std::vector<uint8_t> buf(p.GetFrameSize());
    p.Encode(buf.data(), buf.size());
    zq_conn_test::WriteAll(fd, std::string(buf.begin(), buf.end()));
  });
  DripConnTCP conn(loop.base(), "127.0.0.1", static_cast<uint16_t>(peer.port()), true, false);
  bool connected = false;
  int types = 0, closed = -1;
  conn.onConnectedCallback_ = [&] { return connected = true, 0; };
  conn.onMessageCallback_ = [&](const fcp::Message& m) { return types += m.type(), 0; };
  conn.onCloseCallback_ = [&](int code) { closed = code; };
  ASSERT_EQ(conn.Connect(), 0);
  ASSERT_TRUE(loop.RunUntil([&] { return closed != -1; }));
  EXPECT_TRUE(connected);
  // types is a running sum, so it equals kPong after one pong and would be twice that after two.
  EXPECT_EQ(types, fcp::kPong);
  EXPECT_EQ(closed, 108);
}

}  // namespace
}  // namespace zq
