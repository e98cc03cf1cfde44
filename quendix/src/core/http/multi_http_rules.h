#ifndef QUENDIX_SRC_CORE_HTTP_MULTI_HTTP_RULES_H_
#define QUENDIX_SRC_CORE_HTTP_MULTI_HTTP_RULES_H_

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

namespace zq {

// The arithmetic of the parallel range task, apart from sockets and timers:
// piece deadlines, where a failed piece resumes, the single/multi mode
// decision, the per-peer piece-length tuning and the tracker rate limit.
namespace multi_http {

// now + (size + chunk) * 1000 / speed, computed in double and truncated;
// no deadline (all ones) for a speed of 0.
uint64_t PieceDeadline(uint64_t now_ms, uint64_t size, uint64_t chunk_size,
                       int64_t assumed_bytes_per_s);

struct RetryOffset {
  uint64_t start = 0;  // first byte the retried piece asks for
  uint64_t done = 0;   // bytes of the piece that need no fetching again
};
// A failed piece [piece_start, ...] resumes from the furthest of the bytes
// stored for it (stored_end, when has_stored) and the bytes already handed
// to the owner (delivered_end).
RetryOffset ResumePoint(uint64_t piece_start, bool has_stored, uint64_t stored_end,
                        uint64_t delivered_end);

// "aphtnp": [0] on, [1] CDN threshold, [2] edge threshold, [3] slow
// intervals, [4] single-mode piece length.
using ModeParams = std::array<int32_t, 5>;
struct ModeInputs {
  uint64_t cdn_speed = 0;
  uint64_t task_history_speed = 0;
  uint64_t single_task_speed = 0;
  uint64_t current_speed = 0;
  bool single_mode = true;
  bool forbidden = false;
};
// Whether the next request pass runs in multi mode (only when the strategy is on).
bool ChooseMultiMode(const ModeParams& params, const ModeInputs& in);

// "sbp" / "swp": [0] change that counts, [1] size boundary, [2]/[3] percent
// on either side of it, [4] largest / smallest size.
using SizeParams = std::array<int32_t, 5>;
// The tuned piece length after a piece ran at `current` against the peer's
// `history` (both bytes/s; history non-zero).
uint32_t TuneRangeSize(uint32_t size, uint32_t current, uint32_t history, bool in_percent,
                       const SizeParams& boost, const SizeParams& weaken);

// "ghsp": [0] source, [1] samples kept, [2] weight of the newest, [3]
// weight of each older one. Appends `current` to `speeds` (trimmed to the
// samples kept, at least 1) and returns the weighted history.
uint32_t AddHistorySample(std::deque<uint32_t>* speeds, uint32_t current,
                          const std::array<int32_t, 4>& params);

// Two tracker requests are never closer than interval_ms, unless forced.
bool TrackerRequestAllowed(bool forced, uint64_t last_ms, uint64_t now_ms, int32_t interval_ms);

// When the edge-node pool asks the tracker for more nodes. The ask right
// after Open always goes (when there were no candidates to reuse); every
// later one waits interval_ms after the last; running out of candidates asks
// at most max_times times per Open while a node is still in use.
class TrackerAskRule {
 public:
  // Open: force_next when there is no candidate left from before.
  void Reset(bool force_next) {
    forced_ = force_next;
    replenished_ = 0;
  }
  // The pool ran out of candidates: counts one replenishment; whether to ask.
  bool OnCandidatesEmpty(bool have_inuse, int32_t max_times);
  // Whether an ask may go now; when it may, it counts as sent.
  bool TryAsk(uint64_t now_ms, int32_t interval_ms);
  int replenished() const { return replenished_; }
  bool forced() const { return forced_; }
  uint64_t last_ms() const { return last_ms_; }  // 0 before the first ask

 private:
  bool forced_ = false;
  int replenished_ = 0;
  uint64_t last_ms_ = 0;
};

// One connected node as the single-node task sees it when a range starts.
struct RangeNodeView {
  int ip_family = 1;       // 2: IPv6
  int64_t connect_ms = 0;  // what its pre-connection took
  uint64_t rate = 0;       // known rate, bytes/s; 0 when unknown
};
// The node a range goes to (index), -1 when there is none. Only IPv6 nodes
// when prefer_ipv6 and there is one. by_rate: the highest known rate wins,
// equal rates go to the quicker connection, and of nodes whose connect
// times are equal only the first listed counts; otherwise the first node.
int SelectRangeNode(const std::vector<RangeNodeView>& nodes, bool prefer_ipv6, bool by_rate);

// One in-use node as the parallel task sees it when a piece starts.
struct PieceNodeView {
  bool idle = true;
  bool excluded = false;
  bool last_used = false;  // took the previous piece
  uint64_t rate = 0;       // known rate, bytes/s; 0 when unknown
};
// The node a piece goes to (index), -1 when none is idle. force_same: the
// idle node that took the previous piece, when there is one. by_rate: the
// highest known rate, the first listed among equals; otherwise the first.
int SelectPieceNode(const std::vector<PieceNodeView>& nodes, bool force_same, bool by_rate);

}  // namespace multi_http
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_HTTP_MULTI_HTTP_RULES_H_
