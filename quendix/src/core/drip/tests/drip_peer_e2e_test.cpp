// DripPeer against one drip_seed process on loopback.
#include "quendix/src/core/drip/drip_peer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/src/core/swarm/tests/seed_proc_helper.h"

namespace zq {
namespace {

using zq_drip_test::SeedProc;

constexpr uint16_t kPiece = 1000;
constexpr uint16_t kPpc = 8;

struct Harness : zq_drip_test::SeedHarness<DripPeerEnv, DripConfig> {
  Harness() : SeedHarness(std::make_shared<DripConfig>("[test]"), kPiece, kPpc) {}
};

// A peer whose callbacks record what happened.
struct Watched {
  std::unique_ptr<DripPeer> peer;
  bool ready = false;
  int closed = -1;
  int old_status = -1;
  int pieces = 0;
  std::function<void()> on_piece;
  Watched(Harness& h, DripPeerInfo info) {
    peer = std::make_unique<DripPeer>(h.env, h.config, std::move(info), h.File(), "[t]", 2);
    peer->onReadyCallback_ = [this] { return ready = true, 0; };
    peer->onCloseCallback_ = [this](int code, int old) {
      closed = code;
      old_status = old;
    };
    peer->onPieceCallback_ = [this](const DripResponse& r) {
      EXPECT_EQ(r.PieceSize, kPiece);
      ++pieces;
      if (on_piece) on_piece();
      return 0;
    };
  }
};

TEST(DripPeerTest, RequestsBatchesQuickRequestAndRate) {
  Harness h;
  SeedProc seed(h.SeedArgs({}));
  Watched w(h, h.Info(seed.port()));
  EXPECT_EQ(w.peer->Request(0, 1, 1), kPeerNotReady);
  w.peer->Start();
  ASSERT_TRUE(h.loop.RunUntil([&] { return w.ready; }));
  // Immediate: only the first chunk is tracked, all pieces are counted.
  ASSERT_EQ(w.peer->Request(0, 3, 2), 0);
  EXPECT_EQ(w.peer->outstanding_chunks_.size(), 1u);
  EXPECT_EQ(w.peer->queued_pieces_, 6u);
  ASSERT_TRUE(h.loop.RunUntil([&] { return w.pieces == 6; }));
  EXPECT_EQ(w.peer->queued_pieces_, 0u);
  EXPECT_TRUE(w.peer->outstanding_chunks_.empty());
  EXPECT_EQ(w.peer->highest_chunk_, 2u);
  EXPECT_EQ(w.peer->received_bytes_, 6u * kPiece);

  // Delayed: every chunk is tracked; a second call joins the batch. The
  // real rate timer stays out of the way: only the final sample counts.
  h.config->peer_rate_update_interval = 600000;
  ASSERT_EQ(w.peer->DelayRequest(0, 3, 20, 1), 0);
  EXPECT_EQ(w.peer->outstanding_chunks_.size(), 3u);
  ASSERT_EQ(w.peer->DelayRequest(3, 1, 20, 1), 0);
  EXPECT_EQ(w.peer->outstanding_chunks_.size(), 4u);
  EXPECT_EQ(w.peer->queued_pieces_, 4u);
  // The batch goes out at the virtual "now"; its pieces arrive a second later.
  w.on_piece = [&] {
    if (w.pieces == 7) h.now += 1000;
  };
  ASSERT_TRUE(h.loop.RunUntil([&] { return w.pieces == 10; }));
  EXPECT_TRUE(seed.Has("EVENT piece-request 0 3 1"));
  // The final sample: 1000 ms for the batch's 4000 bytes plus the 6000 of
  // the immediate requests, which no window had taken yet.
  EXPECT_EQ(w.peer->GetLastRate(), 10000u);
  EXPECT_EQ(w.peer->GetAverageRate(), 10000u);
  EXPECT_EQ(w.peer->GetSampledTime(), 600000u);
  EXPECT_EQ(w.peer->queued_pieces_, 0u);

  // Quick-request mode: the first request is a QuickRequest, later ones not.
  Harness q;
  q.config->peer_quick_request = true;
  SeedProc qs(q.SeedArgs({}));
  Watched qw(q, q.Info(qs.port()));
  qw.peer->Start();
  ASSERT_TRUE(q.loop.RunUntil([&] { return qw.ready; }));
  EXPECT_FALSE(qs.Has("EVENT file-request"));
  ASSERT_EQ(qw.peer->Request(1, 1, 2), 0);
  ASSERT_EQ(qw.peer->Request(2, 1, 2), 0);
  ASSERT_TRUE(q.loop.RunUntil([&] { return qw.pieces == 4; }));
  EXPECT_TRUE(qs.Has("EVENT quick-request 1 1 2"));
  EXPECT_TRUE(qs.Has("EVENT piece-request 2 1 2"));
  EXPECT_EQ(qw.peer->GetRtt(), -1);  // no handshake in quick mode
}

TEST(DripPeerTest, SmoothingExample) {
  Harness h;
  h.config->peer_rate_smooth_factor = 800;
  h.config->peer_rate_update_interval = 600000;
  SeedProc seed(h.SeedArgs({}));
  Watched w(h, h.Info(seed.port()));
  w.peer->Start();
  ASSERT_TRUE(h.loop.RunUntil([&] { return w.ready; }));
  w.peer->review_.average_rate = 1000;
  ASSERT_EQ(w.peer->DelayRequest(0, 2, 0, 1), 0);
  w.on_piece = [&] {
    if (w.pieces == 1) h.now += 1000;
  };
  ASSERT_TRUE(h.loop.RunUntil([&] { return w.pieces == 2; }));
  EXPECT_EQ(w.peer->GetLastRate(), 2000u);
  EXPECT_EQ(w.peer->review_.average_rate, 1200u);
}

// The rate timer first fires a whole period after the batch went out, even
// when the clock stands just before a multiple of the period.
TEST(DripPeerTest, FirstRateSampleComesOnePeriodAfterTheBatch) {
  Harness h;
  h.config->peer_rate_update_interval = 400;
  SeedProc seed(h.SeedArgs({"--behaviour", "mute-after:0"}));  // the batch stays outstanding
  Watched w(h, h.Info(seed.port()));
  w.peer->Start();
  ASSERT_TRUE(h.loop.RunUntil([&] { return w.ready; }));
  int samples = 0;
  w.peer->onRateCallback_ = [&](uint64_t, uint64_t) { ++samples; };
  h.now = (h.now / 400 + 1) * 400 - 1;
  ASSERT_EQ(w.peer->DelayRequest(0, 1, 0, 1), 0);
  ASSERT_TRUE(h.loop.RunUntil([&] { return seed.Has("EVENT piece-request 0 1 1"); }));
  h.now += 50;  // a window a sample would rate
  h.loop.RunFor(150);
  EXPECT_EQ(samples, 0) << "no sample before a whole period";
  ASSERT_TRUE(h.loop.RunUntil([&] { return samples > 0; }, 10000));
  EXPECT_EQ(w.peer->GetSampledTime(), 400u);  // one sample of the period
}

// The owner deletes the peer inside each callback; the peer and its
// transport touch nothing afterwards (checked under ASan).
TEST(DripPeerTest, DeletingThePeerInsideEachCallback) {
  for (const char* where : {"ready", "piece", "close-handshake", "close-ready"}) {
    SCOPED_TRACE(where);
    Harness h;
    std::string w = where;
    SeedProc seed(h.SeedArgs({"--behaviour", w == "close-handshake" ? "bad-ppc" : "normal"}));
    DripPeer* peer = new DripPeer(h.env, h.config, h.Info(seed.port()), h.File(), "[t]", 2);
    bool gone = false;
    // The callback's own closure dies with the peer: copy what it needs first.
    auto Destroy = [&peer, &gone] {
      DripPeer* p = peer;
      bool* g = &gone;
      *g = true;
      delete p;
    };
    peer->onReadyCallback_ = [&] {
      if (w != "ready") return 0;
      return Destroy(), 1;
    };
    peer->onPieceCallback_ = [&](const DripResponse&) {
      if (w != "piece") return 0;
      return Destroy(), 1;
    };
    peer->onCloseCallback_ = [&](int, int) { Destroy(); };
    peer->Start();
    ASSERT_TRUE(h.loop.RunUntil([&] { return gone || peer->status_ == kPeerReady; }));
    if (!gone && (w == "piece")) {
      ASSERT_EQ(peer->Request(0, 2, 4), 0);
    }
    if (!gone && w == "close-ready") seed.Kill();
    ASSERT_TRUE(h.loop.RunUntil([&] { return gone; }));
    h.loop.RunFor(20);
  }
}

}  // namespace
}  // namespace zq
