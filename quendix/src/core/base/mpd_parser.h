#ifndef QUENDIX_SRC_CORE_BASE_MPD_PARSER_H_
#define QUENDIX_SRC_CORE_BASE_MPD_PARSER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}

namespace zq {

struct MPDRepresentation {
  uint32_t media_type = 1;  // 1 video, 2 audio
  int32_t index = 0;        // position within its Period
  bool has_init = false;
  std::string id;
  std::string initialization;  // template values before the rewrite
  std::string media;
  int32_t start_number = 0;
  int32_t split_count = 0;
};

struct MPDRange {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// A DASH manifest of split content (per representation "<id>/init.mp4" and
// "<id>/seg-<n>.<ext>"): representations and their segment counts, the
// template URLs rewritten through a callback, and segment paths mapped onto
// the concatenation of all the content's files. A plain value: the proxy's
// session caches hold copies.
class MPDParser {
 public:
  using Rewrite = std::function<bool(const std::string& value, std::string& replacement)>;

  enum Result : int {
    kOk = 0,
    kNoMpd = 1,
    kNoPeriod = 2,
    kNoAdaptationSet = 3,
    kNoRepresentation = 4,
    kNoRepresentationId = 5,
    kNoMimeType = 6,
    kNoSegmentTemplate = 7,
    kBadSegmentCount = 8,
    kNoInitialization = 9,
    kNoMedia = 10,
    kNoStartNumber = 11,
    kRewriteRefused = 12,
    kBaseUrl = 13,
    kTooManyRepresentations = 14,  // more than kMaxRepresentations
    kRewriteTooLarge = 15,         // printed manifest beyond kMaxRewriteBytes
    kException = 100,
  };

  // What one manifest may expand to: printing indents every element by its
  // depth, so a deep document prints many times its own size. Far above any
  // real manifest.
  static constexpr size_t kMaxRepresentations = 4096;
  static constexpr size_t kMaxRewriteBytes = 16u << 20;

  // Reads mpd_text_; out receives the printed, rewritten manifest on success only.
  int Parse(const Rewrite& rewrite, std::string& out);
  // Memory the value holds, for caches that count what they keep.
  size_t HeapBytes() const;
  static uint32_t ParseDuration(const std::string& text, bool* out_of_range = nullptr);
  uint32_t GetFileCount() const;
  // Media type of a mappable media segment path (1 or 2), else 0.
  uint32_t MapRange(const std::string& path, uint64_t* range_offset, uint64_t* range_size,
                    uint64_t* file_range_end_offset) const;
  bool IsContinuous(const std::string& previous_path, const std::string& path) const;

  uint32_t duration_ = 0;
  std::string url_;
  std::string fid_;
  std::string mpd_text_;
  std::vector<MPDRepresentation> representations_;
  std::vector<MPDRange> ranges_;

 private:
  int ParseSplitDash(tinyxml2::XMLElement* period, const Rewrite& rewrite);
};

// The representation id and file part of a split-content path: the path part
// before "/init.mp4" or "/seg-<n>.<ext>". False for any other path.
struct SplitPath {
  std::string id;
  bool is_init = false;
  std::string number;  // text between "/seg-" and the next '.'
};
bool ParseSplitPath(const std::string& path, SplitPath* out);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_MPD_PARSER_H_
