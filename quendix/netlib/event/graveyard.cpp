#include "quendix/netlib/event/graveyard.h"

#include <event2/event.h>

#include <utility>

namespace zq {

Graveyard::~Graveyard() {
  timer_.Release();
  Clear();
}

int Graveyard::Init(struct event_base* base, std::function<void()> on_reaped) {
  const int rc = timer_.Init(base, [this] { Reap(); });
  if (rc != 0) return rc;
  base_ = base;
  on_reaped_ = std::move(on_reaped);
  return 0;
}

void Graveyard::Clear() {
  while (!dead_.empty()) DestroyBuried();
}

void Graveyard::HandToLoop() {
  if (dead_.empty()) return;
  // One allocation, only on this rare road: the list must outlive us.
  auto* handed = new std::vector<Entry>(std::move(dead_));
  dead_.clear();
  const timeval zero{0, 0};
  if (base_ == nullptr ||
      event_base_once(base_, -1, EV_TIMEOUT, &Graveyard::DestroyHandedOver, handed, &zero) != 0) {
    DestroyHandedOver(-1, 0, handed);
  }
}

void Graveyard::DestroyHandedOver(int, short, void* arg) {
  auto* handed = static_cast<std::vector<Entry>*>(arg);
  for (Entry& entry : *handed) entry.reset();
  delete handed;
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
