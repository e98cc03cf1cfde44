/*
 * Checks how a p2p mode is turned into a peer source, first with fake makers and then with the
 * real ones. The first test registers makers by hand and shows the order of lookup: the mode's own
 * maker, then the fallback, then null. The second walks a table of task types against modes,
 * building each source through the factory that a Context sets up for itself. There a source is
 * judged by its class, found with dynamic_cast, and by whether its config is the very record its
 * domain handed over.
 */
#include "quendix/src/core/base/peer_source_factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quendix/netlib/http/tests/conn_loop_helper.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/guru_dash_config.h"
#include "quendix/src/core/config/guru_down_config.h"
#include "quendix/src/core/config/guru_hls_config.h"
#include "quendix/src/core/config/guru_mix_config.h"
#include "quendix/src/core/config/guru_play_config.h"
#include "quendix/src/core/config/play_config.h"
#include "quendix/src/core/config/pure_chunk_config.h"
#include "quendix/src/core/config/river_config.h"
#include "quendix/src/core/drip/drip_task.h"
#include "quendix/src/core/drip/mdrip_task.h"
#include "quendix/src/core/http/duz_multi_http_task.h"
#include "quendix/src/core/http/http_task.h"
#include "quendix/src/core/http/range_task.h"
#include "quendix/src/core/proxy/guru/guru_dash_task.h"
#include "quendix/src/core/proxy/guru/guru_down_task.h"
#include "quendix/src/core/proxy/guru/guru_hls_task.h"
#include "quendix/src/core/proxy/guru/guru_mix_task.h"
#include "quendix/src/core/proxy/guru/guru_play_task.h"
#include "quendix/src/core/proxy/play/pure_chunk_task.h"
#include "quendix/src/core/proxy/play/pure_task.h"
#include "quendix/src/core/proxy/play/stellar_guru_task.h"
#include "quendix/src/core/river/river_task.h"
#include "quendix/src/core/swarm/chunk_task.h"
#include "quendix/src/core/swarm/tests/quiet_chunk_task.h"

namespace zq {
namespace {

// Does no work; its kind is handed to the base so that GetKind tells a test which maker built the
// task.
class FakeChunkTask : public test::QuietChunkTask {
 public:
  explicit FakeChunkTask(int32_t kind) : QuietChunkTask(kind) {}
  int32_t Open(std::string, uint32_t, uint64_t) override { return 0; }
  void Close() override {}
  int32_t Request(uint32_t, uint32_t) override { return 0; }
};

// Fills in only what a RangeTask needs to be created, so the attributes and the speed checked
// below are the base class's own.
class FakeRangeTask : public RangeTask {
 public:
  int Open(std::string, unsigned) override { return 0; }
  int Request(uint64_t, uint64_t) override { return 0; }
  void Close(int) override {}
};

TEST(PeerSourceFactoryTest, PicksTheModeThenTheFallbackThenNothing) {
  PeerSourceFactory factory;
  PeerSourceArgs args;
  args.p2p_mode = 3;
  // With no maker and no fallback the factory answers null, so a caller has to check before it
  // uses the task.
  EXPECT_EQ(factory.CreateChunkTask(args), nullptr);
  EXPECT_EQ(factory.CreateRangeTask(args), nullptr);

  factory.SetChunkMaker(PeerSourceFactory::kAnyMode,
                        [](const PeerSourceArgs&) { return std::make_unique<FakeChunkTask>(0); });
  // Adding the mode to 100 makes one number prove two things: 103 means that mode 3's own maker
  // won over the fallback, and that it was handed the caller's args.
  factory.SetChunkMaker(3, [](const PeerSourceArgs& a) {
    return std::make_unique<FakeChunkTask>(100 + a.p2p_mode);
  });
  EXPECT_EQ(factory.CreateChunkTask(args)->GetKind(), 103);
  // Mode 7 has no maker of its own, so the fallback's kind 0 comes back.
  args.p2p_mode = 7;
  EXPECT_EQ(factory.CreateChunkTask(args)->GetKind(), 0);
  // Range makers are their own table.
  EXPECT_FALSE(factory.HasRangeMaker(7));

  factory.SetRangeMaker(2, [](const PeerSourceArgs&) { return std::make_unique<FakeRangeTask>(); });
  args.p2p_mode = 2;
  auto range = factory.CreateRangeTask(args);
  ASSERT_NE(range, nullptr);
  // Setting a name twice keeps the last value; the map holds one per name.
  range->SetAttribute("ht", "0");
  range->SetAttribute("ht", "2");
  EXPECT_EQ(range->attributes_.at("ht"), "2");
  EXPECT_EQ(range->GetSpeed(), 0u);

  // An empty maker removes the mode; the fallback still answers.
  factory.SetChunkMaker(3, nullptr);
  args.p2p_mode = 3;
  EXPECT_EQ(factory.CreateChunkTask(args)->GetKind(), 0);
  factory.Clear();
  EXPECT_FALSE(factory.HasChunkMaker(3));
}

// Every task type asks the factory with its own table and its domain's
// settings; the real sources, as the Context registers them, must come out
// with the settings of their kind.
TEST(PeerSourceFactoryTest, EveryTaskTypeGetsTheSourceOfItsModeWithItsDomainSettings) {
  using K = PeerSourceKind;
  constexpr K D = K::kDrip, E = K::kEdge, M = K::kMDrip, P = K::kParallelEdge, R = K::kRiver;
  // The ends, -1 and 6, show what a mode outside 0 to 5 falls back to: kDrip in every row below
  // but GuruPlayTask's, which takes kParallelEdge.
  const std::vector<int32_t> modes = {-1, 0, 1, 2, 3, 4, 5, 6};
  struct Case {
    const char* task;
    PeerModeTable table;
    PeerSourceSettings settings;
    std::vector<K> want;  // one per entry of `modes`
  };
  auto play = std::make_shared<PlayConfig>("[t]");
  auto chunk = std::make_shared<PureChunkConfig>("[t]");
  auto seek = std::make_shared<GuruPlayConfig>("t");
  auto down = std::make_shared<GuruDownConfig>("t");
  auto mix = std::make_shared<GuruMixConfig>("t");
  auto hls = std::make_shared<GuruHlsConfig>("t");
  auto dash = std::make_shared<GuruDashConfig>("t");
  // Read each row against `modes`: PureTask's fourth entry, E, is for mode 2 and its seventh, R,
  // for mode 5. PureTask and StellarGuruTask share one domain's settings and differ only in their
  // tables, at modes 4 and 5.
  const Case cases[] = {
      {"PureTask", PureTask::kPeerModes, play->peer_sources(), {D, D, D, E, M, P, R, D}},
      {"StellarGuruTask", StellarGuruTask::kPeerModes, play->peer_sources(), {D, D, D, E, M, D, D, D}},
      {"PureChunkTask", PureChunkTask::kPeerModes, chunk->peer_sources(), {D, D, D, D, M, D, R, D}},
      {"GuruPlayTask", GuruPlayTask::kPeerModes, seek->peer_sources(), {P, D, D, E, M, P, P, P}},
      {"GuruDownTask", GuruDownTask::kPeerModes, down->peer_sources(), {D, D, D, E, M, P, R, D}},
      {"GuruMixTask", GuruMixTask::kPeerModes, mix->peer_sources(), {D, D, D, D, M, D, R, D}},
      {"GuruHlsTask", GuruHlsTask::kPeerModes, hls->peer_sources(), {D, D, D, D, M, D, R, D}},
      {"GuruDashTask", GuruDashTask::kPeerModes, dash->peer_sources(), {D, D, D, D, M, D, R, D}},
  };
  // The settings the tasks hand over are their domain's own records.
  EXPECT_EQ(play->peer_sources().river, play->river_config());
  EXPECT_EQ(play->peer_sources().edge, play->duz);
  EXPECT_EQ(play->peer_sources().parallel_edge, play->mbkj);
  EXPECT_EQ(down->peer_sources().edge, down->http);
  EXPECT_EQ(down->peer_sources().parallel_edge, down->bmhttp);
  EXPECT_EQ(seek->peer_sources().parallel_edge, seek->mbkj);
  // The rows of these four domains hold only drip, mdrip and river, so no edge record is asked of
  // them. Drip and mdrip must be separate records, or the config checks below could not tell one
  // from the other.
  for (const auto& rec : {chunk->peer_sources(), mix->peer_sources(), hls->peer_sources(), dash->peer_sources()}) {
    EXPECT_NE(rec.river, nullptr);
    EXPECT_NE(rec.drip, rec.mdrip);
  }

  // The loop is declared first because the Context is built on its base; in reverse order of
  // destruction the Context goes before it.
  zq_conn_test::TestLoop loop;
  Context context(loop.base());
  const PeerSourceFactory& factory = *context.peer_source_factory_;
  for (const Case& c : cases) {
    // A row shorter than `modes` would be read past its end below, so the test stops here instead.
    ASSERT_EQ(c.want.size(), modes.size());
    for (size_t i = 0; i < modes.size(); ++i) {
      SCOPED_TRACE(std::string(c.task) + " mode " + std::to_string(modes[i]));
      PeerSourceArgs args;
      args.context = &context;
      args.p2p_mode = modes[i];
      args.modes = c.table;
      args.owner_tag = "[T]";
      args.settings = c.settings;
      const K want = c.want[i];
      // The table alone is checked before anything is built, so a wrong entry shows up apart from
      // a wrong maker.
      EXPECT_EQ(PeerSourceKindFor(c.table, modes[i]), want);
      EXPECT_EQ(IsRangeMode(c.table, modes[i]), IsRangeSource(want));
      if (IsRangeSource(want)) {
        // A mode belongs to one family only: asking for a chunk task in a range mode gives null,
        // and the other way round further down.
        EXPECT_EQ(factory.CreateChunkTask(args), nullptr);
        std::unique_ptr<RangeTask> task = factory.CreateRangeTask(args);
        ASSERT_NE(task, nullptr);
        if (want == E) {
          auto* edge = dynamic_cast<HttpTask*>(task.get());
          ASSERT_NE(edge, nullptr);
          // Compared with the record in the settings, so a source built on another domain's config
          // fails even when its class is right.
          EXPECT_EQ(edge->config(), c.settings.edge);
        } else {
          auto* multi = dynamic_cast<DuzMultiHttpTask*>(task.get());
          ASSERT_NE(multi, nullptr);
          EXPECT_EQ(multi->config(), c.settings.parallel_edge);
        }
        continue;
      }
      EXPECT_EQ(factory.CreateRangeTask(args), nullptr);
      std::unique_ptr<ChunkTask> task = factory.CreateChunkTask(args);
      ASSERT_NE(task, nullptr);
      if (want == R) {
        auto* river = dynamic_cast<RiverTask*>(task.get());
        ASSERT_NE(river, nullptr);
        EXPECT_EQ(river->config(), c.settings.river);
      } else if (want == M) {
        auto* mdrip = dynamic_cast<MDripTask*>(task.get());
        ASSERT_NE(mdrip, nullptr);
        EXPECT_EQ(mdrip->config(), c.settings.mdrip);
      } else {
        // Only kDrip is left here: the two edge kinds ended in the range branch, and river and
        // mdrip were taken just above.
        auto* drip = dynamic_cast<DripTask*>(task.get());
        ASSERT_NE(drip, nullptr);
        EXPECT_EQ(drip->config(), c.settings.drip);
      }
    }
  }
}

}  // namespace
}  // namespace zq
