#ifndef QUENDIX_SRC_CORE_RIVER_DISORDER_ESTIMATOR_H_
#define QUENDIX_SRC_CORE_RIVER_DISORDER_ESTIMATOR_H_

#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>

namespace zq {

class RiverConfig;

// Running statistics of a series of intervals (ms); 0 samples are ignored.
struct IntervalStats {
  uint64_t count = 0;
  uint64_t min = std::numeric_limits<uint64_t>::max();
  uint64_t max = 0;
  uint64_t avg = 0;
  uint64_t total = 0;
  uint64_t var = 0;
  uint64_t init = 0;
  uint64_t latest = 0;
  uint64_t smooth = 0;

  void Update(uint64_t v);
  std::string ToString() const;
};

struct DisorderStats {
  uint32_t max_distance = 0;
  uint32_t min_distance = 0;
  uint32_t holes_count = 0;
  uint32_t disorder_count = 0;
  uint32_t sent_recv_distance = 0;
};

// How far delivered chunks run ahead of the next one expected in order, and
// the intervals between in-order advances. Times come from the caller.
// Network thread only.
class DisorderEstimator {
 public:
  explicit DisorderEstimator(std::shared_ptr<RiverConfig> config);

  void Reset(uint32_t start_index, uint64_t now_ms);
  void UpdateSent(uint32_t index);
  void UpdateReceived(uint32_t index, uint64_t now_ms);
  DisorderStats GetDisorderStats() const;
  IntervalStats ChunkRecvTime() const;

  uint32_t start_index() const { return start_index_; }
  uint64_t last_advance_ms() const { return last_advance_ms_; }
  std::string tag;

 private:
  bool Verbose() const;

  std::shared_ptr<RiverConfig> config_;
  std::set<uint32_t> ahead_;
  uint32_t start_index_ = 0;
  uint32_t max_sent_index_ = 0;
  IntervalStats recv_time_;
  uint64_t last_advance_ms_ = 0;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_RIVER_DISORDER_ESTIMATOR_H_
