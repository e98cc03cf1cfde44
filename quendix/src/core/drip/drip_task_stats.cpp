// Speed review and statistics of a Drip task: rate samples, the slow-peer
// review and the statistics getters.
#include "quendix/src/core/drip/drip_task.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/drip_config.h"
#include "quendix/src/core/drip/drip_peer.h"
#include "quendix/src/core/swarm/chunk_task_figures.h"
#include "quendix/src/core/swarm/peer_status_code.h"
#include "quendix/src/core/stats/stats_cycle.h"

namespace zq {
namespace {

// Close reason a fired slow peer is counted with in the cycle record.
constexpr int kSlowCloseReason = 16;

// Integer mean and population deviation of v. An empty v leaves both outputs untouched, and a
// variance that truncates to 0 leaves *dev untouched, so callers must preset both to 0. For {10,
// 20} the mean is 15, the variance 25 and the deviation 5; for {1, 2} the mean truncates to 1 and
// *dev is not written.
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

}  // namespace

// Trimming from the front after the push keeps the newest rate_max_samples values. With a setting
// of 0 or less the window ends up empty, and the speeds computed from it read 0.
void DripTask::AddRateSample(std::deque<uint64_t>& window, uint64_t sample) const {
  window.push_back(sample);
  const size_t max = static_cast<size_t>(std::max(config_->rate_max_samples, 0));
  while (window.size() > max) window.pop_front();
}

void DripTask::GetWindowStats(const std::deque<uint64_t>& window, uint64_t* mean, uint64_t* deviation) {
  Mean(std::vector<uint64_t>(window.begin(), window.end()), mean, deviation);
}

// Mean of the sampled rates in bytes per second, not the momentary rate; 0 before the first
// sample.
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

// Destroys the peers that ReviewSlowPeers parked under delay_delete_slow_peers. The set is swapped
// into a local first, so the loop does not depend on slow_peers_ staying unchanged while peers are
// destroyed.
void DripTask::FlushSlowPeers() {
  PeerSet slow;
  slow.swap(slow_peers_);
  for (DripPeer* p : slow) {
    // Overwrites the entry made when the peer was fired, so the history holds highest_chunk_ as it
    // stands now. It must be read before DestroyPeer.
    history_slow_peers_[p->peer_info_.hostname] = p->highest_chunk_;
    DestroyPeer(p);
  }
}

// Parked peers are flushed first, even when no request is running, so a peer fired in one tick
// lives until the next flush. The review comes last because it relies on the sample added here.
void DripTask::OnRateTimer() {
  FlushSlowPeers();
  if (request_start_ms_ == 0) return;
  const uint64_t now = Now();
  // Guards the unsigned subtraction against wrapping and the divisions below against a zero
  // elapsed time. The byte counters are kept, so those bytes count in the next sample.
  if (now <= rate_sample_ms_) return;
  const uint64_t elapsed = now - rate_sample_ms_;
  rate_sample_ms_ = now;
  // Bytes over milliseconds, scaled to bytes per second: 50000 bytes in 500 ms give 100000.
  const uint64_t recv = recv_bytes_since_sample_ * 1000 / elapsed;
  const uint64_t sent = sent_bytes_since_sample_ * 1000 / elapsed;
  recv_bytes_since_sample_ = 0;
  sent_bytes_since_sample_ = 0;
  AddRateSample(recv_rate_window_, recv);
  AddRateSample(send_rate_window_, sent);
  const DripConfig& c = *config_;
  // Capped by rate_max_samples because the window never holds more than that; a larger
  // speed_sample_count could otherwise never be reached.
  const size_t need = static_cast<size_t>(std::max(std::min(c.rate_max_samples, c.speed_sample_count), 0));
  if (c.dynamics_para_mode && recv_rate_window_.size() >= need && !c.dynamics_speed_threshold.empty()) {
    const uint64_t rate = GetRecvSpeed();
    const auto& th = c.dynamics_speed_threshold;
    // The class is the index of the first threshold not below the rate, and the last index when
    // the rate exceeds them all. With {100, 200, 300}, a rate of 150 gives class 1 and 500 gives
    // class 2.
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
  // A slow host is forgotten once next_chunk_index_ has passed the highest chunk recorded for it.
  if (c.reuse_slow_peers) {
    for (auto it = history_slow_peers_.begin(); it != history_slow_peers_.end();) {
      it = it->second < next_chunk_index_ ? history_slow_peers_.erase(it) : std::next(it);
    }
  }
  // Firing needs replacements, so the review runs only while there are more backup peers than the
  // configured reserve.
  if (status_ == Status::Request && !formal_peers_.empty() &&
      backup_peers_.size() > static_cast<size_t>(std::max(c.replenish_piece_backup_peers, 0))) {
    ReviewSlowPeers();
  }
}

void DripTask::ReviewSlowPeers() {
  const DripConfig& c = *config_;
  // Peers sampled for less than this time are not judged yet; files with a PPC above 20 use their
  // own setting.
  const uint64_t immune = static_cast<uint64_t>(std::max(file_info_.PPC > 20 ? c.big_fire_immune : c.small_fire_immune, 0));
  std::vector<std::pair<DripPeer*, uint64_t>> cands;
  for (DripPeer* p : formal_peers_) {
    if (p->GetSampledTime() >= immune) cands.emplace_back(p, p->GetAverageRate());
  }
  if (cands.empty()) return;
  // d is the reference rate: in mode 0 the task's speed shared over the formal peers, in mode 1
  // the mean of the candidates alone. In other modes it stays 0, so the first candidate passes the
  // check below and nobody is fired. The division by formal_peers_.size() relies on the early
  // return above.
  uint64_t d = 0;
  if (c.peer_avg_rate_mode == 0) {
    d = GetRecvSpeed() / formal_peers_.size();
  } else if (c.peer_avg_rate_mode == 1) {
    uint64_t sum = 0;
    for (const auto& e : cands) sum += e.second;
    d = sum / cands.size();
  }
  // Slowest first, so the loop can stop at the first peer that is fast enough.
  std::sort(cands.begin(), cands.end(),
            [](const std::pair<DripPeer*, uint64_t>& a, const std::pair<DripPeer*, uint64_t>& b) {
              return a.second < b.second;
            });
  int64_t budget = c.low_speed_fire_peers;
  // Each firing uses up one backup peer above the reserve. With 5 backups and a reserve of 3, at
  // most 2 peers go, even if the budget is 4.
  int64_t spare = static_cast<int64_t>(backup_peers_.size()) - std::max(c.replenish_piece_backup_peers, 0);
  for (const auto& e : cands) {
    if (budget <= 0 || spare <= 0) break;
    DripPeer* p = e.first;
    const uint64_t rate = e.second;
    // A peer is fired only when it is below both limits. With d at 1000, a peer_slow_threshold of
    // 50 and a speed limit of 800, a rate of 400 is fired and 500 is kept.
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
    // Everything that needs the peer happens before DestroyPeer below; p must not be used after
    // that.
    ReplenishFiredPeerChunks(p);
    ReportPeerStatus(p, kPeerStatusSlow);
    p->close_reason_ = kPeerFired;
    // emplace keeps an entry the host already has, unlike the assignment in FlushSlowPeers.
    history_slow_peers_.emplace(p->peer_info_.hostname, p->highest_chunk_);
    // The loop walks cands, not formal_peers_, so erasing here does not disturb it.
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
  // Reached even when nobody was fired, as long as there was a candidate.
  PromoteBackupPeers();
}

// Sums the figures stored in review_ without refreshing them; callers that need current values
// reset the reviews first.
uint32_t DripTask::GetInflightPieces() const {
  uint32_t sum = 0;
  for (DripPeer* p : formal_peers_) sum += p->review_.queued_pieces;
  return sum;
}

void DripTask::RefreshFormalReviews() {
  for (DripPeer* p : formal_peers_) p->ResetReview();
}

// Describes the chunks received ahead of next_chunk_index_. With next at 10 and chunks 12, 13 and
// 15 held, the maximum distance is 5, the minimum 2, there are 2 holes (10-11 and 14) and 3 chunks
// are absent. The unsigned subtractions need every key to be at least next_chunk_index_.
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
    // The first held chunk counts as the end of a hole too: the gap between next_chunk_index_ and
    // it.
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

// Each maximum rises on its own, so the stored fields may come from different moments. Reviews are
// refreshed first because the in-flight figure is read from them.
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

// Not a plain read: slot 3 is overwritten with the present number of backup peers, while slot 4
// accumulates the fired ones.
std::vector<uint32_t> DripTask::GetPeerCountStats() {
  peer_counters_[3] = static_cast<uint32_t>(backup_peers_.size());
  MarkPeerStatsBackup();
  return std::vector<uint32_t>(std::begin(peer_counters_), std::end(peer_counters_));
}

// Returns maximum, deviation and mean of the round-trip times, in that order. Peers with a
// negative rtt are left out.
std::vector<uint64_t> DripTask::GetPeerRateStats() {
  std::vector<uint64_t> v;
  for (DripPeer* p : formal_peers_) {
    p->ResetReview();
    if (p->review_.rtt >= 0) v.push_back(static_cast<uint64_t>(p->review_.rtt));
  }
  // max_element on an empty vector would return end(), which must not be dereferenced.
  if (v.empty()) return {0, 0, 0};
  uint64_t mean = 0, dev = 0;
  Mean(v, &mean, &dev);
  return {*std::max_element(v.begin(), v.end()), dev, mean};
}

// Order is receive mean, receive deviation, send mean, send deviation.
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

// Reading clears the counts, so each call reports only what was added since the previous one.
std::pair<uint32_t, uint32_t> DripTask::TakeDecodeCounts() {
  std::pair<uint32_t, uint32_t> counts{decode_counts_[0], decode_counts_[1]};
  decode_counts_[0] = decode_counts_[1] = 0;
  return counts;
}

// GetPeerRateStats resets the formal peers' reviews, so it has to stay ahead of
// GetCurrentDisorderStats, which sums the in-flight pieces from them.
void DripTask::FillTaskInfo(ChunkTaskFigures* figures) {
  ChunkTaskFigures& f = *figures;
  figures::Put(&f, figures::kPeerCounts, GetPeerCountStats());
  figures::Put(&f, figures::kPeerRates, GetPeerRateStats());
  figures::Put(&f, figures::kRecvSendRates, GetRecvSendRateStats());
  f.rcc = GetAverageRequestChunkCount();
  auto put = [](const DisorderStats& d, uint32_t* max, uint32_t* min, uint32_t* holes,
                uint32_t* unordered, uint32_t* inflight) {
    *max = d.max_unordered_distance;
    *min = d.min_unordered_distance;
    *holes = d.holes;
    *unordered = d.unordered;
    *inflight = d.inflight_pieces;
  };
  put(GetDisorderStats(), &f.maxucd, &f.minucd, &f.crshc, &f.crsuc, &f.crsip);
  put(GetCurrentDisorderStats(), &f.cmaxucd, &f.cminucd, &f.ccrshc, &f.ccrsuc, &f.ccrsip);
  f.fcc = GetTimeStats()[3];
  f.cro = RequestOffset();
}

}  // namespace zq
