#include "quendix/src/core/drip/drip_task.h"

#include <event2/event.h>
#include <xxhash.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "quendix/netlib/base/time_utils.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/peer_source_factory.h"
#include "quendix/src/core/base/uniform_random.h"
#include "quendix/src/core/base/url_utils.h"
#include "quendix/src/core/config/drip_config.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/context.h"
#include "quendix/src/core/drip/drip_peer.h"
#include "quendix/src/core/platform.h"
#include "quendix/src/core/stats/stats_cycle.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/peer_status_code.h"
#include "quendix/src/core/swarm/raptor_decoder.h"
#include "quendix/src/core/swarm/raptorq/decoder.h"
#include "quendix/src/core/tracker/tracker_fcp.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace zq {

namespace {

// Network thread only.
uint32_t g_drip_task_counter = 0;

// The source id of peer chunks in the cycle statistics.
constexpr int kPeerSource = 2;
// The source id of pieces a removed or fired peer still owed.
constexpr int kOwedSource = 3;
// Close reason a fired slow peer is counted with in the cycle record.
constexpr int kSlowCloseReason = 16;

uint64_t ConnectFailureFlags(const DripPeer& p) {
  uint64_t flags = 0;
  for (int i = 0; i < 8; ++i) flags |= static_cast<uint64_t>(p.connect_failures_[i] != 0) << (8 * i);
  return flags;
}

std::string DeviceType(const std::string& host) { return host.substr(0, host.find('-')); }

// Stable sort key: ascending, values <= 0 last.
bool RttLess(int a, int b) {
  if (a <= 0) return false;
  if (b <= 0) return true;
  return a < b;
}

uint32_t Clamp(uint32_t x, uint32_t lo, uint32_t hi) { return x < lo ? lo : std::min(x, hi); }
double ClampD(double x, double lo, double hi) { return x < lo ? lo : std::min(x, hi); }

void Mean(const std::vector<uint64_t>& v, uint64_t* mean, uint64_t* dev) {
  if (v.empty()) return;
  uint64_t sum = 0;
  for (uint64_t x : v) sum += x;
  const uint64_t m = sum / v.size();
  uint64_t var = 0;
  for (uint64_t x : v) {
    const int64_t d = static_cast<int64_t>(x) - static_cast<int64_t>(m);
    var += static_cast<uint64_t>(d * d);
  }
  var /= v.size();
  *mean = m;
  if (var != 0) *dev = static_cast<uint64_t>(std::sqrt(static_cast<double>(var)));
}

void DisableProxyLater(Context* context) {
  // The teardown reaches this task, its peer and that peer's transport, all
  // still on the stack: run it from the loop instead.
  struct timeval tv = {0, 0};
  event_base_once(
      context->event_base_, -1, EV_TIMEOUT,
      [](evutil_socket_t, short, void* arg) { static_cast<Context*>(arg)->DisableProxyByException(); },
      context, &tv);
}

}  // namespace

// ---------------------------------------------------------------------------
// Lifecycle and readiness

DripTask::DripTask(Context* context, std::shared_ptr<DripConfig> config, StatsCycle* owner_stats,
                   std::string owner_tag)
    : context_(context), config_(std::move(config)), owner_stats_(owner_stats) {
  task_number_ = ++g_drip_task_counter;
  tag_ = owner_tag + "[Drip " + std::to_string(task_number_) + "]";
  const DripConfig& c = *config_;
  peer_request_interval_ = static_cast<uint32_t>(std::max(c.peer_request_interval, 0));
  // A group of 0 would divide by zero below and in the request spread.
  peer_request_group_ = static_cast<uint32_t>(std::max(c.peer_request_group, 1));
  replenish_timeout_ = static_cast<uint32_t>(std::max(c.chunk_replenish_piece_timeout, 0));
  tracker_interval_ = static_cast<uint32_t>(std::max(c.tracker_request_interval, 0));
  replenish_piece_mode_ = c.replenish_piece_mode;
  ZLOG(lm::kInfo, "%s fec use protocol version %d", tag_.c_str(), c.protocol_version);

  struct event_base* base = context_->event_base_;
  ready_check_timer_.Init(base, [this] { CheckReadyOnOpen(); });
  empty_timer_.Init(base, [this] { OnEmpty(); });
  delay_ready_timer_.Init(base, [this] { OnDelayReady(); });
  ready_timeout_timer_.Init(base, [this] { OnReadyTimeout(); });
  tracker_timer_.Init(base, [this] { RequestPeers(); });
  chunk_receive_timer_.Init(base, [this] { OnReceiveChunkTimeout(); });
  request_timer_.Init(base, [this] { TryRequest(); });
  replenish_timer_.Init(base, [this] { OnReplenishTimer(); });
  decode_timer_.Init(base, [this] { DecodeSequential(); });
  paral_decode_timer_.Init(base, [this] { OnParalDecode(); });
  rate_timer_.Init(base, [this] { OnRateTimer(); });
  reaper_.Init(base, [this] { ReapPeers(); });

  if (context_->tracker_manager_) report_peer_status_ = context_->tracker_manager_->ShouldReportTaskStatus();

  RaptorDecoder* pool = context_->raptor_decoder_.get();
  if (pool != nullptr) {
    if (c.enable_paral_decode) {
      if (context_->raptor_ready_) {
        if (pool->min_chunk_num() != static_cast<size_t>(c.min_decode_chunk_count)) {
          ZLOG(lm::kInfo,
               "%s RaptorDecoder, raptor_decoder_min_task_cnt_:%zu, config's min_decode_chunk_count:%zu, about to adjust min decode task",
               tag_.c_str(), pool->min_chunk_num(), static_cast<size_t>(c.min_decode_chunk_count));
          pool->UpdateMinChunkNum(static_cast<size_t>(c.min_decode_chunk_count));
        }
      } else {
        ZLOG(lm::kInfo, "%s RaptorDecoder is not initialized, about to Initialize", tag_.c_str());
        context_->raptor_threads_ = c.decode_thread_count;
        // Refers only to the Context and a copy of the tag: the task may be
        // gone before the workers run.
        Context* ctx = context_;
        std::string tag = tag_;
        pool->Initialize(
            [ctx, tag] {
              ctx->raptor_ready_ = true;
              ZLOG(lm::kInfo, "%s RaptorDecoder is initialized", tag.c_str());
            },
            0, c.decode_thread_count, static_cast<size_t>(c.min_decode_chunk_count),
            c.decoder_uninit_retry_interval, c.decoder_uninit_retry_times);
      }
    } else if (context_->raptor_ready_) {
      ZLOG(lm::kInfo, "%s RaptorDecoder is initialized, about to UnInitialize", tag_.c_str());
      pool->UnInitialize();
      context_->raptor_ready_ = false;
    }
    pool->set_detach_get_symbol(c.enable_detach_chunk_xxh32_get_symbol);
  }

  for (int32_t id : c.connect_order) {
    if (id == 1 || id == 2) use_tcp_ = true;
    if (id == 3 || id == 4) use_rtmfp_ = true;
    if (id == 5 || id == 6) use_zqp_ = true;
    if (id == 7 || id == 8) use_zqtp_ = true;
  }
  auto gen = std::make_shared<UniformRandom>(0, 32767);
  draw_0_32767_ = [gen] { return static_cast<uint32_t>(gen->Draw()); };
  ZLOG(lm::kInfo, "%s CREATE", tag_.c_str());
}

DripTask::~DripTask() {
  for (DripPeer* p : formal_peers_) ReportPeerStatus(p, kPeerStatusRetired);
  for (DripPeer* p : backup_peers_) ReportPeerStatus(p, kPeerStatusRetired);
  formal_peers_.clear();
  backup_peers_.clear();
  prepare_peers_.clear();
  peer_stats_ = nullptr;
  FlushSlowPeers();
  Close();
  ZLOG(lm::kInfo, "%s DELETE", tag_.c_str());
  // Peer destructors run no callbacks.
  peers_.clear();
  graveyard_.clear();
  tracker_.reset();
  dead_trackers_.clear();
}

uint64_t DripTask::Now() const { return now_ms_ ? now_ms_() : GetSteadyTimeMs(); }

bool DripTask::RaiseError(int32_t code) {
  std::weak_ptr<bool> alive = alive_;
  ErrorCallback cb = onErrorCallback_;
  if (cb) cb(code);
  return !alive.expired();
}

int32_t DripTask::Open(std::string url, uint32_t ready_time_ms, uint64_t cdn_file_size) {
  int32_t r = CheckOpenAllowed(tag_);
  if (r != 0) return r;
  cdn_file_size_ = cdn_file_size;
  url_ = std::move(url);
  task_id_.clear();
  if (!UrlUtils::ParseTaskId(url_, &task_id_, true)) task_id_ = url_;
  ZLOG(lm::kInfo, "%s open task '%s', status: %lld, ready time: %u, cdn file size: %llu", tag_.c_str(),
       lm::UrlForLog(url_).c_str(), static_cast<long long>(status_), ready_time_ms,
       static_cast<unsigned long long>(cdn_file_size_));
  ready_check_timer_.Start(0);
  uint32_t timeout = ready_time_ms != 0 ? ready_time_ms
                                         : static_cast<uint32_t>(std::max(config_->task_ready_timeout, 0));
  ready_timeout_ms_ = timeout;
  if (timeout != 0) ready_timeout_timer_.Start(timeout);
  status_ = Status::Opened;
  tracker_interval_ = static_cast<uint32_t>(std::max(config_->tracker_request_interval, 0));
  open_time_ms_ = Now();
  std::fill(std::begin(time_stats_), std::end(time_stats_), 0u);
  return 0;
}

bool DripTask::BecomeReady(bool set_cost, bool* refused) {
  if (set_cost && time_stats_[0] == 0) {
    time_stats_[0] = static_cast<uint32_t>(Now() - open_time_ms_);
    ZLOG(lm::kInfo, "%s task is ready, cost time: %llu", tag_.c_str(),
         static_cast<unsigned long long>(time_stats_[0]));
  }
  status_ = Status::Ready;
  ready_timeout_timer_.Stop();
  delay_ready_timer_.Stop();
  std::weak_ptr<bool> alive = alive_;
  ReadyCallback cb = onReadyCallback_;
  int r = cb ? cb(file_info_.FileSize, file_info_.GetChunkSize()) : 0;
  if (refused != nullptr) *refused = r != 0;
  return !alive.expired();
}

void DripTask::CheckReadyOnOpen() {
  tracker_timer_.Start(0, tracker_interval_);
  if (file_info_.FileSize == 0) return;
  const uint32_t expect = ExpectPeerCount();
  if (backup_peers_.size() < expect) {
    ZLOG(lm::kDebug, "%s expect peers: %u, backup peers: %zu", tag_.c_str(), expect, backup_peers_.size());
    return;
  }
  (void)BecomeReady(false, nullptr);
}

int32_t DripTask::OnPeerReady(DripPeer* peer) {
  prepare_peers_.erase(peer);
  const int transport = peer->transport_id_;
  const uint32_t connect_cost = static_cast<uint32_t>(peer->connect_cost_);
  const uint32_t handshake_cost = static_cast<uint32_t>(peer->handshake_cost_);
  if (peer_stats_ != nullptr) {
    if (config_->didiviv_device_type.count(DeviceType(peer->peer_info_.hostname)) != 0) {
      const uint32_t cost = config_->statistics_ready_type == 0 ? connect_cost : connect_cost + handshake_cost;
      peer_stats_->AddDeviceConnectResult(DeviceType(peer->peer_info_.hostname), transport, true,
                                          static_cast<int>(cost));
    }
    const int nt = peer->peer_info_.nt;
    if ((transport == kTransportZqp4 && config_->didiviv_device_nat_v4_type.count(nt) != 0) ||
        (transport == kTransportZqp6 && config_->didiviv_device_nat_v6_type.count(nt) != 0)) {
      peer_stats_->AddNatConnectResult(nt, transport, true);
    }
  }
  if (owner_stats_ != nullptr) {
    owner_stats_->UpdatePeerConnectCost(connect_cost, transport, peer->peer_info_.nt);
    owner_stats_->AddConnectCost(connect_cost, transport);
    owner_stats_->AddConnectResult(true, transport);
    owner_stats_->AddConnectFailures(ConnectFailureFlags(*peer));
  }
  ++peer_counters_[1];
  backup_peers_.insert(peer);
  if (peer_stats_ != nullptr) {
    peer_stats_->AddFate(StatsPeerStats::Fate::kFcp);
    peer_stats_->AddConnectResult(true, transport, connect_cost, false);
    peer_stats_->AddConnectFailures(ConnectFailureFlags(*peer), false);
    peer_stats_->AddHandshakeResult(true, transport, handshake_cost);
  }
  if (status_ == Status::Request) {
    PromoteBackupPeers();
    return 0;
  }
  if (status_ != Status::Opened) return 0;
  ZLOG(lm::kInfo, "%s current backup peers count: %zu", tag_.c_str(), backup_peers_.size());
  if (request_calls_ == 0 && backup_peers_.size() == file_info_.PPC) {
    ppc_peer_ready_cost_ = connect_cost + handshake_cost;
    ZLOG(lm::kDebug, "%s ppc peer ready cost: %u", tag_.c_str(), ppc_peer_ready_cost_);
  }
  if (backup_peers_.size() < ExpectPeerCount()) return 0;
  const int32_t spm = config_->start_peer_mode;
  if (spm != 0) SortBackupPeers();
  bool ready = true;
  if (spm == 1) {
    ready = SelectByRttDistance() == 0;
  } else if (spm == 2) {
    ready = SelectReservedPeers() == 0;
  } else if (spm == 3) {
    ready = false;
    if (SelectReservedPeers() == 0) {
      const size_t drop = std::min(backup_order_.size(),
                                   static_cast<size_t>(std::max(config_->replenish_piece_backup_peers, 0)));
      backup_order_.erase(backup_order_.begin(), backup_order_.begin() + static_cast<std::ptrdiff_t>(drop));
      ready = SelectByRttDistance() == 0;
    }
  }
  if (!ready) {
    if (delay_ready_timer_.IsActive()) return 0;
    const uint32_t t = static_cast<uint32_t>(std::max(config_->start_peer_mode_time, 0));
    ZLOG(lm::kDebug, "%s delay ready timer start, timeout: %u", tag_.c_str(), t);
    delay_ready_timer_.Start(t);
    return 0;
  }
  bool refused = false;
  if (!BecomeReady(true, &refused)) return -1;
  return refused ? -1 : 0;
}

void DripTask::OnDelayReady() {
  ZLOG(lm::kDebug, "%s time to on ready, timeout: %u", tag_.c_str(), config_->start_peer_mode_time);
  (void)BecomeReady(true, nullptr);
}

void DripTask::OnReadyTimeout() {
  ZLOG(lm::kDebug, "%s task ready timeout: %u", tag_.c_str(), ready_timeout_ms_);
  (void)RaiseError(kErrReadyTimeout);
}

void DripTask::GetDefaultRedundancy() {
  const uint32_t ppc = file_info_.PPC;
  const uint32_t percent = static_cast<uint32_t>(
      std::max(ppc > 20 ? config_->big_file_redundancy : config_->small_file_redundancy, 0));
  redundancy_ = ppc * percent / 100;
}

void DripTask::ChooseRedundancy() {
  if (request_calls_ == 1) {
    if (ppc_peer_ready_cost_ < static_cast<uint32_t>(std::max(config_->ready_time_filter, 0))) {
      redundancy_ = 0;
    } else {
      GetDefaultRedundancy();
    }
    ZLOG(lm::kDebug, "%s ppc_peer_ready_cost: %u, config ready_time_filter: %u, redundancy: %u", tag_.c_str(),
         ppc_peer_ready_cost_, config_->ready_time_filter, redundancy_);
    return;
  }
  std::vector<std::pair<DripPeer*, int>> list;
  for (DripPeer* p : backup_peers_) list.emplace_back(p, p->GetRtt());
  std::stable_sort(list.begin(), list.end(),
                   [](const std::pair<DripPeer*, int>& a, const std::pair<DripPeer*, int>& b) {
                     return RttLess(a.second, b.second);
                   });
  for (const auto& e : list) ZLOG(lm::kDebug, "%s backup peers srtt: %u", tag_.c_str(), e.second);
  uint32_t enabled = 0, flagged = 0;
  if (config_->enable_fire_filter) {
    ++enabled;
    if (fired_in_request_) {
      ++flagged;
      ZLOG(lm::kDebug, "%s last request had fired peer", tag_.c_str());
    }
  }
  if (config_->peer_srtt_filter != 0) {
    ++enabled;
    // With no backup peer there is no figure to judge: the filter flags.
    const size_t n = std::min(list.size(), static_cast<size_t>(file_info_.PPC));
    const int rtt = n == 0 ? -1 : list[n - 1].second;
    if (n == 0 || rtt > config_->peer_srtt_filter) {
      ++flagged;
      ZLOG(lm::kDebug, "%s ppc peer srtt: %d, bigger than config srtt filter %u", tag_.c_str(), rtt,
           config_->peer_srtt_filter);
    }
  }
  if (config_->download_rate_filter != 0) {
    ++enabled;
    ZLOG(lm::kDebug, "%s drip recv rate: %llu", tag_.c_str(), static_cast<unsigned long long>(drip_recv_rate_));
    if (drip_recv_rate_ < static_cast<uint64_t>(std::max(config_->download_rate_filter, 0))) {
      ++flagged;
      ZLOG(lm::kDebug, "%s drip recv rate: %llu, less than config rate filter: %u", tag_.c_str(),
           static_cast<unsigned long long>(drip_recv_rate_), config_->download_rate_filter);
    }
  }
  GetDefaultRedundancy();
  if (flagged == 0 && enabled > 0) {
    redundancy_ = 0;
  } else if (enabled >= 2 && flagged == enabled) {
    redundancy_ += static_cast<uint32_t>(std::max(config_->worst_redundancy_count, 0));
  }
  ZLOG(lm::kDebug, "%s choose redundancy: %u", tag_.c_str(), redundancy_);
}

void DripTask::Close() {
  ZLOG(lm::kDebug, "%s drip close", tag_.c_str());
  PeerSet working = formal_peers_;
  working.insert(backup_peers_.begin(), backup_peers_.end());
  formal_peers_.clear();
  backup_peers_.clear();
  const uint32_t threshold = static_cast<uint32_t>(std::max(config_->formal_to_backup_threshold, 0));
  for (DripPeer* p : working) {
    const uint32_t count = static_cast<uint32_t>(p->outstanding_chunks_.size());
    if (count < threshold) {
      if (config_->task_verbose_log) {
        ZLOG(lm::kDebug, "%s peer '%s' request count: %u < %u, turn to 'Backup'.", tag_.c_str(),
             p->peer_info_.hostname.c_str(), count, threshold);
      }
      p->CancelRequests();
      backup_peers_.insert(p);
    } else {
      RecordWaste(p->outstanding_chunks_, p->peer_info_.hostname);
      if (config_->task_verbose_log) {
        ZLOG(lm::kDebug, "%s peer '%s' request count: %u >= %u, delete.", tag_.c_str(),
             p->peer_info_.hostname.c_str(), count, threshold);
      }
      ReportPeerStatus(p, kPeerStatusRetired);
      unused_peers_.push_back(p->peer_info_);
      DestroyPeer(p);
    }
  }
  formal_start_ = -1;
  if (config_->close_del_prepare_peers) {
    PeerSet prepare = prepare_peers_;
    for (DripPeer* p : prepare) {
      unused_peers_.push_back(p->peer_info_);
      DestroyPeer(p);
    }
    prepare_peers_.clear();
  }
  unordered_chunks_.clear();
  if (pool_bound_ && context_->raptor_decoder_) {
    context_->raptor_decoder_->SetTask(static_cast<int32_t>(task_number_), nullptr);
    context_->raptor_decoder_->RemoveFileInfo(static_cast<int32_t>(task_number_));
  }
  pool_bound_ = false;
  paral_decode_timer_.Stop();
  chunk_requests_.clear();
  OnRateTimer();
  recv_rate_window_.clear();
  send_rate_window_.clear();
  ready_check_timer_.Stop();
  empty_timer_.Stop();
  delay_ready_timer_.Stop();
  ready_timeout_timer_.Stop();
  tracker_timer_.Stop();
  chunk_receive_timer_.Stop();
  request_timer_.Stop();
  replenish_timer_.Stop();
  decode_timer_.Stop();
  rate_timer_.Stop();
  ReleaseTracker();
  const Status was = status_;
  if (was == Status::Request) {
    const uint64_t rate = GetRecvSpeed();
    ZLOG(lm::kDebug, "%s set drip task rate: %llu", tag_.c_str(), static_cast<unsigned long long>(rate));
    context_->AddDripRate(file_info_.PPC, static_cast<uint32_t>(rate),
                          static_cast<uint32_t>(std::max(config_->history_rate_samples, 0)));
    drip_recv_rate_ = rate;
  }
  if (config_->use_fast_ready && was == Status::Ready) {
    ZLOG(lm::kDebug, "%s fast ready: task close => ready. expect peers: %u, backup peers: %zu", tag_.c_str(),
         ExpectPeerCount(), backup_peers_.size());
  } else {
    status_ = Status::Closed;
  }
  ZLOG(lm::kInfo, "%s CLOSE", tag_.c_str());
}

void DripTask::AddRateSample(std::deque<uint64_t>& window, uint64_t sample) const {
  window.push_back(sample);
  const size_t max = static_cast<size_t>(std::max(config_->rate_max_samples, 0));
  while (window.size() > max) window.pop_front();
}

void DripTask::GetWindowStats(const std::deque<uint64_t>& window, uint64_t* mean, uint64_t* deviation) {
  Mean(std::vector<uint64_t>(window.begin(), window.end()), mean, deviation);
}

// ---------------------------------------------------------------------------
// Tracker

void DripTask::ReleaseTracker() {
  if (!tracker_) return;
  tracker_->result_callback_ = nullptr;
  dead_trackers_.push_back(std::move(tracker_));
  reaper_.Start(0);
}

void DripTask::RequestPeers() {
  if (status_ == Status::Closed) return;
  if (tracker_) {
    ZLOG(lm::kWarn, "%s last tracker request not finish yet.", tag_.c_str());
    return;
  }
  if (!unused_peers_.empty()) PreparePeers();
  const uint32_t total = TotalPeerCount();
  const uint32_t want = static_cast<uint32_t>(std::max(config_->redundancy_backup_peers, 0)) + redundancy_ +
                        file_info_.PPC;
  ZLOG(lm::kDebug, "%s formal=%zu backup=%zu prepare=%zu unused=%zu, total_peers=%u, expect peers = %u",
       tag_.c_str(), formal_peers_.size(), backup_peers_.size(), prepare_peers_.size(), unused_peers_.size(),
       total, want);
  if (total >= want) {
    ZLOG(lm::kInfo, "%s enough peers (formal=%zu backup=%zu prepare=%zu unused=%zu), skip new tracker request.",
         tag_.c_str(), formal_peers_.size(), backup_peers_.size(), prepare_peers_.size(), unused_peers_.size());
    return;
  }
  ZLOG(lm::kInfo, "%s begin to request peers for '%s'", tag_.c_str(), lm::UrlForLog(url_).c_str());
  tracker_ = std::make_unique<TrackerFCP>(context_->tracker_manager_.get(), tag_);
  TrackerFCP* t = tracker_.get();
  t->url_ = url_;
  t->file_size_ = file_info_.FileSize;
  t->piece_size_ = file_info_.PieceSize;
  t->ppc_ = file_info_.PPC;
  t->mode_ = static_cast<uint32_t>(tracker_mode_);
  t->task_number_ = task_number_;
  if (tracker_mode_ == 2 || tracker_mode_ == 4) t->file_index_ = file_info_.FileIndex;
  if (config_->tracker_request_need_peer && total != 0 && config_->connect_success_ratio > 0) {
    t->peer_count_ = static_cast<uint16_t>(
        std::ceil(static_cast<double>(want - total) / config_->connect_success_ratio));
  }
  if (report_file_size_ == 0) report_file_size_ = file_info_.FileSize != 0 ? file_info_.FileSize : cdn_file_size_;
  t->report_file_size_ = report_file_size_;
  t->bitrate_ = bitrate_;
  t->player_info_.ua = user_agent_;
  t->player_info_.tt = task_type_;
  t->last_result_detail_ = last_tracker_result_;
  t->result_callback_ = [this](int32_t code) {
    if (code == 0) {
      OnTracker(tracker_->result_);
    } else {
      OnTrackerError(code);
    }
  };
  const int32_t r = t->Request();
  tracker_request_time_ms_ = Now();
  if (r != 0) OnTrackerError(r);
}

void DripTask::OnTracker(const FcpTrackerResult& answer) {
  if (cdn_file_size_ != 0 && cdn_file_size_ != answer.fSize) {
    ZLOG(lm::kError, "%s tracker file size: %llu is different from cdn file size: %llu!", tag_.c_str(),
         static_cast<unsigned long long>(answer.fSize), static_cast<unsigned long long>(cdn_file_size_));
    (void)RaiseError(kErrFileSizeMismatch);
    return;
  }
  if (time_stats_[1] == 0) {
    time_stats_[1] = static_cast<uint32_t>(Now() - tracker_request_time_ms_);
    ZLOG(lm::kInfo, "%s on tracker peers, cost time: %llu", tag_.c_str(),
         static_cast<unsigned long long>(time_stats_[1]));
  }
  if (file_info_.FileSize == 0) {
    file_info_.FileSize = answer.fSize;
    file_info_.PieceSize = answer.pSize;
    file_info_.PPC = answer.ppc;
    part_lengths_ = answer.tl;
    GetDefaultRedundancy();
    ZLOG(lm::kInfo, "%s on tracker peers, file size: %llu, piece size: %u, ppc: %u, redundancy: %u", tag_.c_str(),
         static_cast<unsigned long long>(file_info_.FileSize), file_info_.PieceSize, file_info_.PPC, redundancy_);
    file_info_.FileIndex = !answer.mUrl.empty() ? answer.mUrl : task_id_;
    total_chunks_ = file_info_.ComputeChunkCount();
    last_chunk_size_ = file_info_.ComputeLastChunkSize();
    if (config_->enable_detach_chunk_xxh32_get_symbol) {
      file_info_.ChunkCount = total_chunks_;
      file_info_.LastChunkSize = last_chunk_size_;
    }
    // At least 1 ms: a period of 0 would make the request timer one-shot.
    chunk_request_interval_ =
        std::max<uint32_t>(1, (file_info_.PPC + redundancy_) * peer_request_interval_ / peer_request_group_);
    ZLOG(lm::kDebug, "%s ppc: %u, peer request interval: %u, group: %u, chunk request interval: %u",
         tag_.c_str(), file_info_.PPC, peer_request_interval_, peer_request_group_, chunk_request_interval_);
  }
  uint32_t valid = 0, valid6 = 0;
  for (const DripPeerInfo& info : answer.peerList) {
    if (!IsNewPeer(info)) continue;
    if (config_->use_valid_trakcer_response) {
      const bool reach = (use_tcp_ && (info.CanTcp4() || info.CanTcp6())) ||
                         (use_zqp_ && (info.CanZqp4() || info.CanZqp6())) || (use_rtmfp_ && info.CanRtmfp()) ||
                         (use_zqtp_ && info.CanTpm());
      if (!reach) continue;
    }
    ++valid;
    unused_peers_.push_back(info);
    const bool tcp6 = info.CanTcp6();
    const bool zqp6 = info.CanZqp6();
    if (tcp6 || zqp6) {
      ++valid6;
      ZLOG(lm::kInfo, "%s peer [%s] support ipv6-tcp: %llu, ipv6-udp: %llu, ipv6-zqp: %llu, ipv6-zqtp: %llu.",
           tag_.c_str(), info.hostname.c_str(), static_cast<unsigned long long>(tcp6), 0ull,
           static_cast<unsigned long long>(zqp6), 0ull);
    }
  }
  ZLOG(lm::kDebug, "%s total peers from tracker: %zu, after filter: %u %u", tag_.c_str(), answer.peerList.size(),
       valid, valid6);
  tracker_->SetValidPeerCount(valid, valid6);
  std::weak_ptr<bool> alive = alive_;
  if (status_ == Status::Opened && onTrackerCallback_) {
    TrackerCallback cb = onTrackerCallback_;
    const int r = cb(file_info_.FileSize, file_info_.GetChunkSize());
    if (alive.expired()) return;
    if (r != 0) {
      ZLOG(lm::kDebug, "%s on tracker filesize error", tag_.c_str());
      return;
    }
  }
  if (CheckPeerCount() < 0) {
    (void)RaiseError(kErrNotEnoughPeers);
    return;
  }
  const uint32_t backoff = static_cast<uint32_t>(std::max(config_->tracker_backoff_count, 0));
  if (backoff != 0 && valid < backoff) {
    BackOff();
    ZLOG(lm::kDebug, "%s after filter peers count: %u, back off interval: %u", tag_.c_str(), valid,
         tracker_interval_);
  }
  ReleaseTracker();
}

void DripTask::OnTrackerError(int32_t code) {
  ZLOG(lm::kError, "%s tracker error: %d", tag_.c_str(), code);
  if (tracker_) last_tracker_result_ = tracker_->last_result_detail_;
  if (code == kErrTrackerRefused) {
    (void)RaiseError(kErrTrackerRefused);
    return;
  }
  if (CheckPeerCount() < 0) {
    (void)RaiseError(kErrNotEnoughPeers);
    return;
  }
  if (config_->tracker_backoff_count != 0) {
    BackOff();
    ZLOG(lm::kDebug, "%s tracker error back off interval: %u", tag_.c_str(), tracker_interval_);
  }
  ReleaseTracker();
}

void DripTask::BackOff() {
  tracker_timer_.Stop();
  const uint32_t max = static_cast<uint32_t>(std::max(config_->tracker_request_interval_max, 0));
  tracker_interval_ = static_cast<uint32_t>(std::min<uint64_t>(2ull * tracker_interval_, max));
  tracker_timer_.Start(tracker_interval_, tracker_interval_);
}

int32_t DripTask::CheckPeerCount() {
  const uint32_t expect = ExpectPeerCount();
  const uint32_t total = TotalPeerCount();
  if (total >= expect) {
    tracker_failed_count_ = 0;
  } else {
    if (static_cast<double>(expect) * config_->tracker_peer_threshold > static_cast<double>(total)) {
      ZLOG(lm::kError, "%s total peer count: %u < expect peer count: %u * %.2f", tag_.c_str(), total, expect,
           config_->tracker_peer_threshold);
      return -1;
    }
    ++tracker_failed_count_;
    ZLOG(lm::kError, "%s tracker failed count: (%u/%u)", tag_.c_str(), tracker_failed_count_,
         config_->tracker_max_failed);
    if (tracker_failed_count_ >= static_cast<uint32_t>(std::max(config_->tracker_max_failed, 0))) return -1;
  }
  if (!unused_peers_.empty()) PreparePeers();
  return 0;
}

// ---------------------------------------------------------------------------
// Peer sets

uint32_t DripTask::ExpectPeerCount() const { return file_info_.PPC + redundancy_; }

uint32_t DripTask::TotalPeerCount() const {
  const double v = static_cast<double>(prepare_peers_.size() + unused_peers_.size()) * config_->connect_success_ratio +
                   static_cast<double>(formal_peers_.size() + backup_peers_.size());
  return static_cast<uint32_t>(v);
}

bool DripTask::IsNewPeer(const DripPeerInfo& info) const {
  const std::string& h = info.hostname;
  const char* t = tag_.c_str();
  for (const DripPeerInfo& u : unused_peers_) {
    if (u.hostname == h) {
      ZLOG(lm::kWarn, "%s '%s' is already in 'Unused' peer list.", t, h.c_str());
      return false;
    }
  }
  for (DripPeer* p : formal_peers_) {
    if (p->peer_info_.hostname == h) {
      ZLOG(lm::kWarn, "%s '%s' is already a 'Formal' peer.", t, h.c_str());
      return false;
    }
  }
  for (DripPeer* p : backup_peers_) {
    if (p->peer_info_.hostname == h) {
      ZLOG(lm::kWarn, "%s '%s' is already a 'Backup' peer.", t, h.c_str());
      return false;
    }
  }
  if (disuse_peers_.count(h) != 0) {
    ZLOG(lm::kWarn, "%s '%s' is marked 'disuse' now.", t, h.c_str());
    return false;
  }
  for (DripPeer* p : prepare_peers_) {
    if (p->peer_info_.hostname == h) {
      ZLOG(lm::kWarn, "%s '%s' is already a 'Prepare' peer.", t, h.c_str());
      return false;
    }
  }
  for (DripPeer* p : slow_peers_) {
    if (p->peer_info_.hostname == h) {
      ZLOG(lm::kWarn, "%s '%s' is already a 'Slow' peer.", t, h.c_str());
      return false;
    }
  }
  if (history_slow_peers_.count(h) != 0) {
    ZLOG(lm::kWarn, "%s '%s' is already a 'History slow peer.", t, h.c_str());
    return false;
  }
  return true;
}

void DripTask::PreparePeers() {
  const double ratio = config_->connect_success_ratio;
  const uint32_t have = static_cast<uint32_t>(backup_peers_.size()) +
                        static_cast<uint32_t>(static_cast<double>(prepare_peers_.size()) * ratio) +
                        static_cast<uint32_t>(formal_peers_.size());
  const uint32_t want = redundancy_ + static_cast<uint32_t>(std::max(config_->redundancy_backup_peers, 0)) +
                        file_info_.PPC;
  if (have >= want) {
    if (config_->task_verbose_log) {
      ZLOG(lm::kInfo,
           "%s total backup peers: %u (f:%zu + b:%zu +p:%zu*%.2f) >= expect backup peers: %u (ppc:%u + r:%u), skip prepare.",
           tag_.c_str(), have, formal_peers_.size(), backup_peers_.size(), prepare_peers_.size(), ratio, want,
           file_info_.PPC, config_->redundancy_backup_peers);
    }
    return;
  }
  double need = ratio > 0 ? static_cast<double>(want - have) / ratio : static_cast<double>(want - have);
  if (config_->task_verbose_log) {
    ZLOG(lm::kInfo, "%s peer count: formal=%zu backup=%zu prepare=%zu unused=%zu need=%.2f (connect all peers: %s)",
         tag_.c_str(), formal_peers_.size(), backup_peers_.size(), prepare_peers_.size(), unused_peers_.size(), need,
         config_->connect_all_peers ? "true" : "false");
  }
  while (!unused_peers_.empty() && (config_->connect_all_peers || need > 0)) {
    DripPeerInfo info = std::move(unused_peers_.front());
    unused_peers_.pop_front();
    if (!IsNewPeer(info)) continue;
    DripPeerEnv env;
    env.base = context_->event_base_;
    env.device_id = Platform::Instance().device_id_;
    env.nat6_type = Platform::Instance().nat6_type_;
    env.use_cppc_count = TrackerConfig::Instance().UseCppcCount;
    // A bound manager lives until the Context goes, after every task.
    if (context_->zqp_inited_ && context_->zqp_manager_) {
      Context* ctx = context_;
      env.zqp_manager = context_->zqp_manager_.get();
      env.zqp_ready = true;
      env.zqp_ready_now = [ctx] { return ctx->zqp_inited_; };
    }
    if (now_ms_) env.now_ms = now_ms_;
    if (draw_0_32767_) env.draw_0_32767 = draw_0_32767_;
    auto owned = std::make_unique<DripPeer>(std::move(env), config_, std::move(info), file_info_, tag_,
                                            config_->protocol_version);
    DripPeer* peer = owned.get();
    peers_[peer] = std::move(owned);
    // A peer waiting for deletion keeps its callbacks (one of them may be
    // running) but is no longer heard.
    peer->onReadyCallback_ = [this, peer] { return peers_.count(peer) != 0 ? OnPeerReady(peer) : 0; };
    peer->onCloseCallback_ = [this, peer](int code, int old) {
      if (peers_.count(peer) != 0) OnPeerClose(peer, code, old);
    };
    peer->onPieceCallback_ = [this, peer](const DripResponse& r) {
      return peers_.count(peer) != 0 ? OnPeerPiece(peer, r) : 0;
    };
    peer->Start();
    prepare_peers_.insert(peer);
    ++peer_counters_[0];
    if (peer_stats_ != nullptr) peer_stats_->AddFate(StatsPeerStats::Fate::kFtp);
    need -= 1;
  }
}

void DripTask::OnPeerClose(DripPeer* peer, int32_t code, int32_t old_status) {
  const int transport = peer->transport_id_;
  const uint64_t flags = ConnectFailureFlags(*peer);
  if (old_status == kPeerConnecting) {
    if (owner_stats_ != nullptr) owner_stats_->AddConnectFailures(flags);
    if (peer_stats_ != nullptr) peer_stats_->AddConnectFailures(flags, false);
  } else if (old_status == kPeerHandshaking) {
    if (owner_stats_ != nullptr) {
      owner_stats_->UpdatePeerConnectCost(peer->connect_cost_, transport, peer->peer_info_.nt);
      owner_stats_->AddConnectCost(peer->connect_cost_, transport);
      owner_stats_->AddConnectResult(true, transport);
      owner_stats_->AddConnectFailures(flags);
    }
    ++peer_counters_[1];
    if (peer_stats_ != nullptr) {
      peer_stats_->AddFate(StatsPeerStats::Fate::kFcp);
      peer_stats_->AddConnectResult(true, transport, static_cast<uint32_t>(peer->connect_cost_), false);
      peer_stats_->AddHandshakeResult(false, transport, 0);
      peer_stats_->AddConnectFailures(flags, false);
    }
    if (owner_stats_ != nullptr) owner_stats_->AddCloseReason(code);
  } else if (owner_stats_ != nullptr) {
    owner_stats_->AddCloseReason(code);
  }
  if ((old_status == kPeerConnecting || old_status == kPeerHandshaking) && peer_stats_ != nullptr) {
    const std::string device = DeviceType(peer->peer_info_.hostname);
    if (config_->didiviv_device_type.count(device) != 0) {
      const bool ok = old_status == kPeerHandshaking && config_->statistics_ready_type == 0;
      peer_stats_->AddDeviceConnectResult(
          device, transport, ok, old_status == kPeerHandshaking ? static_cast<int>(peer->connect_cost_) : 0);
    }
    const int nt = peer->peer_info_.nt;
    if ((transport == kTransportZqp4 && config_->didiviv_device_nat_v4_type.count(nt) != 0) ||
        (transport == kTransportZqp6 && config_->didiviv_device_nat_v6_type.count(nt) != 0)) {
      peer_stats_->AddNatConnectResult(nt, transport, old_status == kPeerHandshaking);
    }
  }
  const auto& dpe = config_->disuse_peer_errors;
  if (std::find(dpe.begin(), dpe.end(), code) != dpe.end()) {
    ZLOG(lm::kError, "%s fault error, put peer into disuse set.", tag_.c_str());
    disuse_peers_.insert(peer->peer_info_.hostname);
  }
  if (config_->reuse_wait_sdk_timeout_peer && code >= 304 && code <= 306) unused_peers_.push_back(peer->peer_info_);
  ReportPeerStatus(peer, ToPeerStatusCode(code));
  if (peer_stats_ != nullptr && (transport == kTransportZqp4 || transport == kTransportZqp6) && code >= -600 &&
      code <= -500) {
    peer_stats_->AddZqpCloseCode(code);
  }
  RemovePeer(peer);
  if (config_->task_verbose_log) {
    ZLOG(lm::kInfo, "%s peer count: formal=%zu, backup=%zu, prepare=%zu, unused=%zu", tag_.c_str(),
         formal_peers_.size(), backup_peers_.size(), prepare_peers_.size(), unused_peers_.size());
  }
  PromoteBackupPeers();
}

void DripTask::SortBackupPeers() {
  for (DripPeer* p : backup_peers_) p->ResetReview();
  backup_order_.clear();
  const int32_t mode = config_->peer_sort_mode;
  if (mode == 1) {
    std::set<DripPeer*> added;
    for (int32_t id : config_->connect_order) {
      for (DripPeer* p : backup_peers_) {
        if (p->transport_id_ == id && added.insert(p).second) backup_order_.push_back(p);
      }
    }
    for (DripPeer* p : backup_peers_) {
      if (added.insert(p).second) backup_order_.push_back(p);
    }
  } else {
    backup_order_.assign(backup_peers_.begin(), backup_peers_.end());
    if (mode == 2) {
      std::stable_sort(backup_order_.begin(), backup_order_.end(),
                       [](DripPeer* a, DripPeer* b) { return RttLess(a->GetRtt(), b->GetRtt()); });
    } else {
      std::stable_sort(backup_order_.begin(), backup_order_.end(),
                       [](DripPeer* a, DripPeer* b) { return RttLess(a->review_.rtt, b->review_.rtt); });
    }
  }
  if (config_->task_verbose_log) {
    for (DripPeer* p : backup_order_) {
      ZLOG(lm::kDebug, "%s backup peer: %s, min rtt: %d, srtt: %d, protocol: %d", tag_.c_str(),
           p->peer_info_.hostname.c_str(), p->GetMinRtt(), p->GetRtt(), p->transport_id_);
    }
  }
}

int32_t DripTask::SelectReservedPeers() {
  formal_start_ = -1;
  const uint32_t reserve = static_cast<uint32_t>(std::max(config_->replenish_piece_backup_peers, 0));
  if (backup_peers_.size() < static_cast<size_t>(ExpectPeerCount()) + reserve) return -1;
  if (config_->task_verbose_log) {
    for (uint32_t i = 0; i < reserve && i < backup_order_.size(); ++i) {
      ZLOG(lm::kInfo, "%s reserved peers min rtt: %d", tag_.c_str(), backup_order_[i]->GetMinRtt());
    }
  }
  formal_start_ = static_cast<int32_t>(reserve);
  return 0;
}

int32_t DripTask::SelectByRttDistance() {
  formal_start_ = -1;
  const size_t w = ExpectPeerCount();
  int best = 0;
  size_t start = 0;
  for (size_t i = 0; w != 0 && i + w <= backup_order_.size(); ++i) {
    const int last = backup_order_[i + w - 1]->review_.rtt;
    if (last <= 0) break;
    const int distance = last - backup_order_[i]->review_.rtt;
    ZLOG(lm::kInfo, "%s rtt distance: %d", tag_.c_str(), distance);
    if (best == 0 || distance < best) {
      best = distance;
      start = i;
    }
  }
  formal_start_ = static_cast<int32_t>(start);
  if (best == 0 || best >= config_->start_peer_mode_distance) {
    if (backup_peers_.size() <
        static_cast<size_t>(std::max(config_->start_peer_mode_count, 0)) + file_info_.PPC) {
      ZLOG(lm::kInfo, "%s formal peers dont satisfy, best start position so far: %d, backup peers size: %zu",
           tag_.c_str(), formal_start_, backup_peers_.size());
      return -1;
    }
    ZLOG(lm::kInfo, "%s cannot wait for more formal peers, best start position so far: %d, rtt distance: %d",
         tag_.c_str(), formal_start_, best);
    return 0;
  }
  ZLOG(lm::kInfo, "%s find best formal peers start position: %d, rtt distance: %d", tag_.c_str(), formal_start_,
       best);
  return 0;
}

void DripTask::PromoteBackupPeers() {
  if (status_ != Status::Request) {
    PreparePeers();
    return;
  }
  if (chunk_requests_.empty()) return;
  const uint32_t expect = ExpectPeerCount();
  if (formal_peers_.size() >= expect) {
    if (config_->task_verbose_log) {
      ZLOG(lm::kInfo, "%s expect formal peers %u, now we have %zu, skip backup.", tag_.c_str(), expect,
           formal_peers_.size());
    }
    return;
  }
  if (backup_peers_.empty()) {
    if (config_->task_verbose_log) {
      ZLOG(lm::kDebug, "%s no backup peers to use, try prepare from unused set (%zu).", tag_.c_str(),
           unused_peers_.size());
    }
    PreparePeers();
    return;
  }
  std::vector<DripPeer*> order(backup_peers_.begin(), backup_peers_.end());
  for (DripPeer* p : order) p->ResetReview();
  std::sort(order.begin(), order.end(), [](DripPeer* a, DripPeer* b) { return a->GetRtt() < b->GetRtt(); });
  for (DripPeer* p : order) {
    if (formal_peers_.size() >= expect) break;
    backup_peers_.erase(p);
    formal_peers_.insert(p);
    ++peer_counters_[2];
    if (peer_stats_ != nullptr) peer_stats_->AddFate(StatsPeerStats::Fate::kFup);
    if (config_->task_verbose_log) {
      ZLOG(lm::kInfo,
           "%s turn '%s' (rtt:%d,rate:%d,state:%d,loss:%.2f) to formal, current backup peers: %zu, formal peers: %zu",
           tag_.c_str(), p->peer_info_.hostname.c_str(), p->review_.rtt, p->review_.rate, p->review_.state,
           static_cast<double>(p->review_.loss), backup_peers_.size(), formal_peers_.size());
    }
    if (SendOutstandingRanges(p) != 0) {
      formal_peers_.erase(p);
      DestroyPeer(p);
    }
  }
  PreparePeers();
}

int32_t DripTask::SendOutstandingRanges(DripPeer* peer) {
  const std::map<uint32_t, uint32_t> ranges = FilterRangesForPeer(GetLackingRanges(), peer);
  for (const auto& r : ranges) {
    if (config_->task_verbose_log) {
      ZLOG(lm::kDebug, "%s previous failed request: %u %u", tag_.c_str(), r.first, r.second);
    }
    const int code = peer->DelayRequest(r.first, r.second, 0, 1);
    if (code != 0) return code;
    total_requested_chunks_ += r.second;
    ++request_range_count_;
  }
  for (auto& e : chunk_requests_) {
    if (e.second.lack_pieces != 0) e.second.lack_pieces -= 1;
  }
  return 0;
}

std::map<uint32_t, uint32_t> DripTask::FilterRangesForPeer(const std::map<uint32_t, uint32_t>& ranges,
                                                           DripPeer* peer) const {
  auto it = peer_chunk_masks_.find(peer->peer_info_.hostname);
  if (it == peer_chunk_masks_.end()) return ranges;
  const Bitmap& mask = it->second;
  std::map<uint32_t, uint32_t> out;
  for (const auto& r : ranges) {
    if (config_->task_verbose_log) {
      ZLOG(lm::kDebug, "%s previous failed request before filter: %u %u", tag_.c_str(), r.first, r.second);
    }
    uint32_t run_start = 0, run_len = 0;
    for (uint32_t c = r.first; c < r.first + r.second; ++c) {
      const size_t bit = c - chunk_request_index_begin_;
      const bool asked = c >= chunk_request_index_begin_ && mask.Test(bit);
      if (!asked) {
        if (run_len == 0) run_start = c;
        ++run_len;
      } else if (run_len != 0) {
        out[run_start] = run_len;
        run_len = 0;
      }
    }
    if (run_len != 0) out[run_start] = run_len;
  }
  return out;
}

void DripTask::RecordWaste(const std::map<uint32_t, uint16_t>& outstanding, const std::string& host) {
  uint64_t pieces = 0;
  for (const auto& e : outstanding) pieces += e.second;
  const uint64_t waste = pieces * file_info_.PieceSize;
  ZLOG(lm::kDebug, "%s peer '%s' record waste(unfinished bytes): %d", tag_.c_str(), host.c_str(),
       static_cast<int>(waste));
  if (owner_stats_ != nullptr && waste != 0) owner_stats_->AddWasteBytes(static_cast<uint32_t>(waste), kOwedSource);
}

void DripTask::ReportPeerStatus(DripPeer* peer, int32_t status_code) {
  if (report_peer_status_ && context_->tracker_manager_) {
    context_->tracker_manager_->AddReportStatus(peer->peer_info_.hostname, peer->received_bytes_, status_code,
                                                peer->GetAverageRate());
  }
  CountPeerFailure(peer_stats_, status_code);
}

void DripTask::DestroyPeer(DripPeer* peer) {
  formal_peers_.erase(peer);
  backup_peers_.erase(peer);
  prepare_peers_.erase(peer);
  slow_peers_.erase(peer);
  backup_order_.erase(std::remove(backup_order_.begin(), backup_order_.end(), peer), backup_order_.end());
  for (auto& e : replenish_peers_) e.second.erase(peer);
  auto it = peers_.find(peer);
  if (it == peers_.end()) return;
  graveyard_.push_back(std::move(it->second));
  peers_.erase(it);
  reaper_.Start(0);
}

void DripTask::ReapPeers() {
  std::vector<std::unique_ptr<DripPeer>> dead;
  dead.swap(graveyard_);
  std::vector<std::unique_ptr<TrackerFCP>> trackers;
  trackers.swap(dead_trackers_);
}

// ---------------------------------------------------------------------------
// Requests and piece intake

int32_t DripTask::Request(uint32_t start, uint32_t count) {
  if (status_ != Status::Ready) {
    ZLOG(lm::kError, "%s status is not 'Ready': %d", tag_.c_str(), static_cast<int>(status_));
    return kReqNotReady;
  }
  if (!chunk_requests_.empty()) {
    ZLOG(lm::kError, "%s previous request not finish yet.", tag_.c_str());
    return kReqUnfinished;
  }
  if (count == 0) {
    ZLOG(lm::kError, "%s request chunk count zero, error", tag_.c_str());
    return kReqBadRange;
  }
  if (static_cast<uint64_t>(start) + count > total_chunks_) {
    ZLOG(lm::kError, "%s chunk index: %u + chunk count: %u > total chunks: %u", tag_.c_str(), start, count,
         total_chunks_);
    return kReqBadRange;
  }
  for (DripPeer* p : formal_peers_) backup_peers_.insert(p);
  formal_peers_.clear();
  ++request_calls_;
  if (config_->enable_dynamic_redundancy) {
    ChooseRedundancy();
  } else {
    GetDefaultRedundancy();
  }
  const uint32_t expected = ExpectPeerCount();
  if (config_->request_lack_peers_error && formal_peers_.size() + backup_peers_.size() < expected) {
    ZLOG(lm::kError, "%s peers not enough, total: %zu < expect: %u", tag_.c_str(),
         formal_peers_.size() + backup_peers_.size(), expected);
    return kReqLackPeers;
  }
  ZLOG(lm::kInfo, "%s request chunk index: %u count: %u", tag_.c_str(), start, count);
  chunk_request_index_begin_ = start;
  chunk_request_index_end_ = start + count;
  chunk_request_count_ = 0;
  chunk_response_count_ = 0;
  unordered_chunks_.clear();
  max_disorder_stats_ = DisorderStats();
  std::fill(time_stats_ + 2, time_stats_ + 6, 0u);
  chunk_requests_.clear();
  next_chunk_index_ = start;
  replenish_peers_.clear();
  peer_chunk_masks_.clear();
  first_try_request_ms_ = 0;

  SortBackupPeers();
  formal_start_ = -1;
  const int32_t spm = config_->start_peer_mode;
  if (spm == 1) {
    SelectByRttDistance();
  } else if (spm == 2) {
    SelectReservedPeers();
  } else if (spm == 3) {
    if (SelectReservedPeers() == 0) {
      const size_t drop = std::min(backup_order_.size(),
                                   static_cast<size_t>(std::max(config_->replenish_piece_backup_peers, 0)));
      backup_order_.erase(backup_order_.begin(), backup_order_.begin() + static_cast<std::ptrdiff_t>(drop));
      SelectByRttDistance();
    }
  }
  const size_t offset = static_cast<size_t>(std::max(formal_start_, 0));
  for (uint32_t i = 0; i < expected && !backup_peers_.empty(); ++i) {
    if (i + offset >= backup_order_.size()) break;
    DripPeer* p = backup_order_[i + offset];
    if (backup_peers_.erase(p) == 0) continue;
    formal_peers_.insert(p);
    ++peer_counters_[2];
    if (peer_stats_ != nullptr) peer_stats_->AddFate(StatsPeerStats::Fate::kFup);
  }
  uint64_t connect_sum = 0, connect_n = 0, hs_sum = 0, hs_n = 0;
  for (DripPeer* p : formal_peers_) {
    if (p->connect_cost_ > 0) {
      connect_sum += p->connect_cost_;
      ++connect_n;
    }
    if (p->handshake_cost_ > 0) {
      hs_sum += p->handshake_cost_;
      ++hs_n;
    }
  }
  time_stats_[4] = connect_n != 0 ? static_cast<uint32_t>(connect_sum / connect_n) : 0;
  time_stats_[5] = hs_n != 0 ? static_cast<uint32_t>(hs_sum / hs_n) : 0;
  const uint64_t avg = context_->GetAverageDripRate(file_info_.PPC);
  const uint64_t per_peer =
      expected != 0 ? avg / expected * static_cast<uint64_t>(std::max(config_->history_rate_percent, 0)) / 100 : 0;
  if (per_peer != 0) {
    ZLOG(lm::kInfo, "%s average drip task rate: %u, expect drip peer rate: %u, rate ratio: %u", tag_.c_str(),
         static_cast<uint32_t>(avg), static_cast<uint32_t>(per_peer), config_->history_rate_percent);
  } else {
    ZLOG(lm::kInfo, "%s global drip task rate: %u, peer rate is 0.", tag_.c_str(), static_cast<uint32_t>(avg));
  }
  status_ = Status::Request;
  if (config_->enable_paral_decode && context_->raptor_ready_ && context_->raptor_decoder_) {
    context_->raptor_decoder_->SetTask(static_cast<int32_t>(task_number_), this);
    context_->raptor_decoder_->SetFileInfo(static_cast<int32_t>(task_number_), file_info_);
    pool_bound_ = true;
  }
  request_start_ms_ = rate_sample_ms_ = Now();
  chunk_receive_timer_.Start(static_cast<uint64_t>(std::max(config_->chunk_receive_timeout, 0)));
  request_timer_.Start(0, chunk_request_interval_);
  if (config_->chunk_replenish_piece_timeout != 0) {
    replenish_timer_.Start(0, static_cast<uint64_t>(std::max(config_->chunk_replenish_piece_interval, 1)));
  }
  const uint64_t rui = static_cast<uint64_t>(std::max(config_->rate_update_interval, 1));
  rate_timer_.Start(rui, rui);
  total_requested_chunks_ = 0;
  request_range_count_ = 0;
  recv_bytes_since_sample_ = 0;
  sent_bytes_since_sample_ = 0;
  recv_rate_window_.clear();
  send_rate_window_.clear();
  fired_in_request_ = false;
  return 0;
}

uint32_t DripTask::CalcRequestChunkCount() {
  const DripConfig& c = *config_;
  const bool classes = c.dynamics_para_mode && speed_class_ >= 0;
  const size_t cls = static_cast<size_t>(std::max(speed_class_, 0));
  uint32_t lo = static_cast<uint32_t>(c.request_low_count);
  uint32_t hi = static_cast<uint32_t>(c.request_high_count);
  if (classes && cls < c.request_low_count_classes.size() && cls < c.request_high_count_classes.size()) {
    lo = static_cast<uint32_t>(c.request_low_count_classes[cls]);
    hi = static_cast<uint32_t>(c.request_high_count_classes[cls]);
  }
  const uint32_t n = Clamp(static_cast<uint32_t>(c.request_init_count), lo, hi);
  if (c.unordered_percent != 0) {
    const double allowed = static_cast<double>(n) * c.unordered_percent / 100.0;
    if (static_cast<double>(max_disorder_stats_.max_unordered_distance) > allowed) {
      if (c.task_verbose_log) {
        ZLOG(lm::kInfo, "%s unordered chunk count: %u > calculated chunk count: %u * %u%%, skip new request.",
             tag_.c_str(), max_disorder_stats_.max_unordered_distance, n, c.unordered_percent);
      }
      return 0;
    }
  }
  double a = 0;
  if (c.request_use_peer_rtt) {
    uint64_t sum = 0, k = 0;
    for (DripPeer* p : formal_peers_) {
      if (p->GetMinRtt() > 0) {
        sum += static_cast<uint64_t>(p->GetMinRtt());
        ++k;
      }
    }
    if (k != 0) a = static_cast<double>(sum) / static_cast<double>(k);
  }
  if (a == 0) a = chunk_request_interval_;
  const double r = a / chunk_request_interval_ + 1.0;
  double flo = c.inflight_low_ratio, fhi = c.inflight_high_ratio;
  if (classes && cls < c.inflight_low_ratio_classes.size() && cls < c.inflight_high_ratio_classes.size()) {
    flo = c.inflight_low_ratio_classes[cls];
    fhi = c.inflight_high_ratio_classes[cls];
  }
  const double f = ClampD(r, flo, fhi);
  const uint32_t limit = static_cast<uint32_t>(n * f);
  const uint32_t by_count = chunk_request_count_ - chunk_response_count_;
  const uint32_t per_chunk = std::max<uint32_t>(1, ExpectPeerCount());
  const uint32_t by_pieces = GetInflightPieces() / per_chunk + 1;
  uint32_t inflight = 0;
  switch (c.inflight_count_mode) {
    case 0: inflight = by_count; break;
    case 1: inflight = by_pieces; break;
    case 2: inflight = std::min(by_count, by_pieces); break;
    case 3: inflight = std::max(by_count, by_pieces); break;
    default: return n;
  }
  if (inflight > limit) {
    if (c.task_verbose_log) {
      ZLOG(lm::kInfo, "%s inflight count: %u > limit: %u (%u * %.2f), skip new request.", tag_.c_str(), inflight,
           limit, n, f);
    }
    return 0;
  }
  return n;
}

void DripTask::TryRequest() {
  const uint32_t span = chunk_request_index_end_ - chunk_request_index_begin_;
  if (chunk_request_count_ >= span) {
    ZLOG(lm::kInfo, "%s TryRequest, chunk_request_count_:%u, chunk_request_index_end_:%u, chunk_request_index_begin_:%u",
         tag_.c_str(), chunk_request_count_, chunk_request_index_end_, chunk_request_index_begin_);
    request_timer_.Stop();
    return;
  }
  RefreshFormalReviews();
  const uint32_t n = CalcRequestChunkCount();
  if (n == 0) return;
  const uint32_t next = chunk_request_index_begin_ + chunk_request_count_;
  const uint32_t remaining = chunk_request_index_end_ - next;
  uint32_t count = std::min(n, remaining);
  const uint32_t expand = static_cast<uint32_t>(std::max(config_->request_expand_end_limit, 0));
  if (count < remaining && expand != 0 && remaining - count <= expand) {
    count = remaining;
    ZLOG(lm::kInfo,
         "%s after this request send, all request will left %u chunks unsent, so expand request chunk count to end",
         tag_.c_str(), remaining - n);
  }
  ZLOG(lm::kInfo, "%s send count: %u, receive count: %u, inflight count: %u, send new request: (%u, %u), mode: %u",
       tag_.c_str(), chunk_request_count_, chunk_response_count_, chunk_request_count_ - chunk_response_count_, next,
       count, config_->peer_request_mode);
  const uint32_t expected = ExpectPeerCount();
  const uint32_t formal = static_cast<uint32_t>(formal_peers_.size());
  const int32_t lack = formal >= expected ? 0 : static_cast<int32_t>(expected - formal);
  const uint64_t now = Now();
  for (uint32_t c = next; c < next + count; ++c) {
    ChunkRequest& r = chunk_requests_[c];
    r.chunk_index = c;
    r.lack_pieces = lack;
    r.wait_since_ms = now;
    r.task_number = task_number_;
  }
  std::vector<DripPeer*> list(formal_peers_.begin(), formal_peers_.end());
  switch (config_->peer_request_mode) {
    case 1:
      // The generator's range is 0..32767 whatever RAND_MAX is, so j stays
      // inside the list.
      for (size_t i = 0; i + 1 < list.size(); ++i) {
        const uint32_t draw = draw_0_32767_() & 0x7fff;
        const size_t j = i + draw / (32767 / (list.size() - i) + 1);
        std::swap(list[i], list[j]);
      }
      break;
    case 2:
      std::stable_sort(list.begin(), list.end(),
                       [](DripPeer* a, DripPeer* b) { return a->review_.queued_pieces > b->review_.queued_pieces; });
      break;
    case 3:
      std::stable_sort(list.begin(), list.end(),
                       [](DripPeer* a, DripPeer* b) { return a->review_.rate < b->review_.rate; });
      break;
    case 4:
      std::stable_sort(list.begin(), list.end(),
                       [](DripPeer* a, DripPeer* b) { return a->review_.loss > b->review_.loss; });
      break;
    case 5:
      std::stable_sort(list.begin(), list.end(),
                       [](DripPeer* a, DripPeer* b) { return a->review_.rtt < b->review_.rtt; });
      break;
    default:
      break;
  }
  const uint32_t g_count = peer_request_group_;
  for (uint32_t g = 0; g < g_count; ++g) {
    uint32_t k = 0;
    for (size_t pos = g; pos < list.size(); pos += g_count, ++k) {
      (void)list[pos]->DelayRequest(next, count, k * peer_request_interval_, 1);
      total_requested_chunks_ += count;
      ++request_range_count_;
    }
  }
  chunk_request_count_ += count;
  if (first_try_request_ms_ == 0) first_try_request_ms_ = now;
}

void DripTask::AddPieceWaste(uint32_t bytes) {
  if (owner_stats_ != nullptr) owner_stats_->AddWasteBytes(bytes, kPeerSource);
}

int32_t DripTask::OnPeerPiece(DripPeer* peer, const DripResponse& piece) {
  if (time_stats_[2] == 0) time_stats_[2] = static_cast<uint32_t>(Now() - request_start_ms_);
  recv_bytes_since_sample_ += piece.PieceSize;
  if (owner_stats_ != nullptr) {
    owner_stats_->AddDownloadBytes(piece.PieceSize, kPeerSource, peer->transport_id_);
    const uint32_t cost = peer->GetFirstPieceCost();
    if (cost != 0) owner_stats_->AddDelaySample(10ull * cost);
  }
  try {
    return TakePiece(peer, piece);
  } catch (const std::exception& e) {
    ZLOG(lm::kDebug, "%s catch exception: %s", tag_.c_str(), e.what());
    DisableProxyLater(context_);
    return -1;
  }
}

int32_t DripTask::TakePiece(DripPeer* peer, const DripResponse& piece) {
  const std::string& name = peer->peer_info_.hostname;
  if (status_ != Status::Request) {
    if (config_->task_verbose_log) {
      ZLOG(lm::kInfo, "%s receive piece for chunk %u from '%s', but status is not 'Request', record waste bytes.",
           tag_.c_str(), piece.ChunkIndex, name.c_str());
    }
    AddPieceWaste(piece.PieceSize);
    return 0;
  }
  auto it = chunk_requests_.find(piece.ChunkIndex);
  if (it == chunk_requests_.end()) {
    if (config_->task_verbose_log) {
      ZLOG(lm::kInfo, "%s receive piece for chunk %u from '%s', but no request found, record waste bytes.",
           tag_.c_str(), piece.ChunkIndex, name.c_str());
    }
    AddPieceWaste(piece.PieceSize);
    return 0;
  }
  ChunkRequest& r = it->second;
  const uint32_t ppc = file_info_.PPC;
  if (!r.decoder) {
    r.decoder = std::make_shared<raptorq::Decoder>(static_cast<int>(ppc),
                                                   static_cast<size_t>(ppc) * file_info_.PieceSize);
    r.chunk_hash = piece.ChunkHash;
    r.first_piece_peer = name;
  } else if (piece.ChunkHash != r.chunk_hash) {
    ZLOG(lm::kError, "%s invalid chunk piece from '%s', index: %u, esid: %u, expect hash: %u, got %u", tag_.c_str(),
         name.c_str(), piece.ChunkIndex, piece.PieceEsid, r.chunk_hash, piece.ChunkHash);
    r.invalid_pieces += 1;
    if (r.received_pieces < r.invalid_pieces) {
      ZLOG(lm::kError, "%s invalid first chunk piece from '%s', index: %u", tag_.c_str(), r.first_piece_peer.c_str(),
           piece.ChunkIndex);
      (void)RaiseError(kErrInvalidFirstPiece);
      return -1;
    }
    const uint32_t chunk = piece.ChunkIndex;
    RemovePeer(peer);
    PromoteBackupPeers();
    ReplenishPiece(chunk);
    return -1;
  }
  r.received_pieces += 1;
  if (onTagBodyCallback_ && (peer->transport_id_ % 2) == 1) r.v4_pieces += 1;
  if (r.received_pieces > ppc) {
    ZLOG(lm::kWarn, "%s chunk index: %u, received pieces: %u > ppc: %u, record waste bytes.", tag_.c_str(),
         piece.ChunkIndex, r.received_pieces, ppc);
    AddPieceWaste(piece.PieceSize);
  }
  r.decoder->AddSymbol(static_cast<int32_t>(piece.PieceEsid), piece.PieceData, piece.PieceSize);
  if (config_->enable_paral_decode && context_->raptor_ready_ && context_->raptor_decoder_) {
    if (r.received_pieces >= ppc) paral_decode_timer_.Start(0);
  } else if (config_->use_async_decoding) {
    if (r.received_pieces >= ppc) decode_timer_.Start(0);
  } else {
    return InlineDecode(r);
  }
  return 0;
}

void DripTask::RemovePeer(DripPeer* peer) {
  if (formal_peers_.count(peer) != 0) ReplenishFiredPeerChunks(peer);
  DestroyPeer(peer);
}

void DripTask::OnReceiveChunkTimeout() {
  ZLOG(lm::kWarn, "%s receive chunk timeout (%u ms), formal peers: %zu.", tag_.c_str(),
       config_->chunk_receive_timeout, formal_peers_.size());
  for (DripPeer* p : formal_peers_) {
    if (!p->outstanding_chunks_.empty()) {
      ZLOG(lm::kInfo, "%s peer '%s' unfinished request count: %zu", tag_.c_str(), p->peer_info_.hostname.c_str(),
           p->outstanding_chunks_.size());
    }
  }
  (void)RaiseError(kErrNoChunk);
}

// ---------------------------------------------------------------------------
// Decoding, verification and delivery

void DripTask::OnParalDecode() {
  RaptorDecoder::ChunkMap jobs;
  for (auto& e : chunk_requests_) {
    ChunkRequest& r = e.second;
    if (r.received_pieces >= file_info_.PPC && !r.decoded && !r.decoding && r.received_pieces != r.decoded_at_pieces) {
      r.decoded_at_pieces = r.received_pieces;
      r.decoding = true;
      jobs[e.first] = r;
      ZLOG(lm::kDebug, "%s OnParalDecode, about to decode chunk index:%u", tag_.c_str(), e.first);
    }
  }
  const size_t threshold = static_cast<size_t>(std::max(config_->paral_decode_nums, 0));
  // A pool that refuses the jobs (stopped meanwhile) would leave the chunks
  // marked as decoding for good: they are decoded here instead.
  if (jobs.size() > threshold && context_->raptor_decoder_ &&
      context_->raptor_decoder_->PostDecodeTask(static_cast<int32_t>(task_number_), jobs)) {
    return;
  }
  ZLOG(lm::kDebug, "%s OnParalDecode, chunks cnt:%zu <= paral_decode_threshold:%u, decode in sequential",
       tag_.c_str(), jobs.size(), config_->paral_decode_nums);
  for (auto& e : jobs) e.second.decoded = e.second.decoder->Decode() == 0;
  std::weak_ptr<bool> alive = alive_;
  for (auto& e : jobs) {
    if (e.second.decoded) {
      OnDecodeSuccess(e.second);
    } else {
      OnDecodeFailure(e.second);
    }
    if (alive.expired()) return;
  }
}

void DripTask::DecodeSequential() {
  std::vector<uint32_t> indices;
  for (auto& e : chunk_requests_) {
    if (e.second.received_pieces >= file_info_.PPC) indices.push_back(e.first);
  }
  ZLOG(lm::kDebug, "%s BEGIN decoding %zu chunks", tag_.c_str(), indices.size());
  for (uint32_t i : indices) {
    ChunkRequest& r = chunk_requests_[i];
    r.decoded = r.decoder && r.decoder->Decode() == 0;
  }
  ZLOG(lm::kDebug, "%s   END decoding %zu chunks in sequential", tag_.c_str(), indices.size());
  for (uint32_t i : indices) {
    auto it = chunk_requests_.find(i);
    if (it == chunk_requests_.end()) continue;
    // A copy: completion removes the record.
    ChunkRequest job = it->second;
    const int32_t r = job.decoded ? OnDecodeSuccess(job) : OnDecodeFailure(job);
    if (r < 0) return;
  }
}

int32_t DripTask::AskOneMorePiece(uint32_t chunk) {
  if (replenish_piece_mode_) {
    ReplenishPieces({{chunk, 1}});
  } else {
    ReplenishPiece(chunk);
  }
  return 0;
}

int32_t DripTask::InlineDecode(ChunkRequest& record) {
  const uint32_t ppc = file_info_.PPC;
  const int32_t r = record.decoder->Decode();
  if (r == 0) {
    ChunkRequest job = record;  // completion removes the record
    return CompleteChunk(job, false);
  }
  const uint32_t limit = static_cast<uint32_t>(std::max(config_->chunk_decode_fail_limit, 0));
  if (limit != 0 && record.received_pieces >= ppc + limit) {
    ZLOG(lm::kError, "%s chunk index:%u, received pieces: %u >= ppc: %u + limit: %u, decode fail.", tag_.c_str(),
         record.chunk_index, record.received_pieces, ppc, limit);
    (void)RaiseError(kErrDecodeFailLimit);
    return -1;
  }
  if (record.received_pieces >= ppc) {
    ZLOG(lm::kWarn, "%s chunk index: %u, hash: %10u, received pieces: %u, need more: %u", tag_.c_str(),
         record.chunk_index, record.chunk_hash, record.received_pieces, static_cast<uint32_t>(r));
    return AskOneMorePiece(record.chunk_index);
  }
  return 0;
}

int32_t DripTask::OnDecodeSuccess(ChunkRequest& job) {
  const bool detached = config_->enable_detach_chunk_xxh32_get_symbol && job.data_hash != 0;
  return CompleteChunk(job, detached);
}

int32_t DripTask::CompleteChunk(ChunkRequest& job, bool use_detached) {
  const uint32_t ppc = file_info_.PPC;
  const uint32_t piece = file_info_.PieceSize;
  std::string data;
  if (use_detached) {
    data = std::move(job.chunk_data);
  } else {
    data.assign(static_cast<size_t>(ppc) * piece, '\0');
    for (uint32_t i = 0; i < ppc && job.decoder; ++i) {
      job.decoder->GetSymbol(static_cast<int>(i), reinterpret_cast<uint8_t*>(&data[static_cast<size_t>(i) * piece]),
                             piece);
    }
  }
  if (job.chunk_index + 1 == total_chunks_) {
    const uint32_t chunk_size = file_info_.GetChunkSize();
    if (data.size() > last_chunk_size_) data.resize(last_chunk_size_);
    if (last_chunk_size_ < chunk_size) {
      ZLOG(lm::kWarn, "%s chunk index: %u, last chunk size: %u < chunk size: %u, record waste bytes %u.",
           tag_.c_str(), job.chunk_index, last_chunk_size_, chunk_size, chunk_size - last_chunk_size_);
      AddPieceWaste(chunk_size - last_chunk_size_);
    }
  }
  if (config_->enable_verify_chunk_data) {
    const uint32_t h = use_detached ? job.data_hash : XXH32(data.data(), data.size(), 0);
    if (h != job.chunk_hash) {
      ZLOG(lm::kError, "%s chunk %u hash check failed, expect:%u got:%u", tag_.c_str(), job.chunk_index,
           job.chunk_hash, h);
      (void)RaiseError(kErrHashCheckFailed);
      return -1;
    }
    if (config_->task_verbose_log) ZLOG(lm::kDebug, "%s chunk index:%u is verified", tag_.c_str(), job.chunk_index);
  }
  if (job.received_pieces > ppc) {
    ZLOG(lm::kDebug, "%s chunk %u used %u pieces to decode. (ppc=%u)", tag_.c_str(), job.chunk_index,
         job.received_pieces, ppc);
  }
  if (job.received_pieces > ppc + redundancy_) {
    ++decode_counts_[1];
    ZLOG(lm::kDebug, "%s chunk %u, use %u pieces to decode success, bigger than normal redundancy piece",
         tag_.c_str(), job.chunk_index, job.received_pieces);
  } else {
    ++decode_counts_[0];
  }
  replenish_peers_.erase(job.chunk_index);
  ++chunk_response_count_;
  const uint32_t index = job.chunk_index;
  const int32_t tag =
      onTagBodyCallback_ && job.received_pieces != 0 ? static_cast<int32_t>(job.v4_pieces * 100 / job.received_pieces)
                                                     : -1;
  chunk_requests_.erase(index);
  return OnChunk(index, data, tag);
}

int32_t DripTask::OnDecodeFailure(ChunkRequest& job) {
  const uint32_t ppc = file_info_.PPC;
  const uint32_t limit = static_cast<uint32_t>(std::max(config_->chunk_decode_fail_limit, 0));
  if (limit != 0 && job.received_pieces >= ppc + limit) {
    ZLOG(lm::kError, "%s chunk index:%u, received pieces: %u >= ppc: %u + limit: %u, decode fail.", tag_.c_str(),
         job.chunk_index, job.received_pieces, ppc, limit);
    (void)RaiseError(kErrDecodeFailLimit);
    return -1;
  }
  auto it = chunk_requests_.find(job.chunk_index);
  if (it == chunk_requests_.end()) {
    ZLOG(lm::kInfo, "%s OnDecodeFailure, can't find chunk index:%u in chunk_requests_", tag_.c_str(),
         job.chunk_index);
    return -1;
  }
  it->second.decoding = false;
  if (job.received_pieces < ppc) return 0;
  // Pieces that came in while a worker decoded were added to the decoder but
  // started no decode of their own: try them before asking for more, since
  // the one more piece asked for may never come when no peer is left to ask.
  if (it->second.received_pieces > job.received_pieces) {
    paral_decode_timer_.Start(0);
    return 0;
  }
  ZLOG(lm::kWarn, "%s chunk index: %u, hash: %10u, received pieces: %u, need more: %u", tag_.c_str(),
       job.chunk_index, job.chunk_hash, job.received_pieces, 0u);
  return AskOneMorePiece(job.chunk_index);
}

int32_t DripTask::OnChunk(uint32_t index, std::string& data, int32_t tag) {
  if (time_stats_[3] == 0) time_stats_[3] = static_cast<uint32_t>(Now() - request_start_ms_);
  if (!chunk_requests_.empty()) {
    chunk_receive_timer_.Start(static_cast<uint64_t>(std::max(config_->chunk_receive_timeout, 0)));
  } else {
    chunk_receive_timer_.Stop();
  }
  std::weak_ptr<bool> alive = alive_;
  // May delete this.
  auto deliver = [&](uint32_t i, std::string& d, int32_t t) -> bool {
    sent_bytes_since_sample_ += d.size();
    int r = 0;
    if (t != -1 && onTagBodyCallback_) {
      TagBodyCallback cb = onTagBodyCallback_;
      r = cb(i, d, t);
    } else if (onBodyCallback_) {
      BodyCallback cb = onBodyCallback_;
      r = cb(i, d);
    }
    return r == 0 && !alive.expired();
  };
  if (ordered_delivery_) {
    if (index != next_chunk_index_) {
      if (config_->task_verbose_log) ZLOG(lm::kWarn, "%s cache unordered chunk: %u", tag_.c_str(), index);
      unordered_chunks_[index] = {std::move(data), tag};
      UpdateDisorderMaxima();
      return 0;
    }
    if (config_->task_verbose_log) ZLOG(lm::kInfo, "%s return ordered chunk: %u", tag_.c_str(), index);
    ++next_chunk_index_;
    if (!deliver(index, data, tag)) return -1;
    while (!unordered_chunks_.empty() && unordered_chunks_.begin()->first == next_chunk_index_) {
      if (config_->task_verbose_log) {
        ZLOG(lm::kInfo, "%s return cached unordered chunk: %u", tag_.c_str(), next_chunk_index_);
      }
      ++next_chunk_index_;
      auto node = unordered_chunks_.extract(unordered_chunks_.begin());
      if (!deliver(node.key(), node.mapped().first, node.mapped().second)) return -1;
    }
  } else {
    if (index == next_chunk_index_) {
      ++next_chunk_index_;
      while (!unordered_chunks_.empty() && unordered_chunks_.begin()->first == next_chunk_index_) {
        ++next_chunk_index_;
        unordered_chunks_.erase(unordered_chunks_.begin());
      }
    } else {
      unordered_chunks_[index] = {std::string(), tag};
      UpdateDisorderMaxima();
    }
    if (config_->task_verbose_log) ZLOG(lm::kInfo, "%s return chunk: %u", tag_.c_str(), index);
    if (!deliver(index, data, tag)) return -1;
  }
  if (!chunk_requests_.empty()) return 0;
  ZLOG(lm::kInfo,
       "%s OnChunk, chunk_response_count_:%u, chunk_request_count_:%u, chunk_request_index_end_:%u, chunk_request_index_begin_:%u, chunk count:%d",
       tag_.c_str(), chunk_response_count_, chunk_request_count_, chunk_request_index_end_,
       chunk_request_index_begin_, static_cast<int>(chunk_request_index_end_ - chunk_request_index_begin_));
  if (chunk_response_count_ < chunk_request_index_end_ - chunk_request_index_begin_) {
    ZLOG(lm::kWarn, "%s chunk requests is empty, try start another request.", tag_.c_str());
    request_timer_.Start(0, chunk_request_interval_);
  } else {
    ZLOG(lm::kInfo, "%s call OnEmpty()", tag_.c_str());
    empty_timer_.Start(0);
  }
  return 0;
}

void DripTask::OnEmpty() {
  ZLOG(lm::kInfo, "%s chunk requests is empty, reset status to 'Ready'", tag_.c_str());
  status_ = Status::Ready;
  OnRateTimer();
  rate_timer_.Stop();
  ready_timeout_timer_.Stop();
  request_timer_.Stop();
  chunk_receive_timer_.Stop();
  replenish_timer_.Stop();
  formal_start_ = -1;
  const uint64_t rate = GetRecvSpeed();
  ZLOG(lm::kInfo, "%s set drip task rate: %llu", tag_.c_str(), static_cast<unsigned long long>(rate));
  context_->AddDripRate(file_info_.PPC, static_cast<uint32_t>(rate),
                        static_cast<uint32_t>(std::max(config_->history_rate_samples, 0)));
  drip_recv_rate_ = rate;
  DoneCallback cb = onDoneCallback_;
  if (cb) cb();
}

// ---------------------------------------------------------------------------
// Replenishment

DripPeer* DripTask::PickReplenishPeer(uint32_t chunk, bool log) {
  const PeerSet& used = replenish_peers_[chunk];
  DripPeer* best = nullptr;
  for (DripPeer* p : backup_peers_) {
    if (used.count(p) != 0) {
      if (log) {
        ZLOG(lm::kDebug, "%s %s has been used to replenish %u, skip it.", tag_.c_str(),
             p->peer_info_.hostname.c_str(), chunk);
      }
      continue;
    }
    if (best == nullptr || p->GetMinRtt() < best->GetMinRtt()) best = p;
  }
  return best;
}

void DripTask::MarkAsked(DripPeer* peer, uint32_t start, uint32_t count) {
  const uint32_t span = chunk_request_index_end_ - chunk_request_index_begin_;
  if (span == 0 || start < chunk_request_index_begin_) return;
  Bitmap& mask = peer_chunk_masks_[peer->peer_info_.hostname];
  if (mask.size() != span) mask.Init(span);
  const size_t from = start - chunk_request_index_begin_;
  mask.SetRange(from, std::min<size_t>(from + count, span));
}

void DripTask::ReplenishPiece(uint32_t chunk) {
  DripPeer* p = PickReplenishPeer(chunk, true);
  if (p == nullptr) return;
  ZLOG(lm::kInfo, "%s use '%s' to replenish piece for chunk: %u", tag_.c_str(), p->peer_info_.hostname.c_str(), chunk);
  if (p->Request(chunk, 1, 1) != 0) {
    DestroyPeer(p);
    return;
  }
  replenish_peers_[chunk].insert(p);
  MarkAsked(p, chunk, 1);
}

void DripTask::ReplenishPieces(const std::map<uint32_t, uint32_t>& wants) {
  std::map<DripPeer*, std::vector<uint32_t>> plan;
  std::vector<DripPeer*> plan_order;
  for (const auto& w : wants) {
    for (uint32_t n = 0; n < w.second; ++n) {
      DripPeer* p = PickReplenishPeer(w.first, config_->task_verbose_log);
      if (p == nullptr) break;
      if (config_->task_verbose_log) {
        ZLOG(lm::kInfo, "%s use '%s' to replenish piece for chunk: %u", tag_.c_str(), p->peer_info_.hostname.c_str(),
             w.first);
      }
      if (plan.count(p) == 0) plan_order.push_back(p);
      plan[p].push_back(w.first);
      replenish_peers_[w.first].insert(p);
    }
  }
  for (DripPeer* p : plan_order) {
    const std::vector<uint32_t>& chunks = plan[p];
    std::map<uint32_t, uint32_t> runs;
    uint32_t start = chunks[0], len = 1;
    for (size_t i = 1; i < chunks.size(); ++i) {
      if (chunks[i] == chunks[i - 1] + 1) {
        ++len;
      } else {
        runs[start] = len;
        start = chunks[i];
        len = 1;
      }
    }
    runs[start] = len;
    for (const auto& run : runs) {
      if (p->Request(run.first, run.second, 1) != 0) {
        disuse_peers_.insert(p->peer_info_.hostname);
        DestroyPeer(p);
        break;
      }
      MarkAsked(p, run.first, run.second);
    }
  }
}

void DripTask::ReplenishFiredPeerChunks(DripPeer* peer) {
  if (peer->outstanding_chunks_.empty()) return;
  RecordWaste(peer->outstanding_chunks_, peer->peer_info_.hostname);
  std::string listed;
  for (const auto& e : peer->outstanding_chunks_) {
    auto it = chunk_requests_.find(e.first);
    if (it == chunk_requests_.end()) continue;
    it->second.lack_pieces += e.second;
    if (!listed.empty()) listed += ",";
    listed += std::to_string(e.first) + ":" + std::to_string(e.second);
  }
  peer->outstanding_chunks_.clear();
  ZLOG(lm::kDebug, "%s need replenished chunks after peer '%s' fired: %s", tag_.c_str(),
       peer->peer_info_.hostname.c_str(), listed.c_str());
}

std::map<uint32_t, uint32_t> DripTask::GetLackingRanges() const {
  std::map<uint32_t, uint32_t> runs;
  uint32_t start = 0, len = 0;
  for (const auto& e : chunk_requests_) {
    if (e.second.lack_pieces == 0) continue;
    if (len != 0 && e.first == start + len) {
      ++len;
      continue;
    }
    if (len != 0) runs[start] = len;
    start = e.first;
    len = 1;
  }
  if (len != 0) runs[start] = len;
  return runs;
}

void DripTask::OnReplenishTimer() {
  const DripConfig& c = *config_;
  const uint64_t now = Now();
  const uint32_t ppc = file_info_.PPC;
  std::vector<std::pair<uint32_t, uint32_t>> due;  // chunk, pieces
  if (c.chunk_replenish_timeout_mode == 0) {
    uint64_t sum = 0, n = 0;
    for (DripPeer* p : formal_peers_) {
      if (p->GetRtt() > 0) {
        sum += static_cast<uint64_t>(p->GetRtt());
        ++n;
      }
    }
    const uint32_t srtt = n != 0 ? static_cast<uint32_t>(sum / n) : 0;
    if (!replenish_piece_mode_) ZLOG(lm::kDebug, "%s formal peer avg srtt: %u", tag_.c_str(), srtt);
    if (c.chunk_replenish_piece_rtt_percent != 0 && srtt != 0) {
      replenish_timeout_ =
          srtt * static_cast<uint32_t>(c.chunk_replenish_piece_rtt_percent) / 100 + chunk_request_interval_;
    }
    for (auto& e : chunk_requests_) {
      const ChunkRequest& r = e.second;
      if (r.wait_since_ms > now) continue;
      const uint64_t waited = now - r.wait_since_ms;
      const bool late = replenish_piece_mode_ ? waited > replenish_timeout_ : waited >= replenish_timeout_;
      if (!late) continue;
      const uint32_t pieces =
          r.received_pieces < ppc
              ? std::min(static_cast<uint32_t>(std::max(c.chunk_replenish_piece_count, 0)), ppc - r.received_pieces)
              : 1;
      ZLOG(lm::kInfo, "%s wait chunk index: %u for a long time: %u, replenish piece timeout: %u, piece count: %d",
           tag_.c_str(), e.first, static_cast<uint32_t>(waited), replenish_timeout_, static_cast<int>(pieces));
      due.emplace_back(e.first, pieces);
    }
  } else if (c.chunk_replenish_timeout_mode == 1) {
    const uint64_t rate = context_->GetAverageDripRate(ppc);
    const uint64_t t = rate != 0 ? static_cast<uint64_t>(file_info_.PieceSize) * ppc * 1000 / rate
                                 : static_cast<uint64_t>(std::max(c.chunk_replenish_piece_timeout, 0));
    for (auto& e : chunk_requests_) {
      const ChunkRequest& r = e.second;
      const uint64_t max_cost = t * (e.first - chunk_request_index_begin_ + 1);
      if (now < first_try_request_ms_ + max_cost || r.wait_since_ms > now) continue;
      if (now - r.wait_since_ms < static_cast<uint64_t>(std::max(c.chunk_replenish_least_timeout, 0))) continue;
      const uint32_t pieces =
          r.received_pieces < ppc
              ? std::min(static_cast<uint32_t>(std::max(c.chunk_replenish_piece_count, 0)), ppc - r.received_pieces)
              : 1;
      ZLOG(lm::kInfo,
           "%s wait chunk index: %u for a long time: %u, single chunk timeout: %u, max chunk cost: %llu, piece count: %d",
           tag_.c_str(), e.first, static_cast<uint32_t>(now - r.wait_since_ms), static_cast<uint32_t>(t),
           static_cast<unsigned long long>(max_cost), static_cast<int>(pieces));
      due.emplace_back(e.first, pieces);
    }
  } else {
    return;
  }
  std::map<uint32_t, uint32_t> batch;
  for (const auto& d : due) {
    auto it = chunk_requests_.find(d.first);
    if (it == chunk_requests_.end()) continue;
    it->second.wait_since_ms = now;
    if (replenish_piece_mode_) {
      batch[d.first] = d.second;
    } else {
      for (uint32_t i = 0; i < d.second; ++i) ReplenishPiece(d.first);
    }
  }
  if (replenish_piece_mode_ && !batch.empty()) ReplenishPieces(batch);
}

// ---------------------------------------------------------------------------
// Speed review and statistics

uint64_t DripTask::GetRecvSpeed() {
  uint64_t mean = 0, dev = 0;
  GetWindowStats(recv_rate_window_, &mean, &dev);
  return mean;
}

uint64_t DripTask::GetSendSpeed() {
  uint64_t mean = 0, dev = 0;
  GetWindowStats(send_rate_window_, &mean, &dev);
  return mean;
}

void DripTask::FlushSlowPeers() {
  PeerSet slow;
  slow.swap(slow_peers_);
  for (DripPeer* p : slow) {
    history_slow_peers_[p->peer_info_.hostname] = p->highest_chunk_;
    DestroyPeer(p);
  }
}

void DripTask::OnRateTimer() {
  FlushSlowPeers();
  if (request_start_ms_ == 0) return;
  const uint64_t now = Now();
  if (now <= rate_sample_ms_) return;
  const uint64_t elapsed = now - rate_sample_ms_;
  rate_sample_ms_ = now;
  const uint64_t recv = recv_bytes_since_sample_ * 1000 / elapsed;
  const uint64_t sent = sent_bytes_since_sample_ * 1000 / elapsed;
  recv_bytes_since_sample_ = 0;
  sent_bytes_since_sample_ = 0;
  AddRateSample(recv_rate_window_, recv);
  AddRateSample(send_rate_window_, sent);
  const DripConfig& c = *config_;
  const size_t need = static_cast<size_t>(std::max(std::min(c.rate_max_samples, c.speed_sample_count), 0));
  if (c.dynamics_para_mode && recv_rate_window_.size() >= need && !c.dynamics_speed_threshold.empty()) {
    const uint64_t rate = GetRecvSpeed();
    const auto& th = c.dynamics_speed_threshold;
    int32_t cls = static_cast<int32_t>(th.size()) - 1;
    for (size_t i = 0; i < th.size(); ++i) {
      if (static_cast<int64_t>(rate) <= th[i]) {
        cls = static_cast<int32_t>(i);
        break;
      }
    }
    speed_class_ = cls;
    ZLOG(lm::kDebug, "%s avg recv rate: %llu, speed class: %d", tag_.c_str(), static_cast<unsigned long long>(rate),
         speed_class_);
  }
  if (c.reuse_slow_peers) {
    for (auto it = history_slow_peers_.begin(); it != history_slow_peers_.end();) {
      it = it->second < next_chunk_index_ ? history_slow_peers_.erase(it) : std::next(it);
    }
  }
  if (status_ == Status::Request && !formal_peers_.empty() &&
      backup_peers_.size() > static_cast<size_t>(std::max(c.replenish_piece_backup_peers, 0))) {
    ReviewSlowPeers();
  }
}

void DripTask::ReviewSlowPeers() {
  const DripConfig& c = *config_;
  const uint64_t immune = static_cast<uint64_t>(std::max(file_info_.PPC > 20 ? c.big_fire_immune : c.small_fire_immune, 0));
  std::vector<std::pair<DripPeer*, uint64_t>> cands;
  for (DripPeer* p : formal_peers_) {
    if (p->GetSampledTime() >= immune) cands.emplace_back(p, p->GetAverageRate());
  }
  if (cands.empty()) return;
  uint64_t d = 0;
  if (c.peer_avg_rate_mode == 0) {
    d = GetRecvSpeed() / formal_peers_.size();
  } else if (c.peer_avg_rate_mode == 1) {
    uint64_t sum = 0;
    for (const auto& e : cands) sum += e.second;
    d = sum / cands.size();
  }
  std::sort(cands.begin(), cands.end(),
            [](const std::pair<DripPeer*, uint64_t>& a, const std::pair<DripPeer*, uint64_t>& b) {
              return a.second < b.second;
            });
  int64_t budget = c.low_speed_fire_peers;
  int64_t spare = static_cast<int64_t>(backup_peers_.size()) - std::max(c.replenish_piece_backup_peers, 0);
  for (const auto& e : cands) {
    if (budget <= 0 || spare <= 0) break;
    DripPeer* p = e.first;
    const uint64_t rate = e.second;
    if (rate >= d * static_cast<uint64_t>(std::max(c.peer_slow_threshold, 0)) / 100 ||
        rate >= static_cast<uint64_t>(std::max(c.peer_slow_speed_threshold, 0))) {
      ZLOG(lm::kWarn, "%s task history average speed: %llu, '%s' slowest peer speed: %llu, use time: %llu",
           tag_.c_str(), static_cast<unsigned long long>(d), p->peer_info_.hostname.c_str(),
           static_cast<unsigned long long>(rate), static_cast<unsigned long long>(p->GetSampledTime()));
      break;
    }
    p->ResetReview();
    ZLOG(lm::kWarn,
         "%s task history average speed: %llu, '%s' slowest peer speed: %llu, use time: %llu, [rate=%d state=%d loss=%.1f minrtt=%d], fire it.",
         tag_.c_str(), static_cast<unsigned long long>(d), p->peer_info_.hostname.c_str(),
         static_cast<unsigned long long>(rate), static_cast<unsigned long long>(p->GetSampledTime()), p->review_.rate,
         p->review_.state, static_cast<double>(p->review_.loss), p->review_.rtt);
    ReplenishFiredPeerChunks(p);
    ReportPeerStatus(p, kPeerStatusSlow);
    p->close_reason_ = kPeerFired;
    history_slow_peers_.emplace(p->peer_info_.hostname, p->highest_chunk_);
    formal_peers_.erase(p);
    if (c.delay_delete_slow_peers) {
      slow_peers_.insert(p);
    } else {
      DestroyPeer(p);
    }
    if (owner_stats_ != nullptr) owner_stats_->AddCloseReason(kSlowCloseReason);
    ++peer_counters_[4];
    --budget;
    --spare;
    fired_in_request_ = true;
  }
  PromoteBackupPeers();
}

uint32_t DripTask::GetInflightPieces() const {
  uint32_t sum = 0;
  for (DripPeer* p : formal_peers_) sum += p->review_.queued_pieces;
  return sum;
}

void DripTask::RefreshFormalReviews() {
  for (DripPeer* p : formal_peers_) p->ResetReview();
}

DripTask::DisorderStats DripTask::GetCurrentDisorderStats() {
  DisorderStats s;
  if (unordered_chunks_.empty()) return s;
  const uint32_t n = next_chunk_index_;
  const uint32_t lo = unordered_chunks_.begin()->first;
  const uint32_t hi = unordered_chunks_.rbegin()->first;
  s.max_unordered_distance = hi - n;
  s.min_unordered_distance = lo - n;
  uint32_t prev = 0;
  bool first = true;
  for (const auto& e : unordered_chunks_) {
    if (first || e.first != prev + 1) ++s.holes;
    prev = e.first;
    first = false;
  }
  s.unordered = (hi - n + 1) - static_cast<uint32_t>(unordered_chunks_.size());
  s.inflight_pieces = GetInflightPieces();
  ZLOG(lm::kDebug,
       "%s chunk recv stats max unordered chunk distance: %u, min unordered chunk distance: %u, holes count: %u, unordered count: %u, inflight pieces: %u",
       tag_.c_str(), s.max_unordered_distance, s.min_unordered_distance, s.holes, s.unordered, s.inflight_pieces);
  return s;
}

void DripTask::UpdateDisorderMaxima() {
  RefreshFormalReviews();
  const DisorderStats cur = GetCurrentDisorderStats();
  DisorderStats& m = max_disorder_stats_;
  auto up = [this](const char* fmt, uint32_t& max, uint32_t v) {
    if (max >= v) return;
    ZLOG(lm::kDebug, fmt, tag_.c_str(), max, v);
    max = v;
  };
  up("%s update max unordered chunk distance from %u to %u", m.max_unordered_distance, cur.max_unordered_distance);
  up("%s update max min unordered chunk distance from %u to %u", m.min_unordered_distance,
     cur.min_unordered_distance);
  up("%s update max holes count from %u to %u", m.holes, cur.holes);
  up("%s update max unordered count from %u to %u", m.unordered, cur.unordered);
  up("%s update max inflight pieces from %u to %u", m.inflight_pieces, cur.inflight_pieces);
}

std::vector<uint32_t> DripTask::GetPeerCountStats() {
  peer_counters_[3] = static_cast<uint32_t>(backup_peers_.size());
  return std::vector<uint32_t>(std::begin(peer_counters_), std::end(peer_counters_));
}

std::vector<uint64_t> DripTask::GetPeerRateStats() {
  std::vector<uint64_t> v;
  for (DripPeer* p : formal_peers_) {
    p->ResetReview();
    if (p->review_.rtt >= 0) v.push_back(static_cast<uint64_t>(p->review_.rtt));
  }
  if (v.empty()) return {0, 0, 0};
  uint64_t mean = 0, dev = 0;
  Mean(v, &mean, &dev);
  return {*std::max_element(v.begin(), v.end()), dev, mean};
}

std::vector<uint64_t> DripTask::GetRecvSendRateStats() {
  uint64_t rm = 0, rd = 0, sm = 0, sd = 0;
  GetWindowStats(recv_rate_window_, &rm, &rd);
  GetWindowStats(send_rate_window_, &sm, &sd);
  return {rm, rd, sm, sd};
}

double DripTask::GetAverageRequestChunkCount() const {
  if (request_range_count_ == 0) return 0.0;
  return static_cast<double>(total_requested_chunks_) / request_range_count_;
}

std::vector<std::string> DripTask::FormalHosts() const {
  std::vector<std::string> hosts;
  for (DripPeer* p : formal_peers_) hosts.push_back(p->peer_info_.hostname);
  return hosts;
}

std::vector<uint32_t> DripTask::GetTimeStats() const {
  return std::vector<uint32_t>(std::begin(time_stats_), std::end(time_stats_));
}

std::pair<uint32_t, uint32_t> DripTask::TakeDecodeCounts() {
  std::pair<uint32_t, uint32_t> counts{decode_counts_[0], decode_counts_[1]};
  decode_counts_[0] = decode_counts_[1] = 0;
  return counts;
}

void RegisterDripSource(PeerSourceFactory& factory) {
  factory.SetChunkMaker(PeerSourceFactory::kAnyMode, [](const PeerSourceArgs& args) -> std::unique_ptr<ChunkTask> {
    if (args.context == nullptr || !args.drip_config) return nullptr;
    return std::make_unique<DripTask>(args.context, args.drip_config, args.stats_cycle, args.owner_tag);
  });
}

}  // namespace zq
