/*
 * Checks the HTTP text parsers against literal heads and range values, and against one head that
 * curl sends over loopback. Many tests walk a table: SCOPED_TRACE names the row, the parser runs,
 * and its outputs are compared where the row gives them a meaning. ParseHttpRequest fills a
 * request record, including range fields whose accepted forms the ParseRange and ParseSuffixRange
 * tables pin one by one. ParseResponseHead fills a HeaderMap, joining several Set-Cookie values
 * with LF, a form that the header safety table accepts for answers and refuses for requests. Some
 * tests parse into a record or map that already holds something, and there the order of calls is
 * the point.
 */
#include "quendix/netlib/http/http_head_parser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "quendix/netlib/http/http_request_record.h"

namespace zq {
namespace {

// The length comes from the string, so the parser sees exactly these bytes. The record is the
// caller's and is not reset here, which lets a test parse two heads into one record.
bool Parse(http::Request* r, const std::string& head) {
  return ParseHttpRequest(r, head.data(), head.size());
}

// Shows what a repeated name does: x=%41 is replaced by the later x=2 in the query, and x-dup: two
// replaces X-Dup: one in the headers. The target keeps the raw text, query included, while the
// path stops before the question mark.
TEST(ParseHttpRequest, FillsRecord) {
  http::Request r;
  ASSERT_TRUE(Parse(&r,
                    "GET /h.example/a/b.mp4?zqmod=2&x=%41&x=2 HTTP/1.1\r\n"
                    "Host: 127.0.0.1:20017\r\n"
                    "range: bytes=100-199\r\n"
                    "X-Dup: one\r\n"
                    "x-dup: two\r\n"
                    "\r\n"));
  EXPECT_EQ(r.scheme, "http");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/h.example/a/b.mp4?zqmod=2&x=%41&x=2");
  EXPECT_EQ(r.path, "/h.example/a/b.mp4");
  // The key is the path without its first character, here the slash.
  EXPECT_EQ(r.path_key, "h.example/a/b.mp4");
  EXPECT_EQ(r.query, (QueryMap{{"zqmod", "2"}, {"x", "2"}}));
  EXPECT_EQ(HeaderValue(r.headers, "HOST"), "127.0.0.1:20017");
  EXPECT_EQ(HeaderValue(r.headers, "X-DUP"), "two");
  // Four header lines leave three entries, because X-Dup and x-dup are the same key.
  EXPECT_EQ(r.headers.size(), 3u);
  EXPECT_TRUE(r.has_range);
  EXPECT_EQ(r.range_start, 100u);
  EXPECT_EQ(r.range_end, 199);
  EXPECT_TRUE(r.body.empty());
}

// An empty value must not glue its name onto the next header's name.
TEST(ParseHttpRequest, EmptyAndFoldedValues) {
  http::Request r;
  // X stays in the map with an empty value rather than being dropped. The line starting with a
  // blank continues A, and the line break and blank become one space, giving "a b".
  ASSERT_TRUE(Parse(&r, "GET / HTTP/1.1\r\nX:\r\nY: 1\r\nA: a\r\n b\r\n\r\n"));
  EXPECT_EQ(r.headers, (HeaderMap{{"A", "a b"}, {"X", ""}, {"Y", "1"}}));
}

TEST(ParseHttpRequest, Table) {
  struct Case {
    const char* name;
    std::string head;
    bool ok;
    std::string method, path, path_key;
    bool has_range;
    uint64_t start;
    int64_t end;
  };
  const Case cases[] = {
      {"no range", "HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n", true, "HEAD", "/x", "x",
       false, 0, -1},
      {"open range", "GET / HTTP/1.1\r\nRange: bytes=500-\r\n\r\n", true, "GET", "/",
       "", true, 500, -1},
      {"multi range keeps first", "GET /a HTTP/1.1\r\nRange: bytes=0-499,600-700\r\n\r\n",
       true, "GET", "/a", "a", true, 0, 499},
      {"bad range fills the rest", "POST /a?b HTTP/1.1\r\nRange: bytes=x-500\r\n\r\n",
       false, "POST", "/a", "a", true, 0, -1},
      {"body length announced", "POST /u HTTP/1.1\r\nContent-Length: 5\r\n\r\n", true,
       "POST", "/u", "u", false, 0, -1},
      {"websocket upgrade",
       "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
       true, "GET", "/ws", "ws", false, 0, -1},
      {"absolute target", "GET http://h/p?q=1 HTTP/1.1\r\n\r\n", true, "GET",
       "http://h/p", "ttp://h/p", false, 0, -1},
      {"http/1.0", "GET /old HTTP/1.0\r\n\r\n", true, "GET", "/old", "old", false, 0, -1},
      {"head without empty line", "GET / HTTP/1.1\r\nHost: h\r\n", false, "", "", "",
       false, 0, -1},
      {"not http", "hello world\r\n\r\n", false, "", "", "", false, 0, -1},
      {"bare LF in request line", "GET /a\nb HTTP/1.1\r\n\r\n", false, "", "", "",
       false, 0, -1},
      {"trailing garbage after head", "GET / HTTP/1.1\r\n\r\nGARBAGE\r\n", false, "",
       "", "", false, 0, -1},
      {"second pipelined request", "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n",
       false, "", "", "", false, 0, -1},
      {"head with its body", "POST /u HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", true,
       "POST", "/u", "u", false, 0, -1},
      {"bad content length", "GET / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", false, "",
       "", "", false, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each row, so values left by an earlier row cannot satisfy this one.
    http::Request r;
    EXPECT_EQ(Parse(&r, c.head), c.ok);
    // A refused row that still names a method is the bad range: the call returns false, yet
    // method, path and has_range are filled, with the range at 0 and -1. The other refused rows
    // promise nothing about the record.
    if (!c.ok && c.method.empty()) continue;
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.path_key, c.path_key);
    EXPECT_EQ(r.has_range, c.has_range);
    EXPECT_EQ(r.range_start, c.start);
    EXPECT_EQ(r.range_end, c.end);
  }
  // A null pointer with a length and a real pointer with length zero are both refused.
  http::Request r;
  EXPECT_FALSE(ParseHttpRequest(&r, nullptr, 10));
  EXPECT_FALSE(ParseHttpRequest(&r, "GET", 0));
}

// Heads up to the server's 1 MiB limit parse; http-parser alone stops at 80 KiB.
// Only an HTTP/1.1 client may get a chunked answer; the record says so
// whatever the previous request on it said.
TEST(ParseHttpRequest, TakesChunkedFromHttp11On) {
  const struct {
    const char* head;
    bool takes_chunked;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
  };
  // One record serves all rows, and the expected flag alternates true, false, true, false. A flag
  // that was only ever set, or only ever cleared, would fail on a following row.
  http::Request r;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    ASSERT_TRUE(Parse(&r, c.head));
    EXPECT_EQ(r.takes_chunked, c.takes_chunked);
  }
}

TEST(ParseHttpRequest, LargeHeadWithinServerLimit) {
  // 900 * 1024 is 921600 bytes, which with the short request line still fits in 1 MiB (1048576).
  // The second value, 1100 * 1024 or 1126400 bytes, is over the limit by itself.
  const std::string big(900 * 1024, 'c');
  http::Request r;
  ASSERT_TRUE(Parse(&r, "GET / HTTP/1.1\r\nCookie: " + big + "\r\n\r\n"));
  EXPECT_EQ(HeaderValue(r.headers, "cookie").size(), big.size());
  const std::string too_big(1100 * 1024, 'c');
  EXPECT_FALSE(Parse(&r, "GET / HTTP/1.1\r\nCookie: " + too_big + "\r\n\r\n"));
}

TEST(ParseRange, Table) {
  struct Case {
    const char* input;
    bool ok;
    int64_t start, end;
  };
  // Bounds are signed 64-bit: 9223372036854775807 parses and one more is refused. An end of -1
  // stands for an open range, so "bytes=0--1" has to fail or its end would read as open.
  // "bytes=-500" is refused here because it is a suffix, which ParseSuffixRange takes.
  const Case cases[] = {
      {"bytes=100-199", true, 100, 199},
      {"bytes=500-", true, 500, -1},
      {"bytes=0-499,600-700", true, 0, 499},
      {"bytes= 7 - 9", true, 7, 9},
      {"items=1-2", true, 1, 2},  // the unit is not checked
      {"5-10", true, 5, 10},
      {"bytes=-500", false, 0, 0},
      {"bytes", false, 0, 0},
      {"bytes=x-1", false, 0, 0},
      {"bytes=1-x", false, 0, 0},
      {"bytes=5", false, 0, 0},  // without "-" the whole value is the end text
      {"bytes=0--1", false, 0, 0},
      {"bytes=0--5", false, 0, 0},
      {"-1=5", false, 0, 0},
      {"bytes=9223372036854775807-9223372036854775807", true, INT64_MAX, INT64_MAX},
      {"bytes=9223372036854775808-", false, 0, 0},
      {"bytes=0-9223372036854775808", false, 0, 0},
      {"bytes=99999999999999999999999-1", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    int64_t start = 0, end = 0;
    ASSERT_EQ(ParseRange(c.input, &start, &end), c.ok);
    // After a refusal the table says nothing about start and end, so a caller should not read
    // them.
    if (!c.ok) continue;
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
  }
}

TEST(ParseSuffixRange, Table) {
  struct Case {
    const char* input;
    bool ok;
    uint64_t length;
  };
  // The length is unsigned 64-bit, so it reaches 18446744073709551615 and one more is refused.
  // Ranges with a start, such as "bytes=500-", fail here and pass ParseRange. Blanks are stricter
  // too: "bytes=- 5" fails, though ParseRange takes "bytes= 7 - 9".
  const Case cases[] = {
      {"bytes=-500", true, 500},
      {"bytes=-0", true, 0},  // parses; unsatisfiable, refused by the task
      {"bytes=-18446744073709551615", true, UINT64_MAX},
      {"bytes=-500,0-1", true, 500},  // the first range counts
      {"bytes=-18446744073709551616", false, 0},
      {"bytes=-", false, 0},
      {"bytes=--5", false, 0},
      {"bytes=- 5", false, 0},
      {"bytes=-x", false, 0},
      {"bytes=100-199", false, 0},
      {"bytes=500-", false, 0},
      {"-500", false, 0},  // no unit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // No row expects 7, so a call that returned true without writing the length would be caught,
    // even for "bytes=-0".
    uint64_t length = 7;
    ASSERT_EQ(ParseSuffixRange(c.input, &length), c.ok);
    if (c.ok) {
      EXPECT_EQ(length, c.length);
    }
  }
}

// A suffix range reaches the handler as such; a later plain range on the same
// record clears it.
TEST(ParseHttpRequest, SuffixRange) {
  http::Request r;
  ASSERT_TRUE(Parse(&r, "GET /a HTTP/1.1\r\nRange: bytes=-500\r\n\r\n"));
  EXPECT_TRUE(r.has_range);
  EXPECT_TRUE(r.range_is_suffix);
  EXPECT_EQ(r.range_suffix_length, 500u);
  // Start and end hold the same 0 and -1 as a request without a range. Code that reads only these
  // two would take the last 500 bytes for the whole file, so range_is_suffix has to be looked at
  // first.
  EXPECT_EQ(r.range_start, 0u);
  EXPECT_EQ(r.range_end, -1);
  ASSERT_TRUE(Parse(&r, "GET /a HTTP/1.1\r\nRange: bytes=5-9\r\n\r\n"));
  EXPECT_FALSE(r.range_is_suffix);
  EXPECT_EQ(r.range_start, 5u);
}

TEST(ParseContentRange, Table) {
  struct Case {
    const char* input;
    bool ok;
    uint64_t start, end, total;
  };
  const Case cases[] = {
      {"bytes 0-99/1000", true, 0, 99, 1000},
      {"bytes */1000", true, 0, UINT64_MAX, 1000},
      {"bytes 0-99/*", true, 0, 99, UINT64_MAX},
      {" BYTES  100-50/10", true, 100, 50, 10},  // order is not checked here
      {"bytes 0-18446744073709551615/18446744073709551615", true, 0, UINT64_MAX,
       UINT64_MAX},
      {"bytes */*", false, 0, 0, 0},
      {"bytes 0-99", false, 0, 0, 0},
      {"items 0-99/100", false, 0, 0, 0},
      {"bytes 0-99/x", false, 0, 0, 0},
      {"bytes 099/100", false, 0, 0, 0},
      {"bytes -5-10/100", false, 0, 0, 0},
      {"bytes 0--5/100", false, 0, 0, 0},
      {"bytes 0-5/-1", false, 0, 0, 0},
      {"bytes 0-18446744073709551616/100", false, 0, 0, 0},
      {"bytes 0-1/18446744073709551616", false, 0, 0, 0},
      {"bytes/1 0-1", false, 0, 0, 0},
      {"bytes0-1/2", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Starting at 1 makes an expected start of 0 prove that the parser wrote it.
    uint64_t start = 1, end = 1, total = 1;
    ASSERT_EQ(ParseContentRange(c.input, &start, &end, &total), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(total, c.total);
  }
}

TEST(ParseResponseHead, FillsStatusHeadersVersion) {
  const std::string head =
      "HTTP/1.0 206 Partial Content\r\n"
      "content-range: bytes 0-1/2\r\n"
      "Plain: a\r\n"
      "X: 1\r\n"
      "x: 2\r\n"
      "\r\n";
  uint32_t status = 0;
  // The parser merges into the map it is given: Keep is not in the head and survives, while X goes
  // from "old" to "1" and then to "2".
  HeaderMap headers{{"Keep", "me"}, {"X", "old"}};
  std::string version;
  ASSERT_TRUE(ParseResponseHead(head.data(), head.size(), &status, &headers, &version));
  EXPECT_EQ(status, 206u);
  EXPECT_EQ(version, "HTTP/1.0");
  EXPECT_EQ(HeaderValue(headers, "Content-Range"), "bytes 0-1/2");
  EXPECT_EQ(HeaderValue(headers, "keep"), "me");
  EXPECT_EQ(HeaderValue(headers, "X"), "2");
  EXPECT_EQ(HeaderValue(headers, "absent"), "");
  // The lookup just above must not have inserted an empty entry for the missing name.
  EXPECT_EQ(headers.count("absent"), 0u);

  // The version output is optional and may be null.
  EXPECT_TRUE(ParseResponseHead(head.data(), head.size(), &status, &headers, nullptr));
  EXPECT_FALSE(ParseResponseHead(nullptr, 3, &status, &headers, nullptr));
  EXPECT_FALSE(ParseResponseHead(head.data(), 0, &status, &headers, nullptr));
  // Without the closing empty line the head is incomplete and refused, as is a request line where
  // a status line belongs.
  const std::string partial = "HTTP/1.1 200 OK\r\nA: b\r\n";
  EXPECT_FALSE(ParseResponseHead(partial.data(), partial.size(), &status, &headers, nullptr));
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  EXPECT_FALSE(ParseResponseHead(request.data(), request.size(), &status, &headers, nullptr));
}

// A status is three digits from 100 to 599, and a field name holds no blank
// (a name spaced before its colon is another field, which a later reader
// would take for the one it names).
TEST(ParseResponseHead, RefusesStatusesOutsideHttpAndSpacedNames) {
  struct Case {
    const char* name;
    std::string head;
    bool ok;
    uint32_t status;
  };
  // 099 has three digits but lies below 100, so the value is checked as well as the digit count.
  // Blanks matter by position: "Content-Length : 5" is refused, while blanks after the colon and
  // at the line's end pass. Lines ended by a bare LF are accepted.
  const Case cases[] = {
      {"200", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", true, 200},
      {"no reason", "HTTP/1.1 204\r\n\r\n", true, 204},
      {"no reason, bare LF", "HTTP/1.1 204\n\n", true, 204},
      {"100", "HTTP/1.1 100 Continue\r\n\r\n", true, 100},
      {"599", "HTTP/1.1 599 Whatever\r\n\r\n", true, 599},
      {"099", "HTTP/1.1 099 Low\r\n\r\n", false, 0},
      {"two digits", "HTTP/1.1 20 OK\r\n\r\n", false, 0},
      {"one digit", "HTTP/1.1 2 OK\r\n\r\n", false, 0},
      {"600", "HTTP/1.1 600 High\r\n\r\n", false, 0},
      {"999", "HTTP/1.1 999 High\r\n\r\n", false, 0},
      {"000", "HTTP/1.1 000 Zero\r\n\r\n", false, 0},
      {"blank before a colon", "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\n", false, 0},
      {"tab before a colon", "HTTP/1.1 200 OK\r\nContent-Length\t: 5\r\n\r\n", false, 0},
      {"blank inside a name", "HTTP/1.1 200 OK\r\nX Y: 1\r\n\r\n", false, 0},
      {"blanks after the colon", "HTTP/1.1 200 OK\r\nContent-Length:  5 \r\n\r\n", true, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t status = 0;
    HeaderMap headers;
    EXPECT_EQ(ParseResponseHead(c.head.data(), c.head.size(), &status, &headers, nullptr), c.ok);
    if (c.ok) {
      EXPECT_EQ(status, c.status);
    }
  }
}

// Set-Cookie cannot be folded into a comma list (Expires holds a comma): an
// answer that sets several keeps every one, in order, apart; any other field
// repeated keeps its last value.
TEST(ParseResponseHead, KeepsEverySetCookieApart) {
  struct Case {
    const char* name;
    std::string fields;
    std::string want;  // Set-Cookie as kept
  };
  // Kept cookies are joined by LF, which no single header line can contain. Empty ones are
  // skipped, so no leading, trailing or doubled LF appears; AnswerHeadersAreSafe would refuse such
  // a value.
  const Case cases[] = {
      {"one", "Set-Cookie: a=1\r\n", "a=1"},
      {"two with Expires",
       "Set-Cookie: a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT\r\nSet-Cookie: b=2; Path=/\r\n",
       "a=1; Expires=Wed, 21 Oct 2037 07:28:00 GMT\nb=2; Path=/"},
      {"names in any case, other fields between",
       "set-cookie: a=1\r\nX: 1\r\nSET-COOKIE: b=2\r\nSet-Cookie: c=3\r\n", "a=1\nb=2\nc=3"},
      {"an empty one sets nothing", "Set-Cookie:\r\nSet-Cookie: a=1\r\nSet-Cookie: \r\n", "a=1"},
      {"bare LF lines", "Set-Cookie: a=1\nSet-Cookie: b=2\n", "a=1\nb=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixed X: 2 follows the row's own fields, so in the row that also sends X: 1 the later
    // value has to win while the cookies around it accumulate.
    const std::string head = "HTTP/1.1 200 OK\r\n" + c.fields + "X: 2\r\nContent-Length: 0\r\n\r\n";
    uint32_t status = 0;
    // What the map held before is replaced, not added to.
    HeaderMap headers{{"Set-Cookie", "old=1"}};
    ASSERT_TRUE(ParseResponseHead(head.data(), head.size(), &status, &headers, nullptr));
    EXPECT_EQ(HeaderValue(headers, "Set-Cookie"), c.want);
    EXPECT_EQ(HeaderValue(headers, "X"), "2");
  }
}

// Only Set-Cookie may hold several values apart in an answer's head, each
// one non-empty (an empty line would end the head); a request's fields and
// every other field keep the one-line rule.
TEST(HeaderMap, AnswerHeadersAreSafeTable) {
  struct Case {
    const char* name;
    HeaderMap headers;
    bool answer_ok;
    bool request_ok;
  };
  // The two-cookie row is the one where the checks differ: LF may separate values in an answer's
  // Set-Cookie, whatever the name's case, but not in a request. CR is refused everywhere. A colon
  // in a name would move the split, so that X:Y with value 1 would be read as field X holding "Y:
  // 1".
  const Case cases[] = {
      {"plain", {{"X", "1"}, {"Set-Cookie", "a=1"}}, true, true},
      {"two cookies", {{"set-cookie", "a=1\nb=2"}}, true, false},
      {"LF in another field", {{"X", "1\nY: 2"}}, false, false},
      {"CR in a cookie", {{"Set-Cookie", "a=1\r\nb=2"}}, false, false},
      {"empty line between", {{"Set-Cookie", "a=1\n\nb=2"}}, false, false},
      {"leading LF", {{"Set-Cookie", "\na=1"}}, false, false},
      {"trailing LF", {{"Set-Cookie", "a=1\n"}}, false, false},
      {"LF in the name", {{"Set-Cookie\nX", "a=1"}}, false, false},
      {"CR in the name", {{"X\rY", "1"}}, false, false},
      {"bare CR in a value", {{"X", "1\r2"}}, false, false},
      {"colon at a name's end", {{"X:", "1"}}, false, false},
      {"colon in a name", {{"X:Y", "1"}}, false, false},
      {"empty name", {{"", "1"}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnswerHeadersAreSafe(c.headers), c.answer_ok);
    EXPECT_EQ(HeadersAreSafe(c.headers), c.request_ok);
  }
}

// Writing through "a" changes the value stored under "A" and keeps the first spelling, hence
// "A=3". Ab sorts after A as the longer name, and before b because case is ignored.
TEST(HeaderMap, CaseInsensitiveOrder) {
  HeaderMap h;
  h["b"] = "1";
  h["A"] = "2";
  h["a"] = "3";
  h["Ab"] = "4";
  std::string order;
  for (const auto& kv : h) order += kv.first + "=" + kv.second + ";";
  EXPECT_EQ(order, "A=3;Ab=4;b=1;");
}

// A real client's request head, captured from a loopback socket, parses.
TEST(ParseHttpRequest, CurlRequestHead) {
  int listen_fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listen_fd, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname then
  // reads it back into the same struct. Listening starts before the client thread does, so the
  // connection can queue until accept.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listen_fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  // The -r 10-20 option produces the Range header checked below, and -m 5 bounds curl's run. The
  // test never answers, so curl ends with an error and its exit status is ignored.
  std::thread client([port] {
    const std::string cmd = "curl -s -m 5 -o /dev/null -r 10-20 -H 'X-Test: v' "
                            "'http://127.0.0.1:" + std::to_string(port) +
                            "/h.example/f.bin?zqmod=2&zqssl=1'";
    (void)std::system(cmd.c_str());
  });
  // Waiting with a timeout first keeps accept from blocking forever if no client connects.
  pollfd pfd{listen_fd, POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 5000), 1);
  int fd = accept(listen_fd, nullptr, nullptr);
  ASSERT_GE(fd, 0);
  std::string head;
  char buf[1024];
  // The head may come in several pieces. The search runs over all text so far, so an empty line
  // split between two reads is still found. A timeout, end of stream or read error leaves the loop
  // with a partial head, which the parse below refuses and prints.
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd rp{fd, POLLIN, 0};
    if (poll(&rp, 1, 5000) != 1) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  // Closing comes before the join: curl is still waiting for an answer, and the closed connection
  // ends it at once instead of after its five seconds.
  close(fd);
  close(listen_fd);
  client.join();

  http::Request r;
  ASSERT_TRUE(Parse(&r, head)) << head;
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/h.example/f.bin");
  EXPECT_EQ(r.query, (QueryMap{{"zqmod", "2"}, {"zqssl", "1"}}));
  EXPECT_EQ(HeaderValue(r.headers, "x-test"), "v");
  // The client adds the port to Host because it is not the default one for http.
  EXPECT_EQ(HeaderValue(r.headers, "host"), "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(r.has_range);
  EXPECT_EQ(r.range_start, 10u);
  EXPECT_EQ(r.range_end, 20);
}

}  // namespace
}  // namespace zq
