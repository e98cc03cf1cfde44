#ifndef QUENDIX_SRC_CORE_STATS_STATS_CONFIG_RESULT_H_
#define QUENDIX_SRC_CORE_STATS_STATS_CONFIG_RESULT_H_

#include <cstdint>
#include <string>

#include "quendix/src/core/config/config_update_result.h"
#include "quendix/src/core/report/stats_base.h"

namespace zq {

// The "conf" record: the configuration updater's result, as the Context
// hands it to the report manager.
class StatsConfigResult : public StatsBase, public ConfigUpdateResult {
 public:
  static constexpr int kKind = kStatsKindConfigResult;

  StatsConfigResult() = default;
  explicit StatsConfigResult(const ConfigUpdateResult& result) : ConfigUpdateResult(result) {}

  // StatsBase
  ReportRecord ToJson() override;
  int Kind() const override { return kKind; }
  // Back to the state of a fresh record ("rc" and "wc" -1: nothing read or
  // written yet).
  void Reset() override;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_STATS_STATS_CONFIG_RESULT_H_
