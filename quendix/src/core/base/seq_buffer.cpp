#include "quendix/src/core/base/seq_buffer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace zq {

void SeqBuffer::Clear() {
  last_fill_ = end_ - fill_start_;
  // Bytes below the end may be held by views: the next bytes go behind it.
  if (shared()) {
    front_ = end_;
    fill_start_ = end_;
    return;
  }
  front_ = 0;
  end_ = 0;
  fill_start_ = 0;
}

SharedBytes SeqBuffer::Share(uint64_t n, uint64_t pos) const {
  if (n == 0) return SharedBytes();
  const char* at = data_.get() + front_ + static_cast<size_t>(pos);
  return SharedBytes(std::shared_ptr<const char>(data_, at), static_cast<size_t>(n));
}

void SeqBuffer::AppendTo(std::string& out, uint64_t n, uint64_t pos) {
  if (n == 0) return;
  out.append(data_.get() + front_ + static_cast<size_t>(pos), static_cast<size_t>(n));
}

void SeqBuffer::AppendTo(std::string& out, uint64_t n) { AppendTo(out, n, 0); }

void SeqBuffer::CopyTo(void* dst, uint64_t n, uint64_t pos) {
  if (n == 0) return;
  std::memcpy(dst, data_.get() + front_ + pos, static_cast<size_t>(n));
}

void SeqBuffer::CopyTo(void* dst, uint64_t n) { CopyTo(dst, n, 0); }

void SeqBuffer::Append(const void* src, uint64_t n) {
  if (n == 0) return;
  const size_t count = static_cast<size_t>(n);
  const char* from = static_cast<const char*>(src);
  char* tail = data_.get() + end_;
  // Bytes a reader wrote where Reserve pointed are already in place; bytes
  // further into the reserved room (a cut front) move down to the end.
  const uintptr_t at = reinterpret_cast<uintptr_t>(from);
  const uintptr_t free_begin = reinterpret_cast<uintptr_t>(tail);
  const uintptr_t free_end = reinterpret_cast<uintptr_t>(data_.get() + capacity_);
  if (data_ && at >= free_begin && at < free_end && count <= free_end - at) {
    if (from != tail) std::memmove(tail, from, count);
    end_ += count;
    return;
  }
  MakeRoom(count);
  std::memcpy(data_.get() + end_, from, count);
  end_ += count;
}

void SeqBuffer::Consume(uint64_t n) {
  front_ += static_cast<size_t>(std::min<uint64_t>(n, Size()));
  if (front_ != end_) return;
  Clear();  // starts again at the front unless views hold the bytes below
  // A drained buffer gives a large allocation back: many idle or paused
  // downloads would otherwise each keep their largest size.
  if (capacity_ > kept_bytes_) {
    data_.reset();  // views keep it until they let go
    capacity_ = 0;
    front_ = 0;
    end_ = 0;
    fill_start_ = 0;
  }
}

char* SeqBuffer::Reserve(size_t min_room, size_t* room) {
  if (front_ == end_ && front_ != 0) {
    if (!shared()) {
      // Its views have all been let go: it starts again at the front of its
      // allocation, and nothing moves.
      front_ = 0;
      end_ = 0;
      fill_start_ = 0;
    } else if (capacity_ - end_ < std::max(last_fill_, capacity_ / 2)) {
      // Another fill like the last, or the next few, would run out of room
      // with bytes held and copy them to a new allocation; one now costs no
      // copy.
      data_ = std::shared_ptr<char[]>(new char[capacity_]);
      front_ = 0;
      end_ = 0;
      fill_start_ = 0;
    }
  }
  if (capacity_ - end_ < std::max<size_t>(min_room, 1)) MakeRoom(std::max<size_t>(min_room, 1));
  *room = capacity_ - end_;
  return data_.get() + end_;
}

void SeqBuffer::MakeRoom(size_t min_room) {
  if (capacity_ - end_ >= min_room) return;
  const size_t held = Size();
  // Moving down pays only when no more bytes move than the reader freed
  // since the last move: each byte then moves at most once.
  const bool fits_moved = front_ >= held && capacity_ - held >= min_room;
  if (fits_moved && !shared()) {
    if (held != 0) std::memmove(data_.get(), data_.get() + front_, held);
    fill_start_ = fill_start_ > front_ ? fill_start_ - front_ : 0;
    front_ = 0;
    end_ = held;
    return;
  }
  // Views hold the allocation: the held bytes go to a new one of the size a
  // move down would have kept, which copies them no more than a move would.
  const size_t capacity = fits_moved ? capacity_ : std::max(held + min_room, 2 * capacity_);
  // Uninitialised on purpose: every byte is written before it is read.
  std::shared_ptr<char[]> grown(new char[capacity]);
  if (held != 0) std::memcpy(grown.get(), data_.get() + front_, held);
  data_ = std::move(grown);
  capacity_ = capacity;
  fill_start_ = fill_start_ > front_ ? fill_start_ - front_ : 0;
  front_ = 0;
  end_ = held;
}

}  // namespace zq
