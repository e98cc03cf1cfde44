/*
 * Holds the steps of opening and closing that chunk tasks share: CheckOpenAllowed refuses a task
 * already in use, TakeOpenUrl stores what the owner passed, and Unwire drops the owner's
 * callbacks. None of them changes status_.
 */
#include "quendix/src/core/swarm/chunk_task.h"

#include <utility>

#include "quendix/netlib/log/logger.h"
#include "quendix/netlib/log/url_for_log.h"
#include "quendix/src/core/base/url_utils.h"

namespace zq {

ChunkTask::~ChunkTask() = default;

void ChunkTask::Unwire() {
  onReadyCallback_ = nullptr;
  onBodyCallback_ = nullptr;
  onTagBodyCallback_ = nullptr;
  onErrorCallback_ = nullptr;
  onDoneCallback_ = nullptr;
  onTrackerCallback_ = nullptr;
}

int32_t ChunkTask::CheckOpenAllowed(const std::string& tag) const {
  if (status_ == Status::Init || status_ == Status::Closed) return 0;
  ZLOG(lm::kError, "%s can not open when status is %d", tag.c_str(),
       static_cast<int>(status_));
  return -2;
}

void ChunkTask::TakeOpenUrl(const std::string& tag, std::string url, uint32_t ready_time_ms,
                            uint64_t cdn_file_size) {
  cdn_file_size_ = cdn_file_size;
  url_ = std::move(url);
  // A closed task may be opened again, so the previous URL's id is cleared before parsing; on
  // failure the fallback replaces whatever the parser left.
  task_id_.clear();
  if (!UrlUtils::ParseTaskId(url_, &task_id_, true)) task_id_ = url_;
  ZLOG(lm::kInfo, "%s open task '%s', status: %lld, ready time: %u, cdn file size: %llu", tag.c_str(),
       lm::UrlForLog(url_).c_str(), static_cast<long long>(status_), ready_time_ms,
       static_cast<unsigned long long>(cdn_file_size_));
}

}  // namespace zq
