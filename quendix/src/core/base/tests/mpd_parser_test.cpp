/*
 * Checks the manifest parser from three sides: the result code of a parse, the values it stores
 * and prints, and the mapping of request paths to byte ranges. Small string builders nest into a
 * complete manifest, which is placed in the parser's text field before Parse runs with a rewriting
 * callback. The range and continuity tests skip parsing and fill the representation and range
 * vectors by hand, so the two vectors must agree on the file layout. Most tests walk a table of
 * cases and print the case's name or input on failure.
 */
#include "quendix/src/core/base/mpd_parser.h"

#include <string>

#include <gtest/gtest.h>

namespace zq {
namespace {

// Stands in for the caller's URL rewriter. The fixed "L/" makes rewritten values easy to find in
// the printed output, and returning true lets the parse go on.
bool Prefix(const std::string& value, std::string& replacement) {
  replacement = "L/" + value;
  return true;
}

// The template goes in as a sibling ahead of the representations, the level at which Parse accepts
// it. A template found only inside a Representation gives code 7.
std::string Set(const std::string& mime, const std::string& tmpl, const std::string& reps) {
  return "<AdaptationSet mimeType=\"" + mime + "\">" + tmpl + reps + "</AdaptationSet>";
}
// attrs lands inside the start tag and inner between the tags, so a duration goes in the first and
// a SegmentTimeline in the second. Cases that need initialization, media or startNumber missing
// must spell out their own element, since this one sets all three.
std::string Tmpl(const std::string& attrs, const std::string& inner = "") {
  return "<SegmentTemplate initialization=\"$RepresentationID$/init.mp4\" "
         "media=\"$RepresentationID$/seg-$Number$.m4s\" startNumber=\"1\" " + attrs + ">" + inner +
         "</SegmentTemplate>";
}
std::string Mpd(const std::string& duration, const std::string& sets) {
  return "<?xml version=\"1.0\"?>\n<MPD mediaPresentationDuration=\"" + duration +
         "\"><Period>" + sets + "</Period></MPD>";
}
const char kRep1[] = "<Representation id=\"video1\"/>";

// With no out given, the printed manifest goes to a local string. Otherwise Parse writes straight
// into the caller's string, which lets a test see whether a failed parse touched it.
int ParseText(const std::string& text, MPDParser* p, std::string* out = nullptr) {
  std::string sink;
  p->mpd_text_ = text;
  return p->Parse(Prefix, out ? *out : sink);
}

TEST(MPDParser, ParseCodes) {
  struct Case {
    const char* name;
    std::string text;
    int want;
  };
  const std::string ok_tmpl = Tmpl("duration=\"2000\"");
  // Gives each representation its own id, v0, v1 and so on, so that the limit cases differ in
  // count alone.
  auto reps = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "<Representation id=\"v" + std::to_string(i) + "\"/>";
    return out;
  };
  // Nested elements print indented by their depth: a few hundred KiB of
  // them print as more than the rewrite limit.
  std::string deep;
  // 600 chains of 90 levels at 7 bytes per pair of tags make 378,000 bytes of input. The growth
  // past the limit comes from indentation when printing, so the depth matters as much as the size.
  for (int chain = 0; chain < 600; ++chain) {
    for (int d = 0; d < 90; ++d) deep += "<e>";
    for (int d = 0; d < 90; ++d) deep += "</e>";
  }
  // Apart from the limit and success rows, each row breaks one thing in a manifest. Several faults
  // share a code: 1 covers bad XML, a wrong root and a missing duration, while 8 covers every way
  // of failing to get a segment count. In the int32 row, 596 hours is 2,145,600,000 ms, which
  // still fits, but segments of one microsecond would number about 2.1 million million.
  const Case cases[] = {
      {"representations at the limit", Mpd("PT1S", Set("video/mp4", ok_tmpl, reps(MPDParser::kMaxRepresentations))), 0},
      {"one representation more", Mpd("PT1S", Set("video/mp4", ok_tmpl, reps(MPDParser::kMaxRepresentations + 1))),
       MPDParser::kTooManyRepresentations},
      {"printed beyond the rewrite limit", Mpd("PT1S", Set("video/mp4", ok_tmpl, kRep1) + deep),
       MPDParser::kRewriteTooLarge},
      {"not xml", "hello", 1},
      {"root not MPD", "<X/>", 1},
      {"no duration", "<MPD type=\"dynamic\"><Period/></MPD>", 1},
      {"no period", "<MPD mediaPresentationDuration=\"PT1S\"/>", 2},
      {"no adaptation set", Mpd("PT1S", ""), 3},
      {"no mime type", Mpd("PT1S", "<AdaptationSet>" + ok_tmpl + kRep1 + "</AdaptationSet>"), 6},
      {"no representation", Mpd("PT1S", Set("video/mp4", ok_tmpl, "")), 4},
      {"template only inside representation",
       Mpd("PT1S", Set("video/mp4", "", "<Representation id=\"v\">" + ok_tmpl + "</Representation>")),
       7},
      {"no duration no timeline", Mpd("PT1S", Set("video/mp4", Tmpl(""), kRep1)), 8},
      {"timeline r 0", Mpd("PT1S", Set("video/mp4",
                                       Tmpl("", "<SegmentTimeline><S d=\"1\" r=\"0\"/></SegmentTimeline>"),
                                       kRep1)),
       8},
      {"timeline r -1", Mpd("PT1S", Set("video/mp4",
                                        Tmpl("", "<SegmentTimeline><S d=\"1\" r=\"-1\"/></SegmentTimeline>"),
                                        kRep1)),
       8},
      {"timeline S without d",
       Mpd("PT1S", Set("video/mp4", Tmpl("", "<SegmentTimeline><S t=\"0\"/></SegmentTimeline>"), kRep1)), 8},
      {"count beyond int32", Mpd("PT596H", Set("video/mp4", Tmpl("duration=\"1\" timescale=\"1000000\""), kRep1)),
       8},
      {"no initialization",
       Mpd("PT1S", Set("video/mp4", "<SegmentTemplate media=\"m\" startNumber=\"1\" duration=\"1000\"/>", kRep1)), 9},
      {"no media",
       Mpd("PT1S", Set("video/mp4", "<SegmentTemplate initialization=\"i\" startNumber=\"1\" duration=\"1000\"/>",
                       kRep1)),
       10},
      {"no start number",
       Mpd("PT1S", Set("video/mp4", "<SegmentTemplate initialization=\"i\" media=\"m\" duration=\"1000\"/>", kRep1)),
       11},
      {"bad start number",
       Mpd("PT1S", Set("video/mp4",
                       "<SegmentTemplate initialization=\"i\" media=\"m\" startNumber=\"x\" duration=\"1000\"/>",
                       kRep1)),
       100},
      {"duration beyond int", Mpd("PT99999999999S", Set("video/mp4", ok_tmpl, kRep1)), 100},
      {"base url", Mpd("PT1S", Set("video/mp4", ok_tmpl, "<Representation id=\"v\"><BaseURL>x/</BaseURL></Representation>")),
       13},
      {"no id", Mpd("PT1S", Set("video/mp4", ok_tmpl, "<Representation/>")), 5},
      {"ok", Mpd("PT1S", Set("video/mp4", ok_tmpl, kRep1)), 0},
  };
  for (const Case& c : cases) {
    MPDParser p;
    // A marker value rather than an empty string, so that a failed parse that clears the output is
    // caught too.
    std::string out = "untouched";
    EXPECT_EQ(c.want, ParseText(c.text, &p, &out)) << c.name;
    if (c.want != 0) {
      EXPECT_EQ("untouched", out) << c.name;
    }
  }
}

TEST(MPDParser, SegmentCounts) {
  struct Case {
    const char* name;
    std::string duration;
    std::string tmpl;
    int32_t want;
  };
  // Counts round up: 10.5 s over 2 s segments is 5.25, hence 6. Without a timescale the duration
  // is read in milliseconds. A timeline counts its S entries instead, each standing for 1 + r
  // segments: 1 + 5 + 1 = 7, whatever the presentation duration says.
  const Case cases[] = {
      {"template duration in ms", "PT10.5S", Tmpl("duration=\"2000\""), 6},
      {"template with timescale", "PT10.5S", Tmpl("duration=\"2000000\" timescale=\"1000000\""), 6},
      {"timescale 90000", "PT4S", Tmpl("duration=\"90000\" timescale=\"90000\""), 4},
      {"timeline with r", "PT1S",
       Tmpl("", "<SegmentTimeline><S t=\"0\" d=\"1\"/><S d=\"1\" r=\"4\"/><S d=\"2\"/></SegmentTimeline>"), 7},
  };
  for (const Case& c : cases) {
    MPDParser p;
    // ASSERT leaves the test at once, so the element access below cannot run on an empty vector.
    ASSERT_EQ(0, ParseText(Mpd(c.duration, Set("video/mp4", c.tmpl, kRep1)), &p)) << c.name;
    ASSERT_EQ(1u, p.representations_.size()) << c.name;
    EXPECT_EQ(c.want, p.representations_[0].split_count) << c.name;
  }
}

TEST(MPDParser, Durations) {
  struct Case {
    const char* text;
    uint32_t want;
  };
  // Results are in milliseconds: 3,600,000 + 120,000 + 3,500 = 3,723,500 for the first row. Digits
  // past the third decimal are cut, not rounded. Days, unknown units and trailing characters give
  // 0, and a repeated hour field does not add up.
  const Case cases[] = {
      {"PT1H2M3.5S", 3723500}, {"PT634.566S", 634566}, {"PT2M", 120000}, {"P1DT2H", 0},
      {"PT1.23456S", 1234},    {"PT5S", 5000},         {"", 0},          {"PT5S1", 0},
      {"PT5X", 0},             {"PTS", 0},             {"xyz", 0},       {"PT1H1H", 3600000},
  };
  for (const Case& c : cases) EXPECT_EQ(c.want, MPDParser::ParseDuration(c.text)) << c.text;
}

TEST(MPDParser, RewritesTemplatesAndPrints) {
  MPDParser p;
  std::string out;
  const std::string text = Mpd("PT10S", Set("video/mp4", Tmpl("duration=\"2000\""),
                                           "<Representation id=\"video1\"/><Representation id=\"video2\"/>") +
                                           Set("audio/mp4", Tmpl("duration=\"1000\""), "<Representation id=\"audio1\"/>"));
  ASSERT_EQ(0, ParseText(text, &p, &out));
  EXPECT_NE(std::string::npos, out.find("initialization=\"L/$RepresentationID$/init.mp4\""));
  EXPECT_NE(std::string::npos, out.find("media=\"L/$RepresentationID$/seg-$Number$.m4s\""));
  ASSERT_EQ(3u, p.representations_.size());
  EXPECT_EQ(1u, p.representations_[1].media_type);
  // The index runs on across adaptation sets: the audio entry gets 2, not 0.
  EXPECT_EQ(1, p.representations_[1].index);
  EXPECT_EQ(2u, p.representations_[2].media_type);
  EXPECT_EQ(2, p.representations_[2].index);
  // The stored template keeps its original value; the "L/" prefix appears only in the printed
  // manifest.
  EXPECT_EQ("$RepresentationID$/init.mp4", p.representations_[2].initialization);
  EXPECT_EQ(10, p.representations_[2].split_count);
  EXPECT_EQ(10000u, p.duration_);
  // One initialization file per representation plus all segments: 10 s gives 5 segments of 2 s for
  // each video and 10 of 1 s for audio, 23 files in total.
  EXPECT_EQ(3u + 5 + 5 + 10, p.GetFileCount());

  // A callback that returns false ends the parse with code 12 and leaves the output as it was.
  MPDParser refused;
  refused.mpd_text_ = text;
  out = "untouched";
  EXPECT_EQ(12, refused.Parse([](const std::string&, std::string&) { return false; }, out));
  EXPECT_EQ("untouched", out);
}

// video1: 10 segments, audio1: 20, both from 1; 32 files of 100 bytes.
MPDParser VideoAudio(int32_t start = 1) {
  MPDParser p;
  p.representations_.push_back({1, 0, true, "video1", "i", "m", start, 10});
  p.representations_.push_back({2, 1, true, "audio1", "i", "m", start, 20});
  // Each entry is an offset and a size. The 32 entries are two files ahead of the segments, then
  // 10 for video1 and 20 for audio1.
  for (uint64_t i = 0; i < 32; ++i) p.ranges_.push_back({i * 100, 100});
  return p;
}

TEST(MPDParser, MapRange) {
  struct Case {
    const char* path;
    uint32_t want;
    uint64_t offset, end;
  };
  // Segment n of video1 is file 2 + (n - 1), so seg-3 is file 4 at offset 400. The audio block
  // starts after the ten video segments, at file 12. The end is the last byte, inclusive, of the
  // representation's whole block and not of the one segment. A result of 0 means no match, as for
  // initialization files and numbers outside the segment range.
  const Case cases[] = {
      {"h/p/video1/seg-3.m4s", 1, 400, 1199},
      {"h/p/video1/seg-1.m4s", 1, 200, 1199},
      {"h/p/audio1/seg-1.m4s", 2, 1200, 3199},
      {"h/p/audio1/seg-20.m4s", 2, 3100, 3199},
      {"h/p/video1/seg-11.m4s", 0, 0, 0},
      {"h/p/video1/seg-0.m4s", 0, 0, 0},
      {"h/p/video1/init.mp4", 0, 0, 0},
      {"h/p/video1/seg-3", 0, 0, 0},
      {"h/p/video1/seg-x.m4s", 0, 0, 0},
      {"h/p/video9/seg-3.m4s", 0, 0, 0},
      // The id is the path part, not any substring: "video1x" is not "video1".
      {"h/p/video1x/seg-3.m4s", 0, 0, 0},
      {"video1/seg-3.m4s", 1, 400, 1199},
  };
  MPDParser p = VideoAudio();
  for (const Case& c : cases) {
    uint64_t offset = 0, size = 0, end = 0;
    EXPECT_EQ(c.want, p.MapRange(c.path, &offset, &size, &end)) << c.path;
    if (c.want == 0) continue;
    EXPECT_EQ(c.offset, offset) << c.path;
    EXPECT_EQ(100u, size) << c.path;
    EXPECT_EQ(c.end, end) << c.path;
  }
  MPDParser empty_ranges = VideoAudio();
  // Representations without ranges must give 0 instead of indexing into the empty vector.
  empty_ranges.ranges_.clear();
  uint64_t a, b, c;
  EXPECT_EQ(0u, empty_ranges.MapRange("h/p/video1/seg-3.m4s", &a, &b, &c));
}

TEST(MPDParser, IdsAreMatchedAsPathParts) {
  // A host of 127.0.0.1 contains id "1"; audio "2" must not map onto video bytes.
  MPDParser p;
  p.representations_.push_back({1, 0, true, "1", "i", "m", 1, 10});
  p.representations_.push_back({2, 1, true, "2", "i", "m", 1, 10});
  for (uint64_t i = 0; i < 22; ++i) p.ranges_.push_back({i * 10, 10});
  uint64_t offset = 0, size = 0, end = 0;
  EXPECT_EQ(2u, p.MapRange("127.0.0.1:81/p/2/seg-1.m4s", &offset, &size, &end));
  // File 12 of 10 bytes each. Matching the "1" in the host would have given file 2, offset 20.
  EXPECT_EQ(120u, offset);
  EXPECT_TRUE(p.IsContinuous("127.0.0.1:81/p/2/seg-1.m4s", "127.0.0.1:81/p/2/seg-2.m4s"));
  EXPECT_FALSE(p.IsContinuous("127.0.0.1:81/p/2/seg-1.m4s", "127.0.0.1:81/p/1/seg-2.m4s"));
}

TEST(MPDParser, IsContinuous) {
  struct Case {
    const char* prev;
    const char* cur;
    bool want;
  };
  // Continuous means the very next request of the same representation: initialization to the first
  // segment, or n to n + 1. seg-10 to seg-11 fails because video1 has just ten segments.
  const Case cases[] = {
      {"h/p/video1/init.mp4", "h/p/video1/seg-1.m4s", true},
      {"h/p/video1/init.mp4", "h/p/video1/seg-2.m4s", false},
      {"h/p/video1/seg-3.m4s", "h/p/video1/seg-4.m4s", true},
      {"h/p/video1/seg-3.m4s", "h/p/video1/seg-5.m4s", false},
      {"h/p/video1/seg-3.m4s", "h/p/video1/init.mp4", false},
      {"h/p/video1/seg-10.m4s", "h/p/video1/seg-11.m4s", false},
      {"h/p/video1/seg-3.m4s", "h/p/audio1/seg-4.m4s", false},
      {"", "h/p/video1/seg-4.m4s", false},
      {"h/p/video1/seg-3.m4s", "h/p/video1/seg-x.m4s", false},
  };
  MPDParser p = VideoAudio();
  for (const Case& c : cases) EXPECT_EQ(c.want, p.IsContinuous(c.prev, c.cur)) << c.prev << " " << c.cur;
}

}  // namespace
}  // namespace zq
