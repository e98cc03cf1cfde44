#include "quendix/src/core/base/seq_buffer.h"

#include <algorithm>
#include <cstring>

namespace zq {

void SeqBuffer::AppendTo(std::string& out, uint64_t n, uint64_t pos) {
  out.append(bytes_, front_ + static_cast<size_t>(pos), static_cast<size_t>(n));
}

void SeqBuffer::AppendTo(std::string& out, uint64_t n) { AppendTo(out, n, 0); }

void SeqBuffer::CopyTo(void* dst, uint64_t n, uint64_t pos) {
  if (n == 0) return;
  std::memcpy(dst, bytes_.data() + front_ + pos, static_cast<size_t>(n));
}

void SeqBuffer::CopyTo(void* dst, uint64_t n) { CopyTo(dst, n, 0); }

void SeqBuffer::Append(const void* src, uint64_t n) {
  // Room the reader freed at the front is used before the string grows: a
  // buffer read about as fast as it fills then stays near its held size
  // instead of doubling. Moves no more bytes than were consumed.
  if (front_ != 0 && bytes_.size() + n > bytes_.capacity() && front_ >= Size()) {
    bytes_.erase(0, front_);
    front_ = 0;
  }
  bytes_.append(static_cast<const char*>(src), static_cast<size_t>(n));
}

void SeqBuffer::Consume(uint64_t n) {
  front_ += static_cast<size_t>(std::min<uint64_t>(n, Size()));
  if (front_ == bytes_.size()) {
    Clear();
    // A drained buffer gives a large allocation back: many idle or paused
    // downloads would otherwise each keep their largest size.
    if (bytes_.capacity() > kKeptCapacity) std::string().swap(bytes_);
  } else if (front_ * 2 >= bytes_.size()) {
    // Moves at most as many bytes as were consumed since the last move.
    bytes_.erase(0, front_);
    front_ = 0;
  }
}

}  // namespace zq
