/*
 * Tracks the next chunk index expected in order and the set of indexes that arrived beyond it.
 * Each arrival may close the gap at the front, which moves the expected index forward and feeds
 * the time since the previous advance into the interval statistics. The disorder figures are
 * computed on demand from that set, the expected index and the highest index sent. Reset has to
 * come first, as it sets the starting index and the time the first interval is measured from.
 */
#include "quendix/src/core/river/disorder_estimator.h"

#include <algorithm>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/config/river_config.h"

namespace zq {

void IntervalStats::Update(uint64_t v) {
  // Zero marks init and smooth as unset, so it cannot also be a sample. With samples of at least
  // 1, smooth never rounds back down to 0.
  if (v == 0) return;
  if (init == 0) init = v;
  total += v;
  ++count;
  avg = total / count;
  latest = v;
  min = std::min(min, v);
  max = std::max(max, v);
  if (smooth != 0) {
    const uint64_t diff = v > smooth ? v - smooth : smooth - v;
    // The deviation must be updated before smooth, because diff is taken against the old average.
    // After a first sample of 100 (smooth 100, var 50), a sample of 180 gives var (80 + 150) >> 2
    // = 57 and smooth (180 + 700) >> 3 = 110.
    var = (diff + 3 * var) >> 2;
    smooth = (v + 7 * smooth) >> 3;
  } else {
    smooth = v;
    var = v / 2;
  }
}

std::string IntervalStats::ToString() const {
  return "rtt latest=" + std::to_string(latest) + ", init=" + std::to_string(init) +
         ", min=" + std::to_string(min) + ", max=" + std::to_string(max) +
         ", avg=" + std::to_string(avg) + ", smooth=" + std::to_string(smooth) +
         ", var=" + std::to_string(var);
}

DisorderEstimator::DisorderEstimator(std::shared_ptr<RiverConfig> config) : config_(std::move(config)) {}

bool DisorderEstimator::Verbose() const { return config_ && config_->task_verbose_log; }

// The interval statistics in recv_time_ are kept, so they run on across resets.
void DisorderEstimator::Reset(uint32_t start_index, uint64_t now_ms) {
  start_index_ = start_index;
  max_sent_index_ = 0;
  ahead_.clear();
  last_advance_ms_ = now_ms;
}

void DisorderEstimator::UpdateSent(uint32_t index) {
  max_sent_index_ = std::max(max_sent_index_, index);
  if (Verbose()) {
    ZLOG(lm::kDebug, "%s DisorderEstimator Update sent index: %u, max_sent_index_: %u", tag.c_str(),
         index, max_sent_index_);
  }
}

void DisorderEstimator::UpdateReceived(uint32_t index, uint64_t now_ms) {
  ahead_.insert(index);
  uint32_t i = start_index_;
  // Walks the unbroken run that begins at the expected index. With 5 expected and 6 and 7 waiting,
  // the arrival of 5 moves i to 8; the arrival of 8 instead would leave i at 5.
  for (auto it = ahead_.lower_bound(start_index_); it != ahead_.end() && *it == i; ++it) ++i;
  if (i > start_index_) {
    // One interval is recorded per advance, however many chunks the advance covers.
    recv_time_.Update(now_ms - last_advance_ms_);
    last_advance_ms_ = now_ms;
    ahead_.erase(ahead_.lower_bound(start_index_), ahead_.lower_bound(i));
    start_index_ = i;
  }
  if (Verbose()) {
    ZLOG(lm::kDebug, "%s DisorderEstimator Update recv index: %u, start_index_: %u", tag.c_str(), index,
         start_index_);
  }
}

DisorderStats DisorderEstimator::GetDisorderStats() const {
  DisorderStats d;
  if (ahead_.empty()) {
    // The comparison keeps the unsigned subtraction from wrapping when nothing at or past the
    // expected index has been sent, as right after a Reset.
    if (max_sent_index_ > start_index_) d.sent_recv_distance = max_sent_index_ - start_index_;
    if (Verbose()) {
      ZLOG(lm::kDebug, "%s DisorderEstimator GetDisorderStats max_sent_index_: %u, start_index_: %u, sent_recv_distance: %u",
           tag.c_str(), max_sent_index_, start_index_, d.sent_recv_distance);
    }
    return d;
  }
  const uint32_t largest = *ahead_.rbegin();
  const uint32_t smallest = *ahead_.begin();
  d.max_distance = largest - start_index_;
  d.min_distance = smallest - start_index_;
  uint32_t runs = 0;
  uint32_t prev = 0;
  bool first = true;
  for (uint32_t v : ahead_) {
    // The expected index itself is missing, so each run of consecutive indexes has a gap before it
    // and counting runs counts holes.
    if (first || v != prev + 1) ++runs;
    prev = v;
    first = false;
  }
  d.holes_count = runs;
  // Counts the missing indexes below the largest received. With 5 expected and 7, 8 and 10 held,
  // max_distance is 5, holes_count is 2 and this gives 5 - 3 + 1 = 3, namely 5, 6 and 9.
  d.disorder_count = d.max_distance - static_cast<uint32_t>(ahead_.size()) + 1;
  d.sent_recv_distance = max_sent_index_ - largest;
  if (Verbose()) {
    ZLOG(lm::kDebug, "%s DisorderEstimator GetDisorderStats max distance: %u, min distance: %u, holes count: %u, disorder count: %u, sent_recv_distance: %u, next return: %u",
         tag.c_str(), d.max_distance, d.min_distance, d.holes_count, d.disorder_count,
         d.sent_recv_distance, start_index_);
  }
  return d;
}

IntervalStats DisorderEstimator::ChunkRecvTime() const {
  if (Verbose()) ZLOG(lm::kDebug, "%s ChunkRecvTime: %s", tag.c_str(), recv_time_.ToString().c_str());
  // Returned by value, so the caller holds a snapshot. Before the first interval, its min still
  // reads as the largest 64-bit value.
  return recv_time_;
}

}  // namespace zq
