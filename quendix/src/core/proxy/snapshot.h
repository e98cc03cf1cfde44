#ifndef QUENDIX_SRC_CORE_PROXY_SNAPSHOT_H_
#define QUENDIX_SRC_CORE_PROXY_SNAPSHOT_H_

#include <cstdint>
#include <string>

namespace zq {

// A task's progress since its previous report. Tasks fill one on the stack
// and hand it to SnapshotManager::SetSnapshot; several reports of a task are
// merged until the host reads them with zq_get_info.
struct Snapshot {
  uint64_t down_cdn = 0;         // bytes from the CDN since the previous report
  uint64_t down_peer = 0;        // bytes from peers since the previous report
  double down_cdn_speed = 0;     // bytes per second
  double down_peer_speed = 0;    // bytes per second
  std::string url;
  std::string ip;                // CDN server address; empty without a CDN source
  uint32_t dns_cost = 0;         // ms
  uint32_t connect_cost = 0;     // ms
  uint32_t header_cost = 0;      // ms, request sent to first response bytes
  int32_t cdn_status = 0;        // CDN error code, or HTTP status when that is 0 or -10
  // Kept for the task's own diagnosis; not part of the JSON text.
  uint64_t down_cdn6 = 0;        // of down_cdn, bytes over IPv6
  uint64_t down_peer6 = 0;       // of down_peer, bytes over IPv6
  bool ip_not_from_dns = false;  // the CDN address was not one the DNS origin gave
  bool http3 = false;            // the CDN peer speaks HTTP/3
  std::string local_ip;          // the bind address the task's connections use

  // One JSON object without blanks: url, ver, down_cdn, down_peer, ip,
  // down_cdn_speed, down_peer_speed, cdn_status, dns_cost, connect_cost,
  // header_cost, in this order. Strings are escaped and made valid UTF-8, so
  // the text parses whatever a URL holds.
  std::string ToJson() const;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_SNAPSHOT_H_
