// A one-shot loop timer with microsecond precision, for pacing and ack
// deadlines: the loop's EventTimer counts whole milliseconds, which paces
// a 20 Mbit/s sender in lumps of two packets or more.
#ifndef QUENDIX_ZQP_US_TIMER_H_
#define QUENDIX_ZQP_US_TIMER_H_

#include <cstdint>
#include <functional>

struct event;
struct event_base;

namespace zqp {

class UsTimer {
 public:
  UsTimer() = default;
  ~UsTimer();
  UsTimer(const UsTimer&) = delete;
  UsTimer& operator=(const UsTimer&) = delete;

  // 0, or -1 without a base or callback, or when already bound.
  int Init(struct event_base* base, std::function<void()> callback);
  // Delay 0 runs the callback on the next loop turn, never inside Start.
  // Restarting reschedules. -1 when unbound.
  int Start(uint64_t delay_us);
  int Stop();

 private:
  static void OnEvent(int fd, short events, void* arg);

  struct event* event_ = nullptr;  // owned
  std::function<void()> callback_;
};

}  // namespace zqp

#endif  // QUENDIX_ZQP_US_TIMER_H_
