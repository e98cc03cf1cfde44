#pragma once

#include <functional>

#include "quendix/netlib/event/event_result.h"

struct event;
struct event_base;

namespace zq {

// Runs its callback on the loop thread when any thread activates it.
// Activations before the callback runs collapse into one run, so owners keep
// their own queue and drain all of it in the callback. Activation writes to
// an eventfd the loop watches, so the base needs no thread support; while
// bound, the watched descriptor keeps a loop that exits when empty running.
class EventAsync {
 public:
  EventAsync() = default;
  ~EventAsync();
  EventAsync(const EventAsync&) = delete;
  EventAsync& operator=(const EventAsync&) = delete;

  // Codes as EventTimer::Init.
  int Init(struct event_base* base, std::function<void()> callback);
  // Any thread. 0, or -1 when unbound.
  int Activate();
  // 0 when bound, -1 otherwise; nothing else.
  int Start();
  // Cancels a pending activation; 0 when unbound.
  int Stop();
  // Keeps the callback; later Activate calls return -1.
  void Release();

 private:
  static void OnEvent(int fd, short events, void* arg);

  struct event* event_ = nullptr;  // owned; null while unbound
  std::function<void()> callback_;
};

}  // namespace zq
