#ifndef QUENDIX_SRC_CORE_STATS_STATS_TASK_INFO_H_
#define QUENDIX_SRC_CORE_STATS_STATS_TASK_INFO_H_

#include <cstdint>
#include <functional>
#include <string>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/src/core/report/stats_base.h"
#include "quendix/src/core/stats/rate_meter.h"

namespace zq {

class Context;

// The "ti" record: one served request of a proxy task - where its bytes came
// from, how fast, which range, how it ended. Per request the owner sets type
// and range, calls Start and counts the start; bytes accumulate while the
// update timer samples the meters; at the end the owner sets the error and
// reports. Rendering resets the per-request figures and stops the timer.
// Owned by its task; network thread only.
class StatsTaskInfo : public StatsBase {
 public:
  using Clock = std::function<uint64_t()>;  // steady milliseconds
  static constexpr int kKind = kStatsKindTaskInfo;

  // context: not owned, outlives the record; its loop carries the update timer.
  StatsTaskInfo(Context* context, std::string url);
  // Stops the update timer; reports nothing.
  ~StatsTaskInfo() override;
  StatsTaskInfo(const StatsTaskInfo&) = delete;
  StatsTaskInfo& operator=(const StatsTaskInfo&) = delete;

  // StatsBase
  ReportRecord ToJson() override;
  int Kind() const override { return kKind; }
  void Reset() override;

  // Source ids: 0 and 7 CDN, 3 "dsdk", 5 "dl", any other a peer source.
  void AddDownloadBytes(uint64_t bytes, int source);
  void SetRange(int64_t start, int64_t end, uint64_t file_size);
  void SetError(int error_code, int state);
  void SetTaskType(int type);
  // Begins a request's period and samples the meters every interval_ms.
  void Start(uint64_t first_ms, uint64_t interval_ms);
  // Samples the three meters into their max and average figures.
  void UpdateRates();

  // Tests: a virtual clock for the period and the meters.
  void set_clock(Clock clock);
  bool update_timer_active() const { return update_timer_.IsActive(); }

  // Written by the owner, or by the operations above.
  std::string url_;                     // "u"
  uint64_t file_size_ = 0;              // "fs"; kept across reports
  int64_t range_start_ = -1;            // "so"
  int64_t range_end_ = -1;              // "eo"
  uint64_t source5_bytes_ = 0;          // "dl"
  uint64_t cdn_bytes_ = 0;              // "dc"
  uint64_t other_peer_bytes_ = 0;       // "dskj"
  uint64_t source3_bytes_ = 0;          // "dsdk"
  uint64_t us_ = 0;                     // "us"
  uint64_t max_total_rate_ = 0;         // "mtr"
  uint64_t avg_total_rate_ = 0;         // "atr"
  uint64_t max_cdn_rate_ = 0;           // "mcr"
  uint64_t avg_cdn_rate_ = 0;           // "acr"
  uint64_t max_peer_rate_ = 0;          // "msr"
  uint64_t avg_peer_rate_ = 0;          // "avr"
  uint64_t msdkr_ = 0;                  // kept across reports
  uint64_t asdkr_ = 0;
  uint64_t mur_ = 0;
  uint64_t aur_ = 0;
  int error_code_ = 0;                  // "ec"
  int task_state_ = 0;                  // "ts"
  int task_type_ = -1;                  // "tt"
  uint64_t period_ms_ = 0;              // "td"
  std::string info_;                    // "info": JSON text, left out when empty
  int start_count_ = 0;                 // "rc": the owner adds one per request

 protected:
  Context* context_;  // not owned

 private:
  Clock clock_;
  uint64_t period_start_ms_ = 0;
  EventTimer update_timer_;  // UpdateRates every period while a request runs
  RateMeter cdn_meter_;
  RateMeter peer_meter_;
  RateMeter total_meter_;
};

}  // namespace zq

#endif  // QUENDIX_SRC_CORE_STATS_STATS_TASK_INFO_H_
