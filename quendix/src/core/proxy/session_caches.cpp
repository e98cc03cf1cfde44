#include "quendix/src/core/proxy/session_caches.h"

#include <algorithm>

#include "quendix/netlib/log/logger.h"

namespace zq {

SessionCaches::SessionCaches(uint32_t hls_capacity, uint32_t dash_capacity) {
  hls_parsers_.SetCapacity(hls_capacity);
  dash_parsers_.SetCapacity(dash_capacity);
}

void SessionCaches::SetHlsCapacity(uint32_t capacity) {
  if (capacity == hls_parsers_.capacity()) return;
  ZLOG(lm::kDebug, "[PM] Change hls parsers capacity, now:%zu config:%zu",
       static_cast<size_t>(hls_parsers_.capacity()), static_cast<size_t>(capacity));
  hls_parsers_.SetCapacity(capacity);
}

void SessionCaches::SetDashCapacity(uint32_t parsers, uint32_t dash_ids) {
  if (parsers != dash_parsers_.capacity()) {
    ZLOG(lm::kDebug, "[PM] Change dash parsers capacity, now:%zu config:%zu",
         static_cast<size_t>(dash_parsers_.capacity()), static_cast<size_t>(parsers));
    dash_parsers_.SetCapacity(parsers);
  }
  if (dash_ids != dash_fids_.capacity()) {
    ZLOG(lm::kDebug, "[PM] Change dash did-fid capacity, now:%zu config:%zu",
         static_cast<size_t>(dash_fids_.capacity()), static_cast<size_t>(dash_ids));
    dash_fids_.SetCapacity(dash_ids);
  }
}

void SessionCaches::PutHls(uint32_t sid, std::shared_ptr<const M3u8Parser> parser,
                           const HlsPlaylistFacts& facts, bool master, uint64_t now_ms,
                           int64_t max_masters) {
  if (master) {
    masters_.emplace(now_ms, MasterPlaylist{parser, facts});
    while (!masters_.empty() &&
           static_cast<int64_t>(masters_.size()) > std::max<int64_t>(max_masters, 0)) {
      masters_.erase(masters_.begin());
    }
  }
  if (hls_parsers_.capacity() != 0) {
    hls_parsers_.Put(sid, std::move(parser));
    ZLOG(lm::kInfo, "[PM] Update hls Parsers cache, insert sid: %d cache size: %zu",
         static_cast<int>(sid), hls_parsers_.size());
  } else {
    ZLOG(lm::kDebug, "[PM] hls parsers not available, capacity is 0");
  }
}

std::shared_ptr<const M3u8Parser> SessionCaches::FindHls(uint32_t sid) {
  std::shared_ptr<const M3u8Parser>* cached = hls_parsers_.Find(sid);
  return cached ? *cached : nullptr;
}

void SessionCaches::DropHls(uint32_t sid) {
  std::shared_ptr<const M3u8Parser> dropped;
  hls_parsers_.Take(sid, &dropped);
}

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
                            uint32_t did) {
  if (dash_parsers_.capacity() == 0) {
    ZLOG(lm::kDebug, "[PM] dash parsers not available, capacity is 0");
    return;
  }
  dash_parsers_.Put(file_id, std::move(parser));
  dash_fids_.Put(did, file_id);
  ZLOG(lm::kInfo, "[PM] Update dash Parsers cache, insert fid: %s, zqdid: %d, cache size: %zu",
       file_id.c_str(), static_cast<int>(did), dash_parsers_.size());
}

std::shared_ptr<const MPDParser> SessionCaches::FindDash(const std::string& file_id) {
  std::shared_ptr<const MPDParser>* cached = dash_parsers_.Find(file_id);
  return cached ? *cached : nullptr;
}

std::shared_ptr<const MPDParser> SessionCaches::FindDashById(uint32_t did) {
  std::string* fid = dash_fids_.Find(did);
  return fid ? FindDash(*fid) : nullptr;
}

}  // namespace zq
