// Playlists come from any origin: every text must parse or fail cleanly, and
// each segment's range must be consistent.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quendix/src/core/base/m3u8_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text = "#EXTM3U\n" + std::string(reinterpret_cast<const char*>(data), size);
  zq::M3u8Parser p;
  const int rc = p.Parse("http://h:81/a/b.m3u8", text,
                         [](zq::hls::M3U8Type, const std::string& uri) { return "L" + uri; });
  if (rc == 0) {
    for (const zq::M3u8Segment& s : p.segments_) {
      if (s.range_size != 0 && s.range_end != s.range_offset + s.range_size - 1) abort();
    }
  }
  return 0;
}
