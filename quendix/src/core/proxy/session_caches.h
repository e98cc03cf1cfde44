#ifndef QUENDIX_SRC_CORE_PROXY_SESSION_CACHES_H_
#define QUENDIX_SRC_CORE_PROXY_SESSION_CACHES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "quendix/src/core/base/lru_cache.h"
#include "quendix/src/core/proxy/hls_playlist_facts.h"

namespace zq {

class M3u8Parser;
class MPDParser;

// The parsed playlists and manifests that outlive their HLS and DASH
// sessions, so that a later segment request of a finished session can start
// a new one without fetching its playlist again: HLS parsers by session id,
// the recent master playlists, DASH parsers by file id and the file id of
// each DASH id; and the counters that number new sessions. Least recently
// used entries go first. Network thread only; owned by the ProxyManager.
//
// A parsed playlist can be tens of MiB, so entries are also counted in bytes
// (the size their parser reports): all of them against kMaxBytes, and those
// whose session has no live task against the much smaller kMaxIdleBytes, so
// that the memory of ended sessions comes back while small playlists still
// let a paused player's session be taken up again.
class SessionCaches {
 public:
  using Clock = std::function<uint64_t()>;  // steady milliseconds
  using IsLive = std::function<bool(uint32_t hls_sid, const std::string& dash_fid)>;

  static constexpr size_t kMaxBytes = 64u << 20;
  static constexpr size_t kMaxIdleBytes = 8u << 20;

  SessionCaches(uint32_t hls_capacity, uint32_t dash_capacity);

  // Capacities follow the settings; each call logs a change.
  void SetHlsCapacity(uint32_t capacity);
  void SetDashCapacity(uint32_t parsers, uint32_t dash_ids);

  // A new session's id: 1, 2, ... per kind.
  uint32_t NextHlsSession() { return ++hls_session_counter_; }
  uint32_t NextDashId() { return ++dash_id_counter_; }

  // master: also kept as a master playlist under now_ms, at most max_masters.
  // bytes: what the parser holds; an entry above kMaxBytes is not kept.
  void PutHls(uint32_t sid, std::shared_ptr<const M3u8Parser> parser,
              const HlsPlaylistFacts& facts, bool master, uint64_t now_ms, int64_t max_masters,
              size_t bytes = 0);
  std::shared_ptr<const M3u8Parser> FindHls(uint32_t sid);
  void DropHls(uint32_t sid);
  // The master playlist naming `target` as a variant; null when none.
  const HlsPlaylistFacts* FindMasterOf(const std::string& target) const;

  void PutDash(const std::string& file_id, std::shared_ptr<const MPDParser> parser, uint32_t did,
               size_t bytes = 0);
  std::shared_ptr<const MPDParser> FindDash(const std::string& file_id);
  // Through the file id the DASH id was stored with.
  std::shared_ptr<const MPDParser> FindDashById(uint32_t did);

  // After sessions ended: drops least recent entries whose session is not
  // live (master playlists never are) until they fit kMaxIdleBytes.
  // Returns the bytes dropped.
  size_t ReleaseIdle(const IsLive& live);

  size_t bytes() const { return bytes_; }
  size_t hls_count() const { return hls_parsers_.size(); }
  size_t master_count() const { return masters_.size(); }
  size_t dash_count() const { return dash_parsers_.size(); }

 private:
  // The last use of an entry, in one order across the three stores.
  template <typename Parser>
  struct Entry {
    std::shared_ptr<const Parser> parser;
    size_t bytes = 0;
    uint64_t used = 0;
  };
  // Only the facts are read back; the parser of a master is not kept.
  struct MasterPlaylist {
    HlsPlaylistFacts facts;
    size_t bytes = 0;
    uint64_t used = 0;
  };

  // Drops the least recently used entry, with live given only one whose
  // session is not live; returns its bytes (at least 1), 0 when none.
  size_t DropLeastRecent(const IsLive& live);
  void Recount();

  LruCache<uint32_t, Entry<M3u8Parser>> hls_parsers_;
  std::map<uint64_t, MasterPlaylist> masters_;  // steady ms -> master playlist
  LruCache<std::string, Entry<MPDParser>> dash_parsers_;  // file id ->
  LruCache<uint32_t, std::string> dash_fids_;             // DASH id -> file id
  size_t bytes_ = 0;   // of every entry above, recounted after each change
  uint64_t uses_ = 0;  // stamps Entry::used
  uint32_t hls_session_counter_ = 0;
  uint32_t dash_id_counter_ = 0;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_SESSION_CACHES_H_
