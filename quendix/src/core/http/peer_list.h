#ifndef QUENDIX_SRC_CORE_HTTP_PEER_LIST_H_
#define QUENDIX_SRC_CORE_HTTP_PEER_LIST_H_

#include <cstddef>
#include <memory>
#include <vector>

#include "quendix/netlib/event/graveyard.h"
#include "quendix/src/core/http/http_peer.h"

namespace zq {

// Owned peers in the order they were added. Choices walk this order, so
// they do not depend on where the allocator put a peer.
class PeerList {
 public:
  bool Contains(const HttpPeer* peer) const;
  void Add(std::unique_ptr<HttpPeer> peer);
  // Null when the peer is not in the list.
  std::unique_ptr<HttpPeer> Take(const HttpPeer* peer);
  // The members as plain pointers, safe to walk while the list changes.
  std::vector<HttpPeer*> Snapshot() const;
  std::vector<std::unique_ptr<HttpPeer>> TakeAll();
  size_t size() const { return peers_.size(); }
  bool empty() const { return peers_.empty(); }

 private:
  std::vector<std::unique_ptr<HttpPeer>> peers_;
};

// Every owner lets a peer go through here, since its own callback may still
// be on the stack: its callbacks are cut at once and it is deleted on the
// next loop turn.
void DropPeer(std::unique_ptr<HttpPeer> peer, Graveyard* graveyard);

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_HTTP_PEER_LIST_H_
