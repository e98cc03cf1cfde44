// Local connection ids of one context: a counter from a random start, then
// the returned ids, oldest first.
#ifndef QUENDIX_ZQP_CID_ALLOCATOR_H_
#define QUENDIX_ZQP_CID_ALLOCATOR_H_

#include <cstdint>
#include <deque>

namespace zqp {

class CidAllocator {
 public:
  // The start comes from RAND_bytes: guessable cids would let an off-path
  // host aim packets at sessions.
  CidAllocator();
  explicit CidAllocator(uint16_t start);  // for tests

  uint16_t Alloc();  // 0 when none is left
  void Free(uint16_t cid);
  uint16_t start() const { return start_; }

 private:
  uint16_t next_ = 0;
  uint16_t start_ = 0;
  std::deque<uint16_t> returned_;
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_CID_ALLOCATOR_H_
