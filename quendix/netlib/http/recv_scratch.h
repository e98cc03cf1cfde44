#ifndef QUENDIX_NETLIB_HTTP_RECV_SCRATCH_H_
#define QUENDIX_NETLIB_HTTP_RECV_SCRATCH_H_

#include <algorithm>
#include <cstddef>
#include <vector>

namespace zq {

// The receive buffer of one read pass of a connection or stream. A pass
// hands its bytes to the data handler, which copies what it keeps before
// returning, so the sockets of one thread share one buffer instead of each
// holding its own between reads (a thousand bulk connections held a quarter
// of a GiB that way). A handler that starts another pass inside gets a
// buffer of its own. Lives on the stack of the pass.
class RecvScratch {
 public:
  explicit RecvScratch(size_t bytes) : size_(std::max<size_t>(bytes, 1)) {
    thread_local std::vector<char> shared;
    thread_local bool shared_busy = false;
    std::vector<char>* buffer = &own_;
    if (!shared_busy) {
      shared_busy = true;
      busy_ = &shared_busy;
      buffer = &shared;
    }
    if (buffer->size() < size_) buffer->resize(size_);
    data_ = buffer->data();
  }
  ~RecvScratch() {
    if (busy_ != nullptr) *busy_ = false;
  }
  RecvScratch(const RecvScratch&) = delete;
  RecvScratch& operator=(const RecvScratch&) = delete;

  char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::vector<char> own_;
  bool* busy_ = nullptr;
  char* data_ = nullptr;
};

}  // namespace zq

#endif  // QUENDIX_NETLIB_HTTP_RECV_SCRATCH_H_
