// Thread-safe queue of posted window messages.
#ifndef PLATFORM_UI_MESSAGE_QUEUE_H_
#define PLATFORM_UI_MESSAGE_QUEUE_H_

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include "platform/ui/ui_types.h"

namespace ui {

// Any thread may post; only the UI thread takes. Once closed (the window is
// destroyed) posts fail, so a late worker cannot reach a dead window.
class MessageQueue {
 public:
  // Bounds memory if the UI thread stops taking while a worker keeps posting.
  static constexpr size_t kMaxQueued = 100000;

  MessageQueue();
  ~MessageQueue();

  bool Post(const Message& m);
  bool TryTake(Message* out);
  // Waits until a message is queued, Wake is called, or the time is up.
  void WaitFor(int64_t timeout_ms);
  void Wake();
  void Close();
  bool closed() const;
  size_t size() const;
  // Called under the queue's lock for every post; must not post itself.
  void set_waker(std::function<void()> waker);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Message> queue_;
  std::function<void()> waker_;
  bool closed_ = false;
  bool woken_ = false;
};

}  // namespace ui

#endif  // PLATFORM_UI_MESSAGE_QUEUE_H_
