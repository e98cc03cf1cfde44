#ifndef QUENDIX_SRC_CORE_PROXY_GURU_GURU_TASK_STEPS_H_
#define QUENDIX_SRC_CORE_PROXY_GURU_GURU_TASK_STEPS_H_

#include <cstdint>
#include <memory>
#include <string>

namespace zq {

class CdnSource;
class ChunkTask;
class Context;
class EventTimer;
class ProxyManager;
class ProxyStatsTaskInfo;
class StatsCycle;

// Steps the download and mixed tasks take alike. Each task keeps when it
// takes them and what it does around them; these keep what they do and log.
namespace guru {

// True when fail_count has gone past retry_count: the limit is logged and
// the proxy counts an exception; the caller closes with its own code.
bool CdnRetriesUsedUp(const std::string& tag, uint64_t fail_count, int64_t retry_count, ProxyManager* proxy);

// After a CDN request that could not be sent (rc): the source is retired
// and cdn_timer retries after cdn_retry_timeout ms.
void RetryCdnRequest(const std::string& tag, int rc, int64_t cdn_retry_timeout, CdnSource* cdn,
                     EventTimer* cdn_timer);
// After a CDN answer failed: cdn_timer retries after cdn_retry_timeout ms.
void RetryCdnLater(const std::string& tag, int64_t cdn_retry_timeout, EventTimer* cdn_timer);

// Stops reading ahead while the player's queue is above the limit: the
// buffer check then polls every buffer_check_interval ms (at least 1).
void Suspend(const std::string& tag, int32_t status, int64_t buffer_check_interval, bool* suspended,
             EventTimer* buffer_timer);
// Ends a suspension; true when there was one, and the caller restarts its
// sources.
bool Resume(const std::string& tag, bool* suspended, EventTimer* buffer_timer);

// How long a task whose answer ended stays for a request that reuses it.
uint64_t DelayDeleteMs(const std::string& tag, int64_t delay_delete_task_time);

// Ends the cycle record of a request, which cycle mode 1 keeps across
// requests instead.
void EndCycle(StatsCycle* cycle, uint64_t file_size, int64_t cycle_mode);

// The task record and cycle record of a request: the record is made and
// started on the first request; each request counts one start.
void StartRecords(Context* context, const std::string& url, const std::string& tag, int32_t task_type,
                  int64_t taskinfo_update_interval, int64_t cycle_report_interval,
                  std::unique_ptr<ProxyStatsTaskInfo>* task_info, StatsCycle* cycle);

// The figures every report of the two tasks carries first; chunk_task may
// be null, and its swarm figures are left out in p2p mode 1.
void FillTaskInfo(ProxyStatsTaskInfo* info, int32_t task_type, uint64_t request_start, uint64_t request_end,
                  uint64_t file_size, ChunkTask* chunk_task, int32_t p2p_mode, bool p2p_size_mismatch);

}  // namespace guru
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_PROXY_GURU_GURU_TASK_STEPS_H_
