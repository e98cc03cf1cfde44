#ifndef QUENDIX_SRC_CORE_TRACKER_TRACKER_BACKOFF_H_
#define QUENDIX_SRC_CORE_TRACKER_TRACKER_BACKOFF_H_

#include <cstdint>

namespace zq {

// When a chunk task on the periodic pacing asks its tracker: first on the
// next loop turn, then every interval, which starts at "tri". A failure, or
// an answer with fewer usable peers than "tbc", doubles the interval up to
// "trim" and restarts the wait from that moment; "tbc" 0 never backs off.
// Pure: every event carries its time and the settings as they stand (the
// section stores "tri" and "trim" > 0 and "tbc" >= 0); the owner arms its
// timer for next_ask_ms(), repeating every interval_ms().
class TrackerBackoff {
 public:
  explicit TrackerBackoff(uint32_t interval_ms) : interval_ms_(interval_ms) {}

  // Back to the first interval.
  void Reset(uint32_t interval_ms) { interval_ms_ = interval_ms; }
  // The asking starts: the first request is due at once.
  void Start(uint64_t now_ms) { next_ask_ms_ = now_ms; }
  // After an answer with `usable` new peers. True when it backed off.
  bool AfterAnswer(uint64_t now_ms, uint32_t usable, uint32_t backoff_count, uint32_t interval_max_ms);
  // After a tracker failure. True when it backed off.
  bool AfterError(uint64_t now_ms, uint32_t backoff_count, uint32_t interval_max_ms);

  uint32_t interval_ms() const { return interval_ms_; }
  // When the first request after the latest Start or back-off is due; the
  // owner's timer then repeats every interval_ms().
  uint64_t next_ask_ms() const { return next_ask_ms_; }

 private:
  void BackOff(uint64_t now_ms, uint32_t interval_max_ms);

  uint32_t interval_ms_;
  uint64_t next_ask_ms_ = 0;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_TRACKER_TRACKER_BACKOFF_H_
