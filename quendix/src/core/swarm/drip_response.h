#ifndef QUENDIX_SRC_CORE_SWARM_DRIP_RESPONSE_H_
#define QUENDIX_SRC_CORE_SWARM_DRIP_RESPONSE_H_

#include <cstdint>
#include <functional>

namespace zq {

// One piece a peer hands to its chunk task. The data belongs to the peer and
// is valid only during the piece callback.
struct DripResponse {
  uint32_t ChunkIndex = 0;
  uint32_t ChunkHash = 0;  // XXH32 of the whole chunk, as the sender states it
  uint32_t PieceEsid = 0;  // encoding symbol id
  uint16_t PieceSize = 0;
  const uint8_t* PieceData = nullptr;
};

// A peer's piece callback; non-zero means the caller may have been destroyed.
using DripResponseCallback = std::function<int(const DripResponse&)>;

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_SWARM_DRIP_RESPONSE_H_
