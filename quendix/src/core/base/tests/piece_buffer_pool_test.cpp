#include <cstdint>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "quendix/src/core/base/piece_buffer_pool.h"

namespace zq {
namespace {

TEST(PieceBufferTest, AppendKeepsWithinCapacity) {
  PieceBuffer b(8);
  EXPECT_TRUE(b.Append("abcde", 5));
  EXPECT_FALSE(b.Append("xyzw", 4));  // one byte too many: nothing copied
  EXPECT_TRUE(b.Append("xyz", 3));
  EXPECT_EQ(std::string(b.data(), b.size()), "abcdexyz");
  EXPECT_FALSE(b.Append("!", 1));
  PieceBuffer moved = std::move(b);
  EXPECT_EQ(b.capacity(), 0u);
  EXPECT_EQ(moved.size(), 8u);
}

// Buffers given back are taken again, best fit first, emptied; past the idle
// bound they are freed instead of kept.
TEST(PieceBufferPoolTest, ReusesBestFitWithinTheIdleBound) {
  PieceBufferPool pool(/*max_idle_bytes=*/300);
  PieceBuffer small = pool.Take(100);
  PieceBuffer large = pool.Take(200);
  EXPECT_EQ(pool.allocations(), 2u);
  ASSERT_TRUE(small.Append("old", 3));
  const char* small_bytes = small.data();
  pool.Give(std::move(large));
  pool.Give(std::move(small));
  EXPECT_EQ(pool.idle_bytes(), 300u);

  struct Case {
    const char* name;
    size_t want;
    size_t want_capacity;
    uint64_t want_allocations;
  };
  const Case cases[] = {
      {"the smaller idle buffer fits", 80, 100, 2},
      {"only the larger one fits", 150, 200, 2},
      {"none idle: a fresh one", 50, 50, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PieceBuffer b = pool.Take(c.want);
    EXPECT_EQ(b.capacity(), c.want_capacity);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(pool.allocations(), c.want_allocations);
    if (c.want_capacity == 100) {
      EXPECT_EQ(b.data(), small_bytes);
    }
  }
  EXPECT_EQ(pool.idle_count(), 0u);

  // The bound: 300 idle bytes hold 200 + 100; a third buffer is freed.
  PieceBuffer x = pool.Take(200);
  PieceBuffer y = pool.Take(100);
  pool.Give(std::move(x));
  pool.Give(std::move(y));
  pool.Give(PieceBuffer(1));
  EXPECT_EQ(pool.idle_count(), 2u);
  EXPECT_EQ(pool.idle_bytes(), 300u);
  pool.Give(PieceBuffer(400));  // larger than the whole bound
  EXPECT_EQ(pool.idle_bytes(), 300u);

  // Released when nothing downloads; later takes allocate afresh.
  pool.ReleaseIdle();
  EXPECT_EQ(pool.idle_count(), 0u);
  EXPECT_EQ(pool.idle_bytes(), 0u);
  const uint64_t before = pool.allocations();
  PieceBuffer z = pool.Take(100);
  EXPECT_EQ(pool.allocations(), before + 1);
  pool.Give(std::move(z));
  EXPECT_EQ(pool.idle_bytes(), 100u);
}

}  // namespace
}  // namespace zq
