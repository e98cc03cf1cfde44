/*
 * Keeps a parallel range task supplied with edge nodes named by a tracker. Open arms open_timer_,
 * which starts the repeating tracker_timer_; an answer comes back through OnTrackerResult, and new
 * nodes go into peer_infos_, the shared candidate queue. PeerPreConnect takes candidates from its
 * front, starts them and hands them to prepare_conn_, and asks for more when the queue is dry.
 * Both ways of asking meet in RequestTracker, where ask_rule_ limits the rate. Close puts
 * connected nodes back into the queue, so the same object can be opened again with them.
 */
#include "quendix/src/core/http/duz_multi_http_task.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/http_config.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/http_task.h"
#include "quendix/src/core/http/multi_http_rules.h"

namespace zq {
namespace {

// Numbers the tasks of the process for their log tags; fetch_add returns the old value, so the
// first task is "[BMHT 0]".
std::atomic<uint32_t> g_duz_multi_counter{0};

constexpr int kDuzTrackerRequestType = 4;  // edge-node sources always ask with 4

}  // namespace

DuzMultiHttpTask::DuzMultiHttpTask(Context* context, std::shared_ptr<HttpConfig> config,
                                   StatsCycle* stats_cycle, std::string owner_tag)
    : MultiHttpTask(context, std::move(config), stats_cycle, owner_tag) {
  tag_ = owner_tag + "[BMHT " + std::to_string(g_duz_multi_counter.fetch_add(1)) + "]";
  duz_mode_ = 1;
  body_peer_type_ = 1;
  open_timer_.Init(context_->event_base_, [this] { OnOpenTimer(); });
  tracker_timer_.Init(context_->event_base_, [this] { OnTrackerTimer(); });
  onPeerEmptyCallback_ = [this] { OnPeerEmptyCallback(); };
  tracker_ = std::make_unique<Tracker>(context_->tracker_manager_.get(), tag_);
  tracker_->result_callback_ = [this](int32_t code) { OnTrackerResult(code); };
  ZLOG(lm::kInfo, "%s DuzMultiHttpTask CREATE", tag_.c_str());
}

DuzMultiHttpTask::~DuzMultiHttpTask() {
  DropCallbacks();
  // Inside a destructor this runs this class's own Close. It pushes connected nodes back into
  // peer_infos_, so the list is cleared after it, not before.
  Close(kEdgeNoNode);
  peer_infos_.clear();
  open_timer_.Stop();
  tracker_timer_.Stop();
  ZLOG(lm::kInfo, "%s DuzMultiHttpTask DELETE", tag_.c_str());
}

int DuzMultiHttpTask::Open(std::string url, unsigned ready_timeout_ms) {
  if (status_ != kRangeTaskInit && status_ != kRangeTaskClosed) {
    ZLOG(lm::kError, "%s DuzMultiHttpTask::Open, can not open when status is %d, url:%s", tag_.c_str(),
         status_, lm::UrlForLog(url).c_str());
    return kEdgeWrongState;
  }
  // Nodes put back by an earlier Close are still queued here, so a reopened task may begin with
  // candidates; the rule is told whether there are none.
  ask_rule_.Reset(peer_infos_.empty());
  ZLOG(lm::kDebug, "%s DuzMultiHttpTask::Open, peer_infos_'s size:%zu, should_request_tracker_:%d",
       tag_.c_str(), peer_infos_.size(), peer_infos_.empty() ? 1 : 0);
  const std::string shown = url;
  const int rc = MultiHttpTask::Open(std::move(url), ready_timeout_ms);
  // Armed only after the base accepted the open, so a refused one starts no tracker polling.
  if (rc == 0) open_timer_.Start(0);
  ZLOG(lm::kInfo, "%s DuzMultiHttpTask::Open ret:%d, url:%s", tag_.c_str(), rc, lm::UrlForLog(shown).c_str());
  return rc;
}

void DuzMultiHttpTask::OnOpenTimer() {
  // The floor of 1 is applied while the value is still signed: a configured -5 becomes 1, where a
  // bare cast to uint64_t would give an interval of about 1.8e19.
  const uint64_t interval =
      static_cast<uint64_t>(std::max(1, config_->multi_duz_request_tracker_timer_interval));
  tracker_timer_.Start(0, interval);
  if (!peer_infos_.empty()) {
    // With this switch the retry limit equals the number of candidates, e.g. 3 for three queued
    // nodes; HandleTrackerPeer sets it again when the queue grows.
    if (config_->enable_close_when_peers_pre_conn_failed) {
      max_connect_retry_times_ = static_cast<int>(peer_infos_.size());
    }
    pre_connect_timer_.Start(0);
  }
}

void DuzMultiHttpTask::OnTrackerTimer() {
  // With a maximum of 4 and 2 spare, want is 6: 3 in use and 2 queued make 5, so the tracker is
  // asked. Nodes still in prepare_conn_ are not part of this sum.
  const size_t want = http_multi_conn_max_ + config_->http_multi_redundancy_conn_num;
  if (inuse_conn_.size() + peer_infos_.size() < want) {
    RequestTracker();
    return;
  }
  ZLOG(lm::kInfo, "%s tracker_timer_ triggered, peer_infos_'s size:%zu, inuse_conn_'size:%zu, "
       "http_multi_conn_max:%zu, don't request tracker", tag_.c_str(), peer_infos_.size(),
       inuse_conn_.size(), http_multi_conn_max_);
}

void DuzMultiHttpTask::RequestTracker() {
  ZLOG(lm::kDebug, "%s call RequestTracker", tag_.c_str());
  const uint64_t now = Now();
  if (!ask_rule_.TryAsk(now, config_->multi_duz_request_tracker_interval)) {
    ZLOG(lm::kDebug,
         "%s DuzMultiHttpTask::RequestTracker should_request_tracker_:%d, "
         "timeNow(%llu)-last_time_request_tracker_(%llu)<threshold(%d)",
         tag_.c_str(), ask_rule_.forced() ? 1 : 0, static_cast<unsigned long long>(now),
         static_cast<unsigned long long>(ask_rule_.last_ms()), config_->multi_duz_request_tracker_interval);
    return;
  }
  tracker_->url_ = url_;
  tracker_->offset_ = range_start_;
  tracker_->request_type_ = kDuzTrackerRequestType;
  tracker_->seed_count_ = config_->request_peer_num;
  tracker_->player_info_.ua = user_agent_;
  tracker_->player_info_.tt = static_cast<uint32_t>(task_type_);
  tracker_->report_file_size_ = media_size_;
  tracker_->bitrate_ = bitrate_;
  (void)tracker_->Request();
  ZLOG(lm::kDebug, "%s leave RequestTracker", tag_.c_str());
}

// May delete this.
void DuzMultiHttpTask::OnTrackerResult(int32_t code) {
  // An answer to a query sent before Close: kept for nothing, reported to nobody.
  if (status_ == kRangeTaskClosed) return;
  if (code != 0) {
    ZLOG(lm::kError, "%s DuzMultiHttpTask::OnTrackerError, code:%d", tag_.c_str(), code);
    DealWithTrackerException(kEdgeTrackerFailed);
    return;
  }
  // A copy, because handling the answer may delete this task and with it the tracker that holds
  // result_.
  const TrackerResult answer = tracker_->result_;
  // A negative num is turned into 0 before the cast, which would otherwise make it a huge count.
  tracker_->SetValidPeerCount(static_cast<size_t>(answer.num < 0 ? 0 : answer.num), 0);
  OnTrackerPeers(answer);
}

// May delete this.
void DuzMultiHttpTask::OnTrackerPeers(const TrackerResult& answer) {
  ZLOG(lm::kDebug, "%s DuzMultiHttpTask::OnTrackerPeers, recv peer size:%zu", tag_.c_str(),
       answer.peers.size());
  if (answer.peers.empty()) {
    ZLOG(lm::kError, "%s DuzMultiHttpTask::OnTrackerPeers response peers empty", tag_.c_str());
    DealWithTrackerException(kEdgeNoNode);
    return;
  }
  // Only a non-empty answer clears the count that DealWithTrackerException compares with its
  // limit.
  request_tracker_fail_times_ = 0;
  HandleTrackerPeer(answer);
}

void DuzMultiHttpTask::HandleTrackerPeer(const TrackerResult& answer) {
  if (file_size_ == 0) file_size_ = answer.file_size;
  ZLOG(lm::kDebug, "%s HandleTrackerPeer recv peers:%zu", tag_.c_str(), answer.peers.size());
  const size_t before = peer_infos_.size();
  // A node is known by host_name alone and is skipped if queued, connecting or in use. Nodes added
  // by this loop count too: with B in use, the answer A, B, A adds one A.
  for (const PeerInfo& info : answer.peers) {
    bool exists = false;
    for (const PeerInfo& known : peer_infos_) {
      if (known.host_name == info.host_name) {
        ZLOG(lm::kDebug, "%s HandleTrackerPeer, hostname %s exist in peer_infos_", tag_.c_str(),
             info.host_name.c_str());
        exists = true;
        break;
      }
    }
    for (HttpPeer* peer : prepare_conn_.Snapshot()) {
      if (!exists && peer->peer_info_.host_name == info.host_name) {
        ZLOG(lm::kDebug, "%s HandleTrackerPeer hostname %s exist in prepare_conn_", tag_.c_str(),
             info.host_name.c_str());
        exists = true;
      }
    }
    for (HttpPeer* peer : inuse_conn_.Snapshot()) {
      if (!exists && peer->peer_info_.host_name == info.host_name) {
        ZLOG(lm::kDebug, "%s HandleTrackerPeer, hostname %s exist in inuse_conn_", tag_.c_str(),
             info.host_name.c_str());
        exists = true;
      }
    }
    if (!exists) peer_infos_.push_back(info);
    ZLOG(lm::kDebug, "%s HandleTrackerPeer, hostname:%s, hostname_exist:%d", tag_.c_str(),
         info.host_name.c_str(), exists ? 1 : 0);
  }
  const size_t added = peer_infos_.size() - before;
  if (added > 0) {
    if (config_->enable_close_when_peers_pre_conn_failed) {
      max_connect_retry_times_ = static_cast<int>(peer_infos_.size());
    }
    pre_connect_timer_.Start(0);
  }
  ZLOG(lm::kDebug, "%s HandleTrackerPeer, add %d peer(s) to peer_infos_", tag_.c_str(),
       static_cast<int>(added));
}

// May delete this (-1 after a connect failure report).
int DuzMultiHttpTask::PeerPreConnect() {
  if (status_ == kRangeTaskClosed) return 0;
  const size_t max_conn_num = http_multi_conn_max_ + config_->http_multi_redundancy_conn_num;
  ZLOG(lm::kDebug, "%s, PeerPreConnect peer_infos_'s size:%zu, inuse_conn_'s size:%zu, "
       "prepare_conn_'s size:%zu, max_conn_num:%zu", tag_.c_str(), peer_infos_.size(),
       inuse_conn_.size(), prepare_conn_.size(), max_conn_num);
  // Ends when the pool is full (0), the candidates run out (-1) or too many connects failed (-1).
  // So -1 does not mean that nothing was started: with room for 6 and two candidates, both are
  // started and the third round returns -1.
  while (true) {
    if (prepare_conn_.size() + inuse_conn_.size() >= max_conn_num) return 0;
    ZLOG(lm::kInfo, "%s PeerPreConnect inuse_conn_'s size:%zu, prepare_conn_'s size:%zu, "
         "peer_infos_'s size:%zu, curr_replenish_peer_times_:%d", tag_.c_str(),
         inuse_conn_.size(), prepare_conn_.size(), peer_infos_.size(), ask_rule_.replenished());
    if (peer_infos_.empty()) {
      if (!ask_rule_.OnCandidatesEmpty(!inuse_conn_.empty(), config_->max_replenish_peer_times)) {
        ZLOG(lm::kInfo, "%s PeerPreConnect, curr_replenish_peer_times_:%d, inuse_conn_'s size:%zu, "
             "return -1", tag_.c_str(), ask_rule_.replenished(), inuse_conn_.size());
      } else {
        if (onPeerEmptyCallback_) onPeerEmptyCallback_();
        ZLOG(lm::kInfo, "%s PeerPreConnect, curr_replenish_peer_times_:%d, inuse_conn_'s size:%zu, "
             "call onPeerEmptyCallback_, return -1", tag_.c_str(), ask_rule_.replenished(),
             inuse_conn_.size());
      }
      return -1;
    }
    // Copied, since pop_front destroys the queued element. A node whose connect fails to start is
    // not put back.
    const PeerInfo info = peer_infos_.front();
    peer_infos_.pop_front();
    ZLOG(lm::kDebug, "%s PeerPreConnect call CreateHttpPeer, hostname:%s", tag_.c_str(),
         info.host_name.c_str());
    std::unique_ptr<HttpPeer> peer(CreateHttpPeer(info));
    const int rc = peer->PreConnect();
    if (rc != 0) {
      ZLOG(lm::kInfo, "%s PeerPreConnect peer send pre connect request fail, code %lld",
           peer->tag().c_str(), static_cast<long long>(rc));
      peer.reset();
      // May have told the owner, who may have deleted this task, so nothing here is touched after
      // a true result.
      if (PreConnectFailedTooOften()) return -1;
      continue;
    }
    ZLOG(lm::kInfo, "%s PeerPreConnect peer:%s send pre connect request success, code %lld",
         tag_.c_str(), peer->tag().c_str(), static_cast<long long>(rc));
    prepare_conn_.Add(std::move(peer));
  }
}

void DuzMultiHttpTask::OnPeerEmptyCallback() {
  ZLOG(lm::kInfo, "%s OnPeerEmptyCallback is called", tag_.c_str());
  RequestTracker();
}

// May delete this.
void DuzMultiHttpTask::DealWithTrackerException(int code) {
  ZLOG(lm::kDebug, "%s DealWithTrackerException code:%d, status_:%d", tag_.c_str(), code,
       status_);
  if (status_ == kRangeTaskOpening) {
    // While opening, remaining candidates may still connect, so the tracker's failure is ignored.
    if (!peer_infos_.empty()) return;
    ZLOG(lm::kError, "%s DuzMultiHttpTask::DealWithTrackerException, status:%d, call OnError(%d)",
         tag_.c_str(), status_, code);
    ready_timeout_timer_.Stop();
    OnError(code);
    return;
  }
  // While requesting, a failure counts only when no node is in use. With a limit of 3, the third
  // such failure without a non-empty answer in between reports the error.
  if (status_ == kRangeTaskRequesting && inuse_conn_.empty()) {
    ++request_tracker_fail_times_;
    if (request_tracker_fail_times_ >= config_->multi_duz_request_tracker_max_fail_times) {
      ZLOG(lm::kError, "%s DuzMultiHttpTask::DealWithTrackerException, status:%d, "
           "request_tracker_fail_times_:%d, threshold:%d, call OnError(%d)", tag_.c_str(),
           status_, request_tracker_fail_times_,
           config_->multi_duz_request_tracker_max_fail_times, code);
      OnError(code);
    }
  }
}

void DuzMultiHttpTask::Close(int code) {
  ZLOG(lm::kInfo, "%s DuzMultiHttpTask::Close, code:%d", tag_.c_str(), code);
  if (status_ == kRangeTaskClosed) {
    ZLOG(lm::kInfo, "%s DuzMultiHttpTask::Close, task had been Closed", tag_.c_str());
    return;
  }
  // The queue takes back the nodes while the pools still hold them, before the base Close.
  // push_front puts used nodes ahead: queued C, connecting P and in-use U become U, P, C.
  const size_t before = peer_infos_.size();
  for (HttpPeer* peer : prepare_conn_.Snapshot()) peer_infos_.push_front(peer->peer_info_);
  for (HttpPeer* peer : inuse_conn_.Snapshot()) peer_infos_.push_front(peer->peer_info_);
  ZLOG(lm::kDebug, "%s DuzMultiHttpTask::Close, peer_infos size:[%zu==>>%zu]", tag_.c_str(),
       before, peer_infos_.size());
  // Ends the polling; an answer still on its way is dropped by the status check in
  // OnTrackerResult.
  open_timer_.Stop();
  tracker_timer_.Stop();
  MultiHttpTask::Close(code);
}

}  // namespace zq
