/*
 * Feeds small playlists to M3u8Parser and checks three things that must agree: the result code,
 * the lists of segments or playlists, and the rewritten text. Parse resolves each listed URI
 * against the playlist's URL and hands it to a callback, whose answer replaces the URI in the
 * text; most tests pass Local, which makes that visible. The last test calls the helpers for
 * segment keys and byte ranges directly.
 */
#include "quendix/src/core/base/m3u8_parser.h"

#include <string>

#include <gtest/gtest.h>

namespace zq {
namespace {

// Marks every URI so the tests can see which ones went through the rewrite.
std::string Local(hls::M3U8Type type, const std::string& uri) {
  // The number is the playlist type given to the callback, so comparing against this text checks
  // the type as well as the URI.
  return "L" + std::to_string(static_cast<int>(type)) + "<" + uri + ">";
}

TEST(M3u8Parser, ResultsAndStateLeftBehind) {
  struct Case {
    const char* name;
    std::string url;
    std::string text;
    int want;
  };
  // The wrapping row has offset 18446744073709551615, the largest 64-bit value, so adding size 2
  // would wrap round to 1. The row after it is one above that value and does not fit in 64 bits at
  // all.
  const Case cases[] = {
      {"byte-order mark", "http://h/a.m3u8", "\xEF\xBB\xBF#EXTM3U\n#EXTINF:1,\na.ts\n", -1},
      {"leading blank", "http://h/a.m3u8", " #EXTM3U\n#EXTINF:1,\na.ts\n", -1},
      {"no entries", "http://h/a.m3u8", "#EXTM3U\n#EXT-X-VERSION:3\n", -2},
      {"bad url", "not a url", "#EXTM3U\n#EXTINF:1,\na.ts\n", -3},
      {"map range without digits", "http://h/a.m3u8",
       "#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\",BYTERANGE=\"x\"\n#EXTINF:1,\na.ts\n", -4},
      {"byterange without digits", "http://h/a.m3u8",
       "#EXTM3U\n#EXTINF:1,\n#EXT-X-BYTERANGE:abc\na.ts\n", -5},
      {"signed byterange", "http://h/a.m3u8", "#EXTM3U\n#EXTINF:1,\n#EXT-X-BYTERANGE:-5@0\na.ts\n",
       -5},
      {"wrapping byterange", "http://h/a.m3u8",
       "#EXTM3U\n#EXTINF:1,\n#EXT-X-BYTERANGE:2@18446744073709551615\na.ts\n", -5},
      {"byterange beyond 64 bits", "http://h/a.m3u8",
       "#EXTM3U\n#EXTINF:1,\n#EXT-X-BYTERANGE:18446744073709551616\na.ts\n", -5},
      {"media", "http://h/a.m3u8", "#EXTM3U\n#EXTINF:1,\na.ts\n", 0},
  };
  for (const Case& c : cases) {
    M3u8Parser p;
    // A good parse comes first so that there is old state to keep: without it, an untouched
    // segment list could not be told from an emptied one.
    ASSERT_EQ(0, p.Parse("http://h/old.m3u8", "#EXTM3U\n#EXTINF:1,\nold.ts\n", Local));
    EXPECT_EQ(c.want, p.Parse(c.url, c.text, Local)) << c.name;
    // For the range errors -4 and -5 only the result code is pinned, not what is left in the
    // lists.
    if (c.want == -1 || c.want == -2 || c.want == -3) {
      // The lists of the previous parse stay.
      ASSERT_EQ(1u, p.segments_.size()) << c.name;
      EXPECT_EQ("http://h/old.ts", p.segments_[0].uri) << c.name;
    }
  }
}

// What a playlist expands to is bounded, not only its own size: short URI
// lines could otherwise ask for megabytes of local URLs.
TEST(M3u8Parser, RefusesPlaylistsThatExpandBeyondTheLimits) {
  // `head` is written once and its tag decides whether the bare lines s0, s1, ... count as
  // segments or as variant streams; the later lines need no tag of their own. Each line is one
  // entry, so `n` compares directly with kMaxEntries.
  auto uris = [](size_t n, const std::string& head) {
    std::string text = "#EXTM3U\n" + head;
    for (size_t i = 0; i < n; ++i) text += "s" + std::to_string(i) + "\n";
    return text;
  };
  // Makes the output large while the input stays small. Dividing kMaxRewriteBytes by this length
  // and adding one gives the fewest lines whose rewritten URIs alone pass the limit: with a limit
  // of 10000, 10000 / 4096 + 1 is 3 lines, or 12288 bytes. That line count has to stay within
  // kMaxEntries for the row to test the size limit.
  const std::string long_local(4096, 'x');
  struct Case {
    const char* name;
    std::string text;
    M3u8Parser::Rewrite rewrite;
    int want;
  };
  const Case cases[] = {
      {"segments at the limit", uris(M3u8Parser::kMaxEntries, "#EXTINF:1,\n"), Local, 0},
      {"one segment more", uris(M3u8Parser::kMaxEntries + 1, "#EXTINF:1,\n"), Local,
       M3u8Parser::kTooManyEntries},
      {"variant streams", uris(M3u8Parser::kMaxEntries + 1, "#EXT-X-STREAM-INF:B=1\n"), Local,
       M3u8Parser::kTooManyEntries},
      {"rewritten text too large",
       uris(M3u8Parser::kMaxRewriteBytes / long_local.size() + 1, "#EXTINF:1,\n"),
       [&](hls::M3U8Type, const std::string&) { return long_local; }, M3u8Parser::kRewriteTooLarge},
  };
  for (const Case& c : cases) {
    M3u8Parser p;
    EXPECT_EQ(c.want, p.Parse("http://h/a.m3u8", c.text, c.rewrite)) << c.name;
    if (c.want != 0) {
      // Nothing of a refused playlist is kept.
      EXPECT_TRUE(p.segments_.empty() && p.playlists_.empty() && p.rewrite_file_.empty()) << c.name;
      // Clearing a vector keeps its memory, so a capacity of zero shows that the storage itself
      // was given back.
      EXPECT_EQ(0u, p.segments_.capacity() + p.playlists_.capacity()) << c.name;
      // A string may hold a small buffer inside itself even when empty, so this asks for a small
      // capacity rather than zero.
      EXPECT_GT(64u, p.rewrite_file_.capacity()) << c.name;
    }
  }
}

TEST(M3u8Parser, ResolvesAgainstThePlaylistUrl) {
  struct Case {
    const char* name;
    std::string url;
    std::string line;
    std::string want;
  };
  // From /a/b/list.m3u8, "c/d.ts" replaces the last path part and gives /a/b/c/d.ts, while "/e.ts"
  // starts again at the host. The playlist's query is dropped in both. A line with only a query
  // keeps the whole path, so "?q=1" on /a/b.m3u8?t=9 gives /a/b.m3u8?q=1. An explicit 443 on https
  // disappears, other ports stay.
  const Case cases[] = {
      {"relative", "http://h:8080/a/b/list.m3u8?q=1", "c/d.ts", "http://h:8080/a/b/c/d.ts"},
      {"root", "http://h:8080/a/b/list.m3u8?q=1", "/e.ts", "http://h:8080/e.ts"},
      {"https default port", "https://h:443/a/list.m3u8", "s.ts", "https://h/a/s.ts"},
      {"http default port", "http://h/a/list.m3u8", "s.ts", "http://h/a/s.ts"},
      {"https other port", "https://h:8443/list.m3u8", "s.ts", "https://h:8443/s.ts"},
      {"absolute", "http://h/a/list.m3u8", "https://cdn/x.ts?t=1", "https://cdn/x.ts?t=1"},
      {"http without :// is a file name", "http://h/a/list.m3u8", "httpseg1.ts",
       "http://h/a/httpseg1.ts"},
      {"dot segments removed", "http://h/a/list.m3u8", "../x.ts", "http://h/x.ts"},
      {"dot segments stop at the root", "http://h/a/list.m3u8", "../../../x.ts", "http://h/x.ts"},
      {"dot segments of an absolute line", "http://h/a/list.m3u8", "http://g/b/./../x.ts",
       "http://g/x.ts"},
      {"colon in a file name", "http://h/a/list.m3u8", "a:b.ts", "http://h/a/a:b.ts"},
      {"scheme-relative line", "https://h/a/list.m3u8", "//g/x.ts", "https://g/x.ts"},
      {"IPv6 relative", "http://[::1]:8080/hls/sub/p.m3u8", "s1.ts", "http://[::1]:8080/hls/sub/s1.ts"},
      {"IPv6 root", "http://[::1]:8080/hls/sub/p.m3u8", "/hls/seg/s1.ts",
       "http://[::1]:8080/hls/seg/s1.ts"},
      {"IPv6 dot segments", "http://[::1]:8080/hls/sub/p.m3u8", "../s1.ts", "http://[::1]:8080/hls/s1.ts"},
      {"IPv6 default port", "https://[2001:db8::2]:443/p.m3u8", "s1.ts", "https://[2001:db8::2]/s1.ts"},
      {"IPv6 absolute", "http://h/p.m3u8", "http://[::1]:81/s1.ts", "http://[::1]:81/s1.ts"},
      {"only a query", "http://h/a/b.m3u8", "?q=1", "http://h/a/b.m3u8?q=1"},
      {"only a query replaces the playlist's", "http://h/a/b.m3u8?t=9", "?q=1",
       "http://h/a/b.m3u8?q=1"},
      {"a name takes its own query", "http://h/a/b.m3u8?t=9", "s.ts", "http://h/a/s.ts"},
      {"user information dropped", "http://u:pw@h/a/list.m3u8", "s.ts", "http://h/a/s.ts"},
      {"user information dropped from a query line", "http://u@h:81/a/b.m3u8", "?q=1",
       "http://h:81/a/b.m3u8?q=1"},
  };
  for (const Case& c : cases) {
    M3u8Parser p;
    // CRLF line ends and a blank line go in; the expected text further down has plain LF and no
    // blank line.
    ASSERT_EQ(0, p.Parse(c.url, "#EXTM3U\r\n#EXTINF:1,\r\n\r\n" + c.line + "\r\n", Local)) << c.name;
    ASSERT_EQ(1u, p.segments_.size()) << c.name;
    EXPECT_EQ(c.want, p.segments_[0].uri) << c.name;
    EXPECT_EQ(Local(hls::kMediaPlaylist, c.want), p.segments_[0].local_uri) << c.name;
    EXPECT_EQ("#EXTM3U\n#EXTINF:1,\n" + Local(hls::kMediaPlaylist, c.want) + "\n",
              p.rewrite_file_)
        << c.name;
  }
}

TEST(M3u8Parser, MediaPlaylistWithoutRanges) {
  M3u8Parser p;
  const std::string text =
      "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n"
      "#EXTINF:1,\nseg0.ts?x=1\n#EXT-X-DISCONTINUITY\n#EXTINF:1,\nseg1.ts\n#EXT-X-ENDLIST\n";
  ASSERT_EQ(0, p.Parse("http://h/v/list.m3u8", text, Local));
  EXPECT_FALSE(p.is_range_byte_);
  EXPECT_EQ(hls::kMediaPlaylist, p.type_);
  ASSERT_EQ(2u, p.segments_.size());
  // The key is the resolved URI without scheme and query, so "?x=1" is gone.
  EXPECT_EQ("h/v/seg0.ts", p.segments_[0].key);
  for (const M3u8Segment& s : p.segments_) {
    EXPECT_EQ(0u, s.range_size);
    EXPECT_EQ(0u, s.range_offset);
    // Without a byte range the size is 0 and the end is the largest value, which stands for an
    // open end rather than a position.
    EXPECT_EQ(UINT64_MAX, s.range_end);
  }
  // The key's URI is not rewritten.
  EXPECT_NE(std::string::npos, p.rewrite_file_.find("#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n"));
  EXPECT_NE(std::string::npos, p.rewrite_file_.find("#EXT-X-DISCONTINUITY\n"));
}

// A range without an offset starts where the one before it ended. The map's 720@0 covers 0 to 719,
// so 1000 covers 720 to 1719 and 500 covers 1720 to 2219; 300@5000 sets its own start and ends at
// 5299. The map is stored as a segment too, which makes four entries from three EXTINF lines.
TEST(M3u8Parser, ByteRangesFollowEachOther) {
  M3u8Parser p;
  const std::string text =
      "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@0\"\n"
      "#EXTINF:1,\n#EXT-X-BYTERANGE:1000\nall.mp4\n"
      "#EXTINF:1,\n#EXT-X-BYTERANGE:500\nall.mp4\n"
      "#EXTINF:1,\n#EXT-X-BYTERANGE: 300@5000\nall.mp4\n";
  ASSERT_EQ(0, p.Parse("http://h/v/list.m3u8", text, Local));
  EXPECT_TRUE(p.is_range_byte_);
  ASSERT_EQ(4u, p.segments_.size());
  // Columns are size, offset and end, the end being the last byte of the range, not the one after
  // it.
  const uint64_t want[4][3] = {{720, 0, 719}, {1000, 720, 1719}, {500, 1720, 2219}, {300, 5000, 5299}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(want[i][0], p.segments_[i].range_size) << i;
    EXPECT_EQ(want[i][1], p.segments_[i].range_offset) << i;
    EXPECT_EQ(want[i][2], p.segments_[i].range_end) << i;
  }
  // "#EXTM3U" and its newline take 8 characters, so the second line starts at index 8; the length
  // reaches through the next newline.
  EXPECT_EQ("#EXT-X-MAP:URI=\"" + Local(hls::kMediaPlaylist, "http://h/v/init.mp4") +
                "\",BYTERANGE=\"720@0\"\n",
            p.rewrite_file_.substr(8, p.rewrite_file_.find('\n', 8) - 8 + 1));
}

TEST(M3u8Parser, MasterPlaylistStreamsAndMedia) {
  M3u8Parser p;
  const std::string text =
      "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",,NAME=\"en\",URI=\"audio/en.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=SUBTITLES,,GROUP-ID=\"s\"\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000,AUDIO=\"a\"\nlow/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=2000000\nhigh/index.m3u8\n";
  ASSERT_EQ(0, p.Parse("https://h/m/master.m3u8", text, Local));
  EXPECT_EQ(hls::kMasterPlaylist, p.type_);
  EXPECT_TRUE(p.segments_.empty());
  // Two streams and the audio line, which has a URI, make three entries in the order of the text;
  // the subtitles line adds none.
  ASSERT_EQ(3u, p.playlists_.size());
  EXPECT_EQ("https://h/m/audio/en.m3u8", p.playlists_[0].uri);
  EXPECT_EQ("https://h/m/low/index.m3u8", p.playlists_[1].uri);
  EXPECT_EQ("https://h/m/high/index.m3u8", p.playlists_[2].uri);
  EXPECT_EQ(Local(hls::kMasterPlaylist, "https://h/m/low/index.m3u8"), p.playlists_[1].local_uri);
  // Empty items dropped, a media line without a URI only emitted.
  EXPECT_NE(std::string::npos, p.rewrite_file_.find("#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"s\"\n"));
}

// One EXTINF is enough to make the type media, and the variant's URI then lands among the segments
// as well, hence two of them.
TEST(M3u8Parser, MasterWithExtinfIsMedia) {
  M3u8Parser p;
  ASSERT_EQ(0, p.Parse("http://h/m.m3u8",
                       "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n#EXTINF:1,\ns.ts\n", Local));
  EXPECT_EQ(hls::kMediaPlaylist, p.type_);
  EXPECT_EQ(2u, p.segments_.size());
}

// An empty answer from the callback means refusal. The text then keeps "rel/a.ts" as the playlist
// had it, but the segment is still listed with its full URL.
TEST(M3u8Parser, RefusedRewriteKeepsTheUriAsWritten) {
  M3u8Parser p;
  auto refuse_ts = [](hls::M3U8Type, const std::string& uri) {
    return uri.find(".ts") != std::string::npos ? std::string() : "local";
  };
  ASSERT_EQ(0, p.Parse("http://h/v/l.m3u8",
                       "#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\"\n#EXTINF:1,\nrel/a.ts\n", refuse_ts));
  EXPECT_EQ("#EXTM3U\n#EXT-X-MAP:URI=\"local\"\n#EXTINF:1,\nrel/a.ts\n", p.rewrite_file_);
  ASSERT_EQ(2u, p.segments_.size());
  EXPECT_EQ("http://h/v/rel/a.ts", p.segments_[1].uri);
}

// The original is changed after the copy is taken: a 99 or an empty text showing up in `copy`
// would mean the two share storage.
TEST(M3u8Parser, CopyIsIndependent) {
  M3u8Parser p;
  p.url_ = "http://h/l.m3u8";
  p.fid_ = "h/l.m3u8";
  ASSERT_EQ(0, p.Parse(p.url_, "#EXTM3U\n#EXTINF:1,\na.ts\n", Local));
  M3u8Parser copy = p;
  p.segments_[0].range_size = 99;
  p.rewrite_file_.clear();
  EXPECT_EQ(0u, copy.segments_[0].range_size);
  EXPECT_EQ("h/l.m3u8", copy.fid_);
  EXPECT_FALSE(copy.rewrite_file_.empty());
}

TEST(M3u8Parser, SegmentKeyAndByteRange) {
  // The key stops at the first '?', so a second one inside the query makes no difference.
  EXPECT_EQ("h/a/b.ts", GetSegmentKey("https://h/a/b.ts?x=1?y"));
  EXPECT_EQ("h/a", GetSegmentKey("http://h/a"));
  // The player drops the fragment from its request, so the key stops there.
  EXPECT_EQ("h/a/b.m4s", GetSegmentKey("http://h/a/b.m4s#t=1?x"));
  struct Case {
    const char* value;
    bool ok;
    uint64_t size, offset, next;
  };
  // Without '@' the offset comes from the incoming `next`, here 7, so "100" gives offset 7 and a
  // new next of 107. Blanks before a number are skipped and text after it is ignored: "  5@ 10x"
  // is 5 bytes at 10, next 15. A sign or a missing size fails. Size 0 at the largest offset passes
  // because the sum does not wrap.
  const Case cases[] = {
      {"100", true, 100, 7, 107},        {"100@0", true, 100, 0, 100},
      {"  5@ 10x", true, 5, 10, 15},     {"+5", false, 0, 0, 0},
      {"5@-1", false, 0, 0, 0},          {"", false, 0, 0, 0},
      {"@5", false, 0, 0, 0},            {"0@18446744073709551615", true, 0, UINT64_MAX, UINT64_MAX},
  };
  for (const Case& c : cases) {
    // Size and offset start at 1 so that an expected 0 proves the call wrote it.
    uint64_t next = 7, size = 1, offset = 1;
    EXPECT_EQ(c.ok, ParseByteRange(c.value, next, size, offset)) << c.value;
    if (!c.ok) continue;
    EXPECT_EQ(c.size, size) << c.value;
    EXPECT_EQ(c.offset, offset) << c.value;
    EXPECT_EQ(c.next, next) << c.value;
  }
}

}  // namespace
}  // namespace zq
