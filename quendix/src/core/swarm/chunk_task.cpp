#include "quendix/src/core/swarm/chunk_task.h"

#include "quendix/netlib/log/logger.h"

namespace zq {

ChunkTask::~ChunkTask() = default;

int32_t ChunkTask::CheckOpenAllowed(const std::string& tag) const {
  if (status_ == Status::Init || status_ == Status::Closed) return 0;
  ZLOG(lm::kError, "%s can not open when status is %d", tag.c_str(),
       static_cast<int>(status_));
  return -2;
}

}  // namespace zq
