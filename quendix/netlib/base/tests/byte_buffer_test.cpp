/*
 * Checks ByteBuffer, a growing byte queue: Append, or Reserve with a write and Commit, adds at the
 * end, while Read and Consume take from the front. Tables pin how the capacity grows and when
 * consuming moves the data to the front or shrinks the block. A further test covers refused calls.
 * The last one runs random operations next to a std::string that holds the expected contents, and
 * compares both after each step.
 */
#include "quendix/netlib/base/byte_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace zq {
namespace {

// The figures fit a new capacity of 2 * capacity + n, or capacity + n from 16 MiB on, rounded up
// to a multiple of 65536. For example, 6 bytes added to a block of 65536 give 131078, which rounds
// up to 196608.
TEST(ByteBuffer, GrowthExamples) {
  struct Case {
    const char* name;
    std::vector<size_t> appends;  // from empty, in order
    size_t want_capacity;
  };
  const Case cases[] = {
      {"capacity 0 receiving 10 bytes", {10}, 65536},
      {"65530 held in 65536, 6 more: just fits still grows", {65530, 6}, 196608},
      {"room left does not grow", {100, 100}, 65536},
      {"empty appends still give a block", {0, 0}, 65536},
      {"large first append rounds up to 64 KiB", {100000}, 131072},
      {"below 16 MiB the capacity doubles", {10u << 20, 1}, (20u << 20) + 65536},
      {"from 16 MiB on it grows by n + capacity", {20u << 20, 1}, (20u << 20) + 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer b;
    std::string model;
    for (size_t n : c.appends) {
      std::string more(n, static_cast<char>('a' + model.size() % 26));
      ASSERT_EQ(b.Append(more.data(), more.size()), static_cast<int>(n));
      model += more;
    }
    EXPECT_EQ(b.capacity(), c.want_capacity);
    ASSERT_EQ(b.size(), model.size());
    EXPECT_EQ(std::memcmp(b.ReadBegin(), model.data(), model.size()), 0);
  }
}

// The read offset may reach 65536 and stay; one more byte moves the rest to the front. The
// shrinking rows start from a block of 262144, where exactly a quarter, 65536 bytes, is still
// enough to keep it.
TEST(ByteBuffer, ConsumeExamples) {
  struct Case {
    const char* name;
    std::vector<size_t> appends;  // from empty, in order
    size_t consume;
    size_t want_offset;
    size_t want_size;
    size_t want_capacity;
  };
  const Case cases[] = {
      {"consume all resets offset", {1000}, 1000, 0, 0, 65536},
      {"small consume keeps offset", {1000}, 10, 10, 990, 65536},
      {"offset 65536 does not compact", {70000}, 65536, 65536, 4464, 131072},
      {"offset 65537 compacts", {70000}, 65537, 0, 4463, 131072},
      // 100000 bytes in a block of 262144: consuming 99000 moves the other
      // 1000 to the front and shrinks the block to 1024.
      {"compact then shrink", {10, 99990}, 99000, 0, 1000, 1024},
      {"consume all of a big block shrinks to 8192", {10, 99990}, 100000, 0, 0, 8192},
      {"a quarter full does not shrink", {10, 99990}, 34464, 34464, 65536, 262144},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ByteBuffer b;
    std::string model;
    for (size_t n : c.appends) {
      std::string more;
      // The letters continue across appends, so bytes copied from the wrong place are likely to
      // show as a mismatch.
      for (size_t i = 0; i < n; ++i) more.push_back(static_cast<char>('a' + (model.size() + i) % 26));
      ASSERT_EQ(b.Append(more.data(), more.size()), static_cast<int>(n));
      model += more;
    }
    // The shrink rows depend on this starting block: 2 * 65536 + 99990 = 231062 rounds up to
    // 262144.
    if (c.appends.size() == 2 && c.appends[1] == 99990) { ASSERT_EQ(b.capacity(), 262144u); }
    ASSERT_TRUE(b.Consume(c.consume));
    EXPECT_EQ(b.read_offset(), c.want_offset);
    EXPECT_EQ(b.size(), c.want_size);
    EXPECT_EQ(b.capacity(), c.want_capacity);
    if (c.want_size > 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(b.ReadBegin()), b.size()), model.substr(c.consume));
    }
  }
}

TEST(ByteBuffer, RefusesWhatDoesNotHold) {
  ByteBuffer b;
  // Before the first append there is no block, so both pointers are null.
  EXPECT_EQ(b.ReadBegin(), nullptr);
  EXPECT_EQ(b.WriteBegin(), nullptr);
  char out[4];
  EXPECT_EQ(b.Read(out, sizeof(out)), 0);
  EXPECT_FALSE(b.Consume(1));
  ASSERT_EQ(b.Append("abc", 3), 3);
  // Asking for more than is held is refused as a whole, with no partial consume.
  EXPECT_FALSE(b.Consume(4));
  EXPECT_EQ(b.size(), 3u);
  // Commit cannot pass the end of the block.
  EXPECT_FALSE(b.Commit(b.capacity()));
  ASSERT_TRUE(b.Reserve(2));
  std::memcpy(b.WriteBegin(), "de", 2);
  EXPECT_TRUE(b.Commit(2));
  // The buffer holds "abcde" by now, so a read of 4 leaves the "e" behind.
  EXPECT_EQ(b.Read(out, sizeof(out)), 4);
  EXPECT_EQ(std::string(out, 4), "abcd");
  EXPECT_FALSE(b.Reserve(SIZE_MAX));
  b.Clear();
  EXPECT_EQ(b.capacity(), 0u);
}

// Seeded random appends, commits, reads and consumes against a std::string.
TEST(ByteBuffer, MatchesStringModel) {
  const unsigned seed = std::random_device{}();
  // The seed differs on each run, so it is printed to let a failing sequence be repeated.
  std::printf("ByteBuffer model seed %u\n", seed);
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  ByteBuffer b;
  std::string model;
  std::vector<uint8_t> scratch(300000);
  for (int step = 0; step < 3000; ++step) {
    // About a quarter of the sizes range up to 199999 to force growth and compaction; the others
    // stay below 3000. Both fit in scratch.
    size_t n = rng() % 4 == 0 ? rng() % 200000 : rng() % 3000;
    switch (rng() % 4) {
      case 0: {
        for (size_t i = 0; i < n; ++i) scratch[i] = static_cast<uint8_t>(rng());
        ASSERT_EQ(b.Append(scratch.data(), n), static_cast<int>(n));
        model.append(reinterpret_cast<char*>(scratch.data()), n);
        break;
      }
      case 1: {
        ASSERT_TRUE(b.Reserve(n));
        for (size_t i = 0; i < n; ++i) b.WriteBegin()[i] = static_cast<uint8_t>(i * 7 + step);
        // The model copies the bytes before Commit, because committing moves the write position
        // past them.
        model.append(reinterpret_cast<char*>(b.WriteBegin()), n);
        ASSERT_TRUE(b.Commit(n));
        break;
      }
      case 2: {
        int got = b.Read(scratch.data(), n);
        size_t want = std::min(n, model.size());
        ASSERT_EQ(got, static_cast<int>(want));
        ASSERT_EQ(std::memcmp(scratch.data(), model.data(), want), 0);
        model.erase(0, want);
        break;
      }
      default: {
        // Unlike Read, which hands out what there is, Consume refuses a size above the contents,
        // and then the model stays unchanged too.
        bool ok = b.Consume(n);
        ASSERT_EQ(ok, n <= model.size());
        if (ok) model.erase(0, n);
        break;
      }
    }
    ASSERT_EQ(b.size(), model.size()) << "step " << step;
    ASSERT_LE(b.read_offset() + b.size(), b.capacity());
    if (!model.empty()) {
      ASSERT_EQ(std::memcmp(b.ReadBegin(), model.data(), model.size()), 0) << "step " << step;
    }
  }
}

}  // namespace
}  // namespace zq
