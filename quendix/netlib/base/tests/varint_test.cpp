/*
 * Checks the varint writer and reader, first against fixed byte strings and then against each
 * other. Both take a mask that is XORed onto each encoded byte. The reader cases also fix what
 * happens to the position and the output value when data is short or too long, and the round trip
 * joins both functions on seeded random input.
 */
#include "quendix/netlib/base/varint.h"

#include <gtest/gtest.h>

#include <random>

namespace zq {
namespace {

TEST(Varint, WriteKnownValues) {
  // 300 is 2 * 128 + 44: the low seven bits go first with the top bit set, 0x2C | 0x80 = 0xAC,
  // then 0x02. Mask 0xFF turns these into 0x53 0xFD.
  const struct {
    const char* name;
    uint64_t value;
    uint8_t mask;
    std::string want;
  } cases[] = {
      {"zero", 0, 0, std::string(1, '\0')},
      {"zero_masked", 0, 0x5A, "\x5A"},
      {"127", 127, 0, "\x7F"},
      {"128", 128, 0, "\x80\x01"},
      {"300", 300, 0, "\xAC\x02"},
      {"16384", 16384, 0, std::string("\x80\x80\x01", 3)},
      {"300_masked", 300, 0xFF, "\x53\xFD"},
      {"max", UINT64_MAX, 0, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WriteVarint(c.value, c.mask), c.want);
  }
}

TEST(Varint, ReadResults) {
  const std::string ten_cont(10, '\x80');
  // The length limit counts from the start of the buffer, not of the number: a read may use bytes
  // up to index 10. At position 11 the result is too long if more data follows, but need-more if
  // the buffer ends there.
  const struct {
    const char* name;
    std::string buf;
    size_t start;
    uint8_t mask;
    int want_code;
    uint64_t want_value;  // 999 = untouched
    size_t want_pos;
  } cases[] = {
      {"300", "\xAC\x02", 0, 0, kVarintOk, 300, 2},
      {"cut", "\xAC", 0, 0, kVarintNeedMore, 999, 1},
      {"empty", "", 0, 0, kVarintNeedMore, 999, 0},
      {"masked", "\xF6\x58", 0, 0x5A, kVarintOk, 300, 2},
      {"from_offset_with_trailing", "x\x7Fyz", 1, 0, kVarintOk, 127, 2},
      {"ten_bytes_at_1_then_more", "x" + ten_cont + "\x01", 1, 0, kVarintTooLong, 999, 11},
      {"ten_bytes_at_1_then_end", "x" + ten_cont, 1, 0, kVarintNeedMore, 999, 11},
      {"nine_bytes_at_1_end_at_10", "x" + std::string(9, '\x80') + "\x01", 1, 0, kVarintOk,
       uint64_t{1} << 63, 11},
      {"eleven_bytes_at_0", std::string(10, '\xFF') + "\x01", 0, 0, kVarintOk, UINT64_MAX, 11},
      {"start_past_limit", std::string(12, '\x01'), 11, 0, kVarintTooLong, 999, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t pos = c.start;
    // 999 is a sentinel: a failed read must leave it alone, although the position does move.
    uint64_t value = 999;
    EXPECT_EQ(ReadVarint(c.buf.data(), c.buf.size(), &pos, c.mask, &value), c.want_code);
    EXPECT_EQ(value, c.want_value);
    EXPECT_EQ(pos, c.want_pos);
  }
}

// Seeded round trip over every length class and mask, read from offset 1 as
// the framing does.
TEST(Varint, RoundTrip) {
  const uint32_t seed = 20261213;
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 5000; ++i) {
    // The random shift of 0 to 63 spreads values over short and long encodings; unshifted ones
    // would nearly all be long.
    const uint64_t value = rng() >> (rng() % 64);
    const uint8_t mask = static_cast<uint8_t>(rng());
    const std::string buf = "h" + WriteVarint(value, mask) + "body";
    size_t pos = 1;
    uint64_t got = 0;
    ASSERT_EQ(ReadVarint(buf.data(), buf.size(), &pos, mask, &got), kVarintOk)
        << "seed " << seed << " value " << value;
    ASSERT_EQ(got, value);
    // The position must stop exactly on the first byte after the number.
    ASSERT_EQ(buf.substr(pos), "body");
  }
}

}  // namespace
}  // namespace zq
