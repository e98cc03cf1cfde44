#include "quendix/netlib/event/event_async.h"

#include <event2/event.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace zq {
namespace {

// Empties the counter: every activation so far is answered by one run.
void Drain(int fd) {
  uint64_t count = 0;
  while (::read(fd, &count, sizeof(count)) < 0 && errno == EINTR) {
  }
}

}  // namespace

EventAsync::~EventAsync() { Release(); }

int EventAsync::Init(struct event_base* base, std::function<void()> callback) {
  if (!base) return kEventNoBase;
  if (!callback) return kEventEmptyCallback;
  if (event_) return kEventAlreadyBound;
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return kEventCreateFailed;
  event_ = event_new(base, fd, EV_READ | EV_PERSIST, &EventAsync::OnEvent, this);
  if (!event_ || event_add(event_, nullptr) != 0) {
    if (event_) event_free(event_);
    event_ = nullptr;
    ::close(fd);
    return kEventCreateFailed;
  }
  callback_ = std::move(callback);
  return kEventOk;
}

int EventAsync::Activate() {
  if (!event_) return kEventNoBase;
  // Only a write to the counter, never a call into the loop's own state: a
  // base made without thread support would otherwise have its active queue
  // changed from two threads at once.
  const uint64_t one = 1;
  while (::write(event_get_fd(event_), &one, sizeof(one)) < 0 && errno == EINTR) {
  }
  return 0;
}

int EventAsync::Start() { return event_ ? kEventOk : kEventNoBase; }

int EventAsync::Stop() {
  if (!event_) return 0;
  Drain(event_get_fd(event_));
  return 0;
}

void EventAsync::Release() {
  if (!event_) return;
  const int fd = event_get_fd(event_);
  event_free(event_);
  event_ = nullptr;
  ::close(fd);
}

void EventAsync::OnEvent(int fd, short events, void* arg) {
  (void)events;
  Drain(fd);
  // The callback may destroy this wrapper.
  std::function<void()> callback = static_cast<EventAsync*>(arg)->callback_;
  callback();
}

}  // namespace zq
