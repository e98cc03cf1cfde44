// Statistics and reports of the download task: status snapshots, the task
// information and the closing summary.
#include "quendix/src/core/proxy/guru/guru_down_task.h"

#include <algorithm>

#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/base/context.h"
#include "quendix/src/core/config/guru_down_config.h"
#include "quendix/src/core/http/range_task.h"
#include "quendix/src/core/proxy/guru/guru_down_helpers.h"
#include "quendix/src/core/proxy/guru/guru_down_period.h"
#include "quendix/src/core/proxy/proxy_stats_task_info.h"
#include "quendix/src/core/report/report_manager.h"
#include "quendix/src/core/stats/stats_peer_stats.h"
#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {

// Closes the running period: the seconds since its start go to MeasurePeriod, and the result goes
// to EndPeriod with the same clock reading.
void GuruDownTask::ReportStatus() {
  // Steady clock: a wall-clock step must not bend the rates.
  const uint64_t now = Now();
  // A period of zero length has no rate. Nothing is reset on this path, so a later call measures
  // from the same start.
  if (now == period_start_ms_) return;
  // A start after now counts as 1 ms, because the unsigned difference would wrap. From 3000 to
  // 5000 t is 2.0; the smallest t is 0.001, so the divisor stays above zero.
  const double t = static_cast<double>(now > period_start_ms_ ? now - period_start_ms_ : 1) / 1000.0;
  EndPeriod(MeasurePeriod(t), now, config_ && config_->update_task_info);
}

void GuruDownTask::ReportTaskInfo() {
  if (!task_info_) return;
  // The download task reports no swarm figures in mode 1.
  FillTaskInfo(UsesChunkTask() && p2p_mode_ != 1 ? chunk_task_.get() : nullptr);
  // Has to run before the two counts are read, or the latest decoded chunks would be missing. The
  // counts are not cleared after sending; ResetForRequest does that.
  TakeDecodeCounts();
  task_info_->SetInfoNumber("suc", decode_normal_);
  task_info_->SetInfoNumber("fac", decode_extra_);
  // A negative code keeps its bits: -1 is stored as 2^64 - 1, and casting that back to int64_t
  // gives -1 again.
  task_info_->SetInfoNumber("tc", static_cast<uint64_t>(static_cast<int64_t>(last_p2p_error_)));
  task_info_->SetInfoNumber("tt", static_cast<uint64_t>(static_cast<int64_t>(p2p_mode_)));
  task_info_->SetInfoNumber("rlsc", limit_set_count_);
  task_info_->SetInfoNumber("rlcc", limit_clear_count_);
  // The reason number itself is the key: 1000 bytes under reason 5 are sent as "5" = 1000. The map
  // is cleared afterwards, so the next report starts from zero.
  for (const auto& [reason, bytes] : cdn_bytes_by_reason_) {
    if (bytes != 0) task_info_->SetInfoNumber(std::to_string(reason), bytes);
  }
  cdn_bytes_by_reason_.clear();
  SendTaskInfo();
  limit_set_count_ = 0;
  limit_clear_count_ = 0;
}

void GuruDownTask::LogFinalStats() {
  const uint64_t cdn_total = cycle_.cdn_total();
  const uint64_t p2p_total = cycle_.duz_total() + cycle_.source2_total();
  const uint64_t all = cdn_total + p2p_total;
  const double share = all == 0 ? 0 : static_cast<double>(p2p_total) * 100.0 / static_cast<double>(all);
  const uint64_t waste = cycle_.waste_total(0) + cycle_.waste_total(1);
  const double waste_ratio = all == 0 ? 0 : static_cast<double>(waste) * 100.0 / static_cast<double>(all);
  // A request start later than the clock is cut to it, which gives 0 instead of a wrapped value,
  // and the next line turns 0 ms into a rate of 0. For example, 2097152 bytes in 4000 ms are 2048
  // KB / 4 s = 512 KB/s.
  const uint64_t ms = Now() - std::min(Now(), request_start_ms_);
  const double rate = ms == 0 ? 0 : static_cast<double>(all) / 1024.0 / (static_cast<double>(ms) / 1000.0);
  ZLOG(lm::kInfo,
       "%s P2P Share Ratio:(%.2f%%), all WasteRatio_0:(%.2f%%), TaskRate:(%.2f)KB/s, "
       "CDNRate:(%.2f)KB/s,P2PRate:(%.2f)KB/s",
       tag_.c_str(), share, waste_ratio, rate, static_cast<double>(GetAverageSpeed(0)) / 1024.0,
       static_cast<double>(GetAverageSpeed(2)) / 1024.0);
}

}  // namespace zq
