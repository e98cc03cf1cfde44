#ifndef QUENDIX_SRC_CORE_BASE_PIECE_BUFFER_POOL_H_
#define QUENDIX_SRC_CORE_BASE_PIECE_BUFFER_POOL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zq {

// The bytes of one piece: a fixed capacity, filled from the front. The bytes
// are not zero-filled: only [0, size) is ever read.
class PieceBuffer {
 public:
  PieceBuffer() = default;
  explicit PieceBuffer(size_t capacity);
  PieceBuffer(PieceBuffer&& other) noexcept;
  PieceBuffer& operator=(PieceBuffer&& other) noexcept;

  // Copies length bytes behind the held ones; false (nothing copied) when
  // they do not fit.
  bool Append(const char* data, size_t length);
  // Counts in length bytes already written at tail(); false when they do
  // not fit.
  bool Commit(size_t length);
  void Clear() { size_ = 0; }

  const char* data() const { return bytes_.get(); }
  // Where the next bytes go; null without a buffer.
  char* tail() { return bytes_ ? bytes_.get() + size_ : nullptr; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

// The Context's idle piece buffers. A freed piece buffer of several MiB would
// otherwise go back to the kernel, and the next piece would be written into
// fresh pages (a page fault and a zero fill per 4 KiB). Shared by every piece
// store of one Context; network thread only, no lock.
class PieceBufferPool {
 public:
  // At most this many idle bytes (three default pieces) stay between pieces.
  static constexpr size_t kContextMaxIdleBytes = 16u << 20;

  explicit PieceBufferPool(size_t max_idle_bytes = kContextMaxIdleBytes)
      : max_idle_bytes_(max_idle_bytes) {}
  PieceBufferPool(const PieceBufferPool&) = delete;
  PieceBufferPool& operator=(const PieceBufferPool&) = delete;

  // The smallest idle buffer that holds capacity bytes, emptied; else a new
  // one of exactly that capacity.
  PieceBuffer Take(size_t capacity);
  // Keeps the buffer for a later Take unless that would pass the idle bound,
  // in which case it is freed.
  void Give(PieceBuffer buffer);
  // Frees every idle buffer (nothing is downloading).
  void ReleaseIdle();

  size_t idle_count() const { return idle_.size(); }
  size_t idle_bytes() const { return idle_bytes_; }
  // Buffers allocated rather than reused, since construction.
  uint64_t allocations() const { return allocations_; }

 private:
  size_t max_idle_bytes_;
  size_t idle_bytes_ = 0;
  uint64_t allocations_ = 0;
  std::vector<PieceBuffer> idle_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_PIECE_BUFFER_POOL_H_
