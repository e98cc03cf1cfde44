#ifndef QUENDIX_SRC_CORE_HTTP_DUZ_MULTI_HTTP_TASK_H_
#define QUENDIX_SRC_CORE_HTTP_DUZ_MULTI_HTTP_TASK_H_

#include <cstdint>
#include <memory>
#include <string>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/src/core/http/multi_http_rules.h"
#include "quendix/src/core/http/multi_http_task.h"
#include "quendix/src/core/tracker/tracker.h"

namespace zq {

// The parallel range task over tracker-named edge nodes: the seeds tracker
// names the nodes, those not met yet become candidates, the pool
// pre-connects as many as it needs and asks the tracker again, within
// limits, when it runs dry. Each node is one plain HttpPeer. Network thread
// only.
class DuzMultiHttpTask : public MultiHttpTask {
 public:
  DuzMultiHttpTask(Context* context, std::shared_ptr<HttpConfig> config, StatsCycle* stats_cycle,
                   std::string owner_tag);
  ~DuzMultiHttpTask() override;

  // RangeTask
  int Open(std::string url, unsigned ready_timeout_ms) override;
  void Close(int code) override;
  // MultiHttpTask
  int PeerPreConnect() override;

  size_t candidate_count() const { return peer_infos_.size(); }
  const std::deque<PeerInfo>& candidates() const { return peer_infos_; }
  int replenish_times() const { return ask_rule_.replenished(); }

 private:
  void OnOpenTimer();
  void OnTrackerTimer();
  void RequestTracker();
  void OnTrackerResult(int32_t code);
  void OnTrackerPeers(const TrackerResult& answer);
  void HandleTrackerPeer(const TrackerResult& answer);
  // May delete this.
  void DealWithTrackerException(int code);
  void OnPeerEmptyCallback();

  EventTimer open_timer_;
  EventTimer tracker_timer_;
  int request_tracker_fail_times_ = 0;
  std::unique_ptr<Tracker> tracker_;
  multi_http::TrackerAskRule ask_rule_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_HTTP_DUZ_MULTI_HTTP_TASK_H_
