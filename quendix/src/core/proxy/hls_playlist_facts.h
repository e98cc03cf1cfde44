#ifndef QUENDIX_SRC_CORE_PROXY_HLS_PLAYLIST_FACTS_H_
#define QUENDIX_SRC_CORE_PROXY_HLS_PLAYLIST_FACTS_H_

#include <string>
#include <vector>

namespace zq {

// What the proxy reads of a parsed HLS playlist; the parser itself is shared
// with the proxy's caches unchanged. An HLS task hands these over with its
// parser.
struct HlsPlaylistFacts {
  std::string task_id;                     // of the playlist request
  std::string url;                         // the playlist's own URL
  std::vector<std::string> variant_uris;   // a master playlist's variant playlists
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_HLS_PLAYLIST_FACTS_H_
