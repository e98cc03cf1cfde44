/*
 * Checks conversions between UTF-8, UTF-16 and wide text, including malformed input, embedded NULs
 * and cutting UTF-8 at a byte limit.
 */
#include "platform/utf.h"

#include <gtest/gtest.h>

namespace {

TEST(Utf, RoundTripsAndReplacesInvalid) {
  struct Case {
    const char* name;
    std::string utf8;
    std::wstring wide;
  } cases[] = {
      {"ascii", "abc", L"abc"},
      {"cjk", "\xe7\x89\xb9\xe6\xae\x8a", L"\u7279\u6b8a"},
      {"astral", "\xf0\x9f\x98\x80", L"\U0001F600"},
      {"lone continuation", "a\x80z", L"a\uFFFDz"},
      {"overlong", "\xc0\xaf", L"\uFFFD\uFFFD"},
      {"truncated", "\xe7\x89", L"\uFFFD\uFFFD"},
      {"surrogate encoded", "\xed\xa0\x80", L"\uFFFD\uFFFD\uFFFD"},
  };
  // Each byte that cannot be decoded gives its own U+FFFD: two for the overlong and truncated
  // forms, three for the encoded surrogate.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::WideFromUtf8(c.utf8), c.wide);
  }
  EXPECT_EQ(platform::Utf8FromWide(L"\u7279\U0001F600"), "\xe7\x89\xb9\xf0\x9f\x98\x80");
}

// Both directions end at the first NUL, like a conversion of a C string.
TEST(Utf, EmbeddedNulEndsTheText) {
  // The explicit length 5 carries the NUL into the string; a plain literal would already stop
  // there.
  EXPECT_EQ(platform::WideFromUtf8(std::string("ab\0cd", 5)), L"ab");
  EXPECT_EQ(platform::Utf8FromWide(std::wstring(L"\u7279\0x", 3)), "\xe7\x89\xb9");
  EXPECT_EQ(platform::WideFromUtf8(std::string("\0z", 2)), L"");
}

TEST(Utf, Utf16PairsJoinAndSplit) {
  std::u16string u = platform::Utf16FromWide(L"a\U0001F600");
  // The letter takes one unit and the character beyond U+FFFF a surrogate pair, three in all.
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(platform::WideFromUtf16(u.data(), u.size()), L"a\U0001F600");
}

TEST(Utf, PrefixNeverEndsInsideCharacter) {
  const std::string s = "ab\xe7\x89\xb9";  // 2 + 3 bytes
  struct Case {
    size_t max;
    size_t want;
  } cases[] = {{5, 5}, {4, 2}, {3, 2}, {2, 2}, {1, 1}, {9, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    EXPECT_EQ(platform::Utf8PrefixLength(s, c.max), c.want);
  }
}

}  // namespace
