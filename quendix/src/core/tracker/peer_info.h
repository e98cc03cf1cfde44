#ifndef QUENDIX_SRC_CORE_TRACKER_PEER_INFO_H_
#define QUENDIX_SRC_CORE_TRACKER_PEER_INFO_H_

#include <cstdint>
#include <string>
#include <vector>

namespace zq {

// What is known of one HTTP source: the task's own CDN address or an edge
// node named by the seeds tracker. A plain value.
struct PeerInfo {
  enum Type : int32_t {
    kCdn = 0,        // origin or CDN address of the task URL
    kHttpNode = 1,   // tracker node, HTTP-mode answer
    kMsNode = 2,     // tracker node of kind "ms"
    kInfoNode = 4,   // tracker node, info-mode answer
    kHttp3Cdn = 7,   // HTTP/3 CDN source
  };
  struct UrlEntry {
    std::string url;
    std::string name;
  };

  // Every type but the two CDN ones is a typed source.
  bool IsTyped() const { return type != kCdn && type != kHttp3Cdn; }

  int32_t type = kCdn;
  std::string host_name;  // "CDN" or "ZQCDN" for a CDN source
  std::string peer_id;
  uint32_t reserved_u32 = 0;
  uint32_t cap = 0;
  int32_t reserved_i32 = 3;
  int16_t reserved_i16 = 0;
  uint64_t reserved_u64 = 0;
  std::string mapped_ip;
  uint16_t mapped_port = 0;
  std::string ip;
  uint16_t port = 0;
  std::string ip6;
  uint16_t port6 = 0;
  std::string extra_addr[4];  // further addresses of an info-mode node
  std::string request_url;    // what a typed source requests instead of the task URL
  std::vector<UrlEntry> url_list;
  std::string uaddr;
  int32_t block_id = 0;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_TRACKER_PEER_INFO_H_
