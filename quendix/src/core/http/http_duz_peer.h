#ifndef QUENDIX_SRC_CORE_HTTP_HTTP_DUZ_PEER_H_
#define QUENDIX_SRC_CORE_HTTP_HTTP_DUZ_PEER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/graveyard.h"
#include "quendix/netlib/event/weak_ref.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/peer_list.h"

namespace zq {

// An edge node reachable under several URLs. Each URL is a link (a plain
// HttpPeer); every range goes to all idle links at once under one request
// serial, the first link answering 206 carries the range and the others are
// refused, and the range is reported once with a summary of every link.
// Driven by its owner exactly like a plain HttpPeer. Network thread only.
class HttpDuzPeer : public HttpPeer {
 public:
  enum NodeStatus : int {
    kNodeInit = 0,
    kNodeConnecting = 1,
    kNodeIdle = 2,        // a link is connected and no range runs
    kNodeRequesting = 3,
    kNodeDestroyed = 4,
  };
  // Codes of the node beyond those of HttpPeer. Never renumbered.
  enum Code : int {
    kNoLinkTook = -1,      // a send reached no link
    kWrongState = -3,      // PreConnect twice / no URL list; a second 206 or a stray body
    kRefused = -4,         // a refused head
    kNoLinkStarted = -17,  // no link could start its pre-connection
  };

  // info.url_list must not be empty.
  HttpDuzPeer(std::string owner_tag, Context* context, std::shared_ptr<HttpConfig> config,
              std::string url, PeerInfo info);
  ~HttpDuzPeer() override;

  // HttpPeer
  int PreConnect() override;
  bool IsDuzPeer() const override { return true; }
  int Request(uint64_t start, uint64_t end) override;
  bool IsIdle() const override { return node_status_ == kNodeIdle; }
  uint64_t GetSpeed() const override;
  std::string GetIp() const override;
  std::string GetRedirectUrl() const override;
  int GetIpFamily() const override;
  void ReportRangeEnd(int code, int detail) override;

  int node_status() const { return node_status_; }
  const std::string& request_id() const { return request_id_; }
  size_t connected_link_count() const { return connected_links_.size(); }

 private:
  std::unique_ptr<HttpPeer> CreateLink(const PeerInfo::UrlEntry& entry);
  void SendRequestOnLinks();
  // Each may delete this (through the owner's callbacks).
  int OnLinkHead(HttpPeer* link, const RangeHead& head);
  int OnLinkBody(HttpPeer* link, const RangeBody& body);
  void OnLinkDone(HttpPeer* link);
  void OnLinkError(HttpPeer* link, int code);
  void OnLinkConnectReady(HttpPeer* link);
  void OnLinkConnectError(HttpPeer* link, int code);
  // Fills the link's record for this range (once) and keeps a copy.
  void RecordLink(HttpPeer* link, int code, int detail = 0);
  size_t LinkCount() const { return connecting_links_.size() + connected_links_.size(); }

  bool reported_ = false;
  bool done_ = false;
  // Range-end records of the links that ended their part of the range, each
  // with that link's request serial.
  struct LinkRecord {
    StatsRangeEnd record;
    int32_t serial = 0;
    const HttpPeer* link = nullptr;  // identity only; may be gone
  };
  std::vector<LinkRecord> link_stats_;
  int node_status_ = kNodeInit;
  PeerList connecting_links_;
  PeerList connected_links_;
  HttpPeer* current_link_ = nullptr;  // one of connected_links_, or none
  uint64_t refused_count_ = 0;
  EventTimer request_timer_;
  std::string request_id_;  // "zq_rid" of the first URL of the list
  bool requested_ = false;
  Graveyard graveyard_;
  // Last member: dies first, so link handlers can tell the node was deleted.
  WeakOwner node_weak_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_HTTP_HTTP_DUZ_PEER_H_
