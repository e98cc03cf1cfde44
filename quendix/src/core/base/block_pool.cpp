/*
 * Lends out blocks and takes them back, resetting only the two positions on return, so a reused
 * block still holds old bytes in data.
 */
#include "quendix/src/core/base/block_pool.h"

#include <utility>

namespace zq {

std::unique_ptr<Block> BlockPool::Take() {
  if (idle_.empty()) return std::make_unique<Block>();  // value-initialised: zero-filled
  std::unique_ptr<Block> block = std::move(idle_.back());
  idle_.pop_back();
  return block;
}

void BlockPool::Give(std::unique_ptr<Block> block) {
  if (!block) return;
  block->read_pos = 0;
  block->write_pos = 0;
  if (idle_.size() >= max_idle_blocks_) return;  // freed here
  idle_.push_back(std::move(block));
}

}  // namespace zq
