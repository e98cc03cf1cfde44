/*
 * Cuts a write into chunks and queues them with rising seqs and byte offsets. Write takes the
 * sizes from Split; a write of size 0 gives no sizes, queues nothing and returns 0.
 */
#include "quendix/zqp/snd_buffer.h"

#include <new>

#include "quendix/zqp/log.h"
#include "quendix/zqp/result.h"
#include "quendix/zqp/util.h"

namespace zqp {

std::vector<size_t> SndBuffer::Split(size_t size, size_t max) {
  std::vector<size_t> out;
  if (size == 0 || max == 0) return out;
  if (size <= max) return {size};
  size_t n = size / max;
  if (size % max == 0) return std::vector<size_t>(n, max);
  // Here max does not divide size, so at least n + 1 chunks are needed, and a + 1 is still at most
  // max. With size 11 and max 4, n is 2 and a is 3; 3 does not divide 11, so the sizes are 4, 4,
  // 3.
  size_t a = size / (n + 1);
  if (size % a == 0) return std::vector<size_t>(size / a, a);
  out.assign(size / (a + 1), a + 1);
  if (size % (a + 1) != 0) out.push_back(size % (a + 1));
  return out;
}

int SndBuffer::Write(const uint8_t* data, size_t size, size_t max) {
  std::vector<size_t> sizes = Split(size, max);
  size_t taken = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    uint8_t frag = 0;
    // 0 marks a message in one chunk, 1 the first of several, 3 the last and 2 those between.
    if (sizes.size() > 1) frag = i == 0 ? 1 : (i + 1 == sizes.size() ? 3 : 2);
    try {
      auto c = std::make_shared<Chunk>();
      c->data.assign(reinterpret_cast<const char*>(data) + taken, sizes[i]);
      c->seq = ++last_seq_;
      c->flags = frag;
      c->offset = bytes_;
      queue_.push_back(std::move(c));
    } catch (const std::bad_alloc& e) {
      ZQP_LOG(lm::kWarn, "[SndBuffer] failed to allocate memory of size %zu with exception %s",
              sizes[i], e.what());
      return kNoSession;
    }
    bytes_ += sizes[i];
    taken += sizes[i];
  }
  return 0;
}

std::string SndBuffer::Describe() const {
  return Format("SndBuffer[seq:%u|size:%zu|bytes:%llu]", last_seq_, queue_.size(),
                static_cast<unsigned long long>(bytes_));
}

}  // namespace zqp
