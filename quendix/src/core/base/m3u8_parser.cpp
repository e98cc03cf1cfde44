/*
 * Turns one HLS playlist into a list of entries and a copy of its text whose URIs are replaced by
 * what the caller's rewrite returns. Parse settles the playlist kind from the tags present, builds
 * a base address from the playlist's own URL, then walks the lines once: a URI is made absolute by
 * Resolve, passed to the rewrite, stored in segments_ or playlists_ and written to rewrite_file_.
 * Byte-range tags change a running range state that the next stored segment copies, so the lines
 * have to be handled in order.
 */
#include "quendix/src/core/base/m3u8_parser.h"

#include <cctype>

#include "quendix/netlib/base/string_utils.h"
#include "quendix/netlib/http/url.h"
#include "quendix/src/core/base/url_utils.h"

namespace zq {

namespace {

bool LineStartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Leading blanks, then base-10 digits up to the first other byte; no sign.
bool ReadNumber(const std::string& text, uint64_t* value) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  size_t digits = 0;
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    const uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // Tested before multiplying, as the product could wrap: with v at 1844674407370955161 a digit
    // 5 still fits and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  // Text without a digit is refused and leaves *value as it was.
  if (digits == 0) return false;
  *value = v;
  return true;
}

// The last byte, inclusive: size 50 at offset 100 ends at 149. Size 0 stands for no range.
// ParseByteRange has already refused sums that wrap.
uint64_t RangeEnd(uint64_t size, uint64_t offset) { return size == 0 ? UINT64_MAX : offset + size - 1; }

struct Bases {
  std::string origin;
  std::string playlist;  // origin, path and query: the base every line resolves against
};

std::string Resolve(const Bases& bases, const std::string& u) {
  // Only a real http(s) address is absolute; "httpseg1.ts" and "a:b.ts" are
  // file names.
  const bool absolute = StartsWithIgnoreCase(u, "http://") || StartsWithIgnoreCase(u, "https://");
  const size_t colon = u.find(':');
  // Without '/', '?' or '#' the search gives npos, which is above any colon position, so "a:b.ts"
  // becomes "./a:b.ts". In "s.ts?t=1:2" the colon comes after the '?' and nothing is added.
  const bool looks_schemed = !absolute && colon != std::string::npos && colon < u.find_first_of("/?#");
  return UrlUtils::ResolveReference(bases.playlist, looks_schemed ? "./" + u : u);
}

// Lives for one Parse; next_offset is where a range without its own offset begins.
struct RangeState {
  uint64_t next_offset = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
};

}  // namespace

std::string GetSegmentKey(const std::string& uri) {
  size_t start = uri.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  // A fragment never reaches the proxy: the request's path stops at either.
  const size_t q = uri.find_first_of("?#", start);
  return uri.substr(start, q == std::string::npos ? std::string::npos : q - start);
}

bool ParseByteRange(const std::string& value, uint64_t& next_offset, uint64_t& size,
                    uint64_t& offset) {
  // Works on copies, so a refused value leaves the caller's running range as it was. "50@100"
  // gives offset 100 and next_offset 150; a following "30" then gives offset 150 and next_offset
  // 180.
  uint64_t s = 0;
  uint64_t o = next_offset;
  const size_t at = value.find('@');
  if (at != std::string::npos) {
    if (!ReadNumber(value.substr(0, at), &s) || !ReadNumber(value.substr(at + 1), &o)) return false;
  } else if (!ReadNumber(value, &s)) {
    return false;
  }
  if (s > UINT64_MAX - o) return false;
  size = s;
  offset = o;
  next_offset = o + s;
  return true;
}

size_t M3u8Parser::HeapBytes() const {
  // Counts capacities rather than lengths, since spare room is memory held too. The vector terms
  // cover the structs, the loops below their strings.
  size_t n = sizeof(*this) + url_.capacity() + fid_.capacity() + rewrite_file_.capacity() +
             segments_.capacity() * sizeof(M3u8Segment) + playlists_.capacity() * sizeof(M3u8Stream);
  for (const M3u8Segment& s : segments_) n += s.key.capacity() + s.uri.capacity() + s.local_uri.capacity();
  for (const M3u8Stream& s : playlists_) n += s.uri.capacity() + s.local_uri.capacity();
  return n;
}

int M3u8Parser::Parse(const std::string& url, const std::string& text, const Rewrite& rewrite) {
  if (!LineStartsWith(text, "#EXTM3U")) return kNoHeader;
  hls::M3U8Type type;
  // #EXTINF is looked for first, so a text with both tags counts as a media playlist.
  if (text.find("#EXTINF:") != std::string::npos) {
    type = hls::kMediaPlaylist;
  } else if (text.find("#EXT-X-STREAM-INF:") != std::string::npos) {
    type = hls::kMasterPlaylist;
  } else {
    return kNoEntries;
  }
  type_ = type;
  is_range_byte_ = text.find("BYTERANGE") != std::string::npos;

  Url parsed;
  if (!parsed.Parse(url)) return kBadUrl;
  Bases bases;
  // An IPv6 literal goes back into its brackets, or the port and the
  // address would read as one.
  const bool v6_literal = parsed.host.find(':') != std::string::npos;
  bases.origin = parsed.schema + "://" + (v6_literal ? "[" + parsed.host + "]" : parsed.host);
  if ((parsed.schema == "http" && parsed.port != 80) ||
      (parsed.schema == "https" && parsed.port != 443)) {
    bases.origin += ":" + std::to_string(parsed.port);
  }
  // The whole playlist URL, so a line that is only a query keeps the
  // playlist's path; user information is not carried to the entries.
  bases.playlist = bases.origin + parsed.path + (parsed.query.empty() ? "" : "?" + parsed.query);

  // Returns before this point leave the lists and text of an earlier Parse in place.
  playlists_.clear();
  segments_.clear();
  rewrite_file_.clear();
  RangeState range;

  // The local text, or the URI as written when the rewrite refuses it.
  auto local_for = [&](const std::string& absolute, const std::string& written) {
    std::string local = rewrite(type_, absolute);
    return local.empty() ? written : local;
  };
  // Copies the range as it stands now, so a range must be parsed before its segment is added.
  auto add_segment = [&](const std::string& absolute, const std::string& local) {
    segments_.push_back(M3u8Segment{GetSegmentKey(absolute), absolute, local, range.size,
                                    range.offset, RangeEnd(range.size, range.offset)});
  };
  auto emit = [&](const std::string& line) {
    rewrite_file_ += line;
    rewrite_file_ += '\n';
  };

  // Swapping with an empty temporary frees the memory, where clear() would keep the capacity that
  // HeapBytes counts.
  auto refuse = [&](int code) {
    std::vector<M3u8Segment>().swap(segments_);
    std::vector<M3u8Stream>().swap(playlists_);
    std::string().swap(rewrite_file_);
    return code;
  };

  for (std::string line : Split(text, "\n", true)) {
    // Checked before each line; a line adds at most one entry, so the lists pass the limit by no
    // more than one.
    if (segments_.size() + playlists_.size() > kMaxEntries) return refuse(kTooManyEntries);
    if (rewrite_file_.size() > kMaxRewriteBytes) return refuse(kRewriteTooLarge);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;  // a blank CRLF line is no URI
    const bool is_map = LineStartsWith(line, "#EXT-X-MAP:");
    if (is_map || LineStartsWith(line, "#EXT-X-MEDIA:")) {
      const size_t tag_len = is_map ? 11 : 13;
      // The tag is taken apart at its commas, its URI item is replaced in place and the items are
      // joined again.
      std::vector<std::string> items = Split(line.substr(tag_len), ",", true);
      bool has_uri = false;
      std::string absolute;
      std::string local;
      for (std::string& item : items) {
        if (LineStartsWith(item, "URI=")) {
          const std::string written = Trim(item.substr(4), "\"");
          absolute = Resolve(bases, written);
          local = local_for(absolute, written);
          has_uri = true;
          item = "URI=\"" + local + "\"";
        } else if (is_map && LineStartsWith(item, "BYTERANGE=")) {
          if (!ParseByteRange(Trim(item.substr(10), "\""), range.next_offset, range.size,
                              range.offset)) {
            return kBadMapRange;
          }
        }
      }
      emit(line.substr(0, tag_len) + Join(items, ",", true));
      // Added after the loop because BYTERANGE may come behind URI in the tag. A media tag without
      // a URI is copied but gives no entry.
      if (has_uri) {
        if (is_map) {
          add_segment(absolute, local);
        } else {
          playlists_.push_back(M3u8Stream{absolute, local});
        }
      }
    } else if (LineStartsWith(line, "#EXT-X-BYTERANGE:")) {
      if (!ParseByteRange(line.substr(17), range.next_offset, range.size, range.offset)) {
        return kBadByteRange;
      }
      emit(line);
    } else if (!line.empty() && line[0] == '#') {
      // Other tags are copied as they are, including a URI inside them.
      emit(line);
    } else {
      const std::string absolute = Resolve(bases, line);
      const std::string local = local_for(absolute, line);
      if (type_ == hls::kMasterPlaylist) {
        playlists_.push_back(M3u8Stream{absolute, local});
      } else {
        add_segment(absolute, local);
      }
      emit(local);
    }
  }
  // The checks in the loop run before a line is handled, so what the last line added is checked
  // here.
  if (segments_.size() + playlists_.size() > kMaxEntries) return refuse(kTooManyEntries);
  if (rewrite_file_.size() > kMaxRewriteBytes) return refuse(kRewriteTooLarge);
  return kOk;
}

}  // namespace zq
