#ifndef QUENDIX_SRC_CORE_BASE_BASE_BUFFER_H_
#define QUENDIX_SRC_CORE_BASE_BASE_BUFFER_H_

#include <cstdint>
#include <string>

namespace zq {

// A byte queue behind MixedBuffer's ordered storage. Positions and counts
// are never beyond Size(); the implementations do not check them.
// The two implementations differ on purpose: SeqBuffer's unpositioned
// AppendTo/CopyTo only copy, LinkBuffer's remove what they copy, and
// LinkBuffer's positioned forms do nothing.
class BaseBuffer {
 public:
  virtual ~BaseBuffer() = default;
  virtual uint64_t Size() const = 0;
  virtual uint64_t Capacity() const = 0;
  virtual void Clear() = 0;
  virtual bool Empty() const = 0;
  virtual void AppendTo(std::string& out, uint64_t n, uint64_t pos) = 0;
  virtual void AppendTo(std::string& out, uint64_t n) = 0;
  virtual void CopyTo(void* dst, uint64_t n, uint64_t pos) = 0;
  virtual void CopyTo(void* dst, uint64_t n) = 0;
  virtual void Append(const void* src, uint64_t n) = 0;
  virtual void Consume(uint64_t n) = 0;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_BASE_BUFFER_H_
