#include "quendix/src/core/tracker/tracker_manager.h"

#include <regex>

#include "quendix/netlib/log/logger.h"

namespace zq {

TrackerManager::TrackerManager(Context* context) : context_(context) {
  ZLOG(lm::kInfo, "%s CREATE", kTag);
}

TrackerManager::~TrackerManager() { ZLOG(lm::kInfo, "%s DELETE", kTag); }

std::string TrackerManager::GetChunkName(const std::string& task_id) const {
  if (task_id.empty() || chunk_pattern_.empty() || chunk_format_.empty()) return std::string();
  try {
    return std::regex_replace(task_id, std::regex(chunk_pattern_), chunk_format_);
  } catch (const std::regex_error& e) {
    ZLOG(lm::kError, "%s regex error: %s", kTag, e.what());
    return std::string();
  }
}

int64_t TrackerManager::FindChunkInfo(const std::string& chunk_name,
                                      const std::string& package_url, int64_t* offset) {
  return 0;
}

}  // namespace zq
