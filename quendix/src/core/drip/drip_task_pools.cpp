// The peer sets of a Drip task: new and ready peers, the redundancy, the
// formal and backup sets, their promotion, closing and (deferred) deletion.
#include "quendix/src/core/drip/drip_task.h"

#include <algorithm>
#include <utility>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/drip_config.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/drip/drip_peer.h"
#include "quendix/src/core/stats/stats_cycle.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/peer_status_code.h"
#include "quendix/src/core/tracker/tracker_fcp.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace zq {
namespace {

// The source id of pieces a removed or fired peer still owed.
constexpr int kOwedSource = 3;

// Packs the eight failure slots into one 64-bit word, one byte per slot: byte i is 1 when slot i
// is nonzero. With slots 0 and 2 set, the result is 0x010001.
uint64_t ConnectFailureFlags(const DripPeer& p) {
  uint64_t flags = 0;
  for (int i = 0; i < 8; ++i) flags |= static_cast<uint64_t>(p.connect_failures_[i] != 0) << (8 * i);
  return flags;
}

// The key is the text before the first '-'. A host without a dash yields npos, so substr returns
// the whole name.
std::string DeviceType(const std::string& host) { return host.substr(0, host.find('-')); }

// Stable sort key: ascending, values <= 0 last.
bool RttLess(int a, int b) {
  // Testing a first makes two unmeasured values compare false both ways. They count as equal,
  // which the strict weak ordering of std::stable_sort requires.
  if (a <= 0) return false;
  if (b <= 0) return true;
  return a < b;
}

}  // namespace

// Moves a peer from the prepare set to the backup set, books its connect and handshake as
// successes, then acts on the task status. During a request the peer may be promoted at once. In
// Opened it may complete the quorum that makes the task ready. In other statuses it just waits as
// a backup.
int32_t DripTask::OnPeerReady(DripPeer* peer) {
  prepare_peers_.erase(peer);
  const int transport = peer->transport_id_;
  const uint32_t connect_cost = static_cast<uint32_t>(peer->connect_cost_);
  const uint32_t handshake_cost = static_cast<uint32_t>(peer->handshake_cost_);
  if (peer_stats_ != nullptr) {
    if (config_->didiviv_device_type.count(DeviceType(peer->peer_info_.hostname)) != 0) {
      // Type 0 books the connect time alone. Other types add the handshake, so a 40 ms connect and
      // a 25 ms handshake give 65.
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
  // This must come before the status branches below: both the promotion and the quorum test look
  // at backup_peers_.
  backup_peers_.insert(peer);
  if (peer_stats_ != nullptr) {
    peer_stats_->AddFate(StatsPeerStats::Fate::kFcp);
    peer_stats_->AddConnectResult(true, transport, connect_cost, false);
    peer_stats_->AddConnectFailures(ConnectFailureFlags(*peer), false);
    peer_stats_->AddHandshakeResult(true, transport, handshake_cost);
    MarkPeerStatsBackup();
  }
  if (status_ == Status::Request) {
    PromoteBackupPeers();
    return 0;
  }
  if (status_ != Status::Opened) return 0;
  ZLOG(lm::kInfo, "%s current backup peers count: %zu", tag_.c_str(), backup_peers_.size());
  // Before the first request, the cost of the peer that brings the set to exactly PPC is kept.
  // ChooseRedundancy compares it with ready_time_filter when the first request comes.
  if (request_calls_ == 0 && backup_peers_.size() == file_info_.PPC) {
    ppc_peer_ready_cost_ = connect_cost + handshake_cost;
    ZLOG(lm::kDebug, "%s ppc peer ready cost: %u", tag_.c_str(), ppc_peer_ready_cost_);
  }
  // With a PPC of 10 and a redundancy of 2, nothing happens until twelve backup peers are ready.
  if (backup_peers_.size() < ExpectPeerCount()) return 0;
  const int32_t spm = config_->start_peer_mode;
  // The selections below index backup_order_, which is a snapshot, so it has to be rebuilt now
  // that this peer has joined the set.
  if (spm != 0) SortBackupPeers();
  bool ready = true;
  if (spm == 1) {
    ready = SelectByRttDistance() == 0;
  } else if (spm == 2) {
    ready = SelectReservedPeers() == 0;
  } else if (spm == 3) {
    // Mode 3 combines the two others: first there must be enough peers to hold a reserve, then the
    // rtt window is searched among the rest. A failure of either step leaves the task waiting.
    ready = false;
    if (SelectReservedPeers() == 0) {
      // The reserve leaves the ordering but stays in backup_peers_, so it remains available later.
      // After this, formal_start_ counts from the shortened list.
      const size_t drop = std::min(backup_order_.size(),
                                   static_cast<size_t>(std::max(config_->replenish_piece_backup_peers, 0)));
      backup_order_.erase(backup_order_.begin(), backup_order_.begin() + static_cast<std::ptrdiff_t>(drop));
      ready = SelectByRttDistance() == 0;
    }
  }
  if (!ready) {
    // A running timer is left alone, so further arrivals that still don't satisfy the mode can't
    // push its deadline back.
    if (delay_ready_timer_.IsActive()) return 0;
    const uint32_t t = static_cast<uint32_t>(std::max(config_->start_peer_mode_time, 0));
    ZLOG(lm::kDebug, "%s delay ready timer start, timeout: %u", tag_.c_str(), t);
    delay_ready_timer_.Start(t);
    return 0;
  }
  bool refused = false;
  if (!BecomeReady(true, &refused)) return -1;
  // A refusal is reported to the caller as -1, just like a failure, although BecomeReady itself
  // returned true.
  return refused ? -1 : 0;
}

// Integer division rounds down: a PPC of 10 at 25 percent gives 2 spare peers. A PPC of exactly 20
// still uses the small-file percentage, and a negative setting counts as 0.
void DripTask::GetDefaultRedundancy() {
  const uint32_t ppc = file_info_.PPC;
  const uint32_t percent = static_cast<uint32_t>(
      std::max(ppc > 20 ? config_->big_file_redundancy : config_->small_file_redundancy, 0));
  redundancy_ = ppc * percent / 100;
}

// Decides how many peers beyond PPC the coming request uses. The first request is judged by the
// ready cost noted in OnPeerReady, since there is no earlier transfer to look at. Later requests
// are judged by up to three optional filters, whose flags are counted and weighed at the end.
// Request must have returned the formal peers to backup_peers_ beforehand, because only that set
// is examined here.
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
  // No flag from at least one enabled filter means no spare peers. If two or more filters are
  // enabled and all of them flag, the worst-case extra is added to the default. Mixed results keep
  // the default, and so does a single enabled filter that flags: with three enabled and one
  // flagged, nothing is changed here.
  if (flagged == 0 && enabled > 0) {
    redundancy_ = 0;
  } else if (enabled >= 2 && flagged == enabled) {
    redundancy_ += static_cast<uint32_t>(std::max(config_->worst_redundancy_count, 0));
  }
  ZLOG(lm::kDebug, "%s choose redundancy: %u", tag_.c_str(), redundancy_);
}

// This is both the quorum for getting ready and the target size of the formal set. It changes
// whenever redundancy_ does, so Request settles the redundancy before it reads this.
uint32_t DripTask::ExpectPeerCount() const { return file_info_.PPC + redundancy_; }

// Peers not yet connected are weighted by the expected success ratio, connected ones count in
// full. Ten waiting peers at 0.5 plus four connected ones give 9; fractions are cut off.
uint32_t DripTask::TotalPeerCount() const {
  const double v = static_cast<double>(prepare_peers_.size() + unused_peers_.size()) * config_->connect_success_ratio +
                   static_cast<double>(formal_peers_.size() + backup_peers_.size());
  return static_cast<uint32_t>(v);
}

// Looks for the hostname in the task's peer sets and its exclusion lists. The caller must already
// have taken the entry out of unused_peers_, or it would match itself. If the queue holds the same
// host twice, the earlier entry is rejected here and the later one gets its turn.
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

// Starts connections until the peers at hand, with pending ones discounted by the success ratio,
// should cover PPC, the redundancy and the configured reserve. It is the one step here that turns
// a DripPeerInfo from the queue into a live peer.
void DripTask::PreparePeers() {
  const double ratio = config_->connect_success_ratio;
  // The discounted prepare count is truncated by itself: five pending peers at a ratio of 0.5 add
  // 2, not 2.5.
  const uint32_t have = static_cast<uint32_t>(backup_peers_.size()) +
                        static_cast<uint32_t>(static_cast<double>(prepare_peers_.size()) * ratio) +
                        static_cast<uint32_t>(formal_peers_.size());
  const uint32_t want = redundancy_ + static_cast<uint32_t>(std::max(config_->redundancy_backup_peers, 0)) +
                        file_info_.PPC;
  // This exit also applies with connect_all_peers set. That option empties the queue only once the
  // count has fallen short.
  if (have >= want) {
    if (config_->task_verbose_log) {
      ZLOG(lm::kInfo,
           "%s total backup peers: %u (f:%zu + b:%zu +p:%zu*%.2f) >= expect backup peers: %u (ppc:%u + r:%u), skip prepare.",
           tag_.c_str(), have, formal_peers_.size(), backup_peers_.size(), prepare_peers_.size(), ratio, want,
           file_info_.PPC, config_->redundancy_backup_peers);
    }
    return;
  }
  // The shortfall is scaled up for connections expected to fail: 15 wanted, 9 at hand and a ratio
  // of 0.5 give 12 attempts. A ratio of 0 or less would make the division meaningless, so the
  // plain shortfall is used.
  double need = ratio > 0 ? static_cast<double>(want - have) / ratio : static_cast<double>(want - have);
  if (config_->task_verbose_log) {
    ZLOG(lm::kInfo, "%s peer count: formal=%zu backup=%zu prepare=%zu unused=%zu need=%.2f (connect all peers: %s)",
         tag_.c_str(), formal_peers_.size(), backup_peers_.size(), prepare_peers_.size(), unused_peers_.size(), need,
         config_->connect_all_peers ? "true" : "false");
  }
  // need can be fractional and the loop runs while any of it is left, so 2.5 starts three peers.
  while (!unused_peers_.empty() && (config_->connect_all_peers || need > 0)) {
    DripPeerInfo info = std::move(unused_peers_.front());
    unused_peers_.pop_front();
    // A rejected entry is dropped for good and does not lower need, so the next one in the queue
    // takes its place.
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
      // zqp_ready above is fixed at creation, while this lambda reads the flag again at each call.
      // It captures the Context and not the task.
      env.zqp_ready_now = [ctx] { return ctx->zqp_inited_; };
    }
    if (now_ms_) env.now_ms = now_ms_;
    if (draw_0_32767_) env.draw_0_32767 = draw_0_32767_;
    auto owned = std::make_unique<DripPeer>(std::move(env), config_, std::move(info), file_info_, tag_,
                                            config_->protocol_version);
    DripPeer* peer = owned.get();
    // peers_ owns the object; the other sets hold raw pointers to it. The entry is also what the
    // callbacks below test, so it is made before Start.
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

// Books a closed peer according to how far it had got, then drops it and fills the gap. The order
// matters: statistics, the reuse queue and the report all read the peer, so they come before
// RemovePeer. PromoteBackupPeers comes last, so that the closed peer is neither counted nor picked
// again.
void DripTask::OnPeerClose(DripPeer* peer, int32_t code, int32_t old_status) {
  const int transport = peer->transport_id_;
  const uint64_t flags = ConnectFailureFlags(*peer);
  if (old_status == kPeerConnecting) {
    if (owner_stats_ != nullptr) owner_stats_->AddConnectFailures(flags);
    if (peer_stats_ != nullptr) peer_stats_->AddConnectFailures(flags, false);
  } else if (old_status == kPeerHandshaking) {
    // A close during the handshake means the transport did connect. The connect is therefore
    // booked as a success, as in OnPeerReady, and the handshake as a failure.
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
      // The success rule matches statistics_ready_type: if readiness includes the handshake, a
      // peer that closed during it counts as failed. The NAT result further down ignores that
      // setting and counts reaching the handshake as success.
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
  // Codes on this list bar the host: IsNewPeer rejects a hostname found in disuse_peers_. That
  // also holds for an entry put back in the queue just below.
  if (std::find(dpe.begin(), dpe.end(), code) != dpe.end()) {
    ZLOG(lm::kError, "%s fault error, put peer into disuse set.", tag_.c_str());
    disuse_peers_.insert(peer->peer_info_.hostname);
  }
  // Codes 304 to 306 put a copy of the peer's details at the end of the queue, so a later
  // PreparePeers can try the host again with a new DripPeer.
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

// Rebuilds backup_order_ from the backup set after refreshing each peer's review. Mode 1 groups by
// transport in the configured order, mode 2 sorts by GetRtt, and other modes sort by the rtt in
// the fresh review. Peers that join later are not in the list until it is rebuilt.
void DripTask::SortBackupPeers() {
  for (DripPeer* p : backup_peers_) p->ResetReview();
  backup_order_.clear();
  const int32_t mode = config_->peer_sort_mode;
  if (mode == 1) {
    // The set keeps a peer from being listed twice if connect_order repeats a transport id.
    std::set<DripPeer*> added;
    for (int32_t id : config_->connect_order) {
      for (DripPeer* p : backup_peers_) {
        if (p->transport_id_ == id && added.insert(p).second) backup_order_.push_back(p);
      }
    }
    // Peers whose transport isn't in connect_order go to the end instead of being lost. With an
    // order of 2, 1 and peers on transports 1, 2 and 3, the result is 2, 1, 3.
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

// Holds back the first peers of the order, so that formal peers start right behind them. With 12
// expected and a reserve of 3, at least 15 backup peers are needed and formal_start_ becomes 3. On
// failure it stays -1.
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

// Slides a window of the expected peer count over the order and picks the one with the smallest
// rtt spread, so that formal peers answer at similar times. For rtts 10, 50, 52, 55 and a width of
// 3, the spreads are 42 and 5, so formal_start_ becomes 1.
int32_t DripTask::SelectByRttDistance() {
  formal_start_ = -1;
  const size_t w = ExpectPeerCount();
  int best = 0;
  size_t start = 0;
  for (size_t i = 0; w != 0 && i + w <= backup_order_.size(); ++i) {
    const int last = backup_order_[i + w - 1]->review_.rtt;
    // In an rtt-sorted order the unmeasured peers are at the end, so once a window ends on one,
    // the windows after it would as well.
    if (last <= 0) break;
    const int distance = last - backup_order_[i]->review_.rtt;
    ZLOG(lm::kInfo, "%s rtt distance: %d", tag_.c_str(), distance);
    if (best == 0 || distance < best) {
      best = distance;
      start = i;
    }
  }
  formal_start_ = static_cast<int32_t>(start);
  // No usable window, or one too wide, means waiting for more peers, but not endlessly: once the
  // backup set holds start_peer_mode_count plus PPC peers, the best start so far is accepted.
  // formal_start_ is set even when -1 is returned, and Request relies on that because it ignores
  // the result.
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

// Keeps the peer sets filled after a peer arrives or leaves. Outside a request it just starts new
// connections. During one it moves backup peers into the formal set up to the expected count and
// at once asks each for what is still lacking.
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
  // Works on a copy, because the loop erases from backup_peers_ as it goes.
  std::vector<DripPeer*> order(backup_peers_.begin(), backup_peers_.end());
  for (DripPeer* p : order) p->ResetReview();
  std::sort(order.begin(), order.end(), [](DripPeer* a, DripPeer* b) { return a->GetRtt() < b->GetRtt(); });
  for (DripPeer* p : order) {
    if (formal_peers_.size() >= expect) break;
    backup_peers_.erase(p);
    formal_peers_.insert(p);
    ++peer_counters_[2];
    if (peer_stats_ != nullptr) peer_stats_->AddFate(StatsPeerStats::Fate::kFup);
    MarkPeerStatsBackup();
    if (config_->task_verbose_log) {
      ZLOG(lm::kInfo,
           "%s turn '%s' (rtt:%d,rate:%d,state:%d,loss:%.2f) to formal, current backup peers: %zu, formal peers: %zu",
           tag_.c_str(), p->peer_info_.hostname.c_str(), p->review_.rtt, p->review_.rate, p->review_.state,
           static_cast<double>(p->review_.loss), backup_peers_.size(), formal_peers_.size());
    }
    // A peer that can't take the requests is destroyed directly, without RemovePeer and its
    // replenishing. It no longer counts as formal, so the loop tries the next backup peer in its
    // place.
    if (SendOutstandingRanges(p) != 0) {
      formal_peers_.erase(p);
      DestroyPeer(p);
    }
  }
  PreparePeers();
}

// Asks a newly promoted peer for the chunk ranges still short of a piece, given as first chunk and
// count, minus those its mask marks. It stops at the first error and returns it; ranges sent
// before that stay in the totals, but lack_pieces is left as it was.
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
  // The peer now stands in for one missing piece per chunk. Doing this after the loop matters, as
  // GetLackingRanges had to see the old numbers. The zero test keeps the count from going
  // negative.
  for (auto& e : chunk_requests_) {
    if (e.second.lack_pieces != 0) e.second.lack_pieces -= 1;
  }
  return 0;
}

// Cuts each range into runs of chunks the peer's mask does not mark. For chunks 10 to 14 with 12
// marked, the result is 10 with count 2 and 13 with count 2. A host without a mask gets the ranges
// unchanged.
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
      // Mask bits count from the start of the current request. For a chunk before it the
      // subtraction wraps, so the range test must come first and keep that bit from being looked
      // up.
      const bool asked = c >= chunk_request_index_begin_ && mask.Test(bit);
      if (!asked) {
        if (run_len == 0) run_start = c;
        ++run_len;
      } else if (run_len != 0) {
        out[run_start] = run_len;
        run_len = 0;
      }
    }
    // A run that reaches the end of its range has no marked chunk to close it, so it is stored
    // here.
    if (run_len != 0) out[run_start] = run_len;
  }
  return out;
}

// The map gives the pieces still owed per chunk. Chunks owing 1, 2 and 1 pieces of 1000 bytes make
// 4000 bytes of waste.
void DripTask::RecordWaste(const std::map<uint32_t, uint16_t>& outstanding, const std::string& host) {
  uint64_t pieces = 0;
  for (const auto& e : outstanding) pieces += e.second;
  const uint64_t waste = pieces * file_info_.PieceSize;
  ZLOG(lm::kDebug, "%s peer '%s' record waste(unfinished bytes): %d", tag_.c_str(), host.c_str(),
       static_cast<int>(waste));
  if (owner_stats_ != nullptr && waste != 0) owner_stats_->AddWasteBytes(static_cast<uint32_t>(waste), kOwedSource);
}

// The tracker report depends on report_peer_status_ and a tracker manager, but the failure count
// is updated either way. The peer's byte count and rate are read here, so call this before the
// peer is removed.
void DripTask::ReportPeerStatus(DripPeer* peer, int32_t status_code) {
  if (report_peer_status_ && context_->tracker_manager_) {
    context_->tracker_manager_->AddReportStatus(peer->peer_info_.hostname, peer->received_bytes_, status_code,
                                                peer->GetAverageRate());
  }
  CountPeerFailure(peer_stats_, status_code);
}

void DripTask::MarkPeerStatsBackup() {
  if (peer_stats_ != nullptr) peer_stats_->SetBackupCount(static_cast<uint32_t>(backup_peers_.size()));
}

// Takes the peer out of the sets that hold its raw pointer, then hands the object to the graveyard
// instead of deleting it, since one of its own callbacks may be on the stack. Once the peers_
// entry is gone, those callbacks do nothing. A new container of peer pointers must be cleared here
// too.
void DripTask::DestroyPeer(DripPeer* peer) {
  formal_peers_.erase(peer);
  if (backup_peers_.erase(peer) != 0) MarkPeerStatsBackup();
  prepare_peers_.erase(peer);
  slow_peers_.erase(peer);
  backup_order_.erase(std::remove(backup_order_.begin(), backup_order_.end(), peer), backup_order_.end());
  for (auto& e : replenish_peers_) e.second.erase(peer);
  auto it = peers_.find(peer);
  // A second call for the same pointer ends here, so a peer is buried only once.
  if (it == peers_.end()) return;
  graveyard_.Bury(std::move(it->second));
  peers_.erase(it);
}

}  // namespace zq
