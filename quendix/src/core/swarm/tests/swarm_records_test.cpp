/*
 * Checks the small records of the swarm code in memory, with no seed process or socket. Tables of
 * inputs cover chunk geometry and address parsing; the other tests cover which transports a peer
 * offers, how a chunk request is copied and moved, and when a chunk task may be opened. StubTask
 * supplies just enough of a task for that last check.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "quendix/src/core/swarm/chunk_request.h"
#include "quendix/src/core/swarm/chunk_task.h"
#include "quendix/src/core/swarm/drip_peer_info.h"
#include "quendix/src/core/swarm/drip_response.h"
#include "quendix/src/core/swarm/file_info.h"
#include "quendix/src/core/swarm/raptorq/decoder.h"
#include "quendix/src/core/swarm/tests/quiet_chunk_task.h"

namespace zq {
namespace {

TEST(FileInfo, Geometry) {
  // A chunk is piece * ppc bytes, the count is rounded up, and the last chunk holds the remainder
  // or, if there is none, a full chunk. For 81921 bytes in chunks of 20480 that gives 5 chunks,
  // the last of 1 byte. The largest row has a chunk size of 4294836225, which still fits in 32
  // bits, while its file size needs 64.
  struct Case {
    uint64_t size;
    uint16_t piece;
    uint16_t ppc;
    uint32_t chunk, count, last;
  } cases[] = {
      {1280 * 16 * 4, 1280, 16, 20480, 4, 20480},  // exact multiple: full last chunk
      {20480 * 4 + 1, 1280, 16, 20480, 5, 1},      // 1-byte remainder: one more chunk
      {1, 1280, 16, 20480, 1, 1},
      {0, 1280, 16, 20480, 0, 0},
      {100, 0, 16, 0, 0, 0},  // no geometry yet
      {uint64_t{65535} * 65535 * 3, 65535, 65535, 65535u * 65535u, 3, 65535u * 65535u},
  };
  for (const Case& c : cases) {
    FileInfo f;
    f.FileSize = c.size;
    f.PieceSize = c.piece;
    f.PPC = c.ppc;
    SCOPED_TRACE(c.size);
    EXPECT_EQ(f.GetChunkSize(), c.chunk);
    EXPECT_EQ(f.ComputeChunkCount(), c.count);
    EXPECT_EQ(f.ComputeLastChunkSize(), c.last);
    // With no chunks, count - 1 would wrap to the largest uint32_t. Otherwise the index one past
    // the end must report size 0.
    if (c.count > 0) {
      EXPECT_EQ(f.SizeOfChunk(c.count - 1), c.last);
      EXPECT_EQ(f.SizeOfChunk(c.count), 0u);
    }
  }
}

TEST(DripPeerInfo, TcpAddressRules) {
  // Port 0 marks text that must be refused: the host then stays empty as well, so a half-parsed
  // address never shows. 65536 is refused because it does not fit in 16 bits, and "h:1:2" because
  // a second colon is not allowed here.
  struct Case {
    const char* t;
    const char* host;
    uint16_t port;
  } v4[] = {{"1.2.3.4:80", "1.2.3.4", 80}, {"1.2.3.4", "", 0},   {"1.2.3.4:", "", 0},
            {":80", "", 0},                {"h:65536", "", 0},   {"h:8x", "", 0},
            {"h:0", "", 0},                {"h:1:2", "", 0},     {"", "", 0}};
  for (const Case& c : v4) {
    DripPeerInfo p;
    p.SetTcpAddress(c.t);
    EXPECT_EQ(p.tcp_host, c.host) << c.t;
    EXPECT_EQ(p.tcp_port, c.port) << c.t;
    EXPECT_EQ(p.CanTcp4(), c.port != 0) << c.t;
  }
  // Here the host may contain colons, so the last one splits off the port: "::1:443" gives "::1"
  // and 443. Brackets are stripped from the host, and "[fe80::1]" is refused since no port follows
  // the bracket.
  Case v6[] = {{"[::1]:80", "::1", 80},   {"::1:443", "::1", 443}, {"[fe80::1]", "", 0},
               {"[::1]:", "", 0},         {"[]:80", "", 0},        {"noport", "", 0}};
  for (const Case& c : v6) {
    DripPeerInfo p;
    p.SetTcp6Address(c.t);
    EXPECT_EQ(p.tcp6_host, c.host) << c.t;
    EXPECT_EQ(p.tcp6_port, c.port) << c.t;
    EXPECT_EQ(p.CanTcp6(), c.port != 0) << c.t;
  }
}

TEST(DripPeerInfo, UaddrFromPeerIpAndPort) {
  DripPeerInfo p;
  p.FillUaddrFrom("10.0.0.1", 7);
  EXPECT_EQ(p.uaddr, "10.0.0.1:7");
  p.FillUaddrFrom("10.0.0.2", 8);  // an address already there is kept
  EXPECT_EQ(p.uaddr, "10.0.0.1:7");
  DripPeerInfo q;
  // Both parts are required. The refused call leaves uaddr empty, so the next one tests the
  // missing IP by itself and not the rule that keeps an existing address.
  q.FillUaddrFrom("10.0.0.1", 0);
  EXPECT_EQ(q.uaddr, "");
  q.FillUaddrFrom("", 7);
  EXPECT_EQ(q.uaddr, "");
}

TEST(DripPeerInfo, TransportUsabilityAndCopy) {
  DripPeerInfo p;
  p.hostname = "box-1";
  EXPECT_FALSE(p.CanZqp4() || p.CanZqp6() || p.CanRtmfp() || p.CanTpm());
  p.zqp6 = "[::1]:5";
  EXPECT_TRUE(p.CanZqp6());
  EXPECT_FALSE(p.CanZqp4());
  p.vexoAddr6 = "x";
  EXPECT_FALSE(p.CanRtmfp());  // needs a peer id too
  p.peerId = "id";
  EXPECT_TRUE(p.CanRtmfp());
  p.tpm = "t";
  EXPECT_TRUE(p.CanTpm());
  p.cppc = 9;
  p.nt = 3;
  // The values pass through a copy and then a move, so a field lost by either one shows up below.
  DripPeerInfo copy = p;
  DripPeerInfo moved = std::move(copy);
  EXPECT_EQ(moved.hostname, "box-1");
  EXPECT_EQ(moved.zqp6, "[::1]:5");
  EXPECT_EQ(moved.cppc, 9);
  EXPECT_EQ(moved.nt, 3);
  EXPECT_EQ(moved.tpm, "t");
}

TEST(ChunkRequest, CopySharesDecoderMoveEmptiesSource) {
  ChunkRequest a;
  EXPECT_EQ(a.chunk_index, 0u);
  EXPECT_FALSE(a.decoder);
  a.chunk_index = 7;
  a.chunk_hash = 0xabcdef;
  a.lack_pieces = -2;
  a.wait_since_ms = 1234567890123ull;
  a.decoding = true;
  a.decoder = std::make_shared<raptorq::Decoder>(/*k=*/10, /*total_size=*/12800);
  a.chunk_data = std::string(100, 'x');
  a.first_piece_peer = "peer-a";
  // Copying adds an owner to the same decoder, while chunk_data is compared by content.
  ChunkRequest b = a;
  EXPECT_EQ(b.decoder.get(), a.decoder.get());
  EXPECT_EQ(a.decoder.use_count(), 2);
  EXPECT_EQ(b.chunk_data, a.chunk_data);
  ChunkRequest c = std::move(a);
  EXPECT_EQ(c.chunk_index, 7u);
  EXPECT_EQ(c.lack_pieces, -2);
  EXPECT_EQ(c.wait_since_ms, 1234567890123ull);
  EXPECT_TRUE(c.decoding);
  EXPECT_EQ(c.first_piece_peer, "peer-a");
  EXPECT_EQ(c.chunk_data.size(), 100u);
  // A moved-from shared_ptr is null by the standard, but a moved-from string is only promised to
  // be valid. The two string checks therefore hold ChunkRequest to a stricter rule.
  EXPECT_FALSE(a.decoder);
  EXPECT_TRUE(a.chunk_data.empty());
  EXPECT_TRUE(a.first_piece_peer.empty());
  ChunkRequest d;
  d = std::move(c);
  // The owners are now b and d: neither move added a reference or dropped one.
  EXPECT_EQ(d.decoder.use_count(), 2);
  EXPECT_TRUE(c.first_piece_peer.empty());
}

// The smallest task that can be opened: Open asks the inherited CheckOpenAllowed and moves to
// Opened only on 0, so a refusal leaves the status alone. Request does nothing and reports 0.
class StubTask : public test::QuietChunkTask {
 public:
  int32_t Open(std::string, uint32_t, uint64_t) override {
    int32_t rc = CheckOpenAllowed("[Stub]");
    if (rc == 0) status_ = Status::Opened;
    return rc;
  }
  void Close() override { status_ = Status::Closed; }
  int32_t Request(uint32_t, uint32_t) override { return 0; }
};

TEST(ChunkTask, FreshStateAndOpenGuard) {
  StubTask t;
  EXPECT_EQ(t.status(), ChunkTask::Status::Init);
  EXPECT_TRUE(t.ordered_delivery_);
  EXPECT_EQ(t.peer_stats_, nullptr);
  EXPECT_FALSE(t.onTrackerCallback_);
  EXPECT_EQ(t.Open("u", 0, 0), 0);
  // The status is set by hand because StubTask itself never reaches Ready or Request. In each of
  // the three, Open must return -2 and change nothing.
  for (ChunkTask::Status s : {ChunkTask::Status::Opened, ChunkTask::Status::Ready,
                              ChunkTask::Status::Request}) {
    t.status_ = s;
    EXPECT_EQ(t.Open("u", 0, 0), -2);
    EXPECT_EQ(t.status_, s);
  }
  // Closed is not final: the task can be opened again from it.
  t.Close();
  EXPECT_EQ(t.Open("u", 0, 0), 0);
}

}  // namespace
}  // namespace zq
