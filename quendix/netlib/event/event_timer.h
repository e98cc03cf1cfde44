#pragma once

#include <cstdint>
#include <functional>

#include "quendix/netlib/event/event_result.h"

struct event;
struct event_base;

namespace zq {

// A one-shot or repeating timer on a loop. Bind once with Init (normally in
// the owner's constructor), then Start and Stop as needed. A repeating timer
// is re-armed before its callback runs, so the callback may Stop or Start it,
// or destroy its owner.
//
// Most timers of a connection (receive, send, linger) are bound and stopped
// many times and never fire: the libevent event is made on the first Start,
// and Stop touches libevent only while something is scheduled.
class EventTimer {
 public:
  EventTimer() = default;
  ~EventTimer();
  EventTimer(const EventTimer&) = delete;
  EventTimer& operator=(const EventTimer&) = delete;

  // 0, or kEventNoBase / kEventEmptyCallback / kEventAlreadyBound.
  int Init(struct event_base* base, std::function<void()> callback);
  // delay 0 runs the callback from the loop on its next turn, never inside
  // Start; interval 0 fires once. Restarting reschedules. -1 when unbound.
  int Start(uint64_t delay_ms, uint64_t interval_ms = 0);
  // 0 when unbound. Keeps the interval.
  int Stop();
  // True while a timed expiry is scheduled (not for a pending delay-0 run).
  bool IsActive() const;
  void Release();

  // Tests: whether the libevent event has been made.
  bool HasEventForTest() const { return event_ != nullptr; }

 private:
  static void OnEvent(int fd, short events, void* arg);
  int Schedule(uint64_t delay_ms);

  struct event_base* base_ = nullptr;  // not owned; null while unbound
  struct event* event_ = nullptr;      // owned; made on the first Start
  std::function<void()> callback_;
  uint64_t interval_ms_ = 0;
  // A timeout or a delay-0 run is pending on event_.
  bool scheduled_ = false;
};

}  // namespace zq
