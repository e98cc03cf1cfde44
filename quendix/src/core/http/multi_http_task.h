#ifndef QUENDIX_SRC_CORE_HTTP_MULTI_HTTP_TASK_H_
#define QUENDIX_SRC_CORE_HTTP_MULTI_HTTP_TASK_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/event/graveyard.h"
#include "quendix/src/core/http/peer_list.h"
#include "quendix/src/core/http/piece_store.h"
#include "quendix/src/core/http/range_task.h"
#include "quendix/src/core/tracker/peer_info.h"

namespace zq {

class Context;
class HttpConfig;
class HttpPeer;
class StatsCycle;

// One requested range cut into consecutive pieces, several fetched at once,
// each over its own HttpPeer, handed to the owner strictly in order. A
// window bounds the bytes requested and not yet delivered; pieces that
// arrive ahead of the delivery point wait in a store; each piece has a
// deadline and a retry count; a stalled front piece is moved to another
// peer. Network thread only. The owner may close or destroy the task inside
// its callbacks, except the body callback.
class MultiHttpTask : public RangeTask {
 public:
  enum PieceStatus : int { kReqSent = 0, kRcvHead = 1, kRcvBody = 2, kRcvDone = 3 };
  struct RangeInfo {
    uint64_t range_start = 0;
    uint64_t range_end = 0;  // inclusive
    uint64_t timeout_ts = 0;
    HttpPeer* http_peer = nullptr;  // not owned; cleared when the peer goes
    int status = kReqSent;
    int retry_times = 0;
    uint64_t request_start_ts = 0;
  };
  struct PeerReqInfo {
    uint32_t range_size = 0;
    uint64_t request_ts = 0;
    std::deque<uint32_t> speeds;
    uint32_t history_speed = 0;
  };
  using Clock = std::function<uint64_t()>;

  // stats_cycle: the owner's record, not owned; may be null.
  MultiHttpTask(Context* context, std::shared_ptr<HttpConfig> config, StatsCycle* stats_cycle,
                std::string owner_tag);
  ~MultiHttpTask() override;

  // RangeTask
  int Open(std::string url, unsigned ready_timeout_ms) override;
  int Request(uint64_t start, uint64_t end) override;
  void Close(int code) override;
  uint64_t GetSpeed() override { return GetMultiHttpTaskSpeed(); }
  // Fills the pool; 1, or -1 after reporting a connect failure.
  virtual int PeerPreConnect();

  const std::string& tag() const { return tag_; }
  size_t multi_conn_max() const { return http_multi_conn_max_; }
  uint64_t range_chunk_size() const { return range_chunk_size_; }
  bool multi_forbidden() const { return forbid_multi_http_task_; }
  size_t inuse_peer_count() const { return inuse_conn_.size(); }
  size_t prepare_peer_count() const { return prepare_conn_.size(); }
  uint64_t stored_bytes() const { return piece_recv_.stored_bytes(); }
  uint64_t peak_stored_bytes() const { return peak_stored_bytes_; }
  const std::deque<RangeInfo>& range_inflight() const { return range_inflight_; }
  const std::shared_ptr<HttpConfig>& config() const { return config_; }
  // The player's headers, forwarded to the nodes (credentials never are).
  void SetRequestHeaders(HeaderMap headers) { request_headers_ = std::move(headers); }

 protected:
  uint64_t Now() const { return clock_ ? clock_() : 0; }
  // No owner or peer-empty callback runs after this; destructors call it
  // before closing.
  void DropCallbacks() {
    Unwire();
    onPeerEmptyCallback_ = nullptr;
  }
  HttpPeer* CreateHttpPeer(const PeerInfo& info);  // owned by the caller's set
  // Counts one failed connection; true once the failures reach the limit.
  bool ConnectFailedTooOften() {
    return ++http_connect_retry_times_ >= max_connect_retry_times_;
  }
  // Counts one failed pre-connect; at the limit stops waiting and reports
  // kEdgeConnectFailed. True: the task failed, the caller returns at once.
  // May delete this.
  [[nodiscard]] bool PreConnectFailedTooOften();
  // Reports the code to the owner after dropping every peer. May delete this.
  void OnError(int code);
  // Erases and buries the peer when it is in the set; clears the handle.
  bool ReleaseHttpPeer(PeerList& set, HttpPeer*& peer);
  HttpPeer* SelectOptimalPeers(HttpPeer* exclude);
  uint64_t GetMultiHttpTaskSpeed();

  Context* context_;  // not owned; outlives the task
  std::shared_ptr<HttpConfig> config_;
  StatsCycle* stats_cycle_;  // not owned; may be null
  std::string tag_;
  int duz_mode_ = 0;  // 1 for the edge-node subclass
  EventTimer ready_timeout_timer_;
  EventTimer pre_connect_timer_;
  std::string url_;
  uint64_t range_start_ = 0;
  uint64_t range_end_ = 0;
  std::deque<PeerInfo> peer_infos_;  // candidate peers
  PeerList prepare_conn_;            // pre-connecting
  PeerList inuse_conn_;              // pre-connected
  int http_connect_retry_times_ = 0;
  int max_connect_retry_times_ = 0;
  std::function<void()> onPeerEmptyCallback_;
  int body_peer_type_ = 0;
  size_t http_multi_conn_max_ = 1;
  Clock clock_;
  HeaderMap request_headers_;

 private:
  void TryRequest();
  int OnRangeHead(HttpPeer* peer, const RangeHead& head);
  int OnRangeBody(HttpPeer* peer, const RangeBody& body);
  void OnRangeDone(HttpPeer* peer);
  void OnRangeError(HttpPeer* peer, int code);
  void OnRangeConnectReady(HttpPeer* peer);
  void OnRangeConnectError(HttpPeer* peer, int code);
  // False when the task failed.
  bool DealWithRangeError(RangeInfo piece, int code);
  int RetryRangeRequest(RangeInfo& piece, uint64_t done);
  void CheckRangeRequest();
  // Hands bytes at the delivery point to the owner and counts them as sent;
  // the owner's result, negative to abort (then nothing counts).
  int HandToOwner(const char* data, size_t length, int32_t ip_family);
  // False: stop (the owner aborted, the request is done or the task failed).
  bool DeliverReadyData();
  bool RequestLaterPiece();
  void OnMultiHttpTaskDone();
  void OnReadyTimeout();
  void KeepSinglePeer(const RangeInfo& piece, const char* where);
  // Takes the first in-flight piece matching pred out of range_inflight_.
  bool TakePiece(const std::function<bool(const RangeInfo&)>& pred, RangeInfo* out);
  // Requested and not yet handed to the owner: what the window bounds.
  uint64_t WindowFill() const;
  void CloseCommon(int code);

  void MultiHttpTaskStrategy();
  void UpgradeToMultiTask();
  void DegradeToSingleTask();
  void UpdateRate();
  // The peer's request record; null (logged under `where`) when it has none.
  PeerReqInfo* FindReqInfo(HttpPeer* peer, const char* where);
  bool ChangeRangeSizeViaSpeed(HttpPeer* peer, uint32_t speed);
  bool UpdatePeerHistorySpeed(HttpPeer* peer, uint32_t speed);
  uint64_t GetKnownPeerRate(const std::string& host, int type);
  void RecordHistorySpeed(const char* where);

  uint64_t later_piece_ts_ = 0;
  int later_piece_retry_times_ = 0;
  std::deque<RangeInfo> range_inflight_;
  PieceStore piece_recv_;
  uint64_t range_length_ = 0;  // requested bytes not yet downloaded
  EventTimer request_timer_;
  EventTimer check_timer_;
  EventTimer deliver_timer_;
  EventTimer rate_update_timer_;
  uint64_t recv_offset_ = 0;
  uint64_t curr_range_pos_ = 0;
  bool hit_cache_ = false;
  bool head_sent_ = false;
  uint64_t range_chunk_size_ = 0;
  std::unordered_map<std::string, bool> rated_hosts_;
  uint64_t rate_update_ts_ = 0;
  uint64_t send_bytes_ = 0;
  uint64_t last_send_bytes_ = 0;
  uint64_t cdn_speed_ = 0;
  uint64_t single_http_task_speed_ = 0;
  uint32_t mbkj_continuous_low_speed_num_ = 0;
  bool forbid_multi_http_task_ = false;
  uint64_t request_start_time_ = 0;
  HttpPeer* last_peer_ = nullptr;  // not owned; cleared when the peer goes
  bool force_same_peer_ = false;
  // Keyed by peer; an entry goes with its peer, so a later peer at the same
  // address never inherits it.
  std::unordered_map<const HttpPeer*, PeerReqInfo> peer_req_info_map_;
  uint64_t task_history_speed_ = 0;
  bool has_got_task_history_speed_ = false;
  uint64_t peak_stored_bytes_ = 0;
  Graveyard graveyard_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_HTTP_MULTI_HTTP_TASK_H_
