/*
 * Pins down the edge cases of the string helpers: empty arguments, patterns longer than the text,
 * bytes outside ASCII and embedded NULs. Table rows hold either the finished result of a call or
 * the arguments for one, and a loop compares each with the wanted value under a trace that
 * identifies the row. Split and Join are also run against each other, as joining the pieces with
 * the same separator has to restore the text.
 */
#include "quendix/netlib/base/string_utils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zq {
namespace {

using Strings = std::vector<std::string>;

TEST(StringUtils, PrefixAndSuffixTests) {
  struct Case {
    const char* name;
    // Holds a result, not arguments, because the rows call different functions. All the calls run
    // while the table is built, before the loop sets its first trace.
    bool got;
    bool want;
  };
  const Case cases[] = {
      {"empty starts with empty", StartsWith("", ""), true},
      {"prefix", StartsWith("abc", "ab"), true},
      {"not prefix", StartsWith("abc", "bc"), false},
      {"prefix longer", StartsWith("ab", "abc"), false},
      {"ends short string long suffix", EndsWith("ab", "abc"), false},
      {"ends empty suffix", EndsWith("ab", ""), true},
      {"ends", EndsWith("abc", "bc"), true},
      {"ends icase html", EndsWithIgnoreCase("/Index.HTML", ".html"), true},
      {"ends icase shorter", EndsWithIgnoreCase("ml", ".html"), false},
      {"starts icase", StartsWithIgnoreCase("HTTP/1.1", "http/"), true},
      {"starts icase shorter", StartsWithIgnoreCase("HT", "http"), false},
      {"starts icase differs", StartsWithIgnoreCase("HTTPS", "httpx"), false},
      {"equals icase", EqualsIgnoreCase("Content-Length", "content-LENGTH"), true},
      {"equals icase both empty", EqualsIgnoreCase("", ""), true},
      {"equals icase length", EqualsIgnoreCase("abc", "abcd"), false},
      // Bytes above 0x7F are not folded: only ASCII letters change.
      {"equals icase high bytes", EqualsIgnoreCase("\xC3\xA9", "\xC3\x89"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(StringUtils, CaseMappingTouchesOnlyAsciiLetters) {
  // The bytes C3 89 and C3 A9 are one accented letter in upper and lower case, and neither may
  // turn into the other. The letter after the escape has to be a non-hex one such as Z, or it
  // would be read as part of the escape.
  EXPECT_EQ(ToLower("AbC-1\xC3\x89Z"), "abc-1\xC3\x89z");
  EXPECT_EQ(ToUpper("AbC-1\xC3\xA9z"), "ABC-1\xC3\xA9Z");
}

TEST(StringUtils, Trim) {
  // The second argument of the trim functions is a set of bytes, not a sequence: "\t a b \r\n"
  // loses any mix of them at its ends and keeps the space between a and b. An empty set removes
  // nothing.
  const std::string ws = " \t\n\v\f\r";
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {"only spaces", Trim("    ", " "), ""},
      {"empty", Trim("", " "), ""},
      {"both ends", Trim("\t a b \r\n", ws), "a b"},
      {"right", TrimRight("abc  ", " "), "abc"},
      {"right keeps left", TrimRight("  abc  ", " "), "  abc"},
      {"right all", TrimRight("   ", " "), ""},
      {"left", TrimLeft("  abc  ", " "), "abc  "},
      {"left all", TrimLeft("xx", "x"), ""},
      {"empty set", Trim(" a ", ""), " a "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(StringUtils, Split) {
  struct Case {
    const char* name;
    std::string s;
    std::string sep;
    // Without skipping, n separators give n + 1 pieces, so "a,b," yields three, the last one
    // empty. With skipping, empty pieces are dropped, and a text of separators alone yields an
    // empty list, not a list with one empty string.
    bool skip_empty;
    Strings want;
  };
  const Case cases[] = {
      {"empty text", "", ",", false, {""}},
      {"empty text skip", "", ",", true, {}},
      {"inner empty", "a,,b", ",", false, {"a", "", "b"}},
      {"inner empty skip", "a,,b", ",", true, {"a", "b"}},
      {"trailing separator", "a,b,", ",", false, {"a", "b", ""}},
      {"trailing separator skip", "a,b,", ",", true, {"a", "b"}},
      {"leading separator", ",a", ",", false, {"", "a"}},
      {"two-byte separator", "a::b", "::", false, {"a", "b"}},
      {"partial separator is text", "a:b::c", "::", false, {"a:b", "c"}},
      {"separator longer than text", "a", "::", false, {"a"}},
      {"only separator", ",", ",", false, {"", ""}},
      {"only separators skip", ",,,", ",", true, {}},
      {"no separator", "abc", ",", false, {"abc"}},
      // An empty separator cannot advance; the text comes back whole.
      {"empty separator", "a,b", "", false, {"a,b"}},
      {"empty separator empty text", "", "", false, {""}},
      {"empty separator empty text skip", "", "", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Split(c.s, c.sep, c.skip_empty), c.want);
  }
}

TEST(StringUtils, JoinIsTheInverseOfSplit) {
  EXPECT_EQ(Join({"a", "", "b"}, ",", false), "a,,b");
  EXPECT_EQ(Join({"a", "", "b"}, ",", true), "a,b");
  // Skipped parts take their separators with them, so no comma is left at either end.
  EXPECT_EQ(Join({"", "a", ""}, ",", true), "a");
  EXPECT_EQ(Join({}, ",", false), "");
  // The last text splits into 3001 empty pieces, and joining those puts back exactly 3000 commas.
  const std::string texts[] = {"", "a", "a,,b,", ",x,", std::string(3000, ',')};
  for (const std::string& t : texts) {
    // Keeps the trace short for the long text; substr accepts a length beyond the end of the
    // shorter ones.
    SCOPED_TRACE(t.substr(0, 16));
    // The round trip holds only with false on both sides: skipping would turn "a,,b," into "a,b".
    // The empty text works because Split returns one empty piece for it.
    EXPECT_EQ(Join(Split(t, ",", false), ",", false), t);
  }
}

TEST(StringUtils, FindBytes) {
  struct Case {
    const char* name;
    std::string data;
    // Kept apart from data so that a row can end the search early: with size 3 only "abc" of
    // "abcd" is visible, and "cd" at offset 2 would need a fourth byte.
    size_t size;
    std::string pattern;
    // Offset of the first match, or -1: "yx" occurs in "xyxyxy" at 1 and 3, and 1 is wanted. An
    // empty pattern counts as not found, unlike std::string::find, which returns 0.
    int want;
  };
  const Case cases[] = {
      {"middle", "abcd", 4, "cd", 2},
      {"cut before match", "abcd", 3, "cd", -1},
      {"start", "abcd", 4, "ab", 0},
      {"empty pattern", "abcd", 4, "", -1},
      {"zero size", "abcd", 0, "a", -1},
      {"pattern longer", "ab", 2, "abc", -1},
      {"absent", "abcd", 4, "x", -1},
      {"binary with nul", std::string("a\0b\r\n\r\n", 7), 7, "\r\n\r\n", 3},
      {"first of many", "xyxyxy", 6, "yx", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindBytes(c.data.data(), c.size, c.pattern), c.want);
  }
  // Outside the table because data() of a std::string is never null. The result has to be -1 even
  // though the size claims 4 bytes.
  EXPECT_EQ(FindBytes(nullptr, 4, "a"), -1);
}

TEST(StringUtils, WildcardMatch) {
  struct Case {
    const char* text;
    const char* pattern;
    // The pattern must cover the whole text, case included. '*' takes any run, empty or with
    // slashes, and '?' exactly one byte. In "abcbcd" against "a*bcd", the first "bc" is followed
    // by b, not d, so '*' has to widen to "bc" before the rest fits.
    bool want;
  };
  const Case cases[] = {
      {"/a/", "/a/*", true},
      {"/a/b/c", "/a/*", true},
      {"/a", "/a/*", false},
      {"/a/b", "/a/?", true},
      {"/a/bc", "/a/?", false},
      {"", "*", true},
      {"", "", true},
      {"", "?", false},
      {"x", "", false},
      {"/crossdomain.xml", "/crossdomain.xml", true},
      {"/Crossdomain.xml", "/crossdomain.xml", false},
      {"abcbcd", "a*bcd", true},
      {"abc", "a**c", true},
      {"abc", "*?*?*?*", true},
      {"ab", "*?*?*?*", false},
      {"a.ts", "*.m3u8", false},
      {"/live/x.m3u8", "/live/*.m3u8", true},
      // A '*' in the text meets a '*' in the pattern as a plain byte first.
      {"*", "*", true},
      {"**", "*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " ~ " + c.pattern);
    EXPECT_EQ(WildcardMatch(c.text, c.pattern), c.want);
  }
}

TEST(StringUtils, WildcardMatchLongInputsStayCheap) {
  // Two rows of the table only; a quadratic table would take 400 MB here.
  const std::string text(20000, 'a');
  EXPECT_TRUE(WildcardMatch(text, "*a*a*"));
  // The text has no b, so false is right only after every place where '*' could end has been ruled
  // out.
  EXPECT_FALSE(WildcardMatch(text, "*b*"));
}

}  // namespace
}  // namespace zq
