#ifndef QUENDIX_SRC_CORE_BASE_SEQ_BUFFER_H_
#define QUENDIX_SRC_CORE_BASE_SEQ_BUFFER_H_

#include <cstdint>
#include <string>

#include "quendix/src/core/base/base_buffer.h"

namespace zq {

// The held bytes in one contiguous string. Reads never remove. Consume only
// advances the front; the rest is moved down once the consumed part is at
// least half the string, so a buffer read out in small pieces moves each byte
// at most once instead of on every read. The only storage that can copy from
// a position, so drop mode (re-reads behind the send offset) needs it.
class SeqBuffer : public BaseBuffer {
 public:
  SeqBuffer() = default;

  // BaseBuffer
  uint64_t Size() const override { return bytes_.size() - front_; }
  uint64_t Capacity() const override { return bytes_.capacity(); }
  void Clear() override {  // keeps the allocation
    bytes_.clear();
    front_ = 0;
  }
  bool Empty() const override { return Size() == 0; }
  void AppendTo(std::string& out, uint64_t n, uint64_t pos) override;
  void AppendTo(std::string& out, uint64_t n) override;
  void CopyTo(void* dst, uint64_t n, uint64_t pos) override;
  void CopyTo(void* dst, uint64_t n) override;
  void Append(const void* src, uint64_t n) override;
  void Consume(uint64_t n) override;

 private:
  // Capacity a drained buffer keeps for the next bytes.
  static constexpr size_t kKeptCapacity = 64 * 1024;

  std::string bytes_;
  size_t front_ = 0;  // bytes_[0, front_) are consumed
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_SEQ_BUFFER_H_
