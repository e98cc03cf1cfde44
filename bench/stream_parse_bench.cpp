// Parse and rewrite of a 1 MiB HLS playlist and a 1 MB MPD against a plain
// line split and a bare tinyxml2 parse and print of the same text. Prints the
// median time of each and the ratios, measured in one run.
#include <tinyxml2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench/median_ms.h"
#include "quendix/netlib/base/string_utils.h"
#include "quendix/src/core/base/m3u8_parser.h"
#include "quendix/src/core/base/mpd_parser.h"
#include "quendix/src/core/base/url_utils.h"

namespace {

// Adds whole entries until the size is reached, so the text ends slightly above `bytes` and never
// in the middle of a line. The running number makes each URI different.
std::string Playlist(size_t bytes) {
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
  for (int i = 0; text.size() < bytes; ++i) {
    text += "#EXTINF:2.000,\nsegments/quality_720p/segment_" + std::to_string(i) + ".ts\n";
  }
  return text;
}

// The size is tested before the closing tags are added, so the result is a little larger than
// `bytes` but well-formed.
std::string Mpd(size_t bytes) {
  std::string text =
      "<?xml version=\"1.0\"?>\n<MPD mediaPresentationDuration=\"PT7200S\"><Period>"
      "<AdaptationSet mimeType=\"video/mp4\"><SegmentTemplate initialization=\"$RepresentationID$/init.mp4\" "
      "media=\"$RepresentationID$/seg-$Number$.m4s\" startNumber=\"1\"><SegmentTimeline>";
  while (text.size() < bytes) text += "<S t=\"0\" d=\"2000\" r=\"3\"/>\n";
  text += "</SegmentTimeline></SegmentTemplate><Representation id=\"video1\"/></AdaptationSet></Period></MPD>";
  return text;
}

}  // namespace

int main() {
  constexpr int kRuns = 15;
  const std::string playlist = Playlist(1 << 20);
  const std::string mpd = Mpd(1000000);
  // Every measured body adds its output size here and the exit code depends on the sum, so the
  // compiler cannot drop the work.
  size_t sink = 0;

  const double split = MedianMs(kRuns, [&] { sink += zq::Split(playlist, "\n", true).size(); });
  const double m3u8 = MedianMs(kRuns, [&] {
    zq::M3u8Parser p;
    uint32_t index = 0;
    p.Parse("http://cdn.example/v/index.m3u8", playlist,
            [&](zq::hls::M3U8Type, const std::string& uri) {
              // A copy, because the URL helpers change the string in place and the URI comes in as
              // const. The index is raised before use, so the first URI gets 1.
              std::string local = uri;
              zq::UrlUtils::RewriteUrl(&local, 20017, 3, 7);
              zq::UrlUtils::AppendProxyKey(&local, "zqidx", std::to_string(++index));
              zq::UrlUtils::AppendProxyKey(&local, "zqtt", "8");
              return local;
            });
    sink += p.rewrite_file_.size();
  });
  // The same parse with the URIs handed back unchanged; the difference to the run above is the
  // cost of the URL rewriting.
  const double bare = MedianMs(kRuns, [&] {
    zq::M3u8Parser p;
    p.Parse("http://cdn.example/v/index.m3u8", playlist,
            [&](zq::hls::M3U8Type, const std::string& uri) { return uri; });
    sink += p.rewrite_file_.size();
  });
  const double xml = MedianMs(kRuns, [&] {
    // Preserved whitespace keeps the line breaks between the S elements, so they are parsed and
    // printed too.
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    doc.Parse(mpd.data(), mpd.size());
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    sink += static_cast<size_t>(printer.CStrSize());
  });
  const double dash = MedianMs(kRuns, [&] {
    zq::MPDParser p;
    // The copy of the text and the construction of the parser lie inside the timed body and count
    // in the ratio against tinyxml2.
    p.mpd_text_ = mpd;
    std::string out;
    p.Parse([](const std::string& v, std::string& r) { r = v + "?zqmod=9&zqtt=13&zqdid=1"; return true; }, out);
    sink += out.size();
  });
  std::printf("playlist %zu bytes: parse+rewrite %.2f ms, line split %.2f ms, ratio %.2f\n",
              playlist.size(), m3u8, split, m3u8 / split);
  std::printf("playlist parse with an identity rewrite %.2f ms, ratio %.2f\n", bare, bare / split);
  std::printf("mpd %zu bytes: parse+rewrite %.2f ms, tinyxml2 parse+print %.2f ms, ratio %.2f\n",
              mpd.size(), dash, xml, dash / xml);
  return sink == 0 ? 1 : 0;
}
