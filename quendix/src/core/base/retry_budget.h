#ifndef QUENDIX_SRC_CORE_BASE_RETRY_BUDGET_H_
#define QUENDIX_SRC_CORE_BASE_RETRY_BUDGET_H_

#include <cstdint>

namespace zq {

// How often, and how soon, a source may try a request again. Only progress
// gives tries back: an attempt that brought new bytes of the request resets
// the count, one that brought none (a refused request, an error answer, a
// head without a body byte) spends one of `attempts`. Each retry waits longer
// than the last one without progress: kFirstDelayMs, doubling, up to the cap.
// An accepted head alone is no progress, so an origin that answers and then
// cuts every body runs the budget out instead of being asked for ever.
//
// Pure state: the owner reports the events and arms its own timer with the
// delay it gets back.
class RetryBudget {
 public:
  static constexpr uint64_t kFirstDelayMs = 100;
  // The cap when the settings name no retry interval.
  static constexpr uint64_t kDefaultCapMs = 5000;

  struct Decision {
    bool retry = false;
    uint64_t delay_ms = 0;
  };

  // A new request: `attempts` failed attempts in a row without progress end
  // it (0 or less: the first failure does). Delays stop growing at cap_ms.
  void Reset(int64_t attempts, uint64_t cap_ms);
  // New bytes of the request arrived during the current attempt.
  void NoteProgress() { progressed_ = true; }
  // The current attempt failed: whether to try again, and after how long.
  Decision OnFailure();

  // Whether the request may (still) make an attempt: false once a failure
  // was refused a retry, and from the start with no attempts at all.
  bool CanAttempt() const { return progressed_ || failures_ < attempts_; }
  // Failures the request may still take without progress.
  int64_t left() const { return progressed_ ? attempts_ : attempts_ - failures_; }

 private:
  int64_t attempts_ = 0;
  uint64_t cap_ms_ = kDefaultCapMs;
  int64_t failures_ = 0;  // in a row, since the last progress
  bool progressed_ = false;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_RETRY_BUDGET_H_
