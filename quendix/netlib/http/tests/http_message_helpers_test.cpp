/*
 * Checks the helpers on both sides of an HTTP exchange: splitting a URL into a connection target
 * and a request, writing that request as text, and reading a response head back into fields. Most
 * tests walk a table of named cases with fresh objects for each row, so no row depends on the one
 * before. One test chains the steps: ParseRequestUrl fills the target and request,
 * BuildHttpRequest turns them into text, and ParseHttpRequest must recover the same values. For
 * responses, the caller stores the raw text in head and then calls ParseHead, which fills the
 * other fields.
 */
#include <gtest/gtest.h>

#include <string>

#include "quendix/netlib/http/http_head_parser.h"
#include "quendix/netlib/http/http_request.h"
#include "quendix/netlib/http/http_request_record.h"
#include "quendix/netlib/http/http_response.h"
#include "quendix/netlib/http/http_target.h"

namespace zq {
namespace {

TEST(ParseRequestUrl, Table) {
  struct Case {
    const char* name;
    std::string url;
    int code;
    std::string schema, host;
    uint16_t port;
    std::string target, ip;
    // The rows expect 1 for the IPv6 literal and 0 for the IPv4 one. Rows with a host name also
    // hold 0, but there it is only a filler that is not compared.
    uint8_t family;
  };
  const Case cases[] = {
      // A request target holds no fragment.
      {"ipv6 with port, query, fragment", "http://[::1]:8080/a?b#c", kRequestUrlOk,
       "http", "::1", 8080, "/a?b", "::1", 1},
      {"fragment without a query", "http://h/p#x?y=1", kRequestUrlOk, "http", "h", 80, "/p",
       "", 0},
      {"ipv4 literal", "https://10.0.0.1/x", kRequestUrlOk, "https", "10.0.0.1", 443,
       "/x", "10.0.0.1", 0},
      {"name, no path", "HTTPS://cdn.example", kRequestUrlOk, "https", "cdn.example",
       443, "/", "", 0},
      {"http default port, empty query dropped", "http://h/p?", kRequestUrlOk, "http",
       "h", 80, "/p", "", 0},
      {"ftp refused", "ftp://h/f", kRequestUrlBadSchema, "ftp", "", 0, "", "", 0},
      {"unparsable", "http://h h/", kRequestUrlUnparsable, "", "", 0, "", "", 0},
      {"empty", "", kRequestUrlUnparsable, "", "", 0, "", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpTarget target;
    HttpRequest request;
    // ASSERT_EQ leaves the whole test on a mismatch, so the rows after a wrong code do not run,
    // while the EXPECT checks below let the loop go on.
    ASSERT_EQ(ParseRequestUrl(c.url, &target, &request), c.code);
    EXPECT_EQ(target.schema, c.schema);
    // After a failure the host, port and request target are not checked, so those columns are
    // fillers in the failing rows.
    if (c.code != kRequestUrlOk) continue;
    EXPECT_EQ(target.host, c.host);
    EXPECT_EQ(target.port, c.port);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(target.address.ip, c.ip);
    // An empty ip means the host is a name that still has to be resolved, so there is no address
    // family to compare.
    if (!c.ip.empty()) {
      EXPECT_EQ(target.address.family, c.family);
    }
  }
}

TEST(ParseRequestUrl, NameClearsEarlierLiteral) {
  HttpTarget target;
  HttpRequest request;
  ASSERT_EQ(ParseRequestUrl("http://1.2.3.4/", &target, &request), kRequestUrlOk);
  ASSERT_EQ(ParseRequestUrl("http://h.example/", &target, &request), kRequestUrlOk);
  EXPECT_EQ(target.address.ip, "");
}

// Fills only the fields the builder cases vary; the address keeps its default, since the expected
// text depends on schema, host and port alone.
HttpTarget MessageTarget(const std::string& schema, const std::string& host, uint16_t port) {
  HttpTarget t;
  t.schema = schema;
  t.host = host;
  t.port = port;
  return t;
}

// The port is left out of Host only when it is the default of that schema: https with 443 gives
// "h", https with 80 gives "h:80". A caller's own Host header, in any case of letters, replaces
// the derived one. With a body, the caller's Content-Length is dropped and the real size written,
// so 99 becomes 3 for "xyz"; without a body the caller's value stays.
TEST(BuildHttpRequest, Table) {
  struct Case {
    const char* name;
    HttpTarget target;
    HeaderMap headers;
    std::string body;
    // The exact bytes expected, or an empty string when the builder must refuse the request.
    std::string want;
  };
  const Case cases[] = {
      {"https default port", MessageTarget("https", "h", 443), {}, "",
       "GET /p HTTP/1.1\r\nHost: h\r\n\r\n"},
      {"ipv6 odd port", MessageTarget("http", "::1", 81), {}, "",
       "GET /p HTTP/1.1\r\nHost: [::1]:81\r\n\r\n"},
      {"https odd port", MessageTarget("https", "h", 80), {}, "",
       "GET /p HTTP/1.1\r\nHost: h:80\r\n\r\n"},
      {"host header wins", MessageTarget("http", "h", 8080), {{"host", "x"}, {"B", "2"}}, "",
       "GET /p HTTP/1.1\r\nB: 2\r\nhost: x\r\n\r\n"},
      {"body adds its length", MessageTarget("http", "h", 80), {{"A", "1"}}, "xyz",
       "GET /p HTTP/1.1\r\nA: 1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz"},
      {"stale content length replaced", MessageTarget("http", "h", 80),
       {{"content-length", "99"}}, "xyz",
       "GET /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz"},
      {"content length kept without body", MessageTarget("http", "h", 80),
       {{"Content-Length", "0"}}, "",
       "GET /p HTTP/1.1\r\nContent-Length: 0\r\nHost: h\r\n\r\n"},
      {"CRLF in value refused", MessageTarget("http", "h", 80),
       {{"X", "a\r\nEvil: 1"}}, "", ""},
      {"LF in value refused", MessageTarget("http", "h", 80), {{"X", "a\nb"}}, "", ""},
      {"CR in name refused", MessageTarget("http", "h", 80), {{"X\rY", "a"}}, "", ""},
      {"colon in name refused", MessageTarget("http", "h", 80), {{"X: Y", "a"}}, "", ""},
      {"empty name refused", MessageTarget("http", "h", 80), {{"", "a"}}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.method = "GET";
    request.target = "/p";
    request.headers = c.headers;
    request.body = c.body;
    // Comparing the whole text also pins the header order: the caller's headers in map order, then
    // the derived Host, then the derived Content-Length. That is why "B" comes out ahead of "host"
    // although the row lists it second.
    EXPECT_EQ(BuildHttpRequest(c.target, request), c.want);
  }

  // The request line and the derived Host are also built from caller data. A line break in either
  // would begin a header line of its own, so the result must be empty there too.
  HttpRequest request;
  request.method = "GET";
  request.target = "/p\r\nX: 1";
  EXPECT_EQ(BuildHttpRequest(MessageTarget("http", "h", 80), request), "");
  // The good target is put back so that the line break in the host is the only reason left for a
  // refusal.
  request.target = "/p";
  EXPECT_EQ(BuildHttpRequest(MessageTarget("http", "h\r\nX: 1", 80), request), "");
}

// What the client builds, the server-side parser reads back unchanged.
TEST(BuildHttpRequest, RoundTripsThroughRequestParser) {
  HttpTarget target;
  HttpRequest request;
  request.method = "POST";
  ASSERT_EQ(ParseRequestUrl("http://[::1]:8080/up/load?id=7&x", &target, &request),
            kRequestUrlOk);
  // The headers and body are added after ParseRequestUrl, which has already set the request
  // target; the method set before that call must survive it.
  request.headers["Range"] = "bytes=10-";
  request.headers["User-Agent"] = "zq/1";
  // Wrong on purpose and in lower case: the body "payload" has 7 bytes, so the parsed
  // Content-Length below must be 7 and not 1.
  request.headers["content-length"] = "1";
  request.body = "payload";
  const std::string text = BuildHttpRequest(target, request);
  // An empty text means the builder refused, and then there would be nothing to parse.
  ASSERT_FALSE(text.empty());

  http::Request parsed;
  ASSERT_TRUE(ParseHttpRequest(&parsed, text.data(), text.size())) << text;
  EXPECT_EQ(parsed.method, "POST");
  EXPECT_EQ(parsed.target, "/up/load?id=7&x");
  // A query item without "=" is kept as a key with an empty value, so "id=7&x" gives two entries.
  EXPECT_EQ(parsed.query, (QueryMap{{"id", "7"}, {"x", ""}}));
  EXPECT_EQ(HeaderValue(parsed.headers, "Host"), "[::1]:8080");
  EXPECT_EQ(HeaderValue(parsed.headers, "Content-Length"), "7");
  // Looked up in another case than it was sent in, so the lookup must ignore case.
  EXPECT_EQ(HeaderValue(parsed.headers, "user-agent"), "zq/1");
  EXPECT_TRUE(parsed.has_range);
  EXPECT_EQ(parsed.range_start, 10u);
  // "bytes=10-" has no end, which the parser reports as -1, next to a start of 10.
  EXPECT_EQ(parsed.range_end, -1);
}

// Puts a non-default value into the fields first, so a field that Reset skips shows up as a
// leftover. Defaults are not all zero or empty: the version goes back to "HTTP/1.1" and range_end
// to the largest value.
TEST(HttpResponse, ResetRestoresDefaults) {
  HttpResponse r;
  r.head = "x";
  r.body = "y";
  r.version = "HTTP/1.0";
  r.status = 206;
  r.headers["A"] = "b";
  r.keep_alive = r.partial = r.chunked = true;
  r.range_start = r.total_size = r.content_length = r.received_body_bytes = 5;
  r.range_end = 9;
  r.chunk_state = 2;
  r.chunk_buffer = "z";
  r.chunk_length = r.chunk_offset = 3;
  r.Reset();
  EXPECT_EQ(r.head, "");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.version, "HTTP/1.1");
  EXPECT_EQ(r.status, 0u);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_FALSE(r.keep_alive || r.partial || r.chunked);
  EXPECT_EQ(r.range_start, 0u);
  EXPECT_EQ(r.range_end, UINT64_MAX);
  // The counters are either 5 or 0 here, so the sum is 0 only if all three were cleared.
  EXPECT_EQ(r.total_size + r.content_length + r.received_body_bytes, 0u);
  EXPECT_EQ(r.chunk_state, 0);
  EXPECT_EQ(r.chunk_buffer, "");
  EXPECT_EQ(r.chunk_length + r.chunk_offset, 0u);
}

// For a 206 the length is end - start + 1 and must agree with Content-Length when there is one:
// 100-199 gives 100, so 99 is refused. Without a Content-Length the range supplies it, so 5-5
// gives 1. The sum is unsigned and can wrap: 5-4 and 0-18446744073709551615 both come to 0, which
// would match "Content-Length: 0", so these must be refused by a separate check.
TEST(HttpResponse, ParseHeadTable) {
  struct Case {
    const char* name;
    std::string head;
    int code;
    // In a failing row, a status other than 0 says the head itself was readable and only the range
    // check refused it; 0 means the status is not compared.
    uint32_t status;
    bool keep_alive, chunked, partial;
    uint64_t content_length, start, end, total;
  };
  constexpr uint64_t kAll = UINT64_MAX;
  const Case cases[] = {
      {"200 without length", "HTTP/1.1 200 OK\r\n\r\n", kResponseHeadOk, 200, true,
       false, false, 0, 0, kAll, 0},
      {"200 with length", "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n",
       kResponseHeadOk, 200, true, false, false, 1234, 0, kAll, 1234},
      {"connection Close", "HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\n",
       kResponseHeadOk, 200, false, false, false, 0, 0, kAll, 0},
      {"connection token list", "HTTP/1.1 200 OK\r\nConnection: keep-alive, close\r\n\r\n",
       kResponseHeadOk, 200, true, false, false, 0, 0, kAll, 0},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n",
       kResponseHeadOk, 200, true, true, false, 0, 0, kAll, 0},
      // Chunked is the last coding, so the body is chunked; the gzip before
      // it is a coding nobody asked for (see TransferCodingTable).
      {"gzip, chunked is chunked framing",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", kResponseHeadOk,
       200, true, true, false, 0, 0, kAll, 0},
      {"bare LF line ends", "HTTP/1.1 200 OK\nContent-Length: 7\n\n", kResponseHeadOk, 200,
       true, false, false, 7, 0, kAll, 7},
      {"blanks around a length", "HTTP/1.1 200 OK\r\nContent-Length: \t 7\t \r\n\r\n",
       kResponseHeadOk, 200, true, false, false, 7, 0, kAll, 7},
      {"a length with blanks inside", "HTTP/1.1 200 OK\r\nContent-Length: 7 7\r\n\r\n",
       kResponseHeadBad, 0, false, false, false, 0, 0, 0, 0},
      {"any coding with a length",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 7\r\n\r\n",
       kResponseHeadBad, 0, false, false, false, 0, 0, 0, 0},
      {"206 consistent",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/1000\r\n"
       "Content-Length: 100\r\n\r\n",
       kResponseHeadOk, 206, true, false, true, 100, 100, 199, 1000},
      {"206 unknown total",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-0/*\r\n"
       "Content-Length: 1\r\n\r\n",
       kResponseHeadOk, 206, true, false, true, 1, 0, 0, kAll},
      {"206 length mismatch",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/1000\r\n"
       "Content-Length: 99\r\n\r\n",
       kResponseHeadBad, 206, true, false, false, 99, 0, 0, 0},
      // Without a Content-Length the range sizes the body.
      {"206 chunked without length",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/1000\r\n"
       "Transfer-Encoding: chunked\r\n\r\n",
       kResponseHeadOk, 206, true, true, true, 100, 100, 199, 1000},
      {"206 ended by the close",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-5/*\r\n\r\n",
       kResponseHeadOk, 206, true, false, true, 1, 5, 5, kAll},
      // The head parser refuses chunking together with a length.
      {"206 chunked with a length",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 100-199/1000\r\n"
       "Transfer-Encoding: chunked\r\nContent-Length: 100\r\n\r\n",
       kResponseHeadBad, 0, false, false, false, 0, 0, 0, 0},
      {"206 without length nor a usable range",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes */1000\r\n\r\n",
       kResponseHeadBad, 206, true, false, false, 0, 0, 0, 0},
      {"206 without Content-Range",
       "HTTP/1.1 206 Partial Content\r\nContent-Length: 1\r\n\r\n", kResponseHeadBad,
       206, true, false, false, 1, 0, 0, 0},
      {"206 star range wraps to length 0",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes */1000\r\n"
       "Content-Length: 0\r\n\r\n",
       kResponseHeadBad, 206, true, false, false, 0, 0, 0, 0},
      {"206 end before start wraps",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-4/1000\r\n"
       "Content-Length: 0\r\n\r\n",
       kResponseHeadBad, 206, true, false, false, 0, 0, 0, 0},
      {"206 end past total",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-99/50\r\n"
       "Content-Length: 100\r\n\r\n",
       kResponseHeadBad, 206, true, false, false, 100, 0, 0, 0},
      {"206 at the largest length http-parser takes",
       "HTTP/1.1 206 Partial Content\r\n"
       "Content-Range: bytes 1000000000000000000-1999999999999999999/*\r\n"
       "Content-Length: 1000000000000000000\r\n\r\n",
       kResponseHeadOk, 206, true, false, true, 1000000000000000000ull,
       1000000000000000000ull, 1999999999999999999ull, kAll},
      {"206 end all ones wraps to length 0",
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-18446744073709551615/*\r\n"
       "Content-Length: 0\r\n\r\n",
       kResponseHeadBad, 206, true, false, false, 0, 0, 0, 0},
      {"content length not a number", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n",
       kResponseHeadBad, 0, false, false, false, 0, 0, 0, 0},
      {"content length overflows",
       "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n",
       kResponseHeadBad, 0, false, false, false, 0, 0, 0, 0},
      {"malformed status line", "HTTP/1.1 2x0 OK\r\n\r\n", kResponseHeadBad, 0, false,
       false, false, 0, 0, 0, 0},
      {"http/1.0 keeps keep-alive by header only", "HTTP/1.0 200 OK\r\n\r\n",
       kResponseHeadOk, 200, true, false, false, 0, 0, kAll, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r;
    r.head = c.head;
    ASSERT_EQ(r.ParseHead(), c.code);
    if (c.code != kResponseHeadOk) {
      if (c.status != 0) {
        EXPECT_EQ(r.status, c.status);
      }
      // A refused head must never leave partial set, even when its status is 206. The remaining
      // columns of failing rows are not compared.
      EXPECT_FALSE(r.partial);
      continue;
    }
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.keep_alive, c.keep_alive);
    EXPECT_EQ(r.chunked, c.chunked);
    EXPECT_EQ(r.partial, c.partial);
    EXPECT_EQ(r.content_length, c.content_length);
    EXPECT_EQ(r.range_start, c.start);
    EXPECT_EQ(r.range_end, c.end);
    EXPECT_EQ(r.total_size, c.total);
  }
}

// Transfer-Encoding is a comma list, case-insensitive, with optional blanks,
// over one line or several; chunked framing applies when chunked is the last
// coding, and any other coding is one that was not asked for.
TEST(HttpResponse, TransferCodingTable) {
  struct Case {
    const char* name;
    // Whole header lines with their own line ends; the loop adds the status line before them and
    // the blank line after, so an empty string gives a head without headers.
    std::string fields;
    // The two flags are independent. "gzip, chunked" sets both, "chunked, gzip" only other_coding,
    // and a second "chunked" counts as another coding. Empty elements are skipped, so ", chunked
    // ," is plain chunked, but a list with nothing in it sets other_coding. "chunked;q=1" is not
    // taken as chunked.
    bool chunked, other_coding;
  };
  const Case cases[] = {
      {"none", "", false, false},
      {"chunked", "Transfer-Encoding: chunked\r\n", true, false},
      {"trailing blank", "Transfer-Encoding: chunked \r\n", true, false},
      {"tabs and case", "Transfer-Encoding:\tChUnKeD\t\r\n", true, false},
      {"empty elements", "Transfer-Encoding: , chunked ,\r\n", true, false},
      {"gzip, chunked", "Transfer-Encoding: gzip, chunked\r\n", true, true},
      {"gzip,chunked", "Transfer-Encoding: gzip,chunked\r\n", true, true},
      {"gzip", "Transfer-Encoding: gzip\r\n", false, true},
      {"chunked, gzip", "Transfer-Encoding: chunked, gzip\r\n", false, true},
      {"chunked twice", "Transfer-Encoding: chunked, chunked\r\n", true, true},
      {"over two lines",
       "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", true, true},
      {"identity", "Transfer-Encoding: identity\r\n", false, true},
      {"empty list", "Transfer-Encoding: \r\n", false, true},
      {"chunked with a parameter", "Transfer-Encoding: chunked;q=1\r\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r;
    r.head = "HTTP/1.1 200 OK\r\n" + c.fields + "\r\n";
    // ParseHead accepts each of these heads and only flags the unexpected coding, leaving the
    // decision to its caller. None of the rows has a Content-Length, which together with a coding
    // would be refused.
    ASSERT_EQ(r.ParseHead(), kResponseHeadOk);
    EXPECT_EQ(r.chunked, c.chunked);
    EXPECT_EQ(r.other_coding, c.other_coding);
  }
}

}  // namespace
}  // namespace zq
