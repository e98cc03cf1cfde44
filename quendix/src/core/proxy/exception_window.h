#ifndef QUENDIX_SRC_CORE_PROXY_EXCEPTION_WINDOW_H_
#define QUENDIX_SRC_CORE_PROXY_EXCEPTION_WINDOW_H_

#include <atomic>
#include <cstdint>
#include <list>

#include "quendix/netlib/event/event_timer.h"

struct event_base;

namespace zq {

// The proxy's exception-redirect window: when max_count exceptions fall
// within timeout_ms of each other the window opens, and every player request
// is sent to its origin until recovery_ms have passed.
//
// Record runs on the network thread with the time of the exception; the
// window closes on a timer of that thread. open() is an atomic read, safe on
// the host's threads (the rewrite refuses while it is open). Owned by the
// ProxyManager.
class ExceptionWindow {
 public:
  explicit ExceptionWindow(event_base* base);
  ~ExceptionWindow();  // stops the timer
  ExceptionWindow(const ExceptionWindow&) = delete;
  ExceptionWindow& operator=(const ExceptionWindow&) = delete;

  // One exception at now_ms. max_count 0 records nothing. True when this one
  // opened the window.
  bool Record(uint64_t now_ms, uint64_t max_count, uint64_t timeout_ms, uint64_t recovery_ms);
  bool open() const { return open_.load(); }
  // Stops the recovery timer (the window stays as it is).
  void Stop() { timer_.Stop(); }
  size_t stamp_count() const { return stamps_.size(); }

 private:
  void OnRecovered();

  std::list<uint64_t> stamps_;  // steady ms, oldest first
  std::atomic<bool> open_{false};
  EventTimer timer_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_EXCEPTION_WINDOW_H_
