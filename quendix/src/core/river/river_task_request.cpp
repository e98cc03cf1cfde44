// Request scheduling of a River task: the request window, the paced request
// rounds, the gates and the assignment of pieces to peers.
#include <algorithm>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/river_config.h"
#include "quendix/src/core/river/river_task.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/raptor_decoder.h"

namespace zq {

// Maps an absolute chunk index to its slot, which is counted from chunk_request_index_begin_. Null
// means the index is outside the current request or GrowWindow has not created its record yet, so
// callers must check the result.
ChunkRequest* RiverTask::Record(uint32_t index) {
  if (index < chunk_request_index_begin_) return nullptr;
  const uint64_t slot = static_cast<uint64_t>(index) - chunk_request_index_begin_;
  if (slot >= chunk_requests_.size()) return nullptr;
  return chunk_requests_[slot].get();
}

// An unknown peer name, an index outside the range and a clear bit all give false, so the result
// alone cannot tell "not sent" from "no bitmap".
bool RiverTask::BitSet(const std::unordered_map<std::string, std::vector<bool>>& m, const std::string& name,
                       uint32_t index) const {
  auto it = m.find(name);
  if (it == m.end() || index < chunk_request_index_begin_) return false;
  const uint64_t i = static_cast<uint64_t>(index) - chunk_request_index_begin_;
  return i < it->second.size() && it->second[i];
}

// Does nothing when the peer has no bitmap or the index is out of range. EnsurePeerBitmaps must
// therefore have run for the peer, or the mark is lost without notice.
void RiverTask::SetBit(std::unordered_map<std::string, std::vector<bool>>& m, const std::string& name,
                       uint32_t index, bool on) {
  auto it = m.find(name);
  if (it == m.end() || index < chunk_request_index_begin_) return;
  const uint64_t i = static_cast<uint64_t>(index) - chunk_request_index_begin_;
  if (i < it->second.size()) it->second[i] = on;
}

// Sizes each bitmap for the whole request range and leaves an existing one as it is. A new range
// therefore needs the maps cleared first, as Request does.
void RiverTask::EnsurePeerBitmaps(RiverPeer* peer) {
  const size_t bits = chunk_request_index_end_ - chunk_request_index_begin_;
  if (sent_bits_.count(peer->name()) == 0) sent_bits_[peer->name()].assign(bits, false);
  if (recv_bits_.count(peer->name()) == 0) recv_bits_[peer->name()].assign(bits, false);
}

// Starts a download of count chunks from start. Every check comes before the first change of
// state, so a rejected call leaves a running request untouched. On success status_ becomes Request
// and the peers are regrouped for the new range.
int32_t RiverTask::Request(uint32_t start, uint32_t count) {
  if (status_ != Status::Ready) {
    ZLOG(lm::kError, "%s status is not 'Ready': %d", tag_.c_str(), static_cast<int>(status_));
    return kRequestNotReady;
  }
  if (!chunk_requests_.empty()) {
    ZLOG(lm::kError, "%s previous request not finish yet.", tag_.c_str());
    return kRequestBusy;
  }
  if (count == 0) {
    ZLOG(lm::kError, "%s request chunk count zero, error", tag_.c_str());
    return kRequestBadRange;
  }
  // Compared without forming start + count: no 32-bit wrap.
  if (start >= chunk_count_ || count > chunk_count_ - start) {
    ZLOG(lm::kError, "%s chunk index: %u + chunk count: %u > total chunks: %u", tag_.c_str(), start, count,
         chunk_count_);
    return kRequestBadRange;
  }
  const size_t usable = formal_.size() + completed_.size() + backup_.size();
  if (config_->request_lack_peers_error && usable < ExpectPeerCount()) {
    ZLOG(lm::kError, "%s peers not enough, total: %zu < expect: %u", tag_.c_str(), usable, ExpectPeerCount());
    return kRequestLackPeers;
  }
  ZLOG(lm::kInfo, "%s request chunk index: %u count: %u", tag_.c_str(), start, count);
  chunk_request_index_begin_ = start;
  chunk_request_index_end_ = start + count;
  const uint32_t end = chunk_request_index_end_;
  if (config_->sub_chunk_request_range != 0) {
    const uint64_t cs = file_info_.GetChunkSize();
    // The setting is in units of 1048576 bytes and is turned into whole chunks, rounding down: 8
    // with chunks of 2097152 bytes gives 4. The multiplication is done in 64 bits so that it does
    // not wrap.
    sub_chunk_request_range_count_ =
        static_cast<uint32_t>(static_cast<uint64_t>(config_->sub_chunk_request_range) * 1048576 / cs);
    ZLOG(lm::kInfo, "%s sub_chunk_request_range_count: %u", tag_.c_str(), sub_chunk_request_range_count_);
    sub_chunk_request_index_end_ =
        static_cast<uint32_t>(std::min<uint64_t>(end, static_cast<uint64_t>(start) + sub_chunk_request_range_count_));
  } else {
    sub_chunk_request_index_end_ = end;
  }
  // The window runs from chunk_request_min_ to chunk_request_max_ inclusive, so with both at start
  // it already holds one chunk.
  chunk_slide_index_ = chunk_request_max_ = chunk_request_min_ = start;
  chunk_request_count_ = chunk_response_count_ = 0;
  chunk_cache_.clear();
  const uint64_t now = Now();
  disorder_.Reset(start, now);
  first_piece_cost_ = first_chunk_cost_ = 0;
  chunk_requests_.clear();
  chunk_requests_.resize(count);
  replenish_.clear();
  // GrowWindow begins at chunk_request_max_ + 1 and so would not create the record for start. It
  // has to be made here.
  auto first = std::make_unique<ChunkRequest>();
  first->chunk_index = start;
  first->lack_pieces = static_cast<int32_t>(ExpectPeerCount());
  first->task_number = static_cast<uint32_t>(task_number_);
  chunk_requests_[0] = std::move(first);
  // Bits are addressed relative to the start of the range, so bitmaps of an earlier request would
  // mark the wrong chunks. They are dropped here and rebuilt in the peer loop below.
  sent_bits_.clear();
  recv_bits_.clear();
  paral_decode_.clear();
  next_return_chunk_index_ = start;
  max_return_chunk_index_ = 0;
  status_ = Status::Request;
  if (avg_connect_cost_ == 0 || avg_handshake_cost_ == 0) {
    avg_connect_cost_ = AverageConnectCost();
    avg_handshake_cost_ = AverageHandshakeCost();
  }
  if (ParalActive()) {
    FileInfo pool_info = file_info_;
    pool_info.ChunkCount = chunk_count_;
    pool_info.LastChunkSize = last_chunk_size_;
    context_->raptor_decoder_->SetTask(task_number_, this);
    context_->raptor_decoder_->SetFileInfo(task_number_, pool_info);
  }
  for (auto& e : peers_) {
    EnsurePeerBitmaps(e.second.get());
    e.second->ClearRequests();
  }
  // Completed peers are considered before backups, until the formal set reaches its target. The
  // loop walks the sorted list rather than the set that is handed to MakeFormal.
  for (RiverPeer* p : SortedByRate(completed_, true)) {
    if (formal_.size() >= FormalPeerTarget()) break;
    MakeFormal(p, completed_);
  }
  for (RiverPeer* p : SortedByRate(backup_, true)) {
    if (formal_.size() >= FormalPeerTarget()) break;
    MakeFormal(p, backup_);
  }
  // Peers done with the last range can serve this one, so those not made formal become backups.
  // The set is cleared after the loop because the loop is still iterating over it.
  for (RiverPeer* p : completed_) {
    p->role_ = RiverPeer::kRoleBackup;
    backup_.insert(p);
  }
  completed_.clear();
  SetBackupCount();
  chunk_receive_timer_.Start(static_cast<uint64_t>(config_->chunk_receive_timeout));
  request_timer_.Start(0, chunk_request_interval_);
  const uint64_t rct = static_cast<uint64_t>(config_->rate_check_timeout);
  rate_check_timer_.Start(rct, rct);
  request_start_time_ = now;
  return kRequestOk;
}

// Works out how many chunks to ask of each peer per interval. KBps times milliseconds gives bytes,
// and one chunk costs one piece from each peer. At 4000 KBps, 30 ms, 10 peers and 1000-byte
// pieces, 120000 / 10000 + 1 gives 13. The added 1 keeps a low estimate from stopping requests,
// while 0 means there is nothing to calculate with and callers send nothing.
uint32_t RiverTask::GetRccRequestCount() {
  const double bytes = rcc_.TargetBandwidth() * chunk_request_interval_;
  const uint32_t peers =
      (!horsing_enabled_ || horsing_finished_) ? static_cast<uint32_t>(formal_.size()) : ExpectPeerCount();
  if (peers == 0 || formal_.empty() || file_info_.PieceSize == 0) return 0;
  const uint32_t count =
      static_cast<uint32_t>(bytes / (static_cast<double>(peers) * file_info_.PieceSize) + 1);
  if (Verbose()) {
    ZLOG(lm::kDebug, "%s RCC Task Estimate bwe:%.2lf KBps, bytes:%.2lf Bytes, peers_count:%u, count:%u",
         tag_.c_str(), rcc_.TargetBandwidth(), bytes, peers, count);
  }
  return count;
}

// Holds back the whole round when the formal peers have too many pieces in flight on average. With
// n 10 and ratio 2, an average of 21 blocks and 20 passes. A ratio of 0 or less turns the gate
// off.
bool RiverTask::TaskCanSend(uint32_t n) {
  const double ratio = config_->task_inflight_can_send_ratio;
  // TryRequest passes less than last_request_count_ when the range has fewer chunks left than the
  // allowance. Such a final short round is let through whatever is in flight.
  if (ratio <= 0 || n < last_request_count_) return true;
  uint64_t sum = 0;
  for (RiverPeer* p : formal_) sum += p->inflight_pieces_;
  const uint64_t inflight = formal_.empty() ? 0 : sum / formal_.size();
  if (static_cast<double>(inflight) > n * ratio) {
    ZLOG(lm::kDebug, "%s TaskCanSend skip request, inflight_chunk_count:%u, count:%u, ratio:%.2f", tag_.c_str(),
         static_cast<uint32_t>(inflight), n, ratio);
    return false;
  }
  return true;
}

// Applies two limits to one peer: its pieces in flight, and how far its highest requested chunk is
// ahead of the highest returned one. Both scale with n, so at n 0 any piece in flight blocks the
// peer.
bool RiverTask::PeerCanSend(RiverPeer* peer, uint32_t n) {
  if (static_cast<double>(peer->inflight_pieces_) > static_cast<double>(n) * config_->inflight_can_send_ratio) {
    if (Verbose()) {
      ZLOG(lm::kDebug, "%s PeerCanSend skip request, inflight pieces:%llu, count:%u, name:%s", tag_.c_str(),
           static_cast<unsigned long long>(peer->inflight_pieces_), n, peer->name().c_str());
    }
    return false;
  }
  // Until max_return_chunk_index_ leaves 0 there is nothing to measure against, and the lead
  // counts as 0. With a window ratio of 3 and n 10, requested 150 against returned 110 is a lead
  // of 40, over the limit of 30.
  const double disorder = max_return_chunk_index_ == 0
                              ? 0
                              : static_cast<double>(peer->max_chunk_requested_) - max_return_chunk_index_;
  if (Verbose()) {
    ZLOG(lm::kDebug, "%s PeerCanSend max_return_chunk_index_:%u, peer max seq:%u", tag_.c_str(),
         max_return_chunk_index_, peer->max_chunk_requested_);
  }
  const double w = config_->window_can_send_ratio;
  if (disorder > 0 && w > 0 && disorder > w * n) {
    if (Verbose()) {
      ZLOG(lm::kDebug, "%s PeerCanSend skip request, disorder_count:%.2f, count:%u, name:%s", tag_.c_str(),
           disorder, n, peer->name().c_str());
    }
    return false;
  }
  return true;
}

// Tops up the window so that o chunks lie at or beyond chunk_slide_index_, the first index not yet
// given to a peer by the window scan. With slide index 40, maximum 44 and o 12, 5 remain and 7 are
// added, moving the maximum to 51.
void RiverTask::GrowWindow(uint32_t o, bool from_tick) {
  const uint32_t remain = chunk_request_max_ + 1 - chunk_slide_index_;
  if (o < remain) return;
  int added = 0;
  for (uint32_t k = 0; k < o - remain; ++k) {
    const uint32_t idx = chunk_request_max_ + 1;
    // Stopping at the sub-range end also keeps the slot below inside chunk_requests_, since that
    // end does not exceed the end of the request.
    if (idx >= sub_chunk_request_index_end_) break;
    auto rec = std::make_unique<ChunkRequest>();
    rec->chunk_index = idx;
    rec->lack_pieces = static_cast<int32_t>(ExpectPeerCount());
    rec->task_number = static_cast<uint32_t>(task_number_);
    chunk_requests_[idx - chunk_request_index_begin_] = std::move(rec);
    chunk_request_max_ = idx;
    ++added;
    if (Verbose()) {
      ZLOG(lm::kDebug, "%s try add chunk request, chunk_index=%u, pieces=%u, chunk_request_max_=%u", tag_.c_str(),
           idx, ExpectPeerCount(), chunk_request_max_);
    }
  }
  if (from_tick) {
    ZLOG(lm::kDebug, "%s TryRequest try add chunk request num=%d, count=%d, chunk_request_remain=%d, chunk_request_min_=%u, chunk_request_max_=%u, chunk_slide_index_=%u",
         tag_.c_str(), added, static_cast<int>(o), static_cast<int>(remain), chunk_request_min_, chunk_request_max_,
         chunk_slide_index_);
  } else {
    ZLOG(lm::kDebug, "%s PeerTryRequestMore try add chunk request num=%d, count=%d, chunk_request_remain=%d, chunk_request_max_=%u, chunk_slide_index_=%u",
         tag_.c_str(), added, static_cast<int>(o), static_cast<int>(remain), chunk_request_max_, chunk_slide_index_);
  }
}

// Runs one paced round: measure, choose the allowance, pass the task gate, grow the window, then
// hand chunks to peers. The order matters, because the allowance uses the bandwidth just updated
// and peers can only be given chunks that already have records.
void RiverTask::TryRequest() {
  const uint32_t begin = chunk_request_index_begin_;
  const uint32_t end = chunk_request_index_end_;
  if (next_return_chunk_index_ >= end) {
    ZLOG(lm::kDebug, "%s TryRequest, chunk_request_count_:%u, chunk_request_index_end_:%u, chunk_request_index_begin_:%u",
         tag_.c_str(), chunk_request_count_, end, begin);
    request_timer_.Stop();
    return;
  }
  const uint64_t now = Now();
  const uint64_t interval = last_tick_time_ == 0 ? 0 : now - last_tick_time_;
  ZLOG(lm::kDebug, "%s TryRequest, interval:%llu, chunk_request_interval:%u, chunk_request_min:%u, chunk_request_max:%u, chunk_slide_index:%u",
       tag_.c_str(), static_cast<unsigned long long>(interval), chunk_request_interval_, chunk_request_min_,
       chunk_request_max_, chunk_slide_index_);
  last_tick_time_ = now;
  max_interval_ = std::max(max_interval_, interval);
  // With an interval of 30 ms, a gap of 61 ms counts as delayed and 60 ms does not.
  if (interval > 2ull * chunk_request_interval_) ++delayed_ticks_;
  const uint32_t rate = bwe_.Rate();
  int rtt = 0;
  // A per_request_count of 0 selects the bandwidth-driven allowance. Any other value is used as a
  // fixed one.
  const bool rcc_mode = config_->per_request_count == 0;
  if (rcc_mode) {
    if (config_->rcc_use_rtt) {
      int64_t sum = 0;
      // One peer without a positive round-trip time spoils the average, so 0 is reported for the
      // whole set. The flag also prevents a division by zero when there are no formal peers.
      bool ok = !formal_.empty();
      for (RiverPeer* p : formal_) {
        const int r = p->GetRtt();
        if (r <= 0) ok = false;
        sum += r;
      }
      rtt = ok ? static_cast<int>(sum / static_cast<int64_t>(formal_.size())) : 0;
      rtt_.Update(static_cast<uint32_t>(rtt), now);
      if (!rtt_.RttTrend()) ++rtt_increase_count_;
    }
    RccSample s;
    s.recv_bw_kbps = rate;
    s.loss_rate = loss_.loss_rate();
    s.rtt_trend = rtt_.RttTrend() ? 1 : 0;
    s.recv_time_ms = now;
    rcc_.Update(s);
    if (!rcc_.in_probe) {
      probe_duration_ = now - request_start_time_;
      probe_rate_ = static_cast<uint32_t>(rcc_.probe_bw_);
    }
    target_sum_ += static_cast<uint64_t>(rcc_.TargetBandwidth());
  }
  recv_sum_ += rate;
  max_recv_ = std::max(max_recv_, rate);
  ZLOG(lm::kDebug, "%s Task Estimate rate=%d KBps, loss=%.2f%%, rtt=%d ms, rtt trend=%d", tag_.c_str(),
       static_cast<int>(rate), loss_.loss_rate() * 100, rtt, rtt_.RttTrend() ? 1 : 0);
  // These sums and ticks_ are updated ahead of the early returns below, so rounds that send
  // nothing are counted too.
  const DisorderStats d = disorder_.GetDisorderStats();
  disorder_sums_[0] += static_cast<int32_t>(d.max_distance);
  disorder_sums_[1] += static_cast<int32_t>(d.min_distance);
  disorder_sums_[2] += static_cast<int32_t>(d.holes_count);
  disorder_sums_[3] += static_cast<int32_t>(d.disorder_count);
  disorder_sums_[4] += static_cast<int32_t>(d.sent_recv_distance);
  ++ticks_;
  const uint32_t h = rcc_mode ? GetRccRequestCount() : static_cast<uint32_t>(config_->per_request_count);
  if (h == 0) return;
  last_request_count_ = h;
  // Limits the allowance to the chunks of the sub-range not yet counted as requested. With 100
  // chunks in it, 95 counted and h 12, o is 5. Once all are counted o is 0, which BuildRequestMap
  // takes as "no limit", so an idle peer may then pick up everything still lacking.
  uint32_t o = std::min(sub_chunk_request_index_end_ - begin - chunk_request_count_, h);
  task_can_send_ = TaskCanSend(o);
  if (!task_can_send_) return;
  GrowWindow(o, true);
  for (RiverPeer* p : formal_) p->TakeRateSnapshot();
  for (RiverPeer* p : backup_) p->TakeRateSnapshot();
  PromoteBackupPeers();
  TryCheckChunks();
  // Checked again after the calls above: if status_ has left Request by now, no peer may be asked
  // for more in this round.
  if (status_ != Status::Request) return;
  // By this point o may have shrunk to 0, which would shut out every peer with pieces in flight.
  // The full allowance is restored so that the pieces just marked as lacking can be handed out.
  if (config_->enable_redund_request_peers && redund_allowed_ && RedundRequestPeers()) o = last_request_count_;
  ZLOG(lm::kDebug, "%s TryRequest peers count using:%zu, ready:%zu, completed:%zu, prepare:%zu, unused:%zu",
       tag_.c_str(), formal_.size(), backup_.size(), completed_.size(), prepare_.size(), unused_.size());
  GetNormalRequests(o);
  if (config_->enable_remove_completed_peers) RemoveCompletedPeer();
}

// Serves the formal peers in sorted order, up to the expected number, or beyond it while horsing
// is enabled and unfinished. A peer stopped by its gate or left with an empty map does not use up
// a place, so the next one moves up.
void RiverTask::GetNormalRequests(uint32_t n) {
  std::vector<RiverPeer*> order = SortedByRate(formal_, true);
  if (Verbose()) {
    for (RiverPeer* p : order) {
      ZLOG(lm::kDebug, "%s using peer rate:%d KBps, srtt:%d, inflight:%d, using time:%llu, max recv:%u, name:%s",
           tag_.c_str(), p->snapshot_.rate_kbps, p->GetRtt(), static_cast<int>(p->snapshot_.inflight),
           static_cast<unsigned long long>(p->GetRequestDuration()), p->max_chunk_received_, p->name().c_str());
    }
  }
  const uint32_t expect = ExpectPeerCount();
  uint32_t served = 0;
  for (RiverPeer* p : order) {
    // Added before the gate, so a skipped peer raises the expected sum but not the actual one.
    expected_request_sum_ += n;
    if (!PeerCanSend(p, n)) {
      ++skips_;
      continue;
    }
    uint32_t group;
    // Spreads requests over time. With groups of 4 and an interval of 5, peers 0 to 3 get delay 0,
    // peers 4 to 7 get 5 and peer 9 gets 10. Peers past the expected number start again at 0, each
    // one step later than the last.
    if (served < expect) {
      group = served / peer_request_group_;
    } else if (horsing_enabled_ && !horsing_finished_) {
      group = served - expect;
    } else {
      break;
    }
    RequestMap map = BuildRequestMap(p, n);
    if (map.empty()) {
      if (Verbose()) {
        ZLOG(lm::kDebug, "%s GetNormalRequests skip request, req map is empty, name:%s", tag_.c_str(),
             p->name().c_str());
      }
      ++skips_;
      continue;
    }
    ++served;
    std::string text;
    const uint32_t delay = group * static_cast<uint32_t>(std::max(peer_request_interval_, 0));
    for (const auto& run : map) {
      // A failed request deletes the peer, so p must not be used afterwards. The round ends here
      // and the remaining peers wait for a later one.
      if (p->Request(run.first, run.second, delay, 1) != 0) {
        DeletePeer(p);
        return;
      }
      for (uint32_t i = 0; i < run.second; ++i) SetBit(sent_bits_, p->name(), run.first + i, true);
      actual_request_sum_ += run.second;
      ++request_messages_;
      if (Verbose()) text += "(" + std::to_string(run.first) + "," + std::to_string(run.second) + "),";
    }
    if (Verbose()) {
      ZLOG(lm::kDebug, "%s peer request map string:%s name:%s", tag_.c_str(), text.c_str(), p->name().c_str());
    }
  }
}

// Picks up to n chunks for the peer, one piece of each, and returns them as runs: 7, 8, 9, 12
// become (7,3) and (12,1). This is more than a query, because it takes the pieces off lack_pieces
// and moves the window, so the caller must send what it gets. An n of 0 means no limit.
RiverTask::RequestMap RiverTask::BuildRequestMap(RiverPeer* peer, uint32_t n) {
  RequestMap map;
  uint32_t assigned = 0;
  auto add = [&map, &assigned](uint32_t i) {
    if (!map.empty() && map.back().first + map.back().second == i) {
      ++map.back().second;
    } else {
      map.emplace_back(i, 1);
    }
    ++assigned;
  };
  const std::string& name = peer->name();
  const bool has_sent = sent_bits_.count(name) != 0;
  // Chunks the window has already passed come first, as the scan below no longer reaches them.
  // Entries that lack nothing stay in the set and are skipped.
  for (uint32_t i : replenish_) {
    if (n != 0 && assigned >= n) return map;
    ChunkRequest* r = Record(i);
    if (r == nullptr || r->lack_pieces <= 0) continue;
    if (has_sent && BitSet(sent_bits_, name, i)) continue;
    --r->lack_pieces;
    add(i);
  }
  const uint32_t expect = ExpectPeerCount();
  const uint32_t ppc = file_info_.PPC;
  for (uint32_t i = chunk_request_min_; i <= chunk_request_max_ && i < chunk_request_index_end_; ++i) {
    if (n != 0 && assigned >= n) break;
    ChunkRequest* r = Record(i);
    if (r == nullptr) {
      if (i == chunk_request_min_) ++chunk_request_min_;
      continue;
    }
    // spare_count_1 counts how many times this scan has given the chunk out. At the expected
    // number the scan is finished with it, and further pieces can be had only through replenish_.
    if (r->spare_count_1 < expect) {
      if (r->lack_pieces <= 0 || BitSet(sent_bits_, name, i)) continue;
      --r->lack_pieces;
      ++r->spare_count_1;
      add(i);
      if (i >= chunk_slide_index_) chunk_slide_index_ = i + 1;
      // Marks the moment PPC pieces have been assigned. With 20 expected and a PPC of 16,
      // lack_pieces falls from 20 to 4. The wait_since_ms test stops a second count when returned
      // pieces bring the number back to the same value.
      if (static_cast<uint32_t>(r->lack_pieces) == expect - ppc && r->wait_since_ms == 0) {
        r->wait_since_ms = Now();
        disorder_.UpdateSent(i);
        ++chunk_request_count_;
      }
      if (r->spare_count_1 >= expect && i == chunk_request_min_) {
        ++chunk_request_min_;
        if (r->lack_pieces > 0) replenish_.insert(i);
      }
    } else if (i == chunk_request_min_) {
      ++chunk_request_min_;
      if (r->lack_pieces > 0) replenish_.insert(i);
    }
  }
  return map;
}

// Sends to one peer at once, without gates or delay. Returns the number of chunks requested, or -1
// when the request failed and the peer was deleted, after which the caller must not touch the
// pointer.
int RiverTask::RequestPeer(RiverPeer* peer, uint32_t n) {
  RequestMap map = BuildRequestMap(peer, n);
  int total = 0;
  std::string text;
  for (const auto& run : map) {
    if (peer->Request(run.first, run.second, 0, 1) != 0) {
      DeletePeer(peer);
      return -1;
    }
    for (uint32_t i = 0; i < run.second; ++i) SetBit(sent_bits_, peer->name(), run.first + i, true);
    total += static_cast<int>(run.second);
    if (Verbose()) text += "(" + std::to_string(run.first) + "," + std::to_string(run.second) + "),";
  }
  if (Verbose() && !map.empty()) {
    ZLOG(lm::kDebug, "%s RequestPeer peer request map string:%s name:%s", tag_.c_str(), text.c_str(),
         peer->name().c_str());
  }
  return total;
}

// Refills a single peer using the same allowance and window as a timed round.
void RiverTask::PeerTryRequestMore(RiverPeer* peer) {
  const uint32_t a =
      config_->per_request_count == 0 ? GetRccRequestCount() : static_cast<uint32_t>(config_->per_request_count);
  const uint32_t n = std::min(sub_chunk_request_index_end_ - chunk_request_index_begin_ - chunk_request_count_, a);
  // This return is required: passed on, 0 would lift the limit in BuildRequestMap instead of
  // asking for nothing.
  if (n == 0) return;
  GrowWindow(n, false);
  if (Verbose()) {
    ZLOG(lm::kDebug, "%s PeerTryRequestMore count=%d, peer name=%s", tag_.c_str(), static_cast<int>(n),
         peer->name().c_str());
  }
  const int rc = RequestPeer(peer, n);
  // Fewer chunks than allowed means the window holds nothing more for this peer. The test for a
  // negative result comes first because the peer no longer exists in that case.
  if (rc >= 0 && static_cast<uint32_t>(rc) < n) peer->request_more_stopped_ = true;
}

// Once the window has passed the whole sub-range, everything the formal peers still owe is marked
// as lacking again so that other peers can deliver it too. Clearing redund_allowed_ keeps the next
// rounds from repeating this.
bool RiverTask::RedundRequestPeers() {
  if (chunk_request_min_ < sub_chunk_request_index_end_) return false;
  ZLOG(lm::kDebug, "%s Try RedundRequestPeers chunk_request_min_:%u, sub_chunk_request_index_end_:%u, completed_peers size:%zu",
       tag_.c_str(), chunk_request_min_, sub_chunk_request_index_end_, completed_.size());
  for (RiverPeer* p : formal_) ReturnPeerRequests(p, false);
  redund_allowed_ = false;
  return true;
}

// Puts the peer's outstanding pieces back up for assignment. With release, the waste is recorded
// and the sent bits are cleared. Without it the bits stay set, so the same peer is not asked again
// for chunks it may still deliver.
void RiverTask::ReturnPeerRequests(RiverPeer* peer, bool release) {
  if (peer->requested_chunks_.empty()) return;
  if (release) RecordWaste(peer->requested_chunks_, peer->name());
  std::string text;
  // Sorted so the log and the replenish order do not depend on hashing.
  std::map<uint32_t, uint16_t> pending(peer->requested_chunks_.begin(), peer->requested_chunks_.end());
  for (const auto& e : pending) {
    ChunkRequest* r = Record(e.first);
    if (r != nullptr) {
      r->lack_pieces += e.second;
      // Chunks at or above chunk_request_min_ need no entry yet, because BuildRequestMap adds them
      // when the window moves past them still lacking pieces.
      if (e.first < chunk_request_min_) replenish_.insert(e.first);
    }
    if (release) SetBit(sent_bits_, peer->name(), e.first, false);
    if (Verbose()) text += std::to_string(e.first) + ":" + std::to_string(e.second) + ",";
  }
  peer->requested_chunks_.clear();
  if (Verbose()) {
    ZLOG(lm::kDebug, release ? "%s need replenished chunks after peer '%s' fired: %s"
                             : "%s mark replenished chunks after peer '%s' redund: %s",
         tag_.c_str(), peer->name().c_str(), text.c_str());
  }
}

// Raises the need for a chunk by n pieces, with the same replenish rule as ReturnPeerRequests. An
// index without a record is ignored.
void RiverTask::AddWantedPiece(uint32_t index, uint32_t n) {
  ChunkRequest* r = Record(index);
  if (r == nullptr) return;
  r->lack_pieces += static_cast<int32_t>(n);
  if (index < chunk_request_min_) replenish_.insert(index);
}

// Retires formal peers that have nothing in flight and have received the last chunk, such as 199
// when the range ends at 200. It waits until the last chunk of the full range, not just the
// sub-range, has been given to a peer.
void RiverTask::RemoveCompletedPeer() {
  if (chunk_slide_index_ < chunk_request_index_end_) return;
  // Collected first, because erasing from formal_ inside the loop over it would invalidate the
  // iterator.
  std::vector<RiverPeer*> moved;
  for (RiverPeer* p : formal_) {
    if (p->inflight_pieces_ == 0 && p->max_chunk_received_ + 1 == chunk_request_index_end_) moved.push_back(p);
  }
  for (RiverPeer* p : moved) {
    formal_.erase(p);
    p->role_ = RiverPeer::kRoleCompleted;
    completed_.insert(p);
    ZLOG(lm::kDebug, "%s RemoveCompletedPeer name:%s", tag_.c_str(), p->name().c_str());
  }
}

}  // namespace zq
