/*
 * Collects early bytes in one buffer per piece, filled front to back from start to recv_end. Bytes
 * enter through Store, either copied or already read into memory lent by WritableAt. ReadyAt
 * exposes the part at the delivery point, and RemoveExpired gives buffers back as that point
 * advances. Lookups take the first match in deque order.
 */
#include "quendix/src/core/http/piece_store.h"

#include <algorithm>
#include <utility>

namespace zq {

void PieceStore::Add(uint64_t start, uint64_t end_exclusive, const HttpPeer* peer) {
  Piece piece;
  piece.start = start;
  piece.recv_end = start;
  piece.end = end_exclusive;
  piece.peer = peer;
  pieces_.push_back(std::move(piece));
}

size_t PieceStore::Store(const HttpPeer* peer, uint64_t peer_start, uint64_t offset,
                         const char* data, size_t length) {
  for (Piece& piece : pieces_) {
    if (piece.peer != peer || piece.start != peer_start) continue;
    // Only an exact continuation within the piece is kept.
    if (offset != piece.recv_end || length > piece.end - piece.recv_end) return 0;
    // The buffer must exist before data is compared with its tail; an existing one is kept, so
    // memory lent by WritableAt is recognised.
    TakeBuffer(&piece);
    // Bytes read straight into the piece are only counted in.
    const bool in_place = data == piece.data.tail();
    if (!(in_place ? piece.data.Commit(length) : piece.data.Append(data, length))) return 0;
    piece.recv_end += length;
    return length;
  }
  return 0;
}

size_t PieceStore::WritableAt(const HttpPeer* peer, uint64_t peer_start, uint64_t offset,
                              char** out, uint64_t max) {
  for (Piece& piece : pieces_) {
    if (piece.peer != peer || piece.start != peer_start) continue;
    if (offset != piece.recv_end || piece.recv_end == piece.end) return 0;
    TakeBuffer(&piece);
    *out = piece.data.tail();
    // With a 100-byte buffer, 30 bytes stored and max 50, this is min(70, 50) = 50.
    return static_cast<size_t>(std::min<uint64_t>(piece.data.capacity() - piece.data.size(), max));
  }
  return 0;
}

const PieceStore::Piece* PieceStore::Find(const HttpPeer* peer, uint64_t peer_start) const {
  for (const Piece& piece : pieces_) {
    if (piece.peer == peer && piece.start == peer_start) return &piece;
  }
  return nullptr;
}

bool PieceStore::StoredEnd(uint64_t start, uint64_t* recv_end) const {
  for (const Piece& piece : pieces_) {
    if (piece.start == start) {
      *recv_end = piece.recv_end;
      return true;
    }
  }
  return false;
}

PieceStore::Ready PieceStore::ReadyAt(uint64_t offset) const {
  for (const Piece& piece : pieces_) {
    // A piece with start 100 and recv_end 150 serves offset 120 with 30 bytes from index 20; at
    // offset 150 it has nothing.
    if (piece.start <= offset && offset < piece.recv_end) {
      Ready out;
      out.data = piece.data.data() + (offset - piece.start);
      out.length = static_cast<size_t>(piece.recv_end - offset);
      return out;
    }
  }
  return Ready();
}

size_t PieceStore::RemoveExpired(uint64_t offset, uint64_t slack) {
  size_t removed = 0;
  for (auto it = pieces_.begin(); it != pieces_.end();) {
    const bool delivered = it->recv_end == it->end && offset >= it->recv_end;
    // Slack is added rather than subtracting recv_end from offset, which would wrap for a piece
    // still ahead. With slack 10, recv_end 100 survives offset 110 and goes at 111.
    const bool left_behind = it->recv_end + slack < offset;
    if (delivered || left_behind) {
      Release(&*it);
      it = pieces_.erase(it);
      ++removed;
      continue;
    }
    // Stored bytes behind the delivery point are never read again: the
    // piece's later bytes go to the owner directly.
    if (offset >= it->recv_end) Release(&*it);
    ++it;
  }
  return removed;
}

void PieceStore::AddPlaceholder(uint64_t done, uint64_t old_start, uint64_t new_start,
                                uint64_t end_exclusive, const HttpPeer* peer) {
  for (auto it = pieces_.begin(); it != pieces_.end(); ++it) {
    // Start 100 with done 40 matches only new_start 140; without a match nothing is added.
    if (it->start == old_start && it->start + done == new_start) {
      Piece piece;
      piece.start = new_start;
      piece.recv_end = new_start;
      piece.end = end_exclusive;
      piece.peer = peer;
      pieces_.insert(it + 1, std::move(piece));
      // Inserting invalidates deque iterators, so the walk must end here.
      return;
    }
  }
}

void PieceStore::SetPeer(uint64_t start, uint64_t end_exclusive, const HttpPeer* peer) {
  for (Piece& piece : pieces_) {
    if (piece.start == start && piece.end == end_exclusive) {
      piece.peer = peer;
      return;
    }
  }
}

void PieceStore::ForgetPeer(const HttpPeer* peer) {
  for (Piece& piece : pieces_) {
    // Peers are compared by address, so a stale pointer could match a later peer allocated at the
    // same place.
    if (piece.peer == peer) piece.peer = nullptr;
  }
}

void PieceStore::Clear() {
  for (Piece& piece : pieces_) Release(&piece);
  pieces_.clear();
}

void PieceStore::TakeBuffer(Piece* piece) {
  // One buffer per piece, sized to it: a piece is bounded by the window.
  if (piece->data.capacity() != 0) return;
  const size_t capacity = static_cast<size_t>(piece->end - piece->start);
  piece->data = pool_ != nullptr ? pool_->Take(capacity) : PieceBuffer(capacity);
}

void PieceStore::Release(Piece* piece) {
  PieceBuffer buffer = std::move(piece->data);  // leaves the piece without one
  // Zero capacity means no buffer was held, so releasing a piece twice gives nothing back the
  // second time.
  if (pool_ != nullptr && buffer.capacity() != 0) pool_->Give(std::move(buffer));
}

uint64_t PieceStore::stored_bytes() const {
  uint64_t total = 0;
  // Counts buffered bytes, not recv_end - start: a released piece keeps its recv_end but holds no
  // bytes.
  for (const Piece& piece : pieces_) total += piece.data.size();
  return total;
}

}  // namespace zq
