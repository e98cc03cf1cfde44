/*
 * Keeps peers in a vector of unique pointers and finds them by address with a linear search. A
 * peer leaves through Take or TakeAll, which pass ownership to the caller, and DropPeer accepts
 * such a pointer.
 */
#include "quendix/src/core/http/peer_list.h"

#include <algorithm>
#include <utility>

namespace zq {

bool PeerList::Contains(const HttpPeer* peer) const {
  return std::any_of(peers_.begin(), peers_.end(),
                     [peer](const std::unique_ptr<HttpPeer>& p) { return p.get() == peer; });
}

void PeerList::Add(std::unique_ptr<HttpPeer> peer) { peers_.push_back(std::move(peer)); }

std::unique_ptr<HttpPeer> PeerList::Take(const HttpPeer* peer) {
  auto it = std::find_if(peers_.begin(), peers_.end(),
                         [peer](const std::unique_ptr<HttpPeer>& p) { return p.get() == peer; });
  if (it == peers_.end()) return nullptr;
  std::unique_ptr<HttpPeer> out = std::move(*it);
  // The slot holds null after the move; erasing it keeps the others in order.
  peers_.erase(it);
  return out;
}

std::vector<HttpPeer*> PeerList::Snapshot() const {
  std::vector<HttpPeer*> out;
  out.reserve(peers_.size());
  for (const auto& p : peers_) out.push_back(p.get());
  return out;
}

std::vector<std::unique_ptr<HttpPeer>> PeerList::TakeAll() {
  std::vector<std::unique_ptr<HttpPeer>> out = std::move(peers_);
  peers_.clear();
  return out;
}

void DropPeer(std::unique_ptr<HttpPeer> peer, Graveyard* graveyard) {
  if (!peer) return;
  // Detach comes first because the object lives on in the graveyard.
  peer->Detach();
  graveyard->Bury(std::move(peer));
}

}  // namespace zq
