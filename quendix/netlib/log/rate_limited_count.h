// Pacing of a warning that may fire thousands of times a second: the events
// are counted and written as one line per interval.
#ifndef QUENDIX_NETLIB_LOG_RATE_LIMITED_COUNT_H_
#define QUENDIX_NETLIB_LOG_RATE_LIMITED_COUNT_H_

#include <cstdint>

namespace lm {

// The first event opens a window of interval_ms; when it ends, its count is
// due as one line and the next window opens at once, so a steady stream gives
// one line per interval. A window that ends empty ends the run, and the next
// event opens a new one. Every event is counted in exactly one line. Pure:
// the caller passes the time and arms a timer for due_ms().
class RateLimitedCount {
 public:
  explicit RateLimitedCount(uint64_t interval_ms) : interval_ms_(interval_ms) {}

  // Counts one event; true when it opened a window, so the caller must arm
  // a timer for due_ms().
  bool Add(uint64_t now_ms);
  // The count to write at now_ms: 0 before due_ms() (nothing changes) or
  // when the window ended empty (the run ends). After it, armed() says
  // whether a timer is needed again for the new due_ms().
  uint64_t Take(uint64_t now_ms);
  // Forgets the run and what it had counted.
  void Reset();

  bool armed() const { return armed_; }
  // End of the open window; meaningful while armed().
  uint64_t due_ms() const { return due_ms_; }

 private:
  uint64_t interval_ms_;
  uint64_t count_ = 0;
  uint64_t due_ms_ = 0;
  bool armed_ = false;
};

}  // namespace lm

#endif  // QUENDIX_NETLIB_LOG_RATE_LIMITED_COUNT_H_
