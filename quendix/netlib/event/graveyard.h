#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "quendix/netlib/event/event_timer.h"

struct event_base;

namespace zq {

// Objects let go while their own code may still be on the stack (a callback
// that removes its caller): each buried object lives until the next loop
// turn, when one 0-delay timer destroys what was buried before that turn,
// oldest first. What is left dies in Clear or in the graveyard's destructor.
// Any type may be buried; an entry keeps its type's deleter, so burying
// allocates nothing beyond the list's growth. Network thread only.
class Graveyard {
 public:
  Graveyard() = default;
  ~Graveyard();
  Graveyard(const Graveyard&) = delete;
  Graveyard& operator=(const Graveyard&) = delete;

  // Results as EventTimer::Init. `on_reaped`, when set, runs after each
  // emptying on a loop turn, even one that found nothing left (Clear came
  // first). Unbound, buried objects wait for Clear or the destructor.
  int Init(struct event_base* base, std::function<void()> on_reaped = nullptr);

  template <class T>
  void Bury(std::unique_ptr<T> object) {
    if (!object) return;
    dead_.emplace_back(nullptr, &Destroy<T>);  // may throw: object still owned
    dead_.back().reset(object.release());
    timer_.Start(0);
  }

  // Drops this reference on the next turn; the holder costs one small
  // allocation, so keep this off hot paths.
  template <class T>
  void Bury(std::shared_ptr<T> object) {
    if (object) Bury(std::make_unique<std::shared_ptr<T>>(std::move(object)));
  }

  // Destroys every buried object now, oldest first, and whatever their
  // destructors bury.
  void Clear();
  // For an owner destroyed inside a callback of something it buried: what
  // is buried now outlives this graveyard and the loop destroys it on its
  // next turn, oldest first (at once when there is no loop).
  void HandToLoop();

  size_t size() const { return dead_.size(); }
  bool empty() const { return dead_.empty(); }

 private:
  using Entry = std::unique_ptr<void, void (*)(void*)>;

  template <class T>
  static void Destroy(void* object) {
    delete static_cast<T*>(object);
  }
  // Destroys the objects buried so far; what their destructors bury waits
  // for the next turn.
  void DestroyBuried();
  void Reap();
  static void DestroyHandedOver(int fd, short events, void* arg);

  struct event_base* base_ = nullptr;  // not owned
  EventTimer timer_;
  std::function<void()> on_reaped_;
  std::vector<Entry> dead_;
  std::vector<Entry> spare_;  // dead_'s swap partner, keeps its capacity
};

}  // namespace zq
