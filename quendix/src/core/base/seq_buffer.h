#ifndef QUENDIX_SRC_CORE_BASE_SEQ_BUFFER_H_
#define QUENDIX_SRC_CORE_BASE_SEQ_BUFFER_H_

#include <cstdint>
#include <string>

#include "quendix/src/core/base/base_buffer.h"

namespace zq {

// The held bytes in one contiguous string. Reads never remove; Consume moves
// the rest down. The only storage that can copy from a position, so drop mode
// (re-reads behind the send offset) needs it.
class SeqBuffer : public BaseBuffer {
 public:
  SeqBuffer() = default;

  // BaseBuffer
  uint64_t Size() const override { return bytes_.size(); }
  uint64_t Capacity() const override { return bytes_.capacity(); }
  void Clear() override { bytes_.clear(); }  // keeps the allocation
  bool Empty() const override { return bytes_.empty(); }
  void AppendTo(std::string& out, uint64_t n, uint64_t pos) override;
  void AppendTo(std::string& out, uint64_t n) override;
  void CopyTo(void* dst, uint64_t n, uint64_t pos) override;
  void CopyTo(void* dst, uint64_t n) override;
  void Append(const void* src, uint64_t n) override;
  void Consume(uint64_t n) override;

 private:
  std::string bytes_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_SEQ_BUFFER_H_
