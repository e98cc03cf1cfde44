// The statistics getters of a River task.
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/river_config.h"
#include "quendix/src/core/river/river_task.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/chunk_task_figures.h"

namespace zq {

// The order of the six slots is fixed, and callers read them by index: the lab test takes [4] as
// the fired count. SetBackupCount runs before the list is built, so any change it makes shows in
// the counts read after it.
std::array<uint32_t, 6> RiverTask::GetPeerCountStats() {
  SetBackupCount();
  return {connect_attempts_, connected_, used_, static_cast<uint32_t>(backup_.size()), fired_,
          static_cast<uint32_t>(completed_.size())};
}

// Works on river_stats_ through a reference and returns a copy, which is how a figure skipped in
// one call still holds its earlier value in the next.
std::array<uint32_t, 12> RiverTask::GetRiverStats() {
  std::array<uint32_t, 12>& s = river_stats_;
  // Visits are requests plus skips. With 30 requests and 10 skips, s[0] divides by 40 and s[2] is
  // 1000 / 40 = 25, while s[1] divides by the 30 requests alone. The cast makes the addition 64
  // bits wide, so it cannot wrap at 32.
  const uint64_t visits = static_cast<uint64_t>(request_messages_) + skips_;
  // A figure whose divisor is 0 keeps its last value.
  if (visits != 0) {
    s[0] = static_cast<uint32_t>(expected_request_sum_ / visits);
    s[2] = static_cast<uint32_t>(static_cast<uint64_t>(skips_) * 100 / visits);
  }
  if (request_messages_ != 0) s[1] = static_cast<uint32_t>(actual_request_sum_ / request_messages_);
  s[3] = static_cast<uint32_t>(horsing_duration_);
  s[4] = static_cast<uint32_t>(probe_duration_);
  s[5] = probe_rate_;
  if (ticks_ != 0) {
    s[6] = static_cast<uint32_t>(target_sum_ / ticks_);
    s[7] = static_cast<uint32_t>(recv_sum_ / ticks_);
    // Parts per ten thousand, where s[2] is per hundred: 3 delayed ticks of 200 give 30000 / 200 =
    // 150.
    s[10] = static_cast<uint32_t>(static_cast<uint64_t>(delayed_ticks_) * 10000 / ticks_);
  }
  s[8] = max_recv_;
  s[9] = rtt_increase_count_;
  s[11] = static_cast<uint32_t>(max_interval_);
  // The level check spares the string building when debug logging is off.
  if (lm::GetLevel() >= lm::kDebug) {
    ZLOG(lm::kDebug, "%s GetRiverStats:%s", tag_.c_str(), FormatRiverStats(s).c_str());
  }
  return s;
}

std::string RiverTask::FormatRiverStats(const std::array<uint32_t, 12>& s) const {
  auto n = [](uint32_t v) { return std::to_string(v); };
  return "{ expect_request_count=" + n(s[0]) + ", actual_request_count=" + n(s[1]) +
         ", request_skip_ratio=" + n(s[2]) + "%" + ", horsing_duration=" + n(s[3]) + "ms" +
         ", rcc_probe_bw=" + n(s[5]) + "KBps" + ", rcc_expect_bwe=" + n(s[6]) + "KBps" +
         ", recv_bwe=" + n(s[7]) + "KBps" + ", max_recv_bwe=" + n(s[8]) + "KBps" +
         ", rtt_increase_times=" + n(s[9]) + ", request_timer_delayed_ratio=" + n(s[10]) + "%" +
         ", request_timer_max_interval=" + n(s[11]) + "ms" + " }";
}

// Starts from zeros on each call, so without ticks the result is all 0, not the last values as in
// GetRiverStats. The division truncates: a sum of 50 over 20 ticks gives 2.
std::array<uint32_t, 5> RiverTask::GetDisorderStats() {
  std::array<uint32_t, 5> d{};
  if (ticks_ != 0) {
    for (size_t i = 0; i < d.size(); ++i) {
      d[i] = static_cast<uint32_t>(disorder_sums_[i] / static_cast<int64_t>(ticks_));
    }
  }
  if (lm::GetLevel() >= lm::kDebug) {
    ZLOG(lm::kDebug, "%s GetDisorderStats:%s", tag_.c_str(), FormatDisorderStats(d).c_str());
  }
  return d;
}

std::string RiverTask::FormatDisorderStats(const std::array<uint32_t, 5>& d) {
  return "{ max_distance=" + std::to_string(d[0]) + ", min_distance=" + std::to_string(d[1]) +
         ", holes_count=" + std::to_string(d[2]) + ", unordered_count=" + std::to_string(d[3]) +
         ", sent_recv_distance=" + std::to_string(d[4]) + " }";
}

std::array<uint32_t, 6> RiverTask::GetTimeStats() const {
  return {static_cast<uint32_t>(ready_cost_),      static_cast<uint32_t>(tracker_cost_),
          static_cast<uint32_t>(first_piece_cost_), static_cast<uint32_t>(first_chunk_cost_),
          static_cast<uint32_t>(avg_connect_cost_), static_cast<uint32_t>(avg_handshake_cost_)};
}

// Reading clears both counters, so each decode is handed out once; a second reader would see only
// what came after the first.
std::pair<uint32_t, uint32_t> RiverTask::TakeDecodeCounts() {
  std::pair<uint32_t, uint32_t> r{normal_decodes_, over_decodes_};
  normal_decodes_ = over_decodes_ = 0;
  return r;
}

// Formal peers with a cost of 0 stay out of both sum and count: costs 0, 30 and 50 average 40, not
// 26. With no cost above 0 the result is 0, without a division.
uint64_t RiverTask::AverageConnectCost() const {
  uint64_t sum = 0, n = 0;
  for (RiverPeer* p : formal_) {
    if (p->connect_cost_ > 0) {
      sum += p->connect_cost_;
      ++n;
    }
  }
  return n == 0 ? 0 : sum / n;
}

// Keeps its own count, since a peer may have a connect cost and no handshake cost yet.
uint64_t RiverTask::AverageHandshakeCost() const {
  uint64_t sum = 0, n = 0;
  for (RiverPeer* p : formal_) {
    if (p->handshake_cost_ > 0) {
      sum += p->handshake_cost_;
      ++n;
    }
  }
  return n == 0 ? 0 : sum / n;
}

uint64_t RiverTask::RequestOffset() const {
  // The cast comes first so that the whole product is 64 bits wide: 20 pieces of 1280 bytes at
  // chunk 200000 give 5120000000, more than 32 bits hold.
  return static_cast<uint64_t>(file_info_.PPC) * chunk_request_index_begin_ * file_info_.PieceSize;
}

void RiverTask::FillTaskInfo(ChunkTaskFigures* figures) {
  ChunkTaskFigures& f = *figures;
  figures::Put(&f, figures::kPeerCounts, GetPeerCountStats());
  figures::Put(&f, figures::kRiverFigures, GetRiverStats());
  figures::Put(&f, figures::kRiverDisorder, GetDisorderStats());
  // Slot 3 of GetTimeStats is first_chunk_cost_; reordering that list would change this figure
  // silently.
  f.fcc = GetTimeStats()[3];
  f.cro = RequestOffset();
}

}  // namespace zq
