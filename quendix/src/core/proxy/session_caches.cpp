/*
 * Keeps parsed HLS playlists by session id, parsed DASH manifests by file id and the facts of
 * master playlists by time, within entry limits and one byte budget shared by all three. Each
 * insertion takes a number from the counter uses_, as does each parser lookup that hits, which
 * makes ages comparable across the stores. A Put inserts, recounts bytes_ and drops the least
 * recently used entries until the total fits. ReleaseIdle uses the same dropping step with a lower
 * limit that counts only entries without a live task. Even the parser lookups write shared state,
 * and no lock is taken here.
 */
#include "quendix/src/core/proxy/session_caches.h"

#include <algorithm>

#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"

namespace zq {

namespace {

// An estimate of the memory held, so it adds capacities and not lengths. Three URIs with a
// capacity of 40 each, in a vector with room for three, add 3 * sizeof(std::string) + 120.
size_t FactsBytes(const HlsPlaylistFacts& facts) {
  size_t n = sizeof(facts) + facts.task_id.capacity() + facts.url.capacity() +
             facts.variant_uris.capacity() * sizeof(std::string);
  for (const std::string& uri : facts.variant_uris) n += uri.capacity();
  return n;
}

}  // namespace

SessionCaches::SessionCaches(uint32_t hls_capacity, uint32_t dash_capacity) {
  hls_parsers_.SetCapacity(hls_capacity);
  dash_parsers_.SetCapacity(dash_capacity);
}

void SessionCaches::SetHlsCapacity(uint32_t capacity) {
  if (capacity == hls_parsers_.capacity()) return;
  ZLOG(lm::kDebug, "[PM] Change hls parsers capacity, now:%zu config:%zu",
       static_cast<size_t>(hls_parsers_.capacity()), static_cast<size_t>(capacity));
  hls_parsers_.SetCapacity(capacity);
  // A smaller capacity can leave fewer entries, so the byte total is taken again.
  Recount();
}

void SessionCaches::SetDashCapacity(uint32_t parsers, uint32_t dash_ids) {
  if (parsers != dash_parsers_.capacity()) {
    ZLOG(lm::kDebug, "[PM] Change dash parsers capacity, now:%zu config:%zu",
         static_cast<size_t>(dash_parsers_.capacity()), static_cast<size_t>(parsers));
    dash_parsers_.SetCapacity(parsers);
    Recount();
  }
  if (dash_ids != dash_fids_.capacity()) {
    ZLOG(lm::kDebug, "[PM] Change dash did-fid capacity, now:%zu config:%zu",
         static_cast<size_t>(dash_fids_.capacity()), static_cast<size_t>(dash_ids));
    // No recount here: the map from DASH id to file id is not part of bytes_.
    dash_fids_.SetCapacity(dash_ids);
  }
}

// Stores the master's facts and the parser separately: the facts are kept even when the parser is
// too large or the parser cache is switched off. bytes is the caller's figure for the parser's
// size and is what the budget counts.
void SessionCaches::PutHls(uint32_t sid, std::shared_ptr<const M3u8Parser> parser,
                           const HlsPlaylistFacts& facts, bool master, uint64_t now_ms,
                           int64_t max_masters, size_t bytes) {
  if (master) {
    // Keyed by time, so two masters stored in the same millisecond share a slot and the later one
    // stays.
    masters_[now_ms] = MasterPlaylist{facts, FactsBytes(facts), ++uses_};
    // Drops the earliest stamps first: with max_masters 2 and stamps 100, 200 and 300, the entry
    // at 100 goes. A limit of 0 or below empties the map, the new entry included.
    while (!masters_.empty() &&
           static_cast<int64_t>(masters_.size()) > std::max<int64_t>(max_masters, 0)) {
      masters_.erase(masters_.begin());
    }
  }
  if (bytes > kMaxBytes) {
    ZLOG(lm::kWarn, "[PM] hls parser of sid: %d holds %zu bytes, above the cache's %zu: not kept",
         static_cast<int>(sid), bytes, kMaxBytes);
    // Removes the session's earlier parser too, so that FindHls does not go on returning an
    // outdated playlist.
    DropHls(sid);
  } else if (hls_parsers_.capacity() != 0) {
    hls_parsers_.Put(sid, Entry<M3u8Parser>{std::move(parser), bytes, ++uses_});
    ZLOG(lm::kInfo, "[PM] Update hls Parsers cache, insert sid: %d cache size: %zu",
         static_cast<int>(sid), hls_parsers_.size());
  } else {
    ZLOG(lm::kDebug, "[PM] hls parsers not available, capacity is 0");
  }
  Recount();
  // The parser just stored has the highest use number and is therefore the last candidate. As it
  // fits the budget by itself, the loop ends before reaching it. The empty predicate lets entries
  // of live sessions be dropped as well.
  while (bytes_ > kMaxBytes && DropLeastRecent(nullptr) > 0) {
  }
}

std::shared_ptr<const M3u8Parser> SessionCaches::FindHls(uint32_t sid) {
  Entry<M3u8Parser>* cached = hls_parsers_.Find(sid);
  if (cached == nullptr) return nullptr;
  cached->used = ++uses_;
  // The caller shares ownership, so the parser stays valid after its entry is dropped.
  return cached->parser;
}

void SessionCaches::DropHls(uint32_t sid) {
  Entry<M3u8Parser> dropped;
  if (hls_parsers_.Take(sid, &dropped)) Recount();
}

// Returns a pointer into masters_, valid only until that entry is dropped or replaced. The lookup
// does not count as a use, so a master ages from the time it was stored.
const HlsPlaylistFacts* SessionCaches::FindMasterOf(const std::string& target) const {
  const HlsPlaylistFacts* found = nullptr;
  // The most recent master naming the target wins.
  for (const auto& [stamp, master] : masters_) {
    for (const std::string& uri : master.facts.variant_uris) {
      if (uri != target) continue;
      found = &master.facts;
      break;
    }
  }
  return found;
}

void SessionCaches::PutDash(const std::string& file_id, std::shared_ptr<const MPDParser> parser,
                            uint32_t did, size_t bytes) {
  if (dash_parsers_.capacity() == 0) {
    ZLOG(lm::kDebug, "[PM] dash parsers not available, capacity is 0");
    return;
  }
  if (bytes > kMaxBytes) {
    ZLOG(lm::kWarn, "[PM] dash parser of fid: %s holds %zu bytes, above the cache's %zu: not kept",
         lm::UrlForLog(file_id).c_str(), bytes, kMaxBytes);
    return;
  }
  dash_parsers_.Put(file_id, Entry<MPDParser>{std::move(parser), bytes, ++uses_});
  // Recorded only once the parser is stored, so an id is not linked to a file that was turned away
  // above.
  dash_fids_.Put(did, file_id);
  ZLOG(lm::kInfo, "[PM] Update dash Parsers cache, insert fid: %s, zqdid: %d, cache size: %zu",
       lm::UrlForLog(file_id).c_str(), static_cast<int>(did), dash_parsers_.size());
  Recount();
  while (bytes_ > kMaxBytes && DropLeastRecent(nullptr) > 0) {
  }
}

std::shared_ptr<const MPDParser> SessionCaches::FindDash(const std::string& file_id) {
  Entry<MPDParser>* cached = dash_parsers_.Find(file_id);
  if (cached == nullptr) return nullptr;
  cached->used = ++uses_;
  return cached->parser;
}

// The two stores shrink independently: an id may still be known when its parser is gone, and the
// result is then null.
std::shared_ptr<const MPDParser> SessionCaches::FindDashById(uint32_t did) {
  std::string* fid = dash_fids_.Find(did);
  return fid ? FindDash(*fid) : nullptr;
}

// Drops idle entries one at a time, oldest use first, until those left hold at most kMaxIdleBytes.
// The idle sum is taken afresh on each turn, calling live for every cached parser.
size_t SessionCaches::ReleaseIdle(const IsLive& live) {
  size_t released = 0;
  for (;;) {
    size_t idle = 0;
    for (const auto& [sid, e] : hls_parsers_.entries()) {
      // An HLS entry is asked about by session id with an empty file id, a DASH entry by file id
      // with session id 0.
      if (!live(sid, std::string())) idle += e.bytes;
    }
    for (const auto& [fid, e] : dash_parsers_.entries()) {
      if (!live(0, fid)) idle += e.bytes;
    }
    // Masters have no live test, so they always count as idle and can always be dropped.
    for (const auto& [stamp, m] : masters_) idle += m.bytes;
    if (idle <= kMaxIdleBytes) break;
    const size_t dropped = DropLeastRecent(live);
    // Nothing was left to drop; without this exit the loop would not end.
    if (dropped == 0) break;
    released += dropped;
  }
  if (released > 0) {
    ZLOG(lm::kInfo, "[PM] sessions ended, released %zu bytes of cached parsers, %zu kept", released,
         bytes_);
  }
  return released;
}

size_t SessionCaches::DropLeastRecent(const IsLive& live) {
  // The oldest use across the three stores; with live given, only entries
  // of sessions that have no live task.
  uint64_t oldest = UINT64_MAX;
  // At most one of the three keys is set after the scans, since a later store that finds an older
  // use clears the earlier choice. With uses 7 in HLS, 4 in DASH and 9 in masters, the DASH entry
  // goes.
  const uint32_t* hls_key = nullptr;
  const std::string* dash_key = nullptr;
  const uint64_t* master_key = nullptr;
  for (const auto& [sid, e] : hls_parsers_.entries()) {
    if (e.used < oldest && !(live && live(sid, std::string()))) {
      oldest = e.used;
      hls_key = &sid;
    }
  }
  for (const auto& [fid, e] : dash_parsers_.entries()) {
    if (e.used < oldest && !(live && live(0, fid))) {
      oldest = e.used;
      dash_key = &fid;
      hls_key = nullptr;
    }
  }
  for (const auto& [stamp, m] : masters_) {
    if (m.used < oldest) {
      oldest = m.used;
      master_key = &stamp;
      hls_key = nullptr;
      dash_key = nullptr;
    }
  }
  const size_t before = bytes_;
  if (master_key != nullptr) {
    masters_.erase(*master_key);
  } else if (dash_key != nullptr) {
    Entry<MPDParser> dropped;
    // Copied because dash_key points into the entry that Take removes.
    const std::string fid = *dash_key;
    dash_parsers_.Take(fid, &dropped);
  } else if (hls_key != nullptr) {
    Entry<M3u8Parser> dropped;
    const uint32_t sid = *hls_key;
    hls_parsers_.Take(sid, &dropped);
  } else {
    // Zero tells the calling loops to stop.
    return 0;
  }
  Recount();
  // An empty entry still counts as dropped.
  return std::max<size_t>(before - bytes_, 1);
}

// Summed from scratch because a Put may replace an entry or push others out, which a running total
// would have to follow. Must run after each change to the three stores, before bytes_ is compared
// with a limit.
void SessionCaches::Recount() {
  bytes_ = 0;
  for (const auto& [sid, e] : hls_parsers_.entries()) bytes_ += e.bytes;
  for (const auto& [fid, e] : dash_parsers_.entries()) bytes_ += e.bytes;
  for (const auto& [stamp, m] : masters_) bytes_ += m.bytes;
}

}  // namespace zq
