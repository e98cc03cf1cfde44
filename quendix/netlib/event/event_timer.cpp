#include "quendix/netlib/event/event_timer.h"

#include <event2/event.h>

#include <utility>

namespace zq {

EventTimer::~EventTimer() { Release(); }

int EventTimer::Init(struct event_base* base, std::function<void()> callback) {
  if (!base) return kEventNoBase;
  if (!callback) return kEventEmptyCallback;
  if (base_) return kEventAlreadyBound;
  callback_ = std::move(callback);
  base_ = base;
  return kEventOk;
}

int EventTimer::Start(uint64_t delay_ms, uint64_t interval_ms) {
  if (!base_) return kEventNoBase;
  if (!event_) {
    event_ = event_new(base_, -1, EV_TIMEOUT, &EventTimer::OnEvent, this);
    if (!event_) return kEventCreateFailed;
  }
  interval_ms_ = interval_ms;
  return Schedule(delay_ms);
}

int EventTimer::Schedule(uint64_t delay_ms) {
  // Drop an earlier timeout or pending activation so that a restart fires
  // once, at the new time.
  if (scheduled_) event_del(event_);
  scheduled_ = true;
  if (delay_ms == 0) {
    event_active(event_, 0, 0);
    return 0;
  }
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(delay_ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((delay_ms % 1000) * 1000);
  const int rc = event_add(event_, &tv);
  if (rc != 0) scheduled_ = false;
  return rc;
}

int EventTimer::Stop() {
  if (!scheduled_) return 0;
  scheduled_ = false;
  return event_del(event_);
}

bool EventTimer::IsActive() const {
  return scheduled_ && event_pending(event_, EV_TIMEOUT, nullptr) != 0;
}

void EventTimer::Release() {
  if (event_) event_free(event_);
  event_ = nullptr;
  base_ = nullptr;
  scheduled_ = false;
}

void EventTimer::OnEvent(int fd, short events, void* arg) {
  auto* self = static_cast<EventTimer*>(arg);
  self->scheduled_ = false;
  if (self->interval_ms_ != 0) self->Schedule(self->interval_ms_);
  // The callback may destroy the timer; keep the callable alive on the stack
  // and touch nothing of the timer afterwards.
  std::function<void()> callback = self->callback_;
  callback();
}

}  // namespace zq
