#ifndef QUENDIX_SRC_CORE_HTTP_HTTP_TASK_H_
#define QUENDIX_SRC_CORE_HTTP_HTTP_TASK_H_

#include <cstdint>
#include <memory>
#include <string>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/graveyard.h"
#include "quendix/netlib/event/weak_ref.h"
#include "quendix/src/core/http/peer_list.h"
#include "quendix/src/core/http/range_task.h"
#include "quendix/src/core/tracker/peer_info.h"
#include "quendix/src/core/tracker/tracker.h"

namespace zq {

class Context;
class HttpConfig;
class HttpPeer;
class StatsCycle;

// Codes the edge-node sources report or return. Never renumbered.
enum EdgeSourceCode : int {
  kEdgeTrackerFailed = -2,     // the tracker request failed
  kEdgeWrongState = -3,        // Open or Request in a wrong status
  kEdgeHeadRefused = -4,       // a head that is neither 206 nor a tolerated reply
  kEdgeBadRange = -6,          // Request: end < start, or past the known size
  kEdgeReceiveTimeout = -15,   // a piece past its deadline at the retry limit
  kEdgeConnectFailed = -17,    // too many failed pre-connections
  kEdgeOtherSize = -20,        // a 206 with another file size
  kEdgeNoNode = -21,           // no usable edge node; also a source destroyed while running
  kEdgeSlowSpeed = -22,        // the later-piece rule moved a piece
  kEdgeReadyTimeout = -23,     // no node became ready in time
  kEdgeNoPeerLeft = -31,       // no in-use peer left after a failure
};

// Byte ranges from one tracker-named edge node at a time: the task asks the
// seeds tracker for nodes, pre-connects every one, sends each range to the
// fastest connected node and, when that node fails mid-range, continues from
// the next missing byte on another. Owned by a play task; network thread only.
// The owner may close or destroy the task inside any of its callbacks but the
// body callback.
class HttpTask : public RangeTask {
 public:
  // stats_cycle: the owner's record, not owned; may be null.
  HttpTask(Context* context, std::shared_ptr<HttpConfig> config, StatsCycle* stats_cycle,
           std::string owner_tag);
  ~HttpTask() override;

  // RangeTask
  int Open(std::string url, unsigned ready_timeout_ms) override;
  int Request(uint64_t start, uint64_t end) override;
  void Close(int code) override;
  uint64_t GetSpeed() override;

  const std::string& tag() const { return tag_; }
  size_t formal_peer_count() const { return formal_peers_.size(); }
  size_t connecting_peer_count() const { return connecting_peers_.size(); }
  const HttpPeer* current_peer() const { return current_peer_; }
  const std::shared_ptr<HttpConfig>& config() const { return config_; }
  // The player's headers, forwarded to the nodes (credentials never are).
  void SetRequestHeaders(HeaderMap headers) { request_headers_ = std::move(headers); }

 private:
  int PeerPreConnect(const PeerInfo& info);
  // May delete this.
  void BeginRequest();
  int OnHead(HttpPeer* peer, const RangeHead& head);
  int OnBody(const RangeBody& body);
  void OnDone();
  void OnError(HttpPeer* peer, int code);
  void OnRangeConnectReady(HttpPeer* peer);
  void OnRangeConnectError(HttpPeer* peer, int code);

  void OnOpenTimer();
  void RequestTracker();
  void OnTrackerResult(int32_t code);
  void OnTrackerPeers(const TrackerResult& answer);
  void PreConnectAllPeers();
  void OnReadyTimeout();
  void OnIpv6WaitTimeout();
  void BecomeReady();
  std::unique_ptr<HttpPeer> CreateHttpPeer(const PeerInfo& info);
  HttpPeer* SelectPeer();
  // Takes the peer out of both sets and buries it.
  void ReleasePeer(HttpPeer* peer);
  // Owner callbacks; each returns false when the owner destroyed the task.
  bool CallError(int code);

  Context* context_;  // not owned; outlives the task
  std::shared_ptr<HttpConfig> config_;
  StatsCycle* stats_cycle_;  // not owned; may be null
  std::string tag_;
  EventTimer open_timer_;
  EventTimer tracker_timer_;
  EventTimer pre_connect_timer_;
  EventTimer request_timer_;
  EventTimer ready_timeout_timer_;
  EventTimer ipv6_wait_timer_;
  std::string url_;
  TrackerResult tracker_result_;
  uint64_t next_offset_ = 0;
  HttpPeer* current_peer_ = nullptr;  // a member of formal_peers_, or none
  std::unique_ptr<Tracker> tracker_;
  uint64_t range_start_ = 0;
  uint64_t range_end_ = 0;
  PeerList connecting_peers_;
  PeerList formal_peers_;
  uint64_t open_time_ms_ = 0;
  int32_t request_serial_ = 0;
  HeaderMap request_headers_;
  bool destroying_ = false;
  Graveyard graveyard_;
  // Last member: dies first, so handlers can tell the owner deleted the task.
  WeakOwner weak_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_HTTP_HTTP_TASK_H_
