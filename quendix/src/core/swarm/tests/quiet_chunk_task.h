#ifndef QUENDIX_SRC_CORE_SWARM_TESTS_QUIET_CHUNK_TASK_H_
#define QUENDIX_SRC_CORE_SWARM_TESTS_QUIET_CHUNK_TASK_H_

#include <cstdint>

#include "quendix/src/core/swarm/chunk_task.h"

namespace zq {
namespace test {

// The part of a test's chunk source that no test looks at: decodes are
// accepted, both speeds are zero and the kind is a fixed number. A fake
// derives from it and writes only Open, Close and Request.
class QuietChunkTask : public ChunkTask {
 public:
  explicit QuietChunkTask(int32_t kind = 0) : kind_(kind) {}

  // ChunkTask
  int32_t OnDecodeSuccess(ChunkRequest&) override { return 0; }
  int32_t OnDecodeFailure(ChunkRequest&) override { return 0; }
  uint64_t GetRecvSpeed() override { return 0; }
  uint64_t GetSendSpeed() override { return 0; }
  int32_t GetKind() override { return kind_; }

 private:
  const int32_t kind_;
};

}  // namespace test
}  // namespace zq

#endif  // QUENDIX_SRC_CORE_SWARM_TESTS_QUIET_CHUNK_TASK_H_
