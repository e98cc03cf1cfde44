#ifndef QUENDIX_SRC_CORE_SWARM_CHUNK_REQUEST_H_
#define QUENDIX_SRC_CORE_SWARM_CHUNK_REQUEST_H_

#include <cstdint>
#include <memory>
#include <string>

namespace zq {

namespace raptorq {
class Decoder;
}  // namespace raptorq

// The per-chunk record of a Drip task and, by value, the decode job of the
// decode pool. Copies share the decoder; a move leaves the source with empty
// strings and no decoder.
struct ChunkRequest {
  uint32_t chunk_index = 0;
  uint32_t chunk_hash = 0;  // expected XXH32, from the first piece taken
  uint32_t data_hash = 0;   // XXH32 of chunk_data by a worker; 0 = not computed
  uint32_t received_pieces = 0;
  uint32_t spare_count_1 = 0;
  uint32_t invalid_pieces = 0;
  uint32_t decoded_at_pieces = 0;
  int32_t lack_pieces = 0;
  uint32_t v4_pieces = 0;
  uint32_t spare_count_2 = 0;
  uint64_t wait_since_ms = 0;
  bool decoded = false;
  bool decoding = false;
  std::shared_ptr<raptorq::Decoder> decoder;
  uint32_t task_number = 0;
  std::string chunk_data;
  std::string first_piece_peer;

  ChunkRequest() = default;
  ChunkRequest(const ChunkRequest&) = default;
  ChunkRequest& operator=(const ChunkRequest&) = default;
  // Spelled out so the moved-from strings are empty whatever the library does.
  ChunkRequest(ChunkRequest&& o) noexcept { *this = std::move(o); }
  ChunkRequest& operator=(ChunkRequest&& o) noexcept {
    if (this == &o) return *this;
    chunk_index = o.chunk_index;
    chunk_hash = o.chunk_hash;
    data_hash = o.data_hash;
    received_pieces = o.received_pieces;
    spare_count_1 = o.spare_count_1;
    invalid_pieces = o.invalid_pieces;
    decoded_at_pieces = o.decoded_at_pieces;
    lack_pieces = o.lack_pieces;
    v4_pieces = o.v4_pieces;
    spare_count_2 = o.spare_count_2;
    wait_since_ms = o.wait_since_ms;
    decoded = o.decoded;
    decoding = o.decoding;
    decoder = std::move(o.decoder);
    o.decoder.reset();
    task_number = o.task_number;
    chunk_data = std::move(o.chunk_data);
    o.chunk_data.clear();
    first_piece_peer = std::move(o.first_piece_peer);
    o.first_piece_peer.clear();
    return *this;
  }
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_SWARM_CHUNK_REQUEST_H_
