/*
 * Checks the chunked body decoder on its own, without a connection, and the choice of addresses
 * for a raced connect. Decode() plays the part of a caller that receives the wire in pieces: it
 * steps the decoder until no more data comes out and carries unread bytes over to the next piece.
 * The table tests use it to look at the final code, while two tests call DecodeChunkStep directly
 * to see what a single step reports. The address test is separate and needs no client object.
 */
#include <gtest/gtest.h>

#include <string>

#include "quendix/netlib/http/chunked_decoder.h"
#include "quendix/netlib/http/http_client.h"

namespace zq {
namespace {

struct Decoded {
  int code = kChunkNeedMore;  // last step's code
  std::string body;
  size_t left = 0;  // bytes kept for later
};

// Feeds `wire` in pieces of `piece` bytes, keeping undecoded tails as a
// caller does.
Decoded Decode(const std::string& wire, size_t piece) {
  // `piece` must be at least 1, or the offset would never advance. An empty wire runs no step and
  // leaves the code at kChunkNeedMore.
  Decoded out;
  ChunkedState st;
  std::string kept;
  for (size_t off = 0; off < wire.size(); off += piece) {
    kept += wire.substr(off, piece);
    size_t pos = 0;
    // One call can return data while more chunks wait in `kept`, so steps repeat until the code is
    // something other than kChunkData.
    for (;;) {
      ChunkStep s = DecodeChunkStep(&st, kept.data() + pos, kept.size() - pos);
      pos += s.consumed;
      out.code = s.code;
      if (s.code == kChunkData) {
        out.body.append(s.data, s.size);
        continue;
      }
      break;
    }
    // Only consumed bytes go; the tail stays in front of the next piece, while `st` remembers the
    // position within the chunk.
    kept.erase(0, pos);
    if (out.code != kChunkNeedMore) break;
  }
  out.left = kept.size();
  return out;
}

// The wire has 31 bytes, so pieces run from single bytes, which part each CR from its LF, to the
// whole wire at once. The extension after the 5 must not reach the body.
TEST(ChunkedDecoder, EverySplitGivesTheSameBody) {
  const std::string wire = "4\r\nWiki\r\n5;name=v\r\npedia\r\n0\r\n\r\n";
  for (size_t piece = 1; piece <= wire.size(); ++piece) {
    SCOPED_TRACE(piece);
    Decoded d = Decode(wire, piece);
    EXPECT_EQ(d.code, kChunkDone);
    EXPECT_EQ(d.body, "Wikipedia");
    EXPECT_EQ(d.left, 0u);
  }
}

TEST(ChunkedDecoder, StrictSizeLines) {
  struct Case {
    const char* name;
    std::string wire;
    int want;
  };
  // Sizes are hexadecimal: "A" announces ten bytes, and 100000001 is 4294967297, just past 2^32.
  // The endless line has no CRLF at all, so its error has to come from the length alone, and as
  // kChunkLineTooLong rather than kChunkTooLarge.
  const Case cases[] = {
      {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", kChunkDone},
      {"negative", "-1\r\nx\r\n", kChunkBadSize},
      {"0x prefix", "0x10\r\n", kChunkBadSize},
      {"leading blank", " 4\r\nWiki\r\n", kChunkBadSize},
      {"trailing blank", "4 \r\nWiki\r\n", kChunkBadSize},
      {"blanks before an extension", "4 \t;x=1\r\nWiki\r\n0\r\n\r\n", kChunkDone},
      {"blanks inside the size", "4 4;x=1\r\n", kChunkBadSize},
      {"empty line", "\r\nWiki\r\n", kChunkBadSize},
      {"not hex", "g\r\n", kChunkBadSize},
      {"over the cap", "100000001\r\n", kChunkTooLarge},
      {"would overflow 64 bits", "1000000000000000000000\r\n", kChunkTooLarge},
      {"endless size line", std::string(kMaxChunkLineBytes + 10, '1'), kChunkLineTooLong},
      {"data not followed by CRLF", "4\r\nWikiXY", kChunkBadTerminator},
      {"trailer field", "0\r\nX-T: 1\r\n\r\n", kChunkBadTerminator},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decode(c.wire, c.wire.size()).code, c.want);
  }
}

// The four data bytes are handed out first; the wrong terminator shows only in the next step,
// which starts at s.consumed.
TEST(ChunkedDecoder, BadTerminatorReportsBytes) {
  ChunkedState st;
  std::string wire = "4\r\nWikiXY";
  ChunkStep s = DecodeChunkStep(&st, wire.data(), wire.size());
  ASSERT_EQ(s.code, kChunkData);
  s = DecodeChunkStep(&st, wire.data() + s.consumed, wire.size() - s.consumed);
  EXPECT_EQ(s.code, kChunkBadTerminator);
  EXPECT_EQ(s.bad[0], 'X');
  EXPECT_EQ(s.bad[1], 'Y');
}

TEST(ChunkedDecoder, DoneLeavesExtraBytesUnconsumed) {
  ChunkedState st;
  std::string wire = "0\r\n\r\nGARBAGE";
  ChunkStep s = DecodeChunkStep(&st, wire.data(), wire.size());
  // "0\r\n" and the empty line make 5 bytes; the rest belongs to the caller.
  EXPECT_EQ(s.code, kChunkDone);
  EXPECT_EQ(s.consumed, 5u);
}

// The connect race never uses more than multi_ip_count addresses, prefers
// IPv6 and keeps at least multi_ip_count_v4 IPv4 ones.
TEST(SelectRaceIps, Table) {
  // The texts are mere labels, so the selection has to go by the second member.
  auto v4 = [](const char* s) { return DnsIPAddr{s, 0}; };
  auto v6 = [](const char* s) { return DnsIPAddr{s, 1}; };
  struct Case {
    const char* name;
    std::vector<DnsIPAddr> ips;
    size_t count, count_v4;
    std::vector<std::string> want;
  };
  // In the mixed row one of three places is held for IPv4, which leaves two for IPv6: 6a, 6b, then
  // 4a. Each family keeps its input order, and with one family only, it fills all places.
  const Case cases[] = {
      {"mixed", {v4("4a"), v6("6a"), v4("4b"), v6("6b"), v6("6c")}, 3, 1, {"6a", "6b", "4a"}},
      {"v4 only", {v4("4a"), v4("4b"), v4("4c"), v4("4d")}, 3, 1, {"4a", "4b", "4c"}},
      {"v6 only", {v6("6a"), v6("6b"), v6("6c"), v6("6d")}, 3, 1, {"6a", "6b", "6c"}},
      // The v4 floor above the total must not push past the total.
      {"v4 floor above total",
       {v4("4a"), v4("4b"), v4("4c"), v4("4d"), v6("6a"), v6("6b")}, 2, 3, {"4a", "4b"}},
      {"count 0", {v4("4a"), v6("6a")}, 0, 1, {}},
      {"fewer than asked", {v6("6a"), v4("4a")}, 5, 1, {"6a", "4a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DnsIPAddr> got = AsyncClient::SelectRaceIps(c.ips, c.count, c.count_v4);
    std::vector<std::string> texts;
    for (const auto& ip : got) texts.push_back(ip.ip);
    EXPECT_EQ(texts, c.want);
    EXPECT_LE(got.size(), c.count);
  }
}

}  // namespace
}  // namespace zq
