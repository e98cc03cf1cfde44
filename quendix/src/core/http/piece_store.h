#ifndef QUENDIX_SRC_CORE_HTTP_PIECE_STORE_H_
#define QUENDIX_SRC_CORE_HTTP_PIECE_STORE_H_

#include <cstddef>
#include <cstdint>
#include <deque>

#include "quendix/src/core/base/piece_buffer_pool.h"

namespace zq {

class HttpPeer;

// Bytes of the parallel range task that arrived ahead of the delivery
// point, one entry per requested piece in request order. Pure: no I/O, no
// clock; peers are identities only and never dereferenced. Piece bytes come
// from the pool and go back to it as soon as they are not needed.
class PieceStore {
 public:
  // pool: not owned, outlives the store (the Context's); null allocates
  // every piece afresh.
  explicit PieceStore(PieceBufferPool* pool = nullptr) : pool_(pool) {}
  ~PieceStore() { Clear(); }
  PieceStore(const PieceStore&) = delete;
  PieceStore& operator=(const PieceStore&) = delete;

  struct Piece {
    uint64_t start = 0;     // first byte of the piece
    uint64_t recv_end = 0;  // one past the last stored byte (starts at start)
    uint64_t end = 0;       // one past the last byte of the piece
    PieceBuffer data;       // stored bytes, from start
    const HttpPeer* peer = nullptr;  // expected to fill the piece, or none
  };
  struct Ready {
    const char* data = nullptr;
    size_t length = 0;
  };

  void Add(uint64_t start, uint64_t end_exclusive, const HttpPeer* peer);
  // Appends a body of `peer` (whose request starts at peer_start) when it
  // continues its piece exactly; returns the bytes stored, 0 otherwise.
  size_t Store(const HttpPeer* peer, uint64_t peer_start, uint64_t offset, const char* data,
               size_t length);
  // Memory right behind the stored bytes of the piece of `peer` when `offset`
  // continues it exactly, at most `max` bytes: sets *out and returns its
  // size, else 0. Bytes read there are kept by a Store of that memory.
  size_t WritableAt(const HttpPeer* peer, uint64_t peer_start, uint64_t offset, char** out,
                    uint64_t max);
  // The piece `peer` (whose request starts at peer_start) fills, or null.
  const Piece* Find(const HttpPeer* peer, uint64_t peer_start) const;
  // recv_end of the piece starting at `start`; false when there is none.
  bool StoredEnd(uint64_t start, uint64_t* recv_end) const;
  // The stored bytes from `offset` of the first piece holding it; valid
  // until the store changes.
  Ready ReadyAt(uint64_t offset) const;
  // Drops every piece that is complete and handed over, or whose stored end
  // lies more than `slack` bytes behind `offset`, and frees the stored bytes
  // of pieces the delivery point has passed; returns the pieces dropped.
  size_t RemoveExpired(uint64_t offset, uint64_t slack);
  // A retried piece resumes at new_start: a placeholder for its rest goes
  // right behind the piece whose stored part ends there.
  void AddPlaceholder(uint64_t done, uint64_t old_start, uint64_t new_start,
                      uint64_t end_exclusive, const HttpPeer* peer);
  // The piece [start, end_exclusive) gets another peer (or none).
  void SetPeer(uint64_t start, uint64_t end_exclusive, const HttpPeer* peer);
  // Forgets a released peer.
  void ForgetPeer(const HttpPeer* peer);
  void Clear();

  size_t piece_count() const { return pieces_.size(); }
  uint64_t stored_bytes() const;
  const std::deque<Piece>& pieces() const { return pieces_; }

 private:
  void TakeBuffer(Piece* piece);
  void Release(Piece* piece);

  PieceBufferPool* pool_;
  std::deque<Piece> pieces_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_HTTP_PIECE_STORE_H_
