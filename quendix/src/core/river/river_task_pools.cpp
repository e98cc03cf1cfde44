// The peer pools of a River task: creation, readiness, promotion, closing
// and (deferred) deletion of its peers.
#include <algorithm>

#include "quendix/netlib/base/document_number.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/platform.h"
#include "quendix/src/core/config/river_config.h"
#include "quendix/src/core/config/tracker_config.h"
#include "quendix/src/core/river/river_task.h"
#include "quendix/src/core/stats/stats_cycle.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/drip_conn_zqp.h"
#include "quendix/src/core/swarm/peer_status_code.h"
#include "quendix/src/core/tracker/tracker_manager.h"

namespace zq {

// Refuses names that are barred, were dropped as slow, or are in use. The last test matters
// because peers_ and the sent and received bits are keyed by name, so two live peers of one name
// would share their state.
bool RiverTask::CanUsePeer(const std::string& name) {
  if (disuse_.count(name) != 0) {
    ZLOG(lm::kWarn, "%s '%s' is marked 'disuse' now.", tag_.c_str(), name.c_str());
    return false;
  }
  if (history_slow_.count(name) != 0) {
    ZLOG(lm::kWarn, "%s '%s' is already a 'History slow peer.", tag_.c_str(), name.c_str());
    return false;
  }
  if (peers_.count(name) != 0) {
    ZLOG(lm::kWarn, "%s '%s' is already used", tag_.c_str(), name.c_str());
    return false;
  }
  return true;
}

// Takes candidates from the front of unused_ and starts a peer for each usable one until the limit
// is reached. A refused candidate is discarded, not put back, and does not count towards the
// limit.
void RiverTask::ConnectPeers() {
  const uint32_t limit =
      CountHeldIn<uint32_t>(static_cast<double>(file_info_.PPC) * config_->connect_peers_ratio);
  uint32_t created = 0;
  while (!unused_.empty()) {
    DripPeerInfo info = std::move(unused_.front());
    unused_.pop_front();
    if (!CanUsePeer(info.hostname)) continue;
    RiverPeerEnv env;
    env.base = context_->event_base_;
    env.device_id = Platform::Instance().device_id_;
    env.nat6_type = Platform::Instance().GetNat6Type();
    env.use_cppc_count = TrackerConfig::Instance().UseCppcCount;
    // A bound manager lives until the Context goes, after every task.
    if (context_->zqp_inited_ && context_->zqp_manager_) {
      ZQPManager* manager = context_->zqp_manager_.get();
      env.has_zqp_manager = true;
      env.make_zqp = [manager](zqp::ConnectParams&& params, bool ipv4, const std::string& tag) -> DripConn* {
        return new DripConnZQP(manager, std::move(params), ipv4, tag);
      };
      // The cast relies on the connection having been made by make_zqp just above, which creates
      // nothing but DripConnZQP objects.
      env.zqp_min_rtt = [](DripConn* conn) { return static_cast<DripConnZQP*>(conn)->GetMinRtt(); };
    }
    env.now_ms = now_ms_;
    // Runs after the fields are filled in, so the hook can replace any of them before the peer
    // takes the environment.
    if (peer_env_hook_) peer_env_hook_(&env);
    // Copied because info is moved into the peer on the next line, while the name is still needed
    // as the key.
    const std::string name = info.hostname;
    auto peer = std::make_unique<RiverPeer>(std::move(env), config_, std::move(info), file_info_, tag_,
                                            config_->protocol_version);
    RiverPeer* p = peer.get();
    // The callbacks are in place before Start so that no event is missed. They hold raw pointers
    // to the task and the peer, which is why DeletePeer retires a peer before setting it aside.
    p->onReadyCallback_ = [this, p] { return OnPeerReady(p); };
    p->onCloseCallback_ = [this, p](int code, int old_status) { OnPeerClose(p, code, old_status); };
    p->onPieceCallback_ = [this, p](const DripResponse& r) { return OnPiece(p, r); };
    peers_[name] = std::move(peer);
    p->Start();
    p->role_ = RiverPeer::kRolePrepare;
    prepare_.insert(p);
    ++connect_attempts_;
    if (peer_stats_ != nullptr) peer_stats_->AddFate(StatsPeerStats::Fate::kFtp);
    // Tested after the creation, so a usable candidate is started even when the limit works out as
    // 0.
    if (++created >= limit) break;
  }
}

void RiverTask::SetBackupCount() {
  // The record's backup figure follows the pool; the fate counter only adds.
  if (peer_stats_ == nullptr) return;
  peer_stats_->SetBackupCount(static_cast<uint32_t>(backup_.size()));
}

// Records how a connection attempt ended, once by device type and once by NAT type, each only for
// types listed in the configuration. It is called with ready set from OnPeerReady and without it
// from OnPeerClose.
void RiverTask::DeviceConnectStats(RiverPeer* peer, bool ready, int old_status) {
  if (peer_stats_ == nullptr) return;
  const std::string& name = peer->name();
  // The device type is the part of the name before the first hyphen: "ab-12" gives "ab". A name
  // without a hyphen is used whole.
  const std::string device = name.substr(0, name.find('-'));
  const int t = static_cast<int>(peer->transport_id_);
  const uint64_t connect = peer->connect_cost_;
  const uint64_t handshake = peer->handshake_cost_;
  if (config_->didiviv_device_type.count(device) != 0) {
    bool ok;
    int cost = 0;
    // Type 0 measures the connection alone, type 1 the connection plus the handshake: 40 and 25
    // give 40 or 65.
    if (ready) {
      ok = true;
      if (config_->statistics_ready_type == 0) cost = static_cast<int>(connect);
      else if (config_->statistics_ready_type == 1) cost = static_cast<int>(connect + handshake);
    } else {
      // A peer lost during the handshake had already connected, so under type 0 it counts as a
      // success. Under the other types it is a failure, though the connection cost is still
      // reported.
      ok = old_status == kPeerHandshaking && config_->statistics_ready_type == 0;
      cost = old_status == kPeerHandshaking ? static_cast<int>(connect) : 0;
    }
    peer_stats_->AddDeviceConnectResult(device, t, ok, cost);
  }
  const int nat = peer->peer_info_.nt;
  const bool listed = (t == kTransportZqp4 && config_->didiviv_device_nat_v4_type.count(nat) != 0) ||
                      (t == kTransportZqp6 && config_->didiviv_device_nat_v6_type.count(nat) != 0);
  if (listed) peer_stats_->AddNatConnectResult(nat, t, ready || old_status == kPeerHandshaking);
}

// Counts an established connection. Besides ready peers, OnPeerClose uses it for peers lost in the
// handshake, so connected_ can exceed the number of peers that became ready.
void RiverTask::CountConnected(RiverPeer* peer) {
  const int t = static_cast<int>(peer->transport_id_);
  if (cycle_ != nullptr) {
    cycle_->UpdatePeerConnectCost(peer->connect_cost_, t, peer->peer_info_.nt);
    cycle_->AddConnectCost(peer->connect_cost_, t);
    cycle_->AddConnectResult(true, t);
    cycle_->AddConnectFailures(peer->ConnectFailureFlags());
  }
  ++connected_;
  if (peer_stats_ != nullptr) {
    peer_stats_->AddFate(StatsPeerStats::Fate::kFcp);
    peer_stats_->AddConnectResult(true, t, static_cast<uint32_t>(peer->connect_cost_), false);
  }
}

// Moves a connected peer from prepare_ to backup_, then acts by task status: an opened task may
// become ready, and a requesting one may promote the peer at once. Returns -1 if the owner's ready
// callback fails or destroys the task.
int RiverTask::OnPeerReady(RiverPeer* peer) {
  ++peer_callback_depth_;
  WeakRef self = weak_.Ref();
  prepare_.erase(peer);
  DeviceConnectStats(peer, true, kPeerReady);
  CountConnected(peer);
  peer->role_ = RiverPeer::kRoleBackup;
  backup_.insert(peer);
  // Done before PromoteBackupPeers below can make the peer formal and let it be considered for
  // chunks.
  EnsurePeerBitmaps(peer);
  if (peer_stats_ != nullptr) {
    peer_stats_->AddConnectFailures(peer->ConnectFailureFlags(), false);
    peer_stats_->AddHandshakeResult(true, static_cast<int>(peer->transport_id_),
                                    static_cast<uint32_t>(peer->handshake_cost_));
    SetBackupCount();
  }
  int result = 0;
  if (status_ == Status::Opened) {
    ZLOG(lm::kInfo, "%s current backup peers count: %zu, completed peers count: %zu, expect peers: %u",
         tag_.c_str(), backup_.size(), completed_.size(), ReadyTarget());
    if (backup_.size() + completed_.size() >= ReadyTarget()) {
      // The cost is measured once; reaching readiness again does not overwrite it. It is at least
      // 1, even when no time has passed.
      if (!ready_once_) {
        ready_once_ = true;
        ready_cost_ = std::max<uint64_t>(Now() - open_time_, 1);
        ZLOG(lm::kInfo, "%s task is ready, cost time: %llu", tag_.c_str(),
             static_cast<unsigned long long>(Now() - open_time_));
      }
      // The status is changed and the timer stopped before the callback, so the owner finds the
      // task ready and may act on it from inside the call.
      status_ = Status::Ready;
      ready_timer_.Stop();
      if (onReadyCallback_ && onReadyCallback_(file_info_.FileSize, file_info_.GetChunkSize()) != 0) {
        result = -1;
      }
      // The callback may have destroyed the task, so the depth counter must not be touched on this
      // way out.
      if (!self) return -1;
    }
  } else if (status_ == Status::Request) {
    PromoteBackupPeers();
  }
  --peer_callback_depth_;
  return result;
}

// Books a closed peer according to the stage it had reached, decides whether its name is barred or
// may be tried again, and finally deletes it. Status and statistics come first, while the peer
// still belongs to the task.
void RiverTask::OnPeerClose(RiverPeer* peer, int code, int old_status) {
  ++peer_callback_depth_;
  const int t = static_cast<int>(peer->transport_id_);
  if (old_status == kPeerConnecting) {
    if (cycle_ != nullptr) cycle_->AddConnectFailures(peer->ConnectFailureFlags());
    if (peer_stats_ != nullptr) peer_stats_->AddConnectFailures(peer->ConnectFailureFlags(), false);
  }
  // The connection itself had succeeded, so it is counted as connected, and the handshake
  // separately as failed.
  if (old_status == kPeerHandshaking) {
    CountConnected(peer);
    if (peer_stats_ != nullptr) {
      peer_stats_->AddHandshakeResult(false, t, 0);
      peer_stats_->AddConnectFailures(peer->ConnectFailureFlags(), false);
    }
  }
  // A peer that never got past connecting is covered by the connection failure figures and adds no
  // close reason.
  if (old_status != kPeerConnecting && cycle_ != nullptr) cycle_->AddCloseReason(code);
  if (old_status == kPeerConnecting || old_status == kPeerHandshaking) DeviceConnectStats(peer, false, old_status);
  const auto& dpe = config_->disuse_peer_error;
  if (std::find(dpe.begin(), dpe.end(), code) != dpe.end()) {
    ZLOG(lm::kError, "%s fault error, put peer into disuse set.", tag_.c_str());
    disuse_.insert(peer->name());
  }
  // These codes put the peer's data back in the queue for a new attempt. If the code also barred
  // the name above, CanUsePeer will still discard it.
  if (config_->reuse_wait_sdk_timeout_peer && (code == 304 || code == 305 || code == 306)) {
    unused_.push_back(peer->peer_info_);
  }
  ReportPeerStatus(peer, ToPeerStatusCode(code));
  if ((t == kTransportZqp4 || t == kTransportZqp6) && code >= -600 && code <= -500 && peer_stats_ != nullptr) {
    peer_stats_->AddZqpCloseCode(code);
  }
  DeletePeer(peer);
  if (Verbose()) {
    ZLOG(lm::kInfo, "%s peer count: formal=%zu, backup=%zu, prepare=%zu, unused=%zu", tag_.c_str(),
         formal_.size(), backup_.size(), prepare_.size(), unused_.size());
  }
  --peer_callback_depth_;
}

// Takes a peer out of its pools, returning unfinished requests for the pools that can owe pieces,
// and sets the object aside. The object stays readable until the next loop turn, which callers
// further up the stack rely on, such as OnPiece after a failed body.
void RiverTask::DeletePeer(RiverPeer* peer) {
  if (formal_.count(peer) != 0) {
    ReturnPeerRequests(peer, true);
    formal_.erase(peer);
  }
  if (backup_.count(peer) != 0) {
    ReturnPeerRequests(peer, true);
    backup_.erase(peer);
    SetBackupCount();
  }
  if (completed_.count(peer) != 0) {
    // Only a completed peer asked again for a chunk still owes a piece.
    ReturnPeerRequests(peer, true);
    completed_.erase(peer);
  }
  prepare_.erase(peer);
  ZLOG(lm::kDebug, "%s DeletePeer: '%s'", tag_.c_str(), peer->name().c_str());
  auto it = peers_.find(peer->name());
  // The pointer is compared as well as the name, so another peer registered under the same name is
  // not removed by mistake.
  if (it != peers_.end() && it->second.get() == peer) {
    // Often called from inside the peer's own callbacks: it waits for the
    // next loop turn, cut off from this task.
    it->second->Retire();
    graveyard_.Bury(std::move(it->second));
    peers_.erase(it);
  }
  // Fills the gap from the backup pool. The peer has left backup_ by now, so it cannot be promoted
  // itself.
  if (status_ == Status::Request) PromoteBackupPeers();
}

// Returns a sorted copy of the pool, so callers may change the pool while walking the result, as
// PromoteBackupPeers does.
std::vector<RiverPeer*> RiverTask::SortedByRate(const std::unordered_set<RiverPeer*>& pool, bool desc) const {
  std::vector<RiverPeer*> v(pool.begin(), pool.end());
  // Names break ties so the order does not depend on the set's hashing.
  std::sort(v.begin(), v.end(), [desc](RiverPeer* a, RiverPeer* b) {
    if (a->snapshot_.rate_kbps != b->snapshot_.rate_kbps) {
      return desc ? a->snapshot_.rate_kbps > b->snapshot_.rate_kbps
                  : a->snapshot_.rate_kbps < b->snapshot_.rate_kbps;
    }
    return a->name() < b->name();
  });
  return v;
}

// Moves a peer from the given pool to formal_. used_ counts moves, not distinct peers: one that
// ClosePeers put back and that is promoted again is counted twice.
void RiverTask::MakeFormal(RiverPeer* peer, std::unordered_set<RiverPeer*>& from) {
  from.erase(peer);
  peer->role_ = RiverPeer::kRoleFormal;
  formal_.insert(peer);
  ++used_;
  if (peer_stats_ != nullptr) peer_stats_->AddFate(StatsPeerStats::Fate::kFup);
}

// Fills formal_ up to its target, fastest backup peers first. With a target of 8, 6 formal peers
// and 5 in backup, the two fastest move over.
void RiverTask::PromoteBackupPeers() {
  if (formal_.size() >= FormalPeerTarget() || backup_.empty()) return;
  for (RiverPeer* p : SortedByRate(backup_, true)) {
    if (formal_.size() >= FormalPeerTarget()) break;
    MakeFormal(p, backup_);
    ZLOG(lm::kDebug, "%s peer: %s, transformed to using peer, using peers size:%zu, expect peers size:%u",
         tag_.c_str(), p->name().c_str(), formal_.size(), FormalPeerTarget());
  }
  SetBackupCount();
}

// The tracker hears of the status only if reporting is switched on and a manager exists; the local
// failure count is updated either way.
void RiverTask::ReportPeerStatus(RiverPeer* peer, int32_t status) {
  if (report_peer_statuses_ && context_->tracker_manager_) {
    context_->tracker_manager_->AddReportStatus(peer->name(), peer->requested_pieces_total(), status,
                                                peer->GetRecvSpeed());
  }
  CountPeerFailure(peer_stats_, status);
}

// Ends the use of the formal and backup peers: lightly loaded ones are cleared and kept, the rest
// are deleted and queued for a new connection. The peers are first gathered in a list, because
// both pools are emptied and partly refilled along the way.
void RiverTask::ClosePeers() {
  std::vector<RiverPeer*> taken;
  for (RiverPeer* p : formal_) taken.push_back(p);
  for (RiverPeer* p : backup_) {
    if (std::find(taken.begin(), taken.end(), p) == taken.end()) taken.push_back(p);
  }
  // With both pools empty, the DeletePeer calls below no longer find the peer there and so do not
  // return its requests for these pools.
  formal_.clear();
  backup_.clear();
  SetBackupCount();
  const uint32_t keep_below = static_cast<uint32_t>(std::max(config_->backup_request_count, 0));
  for (RiverPeer* p : taken) {
    // Must come before ClearRequests, as the waste is worked out from the requests still pending.
    RecordWaste(p->requested_chunks_, p->name());
    const uint32_t pending = static_cast<uint32_t>(p->requested_chunks_.size());
    // The load is counted in chunks, not pieces. With a setting of 3, a peer with 2 pending chunks
    // is kept and one with 3 is deleted; a setting of 0 keeps none.
    if (pending < keep_below) {
      if (Verbose()) {
        ZLOG(lm::kDebug, "%s peer '%s' request count: %u < %u, turn to 'Backup'.", tag_.c_str(),
             p->name().c_str(), pending, keep_below);
      }
      p->ClearRequests();
      p->role_ = RiverPeer::kRoleBackup;
      // A peer whose highest received chunk is above 0 goes to completed_, the others to backup_.
      // OnPeerReady counts both pools towards readiness.
      if (p->max_chunk_received_ != 0) {
        completed_.insert(p);
      } else {
        backup_.insert(p);
      }
      SetBackupCount();
    } else {
      if (Verbose()) {
        ZLOG(lm::kDebug, "%s peer '%s' request count: %u >= %u, delete.", tag_.c_str(), p->name().c_str(),
             pending, keep_below);
      }
      ReportPeerStatus(p, kPeerStatusRetired);
      // The data is copied to the queue before the peer goes. ConnectPeers can use it again
      // because DeletePeer then frees the name in peers_.
      unused_.push_back(p->peer_info_);
      DeletePeer(p);
    }
  }
  if (config_->close_del_prepare_peers) {
    // Copied first, since DeletePeer erases from prepare_ and would upset a loop over the set
    // itself.
    std::vector<RiverPeer*> prep(prepare_.begin(), prepare_.end());
    for (RiverPeer* p : prep) {
      unused_.push_back(p->peer_info_);
      DeletePeer(p);
    }
  }
}

}  // namespace zq
