#ifndef QUENDIX_SRC_CORE_PROXY_MEDIA_INFO_H_
#define QUENDIX_SRC_CORE_PROXY_MEDIA_INFO_H_

#include <cstdint>
#include <string>

namespace zq {

// What one proxy request says about its media beyond the request itself.
// Built by the request handler on its stack; the task-creation operations copy
// what their task type uses. A default record (all zero, empty, false) stands
// for requests without a player of their own: the download fallback and
// preloads.
struct MediaInfo {
  uint64_t media_length = 0;    // zqfs, bytes; 0 = unknown
  uint64_t media_duration = 0;  // not carried by any request yet
  std::string cdn_trace_tag;    // the player's User-Agent
  std::string bind_ip;          // X-Zq-Bip, else the host's local IP, else empty
  uint64_t rate_limit = 0;      // zqrl; read but not applied
  bool pure_download = false;   // request mode 8
  uint64_t cdn_range_size = 0;  // zqrangesize; read but not applied
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_MEDIA_INFO_H_
