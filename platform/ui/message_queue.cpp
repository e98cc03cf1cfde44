/*
 * Hands messages between threads under one mutex. A post ends a WaitFor through the condition
 * variable and reaches an outside event loop through the optional waker.
 */
#include "platform/ui/message_queue.h"

#include <chrono>

namespace ui {

MessageQueue::MessageQueue() = default;
MessageQueue::~MessageQueue() = default;

bool MessageQueue::Post(const Message& m) {
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_ || queue_.size() >= kMaxQueued) return false;
  queue_.push_back(m);
  if (waker_) waker_();
  cv_.notify_one();
  return true;
}

bool MessageQueue::TryTake(Message* out) {
  std::lock_guard<std::mutex> lock(mu_);
  if (queue_.empty()) return false;
  *out = queue_.front();
  queue_.pop_front();
  return true;
}

void MessageQueue::WaitFor(int64_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  if (timeout_ms < 0) timeout_ms = 0;
  // The predicate also sees a post or Wake that came before the wait, so neither is lost. Several
  // Wakes before one wait count as one.
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
               [this] { return !queue_.empty() || woken_; });
  woken_ = false;
}

void MessageQueue::Wake() {
  std::lock_guard<std::mutex> lock(mu_);
  woken_ = true;
  if (waker_) waker_();
  cv_.notify_one();
}

void MessageQueue::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // Messages still queued are dropped, and Post fails from here on.
  closed_ = true;
  queue_.clear();
}

bool MessageQueue::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

size_t MessageQueue::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

void MessageQueue::set_waker(std::function<void()> waker) {
  std::lock_guard<std::mutex> lock(mu_);
  waker_ = std::move(waker);
}

}  // namespace ui
