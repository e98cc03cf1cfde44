#include "quendix/netlib/event/event_async.h"

#include <event2/event.h>

#include <utility>

namespace zq {

EventAsync::~EventAsync() { Release(); }

int EventAsync::Init(struct event_base* base, std::function<void()> callback) {
  if (!base) return kEventNoBase;
  if (!callback) return kEventEmptyCallback;
  if (event_) return kEventAlreadyBound;
  callback_ = std::move(callback);
  event_ = event_new(base, -1, EV_TIMEOUT, &EventAsync::OnEvent, this);
  return event_ ? kEventOk : kEventCreateFailed;
}

int EventAsync::Activate() {
  if (!event_) return kEventNoBase;
  event_active(event_, 0, 0);
  return 0;
}

int EventAsync::Start() { return event_ ? kEventOk : kEventNoBase; }

int EventAsync::Stop() {
  if (!event_) return 0;
  return event_del(event_);
}

void EventAsync::Release() {
  if (!event_) return;
  event_free(event_);
  event_ = nullptr;
}

void EventAsync::OnEvent(int fd, short events, void* arg) {
  // The callback may destroy this wrapper.
  std::function<void()> callback = static_cast<EventAsync*>(arg)->callback_;
  callback();
}

}  // namespace zq
