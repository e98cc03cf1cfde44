// The parallel range task's arithmetic and piece store as pure functions:
// deadlines, resume points, the mode decision, piece-length tuning, speed
// history, the tracker rate limit, and the store's continuation rules.
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/src/core/config/http_config.h"
#include "quendix/src/core/http/multi_http_rules.h"
#include "quendix/src/core/http/piece_store.h"

namespace zq {
namespace {

using namespace multi_http;

constexpr uint64_t kMiB = 1048576;
constexpr uint64_t kGiB = 1024 * kMiB;

TEST(MultiHttpRules, PieceDeadline) {
  struct Case {
    const char* name;
    uint64_t now, size, chunk;
    int64_t speed;
    uint64_t want;
  } cases[] = {
      {"multi 5 MiB at 128 KiB/s", 1000, 5 * kMiB, 5 * kMiB, 131072, 1000 + 80000},
      {"single 10 MiB", 0, 10 * kMiB, 10 * kMiB, 131072, 160000},
      {"one byte", 0, 1, 5 * kMiB, 131072, 40000},  // 5242881000/131072 = 40000.007
      {"3 GiB piece does not wrap", 5, 3 * kGiB, 5 * kMiB, 131072, 5 + 24616000},
      {"speed 0: no deadline", 7, 100, 100, 0, UINT64_MAX},
      {"negative speed: no deadline", 7, 100, 100, -1, UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PieceDeadline(c.now, c.size, c.chunk, c.speed), c.want);
  }
}

TEST(MultiHttpRules, ResumePoint) {
  struct Case {
    const char* name;
    uint64_t start;
    bool has_stored;
    uint64_t stored_end, delivered;
    uint64_t want_start, want_done;
  } cases[] = {
      {"nothing stored or sent", 100, false, 0, 50, 100, 0},
      {"stored part", 100, true, 150, 100, 150, 50},
      {"delivery behind the store", 100, true, 150, 120, 150, 50},
      {"delivery past the store", 100, true, 150, 170, 170, 70},
      {"delivered directly, store empty", 100, true, 100, 180, 180, 80},
      {"no store entry, delivered", 100, false, 0, 130, 130, 30},
      // Past 2 GiB in a piece and 4 GiB in the file: no 32-bit wrap.
      {"2.5 GiB stored above 4 GiB", 4 * kGiB, true, 4 * kGiB + 2 * kGiB + kGiB / 2, 4 * kGiB,
       6 * kGiB + kGiB / 2, 2 * kGiB + kGiB / 2},
      {"3 GiB sent", 1 * kGiB, true, 1 * kGiB, 4 * kGiB, 4 * kGiB, 3 * kGiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RetryOffset r = ResumePoint(c.start, c.has_stored, c.stored_end, c.delivered);
    EXPECT_EQ(r.start, c.want_start);
    EXPECT_EQ(r.done, c.want_done);
  }
}

TEST(MultiHttpRules, ModeDecision) {
  const ModeParams params = HttpConfig("t").adjust_parall_http_task_num_params;  // 3 MiB/s
  const uint64_t fast = 3 * kMiB, slow = 3 * kMiB - 1;
  struct Case {
    const char* name;
    ModeInputs in;
    bool want;
  } cases[] = {
      {"fresh request: single", {0, 0, 0, 0, true, false}, false},
      {"CDN average fast", {fast, 0, 0, 0, true, false}, true},
      {"CDN average just below", {slow, 0, 0, 0, true, false}, false},
      {"earlier request fast", {0, fast, 0, 0, true, false}, true},
      {"single piece fast", {0, 0, fast, 0, true, false}, true},
      {"single speed ignored in multi mode", {0, 0, fast, 0, false, false}, false},
      {"delivery rate fast", {0, 0, 0, fast, false, false}, true},
      {"forbidden wins", {fast, fast, fast, fast, true, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseMultiMode(params, c.in), c.want);
  }
}

TEST(MultiHttpRules, RangeSizeTuning) {
  HttpConfig config("t");
  const SizeParams& boost = config.speed_boost_params;
  const SizeParams& weaken = config.speed_weaken_params;
  struct Case {
    const char* name;
    uint32_t size, current, history;
    bool percent;
    uint32_t want;
  } cases[] = {
      {"rise at or below 10 MiB: +15%", 5 * kMiB, 400000, 200000, false, 6029312},
      {"rise at the boundary: +15%", 10 * kMiB, 400000, 200000, false, 12058624},
      {"rise above 10 MiB: +10%", 12 * kMiB, 400000, 200000, false, 13841203},
      {"rise capped at 20 MiB", 19 * kMiB, 400000, 200000, false, 20 * kMiB},
      {"larger than 20 MiB: no growth, capped", 25 * kMiB, 400000, 200000, false, 20 * kMiB},
      {"small rise: unchanged", 5 * kMiB, 250000, 200000, false, 5 * kMiB},
      {"fall at or above 10 MiB: -10%", 12 * kMiB, 100000, 300000, false, 11324621},
      {"fall below 10 MiB: -5%", 2 * kMiB, 100000, 300000, false, 1992295},
      {"fall raised to 1 MiB", 1069547, 100000, 300000, false, 1 * kMiB},
      {"below 1 MiB: no shrink, raised", 500000, 100000, 300000, false, 1 * kMiB},
      {"percent: 100% rise is not above 102400%", 5 * kMiB, 400, 200, true, 5 * kMiB},
      {"no history: unchanged", 5 * kMiB, 400000, 0, false, 5 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TuneRangeSize(c.size, c.current, c.history, c.percent, boost, weaken), c.want);
  }
  SizeParams percent_boost = boost;
  percent_boost[0] = 5;  // 5 percent counts
  EXPECT_EQ(TuneRangeSize(5 * kMiB, 110, 100, true, percent_boost, weaken), 6029312u);
  EXPECT_EQ(TuneRangeSize(5 * kMiB, 104, 100, true, percent_boost, weaken), 5 * kMiB);
}

TEST(MultiHttpRules, SpeedHistory) {
  const std::array<int32_t, 4> params = HttpConfig("t").speed_history_params;  // 3, 80, 20
  std::deque<uint32_t> speeds;
  EXPECT_EQ(AddHistorySample(&speeds, 1200, params), 1200u);  // first sample alone
  EXPECT_EQ(AddHistorySample(&speeds, 600, params), (20u * 1200 + 80 * 600) / 100);
  // (20 × s1 + 20 × s2 + 80 × s3) / 120
  EXPECT_EQ(AddHistorySample(&speeds, 2400, params), (20u * 1200 + 20 * 600 + 80 * 2400) / 120);
  EXPECT_EQ(AddHistorySample(&speeds, 0, params), (20u * 600 + 20 * 2400 + 80 * 0) / 120);
  EXPECT_EQ(speeds.size(), 3u);
  // Settings without a defined result are clamped.
  std::deque<uint32_t> one;
  EXPECT_EQ(AddHistorySample(&one, 5, {0, 0, 80, 20}), 5u);
  EXPECT_EQ(AddHistorySample(&one, 7, {0, 0, 80, 20}), 7u);
  EXPECT_EQ(one.size(), 1u);
  std::deque<uint32_t> none;
  AddHistorySample(&none, 5, {0, 3, 0, 0});
  EXPECT_EQ(AddHistorySample(&none, 9, {0, 3, 0, 0}), 9u);
  // Large speeds do not overflow the weighted sum.
  std::deque<uint32_t> big;
  AddHistorySample(&big, UINT32_MAX, params);
  EXPECT_EQ(AddHistorySample(&big, UINT32_MAX, params), UINT32_MAX);
}

TEST(MultiHttpRules, TrackerRateLimit) {
  struct Case {
    const char* name;
    bool forced;
    uint64_t last, now;
    bool want;
  } cases[] = {
      {"first request", false, 0, 5, true},
      {"too soon", false, 1000, 1999, false},
      {"exactly the interval", false, 1000, 2000, true},
      {"forced after Open", true, 1000, 1001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TrackerRequestAllowed(c.forced, c.last, c.now, 1000), c.want);
  }
}

// The single-node task's choice of node for a range, in a fixed order.
TEST(MultiHttpRules, SelectRangeNode) {
  using V = RangeNodeView;
  struct Case {
    const char* name;
    std::vector<V> nodes;
    bool prefer_ipv6, by_rate;
    int want;
  } cases[] = {
      {"none", {}, false, true, -1},
      {"without rates: the first", {{1, 50, 9}, {1, 10, 99}}, false, false, 0},
      {"fastest rate", {{1, 10, 100}, {1, 20, 300}, {1, 30, 200}}, false, true, 1},
      {"no rate known: the quickest connection", {{1, 30, 0}, {1, 10, 0}, {1, 20, 0}}, false,
       true, 1},
      {"equal rates: the quicker connection", {{1, 30, 500}, {1, 10, 500}}, false, true, 1},
      // Only the first node of a connect time counts, even when faster.
      {"equal connect time: the later one left out", {{1, 10, 100}, {1, 10, 900}}, false, true,
       0},
      {"IPv6 preferred", {{1, 10, 900}, {2, 30, 100}, {2, 20, 50}}, true, true, 1},
      {"IPv6 preferred, without rates: the first IPv6", {{1, 10, 0}, {2, 30, 0}, {2, 20, 0}},
       true, false, 1},
      {"IPv6 preferred but none: all", {{1, 30, 10}, {1, 10, 20}}, true, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SelectRangeNode(c.nodes, c.prefer_ipv6, c.by_rate), c.want);
  }
}

// The parallel task's choice of node for a piece, in a fixed order.
TEST(MultiHttpRules, SelectPieceNode) {
  using V = PieceNodeView;
  struct Case {
    const char* name;
    std::vector<V> nodes;
    bool force_same, by_rate;
    int want;
  } cases[] = {
      {"none", {}, false, false, -1},
      {"all busy", {{false, false, false, 0}, {false, false, false, 0}}, false, false, -1},
      {"first idle", {{false, false, false, 0}, {true, false, false, 0}, {true, false, false, 0}},
       false, false, 1},
      {"excluded skipped", {{true, true, false, 0}, {true, false, false, 0}}, false, false, 1},
      {"fastest idle",
       {{true, false, false, 10}, {false, false, false, 99}, {true, false, false, 50}}, false,
       true, 2},
      {"equal rates: the first", {{true, false, false, 50}, {true, false, false, 50}}, false, true,
       0},
      {"rates ignored when off", {{true, false, false, 10}, {true, false, false, 50}}, false,
       false, 0},
      {"same node again", {{true, false, false, 90}, {true, false, true, 10}}, true, true, 1},
      {"same node busy: the others", {{true, false, false, 90}, {false, false, true, 10}}, true,
       true, 0},
      {"same node excluded", {{true, false, false, 10}, {true, true, true, 90}}, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SelectPieceNode(c.nodes, c.force_same, c.by_rate), c.want);
  }
}

// Replenishment and tracker asks on a virtual clock: the ask after Open
// goes at once, later asks are "mbrti" apart, and running out of candidates
// asks no more after "mrpt" times while a node is in use.
TEST(MultiHttpRules, TrackerAskReplenishment) {
  constexpr int32_t kInterval = 1000, kMaxTimes = 2;
  constexpr uint64_t T = 50000;
  enum Event { kOpenFresh, kOpenReuse, kTimer, kEmptyInUse, kEmptyNoneInUse };
  struct Step {
    uint64_t now;
    Event event;
    bool want_ask;
    int want_replenished;
  } steps[] = {
      {T, kOpenFresh, false, 0},
      {T, kTimer, true, 0},                   // the first ask
      {T + 10, kEmptyNoneInUse, false, 1},    // too soon
      {T + 999, kEmptyInUse, false, 2},       // still too soon
      {T + 1000, kEmptyInUse, false, 3},      // "mrpt" spent with a node in use
      {T + 1001, kEmptyNoneInUse, true, 4},   // none in use: asks anyway
      {T + 1500, kTimer, false, 4},
      {T + 2000, kTimer, false, 4},           // 999 ms after the last
      {T + 2001, kTimer, true, 4},
      {T + 2100, kOpenReuse, false, 0},       // candidates kept: no forced ask
      {T + 2200, kEmptyInUse, false, 1},      // counts again, too soon
      {T + 3001, kEmptyInUse, true, 2},
      {T + 3002, kOpenFresh, false, 0},
      {T + 3003, kTimer, true, 0},            // forced right after Open
      {T + 3004, kEmptyNoneInUse, false, 1},  // the force is spent
  };
  TrackerAskRule rule;
  for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
    const Step& st = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    bool asked = false;
    switch (st.event) {
      case kOpenFresh:
      case kOpenReuse:
        rule.Reset(st.event == kOpenFresh);
        break;
      case kTimer:
        asked = rule.TryAsk(st.now, kInterval);
        break;
      case kEmptyInUse:
      case kEmptyNoneInUse:
        asked = rule.OnCandidatesEmpty(st.event == kEmptyInUse, kMaxTimes) &&
                rule.TryAsk(st.now, kInterval);
        break;
    }
    EXPECT_EQ(asked, st.want_ask);
    EXPECT_EQ(rule.replenished(), st.want_replenished);
  }
}

TEST(PieceStoreTest, StoresExactContinuationsOnly) {
  PieceStore store;
  const HttpPeer* a = reinterpret_cast<const HttpPeer*>(0x10);
  const HttpPeer* b = reinterpret_cast<const HttpPeer*>(0x20);
  store.Add(0, 10, a);
  store.Add(10, 20, b);
  EXPECT_EQ(store.Store(b, 10, 10, "abc", 3), 3u);
  EXPECT_EQ(store.Store(b, 10, 14, "x", 1), 0u);        // a gap
  EXPECT_EQ(store.Store(a, 10, 13, "x", 1), 0u);        // not this piece's peer
  EXPECT_EQ(store.Store(b, 10, 13, "0123456789", 10), 0u);  // past the piece end
  EXPECT_EQ(store.Store(b, 10, 13, "defg", 4), 4u);
  uint64_t end = 0;
  ASSERT_TRUE(store.StoredEnd(10, &end));
  EXPECT_EQ(end, 17u);
  EXPECT_FALSE(store.StoredEnd(5, &end));
  EXPECT_EQ(store.ReadyAt(9).length, 0u);
  PieceStore::Ready r = store.ReadyAt(12);
  EXPECT_EQ(std::string(r.data, r.length), "cdefg");
  EXPECT_EQ(store.stored_bytes(), 7u);
  // Delivery passed the stored bytes of the unfinished piece: they are freed.
  EXPECT_EQ(store.RemoveExpired(17, 100), 0u);
  EXPECT_EQ(store.stored_bytes(), 0u);
  ASSERT_TRUE(store.StoredEnd(10, &end));
  EXPECT_EQ(end, 17u);
}

// A body the store drops names the piece of its peer when there is one (the
// task logs both, "StorePieceData elem[...], input[...]"); a body of a peer
// that fills no piece names none and is dropped silently.
TEST(PieceStoreTest, DroppedBodyFindsThePieceOfItsPeer) {
  PieceStore store;
  const HttpPeer* a = reinterpret_cast<const HttpPeer*>(0x10);
  const HttpPeer* b = reinterpret_cast<const HttpPeer*>(0x20);
  store.Add(0, 10, a);
  store.Add(10, 20, b);
  ASSERT_EQ(store.Store(b, 10, 10, "abc", 3), 3u);
  struct Case {
    const char* name;
    const HttpPeer* peer;
    uint64_t peer_start, offset;
    const char* data;
    bool named;              // the drop names a piece
    uint64_t start, recv_end;  // the piece named
  };
  const Case cases[] = {
      {"gap", b, 10, 14, "x", true, 10, 13},
      {"overlap", b, 10, 12, "x", true, 10, 13},
      {"past the piece end", b, 10, 13, "0123456789", true, 10, 13},
      {"other peer's piece", a, 10, 13, "x", false, 0, 0},
      {"no piece at that start", b, 5, 13, "x", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.Store(c.peer, c.peer_start, c.offset, c.data, strlen(c.data)), 0u);
    const PieceStore::Piece* elem = store.Find(c.peer, c.peer_start);
    ASSERT_EQ(elem != nullptr, c.named);
    if (elem == nullptr) continue;
    EXPECT_EQ(elem->peer, c.peer);
    EXPECT_EQ(elem->start, c.start);
    EXPECT_EQ(elem->recv_end, c.recv_end);
  }
  EXPECT_EQ(store.stored_bytes(), 3u);
}

TEST(PieceStoreTest, RetriedPieceGetsPlaceholderBehindItsStoredPart) {
  PieceStore store;
  const HttpPeer* a = reinterpret_cast<const HttpPeer*>(0x10);
  const HttpPeer* c = reinterpret_cast<const HttpPeer*>(0x30);
  store.Add(0, 10, a);
  store.Add(10, 20, a);
  ASSERT_EQ(store.Store(a, 10, 10, "0123", 4), 4u);
  store.ForgetPeer(a);
  store.AddPlaceholder(4, 10, 14, 20, c);
  ASSERT_EQ(store.piece_count(), 3u);
  EXPECT_EQ(store.pieces()[2].start, 14u);
  EXPECT_EQ(store.pieces()[2].peer, c);
  EXPECT_EQ(store.pieces()[1].peer, nullptr);
  ASSERT_EQ(store.Store(c, 14, 14, "456789", 6), 6u);
  // Delivery walks the two parts in order.
  EXPECT_EQ(std::string(store.ReadyAt(10).data, store.ReadyAt(10).length), "0123");
  EXPECT_EQ(std::string(store.ReadyAt(14).data, store.ReadyAt(14).length), "456789");
  // Complete and handed over goes, wherever it stands.
  EXPECT_EQ(store.RemoveExpired(20, 20), 1u);
  EXPECT_EQ(store.piece_count(), 2u);
  EXPECT_EQ(store.RemoveExpired(20, 20), 0u);
  // Parts whose stored end lies more than the slack behind the offset go.
  EXPECT_EQ(store.RemoveExpired(20, 5), 2u);
  EXPECT_EQ(store.piece_count(), 0u);
}

// A long download cycles its pieces through the Context's pool: buffers are
// allocated only up to the pieces alive at once, and every piece reads back
// its own bytes, never those a reused buffer held before.
TEST(PieceStoreTest, ReusesPieceBuffersAndKeepsEachPiecesBytes) {
  PieceBufferPool pool(/*max_idle_bytes=*/64);
  PieceStore store(&pool);
  const HttpPeer* a = reinterpret_cast<const HttpPeer*>(0x10);
  const HttpPeer* b = reinterpret_cast<const HttpPeer*>(0x20);
  constexpr uint64_t kPiece = 16;
  auto bytes = [](uint64_t piece) { return std::string(kPiece, static_cast<char>('a' + piece % 26)); };
  uint64_t offset = 0;  // the delivery point
  for (uint64_t i = 0; i < 40; i += 2) {
    store.Add(i * kPiece, (i + 1) * kPiece, a);
    store.Add((i + 1) * kPiece, (i + 2) * kPiece, b);
    // Both pieces arrive ahead of the delivery point, the second one first.
    const std::string second = bytes(i + 1);
    ASSERT_EQ(store.Store(b, (i + 1) * kPiece, (i + 1) * kPiece, second.data(), kPiece), kPiece);
    const std::string first = bytes(i);
    ASSERT_EQ(store.Store(a, i * kPiece, i * kPiece, first.data(), 5), 5u);
    ASSERT_EQ(store.Store(a, i * kPiece, i * kPiece + 5, first.data() + 5, kPiece - 5), kPiece - 5);
    for (int k = 0; k < 2; ++k) {
      const PieceStore::Ready r = store.ReadyAt(offset);
      ASSERT_EQ(std::string(r.data, r.length), bytes(offset / kPiece)) << "piece " << offset / kPiece;
      offset += r.length;
      EXPECT_EQ(store.RemoveExpired(offset, kPiece), 1u);
    }
  }
  EXPECT_EQ(store.piece_count(), 0u);
  EXPECT_EQ(pool.allocations(), 2u);
  EXPECT_EQ(pool.idle_count(), 2u);
  // The passed part of an unfinished piece goes back at once; Clear gives
  // back the rest.
  store.Add(offset, offset + kPiece, a);
  store.Add(offset + kPiece, offset + 2 * kPiece, b);
  ASSERT_EQ(store.Store(a, offset, offset, "xyz", 3), 3u);
  ASSERT_EQ(store.Store(b, offset + kPiece, offset + kPiece, "uvw", 3), 3u);
  EXPECT_EQ(pool.idle_count(), 0u);
  EXPECT_EQ(store.RemoveExpired(offset + 3, kPiece), 0u);
  EXPECT_EQ(pool.idle_count(), 1u);
  store.Clear();
  EXPECT_EQ(pool.idle_count(), 2u);
  EXPECT_EQ(pool.allocations(), 2u);
}

// Body bytes read straight into a piece: the memory offered continues the
// piece exactly and never runs past it, and a Store of that memory keeps the
// bytes without copying them over themselves.
TEST(PieceStoreTest, OffersThePieceTailForDirectReads) {
  PieceBufferPool pool;
  PieceStore store(&pool);
  const HttpPeer* a = reinterpret_cast<const HttpPeer*>(0x10);
  store.Add(100, 110, a);
  char* out = nullptr;
  struct Case {
    const char* name;
    const HttpPeer* peer;
    uint64_t offset, max;
    size_t want;
  };
  const Case refused[] = {
      {"another peer", reinterpret_cast<const HttpPeer*>(0x20), 100, 64, 0},
      {"not the piece's next byte", a, 101, 64, 0},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store.WritableAt(c.peer, 100, c.offset, &out, c.max), c.want);
  }
  ASSERT_EQ(store.WritableAt(a, 100, 100, &out, 4), 4u);  // capped by max
  memcpy(out, "0123", 4);
  ASSERT_EQ(store.Store(a, 100, 100, out, 4), 4u);
  ASSERT_EQ(store.WritableAt(a, 100, 104, &out, 64), 6u);  // capped by the piece end
  memcpy(out, "456789", 6);
  ASSERT_EQ(store.Store(a, 100, 104, out, 6), 6u);
  EXPECT_EQ(std::string(store.ReadyAt(100).data, store.ReadyAt(100).length), "0123456789");
  EXPECT_EQ(store.WritableAt(a, 100, 110, &out, 64), 0u) << "complete";
  EXPECT_EQ(pool.allocations(), 1u);
}

}  // namespace
}  // namespace zq
