/*
 * Piece buffers move between their users and an idle list, so that memory is reused instead of
 * allocated again. Take hands a buffer out and Give takes it back; idle_bytes_ follows the summed
 * capacity of the list through both.
 */
#include "quendix/src/core/base/piece_buffer_pool.h"

#include <cstring>
#include <utility>

namespace zq {

PieceBuffer::PieceBuffer(size_t capacity)
    : bytes_(capacity != 0 ? new char[capacity] : nullptr), capacity_(capacity) {}

PieceBuffer::PieceBuffer(PieceBuffer&& other) noexcept
    : bytes_(std::move(other.bytes_)), capacity_(other.capacity_), size_(other.size_) {
  // A moved-from buffer has no memory left, so its capacity must drop to zero or Append would
  // accept bytes for a null pointer.
  other.capacity_ = 0;
  other.size_ = 0;
}

PieceBuffer& PieceBuffer::operator=(PieceBuffer&& other) noexcept {
  if (this == &other) return *this;
  bytes_ = std::move(other.bytes_);
  capacity_ = other.capacity_;
  size_ = other.size_;
  other.capacity_ = 0;
  other.size_ = 0;
  return *this;
}

bool PieceBuffer::Append(const char* data, size_t length) {
  // size_ never exceeds capacity_, so this subtraction cannot wrap, whereas size_ + length could.
  if (length > capacity_ - size_) return false;
  if (length != 0) std::memcpy(bytes_.get() + size_, data, length);
  size_ += length;
  return true;
}

bool PieceBuffer::Commit(size_t length) {
  if (length > capacity_ - size_) return false;
  size_ += length;
  return true;
}

PieceBuffer PieceBufferPool::Take(size_t capacity) {
  size_t best = idle_.size();
  for (size_t i = 0; i < idle_.size(); ++i) {
    if (idle_[i].capacity() < capacity) continue;
    // Best fit: with 4, 8 and 6 MiB idle, a request for 5 takes the 6.
    if (best == idle_.size() || idle_[i].capacity() < idle_[best].capacity()) best = i;
  }
  if (best == idle_.size()) {
    ++allocations_;
    return PieceBuffer(capacity);
  }
  PieceBuffer out = std::move(idle_[best]);
  // The last entry fills the gap, which avoids shifting the rest; the order of the list carries no
  // meaning.
  idle_[best] = std::move(idle_.back());
  idle_.pop_back();
  idle_bytes_ -= out.capacity();
  out.Clear();
  return out;
}

void PieceBufferPool::Give(PieceBuffer buffer) {
  if (buffer.capacity() == 0 || buffer.capacity() > max_idle_bytes_ - idle_bytes_) return;
  idle_bytes_ += buffer.capacity();
  idle_.push_back(std::move(buffer));
}

void PieceBufferPool::ReleaseIdle() {
  idle_.clear();
  idle_.shrink_to_fit();
  idle_bytes_ = 0;
}

}  // namespace zq
