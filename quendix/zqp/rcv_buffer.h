// The reliable receiver's reorder and reassembly buffer: payloads by seq, a
// ready queue of in-order ones, a map of those that arrived past a gap, and
// the flow window the peer may fill. Pure: no clock, no timer, no socket.
#ifndef QUENDIX_ZQP_RCV_BUFFER_H_
#define QUENDIX_ZQP_RCV_BUFFER_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "quendix/zqp/payload.h"

namespace zqp {

class RcvBuffer {
 public:
  // window: packets past the oldest unread one the peer may send (> 0).
  RcvBuffer(uint32_t window, bool read_unordered)
      : read_unordered_(read_unordered), window_(window) {}

  // Takes the payload. True when it was the next expected seq; payloads out
  // of window, stale or duplicate are dropped (false).
  bool Insert(std::unique_ptr<proto::PayloadData> p);

  // One whole message: its size, -518 when it does not fit (or a null or
  // empty buffer), -522 when none is complete, -528 when the ready queue
  // breaks fragment order. A failed read leaves everything in place.
  int Read(void* buffer, size_t size);

  // Highest seq received with nothing missing below it.
  uint32_t Cum() const { return next_ - 1; }
  // Highest seq the peer may send.
  uint32_t Flow() const;
  // Seqs held past the gap, ascending.
  std::vector<uint32_t> Selective() const;
  // Taken only while nothing has arrived in order; false otherwise.
  bool SetFlowRcvBuf(uint32_t window);

  uint32_t window() const { return window_; }
  size_t ready() const { return ready_.size(); }
  size_t held() const { return ooo_.size(); }

 private:
  int ReadOrdered(uint8_t* out, size_t size);
  int ReadWhole(uint8_t* out, size_t size);
  int ReadFragments(uint8_t* out, size_t size);
  int ReadUnordered(uint8_t* out, size_t size);

  bool read_unordered_;
  uint32_t window_;
  uint32_t next_ = 1;  // seq 0 is never sent
  std::deque<std::unique_ptr<proto::PayloadData>> ready_;
  std::map<uint32_t, std::unique_ptr<proto::PayloadData>> ooo_;
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_RCV_BUFFER_H_
