#ifndef QUENDIX_SRC_CORE_BASE_RETRY_BUDGET_H_
#define QUENDIX_SRC_CORE_BASE_RETRY_BUDGET_H_

#include <cstdint>

namespace zq {

// How often, and how soon, a source may try a request again. Each attempt
// spends one of the request's attempts; only progress gives them back: when
// an attempt fails after new bytes of the request arrived, the attempts are
// whole again. One that brought none (a refused request, an error answer, a
// head without a body byte) leaves them spent, and each retry without
// progress waits longer than the last: the first delay, doubling, up to the
// cap (an owner whose settings give a retry interval passes it as both, and
// keeps its spacing). An accepted head alone is no progress, so an origin that answers and
// then cuts every body runs the budget out instead of being asked for ever. Nor are the
// bytes of an attempt that ends in a framing error (a chunk longer than its size line, a
// bad chunk size, more bytes than announced): that attempt backs off like one that
// brought none, or an origin whose every answer breaks a few bytes further on would be
// asked again at once, many times a second.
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

  // A new request with `attempts` attempts (0 or less: none). Delays start
  // at first_ms and stop growing at cap_ms.
  void Reset(int64_t attempts, uint64_t first_ms = kFirstDelayMs,
             uint64_t cap_ms = kDefaultCapMs);
  // An attempt starts (nothing once none is left).
  void Spend();
  // New bytes of the request arrived during the current attempt.
  void NoteProgress() { progressed_ = true; }
  // The current attempt ended in a framing error: its bytes are no progress.
  void NoteFramingError() { framing_error_ = true; }
  // The current attempt failed: whether to try again, and after how long.
  Decision OnFailure();

  // Whether an attempt is left.
  bool CanAttempt() const { return left_ > 0; }
  int64_t left() const { return left_; }

 private:
  int64_t attempts_ = 0;
  int64_t left_ = 0;
  uint64_t first_ms_ = kFirstDelayMs;
  uint64_t cap_ms_ = kDefaultCapMs;
  int64_t failures_ = 0;  // in a row, since the last progress
  bool progressed_ = false;
  bool framing_error_ = false;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_BASE_RETRY_BUDGET_H_
