/*
 * Holds the steps that both tasks run on a CDN failure, on a suspension and around the records of
 * a request. The functions keep no state between calls: they start or stop the caller's timers,
 * flip the caller's suspended flag or fill the caller's records, and the caller acts on what they
 * return. Delays and intervals arrive as signed settings and are raised to 0 or 1 before they
 * become unsigned timer values.
 */
#include "quendix/src/core/proxy/guru/guru_task_steps.h"

#include <algorithm>

#include "quendix/netlib/event/event_timer.h"
#include "quendix/netlib/log/logger.h"
#include "quendix/src/core/proxy/play/cdn_source.h"
#include "quendix/src/core/proxy/proxy_manager.h"
#include "quendix/src/core/proxy/proxy_stats_task_info.h"
#include "quendix/src/core/stats/stats_cycle.h"

namespace zq {
namespace guru {

// Compared as signed numbers, so that a negative retry_count is not read as a huge limit. With
// retry_count 3 the third failure still returns false and the fourth returns true.
bool CdnRetriesUsedUp(const std::string& tag, uint64_t fail_count, int64_t retry_count, ProxyManager* proxy) {
  if (static_cast<int64_t>(fail_count) <= retry_count) return false;
  ZLOG(lm::kError, "%s cdn failure nums up to limit: %zu", tag.c_str(), static_cast<size_t>(retry_count));
  if (proxy != nullptr) proxy->RecordException();
  return true;
}

namespace {

// A negative setting becomes 0, an immediate retry; cast as it stands, -1 would become the largest
// 64-bit delay.
uint64_t CdnRetryDelayMs(int64_t cdn_retry_timeout) {
  return static_cast<uint64_t>(std::max<int64_t>(cdn_retry_timeout, 0));
}

}  // namespace

void RetryCdnRequest(const std::string& tag, int rc, int64_t cdn_retry_timeout, CdnSource* cdn,
                     EventTimer* cdn_timer) {
  cdn->Retire();
  const uint64_t crt = CdnRetryDelayMs(cdn_retry_timeout);
  cdn_timer->Start(crt);
  ZLOG(lm::kError, "%s cdn request failed, code: %d, delay %zu ms retry", tag.c_str(), rc,
       static_cast<size_t>(crt));
}

void RetryCdnLater(const std::string& tag, int64_t cdn_retry_timeout, EventTimer* cdn_timer) {
  const uint64_t crt = CdnRetryDelayMs(cdn_retry_timeout);
  cdn_timer->Start(crt);
  ZLOG(lm::kDebug, "%s delay %zu ms to retry cdn", tag.c_str(), static_cast<size_t>(crt));
}

void Suspend(const std::string& tag, int32_t status, int64_t buffer_check_interval, bool* suspended,
             EventTimer* buffer_timer) {
  // A repeated call must not restart the running poll, which would push its next check back.
  if (*suspended) return;
  *suspended = true;
  const uint64_t bci = static_cast<uint64_t>(std::max<int64_t>(buffer_check_interval, 1));
  buffer_timer->Start(bci, bci);
  ZLOG(lm::kInfo, "%s Download Status turn to suspended, task status: %d", tag.c_str(), status);
}

bool Resume(const std::string& tag, bool* suspended, EventTimer* buffer_timer) {
  if (!*suspended) return false;
  buffer_timer->Stop();
  *suspended = false;
  ZLOG(lm::kInfo, "%s resume download, status: %d", tag.c_str(), 0);
  return true;
}

uint64_t DelayDeleteMs(const std::string& tag, int64_t delay_delete_task_time) {
  const uint64_t delay = static_cast<uint64_t>(std::max<int64_t>(delay_delete_task_time, 0));
  ZLOG(lm::kInfo, "%s delay %zu ms to delete task", tag.c_str(), static_cast<size_t>(delay));
  return delay;
}

void EndCycle(StatsCycle* cycle, uint64_t file_size, int64_t cycle_mode) {
  // The size is stored before Stop, and in mode 1 too, where the record runs on.
  cycle->file_size_ = file_size;
  if (cycle_mode != 1) cycle->Stop();
}

void StartRecords(Context* context, const std::string& url, const std::string& tag, int32_t task_type,
                  int64_t taskinfo_update_interval, int64_t cycle_report_interval,
                  std::unique_ptr<ProxyStatsTaskInfo>* task_info, StatsCycle* cycle) {
  // Later requests reuse the record, so it keeps the url, tag and interval of the first one.
  if (!*task_info) {
    *task_info = std::make_unique<ProxyStatsTaskInfo>(context, url, tag);
    const uint64_t tui = static_cast<uint64_t>(std::max<int64_t>(taskinfo_update_interval, 1));
    (*task_info)->Start(tui, tui);
  }
  // The cycle takes the url and type of the current request each time, before it starts.
  cycle->url_ = url;
  cycle->task_type_ = task_type;
  cycle->Start(static_cast<uint64_t>(std::max<int64_t>(cycle_report_interval, 1)));
  ++(*task_info)->start_count_;
}

void FillTaskInfo(ProxyStatsTaskInfo* info, int32_t task_type, uint64_t request_start, uint64_t request_end,
                  uint64_t file_size, ChunkTask* chunk_task, int32_t p2p_mode, bool p2p_size_mismatch) {
  info->SetTaskType(task_type);
  // An open end is held as UINT64_MAX and reported as -1.
  info->SetRange(static_cast<int64_t>(request_start),
                 request_end == UINT64_MAX ? -1 : static_cast<int64_t>(request_end), file_size);
  if (chunk_task != nullptr && p2p_mode != 1) info->UpdateP2PStats(chunk_task, p2p_mode);
  if (p2p_size_mismatch) info->SetInfoNumber("psize", 0);
}

}  // namespace guru
}  // namespace zq
