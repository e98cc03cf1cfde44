#pragma once

#include <cstdint>

struct event_base;

namespace zq {

// Owns one libevent base and runs, breaks and ends its loop. Thread locking
// is switched on before the first base is created so that Break and
// EventAsync::Activate work from any thread.
class EventBase {
 public:
  // Avoid flags: 1 "select", 2 "poll", 4 "kqueue", 8 "epoll".
  enum AvoidFlag : int { kAvoidSelect = 1, kAvoidPoll = 2, kAvoidKqueue = 4, kAvoidEpoll = 8 };

  explicit EventBase(int avoid_flags = 0);
  ~EventBase();
  EventBase(const EventBase&) = delete;
  EventBase& operator=(const EventBase&) = delete;

  // Null when creation failed; the owner checks it.
  struct event_base* base() const { return base_; }

  // event_base_loop's result; -1 without a base.
  int Run(int flags);
  // Any thread. 0 without a base.
  int Break();
  // 0 ms: end once the callbacks already active have run. 0 without a base.
  int ExitAfter(uint64_t ms);

  // Switches libevent to pthread locking once per process; EventBase does it
  // itself, code that creates bases directly calls it first.
  static void UseThreads();

 private:
  struct event_base* base_ = nullptr;  // owned
};

}  // namespace zq
