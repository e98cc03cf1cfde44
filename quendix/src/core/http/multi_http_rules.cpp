/*
 * Pure decision functions for a ranged download: plain numbers or node snapshots go in, and a
 * time, size, flag or index comes out. Callers pass in the clock reading and the configured
 * parameters, so a result depends on its arguments alone. Two places keep history: TrackerAskRule
 * holds its counters between calls, and AddHistorySample edits the caller's deque.
 */
#include "quendix/src/core/http/multi_http_rules.h"

#include <algorithm>

namespace zq {
namespace multi_http {
namespace {

uint64_t NonNegative(int32_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

}  // namespace

uint64_t PieceDeadline(uint64_t now_ms, uint64_t size, uint64_t chunk_size,
                       int64_t assumed_bytes_per_s) {
  if (assumed_bytes_per_s <= 0) return UINT64_MAX;
  const double span = (static_cast<double>(size) + static_cast<double>(chunk_size)) * 1000.0 /
                      static_cast<double>(assumed_bytes_per_s);
  // Tested before the cast because a double beyond the integer range has no defined conversion,
  // and the sum below must not wrap. With size and chunk both 1000 at 1000 bytes/s the span is
  // 2000 ms.
  if (span >= static_cast<double>(UINT64_MAX - now_ms)) return UINT64_MAX;
  return now_ms + static_cast<uint64_t>(span);
}

RetryOffset ResumePoint(uint64_t piece_start, bool has_stored, uint64_t stored_end,
                        uint64_t delivered_end) {
  RetryOffset out;
  // For a piece at 100 with bytes stored up to 150, start is 150 and done 50; if delivery has
  // reached 180, the block below raises them to 180 and 80.
  out.start = has_stored && stored_end > piece_start ? stored_end : piece_start;
  out.done = out.start - piece_start;
  if (delivered_end > out.start) {
    out.start = delivered_end;
    out.done = delivered_end - piece_start;
  }
  return out;
}

bool ChooseMultiMode(const ModeParams& params, const ModeInputs& in) {
  if (in.forbidden) return false;
  const uint64_t cdn_threshold = NonNegative(params[1]);
  const uint64_t edge_threshold = NonNegative(params[2]);
  auto reaches = [](uint64_t value, uint64_t threshold) {
    // A speed of 0 means no measurement, so it fails even against a threshold of 0.
    return value != 0 && value >= threshold;
  };
  return reaches(in.cdn_speed, cdn_threshold) ||
         reaches(in.task_history_speed, edge_threshold) ||
         (in.single_mode && reaches(in.single_task_speed, edge_threshold)) ||
         reaches(in.current_speed, edge_threshold);
}

uint32_t TuneRangeSize(uint32_t size, uint32_t current, uint32_t history, bool in_percent,
                       const SizeParams& boost, const SizeParams& weaken) {
  if (history == 0) return size;
  auto change = [&](uint32_t diff) -> int64_t {
    if (!in_percent) return diff;
    return static_cast<int64_t>(static_cast<float>(diff) / static_cast<float>(history) * 100.0f);
  };
  uint64_t out = size;
  if (current > history && change(current - history) > boost[0]) {
    const uint64_t largest = NonNegative(boost[4]);
    if (out <= NonNegative(boost[1])) {
      out += out * NonNegative(boost[2]) / 100;
    } else if (out <= largest) {
      out += out * NonNegative(boost[3]) / 100;
    }
    // Also pulls back a size that was already above the largest. Size 100 with boundary 200, 50
    // percent and largest 120 grows to 150 and ends at 120.
    out = std::min(out, largest);
  } else if (current < history && change(history - current) > weaken[0]) {
    const uint64_t smallest = NonNegative(weaken[4]);
    if (out >= NonNegative(weaken[1])) {
      out -= out * NonNegative(weaken[2]) / 100;
    } else if (out >= smallest) {
      out -= out * NonNegative(weaken[3]) / 100;
    }
    out = std::max(out, smallest);
  }
  return static_cast<uint32_t>(std::min<uint64_t>(out, UINT32_MAX));
}

uint32_t AddHistorySample(std::deque<uint32_t>* speeds, uint32_t current,
                          const std::array<int32_t, 4>& params) {
  const size_t keep = params[1] < 1 ? 1 : static_cast<size_t>(params[1]);
  speeds->push_back(current);
  while (speeds->size() > keep) speeds->pop_front();
  const uint64_t newest_weight = NonNegative(params[2]);
  const uint64_t older_weight = NonNegative(params[3]);
  const size_t older = speeds->size() - 1;
  // Samples 100 and 200 followed by 400, with weights 2 and 1, give (300 * 1 + 400 * 2) / 4 = 275.
  const uint64_t divisor = newest_weight + older * older_weight;
  // No older sample, or no weights at all: the newest sample alone.
  if (older == 0 || divisor == 0) return current;
  uint64_t sum = 0;
  for (size_t i = 0; i < older; ++i) sum += (*speeds)[i];
  const uint64_t value = (sum * older_weight + uint64_t{current} * newest_weight) / divisor;
  return static_cast<uint32_t>(std::min<uint64_t>(value, UINT32_MAX));
}

bool TrackerRequestAllowed(bool forced, uint64_t last_ms, uint64_t now_ms, int32_t interval_ms) {
  if (forced || last_ms == 0) return true;
  // A clock reading before last_ms would wrap the subtraction, so it is let through instead.
  return now_ms < last_ms || now_ms - last_ms >= NonNegative(interval_ms);
}

bool TrackerAskRule::OnCandidatesEmpty(bool have_inuse, int32_t max_times) {
  // Compares the count before this call: with max_times 2 and a node in use, the first two calls
  // return true and the third false.
  const int before = replenished_++;
  return !(before >= max_times && have_inuse);
}

bool TrackerAskRule::TryAsk(uint64_t now_ms, int32_t interval_ms) {
  // A refused try leaves last_ms_ alone, so frequent tries do not push the next permitted ask
  // back.
  if (!TrackerRequestAllowed(forced_, last_ms_, now_ms, interval_ms)) return false;
  forced_ = false;
  last_ms_ = now_ms;
  return true;
}

int SelectRangeNode(const std::vector<RangeNodeView>& nodes, bool prefer_ipv6, bool by_rate) {
  std::vector<int> candidates;
  if (prefer_ipv6) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      if (nodes[i].ip_family == 2) candidates.push_back(static_cast<int>(i));
    }
  }
  if (candidates.empty()) {
    for (size_t i = 0; i < nodes.size(); ++i) candidates.push_back(static_cast<int>(i));
  }
  if (candidates.empty()) return -1;
  if (!by_rate) return candidates.front();
  // By connect time, ascending; a later node with a connect time already
  // present is left out.
  std::vector<int> ordered;
  for (int i : candidates) {
    auto pos = ordered.begin();
    while (pos != ordered.end() && nodes[*pos].connect_ms <= nodes[i].connect_ms) ++pos;
    // The scan stops after equal times, so a duplicate can only sit directly before pos.
    if (pos != ordered.begin() && nodes[*(pos - 1)].connect_ms == nodes[i].connect_ms) continue;
    ordered.insert(pos, i);
  }
  int chosen = ordered.front();
  for (int i : ordered) {
    // Strictly greater, so on equal rates the node earlier in connect order stays chosen.
    if (nodes[i].rate > nodes[chosen].rate) chosen = i;
  }
  return chosen;
}

int SelectPieceNode(const std::vector<PieceNodeView>& nodes, bool force_same, bool by_rate) {
  int best = -1;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const PieceNodeView& n = nodes[i];
    if (n.excluded || !n.idle) continue;
    // Returns at once, even when a faster idle node is listed.
    if (force_same && n.last_used) return static_cast<int>(i);
    if (best < 0) best = static_cast<int>(i);
    if (by_rate && n.rate > nodes[best].rate) best = static_cast<int>(i);
  }
  return best;
}

}  // namespace multi_http
}  // namespace zq
