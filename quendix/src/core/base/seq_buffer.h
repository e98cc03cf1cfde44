#ifndef QUENDIX_SRC_CORE_BASE_SEQ_BUFFER_H_
#define QUENDIX_SRC_CORE_BASE_SEQ_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quendix/netlib/base/shared_bytes.h"
#include "quendix/src/core/base/base_buffer.h"

namespace zq {

// The held bytes in one contiguous allocation, [front, end) of it. Reads
// never remove. Consume only advances the front: nothing moves until an
// append finds no room behind the end, and then the held bytes move down only
// when no more of them remain than were consumed, so each byte moves at most
// once; otherwise the allocation grows. A drained buffer starts again at the
// front of the allocation it has, up to its kept bound, so a download that
// fills and drains in turns allocates and copies nothing more once it has its
// size. The only storage that can copy from a position, so drop mode
// (re-reads behind the send offset) needs it.
//
// Reserve and Commit let a reader (a socket, a TLS session) write the next
// bytes in place; Append of memory Reserve gave only commits it.
//
// Share hands held bytes out without a copy, as views that keep the
// allocation alive. While any view is out the allocation is never written
// below its end again (no move down, no restart at its front): the buffer
// goes on behind the end, and once no room is left there it moves to a new
// allocation, leaving the old one to the views, which free it. A drained
// buffer with less room behind its end than it last filled, or than half
// its allocation, moves at once, with nothing to copy: otherwise a coming
// fill would run out of room with its bytes held, and copy them all.
class SeqBuffer : public BaseBuffer {
 public:
  // Capacity a drained buffer keeps by default.
  static constexpr size_t kDefaultKeptBytes = 64 * 1024;

  // kept_bytes: the largest allocation a drained buffer keeps; a larger one
  // is given back, so idle or paused downloads each keep at most this.
  explicit SeqBuffer(size_t kept_bytes = kDefaultKeptBytes) : kept_bytes_(kept_bytes) {}
  // A copy would share the allocation and write behind the same end.
  SeqBuffer(const SeqBuffer&) = delete;
  SeqBuffer& operator=(const SeqBuffer&) = delete;

  // BaseBuffer
  uint64_t Size() const override { return end_ - front_; }
  uint64_t Capacity() const override { return capacity_; }
  void Clear() override;  // keeps the allocation
  bool Empty() const override { return end_ == front_; }
  void AppendTo(std::string& out, uint64_t n, uint64_t pos) override;
  void AppendTo(std::string& out, uint64_t n) override;
  void CopyTo(void* dst, uint64_t n, uint64_t pos) override;
  void CopyTo(void* dst, uint64_t n) override;
  // src may be memory Reserve gave (then nothing is copied when it is the
  // reserved front, and n must fit the reservation).
  void Append(const void* src, uint64_t n) override;
  void Consume(uint64_t n) override;

  // Room for at least min_room more bytes behind the held ones: returns where
  // they go and sets *room to all the room there is. Valid until the next
  // call that changes the buffer; nothing is held until Commit or Append.
  char* Reserve(size_t min_room, size_t* room);
  // n bytes written at Reserve's pointer are held; n is at most its room.
  void Commit(size_t n) { end_ += n; }
  // n held bytes from position pos as a view that stays valid and unchanged
  // whatever the buffer does next (Consume, Clear, appends, its destruction).
  SharedBytes Share(uint64_t n, uint64_t pos) const;
  // A view handed out by Share is still held somewhere.
  bool shared() const { return data_.use_count() > 1; }
  // The largest allocation a drained buffer keeps from now on.
  void set_kept_bytes(size_t bytes) { kept_bytes_ = bytes; }
  // Gives the allocation back when nothing is held (the reader is done with
  // it, whatever the kept bound).
  void Release() {
    if (!Empty()) return;
    front_ = 0;
    end_ = 0;
    fill_start_ = 0;
    data_.reset();  // views keep it until they let go
    capacity_ = 0;
  }

 private:
  // Makes room for min_room bytes behind end_ (moves or grows).
  void MakeRoom(size_t min_room);

  size_t kept_bytes_;
  std::shared_ptr<char[]> data_;  // shared with the views Share gave
  size_t capacity_ = 0;
  size_t front_ = 0;  // data_[0, front_) is consumed
  size_t end_ = 0;    // data_[end_, capacity_) is free
  size_t fill_start_ = 0;  // where the bytes held since the buffer was last empty begin
  size_t last_fill_ = 0;   // bytes held when it was last drained
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_SEQ_BUFFER_H_
