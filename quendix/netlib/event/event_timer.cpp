#include "quendix/netlib/event/event_timer.h"

#include <event2/event.h>

#include <utility>

namespace zq {

EventTimer::~EventTimer() { Release(); }

int EventTimer::Init(struct event_base* base, std::function<void()> callback) {
  if (!base) return kEventNoBase;
  if (!callback) return kEventEmptyCallback;
  if (event_) return kEventAlreadyBound;
  callback_ = std::move(callback);
  event_ = event_new(base, -1, EV_TIMEOUT, &EventTimer::OnEvent, this);
  return event_ ? kEventOk : kEventCreateFailed;
}

int EventTimer::Start(uint64_t delay_ms, uint64_t interval_ms) {
  if (!event_) return kEventNoBase;
  interval_ms_ = interval_ms;
  return Schedule(delay_ms);
}

int EventTimer::Schedule(uint64_t delay_ms) {
  // Drop an earlier timeout or pending activation so that a restart fires
  // once, at the new time.
  event_del(event_);
  if (delay_ms == 0) {
    event_active(event_, 0, 0);
    return 0;
  }
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(delay_ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((delay_ms % 1000) * 1000);
  return event_add(event_, &tv);
}

int EventTimer::Stop() {
  if (!event_) return 0;
  return event_del(event_);
}

bool EventTimer::IsActive() const {
  return event_ && event_pending(event_, EV_TIMEOUT, nullptr) != 0;
}

void EventTimer::Release() {
  if (!event_) return;
  event_free(event_);
  event_ = nullptr;
}

void EventTimer::OnEvent(int fd, short events, void* arg) {
  auto* self = static_cast<EventTimer*>(arg);
  if (self->interval_ms_ != 0) self->Schedule(self->interval_ms_);
  // The callback may destroy the timer; keep the callable alive on the stack
  // and touch nothing of the timer afterwards.
  std::function<void()> callback = self->callback_;
  callback();
}

}  // namespace zq
