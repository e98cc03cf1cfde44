/*
 * Downloads ranges of a file's chunks from several peers at once: peers send encoded pieces, a
 * RaptorQ decoder per chunk rebuilds the data, and chunks reach the owner strictly in index order.
 * Open starts recruiting, the tracker supplies peer entries when the pool runs short, and enough
 * prepared peers turn the task Ready; only then does Request accept a range. Most steps hand over
 * to the next through a timer, so the owner's chunk handler does not run inside a peer's piece
 * callback. The steps share pool_ (peers by stage), decoding_ (symbols per chunk), next_deliver_
 * (the head chunk) and piece_needs_ (pieces to ask for again). Owner callbacks may close or even
 * destroy the task, so code that goes on after one checks a WeakRef first.
 */
#include "quendix/src/core/drip/mdrip_task.h"

#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/stats/stats_cycle.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/raptorq/decoder.h"
#include "quendix/src/core/tracker/tracker_fcp.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace zq {
namespace {

// Stands for a supply that no pool can reach. The supply thresholds return it while PPC is still
// 0, so the task cannot count as ready before the tracker has told it the chunk layout.
constexpr uint64_t kUnlimited = std::numeric_limits<uint64_t>::max();
constexpr int32_t kMDripMode = 3;

// Process-wide serial of M-Drip tasks; the first task gets 1.
std::atomic<uint32_t> g_mdrip_serial{0};

// The %llu format needs unsigned long long, while uint64_t is plain unsigned long on some
// platforms; the cast keeps the log calls portable.
unsigned long long U(uint64_t v) { return static_cast<unsigned long long>(v); }

// The odd ids here are the IPv4 halves of the transport pairs tested in IsConnectable, where the
// even ids require IPv6. The result feeds the v4 ratio handed over with each chunk.
bool IsIpv4Transport(int32_t id) { return id == 1 || id == 3 || id == 5 || id == 7; }

// Built-in redundancy (peer, ready) by PPC; data redundancy is 1.
void BuiltInRedundancy(uint16_t ppc, uint64_t* peer, uint64_t* ready) {
  // Used by SetRedundancy when the configuration has no entry for this ppc. For 48 the pool aims
  // at 48 + 15 = 63 pieces per chunk, is ready at 48 + 8 = 56 and needs at least 48 + 1 = 49.
  switch (ppc) {
    case 10: *peer = 3; *ready = 1; return;
    case 48: *peer = 15; *ready = 8; return;
    case 49: *peer = 11; *ready = 6; return;
    default: *peer = 1; *ready = 1; return;
  }
}

}  // namespace

// The tracker cycle takes the raw pointer config_.get(), so config_ must be initialised first. C++
// follows the declaration order in the class for this, not the order of this list.
MDripTask::MDripTask(Context* context, std::shared_ptr<DripConfig> config, StatsCycle* owner_stats,
                     std::string owner_tag)
    : context_(context),
      owner_stats_(owner_stats),
      config_(std::move(config)),
      tracker_cycle_(config_.get(), TrackerCycle::kMDrip) {
  number_ = ++g_mdrip_serial;
  tag_ = owner_tag + kKindTag + std::to_string(number_) + "]";
  version_prefix_ = config_->m_ver_prefix;
  review_by_event_ = config_->m_performance_review_event_enable;
  window_ = static_cast<uint64_t>(config_->m_request_window);
  struct event_base* base = context_->event_base_;
  peer_env_.base = base;
  peer_env_.device_id = Platform::Instance().device_id_;
  peer_env_.nat6_type = Platform::Instance().GetNat6Type();
  peer_env_.use_cppc_count = TrackerConfig::Instance().UseCppcCount;
  // Every timer callback captures this, so no timer may outlive the task; the destructor stops
  // them through Close and by itself.
  ready_timer_.Init(base, [this] { CheckReady(); });
  open_timer_.Init(base, [this] { OnOpenTimeout(); });
  download_timer_.Init(base, [this] { StartDownload(); });
  keep_timer_.Init(base, [this] { KeepDownloading(); });
  data_timer_.Init(base, [this] { OnDataTimeout(); });
  decode_timer_.Init(base, [this] { DecodeAndDeliver(); });
  tracker_timer_.Init(base, [this] { RequestTracker(); });
  // The tracker cycle does not own a timer: it schedules and cancels queries through these two
  // functions, which drive tracker_timer_ and so RequestTracker.
  tracker_cycle_.Bind(tag_, {[this](uint64_t delay, uint64_t period) { tracker_timer_.Start(delay, period); },
                             [this] { tracker_timer_.Stop(); }});
  recruit_timer_.Init(base, [this] { Recruit(); });
  review_timer_.Init(base, [this] { ReviewPerformance(); });
  replenish_timer_.Init(base, [this] { Replenish(); });
  graveyard_.Init(base);
  ZLOG(lm::kInfo, "%s is constructed", tag_.c_str());
  ZLOG(lm::kDebug, "%s fec use protocol version %d", tag_.c_str(), config_->protocol_version);
}

MDripTask::~MDripTask() {
  Close();
  ZLOG(lm::kInfo, "%s is deconstructed", tag_.c_str());
  // Close leaves keep_timer_ running, and KeepDownloading returns at once unless a request is
  // active. Here the task itself goes away, so the timer has to be stopped as well.
  keep_timer_.Stop();
}

// An injected clock, if set, replaces the steady clock. All durations in this class go through
// here, so both ends of a measured interval come from the same source.
uint64_t MDripTask::Now() const { return now_ms_ ? now_ms_() : GetSteadyTimeMs(); }

// ---- supplies and redundancy ----

uint64_t MDripTask::MinSupply() const {
  // The smallest number of pieces per chunk worth starting a download with: PPC pieces carry the
  // data, and the redundancy covers the case where exactly PPC symbols do not decode.
  return file_info_.PPC == 0 ? kUnlimited : file_info_.PPC + data_redundancy_;
}
uint64_t MDripTask::TargetSupply() const {
  return file_info_.PPC == 0 ? kUnlimited : file_info_.PPC + peer_redundancy_;
}
uint64_t MDripTask::ReadySupply() const {
  return file_info_.PPC == 0 ? kUnlimited : file_info_.PPC + ready_redundancy_;
}

// The casts go through int64_t so that a negative configured value wraps, and adding PPC wraps it
// back: with PPC 48 and data -1, MinSupply gives 47. A configured entry replaces all three values
// together; it is not mixed with the built-in ones.
void MDripTask::SetRedundancy(uint16_t ppc) {
  auto it = config_->m_redundancy.find(ppc);
  if (it != config_->m_redundancy.end()) {
    data_redundancy_ = static_cast<uint64_t>(static_cast<int64_t>(it->second.data));
    peer_redundancy_ = static_cast<uint64_t>(static_cast<int64_t>(it->second.peer));
    ready_redundancy_ = static_cast<uint64_t>(static_cast<int64_t>(it->second.ready));
    return;
  }
  data_redundancy_ = 1;
  BuiltInRedundancy(ppc, &peer_redundancy_, &ready_redundancy_);
}

// ---- owner callbacks ----

bool MDripTask::RaiseError(int32_t code) {
  // The owner has let go after Close: nothing reaches it any more.
  if (status_ == Status::Closed || !onErrorCallback_) return true;
  // Returns false when the handler destroyed the task, in which case the caller must return
  // without touching a member. True does not mean the task is still open, since the handler may
  // have called Close. The callback is copied first because the handler may replace or destroy the
  // stored one while it runs.
  WeakRef self = weak_.Ref();
  ErrorCallback cb = onErrorCallback_;
  cb(code);
  return static_cast<bool>(self);
}

// The tagged callback wins if both are set, and it alone receives the v4 ratio. With neither set
// the missing handler is reported as an error, and -1 makes DecodeAndDeliver stop without moving
// past the chunk.
int32_t MDripTask::DeliverChunk(uint32_t index, std::string& data, uint32_t ratio) {
  if (onTagBodyCallback_) {
    TagBodyCallback cb = onTagBodyCallback_;
    return cb(index, data, static_cast<int32_t>(ratio));
  }
  if (onBodyCallback_) {
    BodyCallback cb = onBodyCallback_;
    return cb(index, data);
  }
  RaiseError(kMDripBadStatus);
  return -1;
}

// ---- lifecycle ----

int32_t MDripTask::Open(std::string url, uint32_t ready_time_ms, uint64_t cdn_file_size) {
  // Only a new or closed task may be opened. Both refusals come before any member is written, so a
  // failed Open leaves the state as it was.
  if (status_ != Status::Init && status_ != Status::Closed) {
    ZLOG(lm::kError, "%s open %s[%lluBytes] with invalid status %d", tag_.c_str(), lm::UrlForLog(url).c_str(),
         U(cdn_file_size), static_cast<int>(status_));
    return -2;
  }
  std::string id;
  if (!UrlUtils::ParseTaskId(url, &id, true)) {
    ZLOG(lm::kError, "%s open %s[%lluBytes] with invalid url", tag_.c_str(), lm::UrlForLog(url).c_str(),
         U(cdn_file_size));
    return -1;
  }
  task_id_ = id;
  url_ = std::move(url);
  status_ = Status::Opened;
  cdn_file_size_ = cdn_file_size;
  open_time_ms_ = Now();
  // A ready time of 0 falls back to the configured timeout, with negative values raised to 0. If
  // the result is still 0, CheckReady sets no alarm and the task may wait for peers without limit.
  ready_timeout_ms_ = ready_time_ms != 0
                          ? ready_time_ms
                          : static_cast<uint64_t>(std::max(config_->task_ready_timeout, 0));
  ZLOG(lm::kInfo, "%s open %s[%lluBytes] with timeout %llums", tag_.c_str(), lm::UrlForLog(url_).c_str(),
       U(cdn_file_size_), U(ready_timeout_ms_));
  return ready_timer_.Start(0);
}

void MDripTask::ReturnDownloadingPeers(bool count_waste) {
  // Pieces that were asked for but never arrived are booked as waste: with 3 pieces open for one
  // chunk and 2 for another, 5 * PieceSize bytes are added. This has to precede ReturnDownloading,
  // which takes the peers out of the downloading set. The finish path passes false and books
  // nothing here.
  if (count_waste && owner_stats_ != nullptr) {
    for (const auto& [host, peer] : pool_.downloading()) {
      for (const auto& [chunk, pieces] : peer->outstanding_chunks_) {
        owner_stats_->AddWasteBytes(static_cast<uint32_t>(pieces) * file_info_.PieceSize, 3);
      }
    }
  }
  pool_.ReturnDownloading();
}

// Drops the state of the running request but keeps file_info_ and the pool's other peers, so a
// later Open can find a supply that is already prepared. An outstanding tracker query is not
// cancelled; OnTrackerResult checks for Closed when its answer arrives.
void MDripTask::Close() {
  ReturnDownloadingPeers(true);
  open_timer_.Stop();
  data_timer_.Stop();
  ready_timer_.Stop();
  download_timer_.Stop();
  tracker_timer_.Stop();
  recruit_timer_.Stop();
  review_timer_.Stop();
  replenish_timer_.Stop();
  decode_timer_.Stop();
  piece_needs_.clear();
  request_count_ = 0;
  request_begin_ = 0;
  request_end_ = 0;
  chunk_buffer_.clear();
  next_deliver_ = 0;
  decoding_.clear();
  std::fill(time_stats_.begin(), time_stats_.end(), 0);
  tracker_answered_ = false;
  received_bytes_ = 0;
  ready_timeout_ms_ = 0;
  open_time_ms_ = 0;
  request_time_ms_ = 0;
  // From here on RaiseError no longer calls the owner, and Open is allowed again.
  status_ = Status::Closed;
  LogPoolStats("CLO!");
  ZLOG(lm::kInfo, "%s is closed", tag_.c_str());
}

void MDripTask::CheckReady() {
  if (status_ != Status::Opened && status_ != Status::Ready) {
    ZLOG(lm::kError, "%s ChunkTask::Status validation failure: %d[%d]", tag_.c_str(),
         static_cast<int>(status_), 1);
    RaiseError(kMDripBadStatus);
    return;
  }
  if (config_->m_recycle_unfinished_peer_at_open && !RecycleUnfinishedPeers()) {
    // A failed recycle is reported but is not fatal by itself: unless the handler destroyed the
    // task, the check goes on with the peers it has.
    if (!RaiseError(kMDripRecycleFailed)) return;
  }
  // Recruiting starts whether or not the task is ready at once, because ReadySupply may lie below
  // the TargetSupply that Recruit fills up to.
  recruit_timer_.Start(0);
  if (pool_.prepared_supply() < ReadySupply()) {
    if (ready_timeout_ms_ != 0) {
      // The alarm is needed only when the supply is short. OnPeerReady stops it as soon as enough
      // peers are prepared.
      open_timer_.Start(ready_timeout_ms_);
      ZLOG(lm::kInfo, "%s start %llu ms alarm watching open event", tag_.c_str(),
           U(ready_timeout_ms_));
    }
    return;
  }
  // The error handler above may have closed the task and still left it alive; it must not turn
  // Ready then.
  if (status_ == Status::Closed) return;
  status_ = Status::Ready;
  ZLOG(lm::kInfo, "%s is fast ready", tag_.c_str());
  // The status is already Ready, so the owner may call Request from inside the callback. Nothing
  // is touched afterwards, because the owner may also destroy the task there.
  if (onReadyCallback_) {
    ReadyCallback cb = onReadyCallback_;
    cb(file_info_.FileSize, file_info_.GetChunkSize());
  }
}

void MDripTask::OnOpenTimeout() {
  // Only reports the timeout. The status stays Opened, so peers that connect later can still make
  // the task ready unless the owner closes it.
  ZLOG(lm::kError, "%s open timeout in %llums", tag_.c_str(), U(ready_timeout_ms_));
  RaiseError(kMDripOpenTimeout);
}

// ---- tracker ----

void MDripTask::RequestTracker() {
  // One query at a time: tracker_ stays set until OnTrackerResult moves it away.
  if (tracker_ != nullptr) return;
  tracker_ = std::make_unique<TrackerFCP>(context_->tracker_manager_.get(), tag_);
  TrackerFCP& t = *tracker_;
  t.player_info_.ua = user_agent_;
  t.player_info_.tt = task_type_;
  t.report_file_size_ = report_file_size_;
  t.bitrate_ = bitrate_;
  t.last_result_detail_ = last_tracker_result_;
  t.url_ = url_;
  t.file_size_ = 0;
  t.piece_size_ = 0;
  // PPC is 0 on the first query and the known value on later ones; HandleTrackerAnswer rejects an
  // answer that changes it.
  t.ppc_ = file_info_.PPC;
  t.mode_ = static_cast<uint32_t>(tracker_mode_);
  t.peer_count_ = 0;
  // This task's own number: the latest serial names another task whenever
  // two M-Drip tasks live.
  t.task_number_ = number_;
  t.version_ = version_prefix_ + Platform::Instance().GetVersion();
  tracker_cycle_.SetFileIndex(t, tracker_mode_, file_info_.FileIndex, task_id_);
  t.result_callback_ = [this](int32_t code) { OnTrackerResult(code); };
  // The observer runs after all fields are filled and before the query is sent.
  if (tracker_observer_) tracker_observer_(t);
  t.Request();
  tracker_cycle_.OnRequestStarted();
  tracker_request_time_ms_ = Now();
  ZLOG(lm::kInfo, "%s request to tracker", tag_.c_str());
}

void MDripTask::OnTrackerResult(int32_t code) {
  // The tracker is still inside this callback: it is destroyed on the next
  // loop turn. tracker_ is null from here on, so a new query may start.
  TrackerFCP* tracker = tracker_.get();
  graveyard_.Bury(std::move(tracker_));
  // The order of the two tests matters. A result of -1 means an error was raised, and its handler
  // may have destroyed the task, so status_ may be read only when the result is 0.
  if (HandleTrackerAnswer(code, tracker) != 0 || status_ == Status::Closed) return;
  // Reached after a failed query too, since HandleTrackerAnswer returns 0 for one; the cycle then
  // judges the supply the pool already has.
  if (tracker_cycle_.JudgeSupply(TotalSupply(), MinSupply(), TargetSupply()) ==
      TrackerCycle::Supply::kBelowMinimum) {
    RaiseError(kMDripPpcOrSupply);
  }
}

// Returns -1 when the answer contradicts what is known and an error was raised, otherwise 0. Both
// consistency checks come before the first write to file_info_, so a rejected answer changes
// neither the layout nor the pool.
int32_t MDripTask::HandleTrackerAnswer(int32_t code, TrackerFCP* tracker) {
  if (tracker == nullptr) return -1;
  const uint64_t elapsed = Now() - tracker_request_time_ms_;
  last_tracker_result_ = tracker->last_result_detail_;
  if (code != 0) {
    ZLOG(lm::kError, "%s on tracker response in %llums with  error code %d", tag_.c_str(),
         U(elapsed), code);
    return 0;
  }
  // The tracker cost is the time of the first successful answer; later queries for more peers do
  // not overwrite it.
  if (!tracker_answered_) {
    tracker_answered_ = true;
    time_stats_[kTrackerCost] = static_cast<uint32_t>(elapsed);
  }
  const FcpTrackerResult& r = tracker->result_;
  // An expected size of 0 means the owner gave none to Open, and any size is accepted.
  if (cdn_file_size_ != 0 && cdn_file_size_ != r.fSize) {
    ZLOG(lm::kError, "%s on tracker response in %llums with  file size inconsistency %llu vs %zu",
         tag_.c_str(), U(elapsed), U(cdn_file_size_), static_cast<size_t>(r.fSize));
    RaiseError(kMDripFileSize);
    return -1;
  }
  // PPC must stay fixed once known: the supply thresholds and the decoders are built from it.
  if (file_info_.PPC != 0 && file_info_.PPC != r.ppc) {
    ZLOG(lm::kError, "%s on tracker response in %llums with  ppc inconsistency %u vs %u",
         tag_.c_str(), U(elapsed), file_info_.PPC, r.ppc);
    RaiseError(kMDripPpcOrSupply);
    return -1;
  }
  // The layout has to be stored before the loop below, because MakePeer passes file_info_ to each
  // new peer and the supply thresholds depend on PPC and the redundancy.
  SetRedundancy(r.ppc);
  part_lengths_ = r.tl;
  file_info_.PPC = r.ppc;
  file_info_.FileIndex = r.mUrl;
  // A package owner finds its file in the package by this name.
  package_url_ = file_info_.FileIndex;
  file_info_.FileSize = r.fSize;
  file_info_.PieceSize = r.pSize;
  const int32_t nat6 = Platform::Instance().GetNat6Type();
  size_t valid = 0, ipv6 = 0, recruited = 0;
  for (const DripPeerInfo& e : r.peerList) {
    if (!IsConnectable(e, config_->connect_order, nat6)) continue;
    ++valid;
    // For the log and the tracker's count only: this tests the address fields of transports 4, 6
    // and 8, whatever connect_order says. An entry with just a tcp6 address is not counted.
    const bool v6 = !e.tpm6.empty() ||
                    (!e.peerId.empty() && (!e.vexoAddr6.empty() || !e.uaddr6.empty())) ||
                    !e.zqpm6.empty() || !e.zqp6.empty();
    if (v6) ++ipv6;
    if (AddCandidate(e, true)) {
      LogPoolStats("TRK+ " + e.hostname);
      ++recruited;
    }
  }
  tracker->SetValidPeerCount(valid, ipv6);
  ZLOG(lm::kInfo,
       "%s on tracker response in %llums with  file size %llu, piece size %u, ppc %u and %zu "
       "peers of which %zu are valid, %zu are IPv6 capable and %zu are recruited",
       tag_.c_str(), U(elapsed), U(r.fSize), r.pSize, r.ppc, r.peerList.size(), valid, ipv6,
       recruited);
  return 0;
}

// ---- pool ----

bool MDripTask::IsConnectable(const DripPeerInfo& e, const std::vector<int32_t>& order,
                              int32_t nat6_type) {
  // The order list acts as a filter: one allowed transport with a complete address is enough, and
  // the sequence does not change the result. With order {2, 1} and nat6_type 0, an entry with tcp
  // and tcp6 addresses passes through 1 alone. An empty list accepts nobody.
  const bool v6 = nat6_type != 0;
  for (int32_t id : order) {
    switch (id) {
      case 1: if (!e.tcp_host.empty() && e.tcp_port != 0) return true; break;
      case 2: if (v6 && !e.tcp6_host.empty() && e.tcp6_port != 0) return true; break;
      case 3: if (!e.peerId.empty() && (!e.vexoAddr.empty() || !e.uaddr.empty())) return true; break;
      case 4:
        if (v6 && !e.peerId.empty() && (!e.vexoAddr6.empty() || !e.uaddr6.empty())) return true;
        break;
      case 5: if (!e.zqpm.empty() || !e.zqp.empty()) return true; break;
      case 6: if (v6 && (!e.zqpm6.empty() || !e.zqp6.empty())) return true; break;
      case 7: if (!e.tpm.empty()) return true; break;
      case 8: if (v6 && !e.tpm6.empty()) return true; break;
      default: break;
    }
  }
  return false;
}

std::unique_ptr<DripPeer> MDripTask::MakePeer(const DripPeerInfo& entry) {
  DripPeerEnv env = peer_env_;
  // zqp transports ("co" 5 and 6) go through the Context's manager once it is
  // bound; a bound manager lives until the Context goes, after every task.
  if (context_->zqp_inited_ && context_->zqp_manager_) {
    Context* ctx = context_;
    env.zqp_manager = context_->zqp_manager_.get();
    env.zqp_ready = true;
    // The flag is read again through the Context at the time of the call, unlike zqp_ready, which
    // is a snapshot from the peer's creation.
    env.zqp_ready_now = [ctx] { return ctx->zqp_inited_; };
  }
  auto peer = std::make_unique<DripPeer>(std::move(env), config_, entry, file_info_, tag_,
                                         config_->protocol_version);
  DripPeer* raw = peer.get();
  // A peer already taken out of the pool may still report until it is
  // destroyed: only the pool's own object for the host is heard.
  raw->onReadyCallback_ = [this, raw] {
    // The name is copied, since the handler may take the peer out of the pool while the string is
    // still in use. The comparison with raw also rejects an old object whose host has meanwhile
    // come back as a new peer.
    const std::string host = raw->peer_info_.hostname;
    if (pool_.FindStarted(host) != raw) return 0;
    return OnPeerReady(host);
  };
  raw->onCloseCallback_ = [this, raw](int code, int old_status) {
    const std::string host = raw->peer_info_.hostname;
    if (pool_.FindStarted(host) != raw) return;
    OnPeerClose(host, code, old_status);
  };
  raw->onPieceCallback_ = [this, raw](const DripResponse& r) {
    // A reference is enough here: OnPeerPiece removes no peer, and decoding is left to
    // decode_timer_.
    const std::string& host = raw->peer_info_.hostname;
    if (pool_.FindStarted(host) != raw) return 0;
    return OnPeerPiece(host, r);
  };
  raw->onRateCallback_ = [this, raw](uint64_t rate, uint64_t previous) {
    const std::string host = raw->peer_info_.hostname;
    if (pool_.FindStarted(host) != raw) return;
    OnPeerSpeed(host, rate, previous);
  };
  return peer;
}

// Peers are often retired from inside their own callbacks, where deleting them would destroy the
// object still running. The graveyard keeps them alive until that call has returned.
void MDripTask::Retire(std::unique_ptr<DripPeer> peer) {
  if (peer == nullptr) return;
  graveyard_.Bury(std::move(peer));
}

// The pool decides whether the entry is taken and calls back to build the peer. Returns false if
// it was refused; otherwise a recruiting round is scheduled, so callers need not start one.
bool MDripTask::AddCandidate(const DripPeerInfo& entry, bool at_back) {
  if (!pool_.AddCandidate(entry, at_back, [this](const DripPeerInfo& e) { return MakePeer(e); })) {
    return false;
  }
  recruit_timer_.Start(0);
  return true;
}

// Starts candidates within the walk limit, then compares the started supply with the target. The
// limit depends on the target, on whether the task is still opening and on connect_success_ratio.
// Before the first tracker answer the target is unlimited, so the round always ends in the
// shortfall step.
void MDripTask::Recruit() {
  const uint64_t target = TargetSupply();
  const uint64_t walk = PeerPool::RecruitWalk(target, status_ == Status::Opened,
                                              config_->connect_success_ratio);
  while (DripPeer* peer = pool_.StartNext(walk)) {
    const std::string host = peer->peer_info_.hostname;
    peer->Start();
    LogPoolStats("SYN+ " + host);
  }
  if (pool_.StartedSupply() >= target) return;
  const TrackerCycle::ShortfallStep step = tracker_cycle_.OnShortfall(
      {config_->m_tracker_request_count_limit, config_->m_tracker_consecutive_failure_threshold});
  if (step == TrackerCycle::ShortfallStep::kAsk) return;
  if (step == TrackerCycle::ShortfallStep::kGiveUp) {
    // Falling short of the target is tolerable; an error is raised only if the whole pool cannot
    // cover MinSupply. While PPC is unknown that minimum is unlimited, so giving up then does
    // raise the error.
    if (TotalSupply() < MinSupply()) {
      ZLOG(lm::kError, "%s failed to recruit new peer since %zu consecutive failure", tag_.c_str(),
           static_cast<size_t>(tracker_cycle_.shortfalls()));
      RaiseError(kMDripNoPeers);
    }
    return;
  }
  if (TotalSupply() < MinSupply()) RaiseError(kMDripNoPeers);
}

void MDripTask::RecordDevice(DripPeer* peer, bool ok, uint64_t cost, bool nat_ok) {
  if (peer_stats_ == nullptr) return;
  const std::string& host = peer->peer_info_.hostname;
  // The device type is the part of the host name before the first '-', so "abc-123" gives "abc".
  // Without a '-', find returns npos and the whole name is used.
  const std::string device = host.substr(0, host.find('-'));
  const int transport = peer->transport_id_;
  if (config_->didiviv_device_type.count(device) != 0) {
    peer_stats_->AddDeviceConnectResult(device, transport, ok, static_cast<int>(cost));
  }
  const int nt = peer->peer_info_.nt;
  if ((transport == 5 && config_->didiviv_device_nat_v4_type.count(nt) != 0) ||
      (transport == 6 && config_->didiviv_device_nat_v6_type.count(nt) != 0)) {
    peer_stats_->AddNatConnectResult(nt, transport, nat_ok);
  }
}

// Called once a peer has both connected and finished its handshake, so both count as successes. A
// peer that closes before this point goes through RecordApplyingClose instead.
void MDripTask::RecordReady(DripPeer* peer) {
  const int transport = peer->transport_id_;
  if (owner_stats_ != nullptr) {
    owner_stats_->AddConnectResult(true, transport);
    owner_stats_->AddConnectCost(peer->connect_cost_, transport);
  }
  if (peer_stats_ == nullptr) return;
  peer_stats_->AddFate(StatsPeerStats::Fate::kFcp);
  peer_stats_->AddConnectResult(true, transport, static_cast<uint32_t>(peer->connect_cost_), false);
  peer_stats_->AddHandshakeResult(true, transport, static_cast<uint32_t>(peer->handshake_cost_));
  // Type 0 measures the connection alone, other types add the handshake: a 40 ms connection with a
  // 60 ms handshake counts as 40 or 100.
  const uint64_t cost = config_->statistics_ready_type == 0
                            ? peer->connect_cost_
                            : peer->connect_cost_ + peer->handshake_cost_;
  RecordDevice(peer, true, cost, true);
}

void MDripTask::RecordApplyingClose(DripPeer* peer, int32_t old_status) {
  const int transport = peer->transport_id_;
  // A peer that closed during its handshake had already connected, so it counts as a successful
  // connection with a failed handshake. From an earlier state it counts as a connection failure,
  // with its failure codes.
  const bool connected = old_status == kPeerHandshaking;
  uint64_t flags = 0;
  // Packs the eight failure codes into one word, code i at bit 8 * i; a 5 at index 2 becomes
  // 0x50000. The cast comes before the shift because the upper codes would not fit into an int.
  for (int i = 0; i < 8; ++i) flags |= static_cast<uint64_t>(peer->connect_failures_[i]) << (8 * i);
  if (connected) {
    if (owner_stats_ != nullptr) {
      owner_stats_->AddConnectResult(true, transport);
      owner_stats_->AddConnectCost(peer->connect_cost_, transport);
    }
    if (peer_stats_ != nullptr) {
      peer_stats_->AddFate(StatsPeerStats::Fate::kFcp);
      peer_stats_->AddConnectResult(true, transport, static_cast<uint32_t>(peer->connect_cost_),
                                    false);
      peer_stats_->AddHandshakeResult(false, transport, 0);
    }
  } else {
    if (owner_stats_ != nullptr) owner_stats_->AddConnectFailures(flags);
    if (peer_stats_ != nullptr) peer_stats_->AddConnectFailures(flags, false);
  }
  // "srt" 1 counts a device success only once ready; the NAT result counts
  // the connection itself.
  RecordDevice(peer, connected && config_->statistics_ready_type == 0,
               connected ? peer->connect_cost_ : 0, connected);
}

// Moves the peer to the prepared stage, then either completes the opening or lets waiting piece
// needs use the new peer. No replenishing is due in the first case, as no request can run before
// the task is Ready.
int32_t MDripTask::OnPeerReady(const std::string& host) {
  DripPeer* peer = pool_.Prepare(host);
  if (peer == nullptr) {
    ZLOG(lm::kError, "%s cannot find %s in peer pool", tag_.c_str(), host.c_str());
    return 0;
  }
  RecordReady(peer);
  LogPoolStats("EST+ " + host);
  if (status_ == Status::Opened && pool_.prepared_supply() >= ReadySupply()) {
    // The alarm must stop and the status change before the callback, because the owner may call
    // Request from it and Request insists on Ready.
    open_timer_.Stop();
    status_ = Status::Ready;
    time_stats_[kReadyCost] = static_cast<uint32_t>(Now() - open_time_ms_);
    ZLOG(lm::kInfo, "%s task is ready in %ums with tracker response in %ums", tag_.c_str(),
         time_stats_[kReadyCost], time_stats_[kTrackerCost]);
    if (!onReadyCallback_) return 0;
    WeakRef self = weak_.Ref();
    ReadyCallback cb = onReadyCallback_;
    const int result = cb(file_info_.FileSize, file_info_.GetChunkSize());
    // The owner destroyed the task in its callback; -1 is returned without reading a member.
    if (!self) return -1;
    return result;
  }
  replenish_timer_.Start(0);
  return 0;
}

// The peer sits in one of three stages, each with its own consequence: one still applying is
// recorded and dropped, a prepared one is queued again as a new candidate, and a downloading one
// is fired so that its open pieces are asked for elsewhere.
void MDripTask::OnPeerClose(const std::string& host, int32_t code, int32_t old_status) {
  recruit_timer_.Start(0);
  // The verdict on the host comes first, so that the pool already has it when AddCandidate offers
  // the same host again below.
  BlockPeer(host, code);
  if (std::unique_ptr<DripPeer> peer = pool_.TakeApplying(host)) {
    RecordApplyingClose(peer.get(), old_status);
    LogPoolStats("SYN- " + host);
    Retire(std::move(peer));
    return;
  }
  if (std::unique_ptr<DripPeer> peer = pool_.TakePrepared(host)) {
    // The entry is copied because the peer is handed over to Retire before the entry is used
    // again.
    const DripPeerInfo info = peer->peer_info_;
    LogPoolStats("EST- " + host);
    Retire(std::move(peer));
    AddCandidate(info, config_->m_recycle_push_back);
    return;
  }
  FirePeer(host);
}

void MDripTask::BlockPeer(const std::string& host, int32_t code) {
  if (owner_stats_ != nullptr) owner_stats_->AddCloseReason(code);
  const PeerPool::CloseRule c = pool_.Block(host, code, config_->m_block_defective_peer);
  if (c.block == PeerPool::kBlockForNow) {
    ZLOG(lm::kWarn, "%s block %s temporarily by error %d", tag_.c_str(), host.c_str(), code);
  } else if (c.block == PeerPool::kBlockForLife) {
    ZLOG(lm::kError, "%s block %s permanently by error %d", tag_.c_str(), host.c_str(), code);
  }
  if (peer_stats_ != nullptr) peer_stats_->AddFailedPeer(c.category);
}

void MDripTask::FirePeer(const std::string& host) {
  std::unique_ptr<DripPeer> peer = pool_.Fire(host);
  if (peer == nullptr) return;
  for (const auto& [chunk, pieces] : peer->outstanding_chunks_) {
    // Chunks before next_deliver_ are already with the owner, so their missing pieces no longer
    // matter. With next_deliver_ at 8 and open pieces {7: 3, 8: 4}, only 4 pieces of chunk 8 are
    // added to the needs.
    if (chunk < next_deliver_) continue;
    replenish_timer_.Start(0);
    piece_needs_[chunk] += pieces;
  }
  LogPoolStats("DLD- " + peer->peer_info_.hostname);
  Retire(std::move(peer));
  recruit_timer_.Start(0);
}

bool MDripTask::RecycleUnfinishedPeers() {
  // Gives up on connections in progress and queues the same entries again, each with a fresh peer
  // object. Retiring only buries the old object, whose late callbacks are ignored because it is no
  // longer the pool's peer for that host.
  return pool_.RecycleUnfinished([this](std::unique_ptr<DripPeer> peer) {
    const DripPeerInfo info = peer->peer_info_;
    LogPoolStats("YET- " + info.hostname);
    Retire(std::move(peer));
    AddCandidate(info, config_->m_recycle_push_back);
  });
}

// Returns host names in the pool's ranking, not pointers, because callers move peers between
// stages while they walk the list.
std::vector<std::string> MDripTask::SortPeers() {
  std::vector<std::string> out;
  for (const PeerPool::Rank& i : pool_.RankPrepared()) {
    ZLOG(lm::kDebug, "%s[SORT] peer %s with handshake %llu and rate %llu", tag_.c_str(),
         i.host.c_str(), U(i.handshake), U(i.rate));
    out.push_back(i.host);
  }
  return out;
}

void MDripTask::LogPoolStats(const std::string& label) {
  // Leaves early so that no statistics are gathered when the line would not be printed.
  if (lm::GetLevel() < lm::kInfo) return;
  const uint32_t top = decoding_.empty() ? 0 : decoding_.rbegin()->first;
  ZLOG(lm::kInfo, "%s[PPC-STATS][%s] original: %zu applying:%zu prepared:%zu download:%zu cum: %u sel: %u",
       tag_.c_str(), label.c_str(), static_cast<size_t>(pool_.candidate_supply()),
       static_cast<size_t>(pool_.applying_supply()), static_cast<size_t>(pool_.prepared_supply()),
       static_cast<size_t>(pool_.download_supply()), next_deliver_, top);
}

// ---- requests ----

int32_t MDripTask::Request(uint32_t start_chunk, uint32_t chunk_count) {
  // The checks run from state to range and change nothing on refusal. An accepted request only
  // sets up the counters and leaves the work to StartDownload through download_timer_, so the
  // caller gets its return value before any error callback.
  if (status_ != Status::Ready) {
    ZLOG(lm::kError, "%s request %u chunks starting from %u with invalid status %d", tag_.c_str(),
         chunk_count, start_chunk, static_cast<int>(status_));
    return kMDripRequestBadStatus;
  }
  // data_timer_ runs from the start of a download until it finishes or the task closes, so an
  // active timer means a request is still being served.
  if (data_timer_.IsActive()) {
    ZLOG(lm::kError, "%s request %u chunks starting from %u while chunk [%u:%u] is processing",
         tag_.c_str(), chunk_count, start_chunk, request_begin_, request_end_);
    return kMDripRequestBusy;
  }
  if (chunk_count == 0) {
    ZLOG(lm::kError, "%s request 0 chunks starting from %u", tag_.c_str(), start_chunk);
    return kMDripRequestBadRange;
  }
  // A count of 0 was refused above, since it would make last fall before start_chunk. An example
  // of a wrap: start 4294967295 with 3 chunks gives last = 1, which may be below the chunk count
  // but is less than the start.
  const uint32_t last = start_chunk + chunk_count - 1;
  // A range that wraps past 2^32 is as far out of range as one past the end.
  if (last >= file_info_.ComputeChunkCount() || last < start_chunk) {
    ZLOG(lm::kError, "%s request chunk [%u,%u] out of range", tag_.c_str(), start_chunk, last);
    return kMDripRequestBadRange;
  }
  request_count_ = chunk_count;
  request_begin_ = start_chunk;
  request_end_ = last;
  next_deliver_ = start_chunk;
  status_ = Status::Request;
  received_bytes_ = 0;
  peak_rate_ = 0;
  last_fire_time_ms_ = 0;
  if (config_->m_refresh_defective_peer) pool_.ClearTempBlocked();
  // Only the slots from kFirstPiece on belong to a single request; those before it keep their
  // values.
  for (size_t i = kFirstPiece; i < time_stats_.size(); ++i) time_stats_[i] = 0;
  request_time_ms_ = Now();
  ZLOG(lm::kInfo, "%s request chunk [%u,%u]", tag_.c_str(), request_begin_, request_end_);
  return download_timer_.Start(0);
}

void MDripTask::StartDownload() {
  if (status_ != Status::Request) {
    ZLOG(lm::kError, "%s ChunkTask::Status validation failure: %d[%d]", tag_.c_str(),
         static_cast<int>(status_), 3);
    RaiseError(kMDripBadStatus);
    return;
  }
  // Unfinished connections cannot serve this request, so they are queued again before peers are
  // picked.
  if (!RecycleUnfinishedPeers()) {
    if (!RaiseError(kMDripRecycleFailed)) return;
  }
  std::vector<std::string> list = SortPeers();
  if (list.empty()) {
    RaiseError(kMDripNoPeers);
    return;
  }
  // Moves the top-ranked peer to the end, {A, B, C} becoming {B, C, A}. It stays prepared as a
  // replacement unless the others do not reach MinSupply. The list is known not to be empty here,
  // so begin() + 1 is valid.
  if (config_->m_skip_using_best_peer) std::rotate(list.begin(), list.begin() + 1, list.end());
  const uint32_t batch = static_cast<uint32_t>(std::min<uint64_t>(Window(), request_count_));
  for (const std::string& host : list) {
    // Peers are added until every chunk of the first batch is covered with its redundancy; the
    // rest stay prepared for Replenish.
    if (pool_.download_supply() >= MinSupply()) break;
    std::unique_ptr<DripPeer> peer = pool_.TakePrepared(host);
    if (peer == nullptr) continue;
    const uint16_t cppc = peer->peer_info_.cppc;
    // Asks the peer for cppc pieces of each chunk in the batch. A peer that refuses is retired and
    // adds nothing to the download supply.
    if (peer->DelayRequest(request_begin_, batch, 0, cppc) == 0) {
      pool_.AddDownloading(std::move(peer));
    } else {
      Retire(std::move(peer));
    }
    LogPoolStats("DLD+ " + host);
  }
  if (pool_.download_supply() < MinSupply()) {
    RaiseError(kMDripNoPeers);
    return;
  }
  // Taking peers for the download has shrunk the prepared supply, so recruiting runs again to
  // provide replacements.
  recruit_timer_.Start(0);
  // next_ask_ is the first chunk not yet asked for; KeepDownloading moves it on as chunks are
  // delivered.
  next_ask_ = request_begin_ + batch;
  ZLOG(lm::kDebug, "%s download chunk [%u,%u]", tag_.c_str(), request_begin_, next_ask_ - 1);
  const uint64_t interval = static_cast<uint64_t>(std::max<int64_t>(config_->m_performance_review_interval, 0));
  // The first review waits one millisecond longer than the safe duration, so that it does not
  // judge peers that have only just started.
  review_timer_.Start(static_cast<uint64_t>(
                          std::max<int64_t>(config_->m_performance_review_safe_duration, 0)) + 1,
                      interval);
  // Limits the wait for one chunk, not for the whole request: each delivery starts it again.
  data_timer_.Start(static_cast<uint64_t>(std::max(config_->chunk_receive_timeout, 0)));
}

// Asks for the next chunks once few enough are in flight. With a window of 10 and a gain of 50 the
// limit is 5: at 6 chunks ahead nothing happens, at 5 ahead the next 10 - 5 = 5 chunks are asked
// for.
void MDripTask::KeepDownloading() {
  if (status_ != Status::Request || next_ask_ > request_end_) return;
  const uint64_t ahead = next_ask_ - next_deliver_;
  const int64_t limit = static_cast<int64_t>(Window()) * config_->m_request_window_gain / 100;
  if (static_cast<int64_t>(ahead) > limit) {
    ZLOG(lm::kDebug, "%s skip keep downloading with decode position: %u next position: %u",
         tag_.c_str(), next_deliver_, next_ask_);
    return;
  }
  const uint64_t remaining = static_cast<uint64_t>(request_end_) - next_ask_ + 1;
  // With a gain above 100 the asked chunks may exceed the window: ask none
  // rather than wrap around.
  uint64_t n = remaining <= Window() ? remaining : (ahead < Window() ? Window() - ahead : 0);
  n = std::min(n, remaining);
  if (n == 0) return;
  // Every downloading peer gets the same range, each for its own cppc pieces, so new chunks are
  // covered by the whole download set as the first batch was.
  for (const auto& [host, peer] : pool_.downloading()) {
    peer->DelayRequest(next_ask_, static_cast<uint32_t>(n), 0, peer->peer_info_.cppc);
  }
  ZLOG(lm::kDebug, "%s download chunk [%u,%u]", tag_.c_str(), next_ask_,
       static_cast<uint32_t>(next_ask_ + n - 1));
  next_ask_ += static_cast<uint32_t>(n);
}

int32_t MDripTask::OnPeerPiece(const std::string& host, const DripResponse& r) {
  const uint64_t now = Now();
  if (received_bytes_ == 0) time_stats_[kFirstPiece] = static_cast<uint32_t>(now - request_time_ms_);
  // Counted before any check, so rejected pieces also enter the task rate and the waste figure
  // computed at the end.
  received_bytes_ += r.PieceSize;
  if (r.PieceSize != file_info_.PieceSize) {
    ZLOG(lm::kError, "%s received piece from %s with invalid piece size %u[%u]", tag_.c_str(),
         host.c_str(), r.PieceSize, file_info_.PieceSize);
    return 0;
  }
  // Pieces of chunks past the request are never asked for; keeping them
  // would let a peer grow the decoder map without bound.
  if (status_ != Status::Request || r.ChunkIndex < next_deliver_ || r.ChunkIndex > request_end_) {
    if (owner_stats_ != nullptr) owner_stats_->AddWasteBytes(r.PieceSize, 2);
    ZLOG(lm::kError, "%s waste %u bytes for chunk index %u by %s", tag_.c_str(), r.PieceSize,
         r.ChunkIndex, host.c_str());
    return 0;
  }
  const DripPeer* peer = pool_.FindDownloading(host);
  if (peer == nullptr) return 0;
  const int32_t transport = peer->transport_id_;
  if (owner_stats_ != nullptr) owner_stats_->AddDownloadBytes(r.PieceSize, 2, transport);
  // The first piece of a chunk creates its decoder and supplies the hash against which the
  // finished chunk is compared.
  ChunkSymbols& s = decoding_[r.ChunkIndex];
  if (s.decoder == nullptr) {
    s.chunk_hash = r.ChunkHash;
    s.decoder = std::make_shared<raptorq::Decoder>(file_info_.PPC, file_info_.GetChunkSize());
  }
  s.decoder->AddSymbol(static_cast<int32_t>(r.PieceEsid), r.PieceData, r.PieceSize);
  ++s.pieces;
  if (IsIpv4Transport(transport)) ++s.v4_pieces;
  // Fewer than PPC symbols cannot be decoded. Beyond that number each further piece of the head
  // chunk schedules another try, which is how a chunk recovers after a failed decode.
  if (s.pieces < file_info_.PPC) return 0;
  ZLOG(lm::kDebug, "%s chunk %u received last piece from %s", tag_.c_str(), r.ChunkIndex,
       host.c_str());
  // Only the head chunk starts decoding. A later chunk that is complete waits in decoding_ until
  // the loop in DecodeAndDeliver reaches it.
  if (r.ChunkIndex == next_deliver_) decode_timer_.Start(0);
  return 0;
}

// Delivers as many consecutive chunks as are complete, starting at next_deliver_, and returns at
// the first that is not. An empty map means the end of the request only if next_deliver_ has
// passed request_end_; otherwise the head chunk simply has no piece yet.
void MDripTask::DecodeAndDeliver() {
  const uint32_t chunk_size = file_info_.GetChunkSize();
  for (;;) {
    if (decoding_.empty()) {
      if (next_deliver_ <= request_end_ || status_ != Status::Request) return;
      // Finished. Timers stop and peers go back before the owner hears of
      // it: its done handler may issue the next request at once.
      status_ = Status::Ready;
      review_timer_.Stop();
      data_timer_.Stop();
      for (const auto& [host, peer] : pool_.downloading()) peer->CancelRequests();
      ReturnDownloadingPeers(false);
      const uint64_t size = request_count_ * chunk_size;
      const uint64_t elapsed = Now() - request_time_ms_;
      const uint64_t rate = elapsed == 0 ? 0 : size / elapsed;
      // Waste in thousandths of all received bytes: 900 useful of 1000 received gives 1000 - 900 =
      // 100. The rate above it is bytes per millisecond, which equals kilobytes per second.
      const uint64_t waste = received_bytes_ == 0 ? 0 : 1000 - size * 1000 / received_bytes_;
      ZLOG(lm::kInfo, "%s finish  %zu bytes in %llu ms with rate %llu KBPS and waste %zu\u2030",
           tag_.c_str(), static_cast<size_t>(size), U(elapsed), U(rate),
           static_cast<size_t>(waste));
      // The last step, with nothing read afterwards, since the owner may start a new request,
      // close or destroy the task here.
      if (onDoneCallback_) {
        DoneCallback cb = onDoneCallback_;
        cb();
      }
      return;
    }
    auto it = decoding_.begin();
    const uint32_t index = it->first;
    ChunkSymbols& s = it->second;
    if (s.pieces < file_info_.PPC || index != next_deliver_) return;
    if (s.decoder->Decode() != 0) {
      // Below MinSupply more pieces are already on their way, so the task just waits. With PPC 48,
      // data redundancy 1 and a fail limit of 5, a failure at 48 symbols waits, one at 49 to 52
      // asks for another symbol, and one at 53 raises the error.
      if (s.pieces < MinSupply()) return;
      const int64_t limit = static_cast<int64_t>(file_info_.PPC) + config_->chunk_decode_fail_limit;
      if (static_cast<int64_t>(s.pieces) >= limit) {
        ZLOG(lm::kError, "%s failed to decode chunk %u with %u symbols", tag_.c_str(), index,
             s.pieces);
        RaiseError(kMDripDecodeFailed);
        return;
      }
      // A need left over from a fired peer already brings further symbols for this chunk, so it is
      // not raised.
      if (piece_needs_.count(index) == 0) piece_needs_[index] = 1;
      replenish_timer_.Start(0);
      ZLOG(lm::kWarn, "%s request 1 more symbol for chunk %u due to decode failure", tag_.c_str(),
           index);
      return;
    }
    if (s.pieces != file_info_.PPC) {
      const uint32_t bytes = (s.pieces - file_info_.PPC) * file_info_.PieceSize;
      if (owner_stats_ != nullptr) owner_stats_->AddWasteBytes(bytes, 2);
      ZLOG(lm::kError, "%s waste %u bytes for chunk index %u", tag_.c_str(), bytes, index);
    }
    if (index == request_begin_) {
      time_stats_[kFirstChunk] = static_cast<uint32_t>(Now() - request_time_ms_);
    }
    chunk_buffer_.assign(chunk_size, '\0');
    {
      // Holds the decoder's mutex over the whole copy. Symbols 0 to PPC - 1 are the source data in
      // order, so placing symbol i at i * PieceSize restores the chunk.
      std::lock_guard<std::recursive_mutex> lock(s.decoder->mutex());
      for (int i = 0; i < file_info_.PPC; ++i) {
        s.decoder->GetSymbol(i,
                             reinterpret_cast<uint8_t*>(&chunk_buffer_[0]) +
                                 static_cast<size_t>(i) * file_info_.PieceSize,
                             file_info_.PieceSize);
      }
    }
    // The file's last chunk may be shorter than the others: with 2500 bytes in chunks of 1000,
    // index 2 keeps 500 bytes and 500 of padding count as waste. The cut must come before the
    // hash, which covers only the bytes that are delivered.
    if (index + 1 == file_info_.ComputeChunkCount()) {
      const uint64_t len = file_info_.FileSize - static_cast<uint64_t>(index) * chunk_size;
      if (len < chunk_size) {
        chunk_buffer_.resize(static_cast<size_t>(len));
        if (owner_stats_ != nullptr) {
          owner_stats_->AddWasteBytes(static_cast<uint32_t>(chunk_size - len), 2);
        }
      }
    }
    // On a mismatch the chunk is not delivered and next_deliver_ stays where it is; the owner
    // decides what follows.
    if (XXH32(chunk_buffer_.data(), chunk_buffer_.size(), 0) != s.chunk_hash) {
      RaiseError(kMDripChunkHash);
      return;
    }
    // Whole percent, rounded down: 30 IPv4 pieces out of 49 give 61.
    const uint32_t ratio = s.v4_pieces * 100 / s.pieces;
    WeakRef self = weak_.Ref();
    const int32_t answer = DeliverChunk(index, chunk_buffer_, ratio);
    // A non-zero answer stops the loop with the chunk still at the head. The self check comes
    // first, as the task may be gone.
    if (!self || answer != 0) return;
    ZLOG(lm::kInfo, "%s deliver chunk %u with v4 ratio %u", tag_.c_str(), index, ratio);
    keep_timer_.Start(0);
    ++next_deliver_;
    // Erased by key and not through the iterator: if the owner closed the task in its callback,
    // decoding_ was cleared and both it and s are invalid.
    decoding_.erase(index);
    data_timer_.Start(static_cast<uint64_t>(std::max(config_->chunk_receive_timeout, 0)));
  }
}

void MDripTask::Replenish() {
  // Serves the open needs with the best prepared peer, one peer per call. Without a prepared peer
  // it only asks for recruiting, and OnPeerReady starts this timer again once one has connected.
  if (piece_needs_.empty()) return;
  std::vector<std::string> list = SortPeers();
  if (list.empty()) {
    recruit_timer_.Start(0);
    return;
  }
  const std::string host = list.front();
  DripPeer* peer = pool_.FindPrepared(host);
  if (peer == nullptr) return;
  const uint16_t cppc = peer->peer_info_.cppc;
  // Runs of consecutive chunks with equal needs: (needed, count, first).
  struct Run {
    uint64_t needed;
    uint32_t count;
    uint32_t first;
  };
  // Needs {5: 2, 6: 2, 7: 3} become the runs 5-6 with 2 pieces and 7 with 3, so two requests are
  // enough. The runs are collected first because the loop after them erases from the map.
  std::vector<Run> runs;
  for (const auto& [index, needed] : piece_needs_) {
    if (!runs.empty() && runs.back().needed == needed &&
        runs.back().first + runs.back().count == index) {
      ++runs.back().count;
    } else {
      runs.push_back({needed, 1, index});
    }
  }
  for (const Run& run : runs) {
    // A peer is asked for no more than its cppc pieces per chunk: with a cppc of 2, a need of 3
    // leaves 1 in the map for the next peer.
    const uint64_t m = std::min<uint64_t>(cppc, run.needed);
    peer->DelayRequest(run.first, run.count, 0, static_cast<uint32_t>(m));
    for (uint32_t i = run.first; i < run.first + run.count; ++i) {
      if (m < run.needed) {
        piece_needs_[i] -= m;
      } else {
        piece_needs_.erase(i);
      }
    }
  }
  // Moves the peer to the downloading stage, which OnPeerPiece requires before it accepts pieces.
  // It is no longer prepared, so the next round picks another host.
  pool_.Download(host);
  LogPoolStats("REP+ " + host);
  if (pool_.prepared().empty()) recruit_timer_.Start(0);
  if (!piece_needs_.empty()) {
    ZLOG(lm::kError, "%s remain %zu chunks todo", tag_.c_str(), piece_needs_.size());
    replenish_timer_.Start(0);
  }
}

void MDripTask::OnDataTimeout() {
  // No chunk was delivered within the timeout. This only reports it; the request state stays until
  // the owner acts.
  ZLOG(lm::kError, "%s data timeout", tag_.c_str());
  RaiseError(kMDripDataTimeout);
}

// ---- performance review ----

uint64_t MDripTask::UpdateTaskRate(uint64_t now) {
  // Bytes per second over the request so far: 500000 bytes in 250 ms give 2000000. The time now
  // must be later than request_time_ms_, otherwise this divides by zero; both callers check that
  // first.
  const uint64_t rate = received_bytes_ * 1000 / (now - request_time_ms_);
  peak_rate_ = std::max(peak_rate_, rate);
  return rate;
}

// The rate a peer should reach for its part of each chunk, measured against the best task rate of
// this request. With a cppc of 10, a peak of 4900000, a minimum of 49 and a gain of 50, the share
// is 500000. A minimum of 0 or unlimited gives 0, which also avoids the division.
uint64_t MDripTask::FairShare(const DripPeer& peer) const {
  const uint64_t min = MinSupply();
  if (min == 0 || min == kUnlimited) return 0;
  return static_cast<uint64_t>(peer.peer_info_.cppc) * peak_rate_ / min *
         static_cast<uint64_t>(config_->m_performance_review_gain) / 100;
}

void MDripTask::ReviewPerformance() {
  // The configuration picks one of two reviews. With events enabled, OnPeerSpeed does the judging
  // and this timer switches itself off at its first tick.
  if (review_by_event_) {
    review_timer_.Stop();
    return;
  }
  // A slow peer is fired only when a prepared one can take over its pieces.
  if (pool_.prepared().empty()) {
    recruit_timer_.Start(0);
    ZLOG(lm::kWarn, "%s failed to do performance review as no peer ready", tag_.c_str());
    return;
  }
  const uint64_t now = Now();
  if (now <= request_time_ms_) {
    ZLOG(lm::kError, "%s unexpected timestamp now %llu <= request timestamp %llu", tag_.c_str(),
         U(now), U(request_time_ms_));
    return;
  }
  UpdateTaskRate(now);
  // Limits how many peers one review may fire; 0 or a negative setting fires none.
  const uint64_t max_fires = static_cast<uint64_t>(std::max(config_->low_speed_fire_peers, 0));
  const uint64_t lo = static_cast<uint64_t>(config_->m_performance_review_rate_lo);
  const uint64_t hi = static_cast<uint64_t>(config_->m_performance_review_rate_hi);
  std::vector<std::string> selected;
  for (const auto& [host, peer] : pool_.downloading()) {
    if (selected.size() >= max_fires) break;
    const uint64_t sampled = peer->GetSampledTime();
    if (peer->outstanding_chunks_.empty() || sampled == 0) continue;
    const uint64_t sample = peer->GetLastRate();
    // Below the lower bound a peer is picked at once, without regard to how urgent its chunks are
    // or how long it was sampled.
    if (sample < lo) {
      selected.push_back(host);
      ZLOG(lm::kDebug, "%s fire super low! %s with speed %llu and duration %llu", tag_.c_str(),
           host.c_str(), U(sample), U(sampled));
      continue;
    }
    if (sample > hi) continue;
    // The map is ordered, so this is the earliest chunk the peer still owes. If it lies further
    // ahead than the review distance, the peer does not hold up delivery yet and is spared.
    const uint32_t head = peer->outstanding_chunks_.begin()->first;
    if (static_cast<int64_t>(head) >
        static_cast<int64_t>(next_deliver_) + config_->m_performance_review_distance) {
      continue;
    }
    if (static_cast<int64_t>(sampled) < config_->m_performance_review_safe_duration) continue;
    const uint64_t fair = FairShare(*peer);
    if (sample <= fair) {
      selected.push_back(host);
      ZLOG(lm::kInfo, "%s fire low&urgent %s with speed %llu[%llu/%llu], duration %llu and head %u[%u]",
           tag_.c_str(), host.c_str(), U(sample), U(fair), U(peak_rate_), U(sampled), head,
           next_deliver_);
    }
  }
  // Firing comes after the walk, because FirePeer takes peers out of the set the loop above
  // iterates over.
  for (const std::string& host : selected) {
    if (peer_stats_ != nullptr) peer_stats_->AddFailedPeer(1);
    FirePeer(host);
  }
}

// The event-driven review: one peer is judged whenever its rate is reported, and each test below
// is a reason to spare it. Only a slow peer with urgent chunks that has a prepared replacement
// reaches the end.
void MDripTask::OnPeerSpeed(const std::string& host, uint64_t rate, uint64_t previous_rate) {
  if (!review_by_event_ || status_ != Status::Request) return;
  const char* t = tag_.c_str();
  const char* h = host.c_str();
  const uint64_t now = Now();
  if (now <= request_time_ms_) {
    ZLOG(lm::kError, "%s[Speed] unexpected timestamp for the downloading process with timestamp %llu/%llu",
         t, U(now), U(request_time_ms_));
    return;
  }
  const int64_t safe = config_->m_performance_review_safe_duration;
  // Until the first byte of the request arrives, all peers show a zero rate, so none is judged
  // within the safe duration.
  if (received_bytes_ == 0 && static_cast<int64_t>(now - request_time_ms_) <= safe) {
    ZLOG(lm::kDebug, "%s[Speed] skip zero-boot peer %s with speed %llu/%llu", t, h, U(rate),
         U(previous_rate));
    return;
  }
  DripPeer* found = pool_.FindDownloading(host);
  if (found == nullptr) return;
  DripPeer& peer = *found;
  if (peer.outstanding_chunks_.empty()) {
    ZLOG(lm::kDebug, "%s[Speed] skip completed peer %s with speed %llu/%llu", t, h, U(rate),
         U(previous_rate));
    return;
  }
  const uint32_t head = peer.outstanding_chunks_.begin()->first;
  const uint32_t pos = next_deliver_;
  if (static_cast<int64_t>(head) >
      static_cast<int64_t>(pos) + config_->m_performance_review_distance) {
    ZLOG(lm::kDebug, "%s[Speed] skip no-urgent peer %s with speed %llu/%llu head %u/%u", t, h,
         U(rate), U(previous_rate), head, pos);
    return;
  }
  if (now <= peer.last_request_time_) {
    ZLOG(lm::kError, "%s[Speed] unexpected timestamp for peer %s with timestamp %llu/%llu", t, h,
         U(now), U(peer.last_request_time_));
    return;
  }
  const uint64_t duration = now - peer.last_request_time_;
  const int rtt = peer.GetRtt();
  // A request younger than one round trip cannot have been answered yet, so a low rate proves
  // nothing. The safe duration caps this grace for peers with a very long round trip; without a
  // measured one the test is skipped.
  if (rtt > 0 && static_cast<int64_t>(duration) <= std::min<int64_t>(safe, rtt)) {
    ZLOG(lm::kDebug, "%s[Speed] skip under-rtt peer %s with speed %llu/%llu head %u/%u duration %llu/%d",
         t, h, U(rate), U(previous_rate), head, pos, U(duration), rtt);
    return;
  }
  const uint64_t lo = static_cast<uint64_t>(config_->m_performance_review_rate_lo);
  const uint64_t hi = static_cast<uint64_t>(config_->m_performance_review_rate_hi);
  if (rate >= hi) {
    ZLOG(lm::kDebug, "%s[Speed] skip high-rate peer %s with speed %llu/%llu head %u/%u duration %llu/%d",
         t, h, U(rate), U(previous_rate), head, pos, U(duration), rtt);
    return;
  }
  // During the slow start the base is 0, so a rate above lo counts as ascending. Afterwards the
  // rate must also beat the previous one: with lo 50, a drop from 100 to 80 is spared during the
  // slow start but judged later.
  const uint64_t base =
      static_cast<int64_t>(duration) >= config_->m_performance_review_slow_start ? previous_rate : 0;
  if (rate > base && rate > lo) {
    ZLOG(lm::kDebug, "%s[Speed] skip ascending peer %s with speed %llu/%llu head %u/%u duration %llu/%d",
         t, h, U(rate), U(previous_rate), head, pos, U(duration), rtt);
    return;
  }
  UpdateTaskRate(now);
  const uint64_t fair = FairShare(peer);
  if (rate > fair) {
    ZLOG(lm::kDebug,
         "%s[Speed] skip competing peer %s with speed %llu/%llu head %u/%u duration %llu/%d thresh %llu/%llu",
         t, h, U(rate), U(previous_rate), head, pos, U(duration), rtt, U(fair), U(peak_rate_));
    return;
  }
  const uint64_t interval = static_cast<uint64_t>(config_->m_performance_review_interval);
  // Fires at most one peer per interval, so that a replacement has time to show its effect.
  // Request resets the time to 0, which means none was fired yet in this request.
  if (last_fire_time_ms_ != 0 && now < last_fire_time_ms_ + interval) {
    ZLOG(lm::kDebug,
         "%s[Speed] skip fire peer %s with speed %llu/%llu head %u/%u duration %llu/%d thresh %llu/%llu latest fired %llums ago",
         t, h, U(rate), U(previous_rate), head, pos, U(duration), rtt, U(fair), U(peak_rate_),
         U(now - last_fire_time_ms_));
    return;
  }
  if (pool_.prepared().empty()) {
    recruit_timer_.Start(0);
    ZLOG(lm::kDebug,
         "%s[Speed] skip fire peer %s with speed %llu/%llu head %u/%u duration %llu/%d thresh %llu/%lluas no peer prepared",
         t, h, U(rate), U(previous_rate), head, pos, U(duration), rtt, U(fair), U(peak_rate_));
    return;
  }
  ZLOG(lm::kDebug,
       "%s[Speed] fire deficient peer %s with speed %llu/%llu head %u/%u duration %llu/%d thresh %llu/%llu",
       t, h, U(rate), U(previous_rate), head, pos, U(duration), rtt, U(fair), U(peak_rate_));
  if (peer_stats_ != nullptr) peer_stats_->AddFailedPeer(1);
  const std::string fired = host;  // host may refer into the peer being fired
  FirePeer(fired);
  last_fire_time_ms_ = now;
}

// ---- factory ----

void RegisterMDripSource(PeerSourceFactory& factory) {
  // Both pointers are dereferenced in the constructor, so nullptr is returned instead of a task if
  // either is missing. A null stats_cycle is allowed; the task tests it before each use.
  factory.SetChunkMaker(kMDripMode, [](const PeerSourceArgs& args) -> std::unique_ptr<ChunkTask> {
    if (args.context == nullptr || args.drip_config == nullptr) return nullptr;
    return std::make_unique<MDripTask>(args.context, args.drip_config, args.stats_cycle,
                                       args.owner_tag);
  });
}

}  // namespace zq
