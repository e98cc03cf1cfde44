#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "quendix/src/core/base/block_pool.h"
#include "quendix/src/core/base/link_buffer.h"
#include "quendix/src/core/base/seq_buffer.h"
#include "quendix/src/core/base/tests/replay_seed.h"

namespace zq {
namespace {

constexpr uint64_t kBlock = Block::kDataBytes;

std::string Bytes(uint64_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 rng(seed);
  for (auto& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

// Byte strings of up to hundreds of KiB compared with a message of bounded
// size: the sizes and the first differing offset, never the bytes themselves.
::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  const auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at offset "
                                       << (diff.first - got.begin());
}

TEST(BlockPool, NewBlockIsZeroFilledAndGivenBackBlocksAreReusedLastFirst) {
  BlockPool pool(3);
  std::unique_ptr<Block> a = pool.Take();
  EXPECT_EQ(a->read_pos, 0u);
  EXPECT_EQ(a->write_pos, 0u);
  EXPECT_EQ(a->capacity, kBlock);
  EXPECT_EQ(std::string(a->data, kBlock), std::string(kBlock, '\0'));
  std::unique_ptr<Block> b = pool.Take();
  Block* first = a.get();
  Block* second = b.get();
  a->write_pos = 10;
  a->read_pos = 5;
  pool.Give(std::move(a));
  pool.Give(std::move(b));
  EXPECT_EQ(pool.idle_count(), 2u);
  std::unique_ptr<Block> again = pool.Take();
  EXPECT_EQ(again.get(), second);
  again = pool.Take();
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(again->read_pos, 0u);
  EXPECT_EQ(again->write_pos, 0u);
}

TEST(BlockPool, KeepsAtMostItsMaximum) {
  BlockPool pool;
  EXPECT_EQ(pool.max_idle_blocks(), 10u);
  std::vector<std::unique_ptr<Block>> blocks;
  for (int i = 0; i < 11; ++i) blocks.push_back(pool.Take());
  for (auto& block : blocks) pool.Give(std::move(block));
  EXPECT_EQ(pool.idle_count(), 10u);  // the 11th was freed
}

TEST(LinkBuffer, BlocksComeFromAndReturnToThePool) {
  BlockPool pool;
  const std::string bytes = Bytes(kBlock + 1, 1);
  {
    LinkBuffer buffer(&pool);
    buffer.Append(bytes.data(), kBlock);
    EXPECT_EQ(buffer.block_count(), 1u);
    EXPECT_EQ(buffer.Capacity(), kBlock);
    buffer.Append(bytes.data() + kBlock, 1);
    EXPECT_EQ(buffer.Capacity(), 2 * kBlock);
    EXPECT_EQ(buffer.Size(), kBlock + 1);

    buffer.Consume(kBlock);
    EXPECT_EQ(pool.idle_count(), 1u);
    EXPECT_EQ(buffer.Size(), 1u);
    std::string out;
    buffer.AppendTo(out, 1);
    EXPECT_EQ(out, bytes.substr(kBlock));
    EXPECT_TRUE(buffer.Empty());
    EXPECT_EQ(pool.idle_count(), 2u);

    buffer.Append(bytes.data(), 100);  // takes the block given back last
    EXPECT_EQ(pool.idle_count(), 1u);
  }
  EXPECT_EQ(pool.idle_count(), 2u);  // destruction gives its block back
}

TEST(LinkBuffer, ReadsRemoveAndPositionedFormsDoNothing) {
  BlockPool pool;
  LinkBuffer buffer(&pool);
  buffer.Append("abc", 3);
  std::string out;
  buffer.AppendTo(out, 5, 0);
  EXPECT_TRUE(out.empty());
  char raw[4] = {'x', 'x', 'x', 'x'};
  buffer.CopyTo(raw, 2, 1);
  EXPECT_EQ(raw[0], 'x');
  EXPECT_EQ(buffer.Size(), 3u);

  buffer.AppendTo(out, 5);
  EXPECT_EQ(out, "abc");
  EXPECT_TRUE(buffer.Empty());
  EXPECT_EQ(buffer.Size(), 0u);

  buffer.Append("defg", 4);
  buffer.CopyTo(raw, 2);
  EXPECT_EQ(std::string(raw, 2), "de");
  EXPECT_EQ(buffer.Size(), 2u);
  buffer.Clear();
  EXPECT_TRUE(buffer.Empty());
  EXPECT_EQ(buffer.Capacity(), 0u);
}

TEST(SeqBuffer, ReadsCopyAndConsumeRemoves) {
  SeqBuffer buffer;
  buffer.Append("abc", 3);
  std::string out;
  buffer.AppendTo(out, 3);
  EXPECT_EQ(out, "abc");
  EXPECT_EQ(buffer.Size(), 3u);
  buffer.AppendTo(out, 2, 1);
  EXPECT_EQ(out, "abcbc");
  char raw[2];
  buffer.CopyTo(raw, 2, 1);
  EXPECT_EQ(std::string(raw, 2), "bc");
  buffer.CopyTo(raw, 1);
  EXPECT_EQ(raw[0], 'a');

  buffer.Append("d", 1);
  buffer.Consume(10);
  EXPECT_TRUE(buffer.Empty());
  buffer.Append(std::string(1000, 'x').data(), 1000);
  const uint64_t capacity = buffer.Capacity();
  buffer.Clear();
  EXPECT_TRUE(buffer.Empty());
  EXPECT_EQ(buffer.Capacity(), capacity);
}

// A buffer filled in records and read in pieces, as a download's storage is,
// keeps an allocation near the bytes it holds, and a drained one gives a
// large allocation back: with a thousand downloads each doubling its string
// or keeping its largest size, the process held a GiB.
TEST(SeqBuffer, AllocationFollowsHeldBytes) {
  struct Case {
    const char* name;
    size_t record;  // bytes per append
    size_t piece;   // bytes per consume, once `held` bytes are buffered
    size_t held;
  };
  const Case cases[] = {
      {"records under pieces", 16384, 131072, 65536},
      {"pieces under records", 16384, 4096, 65536},
      {"one byte over", 16385, 16384, 131072},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeqBuffer buffer;
    const std::string record(c.record, 'r');
    uint64_t most_capacity = 0;
    for (int i = 0; i < 2000; ++i) {
      buffer.Append(record.data(), record.size());
      while (buffer.Size() >= c.held) buffer.Consume(c.piece);
      most_capacity = std::max(most_capacity, buffer.Capacity());
    }
    EXPECT_LE(most_capacity, 2 * (c.held + c.record));
    buffer.Consume(buffer.Size());
    EXPECT_LE(buffer.Capacity(), 64u * 1024);
  }
}

// Where the held bytes and the free room lie shows every move: Reserve
// points at the end of the held bytes.
TEST(SeqBuffer, ConsumeMovesNothingAndADrainKeepsTheAllocationUpToItsBound) {
  constexpr size_t kBound = 256 * 1024;
  SeqBuffer buffer(kBound);
  const std::string record = Bytes(100000, 1);
  buffer.Append(record.data(), record.size());
  size_t room = 0;
  char* end = buffer.Reserve(1, &room);
  const uint64_t capacity = buffer.Capacity();
  buffer.Consume(60000);  // more than half: the rest stays where it is
  EXPECT_EQ(buffer.Reserve(1, &room), end);
  std::string out;
  buffer.AppendTo(out, 40000);
  EXPECT_EQ(out, record.substr(60000));

  // Drained under its bound: the next bytes go to the front of the same
  // allocation, nothing allocated or copied.
  buffer.Consume(40000);
  EXPECT_EQ(buffer.Capacity(), capacity);
  char* front = buffer.Reserve(1, &room);
  EXPECT_EQ(room, capacity);
  buffer.Append(record.data(), 1000);
  EXPECT_EQ(buffer.Reserve(1, &room), front + 1000);

  // Over its bound, a drained buffer gives the allocation back.
  const std::string big = Bytes(kBound + 1, 2);
  buffer.Append(big.data(), big.size());
  buffer.Consume(buffer.Size());
  EXPECT_EQ(buffer.Capacity(), 0u);
}

// An append that finds no room behind the end moves the held bytes down only
// when no more of them are left than were consumed (each byte moves at most
// once), and grows the allocation otherwise.
TEST(SeqBuffer, MovesDownOnlyWhatWasConsumedAtMost) {
  struct Case {
    const char* name;
    size_t consumed;  // of a full buffer of 64 KiB
    bool moves;       // else it grows
  };
  const Case cases[] = {
      {"more consumed than held", 40000, true},
      {"half consumed", 32768, true},
      {"less consumed than held", 20000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SeqBuffer buffer;
    size_t room = 0;
    char* front = buffer.Reserve(65536, &room);
    ASSERT_EQ(room, 65536u);
    const std::string bytes = Bytes(65536, 3);
    std::copy(bytes.begin(), bytes.end(), front);
    buffer.Commit(65536);
    buffer.Consume(c.consumed);
    const std::string next = Bytes(100, 4);
    buffer.Append(next.data(), next.size());
    std::string out;
    buffer.AppendTo(out, buffer.Size());
    EXPECT_EQ(out, bytes.substr(c.consumed) + next);
    if (c.moves) {
      EXPECT_EQ(buffer.Capacity(), 65536u);
      EXPECT_EQ(buffer.Reserve(1, &room), front + (65536 - c.consumed) + 100);
    } else {
      EXPECT_GT(buffer.Capacity(), 65536u);
    }
  }
}

// Bytes read into reserved room are held by Commit or by an Append of that
// memory (in place, or moved down when their front was cut), never copied
// over themselves; checked against a std::string model with random steps.
// Replay with BUFFERS_SEED.
TEST(SeqBuffer, ReservedWritesMatchStringModel) {
  const uint64_t seed = ReplaySeed("BUFFERS_SEED", "SeqBuffer reserve");
  std::mt19937_64 rng(seed);
  SeqBuffer buffer(32 * 1024);
  std::string model;
  const std::string source = Bytes(200000, rng());
  for (int step = 0; step < 3000; ++step) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
    const size_t n = rng() % 4 == 0 ? rng() % 70000 : rng() % 5000;
    const size_t from = rng() % (source.size() - n + 1);
    switch (rng() % 5) {
      case 0: {  // a read into reserved room, committed
        size_t room = 0;
        char* at = buffer.Reserve(n, &room);
        ASSERT_GE(room, n);
        std::copy(source.begin() + from, source.begin() + from + n, at);
        buffer.Commit(n);
        model.append(source, from, n);
        break;
      }
      case 1: {  // the same handed back through Append, its front cut
        size_t room = 0;
        char* at = buffer.Reserve(n, &room);
        std::copy(source.begin() + from, source.begin() + from + n, at);
        const size_t cut = n == 0 ? 0 : rng() % 2 * (rng() % n);
        buffer.Append(at + cut, n - cut);
        model.append(source, from + cut, n - cut);
        break;
      }
      case 2:
        buffer.Append(source.data() + from, n);
        model.append(source, from, n);
        break;
      default: {
        const size_t take = std::min(n, model.size());
        if (take != 0) {
          std::string out;
          buffer.AppendTo(out, take);
          ASSERT_TRUE(SameBytes(out, model.substr(0, take)));
        }
        buffer.Consume(take);
        model.erase(0, take);
        break;
      }
    }
    ASSERT_EQ(buffer.Size(), model.size());
    if (model.empty()) {
      ASSERT_LE(buffer.Capacity(), 32u * 1024);
    }
  }
  std::string out;
  buffer.AppendTo(out, buffer.Size());
  EXPECT_TRUE(SameBytes(out, model));
}

// Views handed out by Share keep their bytes whatever the buffer does next:
// each step below would write over them (restart at the front, move down,
// free) if the buffer ignored that they are held.
TEST(SeqBuffer, SharedViewsKeepTheirBytesWhateverTheBufferDoesNext) {
  struct Case {
    const char* name;
    void (*step)(std::unique_ptr<SeqBuffer>& buffer, const std::string& next);
  };
  const Case cases[] = {
      {"drained, then new bytes",
       [](std::unique_ptr<SeqBuffer>& b, const std::string& next) {
         b->Consume(b->Size());
         b->Append(next.data(), next.size());
       }},
      {"cleared, then new bytes read in place",
       [](std::unique_ptr<SeqBuffer>& b, const std::string& next) {
         b->Clear();
         size_t room = 0;
         char* at = b->Reserve(next.size(), &room);
         std::copy(next.begin(), next.end(), at);
         b->Commit(next.size());
       }},
      {"mostly consumed, then more than the room left",
       [](std::unique_ptr<SeqBuffer>& b, const std::string& next) {
         b->Consume(b->Size() - 100);
         for (int i = 0; i < 4; ++i) b->Append(next.data(), next.size());
       }},
      {"released", [](std::unique_ptr<SeqBuffer>& b, const std::string&) {
         b->Consume(b->Size());
         b->Release();
       }},
      {"destroyed", [](std::unique_ptr<SeqBuffer>& b, const std::string&) { b.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = std::make_unique<SeqBuffer>(size_t{1} << 20);
    const std::string first = Bytes(65536, 5);
    buffer->Append(first.data(), first.size());
    const SharedBytes whole = buffer->Share(first.size(), 0);
    const SharedBytes middle = buffer->Share(1000, 30000);
    EXPECT_TRUE(buffer->shared());
    c.step(buffer, Bytes(40000, 6));
    EXPECT_TRUE(SameBytes(std::string(whole.data(), whole.size()), first));
    EXPECT_TRUE(SameBytes(std::string(middle.data(), middle.size()), first.substr(30000, 1000)));
  }
}

// While views are held a full buffer moves to a new allocation of the same
// size (no growth), and a drained one whose room behind cannot take another
// fill like its last moves before it fills, with nothing to copy; once the
// views are let go, an emptied buffer starts again at the front of its
// allocation without moving a byte.
TEST(SeqBuffer, HeldViewsCostANewAllocationOnlyWhenTheRoomRunsOut) {
  SeqBuffer buffer;
  size_t room = 0;
  char* front = buffer.Reserve(65536, &room);
  ASSERT_EQ(room, 65536u);
  buffer.Commit(20000);
  SharedBytes view = buffer.Share(20000, 0);
  buffer.Consume(20000);
  // Drained while the view is held: the next bytes go behind the view's.
  EXPECT_EQ(buffer.Reserve(1, &room), front + 20000);
  buffer.Commit(40000);
  buffer.Consume(30000);
  const std::string tail_before(front + 50000, 10000);
  char* moved = buffer.Reserve(16384, &room);  // 5536 left: a new allocation
  EXPECT_NE(moved, front + 60000);
  EXPECT_EQ(buffer.Capacity(), 65536u);
  std::string held;
  buffer.AppendTo(held, buffer.Size());
  EXPECT_TRUE(SameBytes(held, tail_before));
  EXPECT_EQ(view.data(), front);  // still the old allocation

  view.reset();
  EXPECT_FALSE(buffer.shared());
  char* now_front = moved - 10000;
  buffer.Consume(buffer.Size());
  EXPECT_EQ(buffer.Reserve(1, &room), now_front);
  // A view let go before the drain: Reserve starts at the front again.
  buffer.Commit(3000);
  SharedBytes short_lived = buffer.Share(3000, 0);
  buffer.Consume(3000);
  EXPECT_EQ(buffer.Reserve(1, &room), now_front + 3000);
  short_lived.reset();
  EXPECT_EQ(buffer.Reserve(1, &room), now_front);
  EXPECT_EQ(room, 65536u);

  // A fill of 40000 drained behind a held view leaves 25536: the next fill
  // starts in a new allocation rather than running out halfway.
  buffer.Commit(40000);
  SharedBytes big = buffer.Share(40000, 0);
  buffer.Consume(40000);
  char* fresh = buffer.Reserve(1, &room);
  EXPECT_NE(fresh, now_front + 40000);
  EXPECT_EQ(room, 65536u);
  EXPECT_EQ(buffer.Size(), 0u);
  EXPECT_EQ(big.data(), now_front);
}

static_assert(!std::is_copy_constructible_v<SeqBuffer> && !std::is_copy_assignable_v<SeqBuffer>,
              "a copy would share the allocation and write behind the same end");

// Views handed out at random and let go in order, as a send queue does,
// keep the bytes they were given while the buffer reads in place, appends,
// drains, clears and finally goes. Replay with BUFFERS_SEED.
TEST(SeqBuffer, ViewsMatchStringModel) {
  const uint64_t seed = ReplaySeed("BUFFERS_SEED", "SeqBuffer views");
  std::mt19937_64 rng(seed);
  auto buffer = std::make_unique<SeqBuffer>(32 * 1024);
  std::string model;
  std::vector<std::pair<SharedBytes, std::string>> views;  // oldest first
  const std::string source = Bytes(200000, rng());
  // A view whose bytes changed fails the test at once: the loop below stops
  // on it rather than going on to report every later view as well.
  auto let_go_oldest = [&views] {
    const auto& [view, want] = views.front();
    EXPECT_TRUE(SameBytes(std::string(view.data(), view.size()), want));
    views.erase(views.begin());
  };
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
    const size_t n = rng() % 4 == 0 ? rng() % 70000 : rng() % 5000;
    const size_t from = rng() % (source.size() - n + 1);
    switch (rng() % 6) {
      case 0: {
        size_t room = 0;
        char* at = buffer->Reserve(n, &room);
        ASSERT_GE(room, n);
        std::copy(source.begin() + from, source.begin() + from + n, at);
        buffer->Commit(n);
        model.append(source, from, n);
        break;
      }
      case 1:
        buffer->Append(source.data() + from, n);
        model.append(source, from, n);
        break;
      case 2: {  // a send: the front handed out as a view, then consumed
        const size_t take = std::min(n, model.size());
        if (take != 0) views.emplace_back(buffer->Share(take, 0), model.substr(0, take));
        buffer->Consume(take);
        model.erase(0, take);
        break;
      }
      case 3: {  // a view from a position, the bytes kept (a re-read)
        if (model.empty()) break;
        const size_t pos = rng() % model.size();
        const size_t take = std::min(n, model.size() - pos);
        if (take != 0) views.emplace_back(buffer->Share(take, pos), model.substr(pos, take));
        break;
      }
      case 4:
        if (rng() % 8 == 0) {
          buffer->Clear();
          model.clear();
        }
        break;
      default:
        for (size_t i = rng() % 3; i > 0 && !views.empty(); --i) let_go_oldest();
        break;
    }
    ASSERT_EQ(buffer->Size(), model.size());
    // Views may hold an allocation the buffer has left; none left, none counted.
    if (views.empty()) {
      ASSERT_FALSE(buffer->shared());
    }
    if (views.size() > 12) let_go_oldest();
    if (HasFailure()) return;
  }
  buffer.reset();
  while (!views.empty() && !HasFailure()) let_go_oldest();
}

// Random appends, reads and consumes over several blocks, compared with a
// std::string after every step. Replay with BUFFERS_SEED.
TEST(Buffers, PropertyMatchesStringModel) {
  const uint64_t seed = ReplaySeed("BUFFERS_SEED", "Buffers property");
  std::mt19937_64 rng(seed);
  BlockPool pool(2);
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "seq" : "link");
    std::unique_ptr<BaseBuffer> buffer;
    if (kind == 0) {
      buffer = std::make_unique<SeqBuffer>();
    } else {
      buffer = std::make_unique<LinkBuffer>(&pool);
    }
    std::string model;
    const std::string source = Bytes(3 * kBlock, rng());
    for (int step = 0; step < 600; ++step) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step));
      const uint64_t n = rng() % 4 == 0 ? rng() % (kBlock + 10) : rng() % 5000;
      switch (rng() % 5) {
        case 0:
        case 1: {
          const uint64_t from = rng() % (source.size() - n + 1);
          buffer->Append(source.data() + from, n);
          model.append(source, from, n);
          break;
        }
        case 2: {
          const uint64_t take = std::min<uint64_t>(n, model.size());
          std::string out = "p";
          buffer->AppendTo(out, take);
          ASSERT_TRUE(SameBytes(out, "p" + model.substr(0, take)));
          if (kind == 1) model.erase(0, take);
          break;
        }
        case 3: {
          const uint64_t take = std::min<uint64_t>(n, model.size());
          std::vector<char> raw(take + 1);
          buffer->CopyTo(raw.data(), take);
          ASSERT_TRUE(SameBytes(std::string(raw.data(), take), model.substr(0, take)));
          if (kind == 1) model.erase(0, take);
          if (kind == 0 && model.size() > 0) {  // positioned copies only on SeqBuffer
            const uint64_t pos = rng() % model.size();
            const uint64_t count = std::min<uint64_t>(n, model.size() - pos);
            std::string out;
            buffer->AppendTo(out, count, pos);
            ASSERT_TRUE(SameBytes(out, model.substr(pos, count)));
          }
          break;
        }
        default: {
          const uint64_t take = std::min<uint64_t>(n, model.size());
          buffer->Consume(take);
          model.erase(0, take);
          break;
        }
      }
      ASSERT_EQ(buffer->Size(), model.size());
      ASSERT_EQ(buffer->Empty(), model.empty());
      if (kind == 1) {
        auto* link = static_cast<LinkBuffer*>(buffer.get());
        // Blocks are held only while they hold bytes.
        ASSERT_EQ(link->block_count() == 0, model.empty());
        ASSERT_EQ(buffer->Capacity(), link->block_count() * kBlock);
        ASSERT_LE(pool.idle_count(), 2u);
      }
    }
  }
}

}  // namespace
}  // namespace zq
