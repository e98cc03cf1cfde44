// The reliable sender's chunks and the queue of those not yet sent. A write
// is cut into chunks of nearly equal size, each one Data payload with its own
// seq. Pure: no clock, no timer, no socket.
#ifndef QUENDIX_ZQP_SND_BUFFER_H_
#define QUENDIX_ZQP_SND_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "quendix/zqp/payload.h"

namespace zqp {

// One unit of the send path; goes on the wire as the Data payload it is.
// Shared by the SndBuffer and the in-flight list, weakly by the lost map.
struct Chunk : public proto::PayloadData {
  enum State : uint32_t { kUnsent = 0, kSent = 1, kLost = 2, kResent = 3 };
  uint32_t state = kUnsent;
  bool is_app_limited = false;   // snapshot at the latest transmission
  uint64_t send_time = 0;        // µs of the latest transmission; 0 = never sent
  uint64_t offset = 0;           // bytes the SndBuffer had taken before this chunk
  uint32_t tsn = 0;              // transmission number of the latest transmission
  uint64_t delivered = 0;        // delivery snapshot at the latest transmission
  uint64_t delivered_mstamp = 0;
  uint64_t first_tx_mstamp = 0;
  size_t size() const { return data.size(); }
};

class SndBuffer {
 public:
  // Sizes of the chunks a write of `size` bytes becomes with at most `max`
  // bytes each (size > 0, max > 0).
  static std::vector<size_t> Split(size_t size, size_t max);

  // Appends the message's chunks; 0, or -529 when a chunk cannot be made
  // (chunks already appended stay and are sent like any other).
  int Write(const uint8_t* data, size_t size, size_t max);

  bool empty() const { return queue_.empty(); }
  size_t size() const { return queue_.size(); }
  const std::shared_ptr<Chunk>& front() const { return queue_.front(); }
  void pop_front() { queue_.pop_front(); }
  uint32_t last_seq() const { return last_seq_; }
  uint64_t bytes() const { return bytes_; }
  std::string Describe() const;

 private:
  uint64_t bytes_ = 0;     // bytes taken so far
  uint32_t last_seq_ = 0;  // the first chunk is seq 1
  std::deque<std::shared_ptr<Chunk>> queue_;
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_SND_BUFFER_H_
