#ifndef QUENDIX_SRC_CORE_BASE_BLOCK_POOL_H_
#define QUENDIX_SRC_CORE_BASE_BLOCK_POOL_H_

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>

namespace zq {

// One LinkBuffer block: bytes [read_pos, write_pos) of data are held.
struct Block {
  static constexpr uint64_t kDataBytes = 409600;
  uint64_t read_pos = 0;
  uint64_t write_pos = 0;
  uint64_t capacity = kDataBytes;
  char data[kDataBytes];
};

// The Context's idle LinkBuffer blocks, reused as a stack so that a task that
// empties and refills its buffer gets the same warm block back. Shared by all
// LinkBuffers of one Context; network thread only, no lock.
class BlockPool {
 public:
  // The Context keeps at most this many idle blocks (about 4 MiB) between tasks.
  static constexpr uint32_t kContextMaxIdleBlocks = 10;

  explicit BlockPool(uint32_t max_idle_blocks = kContextMaxIdleBlocks)
      : max_idle_blocks_(max_idle_blocks) {}
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;

  // The idle block given back last, else a new zero-filled one.
  std::unique_ptr<Block> Take();
  // Empties the block and keeps it, unless the pool already keeps its
  // maximum, in which case the block is freed.
  void Give(std::unique_ptr<Block> block);

  size_t idle_count() const { return idle_.size(); }
  uint32_t max_idle_blocks() const { return max_idle_blocks_; }

 private:
  uint32_t max_idle_blocks_;
  std::list<std::unique_ptr<Block>> idle_;  // back: given back last
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_BLOCK_POOL_H_
