/*
 * Hands out nonzero 16-bit connection ids by counting up from just after the start value until the
 * counter comes round to it, then reuses freed ids.
 */
#include "quendix/zqp/cid_allocator.h"

#include <openssl/rand.h>

#include "quendix/zqp/log.h"

namespace zqp {
namespace {

uint16_t RandomStart() {
  uint8_t b[2] = {0, 0};
  if (RAND_bytes(b, sizeof(b)) != 1) return 1;
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

}  // namespace

CidAllocator::CidAllocator() : CidAllocator(RandomStart()) {}

CidAllocator::CidAllocator(uint16_t start) {
  start_ = start == 0 ? 1 : start;
  next_ = static_cast<uint16_t>(start_ + 1);
}

uint16_t CidAllocator::Alloc() {
  uint16_t c = next_;
  if (c == 0) c = next_ = 1;
  // The counter stops at start_ for good and never issues it, which leaves 65534 fresh ids before
  // returned_ is used.
  if (c != start_) {
    next_ = static_cast<uint16_t>(c + 1);
    return c;
  }
  if (returned_.empty()) {
    ZQP_LOG(lm::kError, "connection id exhausted");
    return 0;
  }
  c = returned_.front();
  returned_.pop_front();
  return c;
}

void CidAllocator::Free(uint16_t cid) {
  returned_.push_back(cid);
  ZQP_LOG(lm::kDebug, "return connection id %u", cid);
}

}  // namespace zqp
