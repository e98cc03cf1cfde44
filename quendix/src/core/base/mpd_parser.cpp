/*
 * Rewrites a DASH manifest and then answers questions about segment paths from what it recorded.
 * Parse reads duration_ from the root first, because the segment counts are derived from it. It
 * then walks periods and adaptation sets, passes the two template strings through the caller's
 * rewrite callback, and prints the changed document. Along the way it adds one entry per
 * Representation to representations_. MapRange and IsContinuous search that list by id, so they
 * find nothing before a parse; MapRange also needs ranges_ to hold the byte ranges.
 */
#include "quendix/src/core/base/mpd_parser.h"

#include <tinyxml2.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"

namespace zq {

namespace {

const char* Attr(const tinyxml2::XMLElement* e, const char* name) { return e->Attribute(name); }

// tinyxml2's printer that stops keeping output past a limit.
class BoundedPrinter : public tinyxml2::XMLPrinter {
 public:
  explicit BoundedPrinter(size_t limit) : limit_(limit) {}
  bool overflowed() const { return overflowed_; }

 protected:
  void Write(const char* data, size_t size) override {
    if (!Take(size)) return;
    XMLPrinter::Write(data, size);
  }
  void Putc(char ch) override {
    if (!Take(1)) return;
    XMLPrinter::Putc(ch);
  }

 private:
  // written_ never passes limit_, so the subtraction cannot wrap. The first refusal is final: with
  // limit 10 and 8 written, a write of 3 is refused and so is a later write of 1, which keeps the
  // output a plain prefix instead of text with holes.
  bool Take(size_t size) {
    if (overflowed_ || size > limit_ - written_) {
      overflowed_ = true;
      return false;
    }
    written_ += size;
    return true;
  }

  size_t limit_;
  size_t written_ = 0;
  bool overflowed_ = false;
};

// Decimal digits only, fitting an int.
bool ToInt(const std::string& text, int32_t* value) {
  // Ten digits at most keep v far inside 64 bits, so only the final value needs a range check:
  // "2147483648" passes here and fails there.
  if (text.empty() || text.size() > 10) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > std::numeric_limits<int32_t>::max()) return false;
  *value = static_cast<int32_t>(v);
  return true;
}

// Segment count of one adaptation set's template; false when it has none that
// can be counted or the count does not fit an int.
bool SegmentCount(const tinyxml2::XMLElement* tmpl, uint32_t duration_ms, int32_t* count) {
  const char* duration = Attr(tmpl, "duration");
  // A missing or non-numeric duration gives 0 and falls through to counting the SegmentTimeline.
  double d = duration ? std::atof(duration) : 0;
  if (d > 0) {
    ZLOG(lm::kInfo, "[MPD] {SegmentTemplate}{duration}: %s", duration);
    // Without a timescale the duration reads as milliseconds; with one it is
    // in timescale units.
    const char* timescale = Attr(tmpl, "timescale");
    const double units = timescale ? std::atof(timescale) : 0;
    const double seconds = units > 0 ? d / units : d / 1000.0;
    // Rounded up so that a short last segment counts: 10000 ms at 4 s a segment is 2.5, counted as
    // 3.
    const double n = std::ceil(duration_ms / 1000.0 / seconds);
    // The negated test also catches NaN, which n < 0 would let through. It must come before the
    // cast, since converting a double that does not fit an int is undefined.
    if (!(n >= 0) || n > std::numeric_limits<int32_t>::max()) return false;
    *count = static_cast<int32_t>(n);
  } else {
    const tinyxml2::XMLElement* timeline = tmpl->FirstChildElement("SegmentTimeline");
    if (!timeline) return false;
    const tinyxml2::XMLElement* s = timeline->FirstChildElement("S");
    if (!s) return false;
    int64_t total = 0;
    for (; s; s = s->NextSiblingElement("S")) {
      if (!Attr(s, "d")) return false;
      const char* r = Attr(s, "r");
      int64_t n = 1;
      if (r) {
        // r counts repeats after the first segment, so r="2" stands for 3 segments. Text that is
        // not a number makes stoi throw, which Parse turns into kException.
        const int repeat = std::stoi(r);
        if (repeat < 1) return false;
        n += repeat;
      }
      total += n;
      if (total > std::numeric_limits<int32_t>::max()) return false;
    }
    *count = static_cast<int32_t>(total);
  }
  ZLOG(lm::kInfo, "[MPD] {SegmentTemplate}{split_count}: %d", *count);
  return true;
}

}  // namespace

// Takes the last two path parts: "a/v1/seg-12.m4s" gives id "v1" and number "12", and
// "a/v1/init.mp4" sets is_init with an empty number. The number is not checked for digits here, so
// callers pass it through ToInt. When false is returned, *out may be partly filled.
bool ParseSplitPath(const std::string& path, SplitPath* out) {
  const size_t slash = path.rfind('/');
  // A slash at position 0 leaves no id before it, and slash - 1 below would wrap.
  if (slash == std::string::npos || slash == 0) return false;
  const size_t prev = path.rfind('/', slash - 1);
  const size_t id_start = prev == std::string::npos ? 0 : prev + 1;
  out->id = path.substr(id_start, slash - id_start);
  const std::string name = path.substr(slash + 1);
  out->number.clear();
  out->is_init = name == "init.mp4";
  if (out->is_init) return !out->id.empty();
  if (name.compare(0, 4, "seg-") != 0) return false;
  const size_t dot = name.find('.', 4);
  if (dot == std::string::npos) {
    ZLOG(lm::kError, "[MPD] parse seg_number error");
    return false;
  }
  out->number = name.substr(4, dot - 4);
  return !out->id.empty();
}

// Returns milliseconds, scanning from index 2 to skip "PT". "PT1H2M3.5S" adds 3600000, 120000,
// 3000 at the point and 500 at the S, giving 3723500. Unreadable text gives 0, the same as a zero
// duration; only *out_of_range tells a number too large apart.
uint32_t MPDParser::ParseDuration(const std::string& text, bool* out_of_range) {
  if (text.empty() || (text.find('P') == std::string::npos && text.find('T') == std::string::npos)) {
    return 0;
  }
  const size_t kNone = std::string::npos;
  size_t start = kNone;
  int64_t total = 0;
  // Reads the digits from start up to end. A unit with no digits before it just fails, while
  // digits that do not fit an int also raise the out-of-range flag.
  auto number = [&](size_t end, int64_t* v) {
    if (start == kNone) return false;
    const std::string digits = text.substr(start, end - start);
    int32_t n = 0;
    if (!ToInt(digits, &n)) {
      if (out_of_range) *out_of_range = true;
      return false;
    }
    *v = n;
    return true;
  };
  for (size_t i = 2; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      if (start == kNone) start = i;
      continue;
    }
    int64_t v = 0;
    switch (c) {
      case 'H':
        if (!number(i, &v)) return 0;
        total = v * 3600000;
        break;
      case 'M':
        if (!number(i, &v)) return 0;
        total += v * 60000;
        break;
      case '.':
        if (!number(i, &v)) return 0;
        total += v * 1000;
        break;
      case 'S': {
        if (i + 1 != text.size() || start == kNone) return 0;
        if (start > 0 && text[start - 1] == '.') {
          // The digits after the point are a fraction, so they are cut or padded to three: "5"
          // becomes 500 and "2345" becomes 234.
          std::string ms = text.substr(start, std::min<size_t>(3, i - start));
          ms.append(3 - ms.size(), '0');
          total += std::atoi(ms.c_str());
        } else {
          if (!number(i, &v)) return 0;
          total += v * 1000;
        }
        break;
      }
      default:
        return 0;
    }
    start = kNone;
  }
  return static_cast<uint32_t>(total);
}

// Counts reserved capacity, not used length, so it is an estimate of what the parser holds.
size_t MPDParser::HeapBytes() const {
  size_t n = sizeof(*this) + url_.capacity() + fid_.capacity() + mpd_text_.capacity() +
             representations_.capacity() * sizeof(MPDRepresentation) +
             ranges_.capacity() * sizeof(MPDRange);
  for (const MPDRepresentation& r : representations_) {
    n += r.id.capacity() + r.initialization.capacity() + r.media.capacity();
  }
  return n;
}

// out is assigned only on the way to kOk. A failure inside a period leaves the representations
// recorded up to then in the list.
int MPDParser::Parse(const Rewrite& rewrite, std::string& out) {
  try {
    tinyxml2::XMLDocument doc(true, tinyxml2::PRESERVE_WHITESPACE);
    // Malformed XML leaves the document without a root element, so it is reported as kNoMpd by the
    // check below.
    doc.Parse(mpd_text_.data(), mpd_text_.size());
    tinyxml2::XMLElement* root = doc.FirstChildElement();
    if (!root || std::strcmp(root->Name(), "MPD") != 0) {
      ZLOG(lm::kError, "[MPD] not find MPD");
      return kNoMpd;
    }
    const char* mpd_duration = Attr(root, "mediaPresentationDuration");
    if (!mpd_duration) return kNoMpd;
    bool out_of_range = false;
    duration_ = ParseDuration(mpd_duration, &out_of_range);
    // Caught by the handler at the end of this method, so it ends as kException like a failed
    // stoi.
    if (out_of_range) throw std::out_of_range("stoi argument out of range");
    ZLOG(lm::kInfo, "[MPD] {MPD}{mediaPresentationDuration}: %s, %u ms", mpd_duration, duration_);
    tinyxml2::XMLElement* period = root->FirstChildElement("Period");
    if (!period) return kNoPeriod;
    representations_.clear();
    for (; period; period = period->NextSiblingElement("Period")) {
      const int rc = ParseSplitDash(period, rewrite);
      if (rc != kOk) return rc;
    }
    BoundedPrinter printer(kMaxRewriteBytes);
    doc.Print(&printer);
    if (printer.overflowed()) {
      ZLOG(lm::kError, "[MPD] rewritten manifest above %zu bytes", kMaxRewriteBytes);
      return kRewriteTooLarge;
    }
    // CStrSize counts the terminating zero, which must not become part of the string.
    out.assign(printer.CStr(), printer.CStrSize() > 0 ? printer.CStrSize() - 1 : 0);
    // The printed manifest names every template with its tokens: the log
    // gets its size only.
    ZLOG(lm::kInfo, "[MPD] rewritten manifest: %zu bytes, %zu representations", out.size(),
         representations_.size());
    return kOk;
  } catch (const std::exception& e) {
    ZLOG(lm::kError, "[MPD] mpd parse exception : %s", e.what());
    return kException;
  }
}

// index restarts at 0 in every period and runs on across its adaptation sets, whereas
// representations_ accumulates over all periods. The limit on its size therefore holds for the
// whole manifest.
int MPDParser::ParseSplitDash(tinyxml2::XMLElement* period, const Rewrite& rewrite) {
  ZLOG(lm::kInfo, "[MPD] Parse Split Dash");
  int32_t index = 0;
  tinyxml2::XMLElement* set = period->FirstChildElement("AdaptationSet");
  if (!set) {
    ZLOG(lm::kError, "[MPD] {AdaptationSet} not found");
    return kNoAdaptationSet;
  }
  for (; set; set = set->NextSiblingElement("AdaptationSet")) {
    const char* mime = Attr(set, "mimeType");
    if (!mime) return kNoMimeType;
    ZLOG(lm::kInfo, "[MPD] {SegmentTemplate}{mimeType}: %s", mime);
    const uint32_t media_type = std::strstr(mime, "audio") ? 2 : 1;
    tinyxml2::XMLElement* rep = set->FirstChildElement("Representation");
    if (!rep) return kNoRepresentation;
    tinyxml2::XMLElement* tmpl = set->FirstChildElement("SegmentTemplate");
    if (!tmpl) return kNoSegmentTemplate;
    int32_t count = 0;
    // The template belongs to the adaptation set, so this count, the start number and both
    // template strings are shared by all its representations.
    if (!SegmentCount(tmpl, duration_, &count)) return kBadSegmentCount;

    const char* init = Attr(tmpl, "initialization");
    if (!init) return kNoInitialization;
    // Copied because SetAttribute below replaces the text that init points to, and the original
    // value is still needed for the entries.
    const std::string init_value = init;
    ZLOG(lm::kInfo, "[MPD] {SegmentTemplate}{initialization}: %s", lm::UrlForLog(init_value).c_str());
    std::string replacement;
    if (!rewrite(init_value, replacement)) return kRewriteRefused;
    tmpl->SetAttribute("initialization", replacement.c_str());

    const char* media = Attr(tmpl, "media");
    if (!media) return kNoMedia;
    const std::string media_value = media;
    ZLOG(lm::kInfo, "[MPD] {SegmentTemplate}{media}: %s", lm::UrlForLog(media_value).c_str());
    replacement.clear();
    if (!rewrite(media_value, replacement)) return kRewriteRefused;
    tmpl->SetAttribute("media", replacement.c_str());

    const char* start = Attr(tmpl, "startNumber");
    if (!start) return kNoStartNumber;
    ZLOG(lm::kInfo, "[MPD] {SegmentTemplate}{startNumber}: %s", start);
    const int32_t start_number = std::stoi(start);

    for (; rep; rep = rep->NextSiblingElement("Representation")) {
      if (rep->FirstChildElement("BaseURL")) return kBaseUrl;
      const char* id = Attr(rep, "id");
      if (!id) return kNoRepresentationId;
      if (representations_.size() >= kMaxRepresentations) {
        ZLOG(lm::kError, "[MPD] more than %zu representations", kMaxRepresentations);
        return kTooManyRepresentations;
      }
      ZLOG(lm::kInfo, "[MPD] {Representation}{%d}{id} %s", index, id);
      MPDRepresentation r;
      r.media_type = media_type;
      r.index = index;
      r.has_init = !init_value.empty();
      r.id = id;
      // The entry keeps the templates as they were before the rewrite; the replacements go only
      // into the printed manifest.
      r.initialization = init_value;
      r.media = media_value;
      r.start_number = start_number;
      r.split_count = count;
      representations_.push_back(r);
      ++index;
    }
  }
  return kOk;
}

uint32_t MPDParser::GetFileCount() const {
  uint64_t n = 0;
  for (const MPDRepresentation& r : representations_) n += (r.has_init ? 1 : 0) + r.split_count;
  return static_cast<uint32_t>(n);
}

// Returns the media type (2 for audio, otherwise 1), or 0 with the outputs untouched when the path
// is not a known segment; init paths also give 0. *file_range_end_offset is the last byte,
// inclusive, of the representation's final segment, not of the requested one.
uint32_t MPDParser::MapRange(const std::string& path, uint64_t* range_offset, uint64_t* range_size,
                             uint64_t* file_range_end_offset) const {
  SplitPath split;
  if (!ParseSplitPath(path, &split)) return 0;
  // Match the id as the whole path part: a host "127.0.0.1" must not pick id "1".
  uint64_t earlier = 0;
  const MPDRepresentation* rep = nullptr;
  for (const MPDRepresentation& r : representations_) {
    if (r.id == split.id) {
      rep = &r;
      break;
    }
    earlier += static_cast<uint64_t>(r.split_count);
  }
  if (!rep || split.is_init) return 0;
  int32_t n = 0;
  if (!ToInt(split.number, &n)) {
    ZLOG(lm::kError, "[MPD] parse seg_number error: %s", "stoi");
    return 0;
  }
  // Valid numbers run from start_number up to, but not including, start_number + split_count,
  // added in 64 bits so the sum cannot overflow. A count of 0 always returns here, so the
  // subtraction of 1 for b cannot wrap.
  if (n < rep->start_number ||
      static_cast<int64_t>(n) >= static_cast<int64_t>(rep->start_number) + rep->split_count) {
    ZLOG(lm::kError, "[MPD] parse seg_number error");
    return 0;
  }
  // ranges_ is indexed as one entry per representation, followed by the segments in representation
  // order. With 5 and 3 segments numbered from 1, segment 2 of the second gives base 2 + 5 = 7, a
  // = 8 and b = 9.
  const uint64_t base = representations_.size() + earlier;
  const uint64_t a = base + static_cast<uint64_t>(n - rep->start_number);
  const uint64_t b = base + static_cast<uint64_t>(rep->split_count) - 1;
  if (a >= ranges_.size() || b >= ranges_.size()) return 0;
  *range_offset = ranges_[a].offset;
  *range_size = ranges_[a].size;
  *file_range_end_offset = ranges_[b].offset + ranges_[b].size - 1;
  return rep->media_type;
}

// True only when path directly follows previous_path within one representation: the init file then
// the first segment, or segment n then n + 1. A change of id, a repeat or a jump gives false.
bool MPDParser::IsContinuous(const std::string& previous_path, const std::string& path) const {
  if (previous_path.empty() || path.empty() || representations_.empty()) return false;
  SplitPath prev;
  SplitPath cur;
  if (!ParseSplitPath(previous_path, &prev) || !ParseSplitPath(path, &cur)) return false;
  const MPDRepresentation* rep = nullptr;
  for (const MPDRepresentation& r : representations_) {
    if (r.id == prev.id) {
      rep = &r;
      break;
    }
  }
  if (!rep || cur.id != rep->id) return false;
  int32_t now = 0;
  if (prev.is_init) return !cur.is_init && ToInt(cur.number, &now) && now == rep->start_number;
  if (cur.is_init) return false;
  int32_t last = 0;
  if (!ToInt(prev.number, &last) || !ToInt(cur.number, &now)) {
    ZLOG(lm::kError, "[MPD] parse seg_number error: %s", "stoi");
    return false;
  }
  const int64_t end = static_cast<int64_t>(rep->start_number) + rep->split_count;
  if (last < rep->start_number || last >= end) {
    ZLOG(lm::kError, "[MPD] parse last_seg_number error");
    return false;
  }
  if (now < rep->start_number || now >= end) {
    ZLOG(lm::kError, "[MPD] parse now_seg_number error");
    return false;
  }
  // Widened first, since last + 1 could overflow an int.
  return static_cast<int64_t>(now) == static_cast<int64_t>(last) + 1;
}

}  // namespace zq
