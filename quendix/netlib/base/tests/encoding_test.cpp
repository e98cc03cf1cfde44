/*
 * Checks the hex and Base64 encoders and decoders on small hand-worked tables, then on
 * pseudo-random bytes. Hex is compared with a separate helper and with its own round trip, and
 * Base64 with the coreutils tool in both directions. The decoders report no errors, so the tables
 * also fix what malformed input turns into.
 */
#include "quendix/netlib/base/encoding.h"

#include <gtest/gtest.h>

#include "quendix/netlib/base/tests/codec_tools_helper.h"

namespace zq {
namespace {

using zq_test::RandomBytes;
using zq_test::RunTool;
using zq_test::TempDir;

struct Case {
  const char* name;
  std::string input;
  std::string want;
};

TEST(Hex, EncodeAndDecode) {
  const Case encode[] = {
      {"empty", "", ""},
      {"lowercase", std::string("\x0a\xff", 2), "0aff"},
      {"all_nibbles", std::string("\x01\x23\x45\x67\x89\xab\xcd\xef", 8), "0123456789abcdef"},
      {"zero_byte", std::string(1, '\0'), "00"},
  };
  for (const auto& c : encode) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexEncode(c.input), c.want);
  }
  // An odd length gives an empty result, just as empty input does, so callers cannot tell the two
  // apart. A character that is no hex digit counts as 0, which makes "1z" decode to 0x10.
  const Case decode[] = {
      {"mixed_case", "0A1b", std::string("\x0a\x1b", 2)},
      {"odd", "abc", ""},
      {"empty", "", ""},
      {"non_hex_counts_zero", "zz", std::string(1, '\0')},
      {"non_hex_low", "1z", std::string("\x10", 1)},
      {"upper", "FFEE", "\xff\xee"},
  };
  for (const auto& c : decode) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexDecode(c.input), c.want);
  }
  const std::string bytes = RandomBytes(4096, 11);
  EXPECT_EQ(HexDecode(HexEncode(bytes)), bytes);
  EXPECT_EQ(HexEncode(bytes), zq_test::ToHex(bytes));
}

TEST(Hex, DigitValue) {
  // Besides the valid ends of each range, the table tries their neighbours: '/' and ':' surround
  // the decimal digits, and 'g' and 'G' follow the last letters.
  const struct {
    char c;
    int want;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', 0},
               {'G', 0}, {' ', 0}, {'\0', 0}, {'/', 0}, {':', 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.c));
    EXPECT_EQ(HexDigitValue(c.c), c.want);
  }
}

TEST(Base64, KnownValues) {
  const Case encode[] = {
      {"empty", "", ""},
      {"abc", "abc", "YWJj"},
      {"one_zero", std::string(1, '\0'), "AA=="},
      {"two_zeros", std::string(2, '\0'), "AAA="},
      {"high_bits", "\xfb\xff", "+/8="},
  };
  for (const auto& c : encode) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Base64Encode(c.input), c.want);
  }
  // Decoding ends at the first character outside the standard alphabet and keeps what came before.
  // Padding is optional: two characters carry 12 bits and yield one byte, while a single one
  // carries 6 and yields none.
  const Case decode[] = {
      {"abc", "YWJj", "abc"},
      {"stops_at_line_break", "YWJj\nYWJj", "abc"},
      {"two_chars", "YQ", "a"},
      {"two_chars_padded", "YQ==", "a"},
      {"three_chars", "YWI", "ab"},
      {"single_char", "Y", ""},
      {"stops_at_pad", "YQ==YWJj", "a"},
      {"stops_at_space", "YWJj YWJj", "abc"},
      {"stops_at_urlsafe", "YWJj-_", "abc"},
      {"empty", "", ""},
      {"garbage_first", "*YWJj", ""},
      {"plus_slash", "+/8=", "\xfb\xff"},
  };
  for (const auto& c : decode) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Base64Decode(c.input), c.want);
  }
}

// Both directions against the coreutils tool, for every tail length.
TEST(Base64, MatchesTheToolBothWays) {
  TempDir dir;
  for (size_t len : {1u, 2u, 3u, 4u, 5u, 57u, 100u, 65536u, 100001u}) {
    SCOPED_TRACE(len);
    const std::string bytes = RandomBytes(len, static_cast<uint32_t>(len));
    dir.Write("bin", bytes);
    // The option -w 0 turns off line wrapping. A line break would differ from Base64Encode and
    // would also stop Base64Decode early.
    const auto enc = RunTool("base64 -w 0 " + dir.Path("bin"));
    ASSERT_EQ(enc.exit_code, 0);
    EXPECT_EQ(Base64Encode(bytes), enc.out);

    dir.Write("b64", Base64Encode(bytes));
    const auto dec = RunTool("base64 -d " + dir.Path("b64"));
    ASSERT_EQ(dec.exit_code, 0);
    EXPECT_EQ(dec.out, bytes);
    EXPECT_EQ(Base64Decode(enc.out), bytes);
  }
}

}  // namespace
}  // namespace zq
