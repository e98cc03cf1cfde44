#ifndef QUENDIX_NETLIB_BASE_BYTE_BUFFER_H_
#define QUENDIX_NETLIB_BASE_BYTE_BUFFER_H_

#include <cstddef>
#include <cstdint>

namespace zq {

// A growable byte queue with a read offset: bytes are appended at the back and
// consumed from the front. Grows in 64 KiB steps and compacts only when more
// than 64 KiB lies consumed at its front, so most appends and consumes are
// plain copies. Invariant: read_offset() + size() <= capacity().
class ByteBuffer {
 public:
  // Growth doubles the capacity until it reaches this size, then adds it.
  static constexpr size_t kDoublingLimitBytes = 32u << 20;
  static constexpr size_t kGrowStepBytes = 64u << 10;
  // More than this many consumed bytes at the front move the rest down.
  static constexpr size_t kCompactOffsetBytes = 64u << 10;
  // Above this capacity a buffer less than a quarter full shrinks.
  static constexpr size_t kShrinkAboveBytes = 128u << 10;
  static constexpr size_t kShrinkStepBytes = 1024;
  static constexpr size_t kShrinkEmptyBytes = 8192;

  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Zeroes all fields without freeing (for a buffer whose block was handed on).
  void Init();
  // Frees the block and zeroes all fields.
  void Clear();

  // Makes room for n more bytes behind the held ones; false when the memory
  // cannot be obtained (the buffer is then unchanged).
  bool Reserve(size_t n);
  // Copies n bytes behind the held ones; n, or -1 when memory cannot be
  // obtained or n does not fit the result type.
  int Append(const void* src, size_t n);

  uint8_t* ReadBegin() const { return data_ ? data_ + read_offset_ : nullptr; }
  uint8_t* WriteBegin() const { return data_ ? data_ + read_offset_ + length_ : nullptr; }
  // Adds n written bytes at WriteBegin() to the held ones; false (and nothing
  // changes) when they would pass the end of the block.
  bool Commit(size_t n);

  // Drops n bytes from the front; false when fewer are held, or when a shrink
  // fails (the bytes are consumed then and stay valid in the old block).
  bool Consume(size_t n);
  // Copies up to n bytes from the front into dst and consumes them.
  int Read(void* dst, size_t n);

  size_t size() const { return length_; }
  size_t capacity() const { return capacity_; }
  size_t read_offset() const { return read_offset_; }
  bool empty() const { return length_ == 0; }

 private:
  uint8_t* data_ = nullptr;  // owned; malloc'd so it can be realloc'd
  size_t capacity_ = 0;
  size_t read_offset_ = 0;
  size_t length_ = 0;
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_BASE_BYTE_BUFFER_H_
