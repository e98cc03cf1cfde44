/*
 * Builds a libevent base with chosen polling methods ruled out and forwards loop control to it.
 * The constructor turns on pthread locking before creating the base, and a failed creation leaves
 * base_ null, which the other methods test before calling libevent.
 */
#include "quendix/netlib/event/event_base.h"

#include <event2/event.h>
#include <event2/thread.h>

#include <mutex>

namespace zq {

void EventBase::UseThreads() {
  static std::once_flag once;
  std::call_once(once, [] { evthread_use_pthreads(); });
}

EventBase::EventBase(int avoid_flags) {
  UseThreads();
  struct event_config* config = event_config_new();
  if (!config) return;
  // With the environment ignored, variables such as EVENT_NOEPOLL cannot change which method is
  // picked.
  event_config_set_flag(config, EVENT_BASE_FLAG_IGNORE_ENV | EVENT_BASE_FLAG_PRECISE_TIMER);
  if (avoid_flags & kAvoidSelect) event_config_avoid_method(config, "select");
  if (avoid_flags & kAvoidPoll) event_config_avoid_method(config, "poll");
  if (avoid_flags & kAvoidKqueue) event_config_avoid_method(config, "kqueue");
  if (avoid_flags & kAvoidEpoll) event_config_avoid_method(config, "epoll");
  base_ = event_base_new_with_config(config);
  event_config_free(config);
}

EventBase::~EventBase() {
  if (base_) event_base_free(base_);
}

int EventBase::Run(int flags) {
  if (!base_) return -1;
  return event_base_loop(base_, flags);
}

int EventBase::Break() {
  if (!base_) return 0;
  return event_base_loopbreak(base_);
}

int EventBase::ExitAfter(uint64_t ms) {
  if (!base_) return 0;
  if (ms == 0) return event_base_loopexit(base_, nullptr);
  struct timeval tv;
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  // The part under a second becomes microseconds, so tv_usec stays below 1000000: 1050 ms gives 1
  // s and 50000 us.
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return event_base_loopexit(base_, &tv);
}

}  // namespace zq
