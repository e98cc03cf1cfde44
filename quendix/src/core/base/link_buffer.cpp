/*
 * Implements a byte queue over a list of pool blocks, filled at the back and drained from the
 * front. A block's unread bytes lie between read_pos and write_pos. Append takes blocks from the
 * pool; both ways of reading go through Take, which consumes what it copies, and GiveBack returns
 * drained blocks to the pool.
 */
#include "quendix/src/core/base/link_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zq {

uint64_t LinkBuffer::Size() const {
  uint64_t size = 0;
  for (const auto& block : blocks_) size += block->write_pos - block->read_pos;
  return size;
}

// Counts whole blocks, including bytes already read and room not yet filled.
uint64_t LinkBuffer::Capacity() const {
  uint64_t capacity = 0;
  for (const auto& block : blocks_) capacity += block->capacity;
  return capacity;
}

void LinkBuffer::Clear() {
  while (!blocks_.empty()) GiveBack(blocks_.begin());
}

void LinkBuffer::AppendTo(std::string& out, uint64_t n) { Take(&out, nullptr, n); }

// With fewer than n bytes held, the rest of dst stays untouched and nothing reports it, so check
// Size() first.
void LinkBuffer::CopyTo(void* dst, uint64_t n) { Take(nullptr, static_cast<char*>(dst), n); }

void LinkBuffer::Append(const void* src, uint64_t n) {
  const char* from = static_cast<const char*>(src);
  while (n > 0) {
    // Positions aren't reset here, so the pool must hand out blocks ready to fill.
    if (blocks_.empty() || blocks_.back()->write_pos >= blocks_.back()->capacity) {
      blocks_.push_back(pool_->Take());
    }
    Block& block = *blocks_.back();
    uint64_t count = std::min(n, block.capacity - block.write_pos);
    std::memcpy(block.data + block.write_pos, from, static_cast<size_t>(count));
    block.write_pos += count;
    from += count;
    n -= count;
  }
}

void LinkBuffer::Take(std::string* out, char* dst, uint64_t n) {
  while (n > 0 && !blocks_.empty()) {
    Block& block = *blocks_.front();
    uint64_t count = std::min(n, block.write_pos - block.read_pos);
    const char* from = block.data + block.read_pos;
    if (out) out->append(from, static_cast<size_t>(count));
    if (dst) {
      std::memcpy(dst, from, static_cast<size_t>(count));
      dst += count;
    }
    block.read_pos += count;
    n -= count;
    // Emptied blocks go back at once, so Empty() can test for no block.
    if (block.read_pos == block.write_pos) GiveBack(blocks_.begin());
  }
}

void LinkBuffer::GiveBack(std::list<std::unique_ptr<Block>>::iterator it) {
  // Moved out first, because erasing the node would destroy the block with it.
  std::unique_ptr<Block> block = std::move(*it);
  blocks_.erase(it);
  pool_->Give(std::move(block));
}

}  // namespace zq
