#ifndef QUENDIX_SRC_CORE_BASE_LINK_BUFFER_H_
#define QUENDIX_SRC_CORE_BASE_LINK_BUFFER_H_

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "quendix/src/core/base/base_buffer.h"
#include "quendix/src/core/base/block_pool.h"

namespace zq {

// The held bytes in fixed blocks from a BlockPool. Held bytes never move:
// appends fill blocks in place and reads release whole blocks. Reads remove
// what they copy; the positioned forms do nothing, so this storage cannot
// serve re-reads. A block is given back as soon as it holds no byte, so
// holding no block and holding no byte coincide.
class LinkBuffer : public BaseBuffer {
 public:
  // pool: the Context's; not owned, outlives the buffer.
  explicit LinkBuffer(BlockPool* pool) : pool_(pool) {}
  ~LinkBuffer() override { Clear(); }
  LinkBuffer(const LinkBuffer&) = delete;
  LinkBuffer& operator=(const LinkBuffer&) = delete;

  // BaseBuffer
  uint64_t Size() const override;
  uint64_t Capacity() const override;
  void Clear() override;
  bool Empty() const override { return blocks_.empty(); }
  void AppendTo(std::string& /*out*/, uint64_t /*n*/, uint64_t /*pos*/) override {}
  void AppendTo(std::string& out, uint64_t n) override;
  void CopyTo(void* /*dst*/, uint64_t /*n*/, uint64_t /*pos*/) override {}
  void CopyTo(void* dst, uint64_t n) override;
  void Append(const void* src, uint64_t n) override;
  void Consume(uint64_t n) override { CopyTo(nullptr, n); }

  size_t block_count() const { return blocks_.size(); }

 private:
  // Takes up to n bytes from the front into out (when not null) or dst (when
  // not null), releasing emptied blocks.
  void Take(std::string* out, char* dst, uint64_t n);
  void GiveBack(std::list<std::unique_ptr<Block>>::iterator it);

  BlockPool* pool_;                            // not owned
  std::list<std::unique_ptr<Block>> blocks_;  // front: oldest bytes
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_LINK_BUFFER_H_
