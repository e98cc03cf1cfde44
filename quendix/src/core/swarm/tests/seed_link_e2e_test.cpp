// SeedLink against one drip_seed process on loopback.
#include "quendix/src/core/swarm/seed_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/src/core/swarm/tests/seed_proc_helper.h"
#include "quendix/src/core/tests/loopback_socket.h"

namespace zq {
namespace {
namespace seed_link_e2e_test {

using zq_drip_test::SeedProc;

constexpr uint16_t kPiece = 1000;
constexpr uint16_t kPpc = 8;

struct Harness : zq_drip_test::SeedHarness<SeedLinkEnv, SeedLinkConfig> {
  Harness() : SeedHarness(std::make_shared<SeedLinkConfig>(), kPiece, kPpc) { config->peer_verbose_log = true; }
};

// A link whose delegate records what happened.
struct Watched : SeedLinkDelegate {
  std::unique_ptr<SeedLink> peer;
  bool ready = false;
  int closed = -1;
  int old_status = -1;
  int pieces = 0;
  Watched(Harness& h, DripPeerInfo info) {
    peer = std::make_unique<SeedLink>(this, h.env, h.config, std::move(info), h.File(), "[t]", 2);
  }
  int OnSeedReady() override { return ready = true, 0; }
  int OnSeedPiece(const fcp::MessagePieceResponse& r, uint64_t) override {
    EXPECT_EQ(r.PieceLength, kPiece);
    ++pieces;
    return 0;
  }
  void OnSeedClosed(int code, int old) override {
    closed = code;
    old_status = old;
  }
};

struct Row {
  std::string behaviour;
  bool request;  // ask for pieces once ready
  int code;
  int old_status;
  std::string seed_line;  // a line the seed must have printed, or empty
  std::function<void(Harness&)> setup;
};

// One table of seed faults: what the seed does, the close code and the
// status before it.
TEST(SeedLinkTest, BehaviourToCloseCodeAndOldStatus) {
  const std::vector<Row> rows = {
      {"bad-file-size", false, 12, 2, "", nullptr},
      {"bad-piece-size", false, 13, 2, "", nullptr},
      {"bad-ppc", false, 14, 2, "", nullptr},
      {"bad-cppc", false, 24, 2, "", nullptr},
      {"piece-miss", true, 15, 3, "", nullptr},
      {"close:5", true, 305, 3, "", nullptr},
      {"close-hello:0", false, 0, 2, "", nullptr},
      {"bad-piece-hash", true, 9, 3, "EVENT piece-check 0", nullptr},
      {"wrong-version", false, 7, 2, "", nullptr},
      {"wrong-type", false, 7, 2, "", nullptr},
      {"short-body", false, 6, 2, "", nullptr},
      {"silence", false, 2, 2, "EVENT close 2", nullptr},
      {"silence", false, 2, 2, "",
       [](Harness& h) { h.config->close_with_error_info = true; }},
      {"hang", false, 2, 2, "", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.behaviour + (row.setup ? " (variant)" : ""));
    Harness h;
    if (row.setup) row.setup(h);
    SeedProc seed(h.SeedArgs({"--behaviour", row.behaviour}));
    ASSERT_NE(seed.port(), 0);
    Watched w(h, h.Info(seed.port()));
    w.peer->Start();
    ASSERT_TRUE(h.loop.RunUntil([&] { return w.ready || w.closed != -1; }));
    if (row.request && w.ready) {
      // One piece: nothing unread is left when the peer closes, so the seed
      // gets an orderly end and keeps what it already received.
      EXPECT_EQ(w.peer->SendPieceRequest(0, 1, 1, 1), 0);
    }
    ASSERT_TRUE(h.loop.RunUntil([&] { return w.closed != -1; }));
    EXPECT_EQ(w.closed, row.code);
    EXPECT_EQ(w.old_status, row.old_status);
    EXPECT_EQ(w.peer->status_, kPeerClosed);
    EXPECT_EQ(w.peer->last_error_, row.code);
    if (!row.seed_line.empty()) {
      EXPECT_TRUE(h.loop.RunUntil([&] { return seed.Has(row.seed_line); }, 2000));
    }
    if (row.behaviour == "silence" && row.setup) {
      h.loop.RunFor(100);
      EXPECT_FALSE(seed.Has("EVENT close 2"));  // reasons go to the transport only
    }
  }
}

TEST(SeedLinkTest, CppcMismatchAcceptedWithUseCppcCount) {
  Harness h;
  h.env.use_cppc_count = 1;
  SeedProc seed(h.SeedArgs({"--behaviour", "bad-cppc"}));
  Watched w(h, h.Info(seed.port()));
  w.peer->Start();
  ASSERT_TRUE(h.loop.RunUntil([&] { return w.ready || w.closed != -1; }));
  EXPECT_TRUE(w.ready);
  EXPECT_EQ(w.peer->status_, kPeerReady);
}

TEST(SeedLinkTest, TransportFallbackNoTransportAndPeerEnd) {
  Harness h;
  SeedProc seed(h.SeedArgs({"--bind", "::1"}));
  ASSERT_NE(seed.port(), 0);
  // Refused IPv4 first (22), then IPv6 to the seed.
  int refusing_port = 0;
  const int fd = test::BindLoopback(&refusing_port);
  ASSERT_GE(fd, 0);
  h.env.nat6_type = 1;
  h.config->connect_order = {3, 1, 2};
  DripPeerInfo info = h.Info(refusing_port);
  info.tcp6_host = "::1";
  info.tcp6_port = seed.port();
  Watched w(h, info);
  w.peer->Start();
  ASSERT_TRUE(h.loop.RunUntil([&] { return w.ready || w.closed != -1; }));
  EXPECT_TRUE(w.ready);
  EXPECT_EQ(w.peer->transport_id_, kTransportTcp6);
  EXPECT_EQ(w.peer->connect_failures_[0], 1);
  EXPECT_EQ(w.peer->connect_failures_[1], 0);
  EXPECT_EQ(w.peer->last_error_, 22);
  // The seed goes away: the stream ends (108), no fallback once connected.
  seed.Kill();
  ASSERT_TRUE(h.loop.RunUntil([&] { return w.closed != -1; }));
  EXPECT_EQ(w.closed, 108);
  EXPECT_EQ(w.old_status, kPeerReady);
  close(fd);

  // Only an IPv6 address on a host without IPv6: nothing to try, 17 from Init.
  Harness h2;
  DripPeerInfo only6;
  only6.hostname = "x";
  only6.tcp6_host = "::1";
  only6.tcp6_port = 9;
  Watched w2(h2, only6);
  w2.peer->Start();
  ASSERT_TRUE(h2.loop.RunUntil([&] { return w2.closed != -1; }));
  EXPECT_EQ(w2.closed, 17);
  EXPECT_EQ(w2.old_status, kPeerInit);
  // A second close only logs.
  w2.peer->Close(5);
  EXPECT_EQ(w2.closed, 17);
}

// A listener whose backlog is full drops the next SYN: the attempt hangs
// and the connect timer ends it with 1; the repeated zqp ids are skipped.
TEST(SeedLinkTest, ConnectTimeoutClosesWithOne) {
  Harness h;
  h.config->peer_connect_timeout = 200;
  h.config->connect_order = {1, 5, 5, 5};
  // A listener with a full backlog: connects to it hang.
  int port = 0;
  const int lfd = test::ListenLoopback(&port, /*backlog=*/0);
  ASSERT_GE(lfd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const socklen_t len = sizeof(a);
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr*>(&a), len);
    fillers.push_back(f);
  }
  usleep(50000);
  DripPeerInfo info = h.Info(port);
  info.zqp = "127.0.0.1:9";  // offered, but zqp is not ready here
  Watched w(h, info);
  w.peer->Start();
  ASSERT_TRUE(h.loop.RunUntil([&] { return w.closed != -1; }));
  EXPECT_EQ(w.closed, 1);
  EXPECT_EQ(w.old_status, kPeerConnecting);
  EXPECT_EQ(w.peer->connect_failures_[0], 1);
  EXPECT_EQ(w.peer->connect_failures_[4], 0);
  for (int f : fillers) close(f);
  close(lfd);
}

// Pings and the no-data limit in virtual time; the timers are driven by hand.
TEST(SeedLinkTest, PingJitterAndNoDataInVirtualTime) {
  Harness h;
  std::mt19937 rng(5);
  std::uniform_int_distribution<uint32_t> d(0, 32767);
  h.env.draw_0_32767 = [&] { return d(rng); };
  SeedProc seed(h.SeedArgs({}));
  for (int i = 0; i < 20; ++i) {
    Watched w(h, h.Info(seed.port()));
    w.peer->Start();
    ASSERT_TRUE(h.loop.RunUntil([&] { return w.ready; }));
    EXPECT_GE(w.peer->first_ping_delay_, 4000u);
    EXPECT_LE(w.peer->first_ping_delay_, 4399u);
  }
  // The extremes of the range: 4000 and 4000 + 3999 / 10.
  for (uint32_t r : {0u, 3999u, 32767u}) {
    h.env.draw_0_32767 = [r] { return r; };
    Watched w(h, h.Info(seed.port()));
    w.peer->Start();
    ASSERT_TRUE(h.loop.RunUntil([&] { return w.ready; }));
    EXPECT_EQ(w.peer->first_ping_delay_, 4000u + (r % 4000) / 10);
  }

  Watched w(h, h.Info(seed.port()));
  w.peer->Start();
  ASSERT_TRUE(h.loop.RunUntil([&] { return w.ready; }));
  const uint64_t last = h.now;  // the FileResponse arrived "now"
  h.now = last + 60000;
  w.peer->OnPingTimer();
  EXPECT_EQ(w.closed, -1);
  EXPECT_TRUE(h.loop.RunUntil([&] { return seed.Has("EVENT ping"); }));
  h.loop.RunFor(50);  // the pong refreshes the last receive time
  h.now += 60001;
  w.peer->OnPingTimer();
  EXPECT_EQ(w.closed, 18);
  EXPECT_EQ(w.old_status, kPeerReady);
}

TEST(SeedLinkTest, PingIntervalZeroHasNoJitterDivisor) {
  Harness h;
  h.config->peer_ping_interval = 0;
  h.env.draw_0_32767 = [] { return 32767u; };
  SeedProc seed(h.SeedArgs({}));
  Watched w(h, h.Info(seed.port()));
  w.peer->Start();
  ASSERT_TRUE(h.loop.RunUntil([&] { return w.ready; }));
  EXPECT_EQ(w.peer->first_ping_delay_, 0u);
  EXPECT_TRUE(h.loop.RunUntil([&] { return seed.Has("EVENT ping"); }));
}

}  // namespace seed_link_e2e_test
}  // namespace
}  // namespace zq
