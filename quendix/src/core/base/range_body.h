#ifndef QUENDIX_SRC_CORE_BASE_RANGE_BODY_H_
#define QUENDIX_SRC_CORE_BASE_RANGE_BODY_H_

#include <cstddef>
#include <cstdint>

namespace zq {

// One piece of an HTTP range body as a source hands it to its owner.
// `data` points into the source's receive buffer and is valid only during
// the callback that carries it.
struct RangeBody {
  const char* data = nullptr;  // not owned
  size_t length = 0;
  uint64_t offset = 0;    // file offset of data[0]
  int32_t peer_type = 0;  // the source's PeerInfo type
  int32_t ip_family = 1;  // 1 IPv4, 2 IPv6
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_RANGE_BODY_H_
