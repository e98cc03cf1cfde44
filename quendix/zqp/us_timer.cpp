#include "quendix/zqp/us_timer.h"

#include <event2/event.h>

#include <utility>

namespace zqp {

UsTimer::~UsTimer() {
  if (event_) event_free(event_);
}

int UsTimer::Init(struct event_base* base, std::function<void()> callback) {
  if (!base || !callback || event_) return -1;
  callback_ = std::move(callback);
  event_ = event_new(base, -1, EV_TIMEOUT, &UsTimer::OnEvent, this);
  return event_ ? 0 : -1;
}

int UsTimer::Start(uint64_t delay_us) {
  if (!event_) return -1;
  // Drop an earlier timeout or pending run: a restart fires once.
  event_del(event_);
  if (delay_us == 0) {
    event_active(event_, 0, 0);
    return 0;
  }
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(delay_us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(delay_us % 1000000);
  return event_add(event_, &tv);
}

int UsTimer::Stop() { return event_ ? event_del(event_) : 0; }

void UsTimer::OnEvent(int, short, void* arg) {
  // The callback may destroy the timer: run a copy, touch nothing after.
  std::function<void()> callback = static_cast<UsTimer*>(arg)->callback_;
  callback();
}

}  // namespace zqp
