#include "quendix/netlib/http/response_framer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "quendix/netlib/http/http_response.h"

namespace zq {
namespace {

namespace rf = response_framer;

struct Framed {
  int code = rf::kNeedMore;  // kDone, kNeedMore (input ran out) or an error
  uint32_t status = 0;
  std::string body;
  int head_code = 0;  // ParseHead's result
  bool reusable = false;  // the body plan's, once a head was read
};

// Frames wire fed in pieces of `piece` bytes, as the client does: the head,
// then body steps over each piece with the kept tail in front.
Framed FrameAll(const std::string& wire, size_t piece, bool head_request = false) {
  Framed out;
  HttpResponse r;
  bool in_body = false;
  bool to_close = false;
  std::string kept;
  for (size_t off = 0; off < wire.size(); off += piece) {
    std::string in = kept + wire.substr(off, piece);
    kept.clear();
    size_t pos = 0;
    if (!in_body) {
      rf::Step s = rf::ReadHead(&r, in.data(), in.size());
      if (s.code == rf::kNeedMore) continue;
      if (s.code == rf::kBadHead) {
        out.head_code = kResponseHeadBad;
        out.code = s.code;
        return out;
      }
      if (s.code != rf::kHead) {
        out.code = s.code;
        return out;
      }
      out.status = r.status;
      rf::BodyPlan plan = rf::PlanBody(r, head_request);
      out.reusable = plan.reusable;
      // A coding not asked for is refused at the head, as the client does.
      if (plan.bad_coding) {
        out.code = rf::kBadHead;
        return out;
      }
      if (plan.no_body || (!r.chunked && !plan.to_close && r.content_length == 0)) {
        out.code = rf::kDone;
        return out;
      }
      to_close = plan.to_close;
      if (to_close) r.content_length = UINT64_MAX;
      in_body = true;
      pos = s.consumed;
    }
    for (;;) {
      rf::Step s = rf::NextBodyStep(&r, to_close, in.data() + pos, in.size() - pos);
      pos += s.consumed;
      if (s.code == rf::kBody) {
        out.body.append(s.data, s.size);
        continue;
      }
      if (s.code != rf::kNeedMore) {
        out.code = s.code;
        return out;
      }
      break;
    }
    kept = in.substr(pos);
  }
  return out;
}

std::string Chunked(const std::string& body, std::mt19937* rng) {
  std::string out;
  for (size_t off = 0; off < body.size();) {
    size_t n = std::min<size_t>(body.size() - off, 1 + (*rng)() % 700);
    char size_line[32];
    std::snprintf(size_line, sizeof(size_line), "%zx\r\n", n);
    out += size_line + body.substr(off, n) + "\r\n";
    off += n;
  }
  return out + "0\r\n\r\n";
}

// A body sent with Content-Length and with chunking frames back to itself
// whatever the read sizes.
TEST(ResponseFramer, RoundTripAtEverySplit) {
  std::mt19937 rng(20261213);
  std::string body;
  for (int i = 0; i < 3000; ++i) body.push_back(static_cast<char>(rng()));
  SCOPED_TRACE("seed 20261213");
  const std::string plain = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\n\r\n" + body;
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Chunked(body, &rng);
  for (const std::string* wire : {&plain, &chunked}) {
    for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, size_t{1000},
                         wire->size()}) {
      SCOPED_TRACE(piece);
      Framed f = FrameAll(*wire, piece);
      EXPECT_EQ(f.code, rf::kDone);
      EXPECT_EQ(f.status, 200u);
      EXPECT_TRUE(f.body == body) << f.body.size() << " of " << body.size();
    }
  }
}

TEST(ResponseFramer, Table) {
  struct Case {
    const char* name;
    std::string wire;
    bool head_request;
    int want_code;
    std::string want_body;
    bool whole_only = false;  // fed byte by byte the outcome differs (see below)
    int want_reusable = -1;   // 0 or 1: what the body plan says of the connection
  };
  const std::string big_head = "HTTP/1.1 200 OK\r\nX: " + std::string(rf::kMaxHeadBytes, 'x');
  const std::string k206Close = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-14/100\r\n\r\n";
  const std::string k206Chunked =
      "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-14/100\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, rf::kDone, "abc"},
      {"length short", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc", false, rf::kNeedMore,
       "abc"},
      // Byte by byte the body ends at the length and the extra byte is never
      // looked at.
      {"length extra", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nabc", false, rf::kExtraBody,
       "", true},
      {"empty length", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, rf::kDone, ""},
      {"HEAD ignores length", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", true, rf::kDone,
       ""},
      {"204 has no body", "HTTP/1.1 204 No Content\r\n\r\n", false, rf::kDone, ""},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 4\r\n\r\n", false,
       rf::kDone, ""},
      {"to close", "HTTP/1.1 200 OK\r\n\r\nuntil the end", false, rf::kNeedMore,
       "until the end"},
      // HTTP/1.0 frames its body as HTTP/1.1 does; only a body of unknown
      // size runs to the close.
      {"HTTP/1.0 with length ends at its length",
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nab", false, rf::kDone, "ab"},
      {"HTTP/1.0 with length refuses extra bytes",
       "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nabcd", false, rf::kExtraBody, "", true},
      {"HTTP/1.0 without length reads to close", "HTTP/1.0 200 OK\r\n\r\nabcd", false,
       rf::kNeedMore, "abcd"},
      {"HTTP/1.0 chunked", "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       false, rf::kDone, "ab"},
      // A 206 is sized by its range in every framing, and never yields a byte
      // past it or ends short of it.
      {"206 chunked", k206Chunked + "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", false, rf::kDone,
       "abcde"},
      {"206 chunked short", k206Chunked + "3\r\nabc\r\n0\r\n\r\n", false, rf::kShortBody,
       "abc"},
      {"206 chunked long", k206Chunked + "5\r\nabcde\r\n1\r\nf\r\n0\r\n\r\n", false,
       rf::kExtraBody, "abcde"},
      {"206 by the close ends at its range", k206Close + "abcde", false, rf::kDone, "abcde"},
      {"206 by the close, short", k206Close + "abc", false, rf::kNeedMore, "abc"},
      {"206 by the close, long", k206Close + "abcdef", false, rf::kExtraBody, "", true},
      {"HTTP/1.0 206 by the close",
       "HTTP/1.0 206 Partial Content\r\nContent-Range: bytes 10-14/100\r\n\r\nabcde", false,
       rf::kDone, "abcde"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       false, rf::kDone, "abc"},
      {"chunk extension", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;x=1\r\nab\r\n0\r\n\r\n",
       false, rf::kDone, "ab"},
      // Byte by byte the body ends before the stray byte comes.
      {"bytes after last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nX", false, rf::kBadChunk,
       "", true},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false,
       rf::kBadChunk, ""},
      {"bad chunk terminator",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\naXY", false, rf::kBadChunk, "a"},
      {"head too large", big_head, false, rf::kHeadTooLarge, "", true},
      // Interim answers come before the final one, any number of them, and
      // only the final one frames a body; 101 is final.
      {"100 and 103 before a 200",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>; "
       "rel=preload\r\nLink: </b.js>; rel=preload\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
       false, rf::kDone, "abc"},
      {"103 before a chunked 206",
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n" + k206Chunked +
           "5\r\nabcde\r\n0\r\n\r\n",
       false, rf::kDone, "abcde"},
      // ... and leaves HTTP: its connection never carries another request.
      {"101 is the final answer",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n", false, rf::kDone,
       "", false, 0},
      {"101 then a 200", "HTTP/1.1 101 Switching Protocols\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, rf::kDone, "", false, 0},
      {"100 then a 200 keeps the connection", "HTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", false, rf::kDone, "abc", false, 1},
      {"204 keeps the connection", "HTTP/1.1 204 No Content\r\n\r\n", false, rf::kDone, "",
       false, 1},
      // Statuses outside HTTP and spaced field names are bad heads.
      {"status 099", "HTTP/1.1 099 Low\r\nContent-Length: 3\r\n\r\nabc", false, rf::kBadHead,
       ""},
      {"status 20", "HTTP/1.1 20 OK\r\nContent-Length: 3\r\n\r\nabc", false, rf::kBadHead, ""},
      {"status 600", "HTTP/1.1 600 High\r\nContent-Length: 3\r\n\r\nabc", false, rf::kBadHead,
       ""},
      {"status 099 after an interim one",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 099 Low\r\n\r\n", false, rf::kBadHead, ""},
      {"spaced Content-Length", "HTTP/1.1 200 OK\r\nContent-Length : 3\r\n\r\nabc", false,
       rf::kBadHead, ""},
      {"bad head after an interim one", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 2x0 OK\r\n\r\n",
       false, rf::kBadHead, ""},
      // Lines may end in a bare LF; the blanks around a value are not part
      // of it.
      {"bare LF head", "HTTP/1.1 200 OK\nContent-Length: 3\n\nabc", false, rf::kDone, "abc"},
      {"bare LF empty line", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\nabc", false, rf::kDone,
       "abc"},
      {"bare LF chunked head",
       "HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\n3\r\nabc\r\n0\r\n\r\n", false,
       rf::kDone, "abc"},
      {"tabs around a length", "HTTP/1.1 200 OK\r\nContent-Length:\t3\t\r\n\r\nabc", false,
       rf::kDone, "abc"},
      // Chunked as the last coding frames the body; any other coding was
      // not asked for and its bytes are never handed out.
      {"chunked with a trailing blank",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked \r\n\r\n3\r\nabc\r\n0\r\n\r\n", false,
       rf::kDone, "abc"},
      {"gzip, chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       false, rf::kBadHead, ""},
      {"gzip to the close", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc", false,
       rf::kBadHead, ""},
      {"HEAD answer naming gzip, chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", true, rf::kDone, ""},
      // Chunk extensions and trailer fields are read and dropped.
      {"extension after blanks",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3 ;x=1\r\nabc\r\n0\r\n\r\n", false,
       rf::kDone, "abc"},
      {"trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"
       "X-Sum: 1\r\nX-Other: 2\r\n\r\n", false, rf::kDone, "abc"},
      {"trailers ended by a bare LF",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Sum: 1\n\n",
       false, rf::kDone, "abc"},
      {"206 chunked with trailers", k206Chunked + "5\r\nabcde\r\n0\r\nX-Sum: 1\r\n\r\n", false,
       rf::kDone, "abcde"},
      {"206 chunked short with trailers", k206Chunked + "3\r\nabc\r\n0\r\nX-Sum: 1\r\n\r\n",
       false, rf::kShortBody, "abc"},
      {"bytes after trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Sum: 1\r\n\r\nX", false,
       rf::kBadChunk, "", true},
      {"endless trailer line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Sum: " +
           std::string(kMaxChunkLineBytes + 10, 'x'),
       false, rf::kBadChunk, ""},
      // A chunk longer than its size line is a framing error after its
      // announced bytes.
      {"chunk longer than its size line",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n", false,
       rf::kBadChunk, "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, and one byte at a time (the last chunk's end and the head's
    // empty line straddle reads).
    for (size_t piece : {c.wire.size(), size_t{1}}) {
      if (piece == 1 && c.whole_only) continue;
      SCOPED_TRACE(piece);
      Framed f = FrameAll(c.wire, piece, c.head_request);
      EXPECT_EQ(f.code, c.want_code);
      EXPECT_EQ(f.body, c.want_body);
      if (c.want_reusable >= 0) {
        EXPECT_EQ(f.reusable, c.want_reusable == 1);
      }
    }
  }
}

// Which answers leave their connection for another request.
TEST(ResponseFramer, PlanBodyTable) {
  struct Case {
    const char* name;
    std::string head;
    bool head_request;
    bool no_body, to_close, reusable;
  };
  const Case cases[] = {
      {"1.1 length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", false, false, false, true},
      {"1.1 chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false, false,
       false, true},
      {"1.1 to close", "HTTP/1.1 200 OK\r\n\r\n", false, false, true, false},
      {"1.1 HEAD", "HTTP/1.1 200 OK\r\n\r\n", true, true, false, true},
      {"1.1 206 sized by its range", "HTTP/1.1 206 P\r\nContent-Range: bytes 0-4/9\r\n\r\n",
       false, false, false, false},
      {"1.1 206 chunked",
       "HTTP/1.1 206 P\r\nContent-Range: bytes 0-4/9\r\nTransfer-Encoding: chunked\r\n\r\n",
       false, false, false, true},
      {"1.0 length", "HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\n", false, false, false,
       false},
      {"1.0 to close", "HTTP/1.0 200 OK\r\n\r\n", false, false, true, false},
      {"1.0 204", "HTTP/1.0 204 No Content\r\n\r\n", false, true, false, false},
      {"1.1 204", "HTTP/1.1 204 No Content\r\n\r\n", false, true, false, true},
      // After a 101 the connection no longer speaks HTTP/1.1.
      {"1.1 101", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n", false, true,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r;
    r.head = c.head;
    ASSERT_EQ(r.ParseHead(), 0);
    const rf::BodyPlan plan = rf::PlanBody(r, c.head_request);
    EXPECT_EQ(plan.no_body, c.no_body);
    EXPECT_EQ(plan.to_close, c.to_close);
    EXPECT_EQ(plan.reusable, c.reusable);
  }
}

// Interim heads are read whole and dropped with their fields, however the
// input is cut; the final head is the only one left in the record.
TEST(ResponseFramer, ReadHeadDropsInterimAnswers) {
  const std::string interim =
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
      "HTTP/1.1 103 Early Hints\nLink: </b.css>\n\n";
  const std::string final_head = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n";
  const std::string wire = interim + final_head + "Z";
  for (size_t cut = 0; cut <= wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    HttpResponse r;
    rf::Step s = rf::ReadHead(&r, wire.data(), cut);
    size_t used = s.consumed;
    if (s.code == rf::kNeedMore) {
      ASSERT_EQ(used, cut);
      s = rf::ReadHead(&r, wire.data() + cut, wire.size() - cut);
      used = cut + s.consumed;
    }
    ASSERT_EQ(s.code, rf::kHead);
    EXPECT_EQ(used, wire.size() - 1);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.interim_count, 3u);
    EXPECT_EQ(r.head, final_head);
    EXPECT_EQ(r.headers.count("Link"), 0u);
    EXPECT_EQ(r.content_length, 1u);
  }
}

// The empty line that ends the head may straddle two reads; the first body
// byte is pointed at inside the second.
TEST(ResponseFramer, HeadEndStraddlesPieces) {
  HttpResponse r;
  const std::string a = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r";
  const std::string b = "\nZ";
  EXPECT_EQ(rf::FeedHead(&r, a.data(), a.size()).code, rf::kNeedMore);
  rf::Step s = rf::FeedHead(&r, b.data(), b.size());
  ASSERT_EQ(s.code, rf::kHead);
  EXPECT_EQ(s.consumed, 1u);
  EXPECT_EQ(r.head, a + "\n");
}

// A head read from a whole receive buffer keeps only its own bytes: an
// answer held by a stalled player must not hold the read it came in.
TEST(ResponseFramer, HeadKeepsOnlyItsOwnBytes) {
  const std::string final_head = "HTTP/1.1 200 OK\r\nContent-Length: 262144\r\n\r\n";
  const std::string body(256 << 10, 'b');
  struct Case {
    const char* name;
    std::string before;  // a first piece: part of the head, or interim answers
    std::string wire;    // the read that ends the head, with the body after it
  };
  const Case cases[] = {
      {"one read", "", final_head + body},
      {"after an interim answer", "", "HTTP/1.1 100 Continue\r\n\r\n" + final_head + body},
      {"straddling two reads", final_head.substr(0, 20), final_head.substr(20) + body},
      {"empty line straddling", final_head.substr(0, final_head.size() - 1),
       "\n" + body},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponse r;
    if (!c.before.empty()) {
      ASSERT_EQ(rf::ReadHead(&r, c.before.data(), c.before.size()).code, rf::kNeedMore);
    }
    rf::Step s = rf::ReadHead(&r, c.wire.data(), c.wire.size());
    ASSERT_EQ(s.code, rf::kHead);
    EXPECT_EQ(s.consumed, c.wire.size() - body.size());
    EXPECT_EQ(r.head, final_head);
    EXPECT_LT(r.head.capacity(), size_t{4096});
  }
}

}  // namespace
}  // namespace zq
