#ifndef QUENDIX_SRC_CORE_BASE_M3U8_PARSER_H_
#define QUENDIX_SRC_CORE_BASE_M3U8_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zq {

namespace hls {
enum M3U8Type : int32_t { kMediaPlaylist = 0, kMasterPlaylist = 1 };
}  // namespace hls

struct M3u8Segment {
  std::string key;        // GetSegmentKey(uri): segment requests are matched on it
  std::string uri;        // absolute
  std::string local_uri;  // what the rewrite gave for uri
  uint64_t range_size = 0;
  uint64_t range_offset = 0;
  uint64_t range_end = UINT64_MAX;  // offset + size - 1; all ones without a range
};

struct M3u8Stream {
  std::string uri;
  std::string local_uri;
};

// One HLS playlist text -> its segments or variant streams and a copy whose
// URIs point at the local proxy. A plain value: the proxy's session caches
// hold copies. Pure: no log, no clock, no I/O.
class M3u8Parser {
 public:
  // Returns the text that replaces an absolute URI; an empty result keeps the
  // URI as the playlist wrote it.
  using Rewrite = std::function<std::string(hls::M3U8Type, const std::string&)>;

  enum Result : int {
    kOk = 0,
    kNoHeader = -1,
    kNoEntries = -2,
    kBadUrl = -3,
    kBadMapRange = -4,
    kBadByteRange = -5,
    kTooManyEntries = -6,    // more URIs than kMaxEntries; lists and text emptied
    kRewriteTooLarge = -7,   // rewritten text beyond kMaxRewriteBytes; emptied too
  };

  // A playlist's cost is what it expands to (one local URL per URI, kept
  // in the lists and answered), not its own size: a few bytes per URI can
  // ask for megabytes of rewritten text. Far above any real playlist (a
  // day of 2 s segments is 43,200 entries).
  static constexpr size_t kMaxEntries = 50000;
  static constexpr size_t kMaxRewriteBytes = 16u << 20;

  int Parse(const std::string& url, const std::string& text, const Rewrite& rewrite);
  // Memory the value holds, for caches that count what they keep.
  size_t HeapBytes() const;

  bool is_range_byte_ = false;
  hls::M3U8Type type_ = hls::kMediaPlaylist;
  std::vector<M3u8Segment> segments_;
  std::vector<M3u8Stream> playlists_;
  std::string url_;
  std::string fid_;
  std::string rewrite_file_;
};

// Text after the first "://" up to the first '?' or '#'.
std::string GetSegmentKey(const std::string& uri);

// "length[@offset]"; without an offset the range follows the previous one
// (next_offset). Refuses signs, missing digits, values beyond 64 bits and an
// offset + length that wraps.
bool ParseByteRange(const std::string& value, uint64_t& next_offset, uint64_t& size,
                    uint64_t& offset);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_M3U8_PARSER_H_
