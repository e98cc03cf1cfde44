#ifndef QUENDIX_SRC_CORE_STATS_STATS_FIRST_TIME_H_
#define QUENDIX_SRC_CORE_STATS_STATS_FIRST_TIME_H_

#include <cstdint>
#include <string>

#include "quendix/src/core/report/stats_base.h"

namespace zq {

// The "fb" record: the time to the first played frame that the host reports.
// Built on the stack, filled, reported and destroyed in one call.
class StatsFirstTime : public StatsBase {
 public:
  static constexpr int kKind = kStatsKindFirstTime;

  // StatsBase
  ReportRecord ToJson() override;
  int Kind() const override { return kKind; }

  std::string u;   // the URL the host named
  int32_t ft = 0;  // the first time the host handed in
  int32_t r = 0;
  int32_t fb = 0;
  uint64_t dt = 0;
  uint64_t ct = 0;
  uint64_t rt = 0;
  int32_t rc = 0;
  int32_t hc = 0;
  std::string ci;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_STATS_STATS_FIRST_TIME_H_
