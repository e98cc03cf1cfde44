/*
 * Fetches one byte range at a time for an owner, from edge nodes that a tracker names, and carries
 * on at another node when one fails. Open looks for nodes, the ready callback tells the owner that
 * Request may be called, and a finished range leaves the task ready for the next Request.
 * Zero-delay timers drive most steps. A node waits in connecting_peers_ until it connects, then
 * moves to formal_peers_, from which each request picks current_peer_. next_offset_ holds the
 * first byte not yet delivered, so a change of node neither repeats nor skips bytes. Owner
 * callbacks may delete the task, so they come last or are followed by a check.
 */
#include "quendix/src/core/http/http_task.h"

#include <atomic>
#include <utility>
#include <vector>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/http_config.h"
#include "quendix/src/core/http/http_duz_peer.h"
#include "quendix/src/core/http/http_peer.h"
#include "quendix/src/core/http/multi_http_rules.h"
#include "quendix/src/core/stats/rate_sampler.h"
#include "quendix/src/core/stats/stats_cycle.h"
#include "quendix/src/core/stats/stats_peer_stats.h"

namespace zq {
namespace {

// Incremented before use, so the first task in the process is tagged 1.
std::atomic<uint32_t> g_http_task_counter{0};

constexpr int kTaskTrackerRequestType = 4;  // edge-node sources always ask with 4

// The value must match exactly, including case, and a missing header counts as a miss. OnHead uses
// the result for its log line only.
bool IsTaskCacheHit(const HeaderMap& headers) {
  auto it = headers.find("x-cache-status");
  if (it == headers.end()) return false;
  const std::string& v = it->second;
  return v == "DISK_HIT" || v == "SSD_HIT" || v == "MEM_HIT" || v == "STALE";
}

}  // namespace

HttpTask::HttpTask(Context* context, std::shared_ptr<HttpConfig> config, StatsCycle* stats_cycle,
                   std::string owner_tag)
    : context_(context), config_(std::move(config)), stats_cycle_(stats_cycle) {
  tag_ = std::move(owner_tag) + "[HttpTask " + std::to_string(++g_http_task_counter) + "]";
  // Needs tag_ to be set already, because the default settings are named after it. From here on
  // config_ is never null.
  if (!config_) config_ = std::make_shared<HttpConfig>(tag_);
  struct event_base* base = context_->event_base_;
  // The timers are only bound to their steps here; nothing runs until one is started.
  open_timer_.Init(base, [this] { OnOpenTimer(); });
  tracker_timer_.Init(base, [this] { RequestTracker(); });
  pre_connect_timer_.Init(base, [this] { PreConnectAllPeers(); });
  request_timer_.Init(base, [this] { BeginRequest(); });
  ready_timeout_timer_.Init(base, [this] { OnReadyTimeout(); });
  ipv6_wait_timer_.Init(base, [this] { OnIpv6WaitTimeout(); });
  graveyard_.Init(base);
  SetAttribute("ht", "0");
  ZLOG(lm::kDebug, "%s CREATE", tag_.c_str());
}

HttpTask::~HttpTask() {
  // No owner callback runs from here on: Close calls none.
  Unwire();
  // Must be set before Close, which would otherwise open a replacement connection for a task that
  // is going away.
  destroying_ = true;
  Close(kEdgeNoNode);
  current_peer_ = nullptr;
  connecting_peers_.TakeAll();
  formal_peers_.TakeAll();
  ZLOG(lm::kDebug, "%s DELETE", tag_.c_str());
}

// Tells the owner and returns whether the task still exists afterwards. The weak reference is
// taken first because the callback may delete the task, and the callback is copied so that the
// function being run outlives the member. After a false return no member may be touched.
bool HttpTask::CallError(int code) {
  WeakRef self = weak_.Ref();
  auto callback = onErrorCallback_;
  if (callback) callback(code);
  return static_cast<bool>(self);
}

// Starts an opening from the initial or closed state only. The outcome comes later through the
// ready or error callback. A ready_timeout_ms of 0 selects the configured time-out. Nodes still in
// formal_peers_ are kept, which lets OnOpenTimer skip the tracker.
int HttpTask::Open(std::string url, unsigned ready_timeout_ms) {
  if (status_ != kRangeTaskInit && status_ != kRangeTaskClosed) {
    ZLOG(lm::kError, "%s can not open when status is %d", tag_.c_str(), status_);
    return kEdgeWrongState;
  }
  ZLOG(lm::kDebug, "%s open task, status:%d", tag_.c_str(), status_);
  current_peer_ = nullptr;
  tracker_.reset();
  url_ = std::move(url);
  open_timer_.Start(0);
  ready_timeout_timer_.Start(ready_timeout_ms != 0 ? ready_timeout_ms
                                                   : config_->task_ready_timeout);
  status_ = kRangeTaskOpening;
  open_time_ms_ = GetSteadyTimeMs();
  return 0;
}

// May delete this.
void HttpTask::OnOpenTimer() {
  if (formal_peers_.empty()) {
    tracker_timer_.Start(0);
    return;
  }
  // Connections kept from an earlier opening: ready at once.
  BecomeReady();
}

// Ends the opening. The status changes before the callback, so the owner may call Request from
// inside it, and both timers are stopped so that neither a time-out nor a second ready follows.
// The callback may delete the task, so nothing comes after it.
void HttpTask::BecomeReady() {
  status_ = kRangeTaskReady;
  ready_timeout_timer_.Stop();
  ipv6_wait_timer_.Stop();
  ZLOG(lm::kDebug, "%s task is ready, cost time: %llu", tag_.c_str(),
       static_cast<unsigned long long>(GetSteadyTimeMs() - open_time_ms_));
  auto callback = onReadyCallback_;
  if (callback) callback();
}

void HttpTask::RequestTracker() {
  tracker_ = std::make_unique<Tracker>(context_->tracker_manager_.get(), tag_);
  tracker_->result_callback_ = [this](int32_t code) { OnTrackerResult(code); };
  tracker_->url_ = url_;
  tracker_->offset_ = range_start_;
  tracker_->request_type_ = kTaskTrackerRequestType;
  tracker_->seed_count_ = config_->request_peer_num;
  // A file size already learned stands in for the media size, but only while none is set.
  if (media_size_ == 0 && file_size_ != 0) media_size_ = file_size_;
  tracker_->player_info_.ua = user_agent_;
  tracker_->player_info_.tt = static_cast<uint32_t>(task_type_);
  tracker_->GetFileInfo().fs = media_size_;
  tracker_->GetFileInfo().br = bitrate_;
  tracker_->report_file_size_ = media_size_;
  tracker_->bitrate_ = bitrate_;
  (void)tracker_->Request();
}

// May delete this.
void HttpTask::OnTrackerResult(int32_t code) {
  if (code != 0) {
    ZLOG(lm::kError, "%s tracker error: %d", tag_.c_str(), code);
    // Stopped so that the owner does not get a ready time-out on top of this error.
    ready_timeout_timer_.Stop();
    CallError(kEdgeTrackerFailed);
    return;
  }
  // A copy, because OnTrackerPeers can end in the owner's error callback, which may delete the
  // task and the tracker with it.
  const TrackerResult answer = tracker_->result_;
  // A negative count becomes 0; cast directly to size_t it would turn into a huge number.
  tracker_->SetValidPeerCount(static_cast<size_t>(answer.num < 0 ? 0 : answer.num),
                              static_cast<size_t>(answer.ru6_count));
  // The tracker's size only fills a gap here, while the total in a 206 head replaces the stored
  // value later.
  if (file_size_ == 0) file_size_ = answer.file_size;
  OnTrackerPeers(answer);
}

// May delete this.
void HttpTask::OnTrackerPeers(const TrackerResult& answer) {
  if (answer.peers.empty()) {
    ready_timeout_timer_.Stop();
    CallError(kEdgeNoNode);
    return;
  }
  tracker_result_ = answer;
  pre_connect_timer_.Start(0);
}

// May delete this.
void HttpTask::PreConnectAllPeers() {
  // Counted up front because the loop empties the list.
  const size_t n = tracker_result_.peers.size();
  size_t failed = 0;
  while (!tracker_result_.peers.empty()) {
    const PeerInfo info = tracker_result_.peers.front();
    tracker_result_.peers.erase(tracker_result_.peers.begin());
    if (PeerPreConnect(info) != 0) ++failed;
  }
  // An error only when no node could even start: with 3 nodes and 2 failures the task goes on
  // waiting for the third, whose outcome arrives through its connect callbacks.
  if (failed == n) {
    ZLOG(lm::kError, "%s all peers pre connect fail", tag_.c_str());
    ready_timeout_timer_.Stop();
    CallError(kEdgeNoNode);
  }
}

// Builds a peer of the configured kind and wires it to the task. Its takes_other_answers_ stays
// unset, so heads with a status other than 206 reach OnHead as well. The callbacks may hold the
// raw pointer because the peer itself owns them.
std::unique_ptr<HttpPeer> HttpTask::CreateHttpPeer(const PeerInfo& info) {
  std::unique_ptr<HttpPeer> peer;
  if (config_->peer_type == 1 && !info.url_list.empty()) {
    peer = std::make_unique<HttpDuzPeer>(tag_, context_, config_, url_, info);
  } else {
    peer = std::make_unique<HttpPeer>(tag_, context_, config_, url_, info);
    peer->keep_alive_codes_.insert(config_->duz_http_code.begin(), config_->duz_http_code.end());
  }
  HttpPeer* raw = peer.get();
  peer->SetRequestHeaders(request_headers_);
  peer->onHeadCallback_ = [this, raw](const RangeHead& head) { return OnHead(raw, head); };
  peer->onBodyCallback_ = [this](const RangeBody& body) { return OnBody(body); };
  peer->onDoneCallback_ = [this] { OnDone(); };
  peer->onErrorCallback_ = [this, raw](int code) { OnError(raw, code); };
  peer->onConnectReadyCallback_ = [this, raw] { OnRangeConnectReady(raw); };
  peer->onConnectErrorCallback_ = [this, raw](int code) { OnRangeConnectError(raw, code); };
  // Replaces the report's extra map with the task's attributes; the address check avoids copying
  // the map onto itself.
  peer->onRangeEndCallback_ = [this](StatsRangeEnd*, std::map<std::string, std::string>* extra) {
    if (extra != &attributes_) *extra = attributes_;
  };
  return peer;
}

// Returns 0 when the connect was started. A peer that cannot start is destroyed on return and
// never enters connecting_peers_.
int HttpTask::PeerPreConnect(const PeerInfo& info) {
  std::unique_ptr<HttpPeer> peer = CreateHttpPeer(info);
  const int rc = peer->PreConnect();
  if (rc != 0) {
    if (config_->verbose_log) {
      ZLOG(lm::kDebug, "%s peer(%s|%s) send pre connect request fail, code %lld",
           peer->tag().c_str(), lm::UrlForLog(info.ip).c_str(), info.host_name.c_str(),
           static_cast<long long>(rc));
    }
    return -1;
  }
  if (config_->verbose_log) {
    ZLOG(lm::kDebug, "%s peer(%s|%s) send pre connect request success, code %lld",
         peer->tag().c_str(), lm::UrlForLog(info.ip).c_str(), info.host_name.c_str(),
         static_cast<long long>(rc));
  }
  connecting_peers_.Add(std::move(peer));
  return 0;
}

// May delete this.
void HttpTask::OnRangeConnectReady(HttpPeer* peer) {
  ZLOG(lm::kDebug, "%s OnRangeConnectReady, peer(%s|%s) pre connect ready", tag_.c_str(),
       lm::UrlForLog(peer->peer_info_.ip).c_str(), peer->peer_info_.host_name.c_str());
  // SelectPeer looks only at formal_peers_, so this move is what makes the node usable for
  // requests.
  std::unique_ptr<HttpPeer> moved = connecting_peers_.Take(peer);
  // A multi-URL node reports each link that connects; the node moves once.
  if (moved) formal_peers_.Add(std::move(moved));
  const int family = peer->GetIpFamily();
  const int32_t connect_ms = peer->range_report_.ct;
  if (stats_cycle_ != nullptr) {
    stats_cycle_->AddConnectCost(static_cast<uint64_t>(connect_ms < 0 ? 0 : connect_ms), family);
    stats_cycle_->AddConnectResult(true, family);
  }
  if (peer_stats_ != nullptr && connect_ms > 0) {
    peer_stats_->AddConnectResult(true, family, static_cast<uint32_t>(connect_ms), true);
  }
  // A node that connects after the opening has ended simply joins the choice for later requests.
  if (status_ != kRangeTaskOpening) return;
  bool v6_pending = false;
  for (HttpPeer* p : connecting_peers_.Snapshot()) v6_pending = v6_pending || p->GetIpFamily() == 2;
  // A peer still resolving reports family 1; its request URL tells better.
  for (HttpPeer* p : connecting_peers_.Snapshot()) {
    v6_pending = v6_pending || p->GetRequestUrl().find("://[") != std::string::npos;
  }
  // Waits only if IPv6 is preferred, this node is not IPv6 and an IPv6 node is still connecting.
  // For example, an IPv4 node that connects first while a URL with "://[" is pending starts the
  // wait; with the preference off it makes the task ready at once.
  if (!config_->prefer_ipv6_peer || family == 2 || !v6_pending) {
    BecomeReady();
    return;
  }
  // Not restarted by further IPv4 nodes, so the wait is measured from the first one.
  if (!ipv6_wait_timer_.IsActive()) ipv6_wait_timer_.Start(config_->max_wait_ipv6_time);
}

// May delete this.
void HttpTask::OnIpv6WaitTimeout() {
  // The nodes connected so far have to do. The check keeps the owner from being told of readiness
  // outside an opening.
  if (status_ != kRangeTaskOpening) return;
  BecomeReady();
}

// May delete this.
void HttpTask::OnRangeConnectError(HttpPeer* peer, int code) {
  ZLOG(lm::kDebug, "%s OnRangeConnectError, peer(%s|%s) pre connect error, code: %lld",
       tag_.c_str(), lm::UrlForLog(peer->peer_info_.ip).c_str(), peer->peer_info_.host_name.c_str(),
       static_cast<long long>(code));
  // Read, and counted below, before OnError, which releases the peer and may delete the task.
  const int family = peer->GetIpFamily();
  if (stats_cycle_ != nullptr) stats_cycle_->AddConnectResult(false, family);
  if (peer_stats_ != nullptr) peer_stats_->AddConnectResult(false, family, 0, true);
  OnError(peer, code);
}

// Takes the peer out of whichever set owns it. current_peer_ does not own its peer, so it is
// cleared here to keep it from dangling.
void HttpTask::ReleasePeer(HttpPeer* peer) {
  std::unique_ptr<HttpPeer> dead = formal_peers_.Take(peer);
  if (!dead) dead = connecting_peers_.Take(peer);
  if (current_peer_ == peer) current_peer_ = nullptr;
  DropPeer(std::move(dead), &graveyard_);
}

// May delete this.
void HttpTask::OnError(HttpPeer* peer, int code) {
  if (config_->verbose_log) ZLOG(lm::kError, "%s OnError: %d", tag_.c_str(), code);
  // Must be read before ReleasePeer, which clears current_peer_.
  const bool was_current = peer == current_peer_;
  ReleasePeer(peer);
  if (was_current) {
    if (status_ == kRangeTaskRequesting) {
      request_timer_.Start(0);  // the range goes on from next_offset_ elsewhere
      return;
    }
  }
  // A closed task reports nothing, for example when the replacement connection made by Close
  // fails.
  if (status_ == kRangeTaskClosed) return;
  // The owner hears of a failed node only when none is left, connected or connecting, and then
  // gets the code of that last one.
  if (connecting_peers_.empty() && formal_peers_.empty()) {
    ZLOG(lm::kDebug, "OnRangeConnectError, peers pre connect error. peers: %llu status: %lld",
         static_cast<unsigned long long>(connecting_peers_.size()),
         static_cast<long long>(status_));
    ready_timeout_timer_.Stop();
    CallError(code);
    return;
  }
  // The failed node may have been the last IPv6 one. Waiting longer would gain nothing, so the
  // timer is set to fire at once.
  if (status_ == kRangeTaskOpening && ipv6_wait_timer_.IsActive()) {
    bool v6_pending = false;
    for (HttpPeer* p : connecting_peers_.Snapshot()) {
      v6_pending = v6_pending || p->GetRequestUrl().find("://[") != std::string::npos;
    }
    if (!v6_pending) {
      ipv6_wait_timer_.Start(0);
      ZLOG(lm::kDebug, "%s no ipv6 peer connecting, immediately ready now", tag_.c_str());
    }
  }
}

// Accepts the range start..end, both inclusive, in the ready state only. BeginRequest does the
// sending from a timer. While the file size is unknown, an open end (all ones) is passed on
// unchanged.
int HttpTask::Request(uint64_t start, uint64_t end) {
  if (status_ != kRangeTaskReady) {
    ZLOG(lm::kError, "%s status is not 'Ready': %d", tag_.c_str(), status_);
    return kEdgeWrongState;
  }
  if (end < start) {
    ZLOG(lm::kError, "%s out of range, start:%llu end:%llu", tag_.c_str(),
         static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
    return kEdgeBadRange;
  }
  // Kept so that the log shows the end the caller gave, not the narrowed one.
  const uint64_t asked_end = end;
  if (file_size_ != 0) {
    // With a size of 1000 an open end becomes 999, the last valid offset; an end or a start of
    // 1000 is refused.
    if (end == UINT64_MAX) end = file_size_ - 1;
    if (end >= file_size_ || start >= file_size_) {
      ZLOG(lm::kError, "%s out of range, start:%llu end:%llu, file size:%llu", tag_.c_str(),
           static_cast<unsigned long long>(start), static_cast<unsigned long long>(asked_end),
           static_cast<unsigned long long>(file_size_));
      return kEdgeBadRange;
    }
  }
  range_start_ = start;
  range_end_ = end;
  next_offset_ = start;
  ZLOG(lm::kInfo, "%s request range start:%llu, rang end:%llu", tag_.c_str(),
       static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
  request_timer_.Start(0);
  status_ = kRangeTaskRequesting;
  return 0;
}

// Picks a connected node, or null when there is none to pick. views runs parallel to peers, so the
// index returned by the rule leads straight back to the peer. Rates are filled in only when the
// setting is on and a sampler exists.
HttpPeer* HttpTask::SelectPeer() {
  const std::vector<HttpPeer*> peers = formal_peers_.Snapshot();
  const bool by_rate = config_->record_rate_sampler && context_->rate_sampler_;
  std::vector<multi_http::RangeNodeView> views(peers.size());
  for (size_t i = 0; i < peers.size(); ++i) {
    HttpPeer* p = peers[i];
    views[i].ip_family = p->GetIpFamily();
    views[i].connect_ms = p->range_report_.ct;
    if (by_rate) {
      views[i].rate =
          context_->rate_sampler_->GetPeerRate(p->peer_info_.host_name, p->peer_info_.type);
      if (config_->verbose_log) {
        ZLOG(lm::kDebug, "%s HttpPeer: %s, speed is %llu. conn time: %lld", tag_.c_str(),
             p->peer_info_.host_name.c_str(), static_cast<unsigned long long>(views[i].rate),
             static_cast<long long>(p->range_report_.ct));
      }
    }
  }
  const int index = multi_http::SelectRangeNode(views, config_->prefer_ipv6_peer, by_rate);
  if (index < 0) return nullptr;
  HttpPeer* chosen = peers[static_cast<size_t>(index)];
  if (config_->verbose_log) {
    ZLOG(lm::kDebug, "%s HttpPeer: %s is selected", tag_.c_str(),
         chosen->peer_info_.host_name.c_str());
  }
  return chosen;
}

// May delete this.
void HttpTask::BeginRequest() {
  // Tries nodes until one takes the request. Each refusal removes that node from formal_peers_, so
  // the loop ends at the latest when the set is empty.
  while (true) {
    current_peer_ = SelectPeer();
    if (current_peer_ == nullptr) {
      CallError(kEdgeNoNode);
      return;
    }
    HttpPeer* peer = current_peer_;
    ZLOG(lm::kDebug, "%s use peer(%s|%s), begin request: [%llu, %llu]", peer->tag().c_str(),
         lm::UrlForLog(peer->peer_info_.ip).c_str(), peer->peer_info_.host_name.c_str(),
         static_cast<unsigned long long>(next_offset_),
         static_cast<unsigned long long>(range_end_));
    if (peer->IsDuzPeer()) peer->url_serial_ = ++request_serial_;
    // Every node must announce the size the task knows.
    peer->AssumeFileSize(file_size_);
    // The peer's callbacks can run inside Request and lead to the owner deleting the task.
    WeakRef self = weak_.Ref();
    const int rc = peer->Request(next_offset_, range_end_);
    if (!self) return;
    if (rc == 0) return;
    ZLOG(lm::kDebug, "%s send request fail: %lld", tag_.c_str(), static_cast<long long>(rc));
    // A node that cannot take a request is dropped, not chosen again.
    if (formal_peers_.Contains(peer)) ReleasePeer(peer);
    current_peer_ = nullptr;
    // A callback may also have closed the task, and then no other node should be tried.
    if (status_ != kRangeTaskRequesting) return;
  }
}

// May delete this.
int HttpTask::OnHead(HttpPeer* peer, const RangeHead& head) {
  if (config_->verbose_log) {
    ZLOG(lm::kDebug, "%s OnHead: status code %u", tag_.c_str(),
         static_cast<unsigned>(head.status_code));
    ZLOG(lm::kDebug, "%s OnHead: file size %llu", tag_.c_str(),
         static_cast<unsigned long long>(head.file_size));
  }
  const bool hit = IsTaskCacheHit(head.headers);
  if (config_->verbose_log) {
    ZLOG(lm::kDebug, "%s hit cache: %s", tag_.c_str(), hit ? "true" : "false");
  }
  if (head.status_code == 206) {
    // A total of 0 means it was not announced, and must not wipe out a known size.
    if (head.file_size != 0) file_size_ = head.file_size;
    auto callback = onHeadCallback_;
    return callback ? callback(head) : 0;
  }
  const uint64_t body_length = peer->GetContentLength();
  ZLOG(lm::kDebug, "%s body length: %llu", tag_.c_str(),
       static_cast<unsigned long long>(body_length));
  // An empty answer with one of the configured codes is left to finish if another node exists. The
  // sum includes this peer, so 2 means one alternative, while a lone node gives 1 and is refused
  // below.
  if (!peer->IsDuzPeer() && config_->duz_http_code.count(head.status_code) != 0 &&
      body_length == 0 && connecting_peers_.size() + formal_peers_.size() > 1) {
    if (config_->verbose_log) {
      ZLOG(lm::kDebug, "%s hit http reuse code: %d", tag_.c_str(), head.status_code);
    }
    return 0;  // OnDone moves the range to another node
  }
  // During a range this releases the peer and restarts from next_offset_, so the owner sees no
  // error. The task may be gone afterwards, hence the constant as return value.
  OnError(peer, kEdgeHeadRefused);
  return kEdgeHeadRefused;
}

int HttpTask::OnBody(const RangeBody& body) {
  if (config_->verbose_log) {
    ZLOG(lm::kDebug, "%s OnBody: off:%llu len:%zu", tag_.c_str(),
         static_cast<unsigned long long>(body.offset), body.length);
  }
  if (stats_cycle_ != nullptr) {
    stats_cycle_->AddDownloadBytes(static_cast<uint32_t>(body.length), 1, body.ip_family);
  }
  if (status_ == kRangeTaskRequesting) {
    // Advanced before the owner is called, since the callback may delete the task. If bytes 0..999
    // were asked and 400 have arrived, a new node is asked for 400..999.
    next_offset_ += body.length;
    auto callback = onBodyCallback_;
    return callback ? callback(body) : 0;
  }
  // Bytes that arrive while no range is running count as both downloaded and wasted, and do not
  // reach the owner.
  ZLOG(lm::kDebug, "%s, status is %d, recode waste bytes off:%llu len:%zu", tag_.c_str(), status_,
       static_cast<unsigned long long>(body.offset), body.length);
  if (stats_cycle_ != nullptr) stats_cycle_->AddWasteBytes(static_cast<uint32_t>(body.length), 1);
  return 0;
}

// May delete this.
void HttpTask::OnDone() {
  if (config_->verbose_log) ZLOG(lm::kDebug, "%s OnDone", tag_.c_str());
  // The done callback names no peer, so the running one is taken from current_peer_.
  HttpPeer* peer = current_peer_;
  // The empty answer that OnHead let pass: its node is dropped and the same range starts again
  // elsewhere, without the owner being told.
  if (peer != nullptr && !peer->IsDuzPeer() &&
      config_->duz_http_code.count(peer->range_head().status_code) != 0 &&
      peer->GetContentLength() == 0) {
    ReleasePeer(peer);
    request_timer_.Start(0);
    ZLOG(lm::kDebug, "%s restart request", tag_.c_str());
    return;
  }
  if (status_ != kRangeTaskRequesting) return;
  // Set before the callback, so the owner can ask for the next range from inside it.
  status_ = kRangeTaskReady;
  auto callback = onDoneCallback_;
  if (callback) callback();
}

// Stops all work without calling the owner. A current peer that is still busy is dropped, as its
// response is unfinished; the other connected nodes stay in formal_peers_ for the next Open. code
// goes only into the report of the interrupted range.
void HttpTask::Close(int code) {
  if (status_ == kRangeTaskClosed) {
    ZLOG(lm::kDebug, "%s Task had been Closed", tag_.c_str());
    return;
  }
  ZLOG(lm::kDebug, "%s CLOSE", tag_.c_str());
  if (current_peer_ != nullptr && !current_peer_->IsIdle()) {
    // Copied because the peer is dropped before its node is connected again.
    const PeerInfo info = current_peer_->peer_info_;
    HttpPeer* peer = current_peer_;
    std::unique_ptr<HttpPeer> dead = formal_peers_.Take(peer);
    current_peer_ = nullptr;
    if (dead) {
      // Must come before the drop: a peer destroyed with a request running reports its own code
      // and skips the callback that adds the attributes.
      dead->ReportRangeEnd(code, 0);  // the interrupted range, with the task's attributes
      DropPeer(std::move(dead), &graveyard_);
    }
    // A fresh connection to the same node, so a later Open is ready at once.
    if (!destroying_) (void)PeerPreConnect(info);
  }
  tracker_.reset();
  current_peer_ = nullptr;
  open_timer_.Stop();
  tracker_timer_.Stop();
  pre_connect_timer_.Stop();
  request_timer_.Stop();
  ready_timeout_timer_.Stop();
  ipv6_wait_timer_.Stop();
  // Only a task with no range running stays ready. It then takes a Request directly, while Open
  // would refuse it; closed during a range, it ends as closed.
  if (config_->use_fast_ready && status_ == kRangeTaskReady) {
    ZLOG(lm::kDebug, "%s fast ready: task close => ready, formal peers %zu", tag_.c_str(),
         formal_peers_.size());
    return;
  }
  status_ = kRangeTaskClosed;
}

// May delete this.
void HttpTask::OnReadyTimeout() {
  // Closing first lets the owner call Open again from the error callback. The owner receives only
  // the second code.
  Close(kEdgeReceiveTimeout);
  CallError(kEdgeReadyTimeout);
}

// current_peer_ is kept after a range is done, so this still gives the last request's speed until
// the peer is released or the task closed.
uint64_t HttpTask::GetSpeed() { return current_peer_ ? current_peer_->GetSpeed() : 0; }

}  // namespace zq
