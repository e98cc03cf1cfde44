/*
 * Ties one libevent event to a socket and a callable. A non-null event_ also serves as the bound
 * flag: Init sets it, Release clears it, and the other methods test it first.
 */
#include "quendix/netlib/event/event_io.h"

#include <event2/event.h>

#include <utility>

namespace zq {

EventIO::~EventIO() { Release(); }

int EventIO::Init(struct event_base* base, int socket, short events,
                  std::function<void()> callback) {
  if (!base) return kEventNoBase;
  if (!callback) return kEventEmptyCallback;
  if (event_) return kEventAlreadyBound;
  callback_ = std::move(callback);
  event_ = event_new(base, socket, events, &EventIO::OnEvent, this);
  return event_ ? kEventOk : kEventCreateFailed;
}

int EventIO::Start() {
  if (!event_) return kEventNoBase;
  return event_add(event_, nullptr);
}

int EventIO::Stop() {
  if (!event_) return 0;
  return event_del(event_);
}

int EventIO::Activate() {
  if (!event_) return kEventNoBase;
  // The mask drops EV_PERSIST, so an EV_READ|EV_PERSIST event is activated with EV_READ alone.
  event_active(event_, event_get_events(event_) & (EV_READ | EV_WRITE), 0);
  return 0;
}

bool EventIO::IsActive() const {
  return event_ && event_pending(event_, EV_READ | EV_WRITE, nullptr) != 0;
}

void EventIO::Release() {
  if (!event_) return;
  // event_free also takes out an event that is still added or active, so no Stop is needed before
  // it.
  event_free(event_);
  event_ = nullptr;
}

void EventIO::OnEvent(int fd, short events, void* arg) {
  // The callback may destroy this wrapper.
  std::function<void()> callback = static_cast<EventIO*>(arg)->callback_;
  callback();
}

}  // namespace zq
