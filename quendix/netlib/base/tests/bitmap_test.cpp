/*
 * Checks Bitmap, a bit array sized by Init or InitFromBytes, through its return codes, raw bytes
 * and text form. The expected bytes fix the layout: bit 0 is the high bit of byte 0, and ToString
 * lists the bits from index 0 upwards. Hand-worked cases come first, then random operations
 * mirrored on a std::string of '0' and '1' and compared after each step, then copies and moves.
 * Calls with a bad index, range or size return -1 and are expected to leave the bits as they were.
 */
#include "quendix/netlib/base/bitmap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace zq {
namespace {

// The explicit length keeps zero bytes in the comparison; building the string from the pointer
// alone would stop at the first one.
std::string Bytes(const Bitmap& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.bytes());
}

TEST(Bitmap, InitSetAndBounds) {
  Bitmap b;
  EXPECT_EQ(b.Init(0), -1);
  ASSERT_EQ(b.Init(10), 0);
  EXPECT_EQ(Bytes(b), std::string(2, '\0'));
  EXPECT_EQ(b.Set(9), 0);
  // Bit 9 lives in byte 9 / 8 = 1 under the mask 0x80 >> (9 % 8) = 0x40. The literal needs its
  // length because it begins with a zero byte.
  EXPECT_EQ(Bytes(b), std::string("\x00\x40", 2));
  EXPECT_EQ(b.Set(10), -1);
  EXPECT_EQ(b.Clear(10), -1);
  EXPECT_EQ(b.Toggle(10), -1);
  // Test returns a plain bool with no error code, so an index past the end reads as a clear bit.
  EXPECT_FALSE(b.Test(10));
  EXPECT_EQ(b.Set(0), 0);
  EXPECT_EQ(Bytes(b), std::string("\x80\x40", 2));
  EXPECT_EQ(b.Toggle(0), 0);
  EXPECT_EQ(b.Toggle(1), 0);
  EXPECT_EQ(b.Clear(9), 0);
  EXPECT_EQ(b.ToString(), "0100000000");
  EXPECT_EQ(b.Init(3), 0);  // re-init replaces the contents
  EXPECT_EQ(b.ToString(), "000");
}

TEST(Bitmap, WholeBitmapOperationsKeepSpareBitsClear) {
  Bitmap b;
  ASSERT_EQ(b.Init(10), 0);
  b.SetAll();
  // Ten bits fill byte 0 and the top two bits of byte 1, which gives 0xC0. The six spare bits must
  // stay 0.
  EXPECT_EQ(Bytes(b), "\xFF\xC0");
  EXPECT_EQ(b.CountSet(), 10u);
  EXPECT_EQ(b.FindFirstClear(), -1);
  EXPECT_TRUE(b.AllSet());
  EXPECT_EQ(b.Clear(4), 0);
  // Bit 4 was the one clear bit, so after the flip it is the one set bit: 0x80 >> 4 = 0x08.
  // Inverting byte 1 without masking the spare bits would turn 0xC0 into 0x3F instead of 0.
  b.FlipAll();
  EXPECT_EQ(Bytes(b), std::string("\x08\x00", 2));
  EXPECT_EQ(b.FindFirstSet(), 4);
  EXPECT_EQ(b.FindFirstClear(), 0);
  b.ClearAll();
  EXPECT_TRUE(b.None());
  EXPECT_EQ(b.FindFirstSet(), -1);
}

// Bytes received from a peer may carry junk in the spare bits: queries look
// only at the real bits.
TEST(Bitmap, InitFromBytesKeepsSpareBitsButQueriesIgnoreThem) {
  // In bits, 0x12 0x34 is 0001 0010 0011 0100. The first 12 hold four ones and the first 8 hold
  // two, with the first one at index 3 in both cases.
  const uint8_t ff = 0xFF, x10 = 0x10, two[2] = {0x12, 0x34};
  struct Case {
    const char* name;
    const uint8_t* data;
    size_t size;
    size_t bits;
    int want_rc;
    bool all_set, any;
    size_t count;
    int first_set, first_clear;
  } cases[] = {
      {"ff_3_bits", &ff, 1, 3, 0, true, true, 3, 0, -1},
      {"x10_3_bits", &x10, 1, 3, 0, false, false, 0, -1, 0},
      {"two_bytes_12_bits", two, 2, 12, 0, false, true, 4, 3, 0},
      {"extra_bytes_ignored", two, 2, 8, 0, false, true, 2, 3, 0},
      {"null", nullptr, 1, 3, -1, false, false, 0, -1, -1},
      {"zero_size", &ff, 0, 3, -1, false, false, 0, -1, -1},
      {"zero_bits", &ff, 1, 0, -1, false, false, 0, -1, -1},
      {"too_few_bytes", &ff, 1, 9, -1, false, false, 0, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap b;
    // The bitmap starts as "01000" so that a refused InitFromBytes can be shown to keep the
    // earlier contents.
    ASSERT_EQ(b.Init(5), 0);
    ASSERT_EQ(b.Set(1), 0);
    ASSERT_EQ(b.InitFromBytes(c.data, c.size, c.bits), c.want_rc);
    if (c.want_rc != 0) {
      EXPECT_EQ(b.ToString(), "01000");  // unchanged
      continue;
    }
    // The size follows the bit count, not the input length: 8 bits taken from two bytes give (8 +
    // 7) / 8 = 1 byte.
    EXPECT_EQ(b.bytes(), (c.bits + 7) / 8);
    EXPECT_EQ(b.data()[0], c.data[0]);  // copied as is, spare bits too
    EXPECT_EQ(b.AllSet(), c.all_set);
    EXPECT_EQ(b.Any(), c.any);
    EXPECT_EQ(b.CountSet(), c.count);
    EXPECT_EQ(b.FindFirstSet(), c.first_set);
    EXPECT_EQ(b.FindFirstClear(), c.first_clear);
  }
}

TEST(Bitmap, SetRange) {
  // Ranges are half open, so 3 to 21 sets 21 - 3 = 18 bits. An empty or reversed range is an
  // error, not a successful no-op.
  struct Case {
    const char* name;
    size_t bits, from, to;
    int want_rc;
    std::string want;
  } cases[] = {
      {"empty_range", 24, 3, 3, -1, std::string(24, '0')},
      {"past_end", 24, 0, 25, -1, std::string(24, '0')},
      {"reversed", 24, 5, 2, -1, std::string(24, '0')},
      {"from_at_size", 24, 24, 25, -1, std::string(24, '0')},
      {"3_to_21", 24, 3, 21, 0, "000" + std::string(18, '1') + "000"},
      {"whole", 24, 0, 24, 0, std::string(24, '1')},
      {"inside_one_byte", 24, 9, 12, 0, std::string(9, '0') + "111" + std::string(12, '0')},
      {"byte_aligned", 24, 8, 16, 0, std::string(8, '0') + std::string(8, '1') + std::string(8, '0')},
      {"partial_last_byte", 11, 6, 11, 0, "000000" + std::string(5, '1')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bitmap b;
    ASSERT_EQ(b.Init(c.bits), 0);
    EXPECT_EQ(b.SetRange(c.from, c.to), c.want_rc);
    EXPECT_EQ(b.ToString(), c.want);
    EXPECT_EQ(b.CountSet(), static_cast<size_t>(std::count(c.want.begin(), c.want.end(), '1')));
  }
}

// Seeded random operations against a std::string model of the bits.
TEST(Bitmap, MatchesAStringModel) {
  const uint32_t seed = 4242;
  std::mt19937 rng(seed);
  for (int round = 0; round < 50; ++round) {
    const size_t bits = 1 + rng() % 70;
    Bitmap b;
    ASSERT_EQ(b.Init(bits), 0);
    std::string model(bits, '0');
    for (int step = 0; step < 200; ++step) {
      // Indexes run up to bits + 1, so each step may also pick one of two positions past the end
      // and exercise the refusal.
      const size_t i = rng() % (bits + 2);
      const bool in = i < bits;
      switch (rng() % 6) {
        case 0: EXPECT_EQ(b.Set(i), in ? 0 : -1); if (in) model[i] = '1'; break;
        case 1: EXPECT_EQ(b.Clear(i), in ? 0 : -1); if (in) model[i] = '0'; break;
        // The characters '0' and '1' differ only in their lowest bit, so XOR with 1 swaps them.
        case 2: EXPECT_EQ(b.Toggle(i), in ? 0 : -1); if (in) model[i] ^= 1; break;
        case 3: {
          const size_t to = rng() % (bits + 2);
          const bool ok = i < to && to <= bits;
          EXPECT_EQ(b.SetRange(i, to), ok ? 0 : -1);
          if (ok) std::fill(model.begin() + i, model.begin() + to, '1');
          break;
        }
        case 4: b.FlipAll(); for (char& m : model) m ^= 1; break;
        // Checking the index first keeps the model from being read out of range.
        default: EXPECT_EQ(b.Test(i), in && model[i] == '1'); break;
      }
      ASSERT_EQ(b.ToString(), model) << "seed " << seed;
      const auto first1 = model.find('1'), first0 = model.find('0');
      ASSERT_EQ(b.FindFirstSet(), first1 == std::string::npos ? -1 : static_cast<int>(first1));
      ASSERT_EQ(b.FindFirstClear(), first0 == std::string::npos ? -1 : static_cast<int>(first0));
      ASSERT_EQ(b.CountSet(), static_cast<size_t>(std::count(model.begin(), model.end(), '1')));
      ASSERT_EQ(b.AllSet(), first0 == std::string::npos);
      ASSERT_EQ(b.Any(), first1 != std::string::npos);
    }
  }
}

TEST(Bitmap, ValueSemantics) {
  Bitmap a;
  ASSERT_EQ(a.Init(12), 0);
  ASSERT_EQ(a.Set(3), 0);
  Bitmap copy(a);
  ASSERT_EQ(copy.Set(4), 0);
  EXPECT_EQ(a.ToString(), "000100000000");  // deep copy
  EXPECT_EQ(copy.ToString(), "000110000000");

  // Self-assignment must keep the bits; an assignment that released its storage before copying
  // would lose them.
  Bitmap& self = copy;
  copy = self;
  EXPECT_EQ(copy.ToString(), "000110000000");

  copy = Bitmap();
  EXPECT_EQ(copy.size(), 0u);
  EXPECT_EQ(copy.bytes(), 0u);

  Bitmap moved(std::move(a));
  EXPECT_EQ(moved.ToString(), "000100000000");
  EXPECT_EQ(a.size(), 0u);  // NOLINT(bugprone-use-after-move): the source is left empty
  EXPECT_EQ(a.bytes(), 0u);
  Bitmap target;
  target = std::move(moved);
  EXPECT_EQ(target.CountSet(), 1u);
  EXPECT_EQ(moved.size(), 0u);
  EXPECT_EQ(moved.bytes(), 0u);

  const Bitmap empty;
  EXPECT_EQ(empty.ToString(), "");
  // With no bits at all, AllSet holds because no bit is clear, while Any is false and both
  // searches return -1.
  EXPECT_TRUE(empty.AllSet());
  EXPECT_FALSE(empty.Any());
  EXPECT_EQ(empty.FindFirstSet(), -1);
  EXPECT_EQ(empty.FindFirstClear(), -1);
  Bitmap three;
  ASSERT_EQ(three.Init(3), 0);
  ASSERT_EQ(three.Set(0), 0);
  EXPECT_EQ(three.ToString(), "100");
}

}  // namespace
}  // namespace zq
