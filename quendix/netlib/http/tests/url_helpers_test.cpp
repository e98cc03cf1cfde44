/*
 * Checks URL escaping, query strings, host extraction and URL parsing, mostly through tables of
 * inputs and expected results. Escaping is tested in each direction, then as a round trip over all
 * byte values, then against Python's encoder. The tests share no state, and SCOPED_TRACE names the
 * table row that failed.
 */
#include "quendix/netlib/http/url_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "quendix/netlib/http/url.h"

namespace zq {
namespace {

// Only encoding is checked here; DecodeTable covers the other direction. The control-byte input
// gives its length, 4, because its first byte is NUL and would otherwise end the string.
TEST(UrlHelpers, EncodeDecodeTable) {
  struct Case {
    const char* name;
    std::string input;
    std::string encoded;
  };
  const Case cases[] = {
      {"space, slash and utf-8", "a b/\xC3\xA9", "a+b/%C3%A9"},
      {"percent", "100%", "100%25"},
      {"plus stays", "a+b", "a+b"},
      {"reserved set unchanged", ";/?:@&=+$,-_.!~*'()", ";/?:@&=+$,-_.!~*'()"},
      {"control and high bytes", std::string("\x00\x1F\x7F\xFF", 4), "%00%1F%7F%FF"},
      {"quote and hash", "\"#<>", "%22%23%3C%3E"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UrlEncode(c.input), c.encoded);
  }
}

TEST(UrlHelpers, DecodeTable) {
  struct Case {
    const char* name;
    std::string input;
    std::string want;
  };
  // A malformed escape stays as it was written: in "%4z!" the 4 is a hex digit but z is not, so
  // all four characters remain. Hex digits of either case are accepted.
  const Case cases[] = {
      {"plus is space", "a+b", "a b"},
      {"escape", "%41%c3%A9", "A\xC3\xA9"},
      {"short escape kept", "%4", "%4"},
      {"trailing percent kept", "abc%", "abc%"},
      {"invalid escape kept, not NUL", "%zz", "%zz"},
      {"half-invalid escape kept", "%4z!", "%4z!"},
      {"escape at the very end", "x%41", "xA"},
      {"encoded NUL is real NUL", "%00", std::string(1, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UrlDecode(c.input), c.want);
  }
}

TEST(UrlHelpers, EncodeRoundTripsAllBytes) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  EXPECT_EQ(UrlDecode(UrlEncode(all)).size(), all.size());
  // '+' survives encoding unchanged and decodes to a space, as on the web.
  std::string want = all;
  // all[i] holds byte i, so the character '+' is also its own index. This is the one byte of the
  // 256 that does not come back.
  want['+'] = ' ';
  EXPECT_EQ(UrlDecode(UrlEncode(all)), want);
}

// Cross-check against an independent encoder with the same safe set.
TEST(UrlHelpers, EncodeMatchesPython) {
  // The fixed seed gives the same 512 bytes on every run, so a mismatch can be repeated.
  std::mt19937 rng(4242);
  std::string input;
  for (int i = 0; i < 512; ++i) input.push_back(static_cast<char>(rng()));
  std::string hex;
  char buf[3];
  // unsigned char matters: a signed 0xC3 would widen to ffffffc3, and the three-byte buffer would
  // keep just "ff".
  for (unsigned char c : input) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    hex += buf;
  }
  // The input travels as hex because raw bytes could include NUL or shell characters. Letters,
  // digits and "_.-~" are missing from the safe list because quote_plus leaves them alone anyway.
  const std::string cmd =
      "python3 -c \"import sys,urllib.parse as u;"
      "sys.stdout.write(u.quote_plus(bytes.fromhex(sys.argv[1]),"
      "safe=\\\";/?:@&=+\\$,!*'()\\\"))\" " + hex;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.append(chunk, n);
  // A missing python3 or a script error gives a nonzero status and stops the test before the
  // comparison.
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(UrlEncode(input), out);
}

TEST(UrlHelpers, QueryStrings) {
  QueryMap q = ParseQueryString(" a=1&&b&c=2=3&a=4 ");
  // Outer spaces are trimmed and the empty piece between the two '&' is skipped. "c=2=3" keeps
  // only "2", and the later a=4 replaces a=1.
  EXPECT_EQ(q, (QueryMap{{"a", "4"}, {"b", ""}, {"c", "2"}}));

  // An empty value is written without '=', so "a=" and "a" cannot be told apart after parsing and
  // building.
  EXPECT_EQ(BuildQueryString({{"a", "1"}, {"b", ""}}), "a=1&b");
  EXPECT_EQ(BuildQueryString({}), "");
  // Keys are case-sensitive and nothing is decoded.
  q = ParseQueryString("K=1&k=%41+&=x&a=&b");
  // In "=x" the leading '=' is passed over, which makes x a key with an empty value.
  EXPECT_EQ(q, (QueryMap{{"K", "1"}, {"k", "%41+"}, {"x", ""}, {"a", ""}, {"b", ""}}));
  // A later bare key clears an earlier value.
  EXPECT_EQ(ParseQueryString("a=1&a"), (QueryMap{{"a", ""}}));
  EXPECT_TRUE(ParseQueryString(" \t\r\n").empty());
}

TEST(UrlHelpers, GetHostFromUrl) {
  struct Case {
    const char* input;
    const char* want;
  };
  // Port and user info stay in the result, whereas Url::Parse splits off the one and drops the
  // other. A bare "h" has neither a schema nor a slash and gives "".
  const Case cases[] = {
      {"https://h:8443/p", "h:8443"},
      {"http://user@h/p?q", "user@h"},
      {"http://h", "h"},
      {"h/p", "h"},
      {"h", ""},
      {"", ""},
      {"/p", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(GetHostFromUrl(c.input), c.want);
  }
}

TEST(UrlHelpers, IsValidUrl) {
  EXPECT_TRUE(IsValidUrl("http://h/p?q#f"));
  EXPECT_TRUE(IsValidUrl(std::string("https://[::1]:8080/")));
  EXPECT_TRUE(IsValidUrl("/relative/path"));
  // The cast selects the const char* overload; the next line passes null with a nonzero length.
  EXPECT_FALSE(IsValidUrl(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(IsValidUrl(nullptr, 5));
  EXPECT_FALSE(IsValidUrl(""));
  EXPECT_FALSE(IsValidUrl("http://h:99999/"));
  EXPECT_FALSE(IsValidUrl("http://h /p"));
  // Only the given length is read.
  EXPECT_TRUE(IsValidUrl("http://h/ junk", 8));
}

TEST(Url, ParseTable) {
  struct Case {
    const char* name;
    std::string input;
    bool ok;
    std::string schema, host;
    uint16_t port;
    std::string path, query;
  };
  const Case cases[] = {
      {"upper-case schema", "HTTP://Host/", true, "http", "Host", 80, "/", ""},
      {"wss without path", "wss://h", true, "wss", "h", 443, "/", ""},
      {"ws default", "ws://h/x", true, "ws", "h", 80, "/x", ""},
      {"https explicit port, query, fragment", "https://h:8443/a/b?x=1&y#frag", true,
       "https", "h", 8443, "/a/b", "x=1&y"},
      {"ipv6 literal", "http://[::1]:81/p", true, "http", "::1", 81, "/p", ""},
      {"user info dropped", "http://u:pw@h/p", true, "http", "h", 80, "/p", ""},
      {"unknown schema keeps port", "ftp://h/f", true, "ftp", "h", 7, "/f", ""},
      {"port too large", "http://h:70000/", false, "", "", 7, "", ""},
      {"space in host", "http://a b/", false, "", "", 7, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Url url;
    // 7 is a marker no schema defaults to. It shows that an unknown schema such as ftp leaves the
    // port alone, and that a failed parse does too.
    url.port = 7;
    ASSERT_EQ(url.Parse(c.input), c.ok);
    EXPECT_EQ(url.schema, c.schema);
    EXPECT_EQ(url.host, c.host);
    EXPECT_EQ(url.port, c.port);
    EXPECT_EQ(url.path, c.path);
    EXPECT_EQ(url.query, c.query);
  }
  Url url;
  EXPECT_FALSE(url.Parse(nullptr, 3));
}

}  // namespace
}  // namespace zq
