#ifndef QUENDIX_SRC_CORE_PROXY_TLS_DIRECTORIES_H_
#define QUENDIX_SRC_CORE_PROXY_TLS_DIRECTORIES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>

namespace zq {

// Proxy-path directories ("/<host[:port]>/<dir>/") of https documents that
// the proxy sent to their origin with a 302. A player that resolves the
// document's relative URLs against the proxy URL it was given, not the one
// the redirect reached (ffmpeg's DASH reader), asks for them without the
// keys that name the origin's scheme; a path under such a directory is
// asked over https instead of plain http on the TLS port.
//
// Bounded (the least recently used directory goes first) and expiring: an
// entry lives lifetime_ms past its last record or match. Paths are matched
// as received, before any decoding: one that could leave its directory once
// decoded (a dot segment, an empty segment, an encoded dot or separator, a
// backslash) is neither recorded nor matched. Network thread only; owned by
// the ProxyManager.
class TlsDirectories {
 public:
  using Clock = std::function<uint64_t()>;  // steady milliseconds

  static constexpr size_t kMaxEntries = 256;
  // Long enough for a paused player to go on; a live manifest that is asked
  // again records its directory afresh.
  static constexpr uint64_t kLifetimeMs = 5 * 60 * 1000;
  // Longest path kept or matched; longer request lines are refused by
  // common servers anyway.
  static constexpr size_t kMaxPathBytes = 8192;

  explicit TlsDirectories(Clock clock, size_t max_entries = kMaxEntries,
                          uint64_t lifetime_ms = kLifetimeMs);

  // Records the directory of document_path, the raw proxy path of a
  // document ("/h:443/a/x.mpd" -> "/h:443/a/"). False when the path is
  // refused.
  bool Remember(const std::string& document_path);
  // True when path lies under a live recorded directory; the match renews
  // that entry.
  bool Covers(const std::string& path);

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::string directory;  // ends in '/'
    uint64_t used_ms = 0;
  };

  bool Expired(const Entry& entry, uint64_t now_ms) const;

  Clock clock_;
  const size_t max_entries_;
  const uint64_t lifetime_ms_;
  std::list<Entry> entries_;  // most recently used first
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_TLS_DIRECTORIES_H_
