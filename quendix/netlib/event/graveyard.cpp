#include "quendix/netlib/event/graveyard.h"

#include <utility>

namespace zq {

Graveyard::~Graveyard() {
  timer_.Release();
  Clear();
}

int Graveyard::Init(struct event_base* base, std::function<void()> on_reaped) {
  on_reaped_ = std::move(on_reaped);
  return timer_.Init(base, [this] { Reap(); });
}

void Graveyard::Clear() {
  while (!dead_.empty()) DestroyBuried();
}

void Graveyard::DestroyBuried() {
  // Swapped out first: a destructor that buries more must not grow the list
  // being walked.
  std::vector<Entry> batch = std::move(spare_);
  batch.swap(dead_);
  for (Entry& entry : batch) entry.reset();
  batch.clear();
  spare_ = std::move(batch);
}

void Graveyard::Reap() {
  DestroyBuried();
  if (!on_reaped_) return;
  // The hook may release this graveyard's owner.
  std::function<void()> hook = on_reaped_;
  hook();
}

}  // namespace zq
