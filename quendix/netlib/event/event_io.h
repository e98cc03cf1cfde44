#pragma once

#include <functional>

#include "quendix/netlib/event/event_result.h"

struct event;
struct event_base;

namespace zq {

// Watches one socket of the owner; the callback gets no arguments. Quendix
// uses EV_READ|EV_PERSIST or EV_WRITE|EV_PERSIST.
class EventIO {
 public:
  EventIO() = default;
  ~EventIO();
  EventIO(const EventIO&) = delete;
  EventIO& operator=(const EventIO&) = delete;

  // Codes as EventTimer::Init.
  int Init(struct event_base* base, int socket, short events, std::function<void()> callback);
  // event_add without timeout; -1 when unbound.
  int Start();
  // 0 when unbound.
  int Stop();
  // Runs the callback on this loop turn, after the callbacks already due, as
  // if the socket were ready, without asking the poller; the added state is
  // left as it is. -1 when unbound.
  int Activate();
  // True while added for reading or writing.
  bool IsActive() const;
  void Release();

 private:
  static void OnEvent(int fd, short events, void* arg);

  struct event* event_ = nullptr;  // owned; null while unbound
  std::function<void()> callback_;
};

}  // namespace zq
