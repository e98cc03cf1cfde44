/*
 * Holds queued bytes in one realloc'd block, with the consumed front left in place as an offset.
 * Append reserves room and copies in behind the held bytes; a caller can also Reserve, write at
 * WriteBegin and then Commit. Read copies out and hands over to Consume, which alone compacts and
 * shrinks. Reserve, Consume and Clear can move or free the block, so pointers into it do not
 * outlast them.
 */
#include "quendix/netlib/base/byte_buffer.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace zq {

namespace {

// Rounds up to a multiple of step; false on overflow.
bool RoundUp(size_t n, size_t step, size_t* out) {
  size_t rem = n % step;
  if (rem == 0) {
    *out = n;
    return true;
  }
  if (n > SIZE_MAX - (step - rem)) return false;
  *out = n + (step - rem);
  return true;
}

}  // namespace

ByteBuffer::~ByteBuffer() { Clear(); }

void ByteBuffer::Init() {
  data_ = nullptr;
  capacity_ = 0;
  read_offset_ = 0;
  length_ = 0;
}

void ByteBuffer::Clear() {
  free(data_);
  Init();
}

bool ByteBuffer::Reserve(size_t n) {
  size_t used = read_offset_ + length_;
  // Consumed front bytes count as used, since nothing is moved here.
  if (n < SIZE_MAX - used && used + n < capacity_) return true;
  size_t grown;
  if (capacity_ < kDoublingLimitBytes / 2) {
    grown = capacity_ * 2;
  } else {
    grown = capacity_;
  }
  if (n > SIZE_MAX - grown) return false;
  size_t new_capacity;
  // With capacity 64 KiB and n = 100, 131072 + 100 rounds up to 196608.
  if (!RoundUp(n + grown, kGrowStepBytes, &new_capacity)) return false;
  // Reserve(0) on an empty buffer still gets a block: realloc to 0 bytes
  // would free it.
  if (new_capacity == 0) new_capacity = kGrowStepBytes;
  auto* block = static_cast<uint8_t*>(realloc(data_, new_capacity));
  if (block == nullptr) return false;
  data_ = block;
  capacity_ = new_capacity;
  return true;
}

int ByteBuffer::Append(const void* src, size_t n) {
  if (n > static_cast<size_t>(INT_MAX)) return -1;
  if (!Reserve(n)) return -1;
  if (n > 0) memcpy(data_ + read_offset_ + length_, src, n);
  length_ += n;
  return static_cast<int>(n);
}

bool ByteBuffer::Commit(size_t n) {
  // Subtracting cannot wrap thanks to the class invariant, while adding a huge n could.
  if (n > capacity_ - read_offset_ - length_) return false;
  length_ += n;
  return true;
}

bool ByteBuffer::Consume(size_t n) {
  if (n > length_) return false;
  read_offset_ += n;
  length_ -= n;
  if (length_ == 0) {
    read_offset_ = 0;
  } else if (read_offset_ > kCompactOffsetBytes) {
    memmove(data_, data_ + read_offset_, length_);
    read_offset_ = 0;
  }
  if (capacity_ > kShrinkAboveBytes && length_ < capacity_ / 4) {
    size_t target = 0;
    // The held bytes stay at their offset, so the new block must cover the offset too.
    RoundUp(read_offset_ + length_, kShrinkStepBytes, &target);  // cannot overflow: below capacity_
    if (target == 0) target = kShrinkEmptyBytes;
    auto* block = static_cast<uint8_t*>(realloc(data_, target));
    if (block == nullptr) return false;
    data_ = block;
    capacity_ = target;
  }
  return true;
}

int ByteBuffer::Read(void* dst, size_t n) {
  if (data_ == nullptr || length_ == 0) return 0;
  size_t count = n < length_ ? n : length_;
  if (count > static_cast<size_t>(INT_MAX)) count = INT_MAX;
  memcpy(dst, data_ + read_offset_, count);
  // Can fail only in the shrink, after the bytes are dropped, so the count still holds.
  Consume(count);
  return static_cast<int>(count);
}

}  // namespace zq
