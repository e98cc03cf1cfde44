#include "quendix/src/core/proxy/peer_source_factory.h"

#include <gtest/gtest.h>

namespace zq {
namespace {

class FakeChunkTask : public ChunkTask {
 public:
  explicit FakeChunkTask(int32_t kind) : kind_(kind) {}
  int32_t Open(std::string, uint32_t, uint64_t) override { return 0; }
  void Close() override {}
  int32_t Request(uint32_t, uint32_t) override { return 0; }
  int32_t OnDecodeSuccess(ChunkRequest&) override { return 0; }
  int32_t OnDecodeFailure(ChunkRequest&) override { return 0; }
  uint64_t GetRecvSpeed() override { return 0; }
  uint64_t GetSendSpeed() override { return 0; }
  int32_t GetKind() override { return kind_; }

 private:
  int32_t kind_;
};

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
  EXPECT_EQ(factory.CreateChunkTask(args), nullptr);
  EXPECT_EQ(factory.CreateRangeTask(args), nullptr);

  factory.SetChunkMaker(PeerSourceFactory::kAnyMode,
                        [](const PeerSourceArgs&) { return std::make_unique<FakeChunkTask>(0); });
  factory.SetChunkMaker(3, [](const PeerSourceArgs& a) {
    return std::make_unique<FakeChunkTask>(100 + a.p2p_mode);
  });
  EXPECT_EQ(factory.CreateChunkTask(args)->GetKind(), 103);
  args.p2p_mode = 7;
  EXPECT_EQ(factory.CreateChunkTask(args)->GetKind(), 0);
  // Range makers are their own table.
  EXPECT_FALSE(factory.HasRangeMaker(7));

  factory.SetRangeMaker(2, [](const PeerSourceArgs&) { return std::make_unique<FakeRangeTask>(); });
  args.p2p_mode = 2;
  auto range = factory.CreateRangeTask(args);
  ASSERT_NE(range, nullptr);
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

}  // namespace
}  // namespace zq
